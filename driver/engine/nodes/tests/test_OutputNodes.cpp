// The render-side parameter nodes: frame and registration, DTS Neo, bass
// management with its two-step GET, channel volume and smart volume.
#include "FxOutputNodes.h"
#include "NodeFixture.h"
#include "pooltag.h"

#include <limits>

namespace {

using Calls = std::vector<std::pair<std::string, std::vector<ULONG>>>;

ULONG FloatBits(FLOAT value) {
    ULONG bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// {346027D6-2F77-493C-BBF6-5D40301AFD6F}: the stream stages' interface.
const GUID kStageInterface =
    DEFINE_GUID_VALUE(0x346027D6, 0x2F77, 0x493C, 0xBB, 0xF6, 0x5D, 0x40, 0x30, 0x1A, 0xFD, 0x6F);

// ---------------------------------------------------------------- frame

TEST_F(NodeTest, NodesAnswerTheirOwnInterfaceOnlyAndLeaveTheRestUnimplemented) {
    ASSERT_EQ(STATUS_SUCCESS, CreateFxNeoNode(&node, &extension, fdo));
    PVOID found = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, node->QueryInterface(IID_IFxParamNode, &found));
    EXPECT_EQ(found, static_cast<PVOID>(node));
    ASSERT_EQ(STATUS_SUCCESS, node->QueryInterface(IID_IUnknown, &found));
    EXPECT_EQ(found, static_cast<PVOID>(node));
    node->Release();
    node->Release();
    found = node;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, node->QueryInterface(kStageInterface, &found));
    EXPECT_EQ(nullptr, found);

    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, node->Reset());
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, node->ProcessCapture(nullptr, 0));
    ULONG left = 1;
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, node->NotifyNodeValue(&left, nullptr, FX_NODE_MASTER_MUTE));
}

TEST_F(NodeTest, CreatorsRegisterTheirPropertyThenTheirControls) {
    struct Case {
        NTSTATUS (*create)(IFxParamNode**, PMINIPORTEXT, PDEVICE_OBJECT);
        std::vector<std::pair<ULONG, ULONG>> attached;
    };
    const Case cases[] = {
        {CreateFxNeoNode, {{38, 1}}},
        {CreateFxBassNode, {{36, 1}}},
        {[](IFxParamNode** out, PMINIPORTEXT ext, PDEVICE_OBJECT dev) {
             return CreateFxChannelVolumeNode(out, ext, dev, 0xFF);
         },
         {{3, 1}, {21, 0}, {20, 0}}},
        {CreateFxSmartVolumeNode, {{64, 1}}},
    };
    for (const Case& c : cases) {
        extension.attached.clear();
        ASSERT_EQ(STATUS_SUCCESS, c.create(&node, &extension, fdo));
        EXPECT_EQ(c.attached, extension.attached);
        extension.ReleaseAll();
        EXPECT_EQ(0u, node->Release());
        node = nullptr;
    }
}

TEST_F(NodeTest, AnExhaustedPoolCreatesAndRegistersNothing) {
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG tag) { return tag != PoolTag("SPMG"); });
    IFxParamNode* out = reinterpret_cast<IFxParamNode*>(0x10);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, CreateFxBassNode(&out, &extension, fdo));
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(reinterpret_cast<IFxParamNode*>(0x10), out);
    EXPECT_TRUE(extension.attached.empty());
}

// ---------------------------------------------------------------- DTS Neo

TEST_F(NodeTest, NeoLoadsItsBlockOverTheDefaultsAndTheDecodeMode) {
    Store(WSTR("NeoDecodeMode"), ULONG(3));
    ASSERT_EQ(STATUS_SUCCESS, CreateFxNeoNode(&node, &extension, fdo));
    EXPECT_EQ((Calls{{"Neo", {0, 3, FloatBits(0.5f), 7}}}), engine.calls);
    extension.ReleaseAll();
    node->Release();

    // A whole stored block wins over the decode mode; a longer one is ignored.
    const ULONG block[4] = {1, 2, FloatBits(0.25f), 4};
    Store(WSTR("NeoParam"), block);
    engine.calls.clear();
    ASSERT_EQ(STATUS_SUCCESS, CreateFxNeoNode(&node, &extension, fdo));
    EXPECT_EQ((Calls{{"Neo", {1, 2, FloatBits(0.25f), 4}}}), engine.calls);
    extension.ReleaseAll();
    node->Release();

    const ULONG longer[5] = {9, 9, 9, 9, 9};
    Store(WSTR("NeoParam"), longer);
    engine.calls.clear();
    ASSERT_EQ(STATUS_SUCCESS, CreateFxNeoNode(&node, &extension, fdo));
    EXPECT_EQ((Calls{{"Neo", {0, 3, FloatBits(0.5f), 7}}}), engine.calls);
}

