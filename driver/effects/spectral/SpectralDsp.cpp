// The spectral effects' shared routines: the counted transform, spectra,
// level-to-gain, block IIR filters, the limiter and the harmonics generator.
#include "SpectralDsp.h"

#include <emmintrin.h>
#include <math.h>

#include "FxAlloc.h"

namespace {

// One transform for every stage A; the spectra are built in Work in place.
FftSpecC32f* g_pSpectralFft = NULL;
Complex32f* g_pSpectralWork = NULL;
ULONG g_ulSpectralFftUsers = 0;

constexpr double kTarget24 = 7130317.0;
constexpr double kTarget16 = 27852.8;  // 0.85 of full scale

inline float Magnitude(float v) {
    return v < 0 ? -v : v;
}

}  // namespace

BOOLEAN FxSpectralInitFft() {
    PAGED_CODE();
    if (g_pSpectralFft == NULL) {
        g_pSpectralWork = static_cast<Complex32f*>(FxAlloc(SPECTRAL_POINTS * sizeof(Complex32f)));
        if (g_pSpectralWork == NULL) {
            return FALSE;
        }
        if (FftCreateComplex32f(&g_pSpectralFft, 10, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE) != KIT_STS_NO_ERR) {
            DbgPrint("[FxSpectralInitFft] no transform\n");
            g_pSpectralFft = NULL;
            FxFree(g_pSpectralWork);
            g_pSpectralWork = NULL;
            return FALSE;
        }
    }
    ++g_ulSpectralFftUsers;
    return TRUE;
}

VOID FxSpectralReleaseFft() {
    if (g_ulSpectralFftUsers == 0 || --g_ulSpectralFftUsers != 0) {
        return;
    }
    FftFreeComplex32f(g_pSpectralFft);
    g_pSpectralFft = NULL;
    FxFree(g_pSpectralWork);
    g_pSpectralWork = NULL;
}

BOOLEAN FxSpectralFftExists() {
    return g_pSpectralFft != NULL;
}

VOID SpectralForward(const float* Block, Complex32f* Spectrum) {
    Complex32f* w = g_pSpectralWork;
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        w[n].re = Block[n];
        w[n].im = 0.0f;
    }
    RtlZeroMemory(w + SPECTRAL_BLOCK, (SPECTRAL_POINTS - SPECTRAL_BLOCK) * sizeof(Complex32f));
    FftFwdComplex32f(w, w, g_pSpectralFft, NULL);
    RtlCopyMemory(Spectrum, w, SPECTRAL_BINS * sizeof(Complex32f));
}

VOID SpectralInverseAdd(const Complex32f* Spectrum, float* Buffer) {
    // The conjugate-symmetric spectrum with re and im swapped: its forward
    // transform's imaginary part is 1024 times the real inverse transform.
    Complex32f* w = g_pSpectralWork;
    for (ULONG k = 0; k < SPECTRAL_BINS; ++k) {
        w[k].re = Spectrum[k].im;
        w[k].im = Spectrum[k].re;
    }
    for (ULONG k = SPECTRAL_BINS; k < SPECTRAL_POINTS; ++k) {
        const Complex32f& mirror = Spectrum[SPECTRAL_POINTS - k];
        w[k].re = -mirror.im;
        w[k].im = mirror.re;
    }
    FftFwdComplex32f(w, w, g_pSpectralFft, NULL);
    for (ULONG n = 0; n < SPECTRAL_POINTS; ++n) {
        Buffer[n] += w[n].im * 0.0009765625f;
    }
}

