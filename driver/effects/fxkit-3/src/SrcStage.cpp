// The rate converter's fixed-ratio sub-stages and their dispatch to the vector kernels.
#include "SrcStage.h"
#include "pooltag.h"

#include "SrcTables.h"

namespace {

constexpr ULONG kBufferTag = PoolTag("SRC6");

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

// The input buffer of a channel: a zeroed margin the 160/147 rows may reach
// before the history, the history, the block, and a zeroed margin the vector
// kernels read past the block's end.
SIZE_T CSrcStage::BufferFloats() const {
    return SRC_KERNEL_HEAD_SLACK + SIZE_T(History()) + m_ulMaxIn + SRC_KERNEL_TAIL_SLACK;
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
    if (m_pStreams != NULL) {
        ExFreePoolWithTag(m_pStreams, kBufferTag);
        m_pStreams = NULL;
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

    m_pKernels = SrcKernelsFor(GetCpuVariant());
    const SIZE_T bytes = BufferFloats() * sizeof(FLOAT);
    m_pBufLeft = static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kBufferTag));
    m_pBufRight = static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kBufferTag));
    if (m_pBufLeft == NULL || m_pBufRight == NULL) {
        FreeBuffers();
        return FALSE;
    }
    m_pInLeft = m_pBufLeft + SRC_KERNEL_HEAD_SLACK + History();
    m_pInRight = m_pBufRight + SRC_KERNEL_HEAD_SLACK + History();
    bool built;
    switch (m_ulFamily) {
    case SrcStageX2:
        built = up ? BuildPhaseTaps(g_SrcX2Taps, SRC_X2_TAPS, 2) : BuildStreams(SRC_X2_TAPS, 2);
        break;
    case SrcStageX4:
        built = up ? BuildPhaseTaps(g_SrcX4Taps, SRC_X4_TAPS, 4) : BuildStreams(SRC_X4_TAPS, 4);
        break;
    case SrcStageX6:
        built = up ? BuildPhaseTaps(g_SrcX6Taps, SRC_X6_TAPS, 6) : BuildStreams(SRC_X6_TAPS - 1, 6);
        break;
    default:
        built = up ? BuildWalkRows(&g_Src147UpTable[0][0], SRC_147_UP_PHASES, SRC_147_UP_TAPS)
                   : BuildWalkRows(&g_Src147DownTable[0][0], SRC_147_DOWN_PHASES, SRC_147_DOWN_TAPS);
        break;
    }
    if (!built) {
        FreeBuffers();
        return FALSE;
    }
    Reset();
    return TRUE;
}

BOOLEAN CSrcStage::BuildPhaseTaps(const float* h, ULONG taps, ULONG factor) {
    const ULONG rows = taps / factor;
    m_pPhaseTaps = static_cast<FLOAT*>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, SIZE_T(taps) * 4 * sizeof(FLOAT), kBufferTag));
    if (m_pPhaseTaps == NULL) {
        return FALSE;
    }
    // Row p, element j = F * h[F (K - 1 - j) + p]: the tap for x[n - (K - 1 - j)].
    for (ULONG phase = 0; phase < factor; ++phase) {
        for (ULONG j = 0; j < rows; ++j) {
            const float tap = float(factor) * h[factor * (rows - 1 - j) + phase];
            for (ULONG copy = 0; copy < 4; ++copy) {
                m_pPhaseTaps[4 * (phase * rows + j) + copy] = tap;
            }
        }
    }
    m_ulPhaseLength = rows;
    return TRUE;
}

// Row p, element SRC_KERNEL_ROW_TAPS - 1 - k = table[p][k], the tap for
// x[n - k]; the elements before the oldest tap stay zero.
BOOLEAN CSrcStage::BuildWalkRows(const float* table, ULONG phases, ULONG taps) {
    const SIZE_T floats = SIZE_T(phases) * SRC_KERNEL_ROW_TAPS;
    m_pPhaseTaps =
        static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, floats * sizeof(FLOAT), kBufferTag));
    if (m_pPhaseTaps == NULL) {
        return FALSE;
    }
    RtlZeroMemory(m_pPhaseTaps, floats * sizeof(FLOAT));
    for (ULONG row = 0; row < phases; ++row) {
        for (ULONG k = 0; k < taps; ++k) {
            m_pPhaseTaps[row * SRC_KERNEL_ROW_TAPS + SRC_KERNEL_ROW_TAPS - 1 - k] = table[row * taps + k];
        }
    }
    m_ulPhaseLength = SRC_KERNEL_ROW_TAPS;
    return TRUE;
}

BOOLEAN CSrcStage::BuildStreams(ULONG taps, ULONG factor) {
    m_ulStreamStride = SrcDecimatorStreamStride(m_ulMaxOut, taps, factor);
    const SIZE_T bytes = SIZE_T(2) * factor * m_ulStreamStride * sizeof(FLOAT);
    m_pStreams = static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kBufferTag));
    return m_pStreams != NULL;
}

