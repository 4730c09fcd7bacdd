// Tests of DirectSound's view of the card against an in-process host.
#include "fakecardhost.h"
#include "win/dsound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// KSCATEGORY_RENDER {65E8773E-8F56-11D0-A3B9-00A0C9223196}
constexpr GUID kRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {507AE360-C554-11D0-8A2B-00A0C9255AC1}
constexpr GUID kDac = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// {55515860-C559-11D0-8A2B-00A0C9255AC1}
constexpr GUID k3d = {0x55515860, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);

constexpr char kCard[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1A2B3C4D&0&00E0";
constexpr char kAnalogWave[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1a2b3c4d&0&00e0#{65e8773e-8f56-11d0-a3b9-00a0c9223196}"
    "\\aa_wave";
constexpr char kDigitalWave[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1a2b3c4d&0&00e0#{65e8773e-8f56-11d0-a3b9-00a0c9223196}"
    "\\ab_wave";
constexpr char kMidi[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1a2b3c4d&0&00e0#{65e8773e-8f56-11d0-a3b9-00a0c9223196}"
    "\\aa_uart";
// The card's driver key, one per test process: the cases of this program run
// side by side in one prefix, and each removes its key at the end.
std::string DriverKey() {
    char key[64];
    std::snprintf(key, sizeof(key), "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\%04lu", GetCurrentProcessId());
    return key;
}
std::string ClassKey() {
    return "System\\CurrentControlSet\\Control\\Class\\" + DriverKey();
}

struct Listed {
    GUID guid{};
    bool hasGuid = false;
    std::string description;
    std::string module;
};

BOOL CALLBACK Collect(LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context) {
    auto* listed = static_cast<std::vector<Listed>*>(context);
    Listed entry;
    entry.hasGuid = guid != nullptr;
    if (guid != nullptr) {
        entry.guid = *guid;
    }
    entry.description = description;
    entry.module = module;
    listed->push_back(entry);
    return TRUE;
}

BOOL CALLBACK StopAtFirst(LPGUID, LPCSTR, LPCSTR, LPVOID context) {
    ++*static_cast<int*>(context);
    return FALSE;
}

// The card with two wave render filters; the analog wave filter has a 3D node and
// a DAC and records the audio properties set on its nodes.
class DirectSoundViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.AddDeviceNode({kCard, "", {}, {}, "TiveoX", DriverKey(), "PCI Multimedia Audio Device", ""});
        // Listed out of order, beside a MIDI filter that is no DirectSound device.
        host.AddInterface(kRender, kDigitalWave, kCard);
        host.AddInterface(kRender, kMidi, kCard);
        host.AddInterface(kRender, kAnalogWave, kCard);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return WaveFilter(r); });
        win::UseCardHost(host.Settings());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ClassKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const char description[] = "Installed Card";
        RegSetValueExA(key, "DriverDesc", 0, REG_SZ, reinterpret_cast<const BYTE*>(description), sizeof(description));
        RegCloseKey(key);
    }
    void TearDown() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, ClassKey().c_str()); }

    int32_t WaveFilter(CFakeCardHost::Ioctl& r) {
        struct {
            GUID set;
            ULONG id;
            ULONG flags;
            ULONG node;
            ULONG reserved;
        } request{};
        std::memcpy(&request, r.input.data(), std::min(r.input.size(), sizeof(request)));
        std::lock_guard<std::mutex> guard(m_lock);
        if (r.path != kAnalogWave) {
            return kStatusInvalidParameter;
        }
        if (request.id == 1 && request.flags == 1 && r.output.size() >= 8 + 2 * sizeof(GUID)) {
            ULONG header[2] = {8 + 2 * sizeof(GUID), 2};
            std::memcpy(r.output.data(), header, sizeof(header));
            std::memcpy(r.output.data() + 8, &k3d, sizeof(GUID));
            std::memcpy(r.output.data() + 8 + sizeof(GUID), &kDac, sizeof(GUID));
            r.output.resize(8 + 2 * sizeof(GUID));
            return 0;
        }
        if (r.input.size() != sizeof(request) || r.output.size() != 4) {
            return kStatusInvalidParameter;
        }
        LONG value = 0;
        std::memcpy(&value, r.output.data(), sizeof(value));
        sets.push_back({request.id, request.node, value});
        return 0;
    }

    struct NodeSet {
        ULONG id;
        ULONG node;
        LONG value;
        bool operator==(const NodeSet&) const = default;
    };

    CFakeCardHost host;
    std::vector<NodeSet> sets;

