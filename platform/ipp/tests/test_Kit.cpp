// The kit's operations against their defining formulas, computed directly in
// long double.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationProbe.h"
#include "ipp/kit.h"

namespace {

using Cld = std::complex<long double>;

std::vector<Cld> DirectDft(const std::vector<Cld>& x, long double scale) {
    const size_t n = x.size();
    const long double pi = std::acos(-1.0L);
    std::vector<Cld> out(n);
    for (size_t k = 0; k < n; ++k) {
        Cld acc = 0;
        for (size_t t = 0; t < n; ++t)
            acc += x[t] * std::polar(1.0L, -2 * pi * (long double)((k * t) % n) / n);
        out[k] = acc * scale;
    }
    return out;
}

std::vector<Cld> RandomSignal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<Cld> x(n);
    for (auto& v : x)
        v = Cld(d(rng), d(rng));
    return x;
}

long double ExpectedScale(int flag, int n) {
    if (flag == KIT_FFT_DIV_FWD_BY_N)
        return 1.0L / n;
    if (flag == KIT_FFT_DIV_BY_SQRTN)
        return 1.0L / std::sqrt((long double)n);
    return 1.0L;
}

struct FftCase {
    int order;
    int flag;
};

class FftTest : public ::testing::TestWithParam<FftCase> {};

template <typename Complex>
void ExpectBinsNear(const std::vector<Complex>& got, const std::vector<Cld>& expected, double tolerance) {
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(got[k].re, double(expected[k].real()), tolerance) << "bin " << k;
        EXPECT_NEAR(got[k].im, double(expected[k].imag()), tolerance) << "bin " << k;
    }
}

TEST_P(FftTest, SinglePrecisionMatchesDirectDft) {
    const auto [order, flag] = GetParam();
    const int n = 1 << order;
    FftSpecC32f* spec = nullptr;
    ASSERT_EQ(KIT_STS_NO_ERR, FftCreateComplex32f(&spec, order, flag, KIT_ALG_HINT_ACCURATE));

    const auto x = RandomSignal(n, 7 + order);
    const auto expected = DirectDft(x, ExpectedScale(flag, n));
    std::vector<Complex32f> src(n), dst(n), inPlace(n);
    for (int i = 0; i < n; ++i)
        src[i] = inPlace[i] = {float(x[i].real()), float(x[i].imag())};

    ASSERT_EQ(KIT_STS_NO_ERR, FftFwdComplex32f(src.data(), dst.data(), spec, nullptr));
    std::vector<Complex32f> work(n);
    ASSERT_EQ(KIT_STS_NO_ERR,
              FftFwdComplex32f(inPlace.data(), inPlace.data(), spec, reinterpret_cast<unsigned char*>(work.data())));

    // Arrays one element off the vector alignment take the other plan.
    std::vector<Complex32f> shiftedSrc(n + 1), shiftedDst(n + 1);
    std::copy(src.begin(), src.end(), shiftedSrc.begin() + 1);
    ASSERT_EQ(KIT_STS_NO_ERR, FftFwdComplex32f(shiftedSrc.data() + 1, shiftedDst.data() + 1, spec, nullptr));
    const std::vector<Complex32f> shifted(shiftedDst.begin() + 1, shiftedDst.end());

    const double tolerance = 2e-6 * std::sqrt(double(n)) * double(std::abs(ExpectedScale(flag, n) * n));
    ExpectBinsNear(dst, expected, tolerance);
    ExpectBinsNear(inPlace, expected, tolerance);
    ExpectBinsNear(shifted, expected, tolerance);
    // Out of place leaves the source as it was.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(src[i].re, float(x[i].real()));
    EXPECT_EQ(KIT_STS_NO_ERR, FftFreeComplex32f(spec));
}

