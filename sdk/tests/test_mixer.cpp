// The card's mixer as the seam builds it from a small topology filter in the
// test, and the library's mixer routines and the karaoke microphone rule on it.
#include "fakecardhost.h"
#include "LxAudio.h"
#include "features/hub.h"
#include "mixer/mixer.h"
#include "mixer/preferred.h"

#include <win/mixer.h>

#include "test_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kStatusBufferOverflow = static_cast<int32_t>(0x80000005);
constexpr char kPath[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
constexpr GUID kTopologyCategory = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
constexpr GUID kPinSet = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
constexpr GUID kTopologySet = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID Terminal(ULONG l) {
    return {l, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
}
constexpr GUID Node(ULONG l, USHORT w) {
    return {l, w, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
}
const GUID kVolume = Node(0x3A5ACC00, 0xC557);
const GUID kMute = Node(0x02B223C0, 0xC557);
const GUID kAgc = Node(0xE88C9BA0, 0xC557);
const GUID kMux = Node(0x2CEAF780, 0xC556);
constexpr ULONG kFilter = 0xFFFFFFFF;
constexpr LONG kMinDb = -48 * 65536;

// Pins: 0 wave out, 1 microphone, 2 line in (inputs); 3 speakers, 4 wave in.
struct Pin {
    ULONG flow;
    GUID category;
};
const Pin kPins[] = {{1, kAudioCategory},
                     {1, Terminal(0xDFF21BE2)},
                     {1, Terminal(0xDFF21FE3)},
                     {2, Terminal(0xDFF21CE1)},
                     {2, kAudioCategory}};
// Nodes: 0 master volume, 1 master mute, 2 mic volume (mono), 3 mic mute,
// 4 mic boost, 5 line volume, 6 line monitoring, 7 recording source,
// 8 mic recording volume, 9 line recording volume.
const GUID kNodes[] = {kVolume, kMute, kVolume, kMute, kAgc, kVolume, kAgc, kMux, kVolume, kVolume};
const wchar_t* const kNodeNames[] = {L"Master Volume", nullptr,       nullptr, nullptr, L"Microphone Boost",
                                     nullptr,          L"Monitoring", nullptr, nullptr, nullptr};
struct Connection {
    ULONG fromNode, fromPin, toNode, toPin;
};
const Connection kConnections[] = {
    {kFilter, 0, 0, 1}, {kFilter, 1, 4, 1}, {4, 0, 2, 1},       {2, 0, 3, 1}, {3, 0, 0, 2},
    {kFilter, 2, 6, 1}, {6, 0, 5, 1},       {5, 0, 0, 3},       {0, 0, 1, 1}, {1, 0, kFilter, 3},
    {kFilter, 1, 8, 1}, {8, 0, 7, 1},       {kFilter, 2, 9, 1}, {9, 0, 7, 2}, {7, 0, kFilter, 4},
};

class MixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.AddInterface(kTopologyCategory, kPath, "PCI\\VEN_1B00&DEV_7319\\1");
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        values[{7, 0, 12}] = 2;  // line in records
    }

    int32_t Driver(CFakeCardHost::Ioctl& r) {
        struct Header {
            GUID set;
            ULONG id;
            ULONG flags;
            ULONG index;
            ULONG reserved;
            LONG channel;
        } h{};
        std::memcpy(&h, r.input.data(), std::min(sizeof(h), r.input.size()));
        std::lock_guard<std::mutex> guard(m_lock);
        if (IsEqualGUID(h.set, KSPROPSETID_LxAudio)) {
            // The karaoke and microphone-effect blocks take anything and read as zeros.
            return h.id == 16 || h.id == 24 ? 0 : kStatusInvalidParameter;
        }
        if (IsEqualGUID(h.set, kPinSet)) {
            if (h.id == 1) {
                return Answer(r, ULONG(std::size(kPins)));
            }
            if (h.index >= std::size(kPins)) {
                return kStatusInvalidParameter;
            }
            if (h.id == 2) {
                return Answer(r, kPins[h.index].flow);
            }
            return h.id == 11 ? Answer(r, kPins[h.index].category) : kStatusInvalidParameter;
        }
        if (IsEqualGUID(h.set, kTopologySet)) {
            if (h.id == 1) {
                return Multiple(r, kNodes, std::size(kNodes));
            }
            if (h.id == 2) {
                return Multiple(r, kConnections, std::size(kConnections));
            }
            if (h.id == 3 && h.index < std::size(kNodes) && kNodeNames[h.index] != nullptr) {
                size_t bytes = (wcslen(kNodeNames[h.index]) + 1) * sizeof(wchar_t);
                if (r.output.size() < bytes) {
                    return kStatusBufferOverflow;
                }
                std::memcpy(r.output.data(), kNodeNames[h.index], bytes);
                return 0;
            }
            return kStatusInvalidParameter;
        }
        if (!IsEqualGUID(h.set, kAudioSet) || h.index >= std::size(kNodes)) {
            return kStatusInvalidParameter;
        }
        bool stereo = h.index == 0 || h.index == 5 || h.index >= 8;
        if (h.id == 4 && !stereo && h.channel != 0) {
            return kStatusInvalidParameter;  // the microphone is one channel
        }
        if ((h.flags & 0x200) != 0) {  // the volume range
            std::vector<BYTE> support(72);
            LONG range[2] = {kMinDb, 0};
            std::memcpy(support.data() + 64, range, sizeof(range));
            r.output = support;
            return 0;
        }
        ULONG channel = h.id == 12 ? 0 : static_cast<ULONG>(h.channel);
        auto key = std::make_tuple(h.index, channel, h.id);
        if ((h.flags & 2) != 0) {
            std::memcpy(&values[key], r.output.data(), 4);
            // The node keeps whole 0.5 dB steps.
            if (h.id == 4) {
                values[key] = values[key] / 32768 * 32768;
            }
            return 0;
        }
        return Answer(r, values[key]);
    }

    template <typename T>
    static int32_t Answer(CFakeCardHost::Ioctl& r, const T& value) {
        if (r.output.size() < sizeof(T)) {
            return kStatusInvalidParameter;
        }
        std::memcpy(r.output.data(), &value, sizeof(T));
        return 0;
    }
    template <typename T>
    static int32_t Multiple(CFakeCardHost::Ioctl& r, const T* items, size_t count) {
        ULONG header[2] = {static_cast<ULONG>(8 + count * sizeof(T)), static_cast<ULONG>(count)};
        if (r.output.size() < header[0]) {
            return kStatusBufferOverflow;
        }
        std::memcpy(r.output.data(), header, 8);
        std::memcpy(r.output.data() + 8, items, count * sizeof(T));
        return 0;
    }

    LONG Value(ULONG node, ULONG channel, ULONG property) {
        std::lock_guard<std::mutex> guard(m_lock);
        return values[{node, channel, property}];
    }
    // A node value changed as another client of the driver would.
    void SetValue(ULONG node, ULONG channel, ULONG property, LONG value) {
        std::lock_guard<std::mutex> guard(m_lock);
        values[{node, channel, property}] = value;
    }

    CFakeCardHost host;
    std::map<std::tuple<ULONG, ULONG, ULONG>, LONG> values;  // (node, channel, property)

private:
    std::mutex m_lock;
};

// The node value a raw mixer value becomes, in the test driver's 0.5 dB steps.
LONG NodeOf(DWORD raw) {
    return (kMinDb + static_cast<LONG>(static_cast<LONGLONG>(-kMinDb) * raw / 65535)) / 32768 * 32768;
}

TEST_F(MixerTest, TheCardMixerHasItsDestinationsSourcesAndControls) {
    ASSERT_EQ(win::mixerGetNumDevs(), 1u);
    HMIXER mixer = nullptr;
    ASSERT_TRUE(OpenMixerByName(&mixer, nullptr, nullptr));
    DWORD count = 0;
    EXPECT_TRUE(GetConnectionCount(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &count));
    EXPECT_EQ(count, 3u);  // wave, microphone, line
    EXPECT_TRUE(GetConnectionCount(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, &count));
    EXPECT_EQ(count, 2u);
    char name[MIXER_SHORT_NAME_CHARS];
    DWORD lineId = 0;
    DWORD type = 0;
    EXPECT_TRUE(GetSourceLineInfo(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 1, name, &lineId, &type));
    EXPECT_EQ(type, static_cast<DWORD>(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE));
    EXPECT_FALSE(GetSourceLineInfo(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 3, name, &lineId, &type));

    // Monitoring is found by its full name, and carries the same short name.
    MIXERLINEA line{};
    ASSERT_TRUE(FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_LINE, &line));
    DWORD monitoring = 1;
    EXPECT_TRUE(AccessMonitoring(mixer, &line, TRUE, &monitoring));
    EXPECT_EQ(Value(6, 0, 21), 1);
    MIXERCONTROLA control{};
    MIXERLINECONTROLSA query{sizeof(query),   line.dwLineID, {MIXERCONTROL_CONTROLTYPE_ONOFF}, 1,
                             sizeof(control), &control};
    ASSERT_EQ(win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &query,
                                         MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MMSYSERR_NOERROR);
    EXPECT_STREQ(control.szShortName, "Monitoring");
    EXPECT_TRUE(CloseMixerHandle(&mixer));
    EXPECT_EQ(mixer, nullptr);
}