private:
    std::mutex m_lock;
};

TEST_F(DirectSoundViewTest, TheCardsRenderFiltersComeFirstWithStableGuids) {
    std::vector<Listed> first;
    ASSERT_EQ(win::DirectSoundEnumerateA(Collect, &first), DS_OK);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].description, "Installed Card (aa_wave)");
    EXPECT_EQ(first[1].description, "Installed Card (ab_wave)");
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(first[i].hasGuid);
        EXPECT_EQ(first[i].module, "TiveoX.sys");
    }
    EXPECT_FALSE(IsEqualGUID(first[0].guid, first[1].guid));
    // What follows is the system's own list.
    for (size_t i = 2; i < first.size(); ++i) {
        EXPECT_NE(first[i].module, "TiveoX.sys");
    }

    std::vector<Listed> again;
    ASSERT_EQ(win::DirectSoundEnumerateA(Collect, &again), DS_OK);
    ASSERT_GE(again.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(first[0].guid, again[0].guid));
    EXPECT_TRUE(IsEqualGUID(first[1].guid, again[1].guid));

    int calls = 0;
    EXPECT_EQ(win::DirectSoundEnumerateA(StopAtFirst, &calls), DS_OK);
    EXPECT_EQ(calls, 1);
}

TEST_F(DirectSoundViewTest, ACardObjectSetsTheSpeakerConfigurationOnTheWaveFiltersDac) {
    std::vector<Listed> listed;
    ASSERT_EQ(win::DirectSoundEnumerateA(Collect, &listed), DS_OK);
    ASSERT_FALSE(listed.empty());
    HMODULE module = win::LoadDirectSoundLibrary();
    ASSERT_NE(module, nullptr);
    auto create = reinterpret_cast<HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN)>(
        reinterpret_cast<void*>(win::GetDirectSoundProcAddress(module, "DirectSoundCreate")));
    ASSERT_NE(create, nullptr);
    IDirectSound* directSound = nullptr;
    ASSERT_EQ(create(&listed[0].guid, &directSound, nullptr), DS_OK);
    ASSERT_NE(directSound, nullptr);

    struct Case {
        DWORD config;
        std::vector<NodeSet> expected;
    } cases[] = {
        {DSSPEAKER_COMBINED(DSSPEAKER_STEREO, DSSPEAKER_GEOMETRY_WIDE), {{3, 1, 0x3}, {34, 1, 20}}},
        {DSSPEAKER_STEREO, {{3, 1, 0x3}}},
        {DSSPEAKER_5POINT1, {{3, 1, 0x3F}}},
        {DSSPEAKER_HEADPHONE, {{3, 1, 0x3}, {34, 1, -1}}},
    };
    for (const Case& c : cases) {
        sets.clear();
        EXPECT_EQ(directSound->SetSpeakerConfig(c.config), DS_OK) << c.config;
        EXPECT_EQ(sets, c.expected) << c.config;
        DWORD now = 0;
        EXPECT_EQ(directSound->GetSpeakerConfig(&now), DS_OK);
        EXPECT_EQ(now, c.config);
    }
    EXPECT_EQ(directSound->Release(), 0u);

    // A filter that answers no speaker node refuses the configuration.
    ASSERT_EQ(create(&listed[1].guid, &directSound, nullptr), DS_OK);
    EXPECT_EQ(directSound->SetSpeakerConfig(DSSPEAKER_STEREO), DSERR_UNSUPPORTED);
    directSound->Release();
    win::FreeDirectSoundLibrary(module);
}

