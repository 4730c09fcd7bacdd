// The environment reverb: ring sizing, parameter conversion with jitter, and
// the write, inject, decay, fetch and read steps of one block.
#include "FxReverb.h"

#include <cmath>
#include <cstring>

#include "FxAlloc.h"
#include "FxReverbKernels.h"
#include "FxVector.h"

namespace {

// Early-tap delays in samples at 11025 Hz, left and right, per line.
const ULONG kEarlyDelayLeft[FX_REVERB_LINES] = {37, 70, 131, 175};
const ULONG kEarlyDelayRight[FX_REVERB_LINES] = {41, 83, 109, 146};
// Spread of the line lengths.
const DOUBLE kLineSpread[FX_REVERB_LINES] = {0.477, 0.891, 0.153, 0.633};
const DOUBLE kSpeedOfSound = 330.0;
// Keeps the recursion out of denormal numbers.
const FLOAT kDenormalGuard = 1e-12f;

LONGLONG RoundHalf(DOUBLE Value) {
    LONGLONG rounded = static_cast<LONGLONG>(Value + 0.5);
    if (rounded < 0) {
        rounded -= 1;
    }
    return rounded;
}

// (Position - Delay) on a ring of Size, rounded down to a multiple of Align.
ULONG RingBack(ULONG Position, LONGLONG Delay, ULONG Size, ULONG Align) {
    LONGLONG p = (static_cast<LONGLONG>(Position) - Delay) % static_cast<LONGLONG>(Size);
    if (p < 0) {
        p += Size;
    }
    return static_cast<ULONG>(p) / Align * Align;
}

DOUBLE MillibelGain(LONG Millibels) {
    return pow(10.0, Millibels / 2000.0);
}

ULONG Advance(ULONG Position, ULONG Step, ULONG Size) {
    Position += Step;
    return Position >= Size ? Position - Size : Position;
}

}  // namespace

CFxReverbCore::CFxReverbCore() {
    m_pRings = NULL;
    for (LONG i = 0; i < FX_REVERB_LINES; i++) {
        m_Lines[i].Buffer = NULL;
        m_Lines[i].Scratch = NULL;
    }
    Reset();
}

CFxReverbCore::~CFxReverbCore() {
    Free();
}

PVOID CFxReverbCore::operator new(size_t Size) noexcept {
    return FxAlloc(Size);
}

VOID CFxReverbCore::operator delete(PVOID Block) {
    if (Block != NULL) {
        FxFree(Block);
    }
}

VOID CFxReverbCore::Reset() {
    m_ulFlagsSeen = 0;
    m_ulRate = 0;
    m_ulMode = 0;
    m_ulBlock = 0;
    m_lLines = 0;
    m_ulTailBlocks = 0;
    m_ulTailCountdown = 0;
    m_bActive = FALSE;
    m_ulRingSize = 0;
    m_ulWritePosition = 0;
    m_ulLineSize = 0;
    m_pRings = NULL;
    memset(m_EarlyLeft, 0, sizeof(m_EarlyLeft));
    memset(m_EarlyRight, 0, sizeof(m_EarlyRight));
    memset(m_LateTaps, 0, sizeof(m_LateTaps));
    m_ulLineWritePosition = 0;
    memset(m_LineReadPositions, 0, sizeof(m_LineReadPositions));
    memset(m_Lines, 0, sizeof(m_Lines));
    m_MixGains[0] = 0.0f;
    m_MixGains[1] = 0.0f;
    m_ulRandom = 0;
}

