// The wireless connection of the device object against a card whose analog
// and converter filters answer the probe, the card's ASIO driver stand-in
// and a receiver stand-in: the stream to a chosen receiver arrives
// bit-exact, a second process's connection streams nothing and ends no one,
// a configuration object stops streaming for its lifetime, and a receiver
// that falls silent mid-stream is dropped after its stream ends.
#include "zephonclient.h"

#include "fakecardhost.h"

#include <initializer_list>

#include "LxDevice.h"
#include "device/lxdevice.h"
#include "transport/kstransport.h"

namespace {

using namespace zephonclient;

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

constexpr char kChildVariable[] = "ZEPHON_CONNECTION_CHILD";

class ZephonConnectionTest : public ClientTest {
protected:
    ZephonConnectionTest() : ClientTest(48170, 6, 50) {}
    void TearDown() override {
        delete connection;
        ClientTest::TearDown();
    }

    // Opens the connection, lists the receiver and streams to it.
    void StreamTo(const VirnReceiverConfig& config) { ClientTest::StreamTo(connection->connection, config); }

    Connection* connection = new Connection;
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
    EXPECT_EQ(RunChild(kChildVariable, config.mac, 60000), 0u);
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
    return zephonclient::Main<Connection>(kChildVariable, argc, argv);
}
