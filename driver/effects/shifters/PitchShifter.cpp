// The karaoke key shift and the effects' pitch shifter.
#include "PitchShifter.h"

#include <cstring>

#include "FxAlloc.h"
#include "FxEngineCore.h"
#include "FxParams.h"

namespace {

// 65536 * 2^(key / 12), index key + 12.
const ULONG kSemitoneRatio[2 * PITCH_MAX_KEY + 1] = {32768, 34717, 36781,  38968,  41285,  43740,  46341, 49097, 52016,
                                                     55109, 58386, 61858,  65536,  69433,  73562,  77936, 82570, 87480,
                                                     92682, 98193, 104032, 110218, 116772, 123716, 131072};

// The resampler may append one sample more than the area's nominal length
// when a call starts on the history; the margin keeps it inside.
constexpr ULONG kResampledMargin = 4;

// Holds the key within -12..12, so key + PITCH_MAX_KEY is a valid index, 0..24, into
// kSemitoneRatio.
inline LONG ClampKey(LONG Key) {
    return Key > PITCH_MAX_KEY ? PITCH_MAX_KEY : Key < -PITCH_MAX_KEY ? -PITCH_MAX_KEY : Key;
}

inline ULONG Min(ULONG a, ULONG b) {
    return a < b ? a : b;
}

}  // namespace

// No memory is taken here; Init does that and can report failure. The ratio and its inverse start
// at unity in their two scales: 65536 is 1.0 for the ratio, 32768 is 1.0 for the inverse.
CFxPitchShifter::CFxPitchShifter(CFxEngineCore* Owner)
    : m_pWork(NULL),
      m_pInput{},
      m_pResampled{},
      m_pFifo{},
      m_ulChannels(0),
      m_ulFrameLength(0),
      m_ulResampledLength(0),
      m_ulFifoLength(0),
      m_bInitialised(FALSE),
      m_lPhase(0),
      m_ulFrames(0),
      m_ulResampledFill(0),
      m_ulFifoFill(0),
      m_lAppliedKey(0),
      m_lRequestedKey(0),
      m_ulRatio(65536),
      m_ulInverse(32768),
      m_ulWindowLow(0),
      m_ulWindowHigh(0),
      m_ulSegment(0),
      m_ulPeriod(0),
      m_ulRemaining(0),
      m_pOwner(Owner) {}

CFxPitchShifter::~CFxPitchShifter() {
    Free();
}

ULONG CFxPitchShifter::Init(ULONG Channels, ULONG FrameLength, ULONG Mode) {
    if (Channels != 2 && Channels != 4 && Channels != 6 && Channels != 8) {
        return 0;
    }
    // A second Init succeeds but keeps the first set-up, even if the arguments differ. Call Free
    // first to change the channels, frame length or mode.
    if (m_bInitialised) {
        return 1;
    }
    if (FrameLength == 0) {
        return 0;
    }
    m_ulWindowLow = Mode == 1 ? 500 : 300;
    m_ulWindowHigh = Mode == 1 ? 750 : 450;
    m_ulChannels = Channels;
    m_ulFrameLength = FrameLength;
    // Room for what TimeScale leaves behind while shifting, less than twice the longest period,
    // plus a full piece doubled by an octave down. In mode 1 with 128 frames that is 2 * (750 +
    // 128) = 1756 samples.
    m_ulResampledLength = 2 * (m_ulWindowHigh + FrameLength);
    m_ulFifoLength = 4 * (m_ulWindowHigh + FrameLength);
    // One block serves all channels. Each channel's part holds two history samples, the input
    // piece, the resampled area with its margin, then the FIFO; the pointers set below must follow
    // the same sizes.
    const SIZE_T perChannel = 2 + FrameLength + m_ulResampledLength + kResampledMargin + m_ulFifoLength;
    const SIZE_T bytes = perChannel * Channels * sizeof(SHORT);
    m_pWork = static_cast<PSHORT>(FxAlloc(bytes));
    if (m_pWork == NULL) {
        return 0;
    }
    std::memset(m_pWork, 0, bytes);
    std::memset(m_Last, 0, sizeof(m_Last));
    for (ULONG c = 0; c < Channels; ++c) {
        PSHORT at = m_pWork + perChannel * c;
        // The input starts two samples in, so that indices -2 and -1 reach the end of the previous
        // piece.
        m_pInput[c] = at + 2;
        m_pResampled[c] = m_pInput[c] + FrameLength;
        m_pFifo[c] = m_pResampled[c] + m_ulResampledLength + kResampledMargin;
    }
    m_lPhase = 0;
    m_ulFrames = 0;
    m_ulResampledFill = 0;
    // Starting half full of zeros sets the delay that Latency reports and gives a reserve to draw
    // on, since the time scaler delivers its output in uneven amounts.
    m_ulFifoFill = m_ulFifoLength / 2;
    m_ulRemaining = 0;
    m_lAppliedKey = 0;
    m_ulPeriod = 600;
    m_ulSegment = 0;
    m_ulRatio = 65536;
    m_ulInverse = 32768;
    if (m_pOwner != NULL) {
        // This sets just the request. The applied key stays 0, so the first piece notices the
        // difference and loads the ratios.
        m_lRequestedKey = ClampKey(LONG(FxLoad(m_pOwner->Params()->KeyShiftLevel)));
    } else {
        m_lRequestedKey = 0;
    }
    m_bInitialised = TRUE;
    return 1;
}