// The analog wave filter with a render pin.
class DirectSoundBufferTest : public DirectSoundViewTest {
protected:
    void SetUp() override {
        DirectSoundViewTest::SetUp();
        pin.Attach(host);
        std::vector<Listed> listed;
        ASSERT_EQ(win::DirectSoundEnumerateA(Collect, &listed), DS_OK);
        ASSERT_FALSE(listed.empty());
        ASSERT_EQ(win::DirectSoundCreate(&listed[0].guid, &directSound, nullptr), DS_OK);
    }
    void TearDown() override {
        if (directSound != nullptr) {
            directSound->Release();
        }
        DirectSoundViewTest::TearDown();
    }

    IDirectSoundBuffer* Create(WORD channels, DWORD rate, DWORD frames, const std::vector<SHORT>& samples,
                               HANDLE stopEvent) {
        WAVEFORMATEX format{WAVE_FORMAT_PCM, channels, rate, rate * 2 * channels, WORD(2 * channels), 16, 0};
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_LOCHARDWARE;
        description.dwBufferBytes = frames * format.nBlockAlign;
        description.lpwfxFormat = &format;
        IDirectSoundBuffer* buffer = nullptr;
        EXPECT_EQ(directSound->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
        if (buffer == nullptr) {
            return nullptr;
        }
        void* part1 = nullptr;
        DWORD bytes1 = 0;
        EXPECT_EQ(buffer->Lock(0, 0, &part1, &bytes1, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), DS_OK);
        EXPECT_EQ(bytes1, description.dwBufferBytes);
        std::memcpy(part1, samples.data(), std::min<size_t>(bytes1, samples.size() * 2));
        EXPECT_EQ(buffer->Unlock(part1, bytes1, nullptr, 0), DS_OK);
        IDirectSoundNotify* notify = nullptr;
        EXPECT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)), S_OK);
        DSBPOSITIONNOTIFY stop{static_cast<DWORD>(DSBPN_OFFSETSTOP), stopEvent};
        EXPECT_EQ(notify->SetNotificationPositions(1, &stop), DS_OK);
        notify->Release();
        return buffer;
    }

    IDirectSound* directSound = nullptr;
    CFakeRenderPin pin;
};

// A one-shot buffer at the pin's own rate: the pin gets exactly its bytes,
// and when the card has played them the stop event fires and the buffer no
// longer plays.
TEST_F(DirectSoundBufferTest, AOneShotBufferGivesThePinItsBytesAndFiresItsStopEvent) {
    std::vector<SHORT> samples(2 * 4800);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = SHORT(i * 7 - 30000);
    }
    HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IDirectSoundBuffer* buffer = Create(2, 48000, 4800, samples, stop);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    DWORD status = 0;
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_TRUE(status & DSBSTATUS_PLAYING);
    ASSERT_EQ(WaitForSingleObject(stop, 3000), WAIT_OBJECT_0);
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_FALSE(status & DSBSTATUS_PLAYING);
    // Its bytes, then 50 ms of silence while the engine plays out what it took.
    const std::vector<BYTE> written = pin.Written();
    ASSERT_EQ(written.size(), samples.size() * 2 + 2400 * 4);
    EXPECT_EQ(std::memcmp(written.data(), samples.data(), samples.size() * 2), 0);
    EXPECT_EQ(std::count(written.begin() + ptrdiff_t(samples.size() * 2), written.end(), 0), 2400 * 4);
    EXPECT_EQ(buffer->Release(), 0u);
    CloseHandle(stop);
}

