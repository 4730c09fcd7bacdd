// Bus rate conversion: half-band factor-of-two stages and the 147/160
// polyphase stages with their output queue.
#include "FxBusConvert.h"

#include <emmintrin.h>

#include <cstring>

#include "FxStageDsp.h"
#include "src/SrcTables.h"

namespace {

inline VOID Put(FLOAT* y, ULONG n, FLOAT v, BOOL add) {
    y[n] = add ? y[n] + v : v;
}

// Moves the last Count samples before End into the Count history samples
// in front of Channel.
inline VOID KeepHistory(FLOAT* Channel, ULONG End, ULONG Count) {
    memmove(Channel - Count, Channel + LONG(End) - LONG(Count), Count * sizeof(FLOAT));
}

// The sums over k of Row[k] * x[-k] for both channels, four taps a vector:
// the samples load oldest first, so the row's vectors are turned round.
template <ULONG Taps>
inline VOID Dot2(const float* Row, const FLOAT* Left, const FLOAT* Right, FLOAT* L, FLOAT* R) {
    static_assert(Taps % 4 == 0, "whole vectors of taps");
    __m128 l = _mm_setzero_ps();
    __m128 r = _mm_setzero_ps();
    for (ULONG k = 0; k < Taps; k += 4) {
        const __m128 taps = _mm_shuffle_ps(_mm_loadu_ps(Row + k), _mm_loadu_ps(Row + k), _MM_SHUFFLE(0, 1, 2, 3));
        l = _mm_add_ps(l, _mm_mul_ps(taps, _mm_loadu_ps(Left - LONG(k) - 3)));
        r = _mm_add_ps(r, _mm_mul_ps(taps, _mm_loadu_ps(Right - LONG(k) - 3)));
    }
    // Both channels' four partial sums, added across.
    const __m128 low = _mm_unpacklo_ps(l, r);   // l0 r0 l1 r1
    const __m128 high = _mm_unpackhi_ps(l, r);  // l2 r2 l3 r3
    const __m128 pairs = _mm_add_ps(low, high);
    const __m128 sums = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    *L = _mm_cvtss_f32(sums);
    *R = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, _MM_SHUFFLE(1, 1, 1, 1)));
}

// Runs one polyphase stage over the source block into the source's queue.
// Outputs that would land past the queue's end are dropped (and logged);
// an inactive source writes silence there so that nothing stale is mixed
// later. Answers the number of outputs the block gives.
template <ULONG Taps, typename Advance>
ULONG FillQueue(CFxRateBus* Source, const float (*Table)[Taps], ULONG& InputPos, ULONG& Phase, ULONG BlockLen,
                BOOL Active, ULONG FifoLevel, Advance Step) {
    ULONG produced = 0;
    while (InputPos < BlockLen) {
        FLOAT l = 0.0f, r = 0.0f;
        if (Active) {
            Dot2<Taps>(Table[Phase], Source->Left() + InputPos, Source->Right() + InputPos, &l, &r);
        }
        const ULONG at = FifoLevel + produced;
        if (at < FX_BUS_FIFO_FRAMES) {
            Source->FifoLeft()[at] = l;
            Source->FifoRight()[at] = r;
        }
        produced++;
        Step(InputPos, Phase);
    }
    if (FifoLevel + produced > FX_BUS_FIFO_FRAMES) {
        DbgPrint("[ConvertBus147] %lu Hz queue overfilled: %lu frames dropped\n", Source->Rate(),
                 FifoLevel + produced - FX_BUS_FIFO_FRAMES);
    }
    return produced;
}

}  // namespace