TEST_F(MixerTest, VolumesAndBalanceReachTheNodesAndReadBackWithoutDrift) {
    HMIXER mixer = nullptr;
    ASSERT_TRUE(OpenMixerByName(&mixer, nullptr, nullptr));
    DWORD value = 400;
    LONG balance = 75;
    ASSERT_TRUE(AccessMasterVolume(mixer, TRUE, &value, &balance));
    EXPECT_EQ(Value(0, 0, 4), NodeOf(200));
    EXPECT_EQ(Value(0, 1, 4), NodeOf(400));
    value = 0;
    balance = 0;
    ASSERT_TRUE(AccessMasterVolume(mixer, FALSE, &value, &balance));
    EXPECT_EQ(value, 400u);  // the node holds half-decibel steps; the raw value reads back
    EXPECT_EQ(balance, 75);

    value = 25;
    balance = 50;
    ASSERT_TRUE(AccessLineVolume(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_LINE, TRUE,
                                 &value, &balance));
    EXPECT_EQ(Value(5, 0, 4), 0);  // the maximum
    value = 0;
    ASSERT_TRUE(AccessLineVolume(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_LINE, FALSE,
                                 &value, &balance));
    EXPECT_EQ(value, 25u);
    // The microphone has one channel: no balance.
    value = 10;
    ASSERT_TRUE(AccessLineVolume(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                                 FALSE, &value, &balance));
    EXPECT_EQ(balance, -1);

    BOOL on = TRUE;
    EXPECT_TRUE(AccessMicMute(mixer, TRUE, &on));
    EXPECT_EQ(Value(3, 0, 13), 1);
    EXPECT_TRUE(AccessMicSwitch(mixer, TRUE, &on));
    EXPECT_EQ(Value(4, 0, 21), 1);
    EXPECT_TRUE(AccessMasterMute(mixer, TRUE, &on));
    EXPECT_EQ(Value(1, 0, 13), 1);
    // The same microphone mute by its line id; a wave-in line is not the speakers'.
    char name[MIXER_SHORT_NAME_CHARS];
    DWORD micLine = 0;
    DWORD type = 0;
    ASSERT_TRUE(GetSourceLineInfo(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 1, name, &micLine, &type));
    BOOL off = FALSE;
    EXPECT_TRUE(AccessLineMuteById(mixer, micLine, TRUE, &off));
    EXPECT_EQ(Value(3, 0, 13), 0);
    DWORD recordLine = 0;
    ASSERT_TRUE(GetSourceLineInfo(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, 0, name, &recordLine, &type));
    EXPECT_FALSE(AccessLineMuteById(mixer, recordLine, TRUE, &off));
    CloseMixerHandle(&mixer);

    DWORD left = 0, right = 0;
    VolumeFromBalance(1000, 75, &left, &right);
    EXPECT_EQ(std::make_pair(left, right), std::make_pair(500ul, 1000ul));
    BalanceFromVolume(1000, 500, &value, &balance);
    EXPECT_EQ(std::make_pair(value, balance), std::make_pair(1000ul, 25L));
    BalanceFromVolume(0, 0, &value, &balance);
    EXPECT_EQ(balance, 50);
}