TEST_P(FftTest, DoublePrecisionMatchesDirectDft) {
    const auto [order, flag] = GetParam();
    const int n = 1 << order;
    FftSpecC64f* spec = nullptr;
    ASSERT_EQ(KIT_STS_NO_ERR, FftCreateComplex64f(&spec, order, flag, KIT_ALG_HINT_ACCURATE));

    const auto x = RandomSignal(n, 11 + order);
    const auto expected = DirectDft(x, ExpectedScale(flag, n));
    std::vector<Complex64f> src(n), dst(n);
    for (int i = 0; i < n; ++i)
        src[i] = {double(x[i].real()), double(x[i].imag())};
    ASSERT_EQ(KIT_STS_NO_ERR, FftFwdComplex64f(src.data(), dst.data(), spec, nullptr));

    const double tolerance = 1e-13 * n * double(ExpectedScale(flag, n) * n);
    ExpectBinsNear(dst, expected, tolerance);
    EXPECT_EQ(KIT_STS_NO_ERR, FftFreeComplex64f(spec));
}

// The orders and scalings the effect code asks for (512 and 1024 points
// unscaled, 64 and 128 points divided by N), and a few others.
INSTANTIATE_TEST_SUITE_P(Orders, FftTest,
                         ::testing::Values(FftCase{0, KIT_FFT_NODIV_BY_ANY}, FftCase{1, KIT_FFT_DIV_FWD_BY_N},
                                           FftCase{3, KIT_FFT_DIV_BY_SQRTN}, FftCase{6, KIT_FFT_DIV_FWD_BY_N},
                                           FftCase{7, KIT_FFT_DIV_FWD_BY_N}, FftCase{9, KIT_FFT_NODIV_BY_ANY},
                                           FftCase{10, KIT_FFT_NODIV_BY_ANY}, FftCase{10, KIT_FFT_DIV_INV_BY_N}));

TEST(Fft, RefusesBadArguments) {
    FftSpecC32f* spec = reinterpret_cast<FftSpecC32f*>(1);
    EXPECT_EQ(KIT_STS_FFT_ORDER_ERR, FftCreateComplex32f(&spec, -1, KIT_FFT_NODIV_BY_ANY, 0));
    EXPECT_EQ(nullptr, spec);
    EXPECT_EQ(KIT_STS_FFT_ORDER_ERR, FftCreateComplex32f(&spec, KIT_FFT_MAX_ORDER + 1, KIT_FFT_NODIV_BY_ANY, 0));
    EXPECT_EQ(KIT_STS_FFT_FLAG_ERR, FftCreateComplex32f(&spec, 4, 3, 0));
    EXPECT_EQ(KIT_STS_NULL_PTR_ERR, FftCreateComplex32f(nullptr, 4, KIT_FFT_NODIV_BY_ANY, 0));
    FftSpecC64f* spec64 = nullptr;
    EXPECT_EQ(KIT_STS_FFT_FLAG_ERR, FftCreateComplex64f(&spec64, 4, 0, 0));
    EXPECT_EQ(KIT_STS_NULL_PTR_ERR, FftFwdComplex64f(nullptr, nullptr, nullptr, nullptr));
}

TEST(Fir, MatchesConvolutionAcrossBlocksAndInPlace) {
    const int taps = 101;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> h(taps), delay(taps), x(700);
    for (auto& v : h)
        v = d(rng);
    for (auto& v : delay)
        v = d(rng);
    for (auto& v : x)
        v = d(rng);

    // x[-taps..-1] is the delay line, oldest first.
    auto input = [&](int n) { return n >= 0 ? double(x[n]) : double(delay[taps + n]); };
    std::vector<double> expected(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        double acc = 0;
        for (int k = 0; k < taps; ++k)
            acc += double(h[k]) * input(int(n) - k);
        expected[n] = acc;
    }

    FirState32f* state = nullptr;
    ASSERT_EQ(KIT_STS_NO_ERR, FirCreate32f(&state, h.data(), taps, delay.data()));
    std::vector<float> y(x);
    // Uneven blocks, the last ones filtered in place.
    const int blocks[] = {1, 99, 128, 200, 272};
    int at = 0;
    for (int b : blocks) {
        ASSERT_EQ(KIT_STS_NO_ERR, FirProcess32f(y.data() + at, y.data() + at, b, state));
        at += b;
    }
    ASSERT_EQ(size_t(at), x.size());
    for (size_t n = 0; n < x.size(); ++n)
        EXPECT_NEAR(y[n], expected[n], 1e-5) << n;
    EXPECT_EQ(KIT_STS_NO_ERR, FirFree32f(state));
}