VOID SpectralMac(Complex32f* Acc, const Complex32f* X, const Complex32f* H, ULONG Partitions) {
    // Two bins a vector: (xr hr, xr hi) and (xi hi, xi hr), the second's
    // real part negated (exactly a subtraction), summed, then added to Acc.
    const __m128 negateReal = _mm_castsi128_ps(_mm_setr_epi32(INT(0x80000000), 0, INT(0x80000000), 0));
    for (ULONG p = 0; p < Partitions; ++p) {
        const Complex32f* x = X + p * SPECTRAL_BINS;
        const Complex32f* h = H + p * SPECTRAL_BINS;
        ULONG b = 0;
        for (; b + 2 <= SPECTRAL_BINS; b += 2) {
            const __m128 xs = _mm_loadu_ps(&x[b].re);
            const __m128 hs = _mm_loadu_ps(&h[b].re);
            const __m128 re = _mm_shuffle_ps(xs, xs, _MM_SHUFFLE(2, 2, 0, 0));
            const __m128 im = _mm_shuffle_ps(xs, xs, _MM_SHUFFLE(3, 3, 1, 1));
            const __m128 swapped = _mm_shuffle_ps(hs, hs, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 product = _mm_add_ps(_mm_mul_ps(re, hs), _mm_xor_ps(_mm_mul_ps(im, swapped), negateReal));
            _mm_storeu_ps(&Acc[b].re, _mm_add_ps(_mm_loadu_ps(&Acc[b].re), product));
        }
        for (; b < SPECTRAL_BINS; ++b) {
            Acc[b].re += x[b].re * h[b].re - x[b].im * h[b].im;
            Acc[b].im += x[b].re * h[b].im + x[b].im * h[b].re;
        }
    }
}

VOID SpectralMacInverseAdd(Complex32f* Acc, const Complex32f* const* X, float* Buffer, const Complex32f* const* H,
                           ULONG Channels) {
    for (ULONG c = 0; c < Channels; ++c) {
        SpectralMac(Acc, X[c], H[c], 1);
    }
    SpectralInverseAdd(Acc, Buffer);
}

VOID SpectralLevelToGain(float* const* Planes, ULONG Table, ULONG Level) {
    // Exponents x (planes 0..4) and y (plane 5): g = sqrt(10^x).
    static const double kExponents[2][3][2] = {
        {{-0.5, -0.8}, {0.2, -0.8}, {0.3, -0.8}},
        {{-0.3, -0.6}, {0.45, -0.6}, {0.55, -0.6}},
    };
    if (Table > 1 || Level > 2) {
        return;
    }
    const float g = float(sqrt(pow(10.0, kExponents[Table][Level][0])));
    const float g6 = float(sqrt(pow(10.0, kExponents[Table][Level][1])));
    for (ULONG c = 0; c < 6; ++c) {
        const float gain = c < 5 ? g : g6;
        for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
            Planes[c][n] *= gain;
        }
    }
}

VOID SpectralIirBind(SPECTRAL_IIR* Filter, const double* B, const double* A, ULONG Order) {
    Filter->B = B;
    Filter->A = A;
    Filter->Order = Order;
    RtlZeroMemory(Filter->X, sizeof(Filter->X));
    RtlZeroMemory(Filter->Y, sizeof(Filter->Y));
}

namespace {

// Far below hearing: keeps the recursion out of subnormals.
inline double Flush(double y) {
    return y < 1e-30 && y > -1e-30 ? 0.0 : y;
}

}  // namespace