TEST_F(MixerTest, AChangeReachesTheOtherOpenersWindows) {
    HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    HMIXER watcher = nullptr;
    HMIXER writer = nullptr;
    ASSERT_TRUE(OpenMixerByName(&watcher, window, nullptr));
    ASSERT_TRUE(OpenMixerByName(&writer, nullptr, nullptr));
    BOOL mute = TRUE;
    ASSERT_TRUE(AccessMasterMute(writer, TRUE, &mute));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, window, MM_MIXM_CONTROL_CHANGE, MM_MIXM_CONTROL_CHANGE, PM_REMOVE));
    EXPECT_EQ(reinterpret_cast<HMIXER>(msg.wParam), watcher);
    EXPECT_FALSE(PeekMessageA(&msg, window, MM_MIXM_CONTROL_CHANGE, MM_MIXM_CONTROL_CHANGE, PM_REMOVE));
    CloseMixerHandle(&watcher);
    CloseMixerHandle(&writer);
    DestroyWindow(window);
}

// Another client of the driver moves the record source and mutes the
// speakers: every window opener hears of each control, once; a change made
// through this process is not told a second time by the watcher.
TEST_F(MixerTest, AChangeAnotherClientMakesReachesEveryWindowOpener) {
    HWND windows[2];
    HMIXER openers[2] = {};
    for (int i = 0; i < 2; ++i) {
        windows[i] = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_TRUE(OpenMixerByName(&openers[i], windows[i], nullptr));
    }
    // What each window was told: (opener, control) pairs.
    auto told = [&](HWND window) {
        std::vector<std::pair<HMIXER, DWORD>> got;
        MSG msg;
        while (PeekMessageA(&msg, window, MM_MIXM_CONTROL_CHANGE, MM_MIXM_CONTROL_CHANGE, PM_REMOVE)) {
            got.push_back({reinterpret_cast<HMIXER>(msg.wParam), static_cast<DWORD>(msg.lParam)});
        }
        return got;
    };
    // Until the watcher finished a pass begun after this call: what was
    // changed before it has been told.
    auto watched = [] {
        const ULONG passes = win::MixerWatchPassesForTest();
        return testwait::WaitUntil([&] { return win::MixerWatchPassesForTest() >= passes + 2; });
    };
    ASSERT_TRUE(watched());  // the watcher's first look
    told(windows[0]);
    SetValue(7, 0, 12, 1);  // the record source
    SetValue(1, 0, 13, 1);  // the speakers' mute
    ASSERT_TRUE(watched());
    for (int i = 0; i < 2; ++i) {
        std::vector<std::pair<HMIXER, DWORD>> got = told(windows[i]);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), 2u) << i;
        EXPECT_EQ(got[0].first, openers[i]);
        EXPECT_EQ(got[1].first, openers[i]);
        EXPECT_NE(got[0].second, got[1].second);
    }
    BOOL mute = FALSE;
    ASSERT_TRUE(AccessMasterMute(openers[1], TRUE, &mute));
    ASSERT_TRUE(watched());
    EXPECT_EQ(told(windows[0]).size(), 1u) << "told once, by the setter";
    for (int i = 0; i < 2; ++i) {
        CloseMixerHandle(&openers[i]);
        DestroyWindow(windows[i]);
    }
}