ULONG CFxReverbCore::Init(ULONG Rate, ULONG Mode, ULONG Block) {
    Free();
    if (Rate == 0 || Block == 0 || Rate < Block) {
        DbgPrint("[CFxReverbCore::Init] rate %lu block %lu refused\n", Rate, Block);
        return FX_REVERB_NO_MEMORY;
    }
    m_ulRate = Rate;
    m_ulMode = Mode;
    m_ulBlock = Block;
    m_lLines = FX_REVERB_LINES;
    m_ulRingSize = Rate / Block * Block;
    m_ulLineSize = m_ulRingSize;
    FxSampleSystemTime();
    m_ulRandom = g_FxSystemTime.LowPart;

    m_pRings = static_cast<FLOAT*>(FxAlloc(2ull * m_ulRingSize * sizeof(FLOAT)));
    BOOL ok = m_pRings != NULL;
    for (LONG i = 0; ok && i < m_lLines; i++) {
        m_Lines[i].Buffer = static_cast<FLOAT*>(FxAlloc(static_cast<ULONGLONG>(m_ulLineSize) * sizeof(FLOAT)));
        m_Lines[i].Scratch = static_cast<FLOAT*>(FxAlloc(static_cast<ULONGLONG>(Block) * sizeof(FLOAT)));
        ok = m_Lines[i].Buffer != NULL && m_Lines[i].Scratch != NULL;
    }
    if (!ok) {
        DbgPrint("[CFxReverbCore::Init] out of memory\n");
        Free();
        return FX_REVERB_NO_MEMORY;
    }
    // The allocator does not clear: a fresh network starts silent.
    memset(m_pRings, 0, 2ull * m_ulRingSize * sizeof(FLOAT));
    for (LONG i = 0; i < m_lLines; i++) {
        memset(m_Lines[i].Buffer, 0, static_cast<SIZE_T>(m_ulLineSize) * sizeof(FLOAT));
        memset(m_Lines[i].Scratch, 0, static_cast<SIZE_T>(Block) * sizeof(FLOAT));
    }
    return 0;
}

VOID CFxReverbCore::Free() {
    if (m_pRings != NULL) {
        FxFree(m_pRings);
    }
    for (LONG i = 0; i < FX_REVERB_LINES; i++) {
        if (m_Lines[i].Buffer != NULL) {
            FxFree(m_Lines[i].Buffer);
        }
        if (m_Lines[i].Scratch != NULL) {
            FxFree(m_Lines[i].Scratch);
        }
    }
    Reset();
}

DOUBLE CFxReverbCore::Jitter() {
    m_ulRandom = m_ulRandom * 214013u + 2531011u;
    const LONG r = static_cast<LONG>((m_ulRandom >> 16) & 0x7FFF);
    return ((r * 2 - 32767) * 0.05) / 32767.0;
}

// The tail length: the parts common to every network.
VOID CFxReverbCore::SetParams(const FX_REVERB_PARAMS* Params, ULONG* ChangeBits) {
    ULONG bits = *ChangeBits;
    if (bits & FX_REVERB_REINIT_TAPS) {
        bits = (bits & ~FX_REVERB_REINIT_TAPS) | FX_REVERB_COLUMN(0);
    }
    bits &= ~FX_REVERB_COLUMN(2);
    if ((bits & (FX_REVERB_COLUMN(3) | FX_REVERB_COLUMN(4))) && m_ulBlock != 0) {
        DOUBLE t = Params->DecayTime;
        if (Params->DecayHFRatio >= 1.0f) {
            t *= Params->DecayHFRatio;
        }
        const LONGLONG blocks = RoundHalf(t * 1.25 * m_ulRate / m_ulBlock);
        m_ulTailBlocks = blocks > 0 ? static_cast<ULONG>(blocks) : 0;
        if (m_ulTailCountdown != 0) {
            m_ulTailCountdown = m_ulTailBlocks;
        }
    }
    m_ulFlagsSeen = *ChangeBits;
    *ChangeBits = bits;
}

VOID CFxReverbCore::Write(const FLOAT*, const FLOAT*, BOOL) {}
VOID CFxReverbCore::Inject() {}
VOID CFxReverbCore::Decay() {}
VOID CFxReverbCore::Fetch() {}
VOID CFxReverbCore::ReadStereo(FLOAT*, FLOAT*) {}
VOID CFxReverbCore::ReadQuad(FLOAT*, FLOAT*, FLOAT*, FLOAT*, BOOL) {}

