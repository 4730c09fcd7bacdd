// Vector operations and CPU-variant selection.
#include <atomic>
#include <cmath>

#include "ipp/kit.h"

namespace {

// -1 until the processor has been probed.
std::atomic<int> g_cpuVariant{-1};

bool CpuRuns(KitCpuVariant variant) {
    __builtin_cpu_init();
    return variant == KIT_CPU_SSE2 || (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}

}  // namespace

KitStatus InitCpuDispatch(void) {
    // The kit's own loops are compiled for the baseline and FFTW picks its
    // SIMD code at plan time; the probe serves the callers' kernels.
    GetCpuVariant();
    return KIT_STS_NO_ERR;
}

KitCpuVariant GetCpuVariant(void) {
    int variant = g_cpuVariant.load(std::memory_order_relaxed);
    if (variant < 0) {
        variant = CpuRuns(KIT_CPU_AVX2) ? KIT_CPU_AVX2 : KIT_CPU_SSE2;
        int expected = -1;
        // A variant set meanwhile wins over the probe.
        if (!g_cpuVariant.compare_exchange_strong(expected, variant, std::memory_order_relaxed))
            variant = expected;
    }
    return KitCpuVariant(variant);
}

KitStatus SetCpuVariant(KitCpuVariant variant) {
    if ((variant != KIT_CPU_SSE2 && variant != KIT_CPU_AVX2) || !CpuRuns(variant))
        return KIT_STS_CPU_ERR;
    g_cpuVariant.store(variant, std::memory_order_relaxed);
    return KIT_STS_NO_ERR;
}

KitStatus DotProd64f(const double* src1, const double* src2, int len, double* result) {
    if (!src1 || !src2 || !result)
        return KIT_STS_NULL_PTR_ERR;
    if (len < 1)
        return KIT_STS_SIZE_ERR;
    double acc = 0.0;
#pragma omp simd reduction(+ : acc)
    for (int i = 0; i < len; ++i)
        acc += src1[i] * src2[i];
    *result = acc;
    return KIT_STS_NO_ERR;
}

KitStatus Abs64f(const double* src, double* dst, int len) {
    if (!src || !dst)
        return KIT_STS_NULL_PTR_ERR;
    if (len < 1)
        return KIT_STS_SIZE_ERR;
#pragma omp simd
    for (int i = 0; i < len; ++i)
        dst[i] = std::fabs(src[i]);
    return KIT_STS_NO_ERR;
}

KitStatus Max64f(const double* src, int len, double* max) {
    if (!src || !max)
        return KIT_STS_NULL_PTR_ERR;
    if (len < 1)
        return KIT_STS_SIZE_ERR;
    double m = src[0];
#pragma omp simd reduction(max : m)
    for (int i = 1; i < len; ++i)
        m = src[i] > m ? src[i] : m;
    *max = m;
    return KIT_STS_NO_ERR;
}

KitStatus Sqrt32fInPlace(float* srcDst, int len) {
    if (!srcDst)
        return KIT_STS_NULL_PTR_ERR;
    if (len < 1)
        return KIT_STS_SIZE_ERR;
#pragma omp simd
    for (int i = 0; i < len; ++i)
        srcDst[i] = std::sqrt(srcDst[i]);
    return KIT_STS_NO_ERR;
}

KitStatus VectorSin32f(const float* src, float* dst, int len) {
    if (!src || !dst)
        return KIT_STS_NULL_PTR_ERR;
    if (len < 1)
        return KIT_STS_SIZE_ERR;
    for (int i = 0; i < len; ++i)
        dst[i] = std::sin(src[i]);
    return KIT_STS_NO_ERR;
}
