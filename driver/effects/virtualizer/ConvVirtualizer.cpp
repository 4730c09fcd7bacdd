// The binaural virtualizer core: filter selection and expansion, block framing
// and the partitioned convolution of one 512-frame block.
#include "ConvVirtualizer.h"

#include "VirtualizerTables.h"

namespace {

constexpr ULONG N = VIRTUALIZER_BLOCK_FRAMES;
constexpr float kInputScale = 1.0f / 32768.0f;

// Engine channel buffers read for the five inputs.
constexpr ULONG kLeft = 0, kRight = 1, kLeftSurround = 2, kRightSurround = 3, kCentre = 4, kLfe = 5;

inline float Cosine(ULONG n) {
    return g_VirtualizerSine[N - n];
}
inline float Sine(ULONG n) {
    return g_VirtualizerSine[n];
}

// Acc += conj(H * X)
inline void AddConjugateProduct(Complex32f* Acc, const Complex32f& H, const Complex32f& X) {
    Acc->re += H.re * X.re - H.im * X.im;
    Acc->im -= H.re * X.im + H.im * X.re;
}

}  // namespace

CConvVirtualizer* CConvVirtualizer::Create(PVOID BlockTable) {
    PAGED_CODE();
    auto* self = static_cast<CConvVirtualizer*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CConvVirtualizer), VIRTUALIZER_POOL_TAG));
    if (self == NULL) {
        return NULL;
    }
    RtlZeroMemory(self, sizeof(*self));
    self->m_pBlockTable = BlockTable;
    if (FftCreateComplex32f(&self->m_pFft, 9, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE) != KIT_STS_NO_ERR) {
        self->m_pFft = NULL;
        Free(self);
        return NULL;
    }
    return self;
}

VOID CConvVirtualizer::Free(CConvVirtualizer* Virtualizer) {
    if (Virtualizer == NULL) {
        return;
    }
    if (Virtualizer->m_pFft != NULL) {
        FftFreeComplex32f(Virtualizer->m_pFft);
    }
    ExFreePoolWithTag(Virtualizer, VIRTUALIZER_POOL_TAG);
}

VOID CConvVirtualizer::ClearInputHistory() {
    RtlZeroMemory(m_Previous, sizeof(m_Previous));
}

VOID CConvVirtualizer::RequestFilter(ULONG ModeId, ULONG Rate) {
    m_ulRequestedModeId = ModeId;
    m_ulRequestedRate = Rate;
    m_bFilterChange = TRUE;
}

BOOLEAN CConvVirtualizer::LoadFilters() {
    RtlZeroMemory(m_DirectHistory, sizeof(m_DirectHistory));
    RtlZeroMemory(m_TailHistory, sizeof(m_TailHistory));
    BOOLEAN allParsed = TRUE;
    for (ULONG b = 0; b < FILTER_BLOCK_COUNT; ++b) {
        FILTER_BLOCK_INFO info;
        if (m_Blocks[b] != NULL && ParseFilterBlock(m_Blocks[b], MAXULONG, &info) == FilterBlockOk) {
            m_Keys[b].Rate = info.Rate;
            m_Keys[b].ModeId = info.ModeId;
        } else {
            m_Keys[b].Rate = 0;
            m_Keys[b].ModeId = 0;
            allParsed = FALSE;
        }
    }
    const ULONG selected = SelectFilter(1, 48000);
    return selected != 0 && allParsed;
}

VOID CConvVirtualizer::Transform(Complex32f* Buffer) {
    FftFwdComplex32f(Buffer, Buffer, m_pFft, reinterpret_cast<unsigned char*>(m_FftScratch));
}

VOID CConvVirtualizer::ExpandPartition(CFilterBitReader* Reader, const FILTER_BLOCK_INFO& Info, Complex32f* Spectrum) {
    DecodeFilterPartition(Reader, Info, m_Decoded);
    PreTwiddlePartition(m_Decoded, Spectrum);
    Transform(Spectrum);
}

ULONG CConvVirtualizer::SelectFilter(LONG ModeId, LONG Rate) {
    const LONG index = FindFilterBlock(m_Keys, ModeId, Rate);
    if (index < 0) {
        return 0;
    }
    const UCHAR* block = m_Blocks[index];
    FILTER_BLOCK_INFO info;
    if (ParseFilterBlock(block, MAXULONG, &info) != FilterBlockOk) {
        return 0;
    }
    m_lCurrentModeId = info.ModeId;
    for (ULONG m = 0; m < FILTER_INPUTS * FILTER_OUTPUTS; ++m) {
        m_Matrix[m] = float(info.Matrix[m]) / 16384.0f;
    }
    for (ULONG i = 0; i < FILTER_INPUTS; ++i) {
        m_TailFeed[i] = float(info.TailFeed[i]) / 16384.0f;
    }
    BuildTailCoverage(info.TailLimit, m_Coverage);

    CFilterBitReader reader(block, info);
    if (info.Flags & FILTER_FLAG_TAIL) {
        for (ULONG o = 0; o < FILTER_OUTPUTS; ++o) {
            for (ULONG p = 0; p < FILTER_TAIL_PARTITIONS; ++p) {
                ExpandPartition(&reader, info, m_Work);
                for (ULONG k = 0; k < N; ++k) {
                    m_Tail[k][2 * p + o] = m_Work[k];
                }
            }
        }
    } else {
        RtlZeroMemory(m_Tail, sizeof(m_Tail));
        RtlZeroMemory(m_TailHistory, sizeof(m_TailHistory));
    }
    for (ULONG i = 0; i < FILTER_INPUTS; ++i) {
        if ((info.Flags & FilterInputFlag(i)) == 0) {
            RtlZeroMemory(m_Direct[i], sizeof(m_Direct[i]));
            RtlZeroMemory(m_DirectHistory[i], sizeof(m_DirectHistory[i]));
            continue;
        }
        // Stream order: output 0 partitions 0 and 1, then output 1.
        for (ULONG o = 0; o < FILTER_OUTPUTS; ++o) {
            for (ULONG p = 0; p < 2; ++p) {
                ExpandPartition(&reader, info, m_Work);
                for (ULONG k = 0; k < N; ++k) {
                    m_Direct[i][k][2 * p + o] = m_Work[k];
                }
            }
        }
    }
    return 1;
}

