// The property accessors against a driver in the test that stores records.
#include "fakecardhost.h"
#include "accessors/accessors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr char kWavePath[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{65e8773e-8f56-11d0-a3b9-00a0c9223196}\\aa_wave";
constexpr GUID kRenderCategory = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr char kPath[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";

// Keeps the record last SET per (id, selector); selector reads as the driver
// answers them; property 6 is accepted and refused for GET.
class AccessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.AddOpenablePath(kPath);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        record.cbSize = sizeof(kPath) + 4;
        std::strcpy(record.DevicePath, kPath);
    }

    int32_t Driver(CFakeCardHost::Ioctl& r) {
        static const std::set<ULONG> kSelectorIds = {9, 10};
        if (r.path == kWavePath) {
            return WaveFilter(r);
        }
        KSPROPERTY p;
        if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(p)) {
            return kStatusInvalidParameter;
        }
        std::memcpy(&p, r.input.data(), sizeof(p));
        std::lock_guard<std::mutex> guard(m_lock);
        sent.push_back({p.Id, p.Flags});
        if (p.Id == 6) {
            return p.Flags == KSPROPERTY_TYPE_SET ? 0 : kStatusInvalidParameter;
        }
        ULONG selector = 0;
        if (kSelectorIds.count(p.Id) != 0 && r.output.size() >= 4) {
            std::memcpy(&selector, r.output.data(), 4);
            if (p.Flags == KSPROPERTY_TYPE_SET && (selector & 0x80000000) != 0) {
                m_selected[p.Id] = selector & 0x7FFFFFFF;
                return 0;
            }
            if (p.Flags == KSPROPERTY_TYPE_GET) {
                selector = m_selected[p.Id];
            }
        }
        auto key = std::make_pair(p.Id, selector);
        if (p.Flags == KSPROPERTY_TYPE_SET) {
            records[key] = r.output;
            return 0;
        }
        auto it = records.find(key);
        if (it == records.end() || it->second.size() != r.output.size()) {
            return kStatusInvalidParameter;
        }
        r.output = it->second;
        return 0;
    }

    template <typename T>
    void Put(ULONG id, ULONG selector, size_t size, size_t offset, T value) {
        std::vector<BYTE>& bytes = records[{id, selector}];
        bytes.resize(size);
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }

    template <typename T>
    T Stored(ULONG id, ULONG selector, size_t offset) {
        T value{};
        std::memcpy(&value, records[{id, selector}].data() + offset, sizeof(T));
        return value;
    }

    // The card's wave filter as DirectSound reaches it: one DAC node, whose
    // audio properties are recorded as (id, value).
    int32_t WaveFilter(CFakeCardHost::Ioctl& r) {
        struct {
            KSPROPERTY property;
            ULONG node;
            ULONG reserved;
        } request{};
        std::memcpy(&request, r.input.data(), std::min(r.input.size(), sizeof(request)));
        std::lock_guard<std::mutex> guard(m_lock);
        if (request.property.Id == 1 && request.property.Flags == KSPROPERTY_TYPE_GET && r.output.size() >= 24) {
            const GUID dac = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
            ULONG header[2] = {24, 1};
            std::memcpy(r.output.data(), header, sizeof(header));
            std::memcpy(r.output.data() + 8, &dac, sizeof(dac));
            r.output.resize(24);
            return 0;
        }
        if (r.input.size() != sizeof(request) || r.output.size() != 4 || request.node != 0) {
            return kStatusInvalidParameter;
        }
        LONG value = 0;
        std::memcpy(&value, r.output.data(), 4);
        waveSets.push_back({request.property.Id, value});
        return 0;
    }

    std::vector<std::pair<ULONG, ULONG>> Sent() {
        std::lock_guard<std::mutex> guard(m_lock);
        auto copy = sent;
        sent.clear();
        return copy;
    }

    CFakeCardHost host;
    LxDevicePathRecord record{};
    std::map<std::pair<ULONG, ULONG>, std::vector<BYTE>> records;
    std::vector<std::pair<ULONG, ULONG>> sent;  // (id, flags)
    std::vector<std::pair<ULONG, LONG>> waveSets;

