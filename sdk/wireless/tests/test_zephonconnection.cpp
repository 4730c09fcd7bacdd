// The wireless connection of the device object against a card whose analog
// and converter filters answer the probe, the card's ASIO driver stand-in
// and a receiver stand-in: the stream to a chosen receiver arrives
// bit-exact, a second process's connection streams nothing and ends no one,
// a configuration object stops streaming for its lifetime, and a receiver
// that falls silent mid-stream is dropped after its stream ends.
// The receiver's header first: it brings Winsock ahead of windows.h.
#include "virnreceiver.h"

#include "fakecardhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "LxDevice.h"
#include "LxZephon.h"
#include "asiodrv.h"
#include "device/lxdevice.h"
#include "transport/kstransport.h"
#include "virnwire.h"
#include "viru2ve.h"
#include "wireless/asio2ds.h"

namespace {

constexpr char kCard[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}";
constexpr char kInstance[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1&0";
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);

std::string OutDir() {
    std::string path = "Z:" TIVEOX_WIN_OUT_DIR;
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

// The card: its analog and converter topology filters answer the probe in
// their own sets; everything else is refused.
struct FakeCard {
    CFakeCardHost host;
    FakeCard() {
        host.AddInterface(KSCATEGORY_TOPOLOGY, std::string(kCard) + "\\aa_topology", kInstance);
        host.AddInterface(KSCATEGORY_TOPOLOGY, std::string(kCard) + "\\cp_topology", kInstance);
        host.SetIoctlHandler([](CFakeCardHost::Ioctl& r) {
            KSPROPERTY property;
            if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(property)) {
                return kStatusInvalidParameter;
            }
            std::memcpy(&property, r.input.data(), sizeof(property));
            const bool converter = r.path.size() > 11 && r.path.compare(r.path.size() - 11, 11, "cp_topology") == 0;
            const GUID& set = converter ? KSPROPSETID_LxConverter : KSPROPSETID_LxAudio;
            if (!IsEqualGUID(set, property.Set) || property.Id != 1 || r.output.size() != 12) {
                return kStatusInvalidParameter;
            }
            const BYTE info[12] = {0x00, 0x1B, 0x19, 0x73};
            r.output.assign(info, info + 12);
            return int32_t(0);
        });
        win::UseCardHost(host.Settings());
        SetDllDirectoryA(OutDir().c_str());
    }
    ~FakeCard() { SetDllDirectoryA(nullptr); }
};

constexpr char kHiddenWindowTitle[] = "Skyrel Hidden Window Class";

const char kUserData[] =
    "<?xml version=\"1.0\"?><system_section><user_name>admin</user_name><user_password>pw</user_password>"
    "<ip_address>10.0.2.15</ip_address><subnet_mask>255.0.0.0</subnet_mask>"
    "<gateway_address>10.0.2.2</gateway_address><dns_server>10.0.2.3</dns_server>"
    "<dhcp_client>0</dhcp_client><device_name>Terrace</device_name><ap_mode>client</ap_mode>"
    "</system_section>";

void SetKnob(const char* key, const char* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof(value)), ERROR_SUCCESS);
}

// The messages the connection posted to the client window, in order.
std::vector<UINT> g_messages;

