// The installed library's wireless connection, created through COM, against
// the card host with the card's driver, the installed ASIO driver stand-in
// and a receiver stand-in: the receiver's WAV file holds the ASIO signal
// bit-exact, a second process streams nothing and ends no one, the output
// devices and the preferred device come from the card's installed driver,
// and on a clock the test steps the receiver's rate reaches the ASIO driver
// and a receiver that falls silent is dropped after its stream ends.
#include "zephonclient.h"

#include <initializer_list>

#include "LxDevice.h"
#include "transport/kstransport.h"
#include "wireless/zephontable.h"

namespace {

using namespace zephonclient;

constexpr char kSoundMapperKey[] = "Software\\Microsoft\\Multimedia\\Sound Mapper";
constexpr char kAudioClassKey[] = "System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}";

DWORD Knob(const char* key, const char* name) {
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    return RegGetValueA(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) == ERROR_SUCCESS
               ? value
               : 0;
}

std::string Text(HKEY root, const char* key, const char* name) {
    char value[260] = {};
    DWORD bytes = sizeof(value) - 1;
    RegGetValueA(root, key, name, RRF_RT_REG_SZ, nullptr, value, &bytes);
    return value;
}

// The installed device object, its wireless category of index 2 (the
// converter's set) and the wireless connection, which takes its address from
// that category.
struct Installed {
    ILxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    ILxZephonConnection* connection = nullptr;

    HRESULT Make() {
        HRESULT hr = CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                                      reinterpret_cast<void**>(&device));
        if (SUCCEEDED(hr)) {
            hr = device->QueryInterface(KSPROPSETID_LxConverter, reinterpret_cast<void**>(&category));
        }
        if (SUCCEEDED(hr)) {
            hr = device->QueryInterface(IID_ILxZephonConnection, reinterpret_cast<void**>(&connection));
        }
        return hr;
    }
    void Release() {
        for (IUnknown** object : {reinterpret_cast<IUnknown**>(&connection), reinterpret_cast<IUnknown**>(&category),
                                  reinterpret_cast<IUnknown**>(&device)}) {
            if (*object != nullptr) {
                (*object)->Release();
                *object = nullptr;
            }
        }
    }
    ~Installed() { Release(); }
};

// The card's description as its setup installed it: the driver key whose
// audio-setup value names the card's driver file.
std::string InstalledCardDescription() {
    HKEY classKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAudioClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS) {
        return "";
    }
    std::string description;
    char subkey[256];
    for (DWORD i = 0; description.empty() && RegEnumKeyA(classKey, i, subkey, sizeof(subkey)) == ERROR_SUCCESS; ++i) {
        if (lstrcmpiA(Text(classKey, subkey, "Driver").c_str(), "tiveox.sys") == 0) {
            description = Text(classKey, subkey, "DriverDesc");
        }
    }
    RegCloseKey(classKey);
    return description;
}

// The samples of a 16-bit PCM WAV file and its channel count.
std::vector<int16_t> ReadWav(const std::string& path, int* channels) {
    std::vector<int16_t> samples;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return samples;
    }
    unsigned char header[44] = {};
    if (std::fread(header, 1, sizeof(header), f) == sizeof(header) && std::memcmp(header, "RIFF", 4) == 0 &&
        std::memcmp(header + 36, "data", 4) == 0) {
        *channels = header[22] | header[23] << 8;
        uint32_t bytes = 0;
        std::memcpy(&bytes, header + 40, 4);
        samples.resize(bytes / 2);
        samples.resize(std::fread(samples.data(), 2, samples.size(), f));
    }
    std::fclose(f);
    return samples;
}

constexpr char kChildVariable[] = "INSTALLED_WIRELESS_CHILD";

// The installed host answers more slowly than the fake one: waits last up to
// ten seconds.
class InstalledWirelessTest : public ClientTest {
protected:
    InstalledWirelessTest() : ClientTest(2, 100) {}
    void TearDown() override {
        installed.Release();
        ClientTest::TearDown();
    }

    void StreamTo(const VirnReceiverConfig& config) { ClientTest::StreamTo(installed.connection, config); }

    Installed installed;
};

}  // namespace

