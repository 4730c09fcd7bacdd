// The audio stream feature against a driver in the test: its stream service
// (register, channels mapped from the host's arena, control value) and two
// rings the test fills, reached through the device object, the instance that
// carries the key text, and the audio hub.
#include "fakecardhost.h"
#include "LxAudio.h"
#include "device/lxdevice.h"
#include "stream_delivery.h"
#include "transport/kstransport.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kStatusNoSuchDevice = static_cast<int32_t>(0xC000000E);
constexpr DWORD kStreamRequest = 0x222088;
constexpr char kPath[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
constexpr char kInstance[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1&0";
constexpr ULONG kRingBytes = 32 + 12000;  // header and data, as the driver maps them
constexpr ULONG kDataBytes = 12000;
constexpr USHORT kStreamId = 0x2345;

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_delivery = &delivery;
        host.AddInterface(KSCATEGORY_TOPOLOGY, kPath, kInstance);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        own = CreateWindowExA(0, "STATIC", "own", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        other = CreateWindowExA(0, "STATIC", "other", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        device = new CLxDevice;
        device->AddRef();
        ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
        ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
        instance->RegisterNotifyWindow(own);
        named["InstCount"] = 2;
        named["Inst0"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(own));
        named["Inst1"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(other));
        ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    }
    void TearDown() override {
        for (IUnknown* p : {static_cast<IUnknown*>(audio), static_cast<IUnknown*>(instance),
                            static_cast<IUnknown*>(category), static_cast<IUnknown*>(device)}) {
            if (p != nullptr) {
                p->Release();
            }
        }
        CoUninitialize();
        DestroyWindow(own);
        DestroyWindow(other);
        g_delivery = nullptr;
    }

    int32_t Driver(CFakeCardHost::Ioctl& r) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (gone) {
            return kStatusNoSuchDevice;
        }
        if (r.code == kStreamRequest) {
            return StreamService(r);
        }
        KSPROPERTY p;
        if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(p)) {
            return kStatusInvalidParameter;
        }
        std::memcpy(&p, r.input.data(), sizeof(p));
        if (p.Id == 1 && p.Flags == KSPROPERTY_TYPE_GET && r.output.size() == 12) {
            std::fill(r.output.begin(), r.output.end(), 0);
            return 0;
        }
        if (p.Id == 106 && r.output.size() == 260) {
            std::string name(reinterpret_cast<const char*>(r.output.data()));
            ULONG value = 0;
            std::memcpy(&value, r.output.data() + 256, 4);
            if (p.Flags == KSPROPERTY_TYPE_SET) {
                if (value == 0xFFFFFFFF) {
                    m_selected = name;
                } else {
                    named[name] = value;
                    namedWrites.push_back(name + "=" + std::to_string(value));
                }
                return 0;
            }
            auto it = named.find(m_selected);
            if (it == named.end()) {
                return kStatusInvalidParameter;
            }
            std::memcpy(r.output.data() + 256, &it->second, 4);
            return 0;
        }
        return kStatusInvalidParameter;
    }

    int32_t StreamService(CFakeCardHost::Ioctl& r) {
        if (r.output.size() < 16) {
            return kStatusInvalidParameter;
        }
        ULONG header[4];
        std::memcpy(header, r.output.data(), sizeof(header));
        const USHORT index = static_cast<USHORT>(header[0] & 0xFFFF);
        const USHORT id = static_cast<USHORT>(header[0] >> 16);
        BYTE* payload = r.output.data() + 16;
        commands.push_back(header[1]);
        switch (header[1]) {
        case 1: {
            if (connected || refuseRegister) {
                return kStatusInvalidParameter;
            }
            connected = true;
            USHORT answer[4] = {2, 0, kStreamId, 0};
            std::memcpy(payload, answer, std::min<size_t>(sizeof(answer), r.output.size() - 16));
            return 0;
        }
        case 2:
        case 5:
            connected = false;
            return 0;
        case 3: {
            if (!connected || id != kStreamId || index > 1 || mapped[index] || r.output.size() < 16 + 24) {
                return kStatusInvalidParameter;
            }
            uint64_t address = host.MapToClient(nextMapping++, 0x10000 * (index + 1), kRingBytes);
            if (address == 0) {
                return kStatusInvalidParameter;
            }
            rings[index] = reinterpret_cast<BYTE*>(address);
            mapped[index] = true;
            ULONG size = kRingBytes;
            std::memcpy(payload + 8, &size, 4);
            std::memcpy(payload + 16, &address, 8);
            return 0;
        }
        case 4:
            if (index > 1 || !mapped[index]) {
                return kStatusInvalidParameter;
            }
            mapped[index] = false;
            return 0;
        case 6:
            if (header[2] == 2) {
                std::memcpy(&speed, payload, 4);
            } else {
                std::memcpy(payload, &speed, 4);
            }
            return 0;
        default:
            return kStatusInvalidParameter;
        }
    }

    ILxAudioStream* Stream() {
        ILxAudioStream* stream = nullptr;
        EXPECT_EQ(audio->QueryInterface(IID_ILxAudioStream, reinterpret_cast<void**>(&stream)), S_OK);
        return stream;
    }

    // Writes audio into ring `index` as the driver does: data, then the write
    // offset; the ring reads as running.
    void Produce(int index, const std::vector<BYTE>& bytes) {
        BYTE* ring = rings[index];
        ULONG write = 0;
        std::memcpy(&write, ring + 8, 4);
        for (BYTE b : bytes) {
            ring[32 + write] = b;
            write = (write + 1) % kDataBytes;
        }
        ULONG size = kDataBytes;
        std::memcpy(ring + 4, &size, 4);
        ring[17] = 1;
        std::memcpy(ring + 8, &write, 4);
    }
    ULONG ReadOffset(int index) {
        ULONG read = 0;
        std::memcpy(&read, rings[index] + 12, 4);
        return read;
    }
    // Waits until `bytes` bytes were delivered.
    bool Delivered(size_t bytes) {
        return testwait::WaitUntil([&] {
            std::lock_guard<std::mutex> guard(delivery.lock);
            return delivery.bytes.size() >= bytes;
        });
    }
    // Waits until the worker read ring `index` up to its write offset: what
    // it hands out of those bytes it has handed.
    bool Consumed(int index) {
        return testwait::WaitUntil([&] {
            ULONG write = 0;
            std::memcpy(&write, rings[index] + 8, 4);
            return ReadOffset(index) == write;
        });
    }
    // The stream's control requests so far.
    size_t Probes() {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), 6u));
    }
    std::vector<WPARAM> Posted(HWND window) {
        std::vector<WPARAM> codes;
        MSG msg;
        while (PeekMessageA(&msg, window, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            codes.push_back(msg.wParam);
        }
        return codes;
    }

    CFakeCardHost host;
    Delivery delivery;
    HWND own = nullptr;
    HWND other = nullptr;
    CLxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    ILxDeviceInstance* instance = nullptr;
    ILxAudio* audio = nullptr;
    std::map<std::string, ULONG> named;
    std::vector<std::string> namedWrites;
    std::vector<ULONG> commands;
    bool connected = false;
    std::atomic<bool> gone{false};  // the card left: every request fails
    bool refuseRegister = false;
    bool mapped[2] = {};
    BYTE* rings[2] = {};
    ULONG speed = 2;
    uint64_t nextMapping = 10;  // each open maps a view of its own

private:
    std::mutex m_lock;
    std::string m_selected;
};