LRESULT CALLBACK ClientWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_ZEPHON_RECEIVER_REMOVED && message <= WM_ZEPHON_FORMAT_CHANGED) {
        g_messages.push_back(message);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeWindow(const char* title) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ClientWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "ZephonConnectionTestWindow";
    RegisterClassA(&wc);
    return CreateWindowA(wc.lpszClassName, title, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
}

void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Waits, pumping the window's messages, up to tenths / 10 seconds.
template <typename F>
bool Eventually(F condition, int tenths = 50) {
    for (int i = 0; i < tenths * 10; ++i) {
        Pump();
        if (condition()) {
            return true;
        }
        Sleep(10);
    }
    Pump();
    return condition();
}

bool Posted(UINT message) {
    for (UINT m : g_messages) {
        if (m == message) {
            return true;
        }
    }
    return false;
}

// The receivers the client callback last heard of.
std::mutex g_listLock;
std::vector<ZephonReceiverSummary> g_receivers;

void CALLBACK ClientCallback(DWORD code, const void* data, ULONG_PTR value) {
    if (code != 1 && code != 2) {
        return;
    }
    const auto* list = static_cast<const ZephonReceiverSummary*>(data);
    std::lock_guard<std::mutex> lock(g_listLock);
    g_receivers.assign(list, list + value);
}

bool Listed(const char* name) {
    std::lock_guard<std::mutex> lock(g_listLock);
    for (const ZephonReceiverSummary& r : g_receivers) {
        if (std::strcmp(r.name, name) == 0) {
            return true;
        }
    }
    return false;
}

// The installed library's wireless connection, reached through the wireless
// category that lists the card's converter filter.
struct Connection {
    FakeCard card;
    ILxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    ILxZephonConnection* connection = nullptr;

    // The step that failed (0 none) and its result.
    HRESULT Make(int* step = nullptr) {
        int dummy = 0;
        int& failed = step != nullptr ? *step : dummy;
        failed = 1;
        device = new CLxDevice;
        device->AddRef();
        failed = 2;
        HRESULT hr = device->QueryInterface(KSPROPSETID_LxConverter, reinterpret_cast<void**>(&category));
        if (FAILED(hr)) {
            return hr;
        }
        failed = 3;
        hr = device->QueryInterface(IID_ILxZephonConnection, reinterpret_cast<void**>(&connection));
        if (SUCCEEDED(hr)) {
            failed = 0;
        }
        return hr;
    }
    ~Connection() {
        for (IUnknown* object : std::initializer_list<IUnknown*>{connection, category, device}) {
            if (object != nullptr) {
                object->Release();
            }
        }
    }
};

// Runs this program again as a second process that opens a connection of
// its own: its exit code is 0 when that connection could not stream to the
// receiver. The first process pumps its messages meanwhile.
DWORD RunChild(const BYTE mac[6]) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\"";
    char macText[16];
    std::snprintf(macText, sizeof(macText), "%02X", mac[5]);
    SetEnvironmentVariableA("ZEPHON_CONNECTION_CHILD", macText);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("ZEPHON_CONNECTION_CHILD", nullptr);
    if (!started) {
        return DWORD(-1);
    }
    while (MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        Pump();
    }
    DWORD code = DWORD(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

int ChildMain(const char* macText) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    int result = 3;
    {
        Connection c;
        if (SUCCEEDED(c.Make())) {
            HWND window = MakeWindow("second");
            c.connection->Open(window, nullptr);
            c.connection->RefreshReceivers();
            Sleep(1000);
            BYTE mac[6] = {0x00, 0x1D, 0x43, 0x00, 0x00, BYTE(std::strtoul(macText, nullptr, 16))};
            int index = 5;
            result = c.connection->SelectDevice(mac, &index) == E_FAIL && index == -1 ? 0 : 1;
        }
    }
    CoUninitialize();
    return result;
}

class ZephonConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        SetKnob(VIRN_SETTINGS_KEY, VIRN_NETWORK_PORT, 48170);
        SetKnob(VIRN_SETTINGS_KEY, VIRN_NETWORK_SIZE, 4);
        SetKnob(VIRN_SETTINGS_KEY, VIRN_RECV_TIMEOUT_MS, 50);
        SetKnob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_INPUTS, 6);
        g_messages.clear();
        g_receivers.clear();
        window = MakeWindow("client");
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        delete connection;
        receiver.Stop();
        // The bridge program that Open started ends with the test.
        while (HWND bridge = FindWindowA(VIRU2VE_WINDOW_NAME, VIRU2VE_WINDOW_NAME)) {
            SendMessageA(bridge, VIRU2VE_MSG_DESTROY, 0, 0);
            WaitAsio2DsWindowGone(100);
        }
        DestroyWindow(window);
        RegDeleteTreeA(HKEY_CURRENT_USER, VIRN_SETTINGS_KEY);
        RegDeleteTreeA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY);
        CoUninitialize();
    }

    // Opens the connection, lists the receiver and streams to it.
    void StreamTo(const VirnReceiverConfig& config) {
        ILxZephonConnection* c = connection->connection;
        ASSERT_EQ(c->RefreshReceivers(), S_OK);
        ASSERT_TRUE(Eventually([&] { return Listed(config.name.c_str()); })) << "the receiver was not listed";
        int index = 5;
        ASSERT_EQ(c->SelectDevice(config.mac, &index), S_OK);
        EXPECT_EQ(index, 0) << "the wireless category lists the converter filter";
        ASSERT_TRUE(Eventually([] { return Posted(WM_ZEPHON_STREAM_STARTED); }));
        ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() >= 4800u * receiver.Channels(); }));
    }

    HWND window = nullptr;
    Connection* connection = new Connection;
    VirnReceiver receiver;
};

}  // namespace

