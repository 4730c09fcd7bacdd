// The device library's objects against the card host running the real
// driver: the card is found through its analog topology filter and named
// from what the driver reports.
#include "driverhost.h"
#include "hosts_card.h"
#include "identification/identification.h"
#include "mixer/mixer.h"
#include "transport/kstransport.h"

#include <win/cfgmgr.h>
#include <win/devio.h>
#include <win/machine.h>
#include <win/mixer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UseDriverHost()) << "no card host with the driver runs: configure the Windows tree with "
                                        "TIVEOX_CARDHOST (scripts/test-windows does)";
        device = new CLxDevice;
        device->AddRef();
    }

    void TearDown() override {
        if (device != nullptr) {
            EXPECT_EQ(device->Release(), 0u);
        }
    }

    CLxDevice* device = nullptr;
};

// The transport finds the card by probing its device-info property, and a
// karaoke filter record and a named value make the round trip.
TEST_F(DriverTest, TheLibraryFindsTheCard) {
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A details[10]{};
    char ids[10][512]{};
    int count = 0;
    ASSERT_TRUE(KsEnumerateTopologyFilters(KSPROPSETID_LxAudio, details, ids[0], 512, 10, &count, FALSE));
    ASSERT_GE(count, 1);
    LxDevicePathRecord record{};
    ASSERT_TRUE(KsMakeDevicePathRecord(details[0], &record));
    EXPECT_TRUE(KsProbeDevice(KSPROPSETID_LxAudio, &record));

    ULONG filter[2] = {1, 240};
    EXPECT_TRUE(KsPropertySet(KSPROPSETID_LxAudio, &record, 1200, filter, sizeof(filter)));
    ULONG read[2] = {};
    EXPECT_TRUE(KsPropertyGet(KSPROPSETID_LxAudio, &record, 1200, read, sizeof(read)));
    EXPECT_EQ(read[0], 1u);
    EXPECT_EQ(read[1], 240u);

    ULONG value = 0x5150;
    EXPECT_TRUE(AccessDriverValue(KSPROPSETID_LxAudio, &record, TRUE, "LibraryTest", &value));
    value = 0;
    EXPECT_TRUE(AccessDriverValue(KSPROPSETID_LxAudio, &record, FALSE, "LibraryTest", &value));
    EXPECT_EQ(value, 0x5150u);
    for (auto* detail : details) {
        KsFreeDetailCopy(detail);
    }
}

TEST_F(DriverTest, InstanceZeroIsTheCardsAnalogFilterAndNamesTheCard) {
    auto start = std::chrono::steady_clock::now();
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("ms_to_instance_0", static_cast<int>(elapsed.count()));
    std::printf("from the device object to instance 0 with its monitors: %lld ms\n",
                static_cast<long long>(elapsed.count()));

    LxDevicePathRecord record{};
    ExpectTheHostsCard(instance, &record);
    EXPECT_EQ(record.cbSize, 4 + std::strlen(record.DevicePath) + 1);
    char text[512] = "";
    // The analog filter has no selector 10; the converter filter answers it.
    EXPECT_EQ(instance->GetInfoString10(text), E_FAIL);

    EXPECT_EQ(instance->Release(), 0u);
    EXPECT_EQ(category->Release(), 0u);
}

// The card's function is a device node under the PCI bus, with the driver's
// service and driver key; the machine has no USB audio device.
TEST_F(DriverTest, TheMachineListsTheCardsNodeWithItsDriver) {
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    char instanceId[512] = "";
    instance->GetHardwareId(instanceId);

    DEVINST node = 0;
    ASSERT_EQ(win::CM_Locate_DevNodeA(&node, instanceId, CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS) << instanceId;
    char text[256] = "";
    ULONG length = sizeof(text);
    EXPECT_EQ(win::CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_DRIVER, nullptr, text, &length, 0), CR_SUCCESS);
    EXPECT_STREQ(text, "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000");
    length = sizeof(text);
    EXPECT_EQ(win::CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_SERVICE, nullptr, text, &length, 0), CR_SUCCESS);
    EXPECT_STREQ(text, "TiveoX");
    DEVINST bus = 0;
    ASSERT_EQ(win::CM_Get_Parent(&bus, node, 0), CR_SUCCESS);
    length = sizeof(text);
    EXPECT_EQ(win::CM_Get_DevNode_Registry_PropertyA(bus, CM_DRP_DEVICEDESC, nullptr, text, &length, 0), CR_SUCCESS);
    EXPECT_STREQ(text, "PCI bus");
    // The card's function driver is not the USB audio class driver.
    EXPECT_EQ(instance->CheckUsbAudioService(), E_FAIL);
    // The installation recorded the version the driver reports, and the
    // card's WinMM mixer under its driver key.
    char version[1024] = "";
    EXPECT_EQ(instance->GetDriverVersion(version), S_OK);
    EXPECT_STREQ(version, "7.12.8.1794");
    char mixer[256] = "";
    EXPECT_TRUE(GetMixerNameOfDevice("VEN_1B00&DEV_7319", mixer, sizeof(mixer)));
    EXPECT_STREQ(mixer, "PCI Multimedia Audio Device");

    // Every USB category is empty.
    for (const GUID& usb :
         {LxGuid("28002989-7faf-4540-8997-9af69d8ed708"), LxGuid("b745305a-bd1e-4084-b7c4-f67b93155ba7"),
          LxGuid("642e27a4-bacd-4f93-9c62-04a254c39379")}) {
        ILxDeviceCategory* empty = nullptr;
        ASSERT_EQ(device->QueryInterface(usb, reinterpret_cast<void**>(&empty)), S_OK);
        int count = -1;
        EXPECT_EQ(empty->GetInstanceCount(&count), S_OK);
        EXPECT_EQ(count, 0);
        empty->Release();
    }
    EXPECT_EQ(instance->Release(), 0u);
    EXPECT_EQ(category->Release(), 0u);
}

constexpr ULONG kMachinePlugJack = 1;