VOID CSrcStage::Reset() {
    if (m_pBufLeft != NULL) {
        const SIZE_T bytes = BufferFloats() * sizeof(FLOAT);
        RtlZeroMemory(m_pBufLeft, bytes);
        RtlZeroMemory(m_pBufRight, bytes);
    }
    m_lReadPos = 0;
    m_ulCount = 0;
    m_ulPhase = 0;
}

ULONG CSrcStage::Run(ULONG Count) {
    m_ulCount = Count;
    LONG readPos = m_lReadPos;
    ULONG phase = m_ulPhase;
    ULONG written = 0;
    const bool up = m_ulDirection == SRC_DIRECTION_UP;
    switch (m_ulFamily) {
    case SrcStageX2:
        written = up ? Interpolate(2, &readPos) : Decimate(g_SrcX2Taps, SRC_X2_TAPS, 2, &readPos);
        break;
    case SrcStageX4:
        written = up ? Interpolate(4, &readPos) : Decimate(g_SrcX4Taps, SRC_X4_TAPS, 4, &readPos);
        break;
    case SrcStageX6:
        // 71 taps; the table's 72nd is zero and only pads the polyphase rows.
        written = up ? Interpolate(6, &readPos) : Decimate(g_SrcX6Taps, SRC_X6_TAPS - 1, 6, &readPos);
        break;
    default:
        written = up ? Walk(SRC_147_DOWN_PHASES, 0, &readPos, &phase)
                     : Walk(SRC_147_UP_PHASES - SRC_147_DOWN_PHASES, 1, &readPos, &phase);
        break;
    }

    // Keep the last inputs as the next block's history.
    const ULONG history = History();
    RtlMoveMemory(m_pInLeft - history, m_pInLeft + Count - history, history * sizeof(FLOAT));
    RtlMoveMemory(m_pInRight - history, m_pInRight + Count - history, history * sizeof(FLOAT));
    m_lReadPos = readPos - LONG(Count);
    m_ulPhase = phase;
    return written;
}

// Factor outputs per input, phase 0 first: y_p = F * sum_k h[F k + p] x[n - k].
// A group that would not fit in the output is not started.
ULONG CSrcStage::Interpolate(ULONG factor, LONG* readPos) {
    const LONG p = *readPos;
    if (p >= LONG(m_ulCount)) {
        return 0;
    }
    const ULONG inputs = ULONG(LONG(m_ulCount) - p);
    const ULONG room = m_ulMaxOut / factor;
    const ULONG positions = inputs < room ? inputs : room;
    const FLOAT* const in[2] = {m_pInLeft + p, m_pInRight + p};
    FLOAT* const out[2] = {m_pOutLeft, m_pOutRight};
    m_pKernels->Interpolate(in, out, m_pPhaseTaps, m_ulPhaseLength, factor, positions);
    *readPos = p + LONG(positions);
    return positions * factor;
}

// y = sum_j h[j] x[p - j] over N taps with the symmetric pairs added first
// (an odd N adds the centre tap alone); one output per Factor inputs.
ULONG CSrcStage::Decimate(const float* h, ULONG taps, ULONG factor, LONG* readPos) {
    const LONG p = *readPos;
    if (p >= LONG(m_ulCount)) {
        return 0;
    }
    const ULONG due = (ULONG(LONG(m_ulCount) - p) + factor - 1) / factor;
    const ULONG outputs = due < m_ulMaxOut ? due : m_ulMaxOut;
    const FLOAT* const in[2] = {m_pInLeft + p, m_pInRight + p};
    FLOAT* const out[2] = {m_pOutLeft, m_pOutRight};
    m_pKernels->Decimate(in, out, h, taps, factor, outputs, m_pStreams, m_ulStreamStride);
    *readPos = p + LONG(outputs * factor);
    return outputs;
}

// The 160/147 walk: each output takes the row of its phase against the
// newest input at its position.
ULONG CSrcStage::Walk(ULONG step, ULONG advance, LONG* readPos, ULONG* phase) {
    const bool up = m_ulDirection == SRC_DIRECTION_UP;
    const SRC_POLYPHASE_WALK walk = {m_pPhaseTaps, up ? ULONG(SRC_147_UP_TAPS) : ULONG(SRC_147_DOWN_TAPS),
                                     up ? ULONG(SRC_147_UP_PHASES) : ULONG(SRC_147_DOWN_PHASES), step, advance};
    const FLOAT* const in[2] = {m_pInLeft, m_pInRight};
    FLOAT* const out[2] = {m_pOutLeft, m_pOutRight};
    return m_pKernels->Polyphase(in, out, &walk, LONG(m_ulCount), m_ulMaxOut, readPos, phase);
}