// Open starts the engine on the installed ASIO driver stand-in and makes the
// card the preferred device; the bridge's output devices are listed; the
// receiver chosen by its MAC address gets the ASIO signal sample for sample
// while a second process's connection is refused; Disconnect ends the stream.
TEST_F(InstalledWirelessTest, TheReceiversWavHoldsTheAsioSignalBitExact) {
    char folder[MAX_PATH] = "";
    GetTempPathA(sizeof(folder), folder);
    VirnReceiverConfig config;
    config.name = "Terrace";
    config.mac[5] = 0x71;
    config.wavPath = std::string(folder) + "installed-wireless-terrace.wav";
    DeleteFileA(config.wavPath.c_str());
    ASSERT_TRUE(receiver.Start(config));

    const std::string card = InstalledCardDescription();
    ASSERT_FALSE(card.empty()) << "the card's driver is not installed in this prefix";
    HKEY mapper = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_CURRENT_USER, kSoundMapperKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &mapper, nullptr),
        ERROR_SUCCESS);
    RegSetValueExA(mapper, "Playback", 0, REG_SZ, reinterpret_cast<const BYTE*>("Elsewhere"), 10);
    RegCloseKey(mapper);

    // Without a wireless category that lists devices there is no connection.
    {
        ILxDevice* bare = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                                   reinterpret_cast<void**>(&bare)),
                  S_OK);
        void* none = &none;
        EXPECT_EQ(bare->QueryInterface(IID_ILxZephonConnection, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
        bare->Release();
    }
    ASSERT_EQ(installed.Make(), S_OK);
    int filters = 0;
    ASSERT_EQ(installed.category->GetInstanceCount(&filters), S_OK);
    ASSERT_EQ(filters, 1);
    ILxDeviceInstance* converter = nullptr;
    ASSERT_EQ(installed.category->GetInstance(0, &converter), S_OK);
    LxDevicePathRecord record = {};
    ASSERT_EQ(converter->GetDeviceInterfaceDetail(&record), S_OK);
    const std::string path = record.DevicePath;
    EXPECT_EQ(path.rfind("\\\\?\\", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 12), "\\cp_topology") << path;
    converter->Release();

    ILxZephonConnection* c = installed.connection;
    ASSERT_EQ(c->Open(window, ClientCallback), S_OK);
    EXPECT_EQ(Text(HKEY_CURRENT_USER, kSoundMapperKey, "Playback"), card.substr(0, 31))
        << "the card did not become the preferred device";
    // The bridge's output devices: the system's others, never the card itself.
    ULONG bytes = 0;
    ASSERT_EQ(c->GetOutputDeviceNames(nullptr, &bytes), S_OK);
    ASSERT_GT(bytes, 0u) << "no output device listed";
    std::vector<char> names(bytes + 1, '\x7F');
    ULONG count = 0;
    ASSERT_EQ(c->GetOutputDeviceNames(names.data(), &count), S_OK);
    const std::string list(names.data());
    EXPECT_EQ(list.size(), size_t(bytes)) << list;
    EXPECT_EQ(size_t(std::count(list.begin(), list.end(), '#')), size_t(count)) << list;
    EXPECT_EQ(list.find(card.substr(0, 20)), std::string::npos) << list;

    // Bad input: an unknown MAC address, and missing arguments.
    const BYTE unknown[6] = {1, 2, 3, 4, 5, 6};
    int index = 5;
    EXPECT_EQ(c->SelectDevice(unknown, &index), E_FAIL);
    EXPECT_EQ(index, -1);
    index = 5;
    EXPECT_EQ(c->SelectDevice(nullptr, &index), E_FAIL);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(c->SelectDevice(config.mac, nullptr), E_POINTER);
    EXPECT_EQ(c->GetNetworkList(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c->GetOutputDeviceNames(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c->GetBufferTime(nullptr), E_POINTER);

    StreamTo(config);
    EXPECT_FALSE(Posted(WM_ZEPHON_STREAM_DISCONNECTED));
    EXPECT_EQ(Knob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_RATE_SET), 4800000u) << "the ASIO driver was not started";

    // A second process: its engine is refused, it streams nothing, and this
    // one streams on.
    EXPECT_EQ(RunChild(kChildVariable, config.mac, 120000), 0u);
    const size_t before = receiver.Samples().size();
    ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() > before; })) << "streaming stopped";

    ASSERT_EQ(c->Disconnect(0), S_OK);
    ASSERT_TRUE(Eventually([] { return Posted(WM_ZEPHON_STREAM_DISCONNECTED); }));
    const auto started = std::find(g_messages.begin(), g_messages.end(), UINT(WM_ZEPHON_STREAM_STARTED));
    const auto ended = std::find(g_messages.begin(), g_messages.end(), UINT(WM_ZEPHON_STREAM_DISCONNECTED));
    EXPECT_LT(started, ended);
    EXPECT_TRUE(Eventually([&] { return !receiver.Connected(); }));
    installed.Release();
    receiver.Stop();

    int channels = 0;
    const std::vector<int16_t> got = ReadWav(config.wavPath, &channels);
    DeleteFileA(config.wavPath.c_str());
    ASSERT_EQ(channels, 2);
    ASSERT_GE(got.size(), 9600u) << "the WAV file holds less than 100 ms";
    EXPECT_EQ(receiver.BadBlocks(), 0);
    for (size_t k = 0; k < got.size() / 2; ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(got[k * 2 + size_t(ch)], AsioStandInSample(ch, int64_t(k))) << "frame " << k << " channel " << ch;
        }
    }
}