VOID SpectralIirBlock(SPECTRAL_IIR* Filter, const float* In, float* Out, ULONG Frames) {
    const double* b = Filter->B;
    const double* a = Filter->A;
    double* xs = Filter->X;
    double* ys = Filter->Y;
    if (Filter->Order == 2) {
        double x1 = xs[0], x2 = xs[1], y1 = ys[0], y2 = ys[1];
        for (ULONG n = 0; n < Frames; ++n) {
            const double x = In[n];
            const double y = Flush(b[0] * x + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2);
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            Out[n] = float(y);
        }
        xs[0] = x1;
        xs[1] = x2;
        ys[0] = y1;
        ys[1] = y2;
        return;
    }
    double x1 = xs[0], x2 = xs[1], x3 = xs[2], x4 = xs[3];
    double y1 = ys[0], y2 = ys[1], y3 = ys[2], y4 = ys[3];
    for (ULONG n = 0; n < Frames; ++n) {
        const double x = In[n];
        const double y = Flush(b[0] * x + b[1] * x1 + b[2] * x2 + b[3] * x3 + b[4] * x4 - a[1] * y1 - a[2] * y2 -
                               a[3] * y3 - a[4] * y4);
        x4 = x3;
        x3 = x2;
        x2 = x1;
        x1 = x;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = y;
        Out[n] = float(y);
    }
    xs[0] = x1;
    xs[1] = x2;
    xs[2] = x3;
    xs[3] = x4;
    ys[0] = y1;
    ys[1] = y2;
    ys[2] = y3;
    ys[3] = y4;
}

namespace {

// Both sides of an order-M section a sample: one side per lane, the terms
// added in SpectralIirBlock's order.
template <ULONG M>
VOID IirPair(SPECTRAL_IIR* const Filters[2], const float* const In[2], float* const Out[2], ULONG Frames) {
    __m128d b[M + 1], a[M + 1], x[M], y[M];
    for (ULONG k = 0; k <= M; ++k) {
        b[k] = _mm_set1_pd(Filters[0]->B[k]);
        a[k] = _mm_set1_pd(Filters[0]->A[k]);
    }
    for (ULONG k = 0; k < M; ++k) {
        x[k] = _mm_set_pd(Filters[1]->X[k], Filters[0]->X[k]);
        y[k] = _mm_set_pd(Filters[1]->Y[k], Filters[0]->Y[k]);
    }
    const __m128d tiny = _mm_set1_pd(1e-30);
    const __m128d negativeTiny = _mm_set1_pd(-1e-30);
    for (ULONG n = 0; n < Frames; ++n) {
        const __m128d in = _mm_set_pd(In[1][n], In[0][n]);
        __m128d sum = _mm_mul_pd(b[0], in);
        for (ULONG k = 0; k < M; ++k) {
            sum = _mm_add_pd(sum, _mm_mul_pd(b[k + 1], x[k]));
        }
        for (ULONG k = 0; k < M; ++k) {
            sum = _mm_sub_pd(sum, _mm_mul_pd(a[k + 1], y[k]));
        }
        // Flush: far below hearing becomes 0. Rare, so a branch keeps the
        // test off the recursion's path.
        const __m128d flush = _mm_and_pd(_mm_cmplt_pd(sum, tiny), _mm_cmpgt_pd(sum, negativeTiny));
        if (_mm_movemask_pd(flush) != 0) {
            sum = _mm_andnot_pd(flush, sum);
        }
        for (ULONG k = M - 1; k > 0; --k) {
            x[k] = x[k - 1];
            y[k] = y[k - 1];
        }
        x[0] = in;
        y[0] = sum;
        alignas(16) float out[4];
        _mm_store_ps(out, _mm_cvtpd_ps(sum));
        Out[0][n] = out[0];
        Out[1][n] = out[1];
    }
    for (ULONG s = 0; s < 2; ++s) {
        alignas(16) double xs[2], ys[2];
        for (ULONG k = 0; k < M; ++k) {
            _mm_store_pd(xs, x[k]);
            _mm_store_pd(ys, y[k]);
            Filters[s]->X[k] = xs[s];
            Filters[s]->Y[k] = ys[s];
        }
    }
}

}  // namespace

VOID SpectralIirBlockPair(SPECTRAL_IIR* const Filters[2], const float* const In[2], float* const Out[2], ULONG Frames) {
    if (Filters[0]->Order == 2) {
        IirPair<2>(Filters, In, Out, Frames);
    } else {
        IirPair<4>(Filters, In, Out, Frames);
    }
}

double SpectralScale(ULONG Scale24) {
    return Scale24 == 1 ? 8388608.0 : 32768.0;
}

