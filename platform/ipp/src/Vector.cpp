// Vector operations and CPU-variant selection.
#include <cmath>

#include "ipp/kit.h"

KitStatus InitCpuDispatch(void) {
    // The loops are compiled for the baseline instruction set and vectorised
    // by the compiler; FFTW picks its own SIMD code at plan time. Probing the
    // CPU here keeps the call cheap and idempotent.
    __builtin_cpu_init();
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