// The karaoke feature makes the microphone the recording source before it
// switches a microphone effect on, and leaves the source alone switching off.
TEST_F(MixerTest, TheMicrophoneEffectMovesTheRecordingSource) {
    HMIXER mixer = nullptr;
    ASSERT_TRUE(OpenMixerByName(&mixer, nullptr, nullptr));
    EXPECT_FALSE(AccessRecordMicrophone(mixer, FALSE));
    CloseMixerHandle(&mixer);

    LxDevicePathRecord record{};
    record.cbSize = sizeof(kPath) + 4;
    std::strcpy(record.DevicePath, kPath);
    auto* hub = new CLxAudio(nullptr, KSPROPSETID_LxAudio, record, nullptr, 6, "");
    ILxAudio* audio = nullptr;
    ASSERT_EQ(hub->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    ILxKaraoke* karaoke = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxKaraoke, reinterpret_cast<void**>(&karaoke)), S_OK);
    EXPECT_EQ(karaoke->SetMicEffectEnable(0), S_OK);
    EXPECT_EQ(Value(7, 0, 12), 2);  // line in still records
    EXPECT_EQ(karaoke->SetMicEffectEnable(1), S_OK);
    EXPECT_EQ(Value(7, 0, 12), 1);  // the microphone's multiplexer input
    karaoke->Release();
    audio->Release();
}