// The wireless clock this process publishes, stepped by the test.
class PublishedClock {
public:
    PublishedClock() {
        char name[64];
        std::snprintf(name, sizeof(name), ZEPHON_CLOCK_SECTION, GetCurrentProcessId());
        m_section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), name);
        if (m_section != nullptr) {
            m_now = static_cast<volatile DWORD*>(MapViewOfFile(m_section, FILE_MAP_WRITE, 0, 0, sizeof(DWORD)));
        }
        if (m_now != nullptr) {
            *m_now = 1000000;
        }
    }
    ~PublishedClock() {
        if (m_now != nullptr) {
            UnmapViewOfFile(const_cast<DWORD*>(m_now));
        }
        if (m_section != nullptr) {
            CloseHandle(m_section);
        }
    }
    bool Ready() const { return m_now != nullptr; }
    void Step(DWORD ms) { *m_now = *m_now + ms; }

private:
    HANDLE m_section = nullptr;
    volatile DWORD* m_now = nullptr;
};

// On the clock the test steps: the receiver's consumption measured over
// 20 s sets the ASIO driver's rate when within tolerance, and only then;
// a receiver that falls silent mid-stream loses its stream, then its place.
TEST_F(InstalledWirelessTest, TheReceiversRateReachesTheAsioDriverAndASilentOneIsDropped) {
    PublishedClock clock;
    ASSERT_TRUE(clock.Ready());
    VirnReceiverConfig config;
    config.name = "Porch";
    config.mac[5] = 0x72;
    ASSERT_TRUE(receiver.Start(config));
    ASSERT_EQ(installed.Make(), S_OK);
    ILxZephonConnection* c = installed.connection;
    ASSERT_EQ(c->Open(window, ClientCallback), S_OK);
    StreamTo(config);
    ASSERT_EQ(Knob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_RATE_SET), 4800000u);

    // Each pre-buffer count comes with a level report, and the level shows
    // when both are in. The clock moves in steps shorter than a receiver's
    // staleness, each step answered by a report.
    const DWORD bytesPerSecond = DWORD(receiver.Channels()) * 2 * receiver.Rate();
    ASSERT_EQ(bytesPerSecond, 192000u);
    ULONG percent = 0;
    DWORD mark = 0;
    auto report = [&](DWORD count) {
        ++mark;
        ASSERT_TRUE(receiver.ReportPreBuffer(count));
        ASSERT_TRUE(receiver.ReportLevel(mark * bytesPerSecond / 100));  // mark x 10 ms: mark percent of 1 s
        ASSERT_TRUE(Eventually([&] { return c->GetBufferLevelPercent(&percent) == S_OK && percent == mark; }))
            << "level " << percent << " for report " << mark;
    };
    // Over 20001 ms, in five steps.
    auto measure = [&](DWORD from, DWORD bytes) {
        for (DWORD step = 1; step <= 5; ++step) {
            clock.Step(step < 5 ? 4000 : 4001);
            report(from + DWORD(uint64_t(bytes) * step / 5));
        }
    };
    report(500000);
    measure(500000, 3840000);  // 191990 bytes per second: 47997.5 frames per second
    EXPECT_EQ(Knob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_RATE_SET), 4799750u);
    measure(500000 + 3840000, 3850193);  // 192500: a rate the driver takes, but 500 off
    EXPECT_EQ(Knob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_RATE_SET), 4799750u);

    receiver.FallSilent(true);
    g_messages.clear();
    // The engine's timer passes every 5 s; on this clock no time passes
    // without a step.
    EXPECT_FALSE(Eventually([] { return Posted(WM_ZEPHON_RECEIVER_REMOVED); }, 60)) << "dropped on an unmoved clock";
    clock.Step(16000);
    ASSERT_TRUE(Eventually([] { return Posted(WM_ZEPHON_RECEIVER_REMOVED); }, 120)) << "the silent receiver stayed";
    const auto ended = std::find(g_messages.begin(), g_messages.end(), UINT(WM_ZEPHON_STREAM_DISCONNECTED));
    const auto removed = std::find(g_messages.begin(), g_messages.end(), UINT(WM_ZEPHON_RECEIVER_REMOVED));
    ASSERT_NE(ended, g_messages.end());
    EXPECT_LT(ended, removed) << "the stream ends before the receiver goes";
    EXPECT_FALSE(Listed("Porch"));
}

int main(int argc, char** argv) {
    return zephonclient::Main<Installed>(kChildVariable, argc, argv);
}