VOID CFxPitchShifter::SetKeyShift(LONG Semitones) {
    // The ratios are left alone here; ApplyKey picks the request up at the start of the next
    // piece, so a key change cannot land in the middle of one.
    FxStore(m_lRequestedKey, ClampKey(Semitones));
}

VOID CFxPitchShifter::Free() {
    if (m_pWork != NULL) {
        FxFree(m_pWork);
        m_pWork = NULL;
    }
    // The channel pointers still point into the freed block; clearing this flag is what makes both
    // processing calls return before using them.
    m_bInitialised = FALSE;
}

VOID CFxPitchShifter::ApplyKey() {
    const LONG key = FxLoad(m_lRequestedKey);
    if (key != m_lAppliedKey) {
        m_lAppliedKey = key;
        m_ulRatio = kSemitoneRatio[key + PITCH_MAX_KEY];
        // 2^31 / ratio is the reciprocal with 32768 as 1.0: an octave down (32768) gives 65536, an
        // octave up (131072) gives 16384. A segment already under way keeps the length it was
        // given under the old key.
        m_ulInverse = ULONG(0x80000000u / m_ulRatio);
    }
}

VOID CFxPitchShifter::Resample() {
    const LONG n = LONG(m_ulFrames);
    const ULONG capacity = m_ulResampledLength + kResampledMargin;
    // m_lPhase is a 16.16 position counted from the first sample of this piece. Stopping at n - 1
    // keeps x[i + 1] inside the input. With key 0 and 128 frames, the first piece yields 127
    // samples and leaves the phase at -1; the next starts on the history and yields 128.
    while ((m_lPhase >> 16) < n - 1 && m_ulResampledFill < capacity) {
        const LONG i = m_lPhase >> 16;
        const LONG f = m_lPhase & 0xFFFF;
        for (ULONG c = 0; c < m_ulChannels; ++c) {
            const PSHORT x = m_pInput[c];
            // The weights add up to 65536, so the sum fits in 32 bits even at full scale: -32768 *
            // 65536 is exactly -2^31.
            m_pResampled[c][m_ulResampledFill] = SHORT((LONG(x[i + 1]) * f + LONG(x[i]) * (65536 - f)) >> 16);
        }
        ++m_ulResampledFill;
        m_lPhase += LONG(m_ulRatio);
    }
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        // The older sample must be saved first: for a one-frame piece, n - 2 is -1, the slot that
        // the next line overwrites.
        m_pInput[c][-2] = m_pInput[c][n - 2];
        m_pInput[c][-1] = m_pInput[c][n - 1];
    }
    // Makes the position relative to the next piece and keeps the fraction, so the read point runs
    // on without a jump.
    m_lPhase -= n << 16;
}

// Picks the lag at which the signal differs least from itself, by mean squared difference.
// Dividing by lag keeps long lags from losing merely for summing more terms. The longest lag needs
// twice m_ulWindowHigh samples, 900 or 1500, which is why TimeScale waits for that many. On
// silence the shortest lag wins. One channel decides for all, which keeps them in step.
ULONG CFxPitchShifter::FindPeriod() const {
    const PSHORT x = m_pResampled[0];
    float best = 1e38f;
    ULONG period = m_ulWindowLow;
    for (ULONG lag = m_ulWindowLow; lag <= m_ulWindowHigh; lag += 2) {
        float sum = 0.0f;
        for (ULONG k = 0; k < lag; ++k) {
            const float d = float(LONG(x[k]) - LONG(x[k + lag]));
            sum += d * d;
        }
        sum /= float(lag);
        if (sum < best) {
            best = sum;
            period = lag;
        }
    }
    return period;
}

