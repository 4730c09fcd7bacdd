#include "SrcStage.h"

#include "SrcTables.h"

namespace {

constexpr ULONG kBufferTag = 0x36435253u;  // "SRC6"

ULONG RecordTag(ULONG family) {
    switch (family) {
    case SrcStageX2:
        return 0x33435253u;  // "SRC3"
    case SrcStageX4:
        return 0x34435253u;  // "SRC4"
    case SrcStageX6:
        return 0x37435253u;  // "SRC7"
    default:
        return 0x35435253u;  // "SRC5"
    }
}

ULONG RoundDownTo4(ULONGLONG v) {
    return ULONG(v & ~ULONGLONG(3));
}

// One polyphase row of the 147/160 converter: sum_k taps[k] x[n - k].
template <ULONG Taps>
float PolyphaseRow(const float* taps, const float* newest) {
    float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
    for (ULONG k = 0; k < Taps; ++k) {
        acc += taps[k] * newest[-LONG(k)];
    }
    return acc;
}

}  // namespace

CSrcStage* CSrcStage::Create(SRC_STAGE_FAMILY Family) {
    auto* stage = static_cast<CSrcStage*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CSrcStage), RecordTag(Family)));
    if (stage == NULL) {
        return NULL;
    }
    RtlZeroMemory(stage, sizeof(*stage));
    stage->m_ulFamily = Family;
    return stage;
}

VOID CSrcStage::Delete(CSrcStage* Stage) {
    Stage->FreeBuffers();
    ExFreePoolWithTag(Stage, RecordTag(Stage->m_ulFamily));
}

ULONG CSrcStage::History() const {
    switch (m_ulFamily) {
    case SrcStageX2:
        return SRC_X2_TAPS;
    case SrcStageX4:
        return SRC_X4_TAPS;
    case SrcStageX6:
        return SRC_X6_TAPS;
    default:
        return SRC_147_DOWN_TAPS;
    }
}

VOID CSrcStage::FreeBuffers() {
    if (m_pBufLeft != NULL) {
        ExFreePoolWithTag(m_pBufLeft, kBufferTag);
        m_pBufLeft = NULL;
    }
    if (m_pBufRight != NULL) {
        ExFreePoolWithTag(m_pBufRight, kBufferTag);
        m_pBufRight = NULL;
    }
    if (m_pPhaseTaps != NULL) {
        ExFreePoolWithTag(m_pPhaseTaps, kBufferTag);
        m_pPhaseTaps = NULL;
    }
    m_pInLeft = m_pInRight = NULL;
}

BOOLEAN CSrcStage::Init(ULONG Direction, ULONG MaxOut, FLOAT* OutLeft, FLOAT* OutRight) {
    m_ulDirection = Direction;
    m_ulMaxOut = MaxOut;
    m_pOutLeft = OutLeft;
    m_pOutRight = OutRight;
    FreeBuffers();

    const bool up = Direction == SRC_DIRECTION_UP;
    switch (m_ulFamily) {
    case SrcStageX2:
        m_ulMaxIn = RoundDownTo4(up ? MaxOut / 2 + 2 : ULONGLONG(MaxOut) * 2 + 2);
        break;
    case SrcStageX4:
        m_ulMaxIn = RoundDownTo4(up ? MaxOut / 4 + 2 : ULONGLONG(MaxOut) * 4 + 2);
        break;
    case SrcStageX6:
        m_ulMaxIn = RoundDownTo4(up ? MaxOut / 6 + 2 : ULONGLONG(MaxOut) * 6 + 2);
        break;
    default:
        m_ulMaxIn = RoundDownTo4(up ? ULONGLONG(MaxOut) * 44100 / 48000 + 4 : ULONGLONG(MaxOut) * 48000 / 44100 + 4);
        break;
    }

    const SIZE_T bytes = (SIZE_T(m_ulMaxIn) + History()) * sizeof(FLOAT);
    m_pBufLeft = static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kBufferTag));
    m_pBufRight = static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kBufferTag));
    if (m_pBufLeft == NULL || m_pBufRight == NULL) {
        FreeBuffers();
        return FALSE;
    }
    m_pInLeft = m_pBufLeft + History();
    m_pInRight = m_pBufRight + History();
    if (up) {
        const bool built = m_ulFamily == SrcStageX2   ? BuildPhaseTaps(g_SrcX2Taps, SRC_X2_TAPS, 2)
                           : m_ulFamily == SrcStageX4 ? BuildPhaseTaps(g_SrcX4Taps, SRC_X4_TAPS, 4)
                           : m_ulFamily == SrcStageX6 ? BuildPhaseTaps(g_SrcX6Taps, SRC_X6_TAPS, 6)
                                                      : true;
        if (!built) {
            FreeBuffers();
            return FALSE;
        }
    }
    Reset();
    return TRUE;
}

BOOLEAN CSrcStage::BuildPhaseTaps(const float* h, ULONG taps, ULONG factor) {
    const ULONG rows = taps / factor;
    m_pPhaseTaps =
        static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, SIZE_T(taps) * sizeof(FLOAT), kBufferTag));
    if (m_pPhaseTaps == NULL) {
        return FALSE;
    }
    // Row p, element j = F * h[F (K - 1 - j) + p]: the tap for x[n - (K - 1 - j)].
    for (ULONG phase = 0; phase < factor; ++phase) {
        for (ULONG j = 0; j < rows; ++j) {
            m_pPhaseTaps[phase * rows + j] = float(factor) * h[factor * (rows - 1 - j) + phase];
        }
    }
    m_ulPhaseLength = rows;
    return TRUE;
}