VOID CFxReverb::SetParams(const FX_REVERB_PARAMS* Params, ULONG* ChangeBits) {
    CFxReverbCore::SetParams(Params, ChangeBits);
    if (m_pRings == NULL) {
        // Not initialised: the bits stay for the first SetParams after Init.
        return;
    }
    ULONG bits = *ChangeBits;
    const LONG n = m_lLines;
    const ULONG step = m_ulRate / 11025;

    if (bits & FX_REVERB_COLUMN(7)) {
        const LONGLONG pre = static_cast<LONGLONG>(static_cast<DOUBLE>(m_ulRate) * Params->ReflectionsDelay);
        for (LONG i = 0; i < n; i++) {
            LONGLONG d = static_cast<LONGLONG>(step * kEarlyDelayLeft[i] * (1.0 + Jitter()));
            m_EarlyLeft[i] = RingBack(m_ulWritePosition, d + pre, m_ulRingSize, 16);
            d = static_cast<LONGLONG>(step * kEarlyDelayRight[i] * (1.0 + Jitter()));
            m_EarlyRight[i] = RingBack(m_ulWritePosition, d + pre, m_ulRingSize, 16);
        }
        bits = (bits & ~FX_REVERB_COLUMN(7)) | FX_REVERB_COLUMN(9);
    }
    if (bits & FX_REVERB_COLUMN(9)) {
        const LONGLONG pre =
            static_cast<LONGLONG>((static_cast<DOUBLE>(Params->ReverbDelay) + Params->ReflectionsDelay) * m_ulRate);
        for (LONG i = 0; i < n; i++) {
            const LONGLONG d = static_cast<LONGLONG>(step * kEarlyDelayLeft[i] * (1.0 + Jitter()));
            m_LateTaps[i] = RingBack(m_ulWritePosition, d + pre, m_ulRingSize, 16);
        }
        bits &= ~FX_REVERB_COLUMN(9);
    }
    if (bits & (FX_REVERB_COLUMN(10) | FX_REVERB_COLUMN(11) | FX_REVERB_COLUMN(14) | FX_REVERB_COLUMN(15))) {
        const DOUBLE size = Params->EnvironmentSize;
        const DOUBLE s = size >= 2.5 ? size + 15.0 : (size + 1.0) * 5.0;
        for (LONG i = 0; i < n; i++) {
            const DOUBLE j = Jitter();
            const LONGLONG delay = RoundHalf(
                (s / kSpeedOfSound) * ((j + 1.0) * kLineSpread[i] * Params->EnvironmentDiffusion + 1.0) * m_ulRate);
            m_LineReadPositions[i] = RingBack(m_ulLineWritePosition, delay, m_ulLineSize, 8);
        }
        // New line lengths need new decay gains, or the decay time drifts
        // with every diffusion change.
        bits = (bits & ~FX_REVERB_COLUMN(11)) | FX_REVERB_COLUMN(10);
    }
    if (bits & FX_REVERB_OUTPUT_GAINS) {
        m_MixGains[0] = 2.0f / n - 1.0f;
        m_MixGains[1] = 2.0f / n;
        bits &= ~FX_REVERB_OUTPUT_GAINS;
    }
    if (bits & (FX_REVERB_COLUMN(0) | FX_REVERB_COLUMN(6))) {
        const DOUBLE g = MillibelGain(Params->Reflections + Params->Room);
        for (LONG i = 0; i < n; i++) {
            const DOUBLE jl = Jitter();
            DOUBLE left = (1.0 - (static_cast<DOUBLE>(kEarlyDelayLeft[i]) - 37.0) * 0.5 / 138.0) * (jl + 1.0) * g;
            m_Lines[i].EarlyGainLeft = static_cast<FLOAT>(jl <= 0.0 ? -left : left);
            const DOUBLE jr = Jitter();
            DOUBLE right = (1.0 - (static_cast<DOUBLE>(kEarlyDelayRight[i]) - 41.0) * 0.5 / 105.0) * (jr + 1.0) * g;
            m_Lines[i].EarlyGainRight = static_cast<FLOAT>(jr > 0.0 ? -right : right);
        }
        bits &= ~FX_REVERB_COLUMN(6);
    }
    if (bits & (FX_REVERB_COLUMN(0) | FX_REVERB_COLUMN(8))) {
        const FLOAT g = static_cast<FLOAT>(MillibelGain(Params->Reverb + Params->Room));
        for (LONG i = 0; i < n; i++) {
            m_Lines[i].InjectionGain = (i & 1) ? -g : g;
        }
        bits &= ~(FX_REVERB_COLUMN(0) | FX_REVERB_COLUMN(8));
    }
    if (bits & (FX_REVERB_COLUMN(3) | FX_REVERB_COLUMN(10))) {
        const DOUBLE decay = Params->DecayTime > 0.0f ? Params->DecayTime : 0.1;
        for (LONG i = 0; i < n; i++) {
            const ULONG loop =
                (m_ulLineWritePosition - m_LineReadPositions[i] + m_ulLineSize + m_ulBlock) % m_ulLineSize;
            m_Lines[i].DecayGain = static_cast<FLOAT>(pow(10.0, -3.0 * (static_cast<DOUBLE>(loop) / m_ulRate) / decay));
        }
        bits &= ~(FX_REVERB_COLUMN(3) | FX_REVERB_COLUMN(10));
    }
    bits &= ~(FX_REVERB_COLUMN(14) | FX_REVERB_COLUMN(15));
    *ChangeBits = bits;
}

