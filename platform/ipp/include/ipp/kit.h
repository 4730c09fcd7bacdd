// The signal-processing kit: complex FFTs, FIR and biquad IIR filters and
// vector operations in single and double precision. Filter and transform
// objects are created (and all their memory and plans made) by the Create
// functions; the processing functions allocate nothing and may run at any
// IRQL. Driver code includes this header; it declares only plain types.
#pragma once

#include <stddef.h>

typedef int KitStatus;

#define KIT_STS_NO_ERR        0
#define KIT_STS_SIZE_ERR      (-6)
#define KIT_STS_NULL_PTR_ERR  (-8)
#define KIT_STS_MEM_ALLOC_ERR (-9)
#define KIT_STS_FFT_ORDER_ERR (-15)
#define KIT_STS_FFT_FLAG_ERR  (-16)
#define KIT_STS_CPU_ERR       (-17)

// Scaling flags of the FFTs (one of them).
#define KIT_FFT_DIV_FWD_BY_N 1
#define KIT_FFT_DIV_INV_BY_N 2
#define KIT_FFT_DIV_BY_SQRTN 4
#define KIT_FFT_NODIV_BY_ANY 8

// Algorithm hints.
#define KIT_ALG_HINT_NONE     0
#define KIT_ALG_HINT_FAST     1
#define KIT_ALG_HINT_ACCURATE 2

#define KIT_FFT_MAX_ORDER 16

typedef struct {
    float re;
    float im;
} Complex32f;

typedef struct {
    double re;
    double im;
} Complex64f;

typedef struct FftSpecC32f FftSpecC32f;
typedef struct FftSpecC64f FftSpecC64f;
typedef struct FirState32f FirState32f;
typedef struct IirState64f IirState64f;

// CPU-variant selection; call once before any other kit operation.
KitStatus InitCpuDispatch(void);

// The instruction-set variants of the kit's kernels and of the kernels of its
// callers: SSE2 runs on every x86-64 processor, AVX2 needs AVX2 and FMA.
typedef enum KitCpuVariant {
    KIT_CPU_SSE2 = 0,
    KIT_CPU_AVX2 = 1,
} KitCpuVariant;

// The variant kernels set up from now on use: the best one the processor
// runs, or the one last chosen by SetCpuVariant. Cheap; callers read it when
// they build their objects, not per block.
KitCpuVariant GetCpuVariant(void);
// Chooses a variant (test harnesses run every variant this way); fails with
// KIT_STS_CPU_ERR, changing nothing, when the processor lacks it.
KitStatus SetCpuVariant(KitCpuVariant variant);

// Memory operations for the kit's filter and transform states (the FFT
// planner's own tables stay on the process heap). Allocate and AllocateArray
// need not clear; the kit never reallocates. Set before the first Create call
// and keep until every state is freed; null restores the process heap.
typedef struct KitMemoryHooks {
    void* (*Allocate)(size_t size);
    void* (*AllocateArray)(size_t count, size_t size);
    void* (*Reallocate)(void* block, size_t size);
    void (*Free)(void* block);
} KitMemoryHooks;
void SetMemoryHooks(const KitMemoryHooks* hooks);

// Forward complex FFT of 2^order points:
// X[k] = s * sum_n x[n] e^(-2 pi i k n / N), s = 1, 1/N or 1/sqrt(N) by flag.
// src and dst may be the same buffer: the input is then first copied into
// work (2^order complex values) or, when work is null, into the FFT state's own
// scratch block, so one state must not then run in place on two threads at once.
KitStatus FftCreateComplex32f(FftSpecC32f** spec, int order, int flag, int hint);
KitStatus FftFwdComplex32f(const Complex32f* src, Complex32f* dst, const FftSpecC32f* spec, unsigned char* work);
KitStatus FftFreeComplex32f(FftSpecC32f* spec);
KitStatus FftCreateComplex64f(FftSpecC64f** spec, int order, int flag, int hint);
KitStatus FftFwdComplex64f(const Complex64f* src, Complex64f* dst, const FftSpecC64f* spec, unsigned char* work);
KitStatus FftFreeComplex64f(FftSpecC64f* spec);

// Direct-form FIR y[n] = sum_k taps[k] x[n - k]. delayLine (may be null for
// silence) gives the tapsLen past inputs x[-tapsLen..-1], oldest first; it is
// copied. The state keeps the inputs across calls.
KitStatus FirCreate32f(FirState32f** state, const float* taps, int tapsLen, const float* delayLine);
KitStatus FirProcess32f(const float* src, float* dst, int len, FirState32f* state);
KitStatus FirFree32f(FirState32f* state);

// Cascade of numBq biquads, taps = 6 per section {b0, b1, b2, a0, a1, a2}
// (each section divided by its a0): y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
// delayLine (may be null) holds 2 values per section, the direct-form II
// transposed state; it is copied.
KitStatus IirCreateBiquad64f(IirState64f** state, const double* taps, int numBq, const double* delayLine);
KitStatus IirProcess64f(const double* src, double* dst, int len, IirState64f* state);
KitStatus IirFree64f(IirState64f* state);

KitStatus DotProd64f(const double* src1, const double* src2, int len, double* result);
KitStatus Abs64f(const double* src, double* dst, int len);
KitStatus Max64f(const double* src, int len, double* max);
KitStatus Sqrt32fInPlace(float* srcDst, int len);
KitStatus VectorSin32f(const float* src, float* dst, int len);