ULONG ConvertByTwo(CFxRateBus* Destination, CFxRateBus* Source, ULONG Direction) {
    if (!Source->m_Active) {
        return Destination->m_Active;
    }
    const BOOL add = Destination->m_Active != 0;
    const FLOAT* c = g_FxHalfBand;
    const ULONG count = Direction == FX_CONVERT_UP ? Destination->m_Frames / 2 : Destination->m_Frames;
    FLOAT* sources[2] = {Source->m_Left, Source->m_Right};
    FLOAT* destinations[2] = {Destination->m_Left, Destination->m_Right};
    for (ULONG ch = 0; ch < 2; ++ch) {
        const FLOAT* x = sources[ch];
        FLOAT* y = destinations[ch];
        if (Direction == FX_CONVERT_UP) {
            for (ULONG n = 0; n < count; ++n) {
                const FLOAT* w = x + LONG(n) - 35;
                FLOAT sum = 0.0f;
                for (ULONG k = 0; k < 18; ++k) {
                    sum += c[k] * (w[k] + w[35 - k]);
                }
                Put(y, 2 * n, sum, add);
                Put(y, 2 * n + 1, x[LONG(n) - 17], add);
            }
        } else {
            // A half-band decimator: the centre sample at half weight and
            // the odd-distance taps at half the interpolation set.
            for (ULONG n = 0; n < count; ++n) {
                const FLOAT* w = x + 2 * LONG(n) - 70;
                FLOAT sum = 0.0f;
                for (ULONG k = 0; k < 18; ++k) {
                    sum += c[k] * (w[2 * k] + w[70 - 2 * k]);
                }
                Put(y, n, 0.5f * (sum + w[35]), add);
            }
        }
        KeepHistory(sources[ch], Direction == FX_CONVERT_UP ? count : 2 * count, FX_BUS_HISTORY);
    }
    Destination->m_Active = 1;
    return 1;
}

ULONG ConvertUp147(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames) {
    Source->m_BlockLen = Source->m_Frames;
    const ULONG produced =
        FillQueue(Source, g_BusSrc147UpTable, Source->m_InputPos, Source->m_Phase, Source->m_BlockLen,
                  Source->m_Active != 0, Source->m_FifoLevel, [](ULONG& InputPos, ULONG& Phase) {
                      Phase += 147;
                      if (Phase >= 160) {
                          InputPos += 1;
                          Phase -= 160;
                      }
                  });
    Source->m_FifoLevel += produced;
    MixFifo(Source, Destination, Frames);
    KeepHistory(Source->m_Left, Source->m_BlockLen, BUS_147_UP_TAPS);
    KeepHistory(Source->m_Right, Source->m_BlockLen, BUS_147_UP_TAPS);
    Source->m_InputPos -= Source->m_BlockLen;
    return Frames;
}

ULONG ConvertDown147(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames) {
    Source->m_BlockLen = Source->m_Frames;
    const ULONG produced = FillQueue(Source, g_Src147DownTable, Source->m_InputPos, Source->m_Phase, Source->m_BlockLen,
                                     Source->m_Active != 0, Source->m_FifoLevel, [](ULONG& InputPos, ULONG& Phase) {
                                         Phase += 13;
                                         InputPos += 1;
                                         if (Phase >= 147) {
                                             Phase -= 147;
                                             InputPos += 1;
                                         }
                                     });
    Source->m_FifoLevel += produced;
    MixFifo(Source, Destination, Frames);
    KeepHistory(Source->m_Left, Source->m_BlockLen, SRC_147_DOWN_TAPS);
    KeepHistory(Source->m_Right, Source->m_BlockLen, SRC_147_DOWN_TAPS);
    Source->m_InputPos -= Source->m_BlockLen;
    return Frames;
}

VOID MixFifo(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames) {
    ULONG level = Source->m_FifoLevel > FX_BUS_FIFO_FRAMES ? FX_BUS_FIFO_FRAMES : Source->m_FifoLevel;
    const ULONG queued = level < Frames ? level : Frames;
    if (queued < Frames) {
        DbgPrint("[MixFifo] %lu Hz queue short: %lu of %lu frames, the rest silent\n", Source->m_Rate, queued, Frames);
    }
    if (Source->m_Active) {
        const BOOL add = Destination->m_Active != 0;
        FLOAT* queues[2] = {Source->m_FifoLeft, Source->m_FifoRight};
        FLOAT* outputs[2] = {Destination->m_Left, Destination->m_Right};
        for (ULONG ch = 0; ch < 2; ++ch) {
            for (ULONG n = 0; n < queued; ++n) {
                Put(outputs[ch], n, queues[ch][n], add);
            }
            if (!add) {
                memset(outputs[ch] + queued, 0, (Frames - queued) * sizeof(FLOAT));
            }
        }
        Destination->m_Active = 1;
    }
    for (FLOAT* queue : {Source->m_FifoLeft, Source->m_FifoRight}) {
        memmove(queue, queue + queued, (level - queued) * sizeof(FLOAT));
    }
    Source->m_FifoLevel = level - queued;
}