TEST_F(DriverTest, APluggedJackReachesTheRegisteredWindowUntilRelease) {
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    NotifyWindow window;
    EXPECT_EQ(instance->RegisterNotifyWindow(window.hwnd), S_OK);

    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 1), 0);
    std::vector<WPARAM> got = window.WaitFor(MSG_JACK_NOTIFICATION);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_JACK_NOTIFICATION), 1) << got.size();

    EXPECT_EQ(instance->Release(), 0u);
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 0), 0);
    EXPECT_TRUE(window.Drain(5).empty());
    EXPECT_EQ(category->Release(), 0u);
}

constexpr ULONG kMachineRemoveCard = 17;
constexpr ULONG kMachineInsertCard = 18;

// Puts the card back however the test ends.
struct CardBack {
    ~CardBack() { win::MachineRequestForTest(kMachineInsertCard, 0, 0); }
};

// The card pulled while calls are in flight: every call fails cleanly or
// completes, setters post nothing, each Release ends within its bounded
// waits, and once the card is back a fresh category finds it.
TEST_F(DriverTest, ACardRemovedMidCallFailsCleanlyAndIsFoundAgainOnceBack) {
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    ILxAudio* audio = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    ILxSpeaker* speaker = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxSpeaker, reinterpret_cast<void**>(&speaker)), S_OK);
    NotifyWindow window;
    ASSERT_EQ(instance->RegisterNotifyWindow(window.hwnd), S_OK);
    window.Drain(1);

    CardBack back;
    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0};
    std::atomic<int> failed{0};
    std::atomic<int> other{0};
    std::thread caller([&] {
        while (!stop) {
            char name[64];
            HRESULT hr = instance->GetChipName(name);
            (hr == S_OK ? succeeded : hr == E_FAIL ? failed : other)++;
        }
    });
    const bool answered = testwait::WaitUntil([&] { return succeeded > 0; });
    const bool removed = answered && win::MachineRequestForTest(kMachineRemoveCard, 0, 0) == 0;
    const int failedBefore = failed;
    const bool refused = removed && testwait::WaitUntil([&] { return failed >= failedBefore + 3; });
    stop = true;
    caller.join();
    ASSERT_TRUE(answered) << "the card never answered";
    ASSERT_TRUE(removed);
    ASSERT_TRUE(refused) << "the calls did not fail once the card was gone";
    EXPECT_EQ(other, 0);

    char name[64] = "unchanged";
    EXPECT_EQ(instance->GetChipName(name), E_FAIL);
    EXPECT_STREQ(name, "unchanged");
    EXPECT_EQ(speaker->SetSpeakerConfig(6), E_FAIL);
    EXPECT_TRUE(window.Drain(3).empty());

    for (IUnknown* object : std::initializer_list<IUnknown*>{speaker, audio, instance, category}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }

    ASSERT_EQ(win::MachineRequestForTest(kMachineInsertCard, 0, 0), 0);
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    int count = 0;
    EXPECT_EQ(category->GetInstanceCount(&count), S_OK);
    EXPECT_GE(count, 1);
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    EXPECT_EQ(instance->GetChipName(name), S_OK);
    EXPECT_STREQ(name, "LXI7319");
    EXPECT_EQ(instance->Release(), 0u);
    EXPECT_EQ(category->Release(), 0u);
}

// The digital pair's topology filter has a mixer of its own: the analog one
// is the mixer with the recording sources.
HMIXER OpenAnalogMixer() {
    HMIXER mixer = nullptr;
    for (UINT i = 0; i < win::mixerGetNumDevs() && mixer == nullptr; ++i) {
        HMIXER candidate = nullptr;
        MIXERLINEA line{};
        if (win::mixerOpen(&candidate, i, 0, 0, MIXER_OBJECTF_MIXER) == MMSYSERR_NOERROR &&
            !FindMixerLine(candidate, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                           &line)) {
            CloseMixerHandle(&candidate);
        }
        mixer = candidate;
    }
    return mixer;
}

// Instance 0, its hub, and a window registered for its notifications.
class FeatureDriverTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
        ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
        ASSERT_EQ(instance->RegisterNotifyWindow(window.hwnd), S_OK);
        ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    }
    void TearDown() override {
        if (audio != nullptr) {
            EXPECT_EQ(audio->Release(), 0u);
        }
        if (instance != nullptr) {
            EXPECT_EQ(instance->Release(), 0u);
        }
        if (category != nullptr) {
            EXPECT_EQ(category->Release(), 0u);
        }
        DriverTest::TearDown();
    }

    ILxDeviceCategory* category = nullptr;
    ILxDeviceInstance* instance = nullptr;
    ILxAudio* audio = nullptr;
    NotifyWindow window;
};

TEST_F(FeatureDriverTest, TheHubCachesFeaturesAndRefusesUnansweredOnes) {
    ILxSpeaker* first = nullptr;
    ILxSpeaker* second = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxSpeaker, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(audio->QueryInterface(IID_ILxSpeaker, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(first, second);
    second->Release();
    // This driver has no handler for these ids.
    for (const IID* iid : {&IID_ILxKernLibHeadphone, &IID_ILx3DExtender, &IID_ILxDTSSurroundSpeaker}) {
        IUnknown* out = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(audio->QueryInterface(*iid, reinterpret_cast<void**>(&out)), E_FAIL);
        EXPECT_EQ(out, nullptr);
    }
    // The feature keeps working after the hub is gone.
    EXPECT_EQ(audio->Release(), 0u);
    audio = nullptr;
    ULONG config = 0;
    EXPECT_EQ(first->GetSpeakerConfig(&config), S_OK);
    EXPECT_NE(config, 0u);
    EXPECT_EQ(first->Release(), 0u);
}

// A sample-rate code moves the driver's output format, and a PCM digital
// output with it; a code without a rate changes nothing and posts nothing.
TEST_F(FeatureDriverTest, SampleRateCodesMoveTheOutputFormat) {
    // The driver's digital-output record: byte 0 is the output's code.
    LxDevicePathRecord path = {};
    ASSERT_EQ(instance->GetDeviceInterfaceDetail(&path), S_OK);
    BYTE record[12] = {};
    auto outputCode = [&] {
        EXPECT_TRUE(KsPropertyGet(KSPROPSETID_LxAudio, &path, 2, record, sizeof(record)));
        return record[0];
    };
    window.Queued();
    EXPECT_EQ(audio->SetSampleRate(16), S_OK);
    ULONG code = 0;
    EXPECT_EQ(audio->GetSampleRate(&code), S_OK);
    EXPECT_EQ(code, 16u);
    std::vector<WPARAM> got = window.Queued();
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_AUDIO_NOTIFICATION), 1);
    EXPECT_EQ(outputCode(), 64) << "PCM at 96 kHz";

    EXPECT_EQ(audio->SetSampleRate(12), S_OK);
    EXPECT_EQ(audio->GetSampleRate(&code), S_OK);
    EXPECT_EQ(code, 16u);
    EXPECT_TRUE(window.Queued().empty());
    EXPECT_EQ(audio->SetSampleRate(8), S_OK);
    EXPECT_EQ(audio->GetSampleRate(&code), S_OK);
    EXPECT_EQ(code, 8u);
    EXPECT_EQ(outputCode(), 1) << "PCM at 48 kHz again";
}

