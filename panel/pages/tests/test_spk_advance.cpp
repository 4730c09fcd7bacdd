// The channel levels and the channel map through the facade and the device
// library, linked into the test, against a card host in the test whose
// driver keeps the speaker configuration and the level record.
#include "fake_card_fixture.h"

#include "SpkAdvanceFunc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Runs CSpkAdvanceFunc against a simulated driver that keeps a speaker configuration and a record
// of levels. A test sets the driver's values through the helpers, calls Reload so that the object
// picks them up, then compares the object's view with what the driver holds. Driver answers
// property requests from the same fields the helpers use, so both sides take one lock. Writes are
// counted, which lets the tests tell a skipped write from one that stored the same value.
constexpr ULONG kPropertyLevels = 3;
constexpr ULONG kPropertySpeaker = 4;

class SpkAdvanceTest : public FakeCardFixture {
protected:
    void SetUp() override {
        // The base fixture must be set up first, because the facade is asked for its audio object
        // right after.
        FakeCardFixture::SetUp();
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
    }

    // The identification, the speaker record (configuration at offset 4)
    // and the level record (eight 16.16 levels) it keeps; other GETs read
    // zeros and other SETs are taken.
    int32_t Driver(CFakeCardHost::Ioctl& r) override {
        KSPROPERTY p;
        if (!PropertyOf(r, &p)) {
            return kStatusInvalidParameter;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Identification requests are answered first, so the branches below see only the remaining
        // properties.
        if (AnswerIdentification(p, r)) {
            return 0;
        }
        // Only a read with a 12-byte buffer gets the configuration; a read of another size falls
        // through to the zero fill at the end.
        if (p.Id == kPropertySpeaker && p.Flags == KSPROPERTY_TYPE_GET && r.output.size() == 12) {
            r.output.assign(12, 0);
            std::memcpy(r.output.data() + 4, &m_nSpeakerConfig, 4);
            return 0;
        }
        // The size must match the whole array of ten LONGs, 40 bytes, though the tests use only
        // the first eight entries.
        if (p.Id == kPropertyLevels && r.output.size() == sizeof(m_levels)) {
            if (p.Flags == KSPROPERTY_TYPE_SET) {
                // For a set request the incoming record is in the output buffer, so it is copied
                // from there.
                std::memcpy(m_levels, r.output.data(), sizeof(m_levels));
                ++m_nLevelSets;
                return 0;
            }
            // Refusal affects reads only; a set has already returned above, so an unwanted write
            // would still be counted.
            if (m_bRefuseLevels) {
                return kStatusInvalidParameter;
            }
            r.output.assign(reinterpret_cast<BYTE*>(m_levels), reinterpret_cast<BYTE*>(m_levels) + sizeof(m_levels));
            return 0;
        }
        if (p.Flags == KSPROPERTY_TYPE_GET) {
            r.output.assign(r.output.size(), 0);
        }
        return 0;
    }

    void SetSpeakerConfig(ULONG config) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_nSpeakerConfig = config;
    }
    void SetDeviceLevelDb(int channel, LONG db) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_levels[channel] = db * 65536;
    }
    LONG DeviceLevelDb(int channel) {
        std::lock_guard<std::mutex> guard(m_lock);
        // The division drops any fraction toward zero, so the result is in whole dB.
        return m_levels[channel] / 65536;
    }
    void RefuseLevels() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bRefuseLevels = true;
    }
    int LevelSets() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_nLevelSets;
    }

    static std::vector<int> Map(const CSpkAdvanceFunc& spk) {
        const int* map = spk.GetChannelMap();
        // Copies the entries, so a map taken earlier can be compared after another Reload.
        return std::vector<int>(map, map + CSpkAdvanceFunc::CHANNELS);
    }

private:
    std::mutex m_lock;
    ULONG m_nSpeakerConfig = 0;
    LONG m_levels[10] = {};
    int m_nLevelSets = 0;
    bool m_bRefuseLevels = false;
};

TEST_F(SpkAdvanceTest, EachSpeakerConfigurationGivesItsChannels) {
    struct Case {
        ULONG config;
        std::vector<int> map;
        int count;
    } cases[] = {
        {6, {0, 1, 2, 3, 4, 5, -1, -1}, 6},
        {20, {0, 1, 3, -1, -1, -1, -1, -1}, 3},
        {1, {0, 1, -1, -1, -1, -1, -1, -1}, 2},
        {3, {0, 1, 4, 5, -1, -1, -1, -1}, 4},
        {5, {0, 1, 4, 5, -1, -1, -1, -1}, 4},
        {4, {0, 1, -1, -1, -1, -1, -1, -1}, 2},
        {0x140004, {0, 1, -1, -1, -1, -1, -1, -1}, 2},
        {7, {0, 1, 2, 3, 4, 5, 6, 7}, 8},
    };
    // The map packs the channel numbers to the front and fills up with -1: configuration 20 gives
    // 0, 1, 3 and a count of 3. 0x140004 gives the same map as 4, so its upper word makes no
    // difference.
    for (const Case& c : cases) {
        CSpkAdvanceFunc spk;
        SetSpeakerConfig(c.config);
        spk.Reload();
        EXPECT_EQ(Map(spk), c.map) << c.config;
        EXPECT_EQ(spk.GetChannelCount(), c.count) << c.config;
        for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
            const bool listed = std::find(c.map.begin(), c.map.end(), channel) != c.map.end();
            // The presence flags are indexed by channel number, not by position in the map: for
            // configuration 3, flags 4 and 5 are set although those channels stand at positions 2
            // and 3.
            EXPECT_EQ(spk.m_bPresent[channel] != FALSE, listed) << c.config << " channel " << channel;
        }
    }
}