private:
    std::mutex m_lock;
    std::map<ULONG, ULONG> m_selected;
};

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;

TEST_F(AccessorTest, ReverbEnableKeepsAChosenEnvironment) {
    struct Case {
        ULONG environment;
        BOOL enable;
        ULONG after;
    } cases[] = {{5, TRUE, 5}, {28, TRUE, 0}, {5, FALSE, 28}, {28, FALSE, 28}};
    for (const Case& c : cases) {
        Put<ULONG>(5, 0, 8, 0, c.environment);
        Put<ULONG>(5, 0, 8, 4, 2);
        BOOL enable = c.enable;
        EXPECT_TRUE(AccessReverbEnable(KSPROPSETID_LxAudio, &record, TRUE, &enable));
        EXPECT_EQ(Stored<ULONG>(5, 0, 0), c.after);
        EXPECT_EQ(Stored<ULONG>(5, 0, 4), 2u);  // the room size stays
        BOOL read = -1;
        EXPECT_TRUE(AccessReverbEnable(KSPROPSETID_LxAudio, &record, FALSE, &read));
        EXPECT_EQ(read, c.after != kReverbOff);
    }
    LONG negative = -1;
    Sent();
    EXPECT_FALSE(AccessReverbRoomSize(KSPROPSETID_LxAudio, &record, TRUE, &negative));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(AccessorTest, ChannelLevelsCrossAsSixteenDotSixteen) {
    Put<LONG>(3, 0, 40, 0, 0);
    for (LONG level : {-3L, 0L, 12L}) {
        LONG value = level;
        ASSERT_TRUE(AccessChannelLevel(KSPROPSETID_LxAudio, &record, 2, TRUE, &value));
        EXPECT_EQ(Stored<LONG>(3, 0, 8), level * 65536);
        LONG back = 99;
        ASSERT_TRUE(AccessChannelLevel(KSPROPSETID_LxAudio, &record, 2, FALSE, &back));
        EXPECT_EQ(back, level);
    }
    LONG value = 1;
    records.erase({3, 0});
    Sent();
    EXPECT_FALSE(AccessChannelLevel(KSPROPSETID_LxAudio, &record, 2, TRUE, &value));
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG, ULONG>>{{3, GET}}));  // no SET after a failed GET
}

TEST_F(AccessorTest, EqualizerPresetsAreDetectedUntilABandChanges) {
    for (ULONG row : {7u}) {
        ASSERT_TRUE(ApplyEqPreset(KSPROPSETID_LxAudio, &record, row));
        ULONG detected = 99;
        ASSERT_TRUE(GetEqPreset(KSPROPSETID_LxAudio, &record, &detected));
        EXPECT_EQ(detected, row);
    }
    EXPECT_EQ(EqPresetGain(1, 0), static_cast<LONG>(11.2 * 65536));
    EXPECT_EQ(EqPresetGain(1, 5), -367001);  // -5.6 dB, truncated toward zero
    Put<LONG>(9, 3, 8, 4, 1);
    ULONG detected = 0;
    ASSERT_TRUE(GetEqPreset(KSPROPSETID_LxAudio, &record, &detected));
    EXPECT_EQ(detected, kEqCustomPreset);
}

TEST_F(AccessorTest, TheSameSpeakerConfigurationSendsOnlyTheApply) {
    Put<ULONG>(4, 0, 12, 4, 6);
    Put<BYTE>(4, 0, 12, 8, 1);
    Sent();
    ASSERT_TRUE(SetSpeakerConfig(KSPROPSETID_LxAudio, &record, 6));
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG, ULONG>>{{6, SET}, {4, GET}}));
    EXPECT_FALSE(SetSpeakerConfig(KSPROPSETID_LxAudio, &record, 0));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(SpeakerConfigForApply(4), 0x140004u);
    EXPECT_EQ(SpeakerConfigForApply(5), 5u);
}