// A new speaker configuration is applied and stored and posted once; the
// same one again is applied only. 5.1 and stereo (which the library hands
// to DirectSound with its wide geometry) both make the round trip.
TEST_F(FeatureDriverTest, SpeakerConfigurationIsStoredAndPostedOnChange) {
    ILxSpeaker* speaker = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxSpeaker, reinterpret_cast<void**>(&speaker)), S_OK);
    ULONG before = 0;
    ASSERT_EQ(speaker->GetSpeakerConfig(&before), S_OK);
    window.Queued();
    ULONG previous = before;
    for (ULONG config : {before == 6 ? 5ul : 6ul, 4ul}) {
        EXPECT_EQ(speaker->SetSpeakerConfig(config), S_OK) << config;
        ULONG now = 0;
        EXPECT_EQ(speaker->GetSpeakerConfig(&now), S_OK);
        EXPECT_EQ(now, config);
        std::vector<WPARAM> got = window.Queued();
        EXPECT_EQ(std::count(got.begin(), got.end(), MSG_DEVICE_STATE_NOTIFICATION), config != previous ? 1 : 0)
            << config;
        previous = config;
        EXPECT_EQ(speaker->SetSpeakerConfig(config), S_OK);
        got = window.Queued();
        EXPECT_EQ(std::count(got.begin(), got.end(), MSG_DEVICE_STATE_NOTIFICATION), 0) << config;
    }
    EXPECT_EQ(speaker->SetSpeakerConfig(before), S_OK);
    EXPECT_EQ(speaker->Release(), 0u);
}

// Arguments outside what the driver's records hold are refused before
// anything reaches the card: its speaker settings stay as they were and
// nothing is posted.
TEST_F(FeatureDriverTest, BadArgumentsLeaveTheCardsSpeakerSettingsAlone) {
    ILxSpeaker* speaker = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxSpeaker, reinterpret_cast<void**>(&speaker)), S_OK);
    ILxVirtualSpeaker* virtualSpeaker = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxVirtualSpeaker, reinterpret_cast<void**>(&virtualSpeaker)), S_OK);
    auto settings = [&] {
        std::vector<LONG> values;
        ULONG config = 0;
        EXPECT_EQ(speaker->GetSpeakerConfig(&config), S_OK);
        values.push_back(LONG(config));
        for (LONG channel = 0; channel < 10; ++channel) {
            LONG level = 0;
            EXPECT_EQ(speaker->GetChannelLevel(channel, &level), S_OK) << channel;
            values.push_back(level);
        }
        return values;
    };
    const std::vector<LONG> before = settings();
    window.Queued();

    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(speaker->SetSpeakerConfig(0), E_FAIL);
    EXPECT_EQ(speaker->GetSpeakerConfig(nullptr), E_FAIL);
    for (const auto& [channel, level] : {std::pair{10L, 1L}, {-1L, 1L}, {0L, 32768L}, {0L, -32768L}}) {
        EXPECT_EQ(speaker->SetChannelLevel(channel, level), E_FAIL) << channel << " " << level;
    }
    for (LONG channel : {8L, -1L}) {
        EXPECT_EQ(speaker->SetChannelBassMode(channel, 1), E_FAIL) << channel;
    }
    EXPECT_EQ(virtualSpeaker->SetSpeakerPosition(0, 1.01f, 0, 0), E_FAIL);
    EXPECT_EQ(virtualSpeaker->SetSpeakerPosition(0, NAN, 0, 0), E_FAIL);
    EXPECT_EQ(virtualSpeaker->SetSpeakerPosition(8, 0, 0, 0), E_FAIL);
    EXPECT_EQ(virtualSpeaker->SetDistance(inf), E_FAIL);

    EXPECT_TRUE(window.Queued().empty());
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(virtualSpeaker->Release(), 0u);
    EXPECT_EQ(speaker->Release(), 0u);
}

// The karaoke switch reaches the driver's microphone effect and karaoke
// record and posts once to the registered window.
TEST_F(FeatureDriverTest, TheKaraokeSwitchReachesTheDriver) {
    ILxKaraoke* karaoke = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxKaraoke, reinterpret_cast<void**>(&karaoke)), S_OK);
    window.Queued();
    for (ULONG want : {1ul, 0ul}) {
        EXPECT_EQ(karaoke->SetKaraokeEnable(want), S_OK);
        std::vector<WPARAM> got = window.Queued();
        EXPECT_EQ(std::count(got.begin(), got.end(), MSG_KARAOKE_NOTIFICATION), 1) << want;
        ULONG value = 2;
        EXPECT_EQ(karaoke->GetKaraokeEnable(&value), S_OK);
        EXPECT_EQ(value, want);
    }
    EXPECT_EQ(karaoke->Release(), 0u);
}