std::vector<BYTE> Pattern(size_t count, int seed) {
    std::vector<BYTE> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<BYTE>((i * 7 + seed) & 0xFF);
    }
    return bytes;
}

// Spans reach the client at most 3000 bytes at a time, a wrap delivers the
// tail of the ring first, and start and stop switch the converter and tell
// the other registered windows.
TEST_F(AudioStreamTest, PlainSpansReachTheCallbackAndStartAndStopTellTheOtherWindows) {
    ILxAudioStream* stream = Stream();
    ASSERT_NE(stream, nullptr);
    LxStreamRecord* record = nullptr;
    ASSERT_EQ(stream->OpenStream(&record), S_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->channelA, 0);
    EXPECT_EQ(record->channelB, 1);
    EXPECT_EQ(record->ringA, reinterpret_cast<ULONG64>(rings[0]));
    LxStreamRecord* second = nullptr;
    EXPECT_EQ(stream->OpenStream(&second), E_FAIL);  // one stream at a time

    ASSERT_EQ(stream->StartStream(record, Collect), S_OK);
    EXPECT_EQ(named["EnableConverter"], 1u);
    EXPECT_EQ(Posted(other), std::vector<WPARAM>{MSG_CONVERTER_ON_NOTIFICATION});
    EXPECT_TRUE(Posted(own).empty());

    const std::vector<BYTE> first = Pattern(7000, 1);
    Produce(0, first);
    ASSERT_TRUE(Delivered(7000));
    {
        std::lock_guard<std::mutex> guard(delivery.lock);
        EXPECT_EQ(delivery.spans, (std::vector<ULONG>{3000, 3000, 1000}));
        EXPECT_EQ(delivery.bytes, first);
        delivery.spans.clear();
        delivery.bytes.clear();
    }
    EXPECT_EQ(ReadOffset(0), 7000u);
    // 5000 bytes from offset 7000 run over the end of the 12000-byte ring.
    const std::vector<BYTE> wrapped = Pattern(5500, 2);
    Produce(0, wrapped);
    ASSERT_TRUE(Delivered(5500));
    {
        std::lock_guard<std::mutex> guard(delivery.lock);
        EXPECT_EQ(delivery.spans, (std::vector<ULONG>{5000, 500}));
        EXPECT_EQ(delivery.bytes, wrapped);
    }
    EXPECT_EQ(ReadOffset(0), 500u);

    LxStreamRecord* null = nullptr;
    EXPECT_EQ(stream->StopStream(&null), E_FAIL);
    EXPECT_EQ(stream->StopStream(nullptr), E_FAIL);
    ASSERT_EQ(stream->StopStream(&record), S_OK);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(named["EnableConverter"], 0u);
    EXPECT_EQ(Posted(other), std::vector<WPARAM>{MSG_CONVERTER_OFF_NOTIFICATION});
    EXPECT_FALSE(mapped[0] || mapped[1]);
    ULONG value = 0;
    EXPECT_EQ(stream->SetStreamControl(1), S_OK);
    EXPECT_EQ(stream->GetStreamControl(&value), S_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_FALSE(connected);  // unregistered at the end
}

// With a key text the worker hands out whole embedded frames and, at stop,
// the samples of an unfinished frame as they came.
TEST_F(AudioStreamTest, AKeyTextMakesWholeEmbeddedFrames) {
    ILxMireKey* key = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxMireKey, reinterpret_cast<void**>(&key)), S_OK);
    EXPECT_EQ(key->SetKeyText(""), E_FAIL);
    EXPECT_EQ(key->SetKeyText(std::string(256, 'k').c_str()), E_FAIL);  // no room for the terminator
    ASSERT_EQ(key->SetKeyText("0123456789"), S_OK);

    ILxAudioStream* stream = Stream();
    ASSERT_NE(stream, nullptr);
    LxStreamRecord* record = nullptr;
    ASSERT_EQ(stream->OpenStream(&record), S_OK);
    EXPECT_STREQ(record->keyText, "0123456789");
    ASSERT_EQ(stream->StartStream(record, Collect), S_OK);
    // A quiet tone: loud enough to carry symbols, far from full scale.
    std::vector<BYTE> tone(5000);
    for (size_t i = 0; i < tone.size() / 2; ++i) {
        const auto v = static_cast<int16_t>(3000 * std::sin(i * 0.07));
        std::memcpy(&tone[2 * i], &v, 2);
    }
    Produce(1, tone);  // ring B alone is ready
    ASSERT_TRUE(Delivered(3600));
    ASSERT_TRUE(Consumed(1));
    {
        std::lock_guard<std::mutex> guard(delivery.lock);
        EXPECT_EQ(delivery.spans, std::vector<ULONG>{3600});
        EXPECT_NE(std::vector<BYTE>(delivery.bytes.begin(), delivery.bytes.begin() + 3600),
                  std::vector<BYTE>(tone.begin(), tone.begin() + 3600));
    }
    ASSERT_EQ(stream->StopStream(&record), S_OK);
    {
        std::lock_guard<std::mutex> guard(delivery.lock);
        EXPECT_EQ(delivery.spans, (std::vector<ULONG>{3600, 1400}));
        EXPECT_EQ(std::vector<BYTE>(delivery.bytes.begin() + 3600, delivery.bytes.end()),
                  std::vector<BYTE>(tone.begin() + 3600, tone.end()));
    }
    stream->Release();
    key->Release();
}

