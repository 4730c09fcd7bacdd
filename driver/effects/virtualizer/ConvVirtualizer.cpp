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

inline void Split(const Complex32f* Values, float* Re, float* Im) {
    for (ULONG k = 0; k < N; ++k) {
        Re[k] = Values[k].re;
        Im[k] = Values[k].im;
    }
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
    RtlZeroMemory(m_HistoryRe, sizeof(m_HistoryRe));
    RtlZeroMemory(m_HistoryIm, sizeof(m_HistoryIm));
    RtlZeroMemory(m_TailHistoryRe, sizeof(m_TailHistoryRe));
    RtlZeroMemory(m_TailHistoryIm, sizeof(m_TailHistoryIm));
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

VOID CConvVirtualizer::ExpandPartition(CFilterBitReader* Reader, const FILTER_BLOCK_INFO& Info) {
    DecodeFilterPartition(Reader, Info, m_Decoded);
    PreTwiddlePartition(m_Decoded, m_Work);
    FftFwdComplex32f(m_Work, m_Spectrum, m_pFft, NULL);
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
    for (ULONG p = 0; p < FILTER_TAIL_PARTITIONS; ++p) {
        ULONG bins = 0;
        while (bins < N / 2 && m_Coverage[bins] > p) {
            ++bins;
        }
        m_TailBins[p] = bins;
    }

    CFilterBitReader reader(block, info);
    if (info.Flags & FILTER_FLAG_TAIL) {
        for (ULONG o = 0; o < FILTER_OUTPUTS; ++o) {
            for (ULONG p = 0; p < FILTER_TAIL_PARTITIONS; ++p) {
                ExpandPartition(&reader, info);
                Split(m_Spectrum, m_TailRe[2 * p + o], m_TailIm[2 * p + o]);
            }
        }
    } else {
        RtlZeroMemory(m_TailRe, sizeof(m_TailRe));
        RtlZeroMemory(m_TailIm, sizeof(m_TailIm));
        RtlZeroMemory(m_TailHistoryRe, sizeof(m_TailHistoryRe));
        RtlZeroMemory(m_TailHistoryIm, sizeof(m_TailHistoryIm));
    }
    for (ULONG i = 0; i < FILTER_INPUTS; ++i) {
        if ((info.Flags & FilterInputFlag(i)) == 0) {
            RtlZeroMemory(m_DirectRe[i], sizeof(m_DirectRe[i]));
            RtlZeroMemory(m_DirectIm[i], sizeof(m_DirectIm[i]));
            RtlZeroMemory(m_HistoryRe[i], sizeof(m_HistoryRe[i]));
            RtlZeroMemory(m_HistoryIm[i], sizeof(m_HistoryIm[i]));
            continue;
        }
        // Stream order: output 0 partitions 0 and 1, then output 1.
        for (ULONG o = 0; o < FILTER_OUTPUTS; ++o) {
            for (ULONG p = 0; p < 2; ++p) {
                ExpandPartition(&reader, info);
                Split(m_Spectrum, m_DirectRe[i][2 * p + o], m_DirectIm[i][2 * p + o]);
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
        FftFwdComplex32f(m_Work, m_Spectrum, m_pFft, NULL);
        AccumulateInput(i);
    }
    AccumulateTail();
    for (ULONG o = 0; o < FILTER_OUTPUTS; ++o) {
        for (ULONG n = 0; n < N; ++n) {
            m_Work[n].re = m_YRe[o][n];
            m_Work[n].im = m_YIm[o][n];
        }
        FftFwdComplex32f(m_Work, m_Spectrum, m_pFft, NULL);
        for (ULONG n = 0; n < N; ++n) {
            Output[2 * n + o] = -(m_Spectrum[n].im * Cosine(n) + m_Spectrum[n].re * Sine(n));
        }
    }
}

VOID CConvVirtualizer::AccumulateInput(ULONG Input) {
    if (Input == 0) {
        m_ulDirectIndex ^= 1;
        RtlZeroMemory(m_YRe, sizeof(m_YRe));
        RtlZeroMemory(m_YIm, sizeof(m_YIm));
        RtlZeroMemory(m_TailInputRe, sizeof(m_TailInputRe));
        RtlZeroMemory(m_TailInputIm, sizeof(m_TailInputIm));
    }
    const ULONG slot = m_ulDirectIndex;
    const float feed = m_TailFeed[Input];
    float* __restrict newRe = m_HistoryRe[Input][slot];
    float* __restrict newIm = m_HistoryIm[Input][slot];
    const float* __restrict oldRe = m_HistoryRe[Input][slot ^ 1];
    const float* __restrict oldIm = m_HistoryIm[Input][slot ^ 1];
    float* __restrict tailRe = m_TailInputRe;
    float* __restrict tailIm = m_TailInputIm;
    // The slot still holds the spectrum of two blocks ago: the tail hears it late.
#pragma omp simd
    for (ULONG k = 0; k < N; ++k) {
        tailRe[k] += newRe[k] * feed;
        tailIm[k] += newIm[k] * feed;
        newRe[k] = m_Spectrum[k].re;
        newIm[k] = m_Spectrum[k].im;
    }
    const float* __restrict aRe = m_DirectRe[Input][0];  // output 0, partition 0
    const float* __restrict aIm = m_DirectIm[Input][0];
    const float* __restrict bRe = m_DirectRe[Input][1];  // output 1, partition 0
    const float* __restrict bIm = m_DirectIm[Input][1];
    const float* __restrict cRe = m_DirectRe[Input][2];  // output 0, partition 1
    const float* __restrict cIm = m_DirectIm[Input][2];
    const float* __restrict dRe = m_DirectRe[Input][3];  // output 1, partition 1
    const float* __restrict dIm = m_DirectIm[Input][3];
    float* __restrict y0Re = m_YRe[0];
    float* __restrict y0Im = m_YIm[0];
    float* __restrict y1Re = m_YRe[1];
    float* __restrict y1Im = m_YIm[1];
#pragma omp simd
    for (ULONG k = 0; k < N; ++k) {
        // Adds conj(H X) of this block's and conj(H X) of the last block's spectrum.
        const float xr = newRe[k], xi = newIm[k], pr = oldRe[k], pi = oldIm[k];
        y0Re[k] += aRe[k] * xr - aIm[k] * xi + cRe[k] * pr - cIm[k] * pi;
        y0Im[k] -= aRe[k] * xi + aIm[k] * xr + cRe[k] * pi + cIm[k] * pr;
        y1Re[k] += bRe[k] * xr - bIm[k] * xi + dRe[k] * pr - dIm[k] * pi;
        y1Im[k] -= bRe[k] * xi + bIm[k] * xr + dRe[k] * pi + dIm[k] * pr;
    }
}

VOID CConvVirtualizer::AccumulateTail() {
    m_ulTailIndex = m_ulTailIndex == 0 ? FILTER_TAIL_PARTITIONS - 1 : m_ulTailIndex - 1;
    RtlCopyMemory(m_TailHistoryRe[m_ulTailIndex], m_TailInputRe, sizeof(m_TailInputRe));
    RtlCopyMemory(m_TailHistoryIm[m_ulTailIndex], m_TailInputIm, sizeof(m_TailInputIm));
    ULONG slot = m_ulTailIndex;
    for (ULONG p = 0; p < FILTER_TAIL_PARTITIONS; ++p) {
        const ULONG bins = m_TailBins[p];
        if (bins == 0) {
            break;
        }
        const float* __restrict xRe = m_TailHistoryRe[slot];
        const float* __restrict xIm = m_TailHistoryIm[slot];
        const float* __restrict aRe = m_TailRe[2 * p];
        const float* __restrict aIm = m_TailIm[2 * p];
        const float* __restrict bRe = m_TailRe[2 * p + 1];
        const float* __restrict bIm = m_TailIm[2 * p + 1];
        float* __restrict y0Re = m_YRe[0];
        float* __restrict y0Im = m_YIm[0];
        float* __restrict y1Re = m_YRe[1];
        float* __restrict y1Im = m_YIm[1];
        // The low bins and their mirrors.
        const ULONG ranges[2][2] = {{0, bins}, {N - bins, N}};
        for (const auto& range : ranges) {
#pragma omp simd
            for (ULONG k = range[0]; k < range[1]; ++k) {
                const float xr = xRe[k], xi = xIm[k];
                y0Re[k] += aRe[k] * xr - aIm[k] * xi;
                y0Im[k] -= aRe[k] * xi + aIm[k] * xr;
                y1Re[k] += bRe[k] * xr - bIm[k] * xi;
                y1Im[k] -= bRe[k] * xi + bIm[k] * xr;
            }
        }
        slot = slot + 1 == FILTER_TAIL_PARTITIONS ? 0 : slot + 1;
    }
}