// Switching a microphone effect on makes the microphone the recording
// source on the driver's multiplexer; switching it off leaves the source.
TEST_F(FeatureDriverTest, TheMicrophoneEffectMovesTheDriversRecordSelector) {
    HMIXER mixer = OpenAnalogMixer();
    ASSERT_NE(mixer, nullptr);
    MIXERLINEA lineIn{};
    ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_LINE, &lineIn));
    DWORD lineId = lineIn.dwLineID;
    ASSERT_TRUE(SelectRecordSourceLine(mixer, TRUE, &lineId));
    EXPECT_FALSE(AccessRecordMicrophone(mixer, FALSE));
    CloseMixerHandle(&mixer);

    ILxKaraoke* karaoke = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxKaraoke, reinterpret_cast<void**>(&karaoke)), S_OK);
    EXPECT_EQ(karaoke->SetMicEffectEnable(0), S_OK);
    mixer = OpenAnalogMixer();
    ASSERT_NE(mixer, nullptr);
    EXPECT_FALSE(AccessRecordMicrophone(mixer, FALSE)) << "switching off leaves the line input";
    CloseMixerHandle(&mixer);
    EXPECT_EQ(karaoke->SetMicEffectEnable(1), S_OK);
    mixer = OpenAnalogMixer();
    ASSERT_NE(mixer, nullptr);
    EXPECT_TRUE(AccessRecordMicrophone(mixer, FALSE)) << "the microphone records";
    EXPECT_EQ(karaoke->SetMicEffectEnable(0), S_OK);
    EXPECT_EQ(karaoke->Release(), 0u);
    lineId = lineIn.dwLineID;
    EXPECT_TRUE(SelectRecordSourceLine(mixer, TRUE, &lineId));
    CloseMixerHandle(&mixer);
}

// The card's mixer as the seam makes it from the analog topology filter:
// the speakers with the master volume, the recording sources behind the
// recording-source multiplexer, the microphone among them.
TEST_F(FeatureDriverTest, TheCardMixerComesFromTheTopologyFilter) {
    HMIXER mixer = OpenAnalogMixer();
    ASSERT_NE(mixer, nullptr);
    MIXERLINEA speakers{};
    ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 0, &speakers));
    MIXERCONTROLA volume{};
    MIXERLINECONTROLSA query{sizeof(query), speakers.dwLineID, {MIXERCONTROL_CONTROLTYPE_VOLUME}, 1, sizeof(volume),
                             &volume};
    ASSERT_EQ(win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &query,
                                         MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MMSYSERR_NOERROR);
    EXPECT_STREQ(volume.szName, "Master Volume");
    MIXERLINEA mic{};
    EXPECT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, &mic));
    DWORD count = 0;
    EXPECT_TRUE(GetConnectionCount(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, &count));
    EXPECT_GE(count, 2u);
    // The line input's recording path carries the monitoring switch, by full and short name.
    MIXERLINEA lineIn{};
    ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_LINE, &lineIn));
    std::vector<MIXERCONTROLA> controls(lineIn.cControls);
    MIXERLINECONTROLSA all{sizeof(all), lineIn.dwLineID, {0}, lineIn.cControls, sizeof(MIXERCONTROLA), controls.data()};
    ASSERT_EQ(win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &all,
                                         MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL),
              MMSYSERR_NOERROR);
    auto monitoring = std::find_if(controls.begin(), controls.end(),
                                   [](const MIXERCONTROLA& c) { return std::string(c.szName) == "Monitoring"; });
    ASSERT_NE(monitoring, controls.end());
    EXPECT_STREQ(monitoring->szShortName, "Monitoring");
    EXPECT_EQ(monitoring->dwControlType, static_cast<DWORD>(MIXERCONTROL_CONTROLTYPE_ONOFF));
    CloseMixerHandle(&mixer);
}

// The driver's topology nodes take what the mixer routines set, per channel,
// and a fresh handle reads the raw values back without drift.
TEST_F(FeatureDriverTest, TheDriversNodesTakeTheMixerRoutinesValues) {
    HMIXER mixer = OpenAnalogMixer();
    ASSERT_NE(mixer, nullptr);
    // 400 sits in the node's lowest step; 40000 moves it well away from there.
    struct Master {
        DWORD value;
        LONG balance;
        DWORD left;
        DWORD right;
    };
    DWORD value = 0;
    LONG balance = 0;
    MIXERCONTROLDETAILS_UNSIGNED channels[2]{};
    MIXERCONTROLDETAILS details{};
    for (const Master& m : {Master{400, 75, 200, 400}, Master{40000, 25, 40000, 20000}}) {
        value = m.value;
        balance = m.balance;
        ASSERT_TRUE(AccessMasterVolume(mixer, TRUE, &value, &balance));
        CloseMixerHandle(&mixer);

        mixer = OpenAnalogMixer();
        ASSERT_NE(mixer, nullptr);
        MIXERLINEA speakers{};
        ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 0, &speakers));
        MIXERCONTROLA volume{};
        MIXERLINECONTROLSA query{sizeof(query), speakers.dwLineID, {MIXERCONTROL_CONTROLTYPE_VOLUME}, 1, sizeof(volume),
                                 &volume};
        ASSERT_EQ(win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &query,
                                             MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
                  MMSYSERR_NOERROR);
        details = {sizeof(details), volume.dwControlID, 2, {nullptr}, sizeof(channels[0]), channels};
        ASSERT_EQ(win::mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &details,
                                               MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(channels[0].dwValue, m.left);
        EXPECT_EQ(channels[1].dwValue, m.right);
        value = 0;
        balance = 0;
        ASSERT_TRUE(AccessMasterVolume(mixer, FALSE, &value, &balance));
        EXPECT_EQ(value, m.value);
        EXPECT_EQ(balance, m.balance);
    }

    // 25 is the top of the line scale: the control's maximum, and 25 again.
    MIXERLINEA lineIn{};
    ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_LINE, &lineIn));
    value = 25;
    balance = 50;
    ASSERT_TRUE(AccessLineVolume(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_LINE, TRUE,
                                 &value, &balance));
    MIXERCONTROLA lineVolume{};
    MIXERLINECONTROLSA query{sizeof(query),      lineIn.dwLineID, {MIXERCONTROL_CONTROLTYPE_VOLUME}, 1,
                             sizeof(lineVolume), &lineVolume};
    ASSERT_EQ(win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &query,
                                         MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MMSYSERR_NOERROR);
    details = {sizeof(details), lineVolume.dwControlID, 1, {nullptr}, sizeof(channels[0]), channels};
    ASSERT_EQ(win::mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &details,
                                           MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE),
              MMSYSERR_NOERROR);
    EXPECT_EQ(channels[0].dwValue, lineVolume.Bounds.dwMaximum);
    value = 0;
    ASSERT_TRUE(AccessLineVolume(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_LINE, FALSE,
                                 &value, &balance));
    EXPECT_EQ(value, 25u);

    // The master mute, both ways.
    for (BOOL want : {TRUE, FALSE}) {
        BOOL mute = want;
        EXPECT_TRUE(AccessMasterMute(mixer, TRUE, &mute));
        mute = !want;
        EXPECT_TRUE(AccessMasterMute(mixer, FALSE, &mute));
        EXPECT_EQ(mute, want);
    }
    CloseMixerHandle(&mixer);
}