VOID CFxReverb::Write(const FLOAT* Left, const FLOAT* Right, BOOL HasInput) {
    const ULONG block = m_ulBlock;
    FLOAT* left = m_pRings + m_ulWritePosition;
    FLOAT* right = m_pRings + m_ulRingSize + m_ulWritePosition;
    if (HasInput) {
        memcpy(left, Left, block * sizeof(FLOAT));
        memcpy(right, Right, block * sizeof(FLOAT));
        m_ulTailCountdown = m_ulTailBlocks;
        m_bActive = TRUE;
    } else {
        // A silent block is written as silence even when no tail runs, so
        // that old input never reaches the taps again.
        memset(left, 0, block * sizeof(FLOAT));
        memset(right, 0, block * sizeof(FLOAT));
        m_bActive = m_ulTailCountdown != 0;
        if (m_ulTailCountdown != 0) {
            m_ulTailCountdown--;
        }
    }
    for (ULONG i = 0; i < block; i++) {
        left[i] += kDenormalGuard;
        right[i] += kDenormalGuard;
    }
    m_ulWritePosition = Advance(m_ulWritePosition, block, m_ulRingSize);
}

VOID CFxReverb::Inject() {
    const ULONG block = m_ulBlock;
    const FLOAT* left = m_pRings;
    const FLOAT* right = m_pRings + m_ulRingSize;
    for (LONG i = 0; i < m_lLines; i++) {
        FX_REVERB_LINE& line = m_Lines[i];
        RingReadScaledAdd(line.Scratch, left, m_LateTaps[i], m_ulRingSize, block, line.InjectionGain);
        RingReadScaledAdd(line.Scratch, right, m_LateTaps[i], m_ulRingSize, block, line.InjectionGain);
        m_LateTaps[i] = Advance(m_LateTaps[i], block, m_ulRingSize);
    }
    // Householder mix: line j = (2/N - 1) s_j + (2/N) sum(k != j) s_k
    //                         = (2/N) sum(k) s_k + (2/N - 1 - 2/N) s_j.
    FLOAT sum[512];
    for (ULONG done = 0; done < block;) {
        const ULONG count = block - done < 512 ? block - done : 512;
        ScaleBlock(sum, m_Lines[0].Scratch + done, count, 1.0f);
        for (LONG k = 1; k < m_lLines; k++) {
            AddBlock(sum, m_Lines[k].Scratch + done, count);
        }
        const ULONG position = Advance(m_ulLineWritePosition, done, m_ulLineSize);
        for (LONG j = 0; j < m_lLines; j++) {
            RingWriteScaled(m_Lines[j].Buffer, position, m_ulLineSize, sum, count, m_MixGains[1]);
            RingWriteScaledAdd(m_Lines[j].Buffer, position, m_ulLineSize, m_Lines[j].Scratch + done, count,
                               m_MixGains[0] - m_MixGains[1]);
        }
        done += count;
    }
}

VOID CFxReverb::Decay() {
    const ULONG block = m_ulBlock;
    const ULONG first = m_ulLineSize - m_ulLineWritePosition < block ? m_ulLineSize - m_ulLineWritePosition : block;
    for (LONG i = 0; i < m_lLines; i++) {
        FLOAT* buffer = m_Lines[i].Buffer;
        ScaleBlock(buffer + m_ulLineWritePosition, buffer + m_ulLineWritePosition, first, m_Lines[i].DecayGain);
        ScaleBlock(buffer, buffer, block - first, m_Lines[i].DecayGain);
    }
    m_ulLineWritePosition = Advance(m_ulLineWritePosition, block, m_ulLineSize);
}