// Count samples fading between x[r + k] and x[r + P + k]: falling towards the
// later period when Rising is clear (a period dropped), towards the earlier
// one when set (a period repeated).
VOID CFxPitchShifter::AppendCrossfade(ULONG Read, ULONG Period, ULONG Count, BOOL Rising, PULONG Fill) {
    const LONG p = LONG(Period);
    // Both ends of the fade meet their neighbours. When dropping, it starts on x[0] and ends on
    // x[2p - 1], so reading goes on at 2p. When repeating, it starts on x[p], right after the x[p
    // - 1] just copied, and ends on x[p - 1], so reading goes on at p.
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        const PSHORT x = m_pResampled[c] + Read;
        const PSHORT out = m_pFifo[c] + *Fill;
        for (LONG k = 0; k < LONG(Count); ++k) {
            const LONG later = x[p + k];
            const LONG earlier = x[k];
            out[k] = Rising ? SHORT((later * (p - 1 - k) + earlier * k) / (p - 1))
                            : SHORT((later * k + earlier * (p - 1 - k)) / (p - 1));
        }
    }
    *Fill += Count;
}

VOID CFxPitchShifter::TimeScale() {
    ULONG r = 0;
    ULONG o = m_ulFifoFill;
    const ULONG fill = m_ulResampledFill;
    const ULONG fifo = m_ulFifoLength;
    const ULONG window = 2 * m_ulWindowHigh;
    // Without a shift the resampled data goes straight to the FIFO; whatever does not fit waits
    // for the next piece.
    if (m_lAppliedKey == 0) {
        r = Min(fill, fifo - o);
        for (ULONG c = 0; c < m_ulChannels; ++c) {
            std::memcpy(m_pFifo[c] + o, m_pResampled[c], r * sizeof(SHORT));
        }
        o += r;
    } else {
        const BOOL down = m_lAppliedKey < 0;
        for (;;) {
            const ULONG unread = fill - r;
            // A new splice needs a full window of unread samples, but the plain stretch after a
            // splice may use up whatever is left. The loop therefore stops on a short remainder
            // just when no stretch is pending.
            if (unread < window && (unread == 0 || m_ulRemaining == 0)) {
                break;
            }
            if (m_ulRemaining == 0) {
                const ULONG p = FindPeriod();
                m_ulPeriod = p;
                if (down) {
                    // Sets how far apart splices are, so the output regains the input's duration.
                    // For key -1 the inverse is 34716, and a period of 400 gives 400 * 32768 /
                    // 1948 = 6728: 7128 samples are read for 6728 written, undoing the 1.0595
                    // stretch. The divisor cannot be zero, because the key is not 0 here.
                    m_ulSegment = ULONG((ULONGLONG(p) * 32768) / (m_ulInverse - 32768));
                    AppendCrossfade(r, p, Min(p, fifo - o), FALSE, &o);
                    r += 2 * p;
                } else {
                    // The mirror case. For key +1 the inverse is 30928, and a period of 400 gives
                    // 6723: that many samples are read and 7123 written.
                    m_ulSegment = ULONG((ULONGLONG(m_ulInverse) * p) / (32768 - m_ulInverse));
                    const ULONG copy = Min(p, fifo - o);
                    for (ULONG c = 0; c < m_ulChannels; ++c) {
                        std::memcpy(m_pFifo[c] + o, m_pResampled[c] + r, copy * sizeof(SHORT));
                    }
                    o += copy;
                    AppendCrossfade(r, p, Min(p, fifo - o), TRUE, &o);
                    r += p;
                }
                // The splice already accounts for one period of the segment, so that is taken off
                // the plain stretch. At a full octave the segment equals the period and splices
                // follow each other directly.
                m_ulRemaining = m_ulSegment > p ? m_ulSegment - p : 0;
                continue;
            }
            const ULONG m = Min(m_ulRemaining, fill - r);
            const ULONG written = Min(m, fifo - o);
            for (ULONG c = 0; c < m_ulChannels; ++c) {
                std::memcpy(m_pFifo[c] + o, m_pResampled[c] + r, written * sizeof(SHORT));
            }
            o += written;
            // The read position moves by m even if the FIFO had room for less, so the resampled
            // area keeps draining.
            r += m;
            m_ulRemaining -= m;
        }
    }
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        // Unread samples move to the front, where the next Resample appends to them. The ranges
        // can overlap, hence memmove.
        std::memmove(m_pResampled[c], m_pResampled[c] + r, (fill - r) * sizeof(SHORT));
    }
    m_ulResampledFill = fill - r;
    m_ulFifoFill = o;
}