VOID CSrcStage::Reset() {
    if (m_pBufLeft != NULL) {
        const SIZE_T bytes = (SIZE_T(m_ulMaxIn) + History()) * sizeof(FLOAT);
        RtlZeroMemory(m_pBufLeft, bytes);
        RtlZeroMemory(m_pBufRight, bytes);
    }
    m_lReadPos = 0;
    m_ulCount = 0;
    m_ulPhase = 0;
}

ULONG CSrcStage::Run(ULONG Count) {
    m_ulCount = Count;
    // Both channels walk the same positions; the right one starts from the
    // state the left one started from.
    LONG readPos = m_lReadPos;
    ULONG phase = m_ulPhase;
    ULONG written = 0;
    for (int channel = 0; channel < 2; ++channel) {
        const float* x = channel == 0 ? m_pInLeft : m_pInRight;
        FLOAT* y = channel == 0 ? m_pOutLeft : m_pOutRight;
        readPos = m_lReadPos;
        phase = m_ulPhase;
        switch (m_ulFamily) {
        case SrcStageX2:
            written = m_ulDirection == SRC_DIRECTION_UP ? Interpolate<2>(x, y, &readPos)
                                                        : DecimateFolded(x, y, g_SrcX2Taps, SRC_X2_TAPS, 2, &readPos);
            break;
        case SrcStageX4:
            written = m_ulDirection == SRC_DIRECTION_UP ? Interpolate<4>(x, y, &readPos)
                                                        : DecimateFolded(x, y, g_SrcX4Taps, SRC_X4_TAPS, 4, &readPos);
            break;
        case SrcStageX6:
            // 71 taps; the table's 72nd is zero and only pads the polyphase rows.
            written = m_ulDirection == SRC_DIRECTION_UP
                          ? Interpolate<6>(x, y, &readPos)
                          : DecimateFolded(x, y, g_SrcX6Taps, SRC_X6_TAPS - 1, 6, &readPos);
            break;
        default:
            written = m_ulDirection == SRC_DIRECTION_UP ? Run147Up(x, y, &readPos, &phase)
                                                        : Run147Down(x, y, &readPos, &phase);
            break;
        }
    }

    // Keep the last inputs as the next block's history.
    const ULONG history = History();
    RtlMoveMemory(m_pInLeft - history, m_pInLeft + Count - history, history * sizeof(FLOAT));
    RtlMoveMemory(m_pInRight - history, m_pInRight + Count - history, history * sizeof(FLOAT));
    m_lReadPos = readPos - LONG(Count);
    m_ulPhase = phase;
    return written;
}

// y = sum_j h[j] x[p - j] over N taps with the symmetric pairs added first
// (an odd N adds the centre tap alone); one output per Factor inputs.
ULONG CSrcStage::DecimateFolded(const float* x, FLOAT* y, const float* h, ULONG taps, ULONG factor,
                                LONG* readPos) const {
    const LONG count = LONG(m_ulCount);
    const ULONG pairs = taps / 2;
    FLOAT* out = y;
    LONG p = *readPos;
    while (p < count && out < y + m_ulMaxOut) {
        const float* newest = x + p;
        const float* oldest = x + p - LONG(taps - 1);
        float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
        for (ULONG j = 0; j < pairs; ++j) {
            acc += (newest[-LONG(j)] + oldest[j]) * h[j];
        }
        if (taps & 1) {
            acc += h[pairs] * newest[-LONG(pairs)];
        }
        *out++ = acc;
        p += LONG(factor);
    }
    *readPos = p;
    return ULONG(out - y);
}

// Factor outputs per input, phase 0 first: y_p = F * sum_k h[F k + p] x[n - k].
// A group that would not fit in the output is not started.
template <ULONG Factor>
ULONG CSrcStage::Interpolate(const float* x, FLOAT* y, LONG* readPos) const {
    const LONG count = LONG(m_ulCount);
    const ULONG rows = m_ulPhaseLength;
    FLOAT* out = y;
    LONG p = *readPos;
    while (p < count && ULONG(y + m_ulMaxOut - out) >= Factor) {
        const float* oldest = x + p - LONG(rows - 1);
        for (ULONG phase = 0; phase < Factor; ++phase) {
            const float* taps = m_pPhaseTaps + phase * rows;
            float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
            for (ULONG j = 0; j < rows; ++j) {
                acc += taps[j] * oldest[j];
            }
            *out++ = acc;
        }
        ++p;
    }
    *readPos = p;
    return ULONG(out - y);
}

ULONG CSrcStage::Run147Up(const float* x, FLOAT* y, LONG* readPos, ULONG* phase) const {
    const LONG count = LONG(m_ulCount);
    FLOAT* out = y;
    LONG p = *readPos;
    ULONG row = *phase;
    while (p < count && out < y + m_ulMaxOut) {
        *out++ = PolyphaseRow<SRC_147_UP_TAPS>(g_Src147UpTable[row], x + p);
        row += SRC_147_DOWN_PHASES;
        if (row >= SRC_147_UP_PHASES) {
            row -= SRC_147_UP_PHASES;
            ++p;
        }
    }
    *readPos = p;
    *phase = row;
    return ULONG(out - y);
}

ULONG CSrcStage::Run147Down(const float* x, FLOAT* y, LONG* readPos, ULONG* phase) const {
    const LONG count = LONG(m_ulCount);
    FLOAT* out = y;
    LONG p = *readPos;
    ULONG row = *phase;
    while (p < count && out < y + m_ulMaxOut) {
        *out++ = PolyphaseRow<SRC_147_DOWN_TAPS>(g_Src147DownTable[row], x + p);
        row += SRC_147_UP_PHASES - SRC_147_DOWN_PHASES;
        ++p;
        if (row >= SRC_147_DOWN_PHASES) {
            row -= SRC_147_DOWN_PHASES;
            ++p;
        }
    }
    *readPos = p;
    *phase = row;
    return ULONG(out - y);
}