// The thread the stream's callback last ran on.
std::atomic<DWORD> g_callbackThread{0};

void CALLBACK NoteWorker(BYTE*, BYTE*, ULONG) {
    g_callbackThread = GetCurrentThreadId();
}

// A device that stops answering while its rings sit idle ends either worker
// by itself; the record says so, and stopping still frees it.
TEST_F(AudioStreamTest, AWorkerEndsWhenTheDeviceNoLongerAnswers) {
    for (const bool embedding : {false, true}) {
        SCOPED_TRACE(embedding ? "embedding worker" : "plain worker");
        gone = false;
        ILxMireKey* key = nullptr;
        ASSERT_EQ(instance->QueryInterface(IID_ILxMireKey, reinterpret_cast<void**>(&key)), S_OK);
        if (embedding) {
            ASSERT_EQ(key->SetKeyText("0123456789"), S_OK);
        }
        key->Release();
        ILxAudioStream* stream = Stream();
        ASSERT_NE(stream, nullptr);
        LxStreamRecord* record = nullptr;
        ASSERT_EQ(stream->OpenStream(&record), S_OK);
        g_callbackThread = 0;
        ASSERT_EQ(stream->StartStream(record, NoteWorker), S_OK);
        Produce(0, Pattern(4000, 3));  // more than one embedded frame
        ASSERT_TRUE(testwait::WaitUntil([] { return g_callbackThread != 0; }));
        HANDLE worker = OpenThread(SYNCHRONIZE, FALSE, g_callbackThread);
        ASSERT_NE(worker, nullptr);
        // Idle, the worker asks the device (a control read) now and then:
        // answered twice, it runs on.
        const size_t probes = Probes();
        EXPECT_TRUE(testwait::WaitUntil(
            [&] { return Probes() >= probes + 2 || WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }));
        EXPECT_EQ(WaitForSingleObject(worker, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended while answered";
        EXPECT_EQ(record->state.load(), kStreamRunning);

        gone = true;
        EXPECT_TRUE(testwait::WaitForObject(worker)) << "the worker runs on without the device";
        CloseHandle(worker);
        EXPECT_EQ(record->state.load(), kStreamStopping);
        ULONG value = 0;
        EXPECT_EQ(stream->GetStreamControl(&value), E_FAIL);
        EXPECT_EQ(stream->StopStream(&record), S_OK);
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(stream->Release(), 0u);
        // A fresh card for the next round.
        connected = false;
        mapped[0] = mapped[1] = false;
    }
}

TEST_F(AudioStreamTest, ARefusedRegistrationRefusesTheFeature) {
    refuseRegister = true;
    ILxAudioStream* stream = reinterpret_cast<ILxAudioStream*>(1);
    EXPECT_EQ(audio->QueryInterface(IID_ILxAudioStream, reinterpret_cast<void**>(&stream)), E_FAIL);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(commands, (std::vector<ULONG>{1, 5, 1}));  // register, reset, register again
}

}  // namespace