VOID CFxReverb::Fetch() {
    for (LONG i = 0; i < m_lLines; i++) {
        RingRead(m_Lines[i].Scratch, m_Lines[i].Buffer, m_LineReadPositions[i], m_ulLineSize, m_ulBlock);
        m_LineReadPositions[i] = Advance(m_LineReadPositions[i], m_ulBlock, m_ulLineSize);
    }
}

VOID CFxReverb::ReadStereo(FLOAT* Left, FLOAT* Right) {
    const ULONG block = m_ulBlock;
    if (!m_bActive) {
        memset(Left, 0, block * sizeof(FLOAT));
        memset(Right, 0, block * sizeof(FLOAT));
        return;
    }
    const FLOAT* left = m_pRings;
    const FLOAT* right = m_pRings + m_ulRingSize;
    for (LONG i = 0; i < m_lLines; i++) {
        if (i == 0) {
            RingReadScaled(Left, left, m_EarlyLeft[i], m_ulRingSize, block, m_Lines[i].EarlyGainLeft);
            RingReadScaled(Right, right, m_EarlyRight[i], m_ulRingSize, block, m_Lines[i].EarlyGainRight);
        } else {
            RingReadScaledAdd(Left, left, m_EarlyLeft[i], m_ulRingSize, block, m_Lines[i].EarlyGainLeft);
            RingReadScaledAdd(Right, right, m_EarlyRight[i], m_ulRingSize, block, m_Lines[i].EarlyGainRight);
        }
    }
    AddBlock(Left, m_Lines[0].Scratch, block);
    AddBlock(Left, m_Lines[1].Scratch, block);
    AddBlock(Right, m_Lines[2].Scratch, block);
    AddBlock(Right, m_Lines[3].Scratch, block);
}

VOID CFxReverb::ReadQuad(FLOAT* Out1, FLOAT* Out2, FLOAT* Out3, FLOAT* Out4, BOOL Accumulate) {
    const ULONG block = m_ulBlock;
    if (!m_bActive) {
        if (!Accumulate) {
            memset(Out1, 0, block * sizeof(FLOAT));
            memset(Out2, 0, block * sizeof(FLOAT));
            memset(Out3, 0, block * sizeof(FLOAT));
            memset(Out4, 0, block * sizeof(FLOAT));
        }
        return;
    }
    const FLOAT* left = m_pRings;
    const FLOAT* right = m_pRings + m_ulRingSize;
    const LONG half = m_lLines / 2;
    for (LONG i = 0; i < m_lLines; i++) {
        FLOAT* outLeft = i < half ? Out1 : Out3;
        FLOAT* outRight = i < half ? Out2 : Out4;
        if (!Accumulate && (i == 0 || i == half)) {
            RingReadScaled(outLeft, left, m_EarlyLeft[i], m_ulRingSize, block, m_Lines[i].EarlyGainLeft);
            RingReadScaled(outRight, right, m_EarlyRight[i], m_ulRingSize, block, m_Lines[i].EarlyGainRight);
        } else {
            RingReadScaledAdd(outLeft, left, m_EarlyLeft[i], m_ulRingSize, block, m_Lines[i].EarlyGainLeft);
            RingReadScaledAdd(outRight, right, m_EarlyRight[i], m_ulRingSize, block, m_Lines[i].EarlyGainRight);
        }
    }
    AddBlock(Out1, m_Lines[0].Scratch, block);
    AddBlock(Out3, m_Lines[1].Scratch, block);
    AddBlock(Out4, m_Lines[2].Scratch, block);
    AddBlock(Out2, m_Lines[3].Scratch, block);
}

BOOL CFxReverb::Process(const FLOAT* Left, const FLOAT* Right, BOOL HasInput, FLOAT* Out1, FLOAT* Out2, FLOAT* Out3,
                        FLOAT* Out4, BOOL Accumulate) {
    Write(Left, Right, HasInput);
    if (m_bActive) {
        Inject();
        Decay();
    }
    m_ulFlagsSeen = 0;
    ReadQuad(Out1, Out2, Out3, Out4, Accumulate);
    Fetch();
    for (LONG i = 0; i < m_lLines; i++) {
        m_EarlyLeft[i] = Advance(m_EarlyLeft[i], m_ulBlock, m_ulRingSize);
        m_EarlyRight[i] = Advance(m_EarlyRight[i], m_ulBlock, m_ulRingSize);
    }
    return m_bActive;
}