TEST_F(NodeTest, NeoSetStoresAndPersistsOnlyWhatTheEngineTook) {
    ASSERT_EQ(STATUS_SUCCESS, CreateFxNeoNode(&node, &extension, fdo));
    const ULONG block[4] = {1, 2, FloatBits(0.75f), 5};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set(block, 15));
    EXPECT_FALSE(Exists(WSTR("NeoParam")));

    EXPECT_EQ(STATUS_SUCCESS, Set(block));
    EXPECT_EQ((std::vector<ULONG>{1, 2, FloatBits(0.75f), 5}), Get(4));
    const ULONG none[4] = {};
    struct Block {
        ULONG w[4];
    };
    const Block stored = Stored(WSTR("NeoParam"), Block{});
    EXPECT_EQ(0, std::memcmp(stored.w, block, 16));
    EXPECT_FALSE(Exists(WSTR("NeoDecodeMode")));

    engine.refuse.insert("Neo");
    EXPECT_EQ(E_INVALIDARG, Set(none));
    EXPECT_EQ((std::vector<ULONG>{1, 2, FloatBits(0.75f), 5}), Get(4)) << "the old block stays";
    NTSTATUS status;
    Get(3, 15, &status);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
}

// A centre gain outside none to all (a NaN among them) never reaches the
// engine: the set is refused and the block stays.
TEST_F(NodeTest, NeoRefusesACentreGainOutsideNoneToAll) {
    ASSERT_EQ(STATUS_SUCCESS, CreateFxNeoNode(&node, &extension, fdo));
    engine.calls.clear();
    const FLOAT refused[] = {-0.25f, 1.25f, std::numeric_limits<FLOAT>::quiet_NaN(),
                             std::numeric_limits<FLOAT>::infinity()};
    for (FLOAT gain : refused) {
        SCOPED_TRACE(gain);
        const ULONG block[4] = {1, 2, FloatBits(gain), 5};
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Set(block));
    }
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ((std::vector<ULONG>{0, 1, FloatBits(0.5f), 7}), Get(4));
    for (FLOAT gain : {0.0f, 1.0f}) {
        SCOPED_TRACE(gain);
        const ULONG block[4] = {1, 2, FloatBits(gain), 5};
        EXPECT_EQ(STATUS_SUCCESS, Set(block));
        EXPECT_EQ((std::vector<ULONG>{1, 2, FloatBits(gain), 5}), Get(4));
    }
}

TEST_F(NodeTest, WithoutTheEngineNeoBassAndSmartVolumeRefuseSetsButAnswerGets) {
    extension.engine = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, CreateFxNeoNode(&node, &extension, fdo));
    const ULONG block[4] = {1, 2, 3, 4};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set(block));
    NTSTATUS status;
    EXPECT_EQ((std::vector<ULONG>{0, 0, 0, 0}), Get(4, 0, &status));
    EXPECT_EQ(STATUS_SUCCESS, status);
    extension.ReleaseAll();
    node->Release();

    ASSERT_EQ(STATUS_SUCCESS, CreateFxSmartVolumeNode(&node, &extension, fdo));
    const ULONG level[1] = {3};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set(level));
    EXPECT_EQ(std::vector<ULONG>{0}, Get(1, 0, &status));
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{38, 1}, {64, 1}}), extension.attached);
}

// ---------------------------------------------------------------- bass

