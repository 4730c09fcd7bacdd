// The equalizer's mode numbers as the names the status panel and the
// equalizer page show.
#include "SoundEffectInstance.h"

#include <gtest/gtest.h>

namespace {

// Checks that each equalizer mode number from 0 to 11 gives its fixed name, that other numbers
// give USER DEFINE with the call still succeeding, and that the names come from one shared
// instance.
TEST(SoundEffectInstanceTest, EveryModeHasItsNameAndAnyOtherIsUserDefine) {
    const struct {
        int mode;
        const wchar_t* name;
    } cases[] = {{0, L"DEFAULT"},      {1, L"BASS"},         {2, L"DANCE"},
                 {3, L"TREBLE"},       {4, L"OPERA"},        {5, L"ROCK"},
                 {6, L"SOFT ROCK"},    {7, L"JAZZ"},         {8, L"METAL"},
                 {9, L"RAP"},          {10, L"CLASSIC"},     {11, L"HEAVY METAL"},
                 {12, L"USER DEFINE"}, {-1, L"USER DEFINE"}, {0x7FFFFFFF, L"USER DEFINE"}};
    CSoundEffectInstance* pInstance = CSoundEffectInstance::GetInstance();
    for (const auto& c : cases) {
        // Starting with other text shows that the name is replaced and not appended to.
        CString name = L"left over";
        EXPECT_TRUE(pInstance->GetPresetName(c.mode, &name)) << c.mode;
        EXPECT_STREQ(name.GetString(), c.name) << c.mode;
    }
    CString userDefine;
    pInstance->GetUserDefineName(&userDefine);
    EXPECT_STREQ(userDefine.GetString(), L"USER DEFINE");
}

TEST(SoundEffectInstanceTest, OneInstancePerProcess) {
    // Two calls must return the same address, so callers share one object.
    EXPECT_EQ(CSoundEffectInstance::GetInstance(), CSoundEffectInstance::GetInstance());
}

}  // namespace