// Every control value of the system's own mixers, read through the
// system's WinMM (which knows no card), after the count of its mixers.
std::vector<DWORD> SystemMixerValues() {
    std::vector<DWORD> values;
    const UINT count = ::mixerGetNumDevs();
    values.push_back(count);
    auto collect = [&values](HMIXER mixer, const MIXERLINEA& line) {
        if (line.cControls == 0) {
            return;
        }
        std::vector<MIXERCONTROLA> controls(line.cControls);
        MIXERLINECONTROLSA all{sizeof(all), line.dwLineID, {0}, line.cControls, sizeof(MIXERCONTROLA), controls.data()};
        if (::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &all,
                                    MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL) != MMSYSERR_NOERROR) {
            return;
        }
        for (const MIXERCONTROLA& control : controls) {
            const DWORD channels = (control.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : line.cChannels;
            const DWORD items = (control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? control.cMultipleItems : 1;
            std::vector<MIXERCONTROLDETAILS_UNSIGNED> got(std::max<DWORD>(channels * items, 1));
            MIXERCONTROLDETAILS details{
                sizeof(details), control.dwControlID, channels, {nullptr}, sizeof(MIXERCONTROLDETAILS_UNSIGNED),
                got.data()};
            details.cMultipleItems = (control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? items : 0;
            if (::mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &details,
                                          MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR) {
                for (const MIXERCONTROLDETAILS_UNSIGNED& v : got) {
                    values.push_back(v.dwValue);
                }
            }
        }
    };
    for (UINT m = 0; m < count; ++m) {
        HMIXER mixer = nullptr;
        MIXERCAPSA caps{};
        if (::mixerGetDevCapsA(m, &caps, sizeof(caps)) != MMSYSERR_NOERROR ||
            ::mixerOpen(&mixer, m, 0, 0, MIXER_OBJECTF_MIXER) != MMSYSERR_NOERROR) {
            continue;
        }
        for (DWORD d = 0; d < caps.cDestinations; ++d) {
            MIXERLINEA destination{};
            destination.cbStruct = sizeof(destination);
            destination.dwDestination = d;
            if (::mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(mixer), &destination,
                                    MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION) != MMSYSERR_NOERROR) {
                continue;
            }
            collect(mixer, destination);
            for (DWORD s = 0; s < destination.cConnections; ++s) {
                MIXERLINEA source{};
                source.cbStruct = sizeof(source);
                source.dwDestination = d;
                source.dwSource = s;
                if (::mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(mixer), &source,
                                        MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) == MMSYSERR_NOERROR) {
                    collect(mixer, source);
                }
            }
        }
        ::mixerClose(mixer);
    }
    return values;
}

// The mixer routines work the card's mixer only: the system's own mixers
// keep every value while the card's master volume and recording source move.
TEST_F(FeatureDriverTest, TheSystemsOwnMixersKeepTheirValues) {
    const std::vector<DWORD> system = SystemMixerValues();
    HMIXER mixer = OpenAnalogMixer();
    ASSERT_NE(mixer, nullptr);
    DWORD original = 0;
    LONG originalBalance = 0;
    ASSERT_TRUE(AccessMasterVolume(mixer, FALSE, &original, &originalBalance));
    DWORD volume = 400;
    LONG balance = 75;
    EXPECT_TRUE(AccessMasterVolume(mixer, TRUE, &volume, &balance));
    EXPECT_TRUE(AccessMasterVolume(mixer, TRUE, &original, &originalBalance));
    BOOL mute = TRUE;
    EXPECT_TRUE(AccessMasterMute(mixer, TRUE, &mute));
    mute = FALSE;
    EXPECT_TRUE(AccessMasterMute(mixer, TRUE, &mute));
    CloseMixerHandle(&mixer);
    EXPECT_TRUE(SelectMicrophoneRecordSource());
    EXPECT_EQ(SystemMixerValues(), system) << "the system's own mixers changed";
}