TEST_F(NodeTest, BassInitHandsTheEngineEveryStoredValue) {
    Store(WSTR("SpeakerSize"), ULONG(0x15));  // front left, centre, left surround
    Store(WSTR("LsRsDelay"), ULONG(20));
    ASSERT_EQ(STATUS_SUCCESS, CreateFxBassNode(&node, &extension, fdo));
    EXPECT_EQ((Calls{{"Enable", {0, 0}},
                     {"Corner", {120}},
                     {"Size", {0, 1}},
                     {"Size", {1, 0}},
                     {"Size", {4, 1}},
                     {"Size", {2, 1}},
                     {"Size", {3, 0}},
                     {"Size", {6, 0}},
                     {"Size", {7, 0}},
                     {"Compensation", {1}},
                     {"Delays", {5, 20, 15}}}),
              engine.calls);
}

TEST_F(NodeTest, BassSetsByPositionAndKind) {
    struct Case {
        ULONG request[4];
        NTSTATUS status;
        Calls calls;
        PCWSTR written;
        ULONG value;
    };
    const Case cases[] = {
        {{2, 0, 1, 0}, STATUS_SUCCESS, {{"Size", {4, 1}}}, WSTR("SpeakerSize"), 0x4},
        {{5, 0, 7, 0}, STATUS_SUCCESS, {{"Size", {3, 7}}}, WSTR("SpeakerSize"), 0x24},
        {{2, 0, 0, 0}, STATUS_SUCCESS, {{"Size", {4, 0}}}, WSTR("SpeakerSize"), 0x20},
        {{3, 0, 1, 0}, STATUS_INVALID_PARAMETER, {}, nullptr, 0},
        {{9, 0, 1, 0}, STATUS_INVALID_PARAMETER, {}, nullptr, 0},
        {{0, 1, 1, 0}, STATUS_INVALID_PARAMETER, {}, nullptr, 0},
        {{3, 1, 1, 0}, STATUS_INVALID_PARAMETER, {}, nullptr, 0},
        {{2, 2, 1, 0}, STATUS_INVALID_PARAMETER, {}, nullptr, 0},
        {{8, 0, 0, 80}, STATUS_SUCCESS, {{"Enable", {0, 0}}, {"Corner", {80}}}, WSTR("BassCornerFrequency"), 80},
        {{2, 1, 9, 0}, STATUS_SUCCESS, {{"Delays", {9, 15, 15}}}, WSTR("CenterDelay"), 9},
        {{7, 1, 30, 0}, STATUS_SUCCESS, {{"Delays", {9, 15, 30}}}, WSTR("LbRbDelay"), 30},
        {{8, 1, 0, 0}, STATUS_SUCCESS, {{"Compensation", {0}}}, WSTR("SpeakerCompensation"), 0},
    };
    ASSERT_EQ(STATUS_SUCCESS, CreateFxBassNode(&node, &extension, fdo));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request[0] << "/" << c.request[1]);
        engine.calls.clear();
        EXPECT_EQ(c.status, Set(c.request));
        EXPECT_EQ(c.calls, engine.calls);
        if (c.written != nullptr) {
            EXPECT_EQ(c.value, Stored(c.written, 0xDEADu));
        }
    }
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set(cases[0].request, 12));
}

TEST_F(NodeTest, BassGroupSetSucceedsWhateverTheEngineRefuses) {
    ASSERT_EQ(STATUS_SUCCESS, CreateFxBassNode(&node, &extension, fdo));
    engine.refuse = {"Enable", "Corner", "Delays"};
    const ULONG group[4] = {8, 0, 0, 80};
    EXPECT_EQ(STATUS_SUCCESS, Set(group));
    EXPECT_FALSE(Exists(WSTR("BassManagement")));
    EXPECT_FALSE(Exists(WSTR("BassCornerFrequency")));
    const ULONG select[4] = {0x80000008, 0, 0, 0};
    ASSERT_EQ(STATUS_SUCCESS, Set(select));
    EXPECT_EQ((std::vector<ULONG>{8, 0, 0, 120}), Get(4)) << "the old values stay";

    // A refused delay stays stored but is not persisted.
    const ULONG delay[4] = {4, 1, 40, 0};
    EXPECT_EQ(E_INVALIDARG, Set(delay));
    EXPECT_FALSE(Exists(WSTR("LsRsDelay")));
    const ULONG selectDelay[4] = {0x80000005, 1, 0, 0};
    ASSERT_EQ(STATUS_SUCCESS, Set(selectDelay));
    EXPECT_EQ((std::vector<ULONG>{5, 1, 40, 0}), Get(4));
}