VOID CConvVirtualizer::Process(float* const* In, float* const* Out, ULONG Frames, BOOLEAN Headphone) {
    if (Frames == 0 || m_ulPosition + Frames > N) {
        return;
    }
    const float outputScale = m_bBoost ? 65536.0f : 32768.0f;
    if (m_bFilterChange) {
        SelectFilter(LONG(m_ulRequestedModeId), LONG(m_ulRequestedRate));
        m_bFilterChange = FALSE;
    }
    float* frame = m_Input + FILTER_INPUTS * m_ulPosition;
    for (ULONG n = 0; n < Frames; ++n, frame += FILTER_INPUTS) {
        const float lfe = Headphone ? In[kLfe][n] : 0.0f;
        frame[0] = (Headphone ? In[kLeft][n] + lfe : In[kLeft][n]) * kInputScale;
        frame[1] = In[kCentre][n] * kInputScale;
        frame[2] = (Headphone ? In[kRight][n] + lfe : In[kRight][n]) * kInputScale;
        frame[3] = In[kLeftSurround][n] * kInputScale;
        frame[4] = In[kRightSurround][n] * kInputScale;
    }
    m_ulPosition += Frames;
    if (m_ulPosition == N) {
        ConvolveBlock(m_Input, m_Output);
        m_ulPosition = 0;
    }
    // Reading at the advanced position delays the output by 512 - Frames frames.
    const float* out = m_Output + FILTER_OUTPUTS * m_ulPosition;
    for (ULONG n = 0; n < Frames; ++n) {
        Out[0][n] = out[2 * n] * outputScale;
        Out[1][n] = out[2 * n + 1] * outputScale;
    }
}

VOID CConvVirtualizer::ConvolveBlock(const float* Input, float* Output) {
    if (IsMatrixMode(m_lCurrentModeId)) {
        for (ULONG n = 0; n < N; ++n) {
            const float* in = Input + FILTER_INPUTS * n;
            for (ULONG o = 0; o < FILTER_OUTPUTS; ++o) {
                float sum = 0.0f;
                for (ULONG i = 0; i < FILTER_INPUTS; ++i) {
                    sum += in[i] * m_Matrix[2 * i + o];
                }
                Output[2 * n + o] = sum;
            }
        }
        return;
    }
    for (ULONG i = 0; i < FILTER_INPUTS; ++i) {
        // The previous and the new block share one complex transform.
        for (ULONG n = 0; n < N; ++n) {
            const float previous = m_Previous[i][n];
            const float current = Input[FILTER_INPUTS * n + i];
            m_Work[n].re = previous * Cosine(n) - current * Sine(n);
            m_Work[n].im = current * Cosine(n) + previous * Sine(n);
            m_Previous[i][n] = current;
        }
        Transform(m_Work);
        AccumulateInput(i);
    }
    AccumulateTail();
    Transform(m_Y[0]);
    Transform(m_Y[1]);
    for (ULONG n = 0; n < N; ++n) {
        for (ULONG o = 0; o < FILTER_OUTPUTS; ++o) {
            Output[2 * n + o] = -(m_Y[o][n].im * Cosine(n) + m_Y[o][n].re * Sine(n));
        }
    }
}

VOID CConvVirtualizer::AccumulateInput(ULONG Input) {
    if (Input == 0) {
        m_ulDirectIndex ^= 1;
        RtlZeroMemory(m_Y, sizeof(m_Y));
        RtlZeroMemory(m_TailInput, sizeof(m_TailInput));
    }
    const ULONG slot = m_ulDirectIndex;
    const float feed = m_TailFeed[Input];
    for (ULONG k = 0; k < N; ++k) {
        Complex32f* history = m_DirectHistory[Input][k];
        // The slot still holds the spectrum of two blocks ago: the tail hears it late.
        m_TailInput[k].re += history[slot].re * feed;
        m_TailInput[k].im += history[slot].im * feed;
        history[slot] = m_Work[k];
        const Complex32f* h = m_Direct[Input][k];
        for (ULONG p = 0; p < 2; ++p) {
            const Complex32f& x = history[(slot + p) & 1];
            AddConjugateProduct(&m_Y[0][k], h[2 * p], x);
            AddConjugateProduct(&m_Y[1][k], h[2 * p + 1], x);
        }
    }
}

VOID CConvVirtualizer::AccumulateTail() {
    m_ulTailIndex = m_ulTailIndex == 0 ? FILTER_TAIL_PARTITIONS - 1 : m_ulTailIndex - 1;
    for (ULONG k = 0; k < N; ++k) {
        Complex32f* ring = m_TailHistory[k];
        ring[m_ulTailIndex] = m_TailInput[k];
        const Complex32f* h = m_Tail[k];
        ULONG slot = m_ulTailIndex;
        for (ULONG p = 0; p < m_Coverage[k]; ++p) {
            AddConjugateProduct(&m_Y[0][k], h[2 * p], ring[slot]);
            AddConjugateProduct(&m_Y[1][k], h[2 * p + 1], ring[slot]);
            slot = slot + 1 == FILTER_TAIL_PARTITIONS ? 0 : slot + 1;
        }
    }
}