// An 8 kHz buffer on a pin that takes 48 kHz only: each pin frame is the
// line between the two buffer frames around it, rounded half away from zero,
// the last toward the silence that follows.
TEST_F(DirectSoundBufferTest, ABufferOfARateThePinRefusesPlaysConvertedLinearly) {
    const std::vector<SHORT> samples = {0, 600, -600, 32767, -32768, 5, -5, 1000};
    HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IDirectSoundBuffer* buffer = Create(1, 8000, DWORD(samples.size()), samples, stop);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    ASSERT_EQ(WaitForSingleObject(stop, 3000), WAIT_OBJECT_0);
    const std::vector<BYTE> written = pin.Written();
    ASSERT_EQ(written.size(), (samples.size() * 6 + 2400) * 2);
    for (size_t k = 0; k < samples.size() * 6 + 2400; ++k) {
        const size_t i = k / 6;
        const double a = i < samples.size() ? samples[i] : 0.0, b = i + 1 < samples.size() ? samples[i + 1] : 0.0;
        const double exact = a + (b - a) * double(k % 6) / 6.0;
        SHORT got;
        std::memcpy(&got, written.data() + 2 * k, 2);
        EXPECT_EQ(got, SHORT(exact < 0 ? -std::floor(-exact + 0.5) : std::floor(exact + 0.5))) << "frame " << k;
    }
    buffer->Release();
    CloseHandle(stop);
}

// Stop fires the stop event at once. A session the host no longer knows
// leaves the buffer lost until Restore opens a new one; a pin whose card
// went leaves its status unreadable.
TEST_F(DirectSoundBufferTest, StopFiresTheStopEventAndAnEndedPinLeavesTheBufferLost) {
    std::vector<SHORT> samples(2 * 48000, 100);
    HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IDirectSoundBuffer* buffer = Create(2, 48000, 48000, samples, stop);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    ASSERT_EQ(buffer->Stop(), DS_OK);
    EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_OBJECT_0);

    pin.statusFailure = static_cast<int32_t>(0xC0000008);  // STATUS_INVALID_HANDLE
    pin.opensLeft = 0;
    DWORD status = 0;
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSBSTATUS_BUFFERLOST));
    EXPECT_EQ(buffer->Restore(), DSERR_BUFFERLOST);
    EXPECT_EQ(buffer->Play(0, 0, 0), DSERR_BUFFERLOST);
    pin.statusFailure = 0;
    pin.opensLeft = 1;
    EXPECT_EQ(buffer->Restore(), DS_OK);
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status & DSBSTATUS_BUFFERLOST, 0u);

    pin.statusFailure = static_cast<int32_t>(0xC00002B6);  // STATUS_DEVICE_REMOVED
    EXPECT_TRUE(FAILED(buffer->GetStatus(&status)));
    buffer->Release();
    CloseHandle(stop);
}

// Bad descriptions are refused before a pin is opened.
TEST_F(DirectSoundBufferTest, BadDescriptionsOpenNoPin) {
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    struct Case {
        DWORD bytes;
        WAVEFORMATEX wave;
        bool withFormat;
    } cases[] = {{0, format, true},
                 {4800, format, false},
                 {4800, {WAVE_FORMAT_PCM, 0, 48000, 0, 0, 16, 0}, true},
                 {4800, {WAVE_FORMAT_PCM, 2, 48000, 192000, 3, 16, 0}, true},
                 {4800, {0x92, 2, 48000, 192000, 4, 16, 0}, true}};
    for (Case& c : cases) {
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwBufferBytes = c.bytes;
        description.lpwfxFormat = c.withFormat ? &c.wave : nullptr;
        IDirectSoundBuffer* buffer = reinterpret_cast<IDirectSoundBuffer*>(1);
        EXPECT_TRUE(FAILED(directSound->CreateSoundBuffer(&description, &buffer, nullptr)));
        EXPECT_EQ(buffer, nullptr);
    }
    EXPECT_EQ(pin.opens, 0);
}

}  // namespace
