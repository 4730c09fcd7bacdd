// FIR and biquad IIR filters. All state is allocated at creation; processing
// runs over fixed buffers.
#include "Memory.h"
#include "ipp/kit.h"

struct FirState32f {
    int length;
    float* reversedTaps;  // taps[length - 1 - j]
    float* history;       // 2 * length: each input stored twice so that the last
                          // `length` inputs are always contiguous, oldest first
    int position;
};

struct IirState64f {
    int sections;
    double* coefficients;  // per section b0, b1, b2, a1, a2 divided by a0
    double* state;         // per section two transposed direct-form II values
};

KitStatus FirCreate32f(FirState32f** state, const float* taps, int tapsLen, const float* delayLine) {
    if (!state || !taps)
        return KIT_STS_NULL_PTR_ERR;
    *state = nullptr;
    if (tapsLen < 1)
        return KIT_STS_SIZE_ERR;
    auto* s = static_cast<FirState32f*>(kit::Allocate(sizeof(FirState32f)));
    if (!s)
        return KIT_STS_MEM_ALLOC_ERR;
    *s = FirState32f{tapsLen, kit::AllocateArrayOf<float>(size_t(tapsLen)),
                     kit::AllocateArrayOf<float>(2 * size_t(tapsLen)), 0};
    if (!s->reversedTaps || !s->history) {
        FirFree32f(s);
        return KIT_STS_MEM_ALLOC_ERR;
    }
    for (int j = 0; j < tapsLen; ++j) {
        s->reversedTaps[j] = taps[tapsLen - 1 - j];
        s->history[j] = s->history[j + tapsLen] = delayLine ? delayLine[j] : 0.0f;
    }
    *state = s;
    return KIT_STS_NO_ERR;
}

KitStatus FirProcess32f(const float* src, float* dst, int len, FirState32f* state) {
    if (!src || !dst || !state)
        return KIT_STS_NULL_PTR_ERR;
    if (len < 0)
        return KIT_STS_SIZE_ERR;
    const int length = state->length;
    const float* taps = state->reversedTaps;
    float* history = state->history;
    int position = state->position;
    for (int n = 0; n < len; ++n) {
        // Read the input before writing: src and dst may be one buffer.
        history[position] = history[position + length] = src[n];
        position = position + 1 == length ? 0 : position + 1;
        const float* window = history + position;
        float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
        for (int j = 0; j < length; ++j)
            acc += taps[j] * window[j];
        dst[n] = acc;
    }
    state->position = position;
    return KIT_STS_NO_ERR;
}

KitStatus FirFree32f(FirState32f* state) {
    if (!state)
        return KIT_STS_NULL_PTR_ERR;
    kit::Free(state->reversedTaps);
    kit::Free(state->history);
    kit::Free(state);
    return KIT_STS_NO_ERR;
}

KitStatus IirCreateBiquad64f(IirState64f** state, const double* taps, int numBq, const double* delayLine) {
    if (!state || !taps)
        return KIT_STS_NULL_PTR_ERR;
    *state = nullptr;
    if (numBq < 1)
        return KIT_STS_SIZE_ERR;
    for (int i = 0; i < numBq; ++i) {
        if (taps[6 * i + 3] == 0.0)
            return KIT_STS_SIZE_ERR;
    }
    auto* s = static_cast<IirState64f*>(kit::Allocate(sizeof(IirState64f)));
    if (!s)
        return KIT_STS_MEM_ALLOC_ERR;
    *s = IirState64f{numBq, kit::AllocateArrayOf<double>(5 * size_t(numBq)),
                     kit::AllocateArrayOf<double>(2 * size_t(numBq))};
    if (!s->coefficients || !s->state) {
        IirFree64f(s);
        return KIT_STS_MEM_ALLOC_ERR;
    }
    for (int i = 0; i < numBq; ++i) {
        const double* t = taps + 6 * i;
        double* c = s->coefficients + 5 * i;
        c[0] = t[0] / t[3];
        c[1] = t[1] / t[3];
        c[2] = t[2] / t[3];
        c[3] = t[4] / t[3];
        c[4] = t[5] / t[3];
        s->state[2 * i] = delayLine ? delayLine[2 * i] : 0.0;
        s->state[2 * i + 1] = delayLine ? delayLine[2 * i + 1] : 0.0;
    }
    *state = s;
    return KIT_STS_NO_ERR;
}

KitStatus IirProcess64f(const double* src, double* dst, int len, IirState64f* state) {
    if (!src || !dst || !state)
        return KIT_STS_NULL_PTR_ERR;
    if (len < 0)
        return KIT_STS_SIZE_ERR;
    for (int n = 0; n < len; ++n) {
        double v = src[n];
        for (int i = 0; i < state->sections; ++i) {
            const double* c = state->coefficients + 5 * i;
            double* z = state->state + 2 * i;
            const double y = c[0] * v + z[0];
            z[0] = c[1] * v - c[3] * y + z[1];
            z[1] = c[2] * v - c[4] * y;
            v = y;
        }
        dst[n] = v;
    }
    return KIT_STS_NO_ERR;
}

KitStatus IirFree64f(IirState64f* state) {
    if (!state)
        return KIT_STS_NULL_PTR_ERR;
    kit::Free(state->coefficients);
    kit::Free(state->state);
    kit::Free(state);
    return KIT_STS_NO_ERR;
}
