// The rate converter's sub-stages on their own.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/SrcStage.h"

namespace {

// A sub-stage writing into its own output vectors.
class Stage {
public:
    Stage(SRC_STAGE_FAMILY family, ULONG direction, ULONG maxOut) : left_(maxOut), right_(maxOut) {
        stage_ = CSrcStage::Create(family);
        EXPECT_NE(nullptr, stage_);
        EXPECT_TRUE(stage_->Init(direction, maxOut, left_.data(), right_.data()));
    }
    ~Stage() { CSrcStage::Delete(stage_); }

    // Runs one block of the given inputs; returns the frames written.
    ULONG Run(const std::vector<float>& inLeft, const std::vector<float>& inRight) {
        std::copy(inLeft.begin(), inLeft.end(), stage_->InLeft());
        std::copy(inRight.begin(), inRight.end(), stage_->InRight());
        return stage_->Run(ULONG(inLeft.size()));
    }

    CSrcStage* operator->() { return stage_; }
    const std::vector<float>& Left() const { return left_; }
    const std::vector<float>& Right() const { return right_; }

private:
    CSrcStage* stage_;
    std::vector<float> left_;
    std::vector<float> right_;
};

std::vector<float> Noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-20000.0f, 20000.0f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

TEST(SrcStage, OneFortySevenUpGivesOneSixtyAndReturnsToPhaseZero) {
    Stage up(SrcStage147, SRC_DIRECTION_UP, 400);
    EXPECT_EQ(160u, up.Run(Noise(147, 1), Noise(147, 2)));
    EXPECT_EQ(0u, up->Phase());
    EXPECT_EQ(0, up->ReadPos());

    Stage down(SrcStage147, SRC_DIRECTION_DOWN, 400);
    EXPECT_EQ(147u, down.Run(Noise(160, 3), Noise(160, 4)));
    EXPECT_EQ(0u, down->Phase());
    EXPECT_EQ(0, down->ReadPos());
}

TEST(SrcStage, PhaseZeroPassesTheSampleTenInputsBack) {
    Stage up(SrcStage147, SRC_DIRECTION_UP, 400);
    std::vector<float> block(147, 0.0f);
    block[137] = 1.0f;  // ten inputs before the next block starts
    up.Run(block, block);
    block[137] = 0.0f;
    ASSERT_EQ(160u, up.Run(block, block));
    EXPECT_EQ(1.0f, up.Left()[0]);
    EXPECT_EQ(1.0f, up.Right()[0]);
}

TEST(SrcStage, FactorTwoCounts) {
    Stage up(SrcStageX2, SRC_DIRECTION_UP, 512);
    EXPECT_EQ(200u, up.Run(Noise(100, 5), Noise(100, 6)));
    Stage down(SrcStageX2, SRC_DIRECTION_DOWN, 512);
    EXPECT_EQ(100u, down.Run(Noise(200, 7), Noise(200, 8)));
    Stage x4(SrcStageX4, SRC_DIRECTION_DOWN, 512);
    EXPECT_EQ(50u, x4.Run(Noise(200, 7), Noise(200, 8)));
}

TEST(SrcStage, FactorSixStopsBeforeAGroupThatDoesNotFit) {
    // Room for two groups and one frame: the third group is not started.
    Stage up(SrcStageX6, SRC_DIRECTION_UP, 13);
    EXPECT_EQ(12u, up.Run(Noise(3, 9), Noise(3, 10)));
}

struct SplitCase {
    const char* name;
    SRC_STAGE_FAMILY family;
    ULONG direction;
    ULONG first;
    ULONG second;
};

class SrcStageSplit : public ::testing::TestWithParam<SplitCase> {};

// Two consecutive blocks give what one block of their combined length gives.
TEST_P(SrcStageSplit, TwoBlocksEqualOne) {
    const auto c = GetParam();
    const ULONG total = c.first + c.second;
    const auto left = Noise(total, 11);
    const auto right = Noise(total, 12);

    Stage whole(c.family, c.direction, 4096);
    const ULONG n = whole.Run(left, right);

    Stage split(c.family, c.direction, 4096);
    std::vector<float> outLeft;
    std::vector<float> outRight;
    const std::vector<float> l1(left.begin(), left.begin() + c.first), l2(left.begin() + c.first, left.end());
    const std::vector<float> r1(right.begin(), right.begin() + c.first), r2(right.begin() + c.first, right.end());
    const ULONG n1 = split.Run(l1, r1);
    outLeft.assign(split.Left().begin(), split.Left().begin() + n1);
    outRight.assign(split.Right().begin(), split.Right().begin() + n1);
    const ULONG n2 = split.Run(l2, r2);
    outLeft.insert(outLeft.end(), split.Left().begin(), split.Left().begin() + n2);
    outRight.insert(outRight.end(), split.Right().begin(), split.Right().begin() + n2);

    ASSERT_EQ(n, n1 + n2);
    for (ULONG i = 0; i < n; ++i) {
        ASSERT_EQ(whole.Left()[i], outLeft[i]) << i;
        ASSERT_EQ(whole.Right()[i], outRight[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SrcStageSplit,
                         ::testing::Values(SplitCase{"x2up", SrcStageX2, SRC_DIRECTION_UP, 37, 91},
                                           SplitCase{"x2down", SrcStageX2, SRC_DIRECTION_DOWN, 37, 91},
                                           SplitCase{"x4up", SrcStageX4, SRC_DIRECTION_UP, 100, 155},
                                           SplitCase{"x4down", SrcStageX4, SRC_DIRECTION_DOWN, 101, 410},
                                           SplitCase{"x6up", SrcStageX6, SRC_DIRECTION_UP, 17, 60},
                                           SplitCase{"x6down", SrcStageX6, SRC_DIRECTION_DOWN, 125, 300},
                                           SplitCase{"up147", SrcStage147, SRC_DIRECTION_UP, 50, 300},
                                           SplitCase{"down147", SrcStage147, SRC_DIRECTION_DOWN, 7, 500},
                                           // A first block shorter than the filter's history.
                                           SplitCase{"down147short", SrcStage147, SRC_DIRECTION_DOWN, 3, 200},
                                           SplitCase{"x4downshort", SrcStageX4, SRC_DIRECTION_DOWN, 5, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SrcStage, ResetStartsFromSilence) {
    Stage up(SrcStage147, SRC_DIRECTION_UP, 400);
    up.Run(Noise(147, 13), Noise(147, 14));
    up->Reset();
    EXPECT_EQ(0, up->ReadPos());
    EXPECT_EQ(0u, up->Phase());
    const std::vector<float> zeros(147, 0.0f);
    ASSERT_EQ(160u, up.Run(zeros, zeros));
    for (ULONG i = 0; i < 160; ++i)
        ASSERT_EQ(0.0f, up.Left()[i]);
}

}  // namespace