// With a second card the preferred devices move to it and back.
TEST_F(MixerTest, PreferredDevicesMoveBetweenTwoCards) {
    RegDeleteTreeA(HKEY_CURRENT_USER, kSoundMapperKey);
    EXPECT_TRUE(SetPreferredWaveDevice(0, FALSE, TRUE));  // one mixer: nothing changes
    char text[260] = "";
    EXPECT_FALSE(AccessPreferredDevice(FALSE, TRUE, text));

    constexpr char kSecond[] =
        "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&8#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
    host.AddInterface(kTopologyCategory, kSecond, "PCI\\VEN_1B00&DEV_7319\\2");
    const char* paths[] = {kPath, kSecond};
    const char* names[] = {"First Card", "Second Card"};
    std::vector<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        std::string p = paths[i];
        size_t slash = p.find_last_of('\\');
        std::string key =
            "System\\CurrentControlSet\\Control\\DeviceClasses\\{dda54a40-1e4c-11d1-a050-405705c10000}\\##?#" +
            p.substr(4, slash - 3) + "#" + p.substr(slash + 1) + "\\Device Parameters";
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(k, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(names[i]),
                       static_cast<DWORD>(std::strlen(names[i]) + 1));
        RegCloseKey(k);
        keys.push_back(key);
    }
    ASSERT_EQ(win::mixerGetNumDevs(), 2u);
    HMIXER mixer = nullptr;
    ASSERT_TRUE(OpenMixerByName(&mixer, nullptr, "Second"));
    MIXERCAPSA caps{};
    ASSERT_EQ(win::mixerGetDevCapsA(reinterpret_cast<UINT_PTR>(mixer), &caps, sizeof(caps)), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Second Card");
    CloseMixerHandle(&mixer);

    EXPECT_TRUE(SetPreferredWaveDevice(1, FALSE, TRUE));
    EXPECT_TRUE(AccessPreferredDevice(FALSE, TRUE, text));
    EXPECT_STREQ(text, "Second Card");
    EXPECT_TRUE(SetPreferredWaveDevice(1, TRUE, TRUE));
    EXPECT_TRUE(AccessPreferredDevice(FALSE, TRUE, text));
    EXPECT_STREQ(text, "First Card");
    RegDeleteTreeA(HKEY_CURRENT_USER, kSoundMapperKey);
    for (const std::string& key : keys) {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    }
}