TEST(Fir, NullDelayLineStartsFromSilence) {
    const float h[3] = {0.5f, 0.25f, 0.125f};
    FirState32f* state = nullptr;
    ASSERT_EQ(KIT_STS_NO_ERR, FirCreate32f(&state, h, 3, nullptr));
    const float impulse[5] = {1, 0, 0, 0, 0};
    float y[5];
    ASSERT_EQ(KIT_STS_NO_ERR, FirProcess32f(impulse, y, 5, state));
    EXPECT_EQ(0.5f, y[0]);
    EXPECT_EQ(0.25f, y[1]);
    EXPECT_EQ(0.125f, y[2]);
    EXPECT_EQ(0.0f, y[3]);
    FirFree32f(state);
    EXPECT_EQ(KIT_STS_SIZE_ERR, FirCreate32f(&state, h, 0, nullptr));
}

TEST(Iir, CascadeMatchesDifferenceEquations) {
    // The encoder's LFE low-pass sections, the second one given with a0 = 2.
    const double taps[] = {0.063059,     -0.126074,     0.063059,     1.0, -1.988872,     0.988917,
                           2 * 0.222851, 2 * -0.445496, 2 * 0.222851, 2.0, 2 * -1.994911, 2 * 0.995118};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> x(512);
    for (auto& v : x)
        v = d(rng);

    std::vector<double> expected(x);
    for (int s = 0; s < 2; ++s) {
        const double* t = taps + 6 * s;
        const double a0 = t[3];
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& v : expected) {
            const double y = (t[0] * v + t[1] * x1 + t[2] * x2 - t[4] * y1 - t[5] * y2) / a0;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }

    IirState64f* state = nullptr;
    ASSERT_EQ(KIT_STS_NO_ERR, IirCreateBiquad64f(&state, taps, 2, nullptr));
    std::vector<double> y(x.size());
    ASSERT_EQ(KIT_STS_NO_ERR, IirProcess64f(x.data(), y.data(), 200, state));
    ASSERT_EQ(KIT_STS_NO_ERR, IirProcess64f(x.data() + 200, y.data() + 200, 312, state));
    for (size_t n = 0; n < x.size(); ++n)
        EXPECT_NEAR(y[n], expected[n], 1e-12) << n;
    EXPECT_EQ(KIT_STS_NO_ERR, IirFree64f(state));
}

TEST(Vector, OperationsMatchFormulas) {
    const double a[] = {1.5, -2.0, 3.25, -0.5, 8.0};
    const double b[] = {2.0, 0.5, -1.0, 4.0, 0.125};
    double dot = 0;
    ASSERT_EQ(KIT_STS_NO_ERR, DotProd64f(a, b, 5, &dot));
    EXPECT_DOUBLE_EQ(1.5 * 2.0 - 2.0 * 0.5 - 3.25 - 0.5 * 4.0 + 1.0, dot);

    double abs[5];
    ASSERT_EQ(KIT_STS_NO_ERR, Abs64f(a, abs, 5));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::fabs(a[i]), abs[i]);

    double max = 0;
    ASSERT_EQ(KIT_STS_NO_ERR, Max64f(b, 5, &max));
    EXPECT_EQ(4.0, max);
    const double negatives[] = {-3.0, -1.0, -2.0};
    ASSERT_EQ(KIT_STS_NO_ERR, Max64f(negatives, 3, &max));
    EXPECT_EQ(-1.0, max);

    float roots[] = {0.0f, 1.0f, 2.0f, 32768.0f * 32768.0f};
    ASSERT_EQ(KIT_STS_NO_ERR, Sqrt32fInPlace(roots, 4));
    EXPECT_EQ(0.0f, roots[0]);
    EXPECT_EQ(1.0f, roots[1]);
    EXPECT_FLOAT_EQ(std::sqrt(2.0f), roots[2]);
    EXPECT_EQ(32768.0f, roots[3]);

    const float angles[] = {0.0f, 0.25f * 3.14159265f, -1.5707964f, 3.0f};
    float sines[4];
    ASSERT_EQ(KIT_STS_NO_ERR, VectorSin32f(angles, sines, 4));
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(std::sin(double(angles[i])), sines[i], 1e-7);

    EXPECT_EQ(KIT_STS_SIZE_ERR, DotProd64f(a, b, 0, &dot));
    EXPECT_EQ(KIT_STS_NULL_PTR_ERR, Max64f(nullptr, 3, &max));
    EXPECT_EQ(KIT_STS_NO_ERR, InitCpuDispatch());
}

