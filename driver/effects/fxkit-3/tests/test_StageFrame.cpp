// The object frame and factories shared by the three stream stages.
#include <functional>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "FxStage.h"

namespace {

struct Factory {
    const char* name;
    std::function<NTSTATUS(PFXSTAGE*)> create;
};

const Factory kFactories[] = {
    {"converter", [](PFXSTAGE* s) { return CreateSampleRateConverter(s, nullptr); }},
    {"volume", [](PFXSTAGE* s) { return CreateVolumeControl(s, 32, nullptr); }},
    {"dc", [](PFXSTAGE* s) { return CreateDcCancel(s, nullptr); }},
};

// {C42F8E00-6C63-11D4-AF01-0050044F07BE}: an interface no stage has.
const GUID kOtherInterface =
    DEFINE_GUID_VALUE(0xC42F8E00, 0x6C63, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {9471D35C-5CAE-4F67-BC3A-D3333809E0F2}: the parameter nodes' interface.
const GUID kParamNodeInterface =
    DEFINE_GUID_VALUE(0x9471D35C, 0x5CAE, 0x4F67, 0xBC, 0x3A, 0xD3, 0x33, 0x38, 0x09, 0xE0, 0xF2);

class StageFrame : public ::testing::TestWithParam<Factory> {};

TEST_P(StageFrame, QueriesAndReferences) {
    PFXSTAGE stage = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, GetParam().create(&stage));
    ASSERT_NE(nullptr, stage);

    PVOID unknown = nullptr;
    PVOID again = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, stage->QueryInterface(IID_IUnknown, &unknown));
    ASSERT_EQ(STATUS_SUCCESS, stage->QueryInterface(IID_IFxStage, &again));
    EXPECT_EQ(static_cast<PVOID>(stage), unknown);
    EXPECT_EQ(unknown, again);

    for (const GUID& other : {kOtherInterface, kParamNodeInterface}) {
        PVOID none = stage;
        EXPECT_EQ(STATUS_INVALID_PARAMETER, stage->QueryInterface(other, &none));
        EXPECT_EQ(nullptr, none);
    }
    // Factory, IUnknown and IFxStage: three references, nothing for the miss.
    EXPECT_EQ(4u, stage->AddRef());
    EXPECT_EQ(3u, stage->Release());
    EXPECT_EQ(2u, stage->Release());
    EXPECT_EQ(1u, stage->Release());
    EXPECT_EQ(0u, stage->Release());
    EXPECT_TRUE(wdk::OutstandingPool().empty());
}

TEST_P(StageFrame, ExhaustedPoolLeavesTheOutPointer) {
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    PFXSTAGE stage = reinterpret_cast<PFXSTAGE>(0x10);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, GetParam().create(&stage));
    EXPECT_EQ(reinterpret_cast<PFXSTAGE>(0x10), stage);
    wdk::SetPoolAllocationFilter(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stages, StageFrame, ::testing::ValuesIn(kFactories),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StageFrame, SlotsAStageDoesNotServe) {
    PFXSTAGE converter = nullptr;
    PFXSTAGE dc = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, CreateSampleRateConverter(&converter, nullptr));
    ASSERT_EQ(STATUS_SUCCESS, CreateDcCancel(&dc, nullptr));
    const LONG level = 0;
    ULONG out = 0;
    for (PFXSTAGE stage : {converter, dc}) {
        EXPECT_EQ(STATUS_NOT_IMPLEMENTED, stage->SetValue(&level, &level, 0));
        EXPECT_EQ(STATUS_NOT_IMPLEMENTED, stage->GetValue(&out, sizeof(out)));
    }
    converter->Release();
    dc->Release();
}

TEST(StageFrame, VolumeFactoryLogsAndKeepsAnyDepth) {
    PFXSTAGE volume = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, CreateVolumeControl(&volume, 24, nullptr));
    const auto lines = wdk::LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("[CreateVolumeControl] BitsPerSample = 24 ", lines.back());
    // At 24 bits the stage leaves buffers alone.
    SHORT samples[4] = {1000, -1000, 32767, -32768};
    const LONG minus6 = -6 * 65536;
    volume->SetValue(&minus6, &minus6, 0);
    volume->Process(samples, 2);
    EXPECT_EQ(1000, samples[0]);
    EXPECT_EQ(-32768, samples[3]);
    volume->Release();
}

}  // namespace