// The XP mixer: a new object per request to the mixer hub, on the mixer
// named by the device's topology interface.
TEST_F(MixerTest, TheXPMixerWorksTheCardMixerBetweenOpenAndClose) {
    std::string p = kPath;
    size_t slash = p.find_last_of('\\');
    const std::string key =
        "System\\CurrentControlSet\\Control\\DeviceClasses\\{dda54a40-1e4c-11d1-a050-405705c10000}\\##?#" +
        p.substr(4, slash - 3) + "#" + p.substr(slash + 1) + "\\Device Parameters";
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    constexpr char kName[] = "Test Card Mixer";
    RegSetValueExA(k, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(kName), sizeof(kName));
    RegCloseKey(k);

    LxDevicePathRecord record{};
    record.cbSize = sizeof(kPath) + 4;
    std::strcpy(record.DevicePath, kPath);
    auto* hub = new CLxAudio(nullptr, KSPROPSETID_LxAudio, record, nullptr, 6, "");
    ILxAudio* audio = nullptr;
    ASSERT_EQ(hub->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    ILxMixer* mixerHub = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxMixer, reinterpret_cast<void**>(&mixerHub)), S_OK);
    ILxXPMixer* xp = nullptr;
    ILxXPMixer* other = nullptr;
    ASSERT_EQ(mixerHub->QueryInterface(IID_ILxXPMixer, reinterpret_cast<void**>(&xp)), S_OK);
    ASSERT_EQ(mixerHub->QueryInterface(IID_ILxXPMixer, reinterpret_cast<void**>(&other)), S_OK);
    EXPECT_NE(xp, other);
    EXPECT_EQ(other->Release(), 0u);

    char name[256] = {};
    EXPECT_EQ(xp->GetMixerName(name), S_OK);  // before Open
    EXPECT_STREQ(name, kName);
    DWORD volume = 0;
    LONG balance = 0;
    EXPECT_EQ(xp->GetMasterVolume(&volume, &balance), E_FAIL);  // closed
    ASSERT_EQ(xp->Open(nullptr, nullptr), S_OK);
    EXPECT_EQ(xp->Open(nullptr, nullptr), E_FAIL);

    ASSERT_EQ(xp->SetMasterVolume(400, 75), S_OK);
    EXPECT_EQ(Value(0, 0, 4), NodeOf(200));
    EXPECT_EQ(Value(0, 1, 4), NodeOf(400));
    ASSERT_EQ(xp->GetMasterVolume(&volume, &balance), S_OK);
    EXPECT_EQ(std::make_pair(volume, balance), std::make_pair(400ul, 75L));

    DWORD selected = 7;
    ASSERT_EQ(xp->GetRecordMicSelect(&selected), S_OK);
    EXPECT_EQ(selected, 0u);  // line in records
    EXPECT_EQ(xp->SetRecordMicSelect(0), S_OK);
    EXPECT_EQ(Value(7, 0, 12), 1);
    ASSERT_EQ(xp->GetRecordMicSelect(&selected), S_OK);
    EXPECT_EQ(selected, 1u);

    MIXERLINEA line{};
    MIXERLINEA expected{};
    HMIXER own = nullptr;
    ASSERT_TRUE(OpenMixerByName(&own, nullptr, nullptr));
    ASSERT_TRUE(
        FindMixerLine(own, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, &expected));
    CloseMixerHandle(&own);
    ASSERT_EQ(xp->FindLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, &line), S_OK);
    EXPECT_EQ(std::memcmp(&line, &expected, sizeof(line)), 0);
    EXPECT_EQ(xp->FindLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, nullptr),
              E_FAIL);
    DWORD connections = 9;
    EXPECT_EQ(xp->FindDestination(MIXERLINE_COMPONENTTYPE_DST_HEADPHONES, &connections), E_FAIL);
    EXPECT_EQ(connections, 0u);

    EXPECT_EQ(xp->Close(), S_OK);
    EXPECT_EQ(xp->SetMasterVolume(100, 50), E_FAIL);
    EXPECT_EQ(xp->Close(), S_OK);
    ASSERT_EQ(xp->Open(nullptr, "no such mixer"), S_OK);  // falls back to mixer 0
    EXPECT_EQ(xp->Release(), 0u);                         // closes what is still open
    mixerHub->Release();
    audio->Release();
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
}

TEST(MixerWithoutHostTest, NoCardHostMeansNoMixer) {
    win::CardHostSettings nowhere;
    nowhere.address = "127.0.0.1";
    nowhere.portFile = "C:\\no-such-folder\\port";
    nowhere.secretFile = "C:\\no-such-folder\\secret";
    win::UseCardHost(nowhere);
    EXPECT_EQ(win::mixerGetNumDevs(), 0u);
    HMIXER mixer = nullptr;
    EXPECT_FALSE(OpenMixerByName(&mixer, nullptr, nullptr));
    EXPECT_FALSE(SelectMicrophoneRecordSource());
}

}  // namespace