TEST(Kit, CpuVariantSelection) {
    ASSERT_EQ(KIT_STS_NO_ERR, InitCpuDispatch());
    const KitCpuVariant best = GetCpuVariant();
    // Every x86-64 processor runs the baseline; a variant the kit does not
    // know is refused and changes nothing.
    EXPECT_EQ(KIT_STS_NO_ERR, SetCpuVariant(KIT_CPU_SSE2));
    EXPECT_EQ(KIT_CPU_SSE2, GetCpuVariant());
    EXPECT_EQ(KIT_STS_CPU_ERR, SetCpuVariant(KitCpuVariant(7)));
    EXPECT_EQ(KIT_CPU_SSE2, GetCpuVariant());
    EXPECT_EQ(KIT_STS_NO_ERR, SetCpuVariant(best));
    EXPECT_EQ(best, GetCpuVariant());
}

// Transforms and filters only execute what their creation prepared.
TEST(Kit, ProcessingAllocatesNothing) {
    if (!AllocationProbe::Available())
        GTEST_SKIP() << "needs the sanitizer's allocation hooks";
    FftSpecC32f* fft32 = nullptr;
    FftSpecC64f* fft64 = nullptr;
    FirState32f* fir = nullptr;
    IirState64f* iir = nullptr;
    const float h[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    const double bq[6] = {1, 0, 0, 1, -0.5, 0};
    ASSERT_EQ(KIT_STS_NO_ERR, FftCreateComplex32f(&fft32, 9, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE));
    ASSERT_EQ(KIT_STS_NO_ERR, FftCreateComplex64f(&fft64, 7, KIT_FFT_DIV_FWD_BY_N, KIT_ALG_HINT_ACCURATE));
    ASSERT_EQ(KIT_STS_NO_ERR, FirCreate32f(&fir, h, 4, nullptr));
    ASSERT_EQ(KIT_STS_NO_ERR, IirCreateBiquad64f(&iir, bq, 1, nullptr));
    std::vector<Complex32f> c32(512, Complex32f{1.0f, 0.0f}), o32(512);
    std::vector<Complex64f> c64(128, Complex64f{1.0, 0.0}), o64(128);
    std::vector<float> f(256, 1.0f);
    std::vector<double> g(256, 1.0);
    double r = 0;
    {
        AllocationProbe probe;
        for (int i = 0; i < 3; ++i) {
            FftFwdComplex32f(c32.data(), o32.data(), fft32, nullptr);
            FftFwdComplex32f(c32.data(), c32.data(), fft32, nullptr);
            FftFwdComplex64f(c64.data(), o64.data(), fft64, nullptr);
            FirProcess32f(f.data(), f.data(), 256, fir);
            IirProcess64f(g.data(), g.data(), 256, iir);
            DotProd64f(g.data(), g.data(), 256, &r);
        }
        EXPECT_EQ(0u, probe.Count());
    }
    FftFreeComplex32f(fft32);
    FftFreeComplex64f(fft64);
    FirFree32f(fir);
    IirFree64f(iir);
}

// Hooks that keep every block they hand out, and can be told to fail.
struct RecordingHooks {
    static std::set<void*>& Live() {
        static std::set<void*> live;
        return live;
    }
    static size_t& Served() {
        static size_t served = 0;
        return served;
    }
    static bool& Fail() {
        static bool fail = false;
        return fail;
    }
    static void* Keep(void* block) {
        if (block) {
            Live().insert(block);
            ++Served();
        }
        return block;
    }
    static void* Allocate(size_t size) { return Fail() ? nullptr : Keep(std::malloc(size)); }
    static void* AllocateArray(size_t count, size_t size) { return Fail() ? nullptr : Keep(std::malloc(count * size)); }
    static void* Reallocate(void*, size_t) { return nullptr; }
    static void Free(void* block) {
        EXPECT_EQ(1u, Live().erase(block)) << "the kit frees only what the hooks gave it";
        std::free(block);
    }
};

class KitHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingHooks::Live().clear();
        RecordingHooks::Served() = 0;
        RecordingHooks::Fail() = false;
        SetMemoryHooks(&hooks);
    }
    void TearDown() override { SetMemoryHooks(nullptr); }

    const KitMemoryHooks hooks = {RecordingHooks::Allocate, RecordingHooks::AllocateArray, RecordingHooks::Reallocate,
                                  RecordingHooks::Free};
};