// The on/off value of the analog filter's node named `name`, asked of the
// driver through the filter itself.
bool DriverNodeSwitch(const char* path, const char* name, BOOL* on) {
    struct NodeRequest {
        KSPROPERTY Property;
        ULONG NodeId;
        ULONG Reserved;
        LONG Channel;
        ULONG Reserved2;
    };
    constexpr GUID kTopologySet = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
    constexpr GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    constexpr ULONG kTopologyName = 3;
    constexpr ULONG kAudioAgc = 21;
    constexpr ULONG kTopologyNode = 0x10000000;
    const HANDLE filter =
        win::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (filter == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool found = false;
    for (ULONG node = 0; node < 79 && !found; ++node) {
        NodeRequest request{{kTopologySet, kTopologyName, KSPROPERTY_TYPE_GET}, node, 0, 0, 0};
        WCHAR text[64] = {};
        DWORD bytes = 0;
        if (!win::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, 8 + sizeof(KSPROPERTY), text,
                                  sizeof(text) - sizeof(WCHAR), &bytes, nullptr)) {
            continue;
        }
        char narrow[64] = {};
        WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof(narrow) - 1, nullptr, nullptr);
        if (std::strcmp(narrow, name) != 0) {
            continue;
        }
        request = {{kAudioSet, kAudioAgc, KSPROPERTY_TYPE_GET | kTopologyNode}, node, 0, 0, 0};
        found = win::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), on, sizeof(*on), &bytes,
                                     nullptr) != FALSE;
    }
    win::CloseHandle(filter);
    return found;
}

// Only the wave output joins this card's speakers: the adapter gives the
// microphone no playback volume, so its playback chain ends at its boost
// switch, and no board has a microphone mute node. The routines for the
// microphone under the speakers fail and touch nothing. The boost switch is
// on the microphone's recording line, where the card mixer's control moves
// the driver's node, and the system's own mixers keep their values.
TEST_F(FeatureDriverTest, TheMicrophoneBoostIsOnTheRecordingLineOnly) {
    const std::vector<DWORD> system = SystemMixerValues();
    LxDevicePathRecord path = {};
    ASSERT_EQ(instance->GetDeviceInterfaceDetail(&path), S_OK);
    HMIXER mixer = OpenAnalogMixer();
    ASSERT_NE(mixer, nullptr);
    MIXERLINEA speakers{};
    ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 0, &speakers));
    EXPECT_EQ(speakers.cConnections, 1u);
    MIXERLINEA wave{};
    EXPECT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, &wave));
    BOOL value = 2;
    EXPECT_FALSE(AccessMicMute(mixer, FALSE, &value));
    EXPECT_FALSE(AccessMicBoost(mixer, FALSE, &value));
    EXPECT_FALSE(AccessMicSwitch(mixer, FALSE, &value));
    EXPECT_EQ(value, 2);

    MIXERLINEA mic{};
    ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, &mic));
    std::vector<MIXERCONTROLA> controls(mic.cControls);
    MIXERLINECONTROLSA all{sizeof(all), mic.dwLineID, {0}, mic.cControls, sizeof(MIXERCONTROLA), controls.data()};
    ASSERT_EQ(win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &all,
                                         MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL),
              MMSYSERR_NOERROR);
    auto boost = std::find_if(controls.begin(), controls.end(),
                              [](const MIXERCONTROLA& c) { return std::string(c.szName) == "Microphone Boost"; });
    ASSERT_NE(boost, controls.end());
    EXPECT_EQ(boost->dwControlType, static_cast<DWORD>(MIXERCONTROL_CONTROLTYPE_ONOFF));
    BOOL before = FALSE;
    ASSERT_TRUE(DriverNodeSwitch(path.DevicePath, "Microphone Boost", &before));
    for (const BOOL want : {before ? FALSE : TRUE, before}) {
        MIXERCONTROLDETAILS_BOOLEAN set{want};
        MIXERCONTROLDETAILS details{sizeof(details), boost->dwControlID, 1, {nullptr}, sizeof(set), &set};
        ASSERT_EQ(win::mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &details,
                                              MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE),
                  MMSYSERR_NOERROR);
        BOOL node = 2;
        ASSERT_TRUE(DriverNodeSwitch(path.DevicePath, "Microphone Boost", &node));
        EXPECT_EQ(node != FALSE, want != FALSE);
    }
    CloseMixerHandle(&mixer);
    EXPECT_EQ(SystemMixerValues(), system) << "the system's own mixers changed";
}

TEST_F(FeatureDriverTest, JackControlRunsOneMonitorPerEnable) {
    // This board reports no GPIO power state.
    void* power = reinterpret_cast<void*>(1);
    EXPECT_EQ(instance->QueryInterface(IID_ILxPower, &power), E_NOINTERFACE);
    EXPECT_EQ(power, nullptr);

    ILxJackCtrl* jack = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxJackCtrl, reinterpret_cast<void**>(&jack)), S_OK);
    EXPECT_EQ(jack->EnableJackNotify(TRUE), S_OK);
    EXPECT_EQ(jack->EnableJackNotify(TRUE), S_OK);
    window.Drain(2);
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 1), 0);
    // The instance's own jack monitor and the jack-control one: one each.
    std::vector<WPARAM> got = window.Drain(30);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_JACK_NOTIFICATION), 2) << got.size();
    LxJackChangeInfo info{};
    EXPECT_EQ(jack->GetJackChange(&info), S_OK);
    EXPECT_EQ(jack->EnableJackNotify(FALSE), S_OK);
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 0), 0);
    got = window.Drain(20);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_JACK_NOTIFICATION), 1) << got.size();
    EXPECT_EQ(jack->Release(), 0u);
}

// The board features on the real driver: this board has no HDMI controller,
// so the HDMI feature is refused; the front-panel mode makes the round trip,
// and the jack feature posts once per plug beside the instance's own monitor.
TEST_F(FeatureDriverTest, BoardFeaturesReachTheCard) {
    IUnknown* hdmi = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(audio->QueryInterface(IID_ILxHDMICtrl, reinterpret_cast<void**>(&hdmi)), E_FAIL);
    EXPECT_EQ(hdmi, nullptr);

    ILxFrontPanelSelect* panel = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxFrontPanelSelect, reinterpret_cast<void**>(&panel)), S_OK);
    LxFrontPanelMode mode{};
    ASSERT_EQ(panel->GetFrontPanelMode(&mode), S_OK);
    const BYTE original = mode.mode;
    mode.mode = original == 1 ? 0 : 1;
    EXPECT_EQ(panel->SetFrontPanelMode(mode), S_OK);
    LxFrontPanelMode read{};
    EXPECT_EQ(panel->GetFrontPanelMode(&read), S_OK);
    EXPECT_EQ(read.mode, mode.mode);
    mode.mode = original;
    EXPECT_EQ(panel->SetFrontPanelMode(mode), S_OK);
    EXPECT_EQ(panel->Release(), 0u);

    ILxJack* jack = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxJack, reinterpret_cast<void**>(&jack)), S_OK);
    window.Drain(2);
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 1), 0);
    std::vector<WPARAM> got = window.Drain(30);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_JACK_NOTIFICATION), 2) << got.size();
    EXPECT_EQ(jack->Release(), 0u);  // unregistered before its thread ends
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 0), 0);
    got = window.Drain(20);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_JACK_NOTIFICATION), 1) << got.size();
}