TEST_F(NodeTest, BassGetAnswersTheSelectedItemOnce) {
    Store(WSTR("SpeakerCompensation"), ULONG(3));
    ASSERT_EQ(STATUS_SUCCESS, CreateFxBassNode(&node, &extension, fdo));
    NTSTATUS status;
    Get(4, 0, &status);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status) << "nothing selected";

    struct Case {
        ULONG select[4];
        NTSTATUS status;
        std::vector<ULONG> answer;
    };
    const Case cases[] = {
        {{0x80000008, 1, 0, 0}, STATUS_SUCCESS, {8, 1, 3, 0}},  {{0x80000008, 0, 7, 7}, STATUS_SUCCESS, {8, 0, 0, 120}},
        {{0x80000006, 1, 0, 0}, STATUS_SUCCESS, {6, 1, 15, 0}}, {{0x80000002, 0, 9, 0}, STATUS_SUCCESS, {2, 0, 0, 0}},
        {{0x80000003, 0, 0, 0}, STATUS_INVALID_PARAMETER, {}},  {{0x80000001, 1, 0, 0}, STATUS_INVALID_PARAMETER, {}},
        {{0x80000002, 2, 0, 0}, STATUS_UNSUCCESSFUL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select[0] & 0xF);
        ASSERT_EQ(STATUS_SUCCESS, Set(c.select));
        const std::vector<ULONG> answer = Get(4, 0, &status);
        EXPECT_EQ(c.status, status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(c.answer, answer);
        }
        Get(4, 0, &status);
        EXPECT_EQ(STATUS_UNSUCCESSFUL, status) << "a second GET";
    }
    ASSERT_EQ(STATUS_SUCCESS, Set(cases[0].select));
    Get(3, 15, &status);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
}

// ---------------------------------------------------------------- channel volume

class ChannelVolumeTest : public NodeTest {
protected:
    void Create(ULONG mask = 0xFF) {
        ASSERT_EQ(STATUS_SUCCESS, CreateFxChannelVolumeNode(&node, &extension, fdo, mask));
    }
    std::vector<LONG> Gains() { return std::vector<LONG>(engine.Gains(), engine.Gains() + 8); }
    ULONG LastMaster() {
        for (auto it = engine.calls.rbegin(); it != engine.calls.rend(); ++it) {
            if (it->first == "Master") {
                return it->second[0];
            }
        }
        return 0xDEAD;
    }
    NTSTATUS Notify(ULONG id, const ULONG* left, const ULONG* right) { return node->NotifyNodeValue(left, right, id); }
};

constexpr LONG kSilent = FX_VOLUME_SILENT;

TEST_F(ChannelVolumeTest, StoredVolumesAreCappedAtTwelveDecibels) {
    Store(WSTR("CentreVol"), LONG(0x00100000));
    Store(WSTR("RearVolR"), LONG(-0x00030000));
    Create();
    EXPECT_EQ((std::vector<LONG>{0, 0, 0, -0x30000, 0x000C0000, 0, 0, 0}), Gains());
    EXPECT_EQ(0u, LastMaster());
}

TEST_F(ChannelVolumeTest, MasterMuteSilencesTheMaskedChannelsOfItsSide) {
    Store(WSTR("CentreVol"), LONG(-0x00020000));
    Create(0xFF & ~0x40);  // side left ignores the mute
    const ULONG on = 1;
    const ULONG off = 0;
    EXPECT_EQ(STATUS_SUCCESS, Notify(FX_NODE_MASTER_MUTE, &on, nullptr));
    EXPECT_EQ((std::vector<LONG>{kSilent, 0, kSilent, 0, -0x20000, 0, 0, 0}), Gains())
        << "the centre follows the louder side";
    EXPECT_EQ(0u, LastMaster());

    EXPECT_EQ(STATUS_SUCCESS, Notify(FX_NODE_MASTER_MUTE, nullptr, &on));
    EXPECT_EQ((std::vector<LONG>{kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, 0, kSilent}), Gains());
    EXPECT_EQ(ULONG(kSilent), LastMaster());

    EXPECT_EQ(STATUS_SUCCESS, Notify(FX_NODE_MASTER_MUTE, &off, &off));
    EXPECT_EQ((std::vector<LONG>{0, 0, 0, 0, -0x20000, 0, 0, 0}), Gains());
}