VOID SpectralLimiterReset(SPECTRAL_LIMITER* State, ULONG Scale24) {
    RtlZeroMemory(State, sizeof(*State));
    State->Scale24 = Scale24;
}

VOID SpectralLimiter(const float* Left, const float* Right, SPECTRAL_LIMITER* State, float* OutLeft, float* OutRight) {
    const double target = State->Scale24 == 1 ? kTarget24 : kTarget16;
    // The carried 32 samples, then the new block.
    float l[SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK], r[SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK];
    RtlCopyMemory(l, State->Carry[0], sizeof(State->Carry[0]));
    RtlCopyMemory(r, State->Carry[1], sizeof(State->Carry[1]));
    RtlCopyMemory(l + SPECTRAL_LOOKAHEAD, Left, SPECTRAL_BLOCK * sizeof(float));
    RtlCopyMemory(r + SPECTRAL_LOOKAHEAD, Right, SPECTRAL_BLOCK * sizeof(float));
    // Peak of both sides over n .. n + 32 for every n: a running maximum,
    // from a queue of positions whose magnitudes fall.
    float level[SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK];
    for (ULONG k = 0; k < SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK; ++k) {
        level[k] = Magnitude(l[k]) > Magnitude(r[k]) ? Magnitude(l[k]) : Magnitude(r[k]);
    }
    USHORT queue[SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK];
    ULONG head = 0, tail = 0;
    for (ULONG k = 0; k < SPECTRAL_LOOKAHEAD; ++k) {
        while (tail > head && level[queue[tail - 1]] <= level[k]) {
            --tail;
        }
        queue[tail++] = USHORT(k);
    }
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        const ULONG newest = n + SPECTRAL_LOOKAHEAD;
        while (tail > head && level[queue[tail - 1]] <= level[newest]) {
            --tail;
        }
        queue[tail++] = USHORT(newest);
        while (queue[head] < n) {
            ++head;
        }
        const float peak = level[queue[head]];
        const float previous = State->Ring[(State->Write + SPECTRAL_LOOKAHEAD - 1) % SPECTRAL_LOOKAHEAD];
        const float c = peak > previous ? 0.2f : 0.01f;
        const float entry = (1 - c) * previous + c * peak;
        State->Mean += (double(entry) - State->Ring[State->Write]) / SPECTRAL_LOOKAHEAD;
        if (State->Mean < 1e-11) {
            State->Mean = 1e-11;
        }
        State->Ring[State->Write] = entry;
        State->Write = (State->Write + 1) % SPECTRAL_LOOKAHEAD;
        double gain = target / State->Mean;
        gain = gain < 1 ? gain : 1;
        // The smoothed envelope can trail a sudden peak: never let a sample
        // through above the target.
        const double here = level[n];
        if (gain * here > target) {
            gain = target / here;
        }
        OutLeft[n] = float(gain * l[n]);
        OutRight[n] = float(gain * r[n]);
    }
    RtlCopyMemory(State->Carry[0], l + SPECTRAL_BLOCK, sizeof(State->Carry[0]));
    RtlCopyMemory(State->Carry[1], r + SPECTRAL_BLOCK, sizeof(State->Carry[1]));
}

VOID SpectralHarmonics(float* Plane, float* History) {
    float input[SPECTRAL_BLOCK];
    RtlCopyMemory(input, Plane, sizeof(input));
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        const float x = input[n];
        const float d = n < SPECTRAL_HISTORY ? History[n] : input[n - SPECTRAL_HISTORY];
        const float x2 = x * x, d2 = d * d;
        Plane[n] = x2 * x2 * x + x2 * x + d2 * d2 + d2;
    }
    RtlCopyMemory(History, input + SPECTRAL_BLOCK - SPECTRAL_HISTORY, SPECTRAL_HISTORY * sizeof(float));
}