TEST_F(KitHooksTest, StatesComeFromTheHooksAndGoBackToThem) {
    FftSpecC64f* fft = nullptr;
    FirState32f* fir = nullptr;
    IirState64f* iir = nullptr;
    const float h[3] = {1.0f, 0.5f, 0.25f};
    const double bq[6] = {1, 0, 0, 1, -0.5, 0};
    ASSERT_EQ(KIT_STS_NO_ERR, FftCreateComplex64f(&fft, 6, KIT_FFT_DIV_FWD_BY_N, KIT_ALG_HINT_ACCURATE));
    ASSERT_EQ(KIT_STS_NO_ERR, FirCreate32f(&fir, h, 3, nullptr));
    ASSERT_EQ(KIT_STS_NO_ERR, IirCreateBiquad64f(&iir, bq, 1, nullptr));
    EXPECT_GE(RecordingHooks::Served(), 7u)
        << "the FFT state, its scratch and planning arrays, three blocks per filter";

    std::vector<Complex64f> x(64, Complex64f{1.0, 0.0}), y(64);
    ASSERT_EQ(KIT_STS_NO_ERR, FftFwdComplex64f(x.data(), x.data(), fft, nullptr));
    EXPECT_NEAR(1.0, x[0].re, 1e-12) << "the in-place transform runs on the hooks' scratch block";

    FftFreeComplex64f(fft);
    FirFree32f(fir);
    IirFree64f(iir);
    EXPECT_TRUE(RecordingHooks::Live().empty());
}

TEST_F(KitHooksTest, FailingHooksFailCreationAndLeaveNothing) {
    RecordingHooks::Fail() = true;
    FftSpecC32f* fft = nullptr;
    FirState32f* fir = nullptr;
    IirState64f* iir = nullptr;
    const float h[2] = {1.0f, 1.0f};
    const double bq[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(KIT_STS_MEM_ALLOC_ERR, FftCreateComplex32f(&fft, 4, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_NONE));
    EXPECT_EQ(KIT_STS_MEM_ALLOC_ERR, FirCreate32f(&fir, h, 2, nullptr));
    EXPECT_EQ(KIT_STS_MEM_ALLOC_ERR, IirCreateBiquad64f(&iir, bq, 1, nullptr));
    EXPECT_EQ(nullptr, fft);
    EXPECT_EQ(nullptr, fir);
    EXPECT_EQ(nullptr, iir);
    EXPECT_TRUE(RecordingHooks::Live().empty());
}

}  // namespace