// The instance hands out a jack feature beside the hub's: both read the same
// jack states, and a jack the machine plugs reaches both, each monitor
// posting once beside the instance's own.
TEST_F(FeatureDriverTest, TheInstancesJackFeatureSeesWhatTheHubsSees) {
    ILxJack* fromInstance = nullptr;
    ILxJack* fromHub = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxJack, reinterpret_cast<void**>(&fromInstance)), S_OK);
    ASSERT_EQ(audio->QueryInterface(IID_ILxJack, reinterpret_cast<void**>(&fromHub)), S_OK);
    ILxJack* again = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxJack, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, fromInstance) << "the instance caches its jack feature";
    EXPECT_NE(again, fromHub);
    again->Release();
    auto states = [](ILxJack* jack) {
        LxJackChangeInfo info{};
        EXPECT_EQ(jack->GetJackChange(&info), S_OK);
        return std::vector<ULONG>(info.values, info.values + 5);
    };
    const std::vector<ULONG> before = states(fromInstance);
    EXPECT_EQ(states(fromHub), before);

    window.Drain(2);
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 1), 0);
    std::vector<WPARAM> got = window.Drain(30);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_JACK_NOTIFICATION), 3) << got.size();
    const std::vector<ULONG> plugged = states(fromInstance);
    EXPECT_NE(plugged, before) << "the plug did not reach the instance's jack feature";
    EXPECT_EQ(states(fromHub), plugged);

    EXPECT_EQ(fromInstance->Release(), 0u);
    EXPECT_EQ(fromHub->Release(), 0u);
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 0), 0);
    got = window.Drain(20);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_JACK_NOTIFICATION), 1) << "only the instance's own monitor";
}

// The XP mixer on the card's mixer that has the recording sources.
TEST_F(FeatureDriverTest, TheXPMixerWorksTheCardMixer) {
    std::string name;
    for (UINT i = 0; i < win::mixerGetNumDevs() && name.empty(); ++i) {
        HMIXER candidate = nullptr;
        MIXERLINEA line{};
        MIXERCAPSA caps{};
        if (win::mixerOpen(&candidate, i, 0, 0, MIXER_OBJECTF_MIXER) == MMSYSERR_NOERROR &&
            FindMixerLine(candidate, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                          &line) &&
            win::mixerGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) {
            name = caps.szPname;
        }
        CloseMixerHandle(&candidate);
    }
    ASSERT_FALSE(name.empty());
    ILxMixer* hub = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxMixer, reinterpret_cast<void**>(&hub)), S_OK);
    ILxXPMixer* xp = nullptr;
    ASSERT_EQ(hub->QueryInterface(IID_ILxXPMixer, reinterpret_cast<void**>(&xp)), S_OK);
    ASSERT_EQ(xp->Open(nullptr, name.c_str()), S_OK);
    EXPECT_EQ(xp->Open(nullptr, name.c_str()), E_FAIL);

    DWORD volume = 0;
    LONG balance = 0;
    ASSERT_EQ(xp->GetMasterVolume(&volume, &balance), S_OK);
    const DWORD oldVolume = volume;
    const LONG oldBalance = balance;
    ASSERT_EQ(xp->SetMasterVolume(400, 75), S_OK);
    ASSERT_EQ(xp->GetMasterVolume(&volume, &balance), S_OK);
    EXPECT_EQ(volume, 400u);
    EXPECT_EQ(balance, 75);
    EXPECT_EQ(xp->SetMasterVolume(oldVolume, oldBalance), S_OK);

    EXPECT_EQ(xp->SetRecordMicSelect(0), S_OK);
    DWORD selected = 0;
    EXPECT_EQ(xp->GetRecordMicSelect(&selected), S_OK);
    EXPECT_EQ(selected, 1u);
    EXPECT_EQ(xp->Close(), S_OK);
    EXPECT_EQ(xp->Release(), 0u);
    EXPECT_EQ(hub->Release(), 0u);
}

// A request of the driver's low-latency channel: the 24-byte header (group,
// code, object, header version, payload length), then the payload, one
// buffer in and out. The object and the payload come back as answered.
BOOL UvekCall(HANDLE filter, ULONG group, ULONG code, ULONGLONG* object, ULONG version, std::vector<BYTE>* payload) {
    constexpr DWORD kIoctlUvekRequest = 0x22208C;
    std::vector<BYTE> buffer(24 + payload->size());
    const ULONG head[2] = {group, code};
    const ULONG tail[2] = {version, ULONG(payload->size())};
    std::memcpy(buffer.data(), head, sizeof(head));
    std::memcpy(buffer.data() + 8, object, 8);
    std::memcpy(buffer.data() + 16, tail, sizeof(tail));
    std::copy(payload->begin(), payload->end(), buffer.begin() + 24);
    DWORD returned = 0;
    if (!win::DeviceIoControl(filter, kIoctlUvekRequest, buffer.data(), DWORD(buffer.size()), buffer.data(),
                              DWORD(buffer.size()), &returned, nullptr)) {
        return FALSE;
    }
    std::memcpy(object, buffer.data() + 8, 8);
    payload->assign(buffer.begin() + 24, buffer.end());
    return TRUE;
}