TEST_F(SpkAdvanceTest, AConfigurationWithNoLayoutKeepsTheMap) {
    CSpkAdvanceFunc spk;
    EXPECT_EQ(spk.GetChannelCount(), 0);
    SetSpeakerConfig(6);
    spk.Reload();
    const std::vector<int> six = Map(spk);
    // 0x114 has the low byte of configuration 20 but no layout, so the low byte alone does not
    // decide.
    for (ULONG config : {2u, 0u, 0x114u, 8u}) {
        SetSpeakerConfig(config);
        spk.Reload();
        EXPECT_EQ(Map(spk), six) << config;
        EXPECT_EQ(spk.GetChannelCount(), 6) << config;
    }
}

TEST_F(SpkAdvanceTest, LevelsReadNoLowerThanTheFloor) {
    SetDeviceLevelDb(0, -60);
    SetDeviceLevelDb(1, -40);
    SetDeviceLevelDb(2, -39);
    SetDeviceLevelDb(3, 12);
    SetDeviceLevelDb(4, -3);
    SetSpeakerConfig(7);
    CSpkAdvanceFunc spk;
    spk.Reload();
    // -60 is raised to the floor of -40, while -39 just above it stays. Channels 5 to 7 were not
    // set and read 0.
    const int expected[CSpkAdvanceFunc::CHANNELS] = {-40, -40, -39, 12, -3, 0, 0, 0};
    for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
        EXPECT_EQ(spk.GetLevelDb(channel), expected[channel]) << channel;
        EXPECT_EQ(spk.m_nLevels[channel], expected[channel] * 65536) << channel;
    }
}

TEST_F(SpkAdvanceTest, SettingTheFloorSendsOffAndWritesEveryChannel) {
    for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
        // Each channel gets a value of its own, from -4 to 3 dB, so a level written to the wrong
        // channel shows.
        SetDeviceLevelDb(channel, channel - 4);
    }
    // Read as the floor, so written back as off.
    SetDeviceLevelDb(6, -60);
    CSpkAdvanceFunc spk;
    spk.Reload();
    struct Case {
        int db;
        LONG sent;
    } cases[] = {{-40, -96}, {-41, -96}, {-39, -39}, {0, 0}, {6, 6}};
    for (const Case& c : cases) {
        // The count is taken as a difference because it keeps growing from case to case.
        const int setsBefore = LevelSets();
        spk.SetLevelDb(2, c.db);
        EXPECT_EQ(LevelSets() - setsBefore, CSpkAdvanceFunc::CHANNELS) << c.db;
        EXPECT_EQ(DeviceLevelDb(2), c.sent) << c.db;
        // Right after setting, the object reports the -96 it sent; the floor of -40 applies when
        // levels are read from the device.
        EXPECT_EQ(spk.GetLevelDb(2), c.sent) << c.db;
        for (int channel : {0, 1, 3, 7}) {
            EXPECT_EQ(DeviceLevelDb(channel), channel - 4) << c.db << " channel " << channel;
        }
        // The device's -60 was read as -40, and writing every channel back turns that into off.
        EXPECT_EQ(DeviceLevelDb(6), -96) << c.db;
    }
}

TEST_F(SpkAdvanceTest, ResetSendsNothingWhenTheLevelsCannotBeRead) {
    for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
        SetDeviceLevelDb(channel, -10);
    }
    CSpkAdvanceFunc spk;
    spk.Reload();
    // Refusal starts after Reload, so the object already holds -10 and the failed read in
    // ResetLevels must leave that in place.
    RefuseLevels();
    spk.ResetLevels();
    EXPECT_EQ(LevelSets(), 0);
    EXPECT_EQ(spk.GetLevelDb(5), -10);
}

TEST_F(SpkAdvanceTest, ResetZeroesEveryLevel) {
    for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
        SetDeviceLevelDb(channel, -10);
    }
    CSpkAdvanceFunc spk;
    spk.Reload();
    spk.ResetLevels();
    for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
        EXPECT_EQ(DeviceLevelDb(channel), 0) << channel;
        EXPECT_EQ(spk.GetLevelDb(channel), 0) << channel;
    }
}

TEST(SpkAdvanceNames, EachChannelHasItsLabel) {
    const wchar_t* names[] = {L"LEFT", L"RIGHT", L"CENTER", L"WOOFER", L"Ls", L"Rs", L"Lb", L"Rb"};
    CSpkAdvanceFunc spk;
    CString name;
    for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
        spk.GetChannelName(&name, channel);
        EXPECT_EQ(name, names[channel]) << channel;
    }
    // The string still holds the last label, Rb, so this shows that a channel past the end clears
    // it.
    spk.GetChannelName(&name, 8);
    EXPECT_EQ(name, L"");
}

}  // namespace
