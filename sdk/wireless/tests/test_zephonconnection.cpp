// The wireless connection of the device object against a card whose analog
// and converter filters answer the probe, the card's ASIO driver stand-in
// and a receiver stand-in: the stream to a chosen receiver arrives
// bit-exact, a second process's connection streams nothing and ends no one,
// a configuration object stops streaming for its lifetime, and a receiver
// that falls silent mid-stream is dropped after its stream ends.
#include "zephonclient.h"

#include "fakecardhost.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>

#include "LxAudio.h"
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

constexpr ULONG kSpeakerId = 4;
constexpr ULONG kSpeakerApplyId = 6;
constexpr ULONG kSpdifOutId = 2;

// The card: its analog and converter topology filters answer the probe in
// their own sets, and the converter its speaker and digital-output records
// (stereo, 48 kHz PCM); everything else is refused.
struct FakeCard {
    CFakeCardHost host;
    std::mutex lock;
    std::map<ULONG, std::vector<BYTE>> records = {{kSpeakerId, {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
                                                  {kSpdifOutId, std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
    FakeCard() {
        host.AddInterface(KSCATEGORY_TOPOLOGY, std::string(kCard) + "\\aa_topology", kInstance);
        host.AddInterface(KSCATEGORY_TOPOLOGY, std::string(kCard) + "\\cp_topology", kInstance);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) {
            KSPROPERTY property;
            if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(property)) {
                return kStatusInvalidParameter;
            }
            std::memcpy(&property, r.input.data(), sizeof(property));
            const bool converter = r.path.size() > 11 && r.path.compare(r.path.size() - 11, 11, "cp_topology") == 0;
            const GUID& set = converter ? KSPROPSETID_LxConverter : KSPROPSETID_LxAudio;
            if (!IsEqualGUID(set, property.Set) || r.output.size() != 12) {
                return kStatusInvalidParameter;
            }
            if (property.Id == 1) {
                const BYTE info[12] = {0x00, 0x1B, 0x19, 0x73};
                r.output.assign(info, info + 12);
                return int32_t(0);
            }
            if (!converter) {
                return kStatusInvalidParameter;
            }
            std::lock_guard<std::mutex> guard(lock);
            if (property.Id == kSpeakerApplyId && property.Flags == KSPROPERTY_TYPE_SET) {
                return int32_t(0);
            }
            auto record = records.find(property.Id);
            if (record == records.end()) {
                return kStatusInvalidParameter;
            }
            if (property.Flags == KSPROPERTY_TYPE_SET) {
                record->second = r.output;
            } else {
                r.output = record->second;
            }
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
    ZephonConnectionTest() : ClientTest(6, 50) {}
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

// A speaker or output-format change on the converter filter, the device the
// stream comes from, stops the stream and connects it again once, when the
// restart timer fires; the receiver plays on. Without a stream nothing
// restarts, and a restart that cannot be armed fails the setter.
TEST_F(ZephonConnectionTest, AFormatChangeRestartsTheWirelessStreamOnce) {
    VirnReceiverConfig config;
    config.name = "Terrace";
    config.mac[5] = 0x63;
    ASSERT_TRUE(receiver.Start(config));
    ASSERT_EQ(connection->Make(), S_OK);
    ILxZephonConnection* c = connection->connection;
    ILxDeviceInstance* converter = nullptr;
    ASSERT_EQ(connection->category->GetInstance(0, &converter), S_OK);
    ILxAudio* hub = nullptr;
    ASSERT_EQ(converter->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&hub)), S_OK);
    ILxSpeaker* speaker = nullptr;
    ILxSPDIF* spdif = nullptr;
    ASSERT_EQ(hub->QueryInterface(IID_ILxSpeaker, reinterpret_cast<void**>(&speaker)), S_OK);
    ASSERT_EQ(hub->QueryInterface(IID_ILxSPDIF, reinterpret_cast<void**>(&spdif)), S_OK);
    ASSERT_EQ(c->Open(window, ClientCallback), S_OK);

    // Each change differs from the card's setting, so it reaches the driver.
    ULONG speakers = 4;
    ULONG format = 1;
    const struct {
        const char* name;
        std::function<HRESULT()> change;
    } kChanges[] = {
        {"speaker configuration", [&] { return speaker->SetSpeakerConfig(speakers = speakers == 4 ? 6 : 4); }},
        {"output format", [&] { return spdif->SetOutputFormat(format = format == 1 ? 2 : 1); }},
    };
    auto restarted = [] { return Posted(WM_ZEPHON_STREAM_DISCONNECTED) || Posted(WM_ZEPHON_STREAM_STARTED); };
    for (const auto& change : kChanges) {
        SCOPED_TRACE(change.name);
        g_messages.clear();
        EXPECT_EQ(change.change(), S_OK);
        EXPECT_FALSE(Eventually(restarted, 20)) << "a restart without a stream";
    }

    StreamTo(config);
    for (const auto& change : kChanges) {
        SCOPED_TRACE(change.name);
        g_messages.clear();
        const DWORD changed = GetTickCount();
        ASSERT_EQ(change.change(), S_OK);
        ASSERT_TRUE(Eventually([] { return Posted(WM_ZEPHON_STREAM_STARTED); })) << "the stream did not restart";
        EXPECT_GE(GetTickCount() - changed, 700u) << "restarted before the timer fired";
        const size_t after = receiver.Samples().size();
        ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() > after + 9600; })) << "the stream stays quiet";
        EXPECT_EQ(g_messages, (std::vector<UINT>{WM_ZEPHON_STREAM_DISCONNECTED, WM_ZEPHON_STREAM_STARTED}));
    }

    // The restart timer's window is gone: the change is made, the setter
    // says the restart could not be armed, and the stream plays on untouched.
    DestroyWindow(window);
    g_messages.clear();
    const HRESULT refused = speaker->SetSpeakerConfig(speakers == 4 ? 6 : 4);
    EXPECT_TRUE(FAILED(refused)) << std::hex << refused;
    EXPECT_EQ(HRESULT_FACILITY(refused), FACILITY_WIN32) << std::hex << refused;
    const size_t playing = receiver.Samples().size();
    ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() > playing + 9600; })) << "the stream stopped";
    EXPECT_TRUE(g_messages.empty());

    for (IUnknown* object : std::initializer_list<IUnknown*>{spdif, speaker, hub, converter}) {
        object->Release();
    }
}

int main(int argc, char** argv) {
    return zephonclient::Main<Connection>(kChildVariable, argc, argv);
}