// An exclusive stream of group 5 from this Windows process: the driver maps
// the stream's ring into the process through the seam and answers its 64-bit
// address, which the client uses as it is to feed a tone paced by the
// driver's position (word 1). The card's clock moves only when this test
// moves it, so no frame is late: channel 0 plays the tone frame for frame.
TEST_F(DriverTest, AnExclusiveStreamPlaysAToneFedThroughTheMappedRing) {
    constexpr ULONG kGroup = 5;
    constexpr ULONG kMachinePlayedSignal = 8;
    constexpr ULONG kMachineClockAdvance = 34;
    constexpr ULONG kStepMicroseconds = 4000;
    // What channel 0 played since the last take, in its latest format (each
    // format it played in is kept and taken in turn while the followed flag
    // is set).
    const auto takePlayed = [&](std::vector<BYTE>* signal) {
        constexpr ULONG kPlayedFollowed = 4;
        ULONG flags = 0;
        do {
            if (win::MachineRequestForTest(kMachinePlayedSignal, 0, 0, signal) != 0) {
                return false;
            }
            flags = 0;
            if (signal->size() >= 12) {
                std::memcpy(&flags, signal->data() + 8, 4);
            }
        } while (flags & kPlayedFollowed);
        return true;
    };
    constexpr ULONG kBlock = 4;  // 16-bit stereo
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    LxDevicePathRecord record{};
    ASSERT_EQ(instance->GetDeviceInterfaceDetail(&record), S_OK);
    EXPECT_EQ(instance->Release(), 0u);
    EXPECT_EQ(category->Release(), 0u);
    const HANDLE filter = win::CreateFileA(record.DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE) << record.DevicePath;

    // 300 ms of a 1 kHz tone, left and right a quarter period apart.
    std::vector<BYTE> tone;
    for (int n = 0; n < 14400; ++n) {
        for (const double phase : {0.0, 1.5707963267948966}) {
            const auto sample = SHORT(std::lround(12000 * std::sin(2 * 3.14159265358979323846 * n / 48.0 + phase)));
            tone.push_back(BYTE(sample & 0xFF));
            tone.push_back(BYTE((sample >> 8) & 0xFF));
        }
    }
    std::vector<BYTE> signal;
    ASSERT_TRUE(takePlayed(&signal));

    ULONGLONG object = 0;
    std::vector<BYTE> payload(512);
    ASSERT_TRUE(UvekCall(filter, kGroup, 18, &object, 2, &payload)) << GetLastError();
    ASSERT_NE(object, 0u);
    payload.assign(28, 0);
    const ULONG stream[7] = {1, 2, 48000, kBlock, 16, 1, 0};
    std::memcpy(payload.data(), stream, sizeof(stream));
    ASSERT_TRUE(UvekCall(filter, kGroup, 33, &object, 2, &payload)) << GetLastError();
    ULONG frames = 0;
    std::memcpy(&frames, payload.data() + 24, 4);
    ASSERT_GT(frames, 48000 * kStepMicroseconds / 1000000) << "a step's frames fit the ring";
    payload.assign(16, 0);
    ASSERT_TRUE(UvekCall(filter, kGroup, 35, &object, 1, &payload)) << GetLastError();
    ULONG ringFrames = 0;
    ULONGLONG address = 0;
    std::memcpy(&ringFrames, payload.data(), 4);
    std::memcpy(&address, payload.data() + 8, 8);
    ASSERT_EQ(ringFrames, frames);
    ASSERT_NE(address, 0u);
    std::printf("ring of %lu frames mapped at 0x%llx\n", ringFrames, address);
    auto* area = reinterpret_cast<volatile BYTE*>(static_cast<UINT_PTR>(address));

    // The whole ring first, then each frame the driver has taken.
    size_t offset = 0;
    ULONG index = 0;
    auto feed = [&](ULONG count) {
        for (ULONG i = 0; i < count; ++i, index = (index + 1) % frames) {
            for (ULONG b = 0; b < kBlock; ++b) {
                area[8 + index * kBlock + b] = offset < tone.size() ? tone[offset++] : 0;
            }
        }
        return count;
    };
    feed(frames);
    ASSERT_TRUE(takePlayed(&signal));
    payload.assign(4, 0);
    payload[0] = 2;
    ASSERT_TRUE(UvekCall(filter, kGroup, 36, &object, 2, &payload)) << GetLastError();
    // The tone's rest, then silence for two rings so that all of it plays;
    // the card takes a step's frames at most each step.
    const ULONGLONG needed = (tone.size() - offset) / kBlock + 2 * frames;
    ULONGLONG moved = 0;
    const ULONGLONG steps = 2 * needed / (48000 * kStepMicroseconds / 1000000) + 50;
    for (ULONGLONG step = 0; moved < needed && step < steps; ++step) {
        ASSERT_EQ(win::MachineRequestForTest(kMachineClockAdvance, kStepMicroseconds, 0), 0);
        ULONG position = 0;
        for (int b = 0; b < 4; ++b) {
            position |= ULONG(area[4 + b]) << (8 * b);
        }
        moved += feed((position % frames + frames - index) % frames);
    }
    EXPECT_GE(moved, needed) << "the card took the whole tone";
    payload.assign(4, 0);
    payload[0] = 1;
    EXPECT_TRUE(UvekCall(filter, kGroup, 36, &object, 2, &payload)) << GetLastError();
    ASSERT_TRUE(takePlayed(&signal));
    ASSERT_GE(signal.size(), 12u);
    ULONG rate = 0;
    std::memcpy(&rate, signal.data(), 4);
    EXPECT_EQ(rate, 48000u);
    EXPECT_NE(std::search(signal.begin() + 12, signal.end(), tone.begin(), tone.end()), signal.end())
        << "channel 0 did not play the tone";
    payload.clear();
    EXPECT_TRUE(UvekCall(filter, kGroup, 34, &object, 2, &payload)) << GetLastError();
    EXPECT_TRUE(UvekCall(filter, kGroup, 17, &object, 2, &payload)) << GetLastError();
    EXPECT_TRUE(win::CloseHandle(filter));
}

}  // namespace
