// Complex FFTs on FFTW. Every plan is made when the FFT state is created (FFTW's
// planner is not re-entrant, so creation is serialised); a transform only
// executes the state's out-of-place plan on the caller's arrays. FFTW's
// in-place algorithms may allocate while they run, so an in-place call copies
// the input into a scratch block first (the caller's work buffer, or the
// state's own).
#include <cmath>
#include <cstring>
#include <mutex>

#include <fftw3.h>

#include "Memory.h"
#include "ipp/kit.h"

namespace {

std::mutex g_plannerLock;

bool ValidFlag(int flag) {
    return flag == KIT_FFT_DIV_FWD_BY_N || flag == KIT_FFT_DIV_INV_BY_N || flag == KIT_FFT_DIV_BY_SQRTN ||
           flag == KIT_FFT_NODIV_BY_ANY;
}

double ForwardScale(int flag, int length) {
    if (flag == KIT_FFT_DIV_FWD_BY_N)
        return 1.0 / length;
    if (flag == KIT_FFT_DIV_BY_SQRTN)
        return 1.0 / std::sqrt(double(length));
    return 1.0;
}

// The FFTW interface of one precision, so that both specs share one body.
template <typename Real>
struct Fftw;

template <>
struct Fftw<float> {
    using Complex = fftwf_complex;
    using Plan = fftwf_plan;
    static Plan MakePlan(int n, Complex* in, Complex* out, unsigned flags) {
        return fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
    }
    static void Execute(Plan plan, Complex* in, Complex* out) { fftwf_execute_dft(plan, in, out); }
    static void Destroy(Plan plan) { fftwf_destroy_plan(plan); }
    static int AlignmentOf(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))); }
};

template <>
struct Fftw<double> {
    using Complex = fftw_complex;
    using Plan = fftw_plan;
    static Plan MakePlan(int n, Complex* in, Complex* out, unsigned flags) {
        return fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
    }
    static void Execute(Plan plan, Complex* in, Complex* out) { fftw_execute_dft(plan, in, out); }
    static void Destroy(Plan plan) { fftw_destroy_plan(plan); }
    static int AlignmentOf(const void* p) { return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))); }
};

template <typename Real>
struct FftSpec {
    using Api = Fftw<Real>;
    int length;
    Real scale;
    typename Api::Plan plan;         // any alignment
    typename Api::Plan alignedPlan;  // SIMD codelets: arrays aligned like `scratch`
    typename Api::Complex* scratch;
};

template <typename Real, typename Spec>
KitStatus CreateSpec(Spec** out, int order, int flag, int hint) {
    using Api = Fftw<Real>;
    if (!out)
        return KIT_STS_NULL_PTR_ERR;
    *out = nullptr;
    if (order < 0 || order > KIT_FFT_MAX_ORDER)
        return KIT_STS_FFT_ORDER_ERR;
    if (!ValidFlag(flag))
        return KIT_STS_FFT_FLAG_ERR;

    const int length = 1 << order;
    Spec* spec = static_cast<Spec*>(kit::Allocate(sizeof(Spec)));
    if (!spec)
        return KIT_STS_MEM_ALLOC_ERR;
    spec->length = length;
    spec->scale = Real(ForwardScale(flag, length));
    spec->plan = nullptr;
    spec->scratch = kit::AllocateArrayOf<typename Api::Complex>(length);

    // The second array is for planning only. One plan accepts any alignment,
    // because the callers' arrays need not share these arrays' alignment; the
    // other, for callers whose arrays are aligned like these, may use the SIMD
    // codelets. Both are estimated: a measured plan would depend on the
    // machine's timing, and with it the rounding of every result.
    (void)hint;
    spec->alignedPlan = nullptr;
    auto* planOut = kit::AllocateArrayOf<typename Api::Complex>(length);
    if (spec->scratch && planOut) {
        std::lock_guard<std::mutex> lock(g_plannerLock);
        spec->plan =
            Api::MakePlan(length, spec->scratch, planOut, FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
        if (Api::AlignmentOf(spec->scratch) == 0 && Api::AlignmentOf(planOut) == 0)
            spec->alignedPlan = Api::MakePlan(length, spec->scratch, planOut, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    kit::Free(planOut);
    if (!spec->plan) {
        kit::Free(spec->scratch);
        kit::Free(spec);
        return KIT_STS_MEM_ALLOC_ERR;
    }
    *out = spec;
    return KIT_STS_NO_ERR;
}

template <typename Real, typename Complex, typename Spec>
KitStatus Forward(const Complex* src, Complex* dst, const Spec* spec, unsigned char* work) {
    using Api = Fftw<Real>;
    if (!src || !dst || !spec)
        return KIT_STS_NULL_PTR_ERR;
    auto* in = reinterpret_cast<typename Api::Complex*>(const_cast<Complex*>(src));
    auto* out = reinterpret_cast<typename Api::Complex*>(dst);
    if (in == out) {
        in = work ? reinterpret_cast<typename Api::Complex*>(work) : spec->scratch;
        std::memcpy(in, src, sizeof(Complex) * spec->length);
    }
    const bool aligned = spec->alignedPlan && Api::AlignmentOf(in) == 0 && Api::AlignmentOf(out) == 0;
    Api::Execute(aligned ? spec->alignedPlan : spec->plan, in, out);
    if (spec->scale != Real(1)) {
        Real* v = reinterpret_cast<Real*>(dst);
        const Real scale = spec->scale;
#pragma omp simd
        for (int i = 0; i < 2 * spec->length; ++i)
            v[i] *= scale;
    }
    return KIT_STS_NO_ERR;
}

template <typename Real, typename Spec>
KitStatus FreeSpec(Spec* spec) {
    if (!spec)
        return KIT_STS_NULL_PTR_ERR;
    {
        std::lock_guard<std::mutex> lock(g_plannerLock);
        Fftw<Real>::Destroy(spec->plan);
        if (spec->alignedPlan)
            Fftw<Real>::Destroy(spec->alignedPlan);
    }
    kit::Free(spec->scratch);
    kit::Free(spec);
    return KIT_STS_NO_ERR;
}

}  // namespace

struct FftSpecC32f : FftSpec<float> {};
struct FftSpecC64f : FftSpec<double> {};

static_assert(sizeof(Complex32f) == sizeof(fftwf_complex), "Complex32f matches FFTW's layout");
static_assert(sizeof(Complex64f) == sizeof(fftw_complex), "Complex64f matches FFTW's layout");

KitStatus FftCreateComplex32f(FftSpecC32f** spec, int order, int flag, int hint) {
    return CreateSpec<float>(spec, order, flag, hint);
}

KitStatus FftFwdComplex32f(const Complex32f* src, Complex32f* dst, const FftSpecC32f* spec, unsigned char* work) {
    return Forward<float>(src, dst, spec, work);
}

KitStatus FftFreeComplex32f(FftSpecC32f* spec) {
    return FreeSpec<float>(spec);
}

KitStatus FftCreateComplex64f(FftSpecC64f** spec, int order, int flag, int hint) {
    return CreateSpec<double>(spec, order, flag, hint);
}

KitStatus FftFwdComplex64f(const Complex64f* src, Complex64f* dst, const FftSpecC64f* spec, unsigned char* work) {
    return Forward<double>(src, dst, spec, work);
}

KitStatus FftFreeComplex64f(FftSpecC64f* spec) {
    return FreeSpec<double>(spec);
}
