// The board features against the real driver on a board with the HDMI
// controller: the HDMI enable switches the controller's GPIO line; the XP
// mixer works the card's analog mixer.
#include "LxAudio.h"
#include "device/lxdevice.h"
#include "driverhost.h"
#include "mixer/mixer.h"
#include "transport/kstransport.h"

#include <win/devio.h>
#include <win/machine.h>
#include <win/mixer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kMachineGpioLevels = 6;

// The GPIO output latch (register 0xA6) as the card holds it.
bool GpioLatch(USHORT* latch) {
    std::vector<BYTE> data;
    if (win::MachineRequestForTest(kMachineGpioLevels, 0, 0, &data) != 0 || data.size() < 4) {
        return false;
    }
    std::memcpy(latch, data.data() + 2, sizeof(*latch));
    return true;
}

// The two channels of the speakers' volume as the card's analog mixer (the
// one with the recording sources) holds them, read through a handle of its own.
bool MasterChannels(DWORD channels[2]) {
    bool read = false;
    for (UINT i = 0; i < win::mixerGetNumDevs() && !read; ++i) {
        HMIXER mixer = nullptr;
        MIXERLINEA line{};
        if (win::mixerOpen(&mixer, i, 0, 0, MIXER_OBJECTF_MIXER) != MMSYSERR_NOERROR) {
            continue;
        }
        if (FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, &line) &&
            FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 0, &line)) {
            MIXERCONTROLA volume{};
            MIXERLINECONTROLSA query{sizeof(query),  line.dwLineID, {MIXERCONTROL_CONTROLTYPE_VOLUME}, 1,
                                     sizeof(volume), &volume};
            MIXERCONTROLDETAILS_UNSIGNED values[2]{};
            MIXERCONTROLDETAILS details{sizeof(details), 0, 2, {nullptr}, sizeof(values[0]), values};
            if (win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &query,
                                           MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) ==
                MMSYSERR_NOERROR) {
                details.dwControlID = volume.dwControlID;
                read = win::mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &details,
                                                    MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) ==
                       MMSYSERR_NOERROR;
                channels[0] = values[0].dwValue;
                channels[1] = values[1].dwValue;
            }
        }
        CloseMixerHandle(&mixer);
    }
    return read;
}

class HdmiBoardTest : public DriverHostTest {};

TEST_F(HdmiBoardTest, TheHdmiEnableReachesTheControllersLine) {
    ILxAudio* audio = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    ILxHDMICtrl* hdmi = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxHDMICtrl, reinterpret_cast<void**>(&hdmi)), S_OK);

    // Line 0 of the latch is low while HDMI is on, high while it is off.
    for (ULONG enable : {1u, 0u, 1u}) {
        ASSERT_EQ(hdmi->SetHDMICtrlEnable(enable), S_OK) << enable;
        USHORT latch = 0;
        ASSERT_TRUE(GpioLatch(&latch));
        EXPECT_EQ(latch & 1, enable == 0 ? 1 : 0) << enable;
        ULONG read = 7;
        EXPECT_EQ(hdmi->GetHDMICtrlEnable(&read), S_OK);
        EXPECT_EQ(read, enable);
    }
    ULONG status = 0;
    EXPECT_EQ(hdmi->GetHDMIStatus2(&status), S_OK);
    for (IUnknown* object : std::vector<IUnknown*>{hdmi, audio}) {
        EXPECT_EQ(object->Release(), 0u);
    }
}

// The XP mixer opens the card's analog mixer once, moves the master node's
// channels and puts them back, and selects the microphone on the recording
// multiplexer.
class XPMixerBoardTest : public DriverHostTest {};

TEST_F(XPMixerBoardTest, TheXPMixerWorksTheCardsAnalogMixer) {
    ILxAudio* audio = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    ILxMixer* hub = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxMixer, reinterpret_cast<void**>(&hub)), S_OK);
    ILxXPMixer* xp = nullptr;
    ASSERT_EQ(hub->QueryInterface(IID_ILxXPMixer, reinterpret_cast<void**>(&xp)), S_OK);

    // Without an installation the card's interface has no friendly name:
    // the analog mixer is named by its product name.
    char name[256] = "";
    EXPECT_EQ(xp->GetMixerName(name), E_FAIL);
    for (UINT i = 0; i < win::mixerGetNumDevs() && name[0] == '\0'; ++i) {
        HMIXER candidate = nullptr;
        MIXERLINEA line{};
        MIXERCAPSA caps{};
        if (win::mixerOpen(&candidate, i, 0, 0, MIXER_OBJECTF_MIXER) == MMSYSERR_NOERROR &&
            FindMixerLine(candidate, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                          &line) &&
            win::mixerGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) {
            lstrcpynA(name, caps.szPname, sizeof(name));
        }
        CloseMixerHandle(&candidate);
    }
    ASSERT_NE(name[0], '\0');
    DWORD volume = 0;
    LONG balance = 0;
    EXPECT_EQ(xp->GetMasterVolume(&volume, &balance), E_FAIL);  // not open yet
    ASSERT_EQ(xp->Open(nullptr, name), S_OK);
    EXPECT_EQ(xp->Open(nullptr, name), E_FAIL);

    DWORD before[2] = {};
    ASSERT_TRUE(MasterChannels(before));
    ASSERT_EQ(xp->GetMasterVolume(&volume, &balance), S_OK);
    ASSERT_EQ(xp->SetMasterVolume(400, 75), S_OK);
    DWORD channels[2] = {};
    ASSERT_TRUE(MasterChannels(channels));
    EXPECT_EQ(channels[0], 200u);
    EXPECT_EQ(channels[1], 400u);
    ASSERT_EQ(xp->SetMasterVolume(volume, balance), S_OK);
    ASSERT_TRUE(MasterChannels(channels));
    EXPECT_EQ(channels[0], before[0]);
    EXPECT_EQ(channels[1], before[1]);

    // The line input records first; selecting moves the multiplexer to the
    // microphone, as a handle of the test's own sees it.
    HMIXER own = nullptr;
    ASSERT_TRUE(OpenMixerByName(&own, nullptr, name));
    MIXERLINEA lineIn{};
    ASSERT_TRUE(FindMixerLine(own, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_LINE, &lineIn));
    DWORD lineId = lineIn.dwLineID;
    ASSERT_TRUE(SelectRecordSourceLine(own, TRUE, &lineId));
    EXPECT_FALSE(AccessRecordMicrophone(own, FALSE));
    EXPECT_EQ(xp->SetRecordMicSelect(0), S_OK);
    EXPECT_TRUE(AccessRecordMicrophone(own, FALSE));
    DWORD selected = 0;
    EXPECT_EQ(xp->GetRecordMicSelect(&selected), S_OK);
    EXPECT_EQ(selected, 1u);
    CloseMixerHandle(&own);

    EXPECT_EQ(xp->Close(), S_OK);
    EXPECT_EQ(xp->GetMasterVolume(&volume, &balance), E_FAIL);
    for (IUnknown* object : std::vector<IUnknown*>{xp, hub, audio}) {
        EXPECT_EQ(object->Release(), 0u);
    }
}

}  // namespace