// A new configuration also reaches the card's DirectSound device: the
// channel mask of stereo with its wide geometry on the wave filter's DAC.
TEST_F(AccessorTest, ANewSpeakerConfigurationAlsoReachesTheCardsDirectSoundDevice) {
    const char instance[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1&0";
    host.AddInterface(kRenderCategory, kWavePath, instance);
    host.AddDeviceNode({instance, "", {}, {}, "TiveoX", "", "PCI Multimedia Audio Device", ""});
    Put<ULONG>(4, 0, 12, 4, 6);
    Sent();
    ASSERT_TRUE(SetSpeakerConfig(KSPROPSETID_LxAudio, &record, 4));
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG, ULONG>>{{6, SET}, {4, GET}, {4, SET}}));
    EXPECT_EQ(Stored<ULONG>(4, 0, 4), 4u);
    EXPECT_EQ(waveSets, (std::vector<std::pair<ULONG, LONG>>{{3, 0x3}, {34, 20}}));
    waveSets.clear();
    ASSERT_TRUE(SetSpeakerConfig(KSPROPSETID_LxAudio, &record, 4));
    EXPECT_TRUE(waveSets.empty());
    ASSERT_TRUE(SetSpeakerConfig(KSPROPSETID_LxAudio, &record, 6));
    EXPECT_EQ(waveSets, (std::vector<std::pair<ULONG, LONG>>{{3, 0x3F}}));
}

TEST_F(AccessorTest, SpeakerPositionsOutsideTheUnitCubeAreRefusedUnsent) {
    struct Case {
        ULONG selector;
        float xyz[3];
        BOOL ok;
    } cases[] = {
        {0, {1.0f, -1.0f, 0.5f}, TRUE}, {9, {0, 0, 0}, TRUE},  {0, {1.01f, 0, 0}, FALSE},
        {3, {0, NAN, 0}, FALSE},        {8, {0, 0, 0}, FALSE}, {0xFFFFFFFF, {0, 0, 0}, FALSE},
    };
    for (const Case& c : cases) {
        float xyz[3] = {c.xyz[0], c.xyz[1], c.xyz[2]};
        Sent();
        EXPECT_EQ(AccessSpeakerPosition(KSPROPSETID_LxAudio, &record, c.selector, TRUE, xyz), c.ok) << c.selector;
        EXPECT_EQ(Sent().size(), c.ok ? 1u : 0u);
    }
    float back[3] = {};
    ASSERT_TRUE(AccessSpeakerPosition(KSPROPSETID_LxAudio, &record, 0, FALSE, back));
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], -1.0f);
}

TEST_F(AccessorTest, TheEngineFirstValueWriteCarriesTheValuesLastRead) {
    std::vector<BYTE> engine(40);
    for (int i = 0; i < 40; ++i) {
        engine[i] = static_cast<BYTE>(i + 1);
    }
    records[{33, 0}] = engine;
    ULONG first = 0;
    ASSERT_TRUE(Access3DEngineFirstValue(KSPROPSETID_LxAudio, &record, FALSE, &first));
    EXPECT_EQ(first, 0x04030201u);
    first = 7;
    ASSERT_TRUE(Access3DEngineFirstValue(KSPROPSETID_LxAudio, &record, TRUE, &first));
    EXPECT_EQ(Stored<ULONG>(33, 0, 0), 7u);
    EXPECT_TRUE(std::equal(engine.begin() + 4, engine.end(), records[{33, 0}].begin() + 4));
}