// Category 2 lists the converter filter, the connection opens the engine on
// the card's ASIO stand-in and streams to the receiver chosen by its MAC
// address: what the receiver decodes is the ASIO signal, sample for sample.
TEST_F(ZephonConnectionTest, StreamsTheAsioSignalToTheChosenReceiverBitExact) {
    // Without a wireless category that lists devices there is no connection.
    ILxDevice* bare = new CLxDevice;
    bare->AddRef();
    void* none = &none;
    EXPECT_EQ(bare->QueryInterface(IID_ILxZephonConnection, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    bare->Release();

    VirnReceiverConfig config;
    config.name = "Terrace";
    config.mac[5] = 0x61;
    ASSERT_TRUE(receiver.Start(config));
    int step = 0;
    const HRESULT made = connection->Make(&step);
    int count = 0;
    if (connection->category != nullptr) {
        connection->category->GetInstanceCount(&count);
    }
    ASSERT_EQ(made, S_OK) << "step " << step << ", converter filters " << count;
    ASSERT_EQ(count, 1);
    ILxDeviceInstance* converter = nullptr;
    ASSERT_EQ(connection->category->GetInstance(0, &converter), S_OK);
    LxDevicePathRecord record = {};
    ASSERT_EQ(converter->GetDeviceInterfaceDetail(&record), S_OK);
    EXPECT_EQ(std::string(record.DevicePath).substr(std::strlen(record.DevicePath) - 12), "\\cp_topology")
        << record.DevicePath;
    converter->Release();

    ILxZephonConnection* c = connection->connection;
    // The engine's window of this process: the second process asks it to close.
    HWND hidden = MakeWindow(kHiddenWindowTitle);
    ASSERT_EQ(c->Open(window, ClientCallback), S_OK);
    ULONG ms = 7;
    EXPECT_EQ(c->GetBufferTime(&ms), E_FAIL) << "no receiver is selected yet";
    EXPECT_EQ(ms, 0u);

    // Bad input: an unknown MAC address, and missing arguments.
    const BYTE unknown[6] = {1, 2, 3, 4, 5, 6};
    int index = 5;
    EXPECT_EQ(c->SelectDevice(unknown, &index), E_FAIL);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(c->SelectDevice(nullptr, &index), E_FAIL);
    EXPECT_EQ(c->SelectDevice(config.mac, nullptr), E_POINTER);
    EXPECT_EQ(c->GetNetworkList(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(c->GetOutputDeviceNames(nullptr, nullptr), E_POINTER);

    StreamTo(config);
    ASSERT_TRUE(Posted(WM_ZEPHON_STREAM_STARTED));
    EXPECT_EQ(c->GetBufferTime(&ms), S_OK);
    EXPECT_EQ(ms, 1000u);

    // A second process: its engine is refused, it streams nothing, and it
    // only asks this process's engine window to close.
    EXPECT_EQ(RunChild(config.mac), 0u);
    EXPECT_FALSE(IsWindow(hidden)) << "the engine window was not asked to close";
    const size_t before = receiver.Samples().size();
    ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() > before; })) << "streaming stopped";

    EXPECT_FALSE(Posted(WM_ZEPHON_STREAM_DISCONNECTED));
    ASSERT_EQ(c->Disconnect(0), S_OK);
    ASSERT_TRUE(Eventually([] { return Posted(WM_ZEPHON_STREAM_DISCONNECTED); }));
    EXPECT_TRUE(Eventually([&] { return !receiver.Connected(); }));
    EXPECT_EQ(c->Disconnect(0), E_FAIL) << "nothing is selected any more";
    delete connection;
    connection = nullptr;

    const std::vector<int16_t> got = receiver.Samples();
    const int channels = receiver.Channels();
    ASSERT_GT(channels, 0);
    EXPECT_EQ(receiver.BadBlocks(), 0);
    ASSERT_EQ(got.size() % size_t(channels), 0u);
    for (size_t k = 0; k < got.size() / size_t(channels); ++k) {
        for (int ch = 0; ch < channels; ++ch) {
            ASSERT_EQ(got[k * size_t(channels) + size_t(ch)], AsioStandInSample(ch, int64_t(k)))
                << "frame " << k << " channel " << ch;
        }
    }
}

// A configuration object stops streaming while it lives and reads the
// receiver's user data; at its release the engine runs again. A new buffer
// time connects the stream again. A receiver that then falls silent
// mid-stream loses its stream first and is dropped.
TEST_F(ZephonConnectionTest, ConfigurationStopsStreamingAndASilentReceiverIsDropped) {
    VirnReceiverConfig config;
    config.name = "Terrace";
    config.mac[5] = 0x62;
    config.userDataXml = kUserData;
    ASSERT_TRUE(receiver.Start(config));
    ASSERT_EQ(connection->Make(), S_OK);
    ILxZephonConnection* c = connection->connection;
    ASSERT_EQ(c->Open(window, ClientCallback), S_OK);
    StreamTo(config);

    // The receivers' configuration side: its list, and a link to one.
    ASSERT_EQ(c->Scan(), S_OK);
    BYTE list[20 * ZEPHON_NETWORK_RECORD_BYTES];
    ULONG networks = 0;
    ASSERT_TRUE(Eventually([&] { return c->GetNetworkList(list, &networks) == S_OK && networks == 1; }));
    IUnknown* instance = nullptr;
    ASSERT_EQ(c->ConnectNetwork(0, &instance), S_OK);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(c->ConnectNetwork(1, &instance), E_FAIL);
    EXPECT_EQ(instance, nullptr);
    ASSERT_EQ(c->ConnectNetwork(0, &instance), S_OK);

    ILxZephonConfiguration* configuration = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxZephonConfiguration, reinterpret_cast<void**>(&configuration)), S_OK);
    EXPECT_TRUE(Eventually([] { return Posted(WM_ZEPHON_STREAM_DISCONNECTED); })) << "streaming went on";
    EXPECT_TRUE(Eventually([&] { return !receiver.Connected(); }));
    char name[32] = "";
    EXPECT_TRUE(Eventually([&] {
        configuration->GetDeviceName(name);
        return std::strcmp(name, "Terrace") == 0;
    })) << name;
    g_receivers.clear();
    EXPECT_EQ(configuration->Release(), 0u);
    instance->Release();
    instance->Release();

    // Streaming again: the engine came back with the configuration's release.
    g_messages.clear();
    StreamTo(config);

    // A new buffer time connects the stream again with it.
    EXPECT_EQ(receiver.BufferBytes(), 192000u);
    g_messages.clear();
    ASSERT_EQ(c->SetBufferTime(500), S_OK);
    ULONG ms = 0;
    EXPECT_EQ(c->GetBufferTime(&ms), S_OK);
    EXPECT_EQ(ms, 500u);
    EXPECT_EQ(receiver.BufferBytes(), 96000u);
    EXPECT_TRUE(Eventually([] { return Posted(WM_ZEPHON_STREAM_STARTED); }));
    EXPECT_EQ(g_messages, (std::vector<UINT>{WM_ZEPHON_STREAM_DISCONNECTED, WM_ZEPHON_STREAM_STARTED}));

    // Each scan makes the next timer pass drop receivers silent for 5 s.
    receiver.FallSilent(true);
    bool dropped = false;
    for (int second = 0; second < 25 && !dropped; ++second) {
        ASSERT_EQ(c->RefreshReceivers(), S_OK);
        dropped = Eventually([] { return Posted(WM_ZEPHON_RECEIVER_REMOVED); }, 10);
    }
    ASSERT_TRUE(dropped) << "the silent receiver stayed";
    ASSERT_TRUE(Posted(WM_ZEPHON_STREAM_DISCONNECTED));
    const auto ended = std::find(g_messages.begin(), g_messages.end(), UINT(WM_ZEPHON_STREAM_DISCONNECTED));
    const auto removed = std::find(g_messages.begin(), g_messages.end(), UINT(WM_ZEPHON_RECEIVER_REMOVED));
    EXPECT_LT(ended, removed) << "the stream ends before the receiver goes";
    EXPECT_FALSE(Listed("Terrace"));
}

int main(int argc, char** argv) {
    if (const char* mac = std::getenv("ZEPHON_CONNECTION_CHILD")) {
        return ChildMain(mac);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