TEST_F(ChannelVolumeTest, MasterVolumeChangesLeaveTheGainsAndOtherControlsAreRefused) {
    Store(WSTR("WaveOutVolL"), LONG(-0x00050000));
    Create();
    const std::vector<LONG> before = Gains();
    const ULONG volume = 0x12345;
    EXPECT_EQ(STATUS_SUCCESS, Notify(FX_NODE_MASTER_VOL, &volume, &volume));
    EXPECT_EQ(before, Gains());
    engine.calls.clear();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Notify(FX_NODE_MASTER_VOL, nullptr, nullptr));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Notify(FX_NODE_RECORD_SEL, &volume, nullptr));
    EXPECT_TRUE(engine.calls.empty()) << "nothing recomputed";
}

TEST_F(ChannelVolumeTest, SetTakesTheValueOrderAndPersistsOnlyChangedVolumes) {
    Store(WSTR("LfeVol"), LONG(-0x10000));
    Create(0);
    // WaveOutVolL, WaveOutVolR, CentreVol, LfeVol, RearVolL, RearVolR, SideVolL, SideVolR, unused.
    const ULONG value[10] = {
        ULONG(-0x10000), 0, ULONG(-0x20000), ULONG(-0x10000), ULONG(-0x30000), 0, 0, ULONG(-0x40000), 0x77, 0x88};
    ASSERT_EQ(STATUS_SUCCESS, Set(value));
    EXPECT_EQ((std::vector<LONG>{-0x10000, 0, -0x30000, 0, -0x20000, -0x10000, 0, -0x40000}), Gains());
    EXPECT_EQ(std::vector<ULONG>(value, value + 8), Get(8, 40));
    EXPECT_EQ(-0x30000, Stored(WSTR("RearVolL"), LONG(1)));
    EXPECT_EQ(-0x40000, Stored(WSTR("SideVolR"), LONG(1)));
    EXPECT_FALSE(Exists(WSTR("WaveOutVolR"))) << "an unchanged volume is not written";

    const ULONG bassLevel[1] = {5};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set(bassLevel)) << "a 4-byte bass level is refused";
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set(value, 39));
}

TEST_F(ChannelVolumeTest, WithoutAnEngineSetsAreStoredAndNothingElseHappens) {
    extension.engine = nullptr;
    Create();
    const ULONG value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
    EXPECT_EQ(STATUS_SUCCESS, Set(value));
    EXPECT_EQ(std::vector<ULONG>(value, value + 8), Get(8, 40));
    EXPECT_EQ(3, Stored(WSTR("CentreVol"), LONG(0)));
}

// ---------------------------------------------------------------- smart volume

TEST_F(NodeTest, SmartVolumeAppliesItsLevelAndRefusesTheSameOneAgain) {
    Store(WSTR("SmartVolumeParams"), ULONG(2));
    ASSERT_EQ(STATUS_SUCCESS, CreateFxSmartVolumeNode(&node, &extension, fdo));
    EXPECT_EQ((Calls{{"Smart", {2}}}), engine.calls);
    EXPECT_EQ(std::vector<ULONG>{2}, Get(1));

    const ULONG same[1] = {2};
    engine.calls.clear();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set(same));
    EXPECT_TRUE(engine.calls.empty());

    const ULONG next[1] = {4};
    engine.refuse.insert("Smart");
    EXPECT_EQ(E_INVALIDARG, Set(next));
    EXPECT_EQ(2u, Stored(WSTR("SmartVolumeParams"), 0u));
    engine.refuse.clear();
    EXPECT_EQ(STATUS_SUCCESS, Set(next));
    EXPECT_EQ(4u, Stored(WSTR("SmartVolumeParams"), 0u));
    EXPECT_EQ(std::vector<ULONG>{4}, Get(1));
}

}  // namespace
