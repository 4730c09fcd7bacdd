// Float block kernels of the reverb's circular buffers.
#include "FxReverbKernels.h"

#include <cstring>

namespace {

// The part of an access before the ring's end.
inline ULONG FirstSpan(ULONG Position, ULONG Length, ULONG Count) {
    const ULONG room = Length - Position;
    return Count < room ? Count : room;
}

inline VOID Scale(FLOAT* __restrict Out, const FLOAT* __restrict In, ULONG Count, FLOAT Gain) {
    for (ULONG i = 0; i < Count; i++) {
        Out[i] = Gain * In[i];
    }
}

inline VOID ScaleAdd(FLOAT* __restrict Out, const FLOAT* __restrict In, ULONG Count, FLOAT Gain) {
    for (ULONG i = 0; i < Count; i++) {
        Out[i] += Gain * In[i];
    }
}

}  // namespace

VOID ScaleBlock(FLOAT* Out, const FLOAT* In, ULONG Count, FLOAT Gain) {
    if (Out == In) {
        for (ULONG i = 0; i < Count; i++) {
            Out[i] *= Gain;
        }
        return;
    }
    Scale(Out, In, Count, Gain);
}

VOID AddBlock(FLOAT* Out, const FLOAT* In, ULONG Count) {
    ScaleAdd(Out, In, Count, 1.0f);
}

VOID RingRead(FLOAT* Out, const FLOAT* Ring, ULONG Position, ULONG Length, ULONG Count) {
    const ULONG first = FirstSpan(Position, Length, Count);
    memcpy(Out, Ring + Position, first * sizeof(FLOAT));
    memcpy(Out + first, Ring, (Count - first) * sizeof(FLOAT));
}

VOID RingReadScaled(FLOAT* Out, const FLOAT* Ring, ULONG Position, ULONG Length, ULONG Count, FLOAT Gain) {
    const ULONG first = FirstSpan(Position, Length, Count);
    Scale(Out, Ring + Position, first, Gain);
    Scale(Out + first, Ring, Count - first, Gain);
}

VOID RingReadScaledAdd(FLOAT* Out, const FLOAT* Ring, ULONG Position, ULONG Length, ULONG Count, FLOAT Gain) {
    const ULONG first = FirstSpan(Position, Length, Count);
    ScaleAdd(Out, Ring + Position, first, Gain);
    ScaleAdd(Out + first, Ring, Count - first, Gain);
}

VOID RingWriteScaled(FLOAT* Ring, ULONG Position, ULONG Length, const FLOAT* In, ULONG Count, FLOAT Gain) {
    const ULONG first = FirstSpan(Position, Length, Count);
    Scale(Ring + Position, In, first, Gain);
    Scale(Ring, In + first, Count - first, Gain);
}

VOID RingWriteScaledAdd(FLOAT* Ring, ULONG Position, ULONG Length, const FLOAT* In, ULONG Count, FLOAT Gain) {
    const ULONG first = FirstSpan(Position, Length, Count);
    ScaleAdd(Ring + Position, In, first, Gain);
    ScaleAdd(Ring, In + first, Count - first, Gain);
}
