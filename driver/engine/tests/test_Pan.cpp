// Phantom-centre gains: the tables against their formulas and the worked cases.
#include <cmath>

#include <gtest/gtest.h>

#include "FxPan.h"

namespace {

TEST(FxPan, TablesFollowTheirFormulas) {
    const double pi = std::acos(-1.0);
    for (int i = 0; i < FX_PAN_TABLE_SIZE; ++i) {
        const double c = std::cos(2.0 * i * pi / 180.0);
        EXPECT_EQ(std::lround(65536.0 * std::pow(2.0, -0.25) * c), long(g_FxPanCenterGain[i])) << i;
        EXPECT_EQ(std::lround(65536.0 * std::pow(2.0, -0.5) * c * c), long(g_FxPanAttenuation[i])) << i;
    }
    EXPECT_EQ(55109u, g_FxPanCenterGain[0]);
    EXPECT_EQ(1923u, g_FxPanCenterGain[44]);
    EXPECT_EQ(46341u, g_FxPanAttenuation[0]);
    EXPECT_EQ(56u, g_FxPanAttenuation[44]);
}

TEST(FxPan, FrontCentreStraightAhead) {
    ULONG left = 32768, right = 16384, centre = 0;
    FxPanCenterFront(0, 0, &left, &right, &centre);
    // 23170 before the final * 100 >> 7.
    EXPECT_EQ(23170u * 100 >> 7, centre);
    EXPECT_EQ(18101u, centre);
    EXPECT_EQ(16384u, left);
    EXPECT_EQ(8192u, right);
}

TEST(FxPan, FrontCentreUsesMagnitudesAndClamps) {
    ULONG l1 = 20000, r1 = 30000, c1 = 0;
    ULONG l2 = 20000, r2 = 30000, c2 = 0;
    FxPanCenterFront(-30, 10, &l1, &r1, &c1);
    FxPanCenterFront(30, -10, &l2, &r2, &c2);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(l1, l2);
    const ULONG expected = ((g_FxPanCenterGain[30] * 30000u) >> 16) * g_FxPanCenterGain[10] >> 16;
    EXPECT_EQ(expected * 100 >> 7, c1);

    ULONG left = 65536, right = 65536, centre = 0;
    FxPanCenterFront(0, 0, &left, &right, &centre);
    EXPECT_EQ(32767u, centre);
}

TEST(FxPan, NoFrontCentreAtOrBeyond45Degrees) {
    for (auto [az, el] : {std::pair{45, 0}, std::pair{0, 45}, std::pair{-45, 0}, std::pair{90, 0}}) {
        ULONG left = 32768, right = 16384, centre = 77;
        FxPanCenterFront(az, el, &left, &right, &centre);
        EXPECT_EQ(0u, centre) << az << "," << el;
        EXPECT_EQ(32768u, left);
        EXPECT_EQ(16384u, right);
    }
}

struct RearCase {
    LONG azimuth;
    ULONG index;  // rear table index
};

class FxPanRear : public ::testing::TestWithParam<RearCase> {};

TEST_P(FxPanRear, RearCentreFromTheRearPair) {
    const auto [azimuth, index] = GetParam();
    ULONG l = 30000, r = 20000, c = 1, rl = 32768, rr = 16384, a = 0, b = 0;
    FxPanCenterFrontRear(azimuth, 0, &l, &r, &c, &rl, &rr, &a, &b);
    const ULONG rear = ((g_FxPanCenterGain[index] * 32768u) >> 16) * g_FxPanCenterGain[0] >> 17;
    const ULONG keep = 65536 - ((g_FxPanAttenuation[index] * g_FxPanAttenuation[0]) >> 16);
    EXPECT_EQ(rear >> 1, a);
    EXPECT_EQ(rear >> 1, b);
    EXPECT_EQ(0u, c);
    EXPECT_EQ(30000u, l);
    EXPECT_EQ(20000u, r);
    EXPECT_EQ((keep * 32768u) >> 16, rl);
    EXPECT_EQ((keep * 16384u) >> 16, rr);
}

INSTANTIATE_TEST_SUITE_P(Azimuths, FxPanRear,
                         ::testing::Values(RearCase{180, 0}, RearCase{-180, 0}, RearCase{136, 44}, RearCase{-150, 30}));

TEST(FxPan, FrontRearSides) {
    // 45..135 degrees, and beyond +-180, give no centre output at all.
    for (LONG az : {45, 90, 135, -135, 181, -200, LONG(0x80000000u)}) {
        ULONG l = 30000, r = 20000, c = 5, rl = 32768, rr = 16384, a = 5, b = 5;
        FxPanCenterFrontRear(az, 0, &l, &r, &c, &rl, &rr, &a, &b);
        EXPECT_EQ(0u, c) << az;
        EXPECT_EQ(0u, a) << az;
        EXPECT_EQ(0u, b) << az;
        EXPECT_EQ(30000u, l);
        EXPECT_EQ(20000u, r);
        EXPECT_EQ(32768u, rl);
        EXPECT_EQ(16384u, rr);
    }
}

TEST(FxPan, FrontRearInFrontMatchesFrontOnly) {
    ULONG l1 = 32768, r1 = 16384, c1 = 0;
    FxPanCenterFront(10, 20, &l1, &r1, &c1);
    ULONG l2 = 32768, r2 = 16384, c2 = 0, rl = 1000, rr = 2000, a = 9, b = 9;
    FxPanCenterFrontRear(10, 20, &l2, &r2, &c2, &rl, &rr, &a, &b);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(0u, a);
    EXPECT_EQ(0u, b);
    EXPECT_EQ(1000u, rl);
    EXPECT_EQ(2000u, rr);
}

}  // namespace
