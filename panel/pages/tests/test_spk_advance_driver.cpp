// The channel levels and the channel map against the real driver: the device
// library linked into the test and registered here, the card host started
// by the test's fixture, the driver's values read back through the facade.
#include "SpkAdvanceFunc.h"
#include "driver_host_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class SpkAdvanceDriverTest : public DriverHostFixture {
protected:
    int DriverLevel(int channel) {
        int level = 1000;
        EXPECT_TRUE(facade->GetChannelLevel(channel, &level)) << channel;
        return level;
    }
};

TEST_F(SpkAdvanceDriverTest, TheDriversLayoutGivesTheChannelMap) {
    CSpkAdvanceFunc spk;
    const struct {
        int config;
        std::vector<int> map;
    } cases[] = {
        {6, {0, 1, 2, 3, 4, 5, -1, -1}}, {3, {0, 1, 4, 5, -1, -1, -1, -1}}, {4, {0, 1, -1, -1, -1, -1, -1, -1}}};
    for (const auto& c : cases) {
        ASSERT_TRUE(facade->SetSpeakerConfig(c.config)) << c.config;
        spk.Reload();
        const int* map = spk.GetChannelMap();
        EXPECT_EQ(std::vector<int>(map, map + CSpkAdvanceFunc::CHANNELS), c.map) << c.config;
    }
}

TEST_F(SpkAdvanceDriverTest, LevelsReachTheDriverAndTheFloorTurnsAChannelOff) {
    CSpkAdvanceFunc spk;
    spk.Reload();
    spk.SetLevelDb(3, -12);
    spk.SetLevelDb(2, -40);
    EXPECT_EQ(DriverLevel(3), -12);
    EXPECT_EQ(DriverLevel(2), -96);
    spk.Reload();
    EXPECT_EQ(spk.GetLevelDb(2), -40);
    EXPECT_EQ(spk.GetLevelDb(3), -12);
    spk.ResetLevels();
    for (int channel = 0; channel < CSpkAdvanceFunc::CHANNELS; ++channel) {
        EXPECT_EQ(DriverLevel(channel), 0) << channel;
    }
}

}  // namespace