// One of Floats and Shorts is given and the other is NULL. Frames must not exceed the frame length
// passed to Init, because the input area is that long.
VOID CFxPitchShifter::ProcessPiece(FLOAT* const* Floats, SHORT* const* Shorts, ULONG Frames) {
    ApplyKey();
    const ULONG channels = m_ulChannels;
    for (ULONG c = 0; c < channels; ++c) {
        const PSHORT in = m_pInput[c];
        if (Floats != NULL) {
            for (ULONG t = 0; t < Frames; ++t) {
                const FLOAT v = Floats[c][t];
                // Float samples use the 16-bit scale, not -1..1. They are limited before the
                // conversion, since an out-of-range cast is undefined, and the fraction is cut off
                // towards zero.
                in[t] = v > 32767.0f ? 32767 : v < -32768.0f ? -32768 : SHORT(v);
            }
        } else {
            std::memcpy(in, Shorts[c], Frames * sizeof(SHORT));
        }
    }
    m_ulFrames = Frames;
    Resample();
    TimeScale();

    // The FIFO can hold less than a piece. The rest of the output then repeats the last sample, or
    // m_Last if nothing came out, so the signal holds its level instead of jumping to zero.
    const ULONG m = Min(Frames, m_ulFifoFill);
    for (ULONG c = 0; c < channels; ++c) {
        const PSHORT fifo = m_pFifo[c];
        if (Floats != NULL) {
            FLOAT* out = Floats[c];
            for (ULONG t = 0; t < m; ++t) {
                out[t] = FLOAT(fifo[t]);
            }
            if (m > 0) {
                // Far too small to alter a non-zero whole sample, as 1 + 1e-12 rounds back to 1 in
                // single precision; it shows just where the sample is 0.
                out[0] += 1e-12f;
            }
            for (ULONG t = m; t < Frames; ++t) {
                out[t] = m > 0 ? out[m - 1] : FLOAT(m_Last[c]);
            }
            if (Frames > 0) {
                m_Last[c] = SHORT(out[Frames - 1]);
            }
        } else {
            SHORT* out = Shorts[c];
            std::memcpy(out, fifo, m * sizeof(SHORT));
            for (ULONG t = m; t < Frames; ++t) {
                out[t] = m > 0 ? out[m - 1] : m_Last[c];
            }
            if (Frames > 0) {
                m_Last[c] = out[Frames - 1];
            }
        }
        std::memmove(fifo, fifo + m, (m_ulFifoFill - m) * sizeof(SHORT));
    }
    // Reduced after the loop, because each channel's memmove still needs the old fill.
    m_ulFifoFill -= m;
}

ULONG CFxPitchShifter::ProcessInPlace(FLOAT* const* Buffers, ULONG Frames) {
    if (!m_bInitialised) {
        return 0;
    }
    FLOAT* piece[PITCH_MAX_CHANNELS];
    // A call of 300 frames with a frame length of 128 runs as 128, 128 and 44. Phase, FIFO and
    // splice state carry over between pieces, and between calls.
    for (ULONG done = 0; done < Frames; done += m_ulFrameLength) {
        for (ULONG c = 0; c < m_ulChannels; ++c) {
            piece[c] = Buffers[c] + done;
        }
        ProcessPiece(piece, NULL, Min(Frames - done, m_ulFrameLength));
    }
    return Frames;
}

// Shares its state with ProcessInPlace; the two differ in the sample format alone. Before Init it
// returns 0 and leaves the buffers untouched.
ULONG CFxPitchShifter::Process(SHORT* const* Buffers, ULONG Frames) {
    if (!m_bInitialised) {
        return 0;
    }
    SHORT* piece[PITCH_MAX_CHANNELS];
    for (ULONG done = 0; done < Frames; done += m_ulFrameLength) {
        for (ULONG c = 0; c < m_ulChannels; ++c) {
            piece[c] = Buffers[c] + done;
        }
        ProcessPiece(NULL, piece, Min(Frames - done, m_ulFrameLength));
    }
    return Frames;
}

// The caller owns the object and must call Init before it will process anything. Owner may be
// NULL, in which case the key starts at 0.
CPitchShifter* CreatePitchShifter(CFxEngineCore* Owner) {
    return new CFxPitchShifter(Owner);
}
