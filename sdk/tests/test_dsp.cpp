// The karaoke effect chain against the real driver on a board with the DSP:
// its setters reach the parameter words of both DSP instances.
#include "LxAudio.h"
#include "device/lxdevice.h"
#include "transport/kstransport.h"

#include <win/devio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The DSP's parameter words as the card holds them, by slot.
std::map<ULONG, ULONG> DspParameters() {
    std::map<ULONG, ULONG> words;
    EXPECT_EQ(win::DspParametersForTest(&words), 0);
    return words;
}

// The card host of the fixture, instance 0 and its hub.
struct Card {
    Card() {
        const char* runDir = std::getenv("TIVEOX_DRIVER_RUN_DIR");
        EXPECT_NE(runDir, nullptr) << "the fixture names the card host's run folder";
        win::CardHostSettings settings;
        settings.address = "127.0.0.1";
        settings.portFile = std::string(runDir != nullptr ? runDir : "") + "\\port";
        settings.secretFile = std::string(runDir != nullptr ? runDir : "") + "\\secret";
        win::UseCardHost(settings);
        device = new CLxDevice;
        device->AddRef();
        EXPECT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
        if (category != nullptr) {
            EXPECT_EQ(category->GetInstance(0, &instance), S_OK);
        }
        if (instance != nullptr) {
            EXPECT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
        }
    }
    ~Card() {
        for (IUnknown* object : std::vector<IUnknown*>{audio, instance, category, device}) {
            if (object != nullptr) {
                EXPECT_EQ(object->Release(), 0u);
            }
        }
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    CLxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    ILxDeviceInstance* instance = nullptr;
    ILxAudio* audio = nullptr;
};

// The chain's equalizer gain and high-pass filter reach the parameter words
// of both DSP instances; a band outside 1-10 leaves them as they were.
TEST(DspBoardTest, KaraokeChainSettersReachTheDspWords) {
    Card card;
    ASSERT_NE(card.audio, nullptr);
    ILxTiveoAudioEffect* chain = nullptr;
    ASSERT_EQ(card.audio->QueryInterface(IID_ILxTiveoAudioEffect, reinterpret_cast<void**>(&chain)), S_OK);
    constexpr ULONG kGain = 0x00031234;
    ASSERT_EQ(chain->SetEQ(2, 1, kGain), S_OK);
    std::map<ULONG, ULONG> words = DspParameters();
    EXPECT_EQ(words[12], kGain);  // band 0 gain, first instance
    EXPECT_EQ(words[95], kGain);  // and second
    ULONG value = 0;
    EXPECT_EQ(chain->GetEQ(2, 1, &value), S_OK);
    EXPECT_EQ(value, kGain);
    EXPECT_EQ(chain->SetEQ(2, 0, 7), E_FAIL);
    EXPECT_EQ(chain->SetEQ(2, 11, 7), E_FAIL);
    EXPECT_EQ(DspParameters(), words);

    ASSERT_EQ(chain->SetHPFAll(1, 300), S_OK);
    words = DspParameters();
    EXPECT_EQ(words[0x17D], 300u);
    EXPECT_EQ(words[0x181], 300u);
    EXPECT_EQ(words[0x169], 3u);
    EXPECT_EQ(words[0x16A], 4u);
    ULONG bypass = 0;
    ULONG frequency = 0;
    EXPECT_EQ(chain->GetHPFAll(&bypass, &frequency), S_OK);
    EXPECT_EQ(bypass, 1u);
    EXPECT_EQ(frequency, 300u);
    EXPECT_EQ(chain->Release(), 0u);
}

}  // namespace