TEST_F(AccessorTest, SpdifCodesTheBoardCannotCarryAreRefused) {
    Put<BYTE>(2, 0, 12, 0, 1);
    Put<BYTE>(2, 0, 12, 1, 0x40);  // no 96 kHz output
    ULONG code = 64;
    Sent();
    EXPECT_FALSE(AccessSpdifOutput(KSPROPSETID_LxAudio, &record, TRUE, &code));
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG, ULONG>>{{2, GET}}));
    code = 2;
    ASSERT_TRUE(AccessSpdifOutput(KSPROPSETID_LxAudio, &record, TRUE, &code));
    EXPECT_EQ(Stored<BYTE>(2, 0, 0), 2);
    EXPECT_EQ(Stored<BYTE>(2, 0, 1), 0x40);
    BOOL passThrough = TRUE;
    ULONG rate = 0;
    ULONG channels = 0;
    Put<ULONG>(4, 0, 12, 4, 6);
    ASSERT_TRUE(GetDigitalOutState(KSPROPSETID_LxAudio, &record, &passThrough, &rate, &channels));
    EXPECT_FALSE(passThrough);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(channels, 6u);
}

TEST_F(AccessorTest, MicrophoneProcessingStaysOnWhileEitherUserNeedsIt) {
    struct Case {
        const char* what;
        ULONG array;  // property 103 as stored
        ULONG echo;   // property 100, offset 8
        bool writeEcho;
        ULONG value;
        bool ok;
        int switchSet;  // -1: no SET of 111
    } cases[] = {
        {"echo on", 0, 0, true, 1, true, 1},
        {"echo off, array on", 1, 1, true, 0, true, -1},
        {"echo off, array off", 0, 1, true, 0, true, 0},
        {"array off, echo on", 1, 1, false, 0, true, -1},
        {"array off, echo off", 1, 0, false, 0, true, 0},
    };
    for (const Case& c : cases) {
        Put<ULONG>(103, 0, 4, 0, c.array);
        Put<ULONG>(100, 0, 40, 8, c.echo);
        records.erase({111, 0});
        ULONG value = c.value;
        BOOL ok = c.writeEcho ? AccessEchoCancellation(KSPROPSETID_LxAudio, &record, TRUE, &value)
                              : AccessMicrophoneArray(KSPROPSETID_LxAudio, &record, TRUE, &value);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.switchSet < 0) {
            EXPECT_EQ(records.count({111, 0}), 0u) << c.what;
        } else {
            ASSERT_EQ(records.count({111, 0}), 1u) << c.what;
            EXPECT_EQ(Stored<ULONG>(111, 0, 0), static_cast<ULONG>(c.switchSet)) << c.what;
        }
    }
    records.erase({100, 0});
    records.erase({111, 0});
    ULONG off = 0;
    EXPECT_FALSE(SetMicrophoneProcessing(KSPROPSETID_LxAudio, &record, off));
    EXPECT_EQ(records.count({111, 0}), 0u);
}

TEST_F(AccessorTest, TheVirtualSpeakerEnableIsMirroredIntoTheChannelSwaps) {
    std::vector<BYTE> swaps = {1, 0, 1, 1, 1, 1};
    records[{35, 0}] = swaps;
    ULONG enable = 1;
    ASSERT_TRUE(AccessVirtualSpeakerEnable(KSPROPSETID_LxAudio, &record, TRUE, &enable));
    swaps[1] = 1;
    EXPECT_EQ(records[std::make_pair(35ul, 0ul)], swaps);
    EXPECT_EQ(Stored<ULONG>(10, 8, 4), 3u);
    EXPECT_EQ(Stored<BYTE>(10, 8, 8), 1);
    ULONG back = 0;
    ASSERT_TRUE(AccessVirtualSpeakerEnable(KSPROPSETID_LxAudio, &record, FALSE, &back));
    EXPECT_EQ(back, 1u);
}

TEST_F(AccessorTest, TheKernLibHeadphoneIsSwitchedOnlyForHeadphones) {
    Put<ULONG>(62, 0, 8, 0, 0);
    for (ULONG config : {6u, 1u}) {
        Put<ULONG>(4, 0, 12, 4, config);
        ULONG enable = 1;
        EXPECT_EQ(AccessKernLibHeadphoneEnable(KSPROPSETID_LxAudio, &record, TRUE, &enable), config == 1);
        EXPECT_EQ(Stored<ULONG>(62, 0, 0), config == 1 ? 1u : 0u);
    }
}

}  // namespace
