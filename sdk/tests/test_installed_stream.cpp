// The installed library's audio stream against the real driver's converter:
// the rings mapped into this process, the converter switched and the other
// windows told, a tone that another program plays through the converter
// reaching the callback, the key text embedded in whole frames, and a second
// client process refused while this one streams. The other program is the
// native card control tool, started from here as Wine starts Unix programs.
#include "LxAudio.h"
#include "LxDevice.h"
#include "stream/textembedder.h"
#include "stream_delivery.h"
#include "transport/kstransport.h"

#include <winternl.h>

#include <gtest/gtest.h>

#include "test_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int kToneFrames = 48000;
constexpr int kToneHz = 1000;
constexpr int kTonePeak = 16384;
constexpr ULONG kRingDataBytes = 327600;
constexpr ULONG kMaxSpan = 3000;
constexpr ULONG kFrameBytes = 3600;
constexpr char kKeyText[] = "0123456789";
constexpr double kPi = 3.14159265358979323846;

std::string WindowsPath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

constexpr int kTonePeriod = 48;  // pairs: 1 kHz at 48 kHz
constexpr int kSectionPairs = 300;
constexpr size_t kFramePairs = 3 * kSectionPairs;

int16_t ToneSample(int frame) {
    return static_cast<int16_t>(std::lround(kTonePeak * std::sin(2 * kPi * kToneHz * frame / 48000.0)));
}

// The first and last samples pairs of the tone in `samples`, found by the
// left channel leaving and last leaving silence.
std::pair<size_t, size_t> ToneSpan(const std::vector<int16_t>& samples) {
    size_t first = samples.size();
    size_t last = 0;
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        if (samples[2 * i] != 0) {
            first = std::min(first, i);
            last = i;
        }
    }
    return {first, last};
}

// What the embedder makes of a frame of the tone from `phase` on when the
// frame carries `symbol` (the sync pattern's frames 0-4 carry 0, 5-9 carry 1).
std::vector<int16_t> EmbeddedToneFrame(int symbol, int phase) {
    CAudioTextEmbedder embedder;
    embedder.Init(kKeyText, 2, 16, kSectionPairs, 0.05);
    std::vector<int16_t> in(2 * kFramePairs, 0);
    std::vector<int16_t> out(2 * kFramePairs);
    for (int i = 0; i < (symbol != 0 ? 5 : 0); ++i) {
        embedder.ProcessFrame(in.data(), out.data(), static_cast<int>(kFramePairs));
    }
    for (size_t n = 0; n < kFramePairs; ++n) {
        in[2 * n] = in[2 * n + 1] = ToneSample(phase + static_cast<int>(n));
    }
    embedder.ProcessFrame(in.data(), out.data(), static_cast<int>(kFramePairs));
    return out;
}

class InstalledStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_delivery = &delivery;
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        own = CreateWindowExA(0, "STATIC", "own", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        other = CreateWindowExA(0, "STATIC", "other", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_EQ(CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                                   reinterpret_cast<void**>(&device)),
                  S_OK);
        ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
        ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
        ASSERT_EQ(instance->GetDeviceInterfaceDetail(&record), S_OK);
        // The machine keeps the window list of earlier runs, whose handle
        // values this run's windows may have: it starts empty. Another
        // program's window first; the stream's own is the instance's.
        ULONG none = 0;
        ASSERT_TRUE(AccessDriverValue(KSPROPSETID_LxAudio, &record, TRUE, "InstCount", &none));
        ASSERT_EQ(instance->RegisterNotifyWindow(other), S_OK);
        ASSERT_EQ(instance->RegisterNotifyWindow(own), S_OK);
        ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);

        work = std::string(INSTALLED_RUN_DIR) + "/stream-test";
        ASSERT_TRUE(CreateDirectoryA(WindowsPath(work).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        WriteTone(work + "/tone.wav", kToneFrames);
        std::string out;
        ASSERT_TRUE(Cardctl("list render", &out)) << out;
        const size_t end = out.find("\\cp_wave");
        const size_t begin = out.rfind(' ', end);
        ASSERT_TRUE(end != std::string::npos && begin != std::string::npos) << out;
        wave = out.substr(begin + 1, end + 8 - begin - 1);
        // The converter's ring is fed by the capture channel that records
        // what the analog output (channel 0) plays.
        ASSERT_TRUE(Cardctl("machine capture 6 loopback:0", &out)) << out;
    }
    void TearDown() override {
        for (IUnknown* object : {static_cast<IUnknown*>(audio), static_cast<IUnknown*>(instance),
                                 static_cast<IUnknown*>(category), static_cast<IUnknown*>(device)}) {
            if (object != nullptr) {
                object->Release();
            }
        }
        DestroyWindow(own);
        DestroyWindow(other);
        CoUninitialize();
        g_delivery = nullptr;
    }

    // Runs the card control tool with `arguments` against the installed
    // host; TRUE when it exited with 0. Wine neither waits for a Unix program
    // nor passes its exit code back, so a script writes the code after the
    // tool's output and the log is read until it is there. Runs at the same
    // time need names of their own for the script and the log.
    bool Cardctl(const std::string& arguments, std::string* output, const std::string& name = "cardctl") {
        const std::string script = work + "/" + name + ".sh";
        const std::string log = work + "/" + name + ".out";
        {
            std::ofstream file(WindowsPath(script), std::ios::binary | std::ios::trunc);
            file << "'" << CARDCTL << "' --run-dir '" << INSTALLED_RUN_DIR << "' " << arguments << " >'" << log
                 << "' 2>&1\necho \"exit $?\" >>'" << log << "'\n";
        }
        DeleteFileA(WindowsPath(log).c_str());
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        std::string command = "/bin/sh " + script;
        if (!CreateProcessA("Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process)) {
            *output = "the shell did not start";
            return false;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        size_t status = std::string::npos;
        testwait::WaitUntil([&] {
            std::ifstream in(WindowsPath(log), std::ios::binary);
            output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            const size_t last = output->rfind("exit ");
            if (last != std::string::npos && (last == 0 || (*output)[last - 1] == '\n') && output->back() == '\n') {
                status = last;
            }
            return status != std::string::npos;
        });
        return status != std::string::npos && output->compare(status, 7, "exit 0\n") == 0;
    }

    // The exit code of the second client process (see stream_client.cpp).
    DWORD SecondClient() {
        char path[MAX_PATH];
        const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string client(path, length);
        client = client.substr(0, client.find_last_of('\\') + 1) + "lxdevice_stream_client.exe";
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        std::string command = "\"" + client + "\"";
        if (!CreateProcessA(client.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process)) {
            return 3;
        }
        DWORD code = 3;
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &code);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return code;
    }

    static void WriteTone(const std::string& unixPath, int frames) {
        std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
        for (int i = 0; i < frames; ++i) {
            samples[2 * i] = samples[2 * i + 1] = ToneSample(i);
        }
        const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
        auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
        std::ofstream file(WindowsPath(unixPath), std::ios::binary | std::ios::trunc);
        file << "RIFF" << u32(36 + dataBytes) << "WAVEfmt " << u32(16) << u16(1) << u16(2) << u32(48000)
             << u32(48000 * 4) << u16(4) << u16(16) << "data" << u32(dataBytes);
        file.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
    }

    ULONG DriverValue(const char* name) {
        ULONG value = 0xFFFFFFFF;
        EXPECT_TRUE(AccessDriverValue(KSPROPSETID_LxAudio, &record, FALSE, name, &value)) << name;
        return value;
    }

    std::vector<WPARAM> Posted(HWND window) {
        std::vector<WPARAM> codes;
        MSG msg;
        while (PeekMessageA(&msg, window, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            codes.push_back(msg.wParam);
        }
        return codes;
    }

    // Plays the tone through the converter's wave filter and waits until the
    // deliveries stop growing; what was delivered, as 16-bit samples.
    std::vector<int16_t> PlayTone() {
        std::string out;
        EXPECT_TRUE(Cardctl("play '" + wave + "' 0 '" + work + "/tone.wav'", &out)) << out;
        EXPECT_NE(out.find("played 48000 frames"), std::string::npos) << out;
        size_t seen = 0;
        for (int i = 0; i < 100; ++i) {
            Sleep(100);
            std::lock_guard<std::mutex> guard(delivery.lock);
            if (delivery.bytes.size() == seen && seen >= kToneFrames * 4u) {
                break;
            }
            seen = delivery.bytes.size();
        }
        std::lock_guard<std::mutex> guard(delivery.lock);
        std::vector<int16_t> samples(delivery.bytes.size() / 2);
        std::memcpy(samples.data(), delivery.bytes.data(), samples.size() * 2);
        return samples;
    }

    struct Round {
        std::vector<int16_t> samples;
        std::vector<ULONG> spans;
        size_t first = 0;
        size_t last = 0;
    };

    // One stream from open to stop with the tone played meanwhile: the
    // converter is on and the other window told while it runs, off and told
    // after; `secondClient` also tries a second client process meanwhile.
    // Both channels close at the stop, so each round opens the stream anew.
    Round Play(ILxAudioStream* stream, bool secondClient) {
        Round round;
        {
            std::lock_guard<std::mutex> guard(delivery.lock);
            delivery.spans.clear();
            delivery.bytes.clear();
        }
        LxStreamRecord* opened = nullptr;
        EXPECT_EQ(stream->OpenStream(&opened), S_OK);
        if (opened == nullptr) {
            return round;
        }
        EXPECT_EQ(opened->channelA, 0);
        EXPECT_EQ(opened->channelB, 1);
        EXPECT_NE(opened->ringB, 0u);
        ULONG ringData = 0;
        if (opened->ringA != 0) {
            std::memcpy(&ringData, reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(opened->ringA)) + 4, 4);
        }
        EXPECT_EQ(ringData, kRingDataBytes) << "converter 0's ring, mapped into this process";
        EXPECT_EQ(stream->StartStream(opened, Collect), S_OK);
        EXPECT_EQ(DriverValue("EnableConverter"), 1u);
        EXPECT_EQ(Posted(other), std::vector<WPARAM>{MSG_CONVERTER_ON_NOTIFICATION});
        EXPECT_TRUE(Posted(own).empty());
        if (secondClient) {
            EXPECT_EQ(SecondClient(), 0u) << "a second client while this one streams";
        }
        round.samples = PlayTone();
        EXPECT_EQ(stream->StopStream(&opened), S_OK);
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(DriverValue("EnableConverter"), 0u);
        EXPECT_EQ(Posted(other), std::vector<WPARAM>{MSG_CONVERTER_OFF_NOTIFICATION});
        std::lock_guard<std::mutex> guard(delivery.lock);
        round.spans = delivery.spans;
        round.samples.assign(delivery.bytes.size() / 2, 0);
        std::memcpy(round.samples.data(), delivery.bytes.data(), round.samples.size() * 2);
        std::tie(round.first, round.last) = ToneSpan(round.samples);
        return round;
    }

    Delivery delivery;
    HWND own = nullptr;
    HWND other = nullptr;
    ILxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    ILxDeviceInstance* instance = nullptr;
    ILxAudio* audio = nullptr;
    LxDevicePathRecord record{};
    std::string work;
    std::string wave;
};

// The audio stream of the test's hub once the host has ended an earlier
// registration on its own thread, or null when the case's watchdog fires.
ILxAudioStream* AudioStreamOf(ILxAudio* audio) {
    ILxAudioStream* stream = nullptr;
    testwait::WaitUntil(
        [&] { return audio->QueryInterface(IID_ILxAudioStream, reinterpret_cast<void**>(&stream)) == S_OK; });
    return stream;
}

TEST_F(InstalledStreamTest, ATonePlayedThroughTheConverterReachesTheStreamPlainThenEmbedded) {
    // Nobody streams yet: another client gets the stream (and gives it up
    // when it ends).
    EXPECT_EQ(SecondClient(), 1u);
    ILxAudioStream* stream = AudioStreamOf(audio);
    ASSERT_NE(stream, nullptr);

    // The host plays on the wall clock: on a loaded machine a starved host
    // thread may cut pieces out of the tone, which leaves its level and
    // frequency as they were.
    Round plain = Play(stream, true);
    ASSERT_LT(plain.first, plain.last) << "no tone reached the callback";
    EXPECT_GE(plain.last - plain.first + 1, kToneFrames / 2u);
    EXPECT_LE(*std::max_element(plain.spans.begin(), plain.spans.end()), kMaxSpan);
    // The frequency from the median distance between rising zero crossings,
    // which a cut or a gap does not move.
    int peak = 0;
    std::vector<size_t> periods;
    size_t rising = 0;
    for (size_t i = plain.first + 1; i <= plain.last; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(plain.samples[2 * i])));
        if (plain.samples[2 * (i - 1)] < 0 && plain.samples[2 * i] >= 0) {
            if (rising != 0) {
                periods.push_back(i - rising);
            }
            rising = i;
        }
    }
    EXPECT_NEAR(peak, kTonePeak, kTonePeak / 100);
    ASSERT_GT(periods.size(), 100u);
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    EXPECT_NEAR(48000.0 / static_cast<double>(periods[periods.size() / 2]), kToneHz, kToneHz / 100.0);

    // With a key text: the same tone comes back in whole frames that carry
    // the text, as an embedder of the same text makes them from what was
    // played.
    ILxMireKey* key = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxMireKey, reinterpret_cast<void**>(&key)), S_OK);
    ASSERT_EQ(key->SetKeyText(kKeyText), S_OK);
    key->Release();
    Round embedded = Play(stream, false);
    const std::vector<ULONG>& spans = embedded.spans;
    ASSERT_GE(spans.size(), 2u);
    // The last, unfinished frame goes out as it came at the stop.
    EXPECT_EQ(std::count(spans.begin(), spans.end() - 1, kFrameBytes), static_cast<std::ptrdiff_t>(spans.size() - 1));
    ASSERT_LT(embedded.first, embedded.last) << "no tone reached the callback";
    // Each frame inside the tone is the tone from some phase, as the
    // embedder makes it for the symbol of the frame's number: the sync
    // pattern, then the text's symbols. A frame a starved host thread cut
    // into matches neither symbol; none may match the other one.
    std::vector<int16_t> table[2][kTonePeriod];
    for (int symbol = 0; symbol < 2; ++symbol) {
        for (int phase = 0; phase < kTonePeriod; ++phase) {
            table[symbol][phase] = EmbeddedToneFrame(symbol, phase);
        }
    }
    CAudioTextEmbedder reference;
    ASSERT_EQ(reference.Init(kKeyText, 2, 16, kSectionPairs, 0.05), 1);
    const std::vector<int16_t>& got = embedded.samples;
    const size_t frameSamples = kFrameBytes / 2;
    size_t inside = 0;
    size_t matching = 0;
    size_t wrongSymbol = 0;
    for (size_t f = 0; (f + 1) * frameSamples <= got.size(); ++f) {
        if (f * kFramePairs <= embedded.first || (f + 1) * kFramePairs > embedded.last) {
            continue;
        }
        ++inside;
        const int symbol = reference.Symbol(static_cast<int>(f % static_cast<size_t>(reference.SymbolCount())));
        auto frameIs = [&](const std::vector<int16_t>& candidate) {
            return std::equal(candidate.begin(), candidate.end(),
                              got.begin() + static_cast<std::ptrdiff_t>(f * frameSamples));
        };
        for (int phase = 0; phase < kTonePeriod; ++phase) {
            if (frameIs(table[symbol][phase])) {
                ++matching;
                break;
            }
            if (frameIs(table[1 - symbol][phase])) {
                ++wrongSymbol;
                break;
            }
        }
    }
    EXPECT_GE(inside, 40u);
    EXPECT_EQ(wrongSymbol, 0u) << "frames carrying another symbol than their number's";
    EXPECT_GE(matching * 10, inside * 8) << matching << " of " << inside << " frames as the embedder makes them";

    EXPECT_EQ(stream->Release(), 0u);
}

// How a client stops its stream: from inside its callback, from a thread of
// its own while it holds the callback's lock, or from a thread of its own.
enum class StopFrom { Callback, UnderLock, OtherThread };

// What the stopping client sees. Callbacks that begin once the stop has
// begun are counted: where the stop holds off every callback (from the
// callback, under the lock) there must be none.
struct StopWatch {
    ILxAudioStream* stream = nullptr;
    LxStreamRecord* record = nullptr;
    StopFrom from = StopFrom::OtherThread;
    std::atomic<HANDLE> worker{nullptr};  // opened by its first callback
    std::atomic<bool> stopping{false};
    std::atomic<int> lateCalls{0};
    HRESULT stopped = E_PENDING;
    DWORD stopMs = 0;

    void Stop() {
        const DWORD start = GetTickCount();
        stopped = stream->StopStream(&record);
        stopMs = GetTickCount() - start;
    }
};
StopWatch* g_stopWatch = nullptr;

void CALLBACK StopWatchCallback(BYTE*, BYTE*, ULONG) {
    StopWatch& w = *g_stopWatch;
    if (w.stopping) {
        ++w.lateCalls;
        return;
    }
    if (w.worker == nullptr) {
        w.worker = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    }
    if (w.from == StopFrom::Callback) {
        w.stopping = true;
        w.Stop();
    }
}

DWORD WINAPI StopOnOwnThread(LPVOID parameter) {
    auto& w = *static_cast<StopWatch*>(parameter);
    if (w.from == StopFrom::UnderLock) {
        CRITICAL_SECTION* lock = w.record->lock;
        EnterCriticalSection(lock);
        w.stopping = true;
        w.Stop();
        LeaveCriticalSection(lock);
    } else {
        w.Stop();
    }
    return 0;
}

// The handles this process holds of threads that have ended, from the
// system's handle table (Wine's GetProcessHandleCount answers 0): what a
// stream's worker and its stop could leave behind. Live threads are left out
// (the system's own parts open them at will), and so are files (the tone
// player's polling opens and closes them) and events: the toolchain's
// std::mutex makes an event the first time two threads meet on it, which
// load decides, and a lock that lives on keeps it.
ULONG LeftHandles() {
    struct Entry {
        ULONG ownerPid;
        BYTE objectType;
        BYTE flags;
        USHORT value;
        PVOID object;
        ULONG access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
    constexpr auto kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
    // A handle of a thread, to learn the kind's number.
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    std::vector<BYTE> buffer(1 << 16);
    ULONG length = 0;
    NTSTATUS status;
    while ((status = NtQuerySystemInformation(kSystemHandleInformation, buffer.data(), ULONG(buffer.size()),
                                              &length)) == kInfoLengthMismatch) {
        buffer.resize(buffer.size() * 2);
    }
    EXPECT_EQ(status, 0);
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    const Entry* first = table->entries;
    const Entry* last = first + (status == 0 ? table->count : 0);
    auto kind = [&](HANDLE handle) {
        const Entry* e = std::find_if(first, last, [&](const Entry& entry) {
            return entry.ownerPid == GetCurrentProcessId() && entry.value == USHORT(ULONG_PTR(handle));
        });
        return e != last ? int(e->objectType) : -1;
    };
    const int threadKind = kind(thread);
    EXPECT_GE(threadKind, 0);
    const auto count = std::count_if(first, last, [&](const Entry& entry) {
        if (entry.ownerPid != GetCurrentProcessId()) {
            return false;
        }
        const auto handle = reinterpret_cast<HANDLE>(ULONG_PTR(entry.value));
        return entry.objectType == threadKind && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    });
    CloseHandle(thread);
    return ULONG(count);
}

// Starts a stream with the stop watch's callback and waits for its first
// delivery; the worker's handle, or null.
HANDLE StartWatched(StopWatch* watch) {
    if (watch->stream->OpenStream(&watch->record) != S_OK ||
        watch->stream->StartStream(watch->record, StopWatchCallback) != S_OK) {
        return nullptr;
    }
    testwait::WaitUntil([&] { return watch->worker != nullptr; });
    return watch->worker;
}

// However the client stops, the stop returns in bounded time, the worker
// ends once no callback runs any more, and the streams leave nothing behind:
// no handle, no reference, their channels closed for the next stream. A tone
// plays meanwhile, so the converter has audio to deliver; a first stream
// object, stopped from its callback, makes what the process keeps once made.
TEST_F(InstalledStreamTest, AStopFromTheCallbackUnderItsLockOrFromAnotherThreadEndsTheWorker) {
    WriteTone(work + "/stop-tone.wav", 15 * 48000);
    struct Player {
        std::thread thread;
        ~Player() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } player{std::thread([&] {
        std::string played;
        Cardctl("play '" + wave + "' 0 '" + work + "/stop-tone.wav'", &played, "player");
    })};
    StopWatch warmUp;
    warmUp.stream = AudioStreamOf(audio);
    ASSERT_NE(warmUp.stream, nullptr);
    warmUp.from = StopFrom::Callback;
    g_stopWatch = &warmUp;
    HANDLE warmWorker = StartWatched(&warmUp);
    ASSERT_NE(warmWorker, nullptr) << "the converter delivered nothing";
    EXPECT_EQ(WaitForSingleObject(warmWorker, 10000), WAIT_OBJECT_0);
    CloseHandle(warmWorker);
    EXPECT_EQ(warmUp.stream->Release(), 0u);
    const ULONG handles = LeftHandles();

    ILxAudioStream* stream = AudioStreamOf(audio);
    ASSERT_NE(stream, nullptr);
    const struct {
        const char* name;
        StopFrom from;
    } kCases[] = {
        {"from the callback", StopFrom::Callback},
        {"under the callback's lock", StopFrom::UnderLock},
        {"from another thread", StopFrom::OtherThread},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        StopWatch watch;
        watch.stream = stream;
        watch.from = c.from;
        g_stopWatch = &watch;
        HANDLE worker = StartWatched(&watch);
        ASSERT_NE(worker, nullptr) << "the converter delivered nothing";
        if (c.from != StopFrom::Callback) {
            HANDLE stopper = CreateThread(nullptr, 0, StopOnOwnThread, &watch, 0, nullptr);
            ASSERT_NE(stopper, nullptr);
            EXPECT_EQ(WaitForSingleObject(stopper, 10000), WAIT_OBJECT_0) << "the stop hangs";
            CloseHandle(stopper);
        }
        EXPECT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0) << "the worker runs on";
        CloseHandle(worker);
        EXPECT_EQ(watch.stopped, S_OK);
        EXPECT_EQ(watch.record, nullptr);
        EXPECT_LT(watch.stopMs, 5000u);
        if (c.from != StopFrom::OtherThread) {
            EXPECT_EQ(watch.lateCalls.load(), 0) << "a callback after the stop";
        }
        EXPECT_EQ(DriverValue("EnableConverter"), 0u);
        g_stopWatch = nullptr;
    }
    // The last worker's reference is gone, and so are its channels.
    LxStreamRecord* again = nullptr;
    EXPECT_EQ(stream->OpenStream(&again), S_OK);
    EXPECT_EQ(stream->StopStream(&again), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(LeftHandles(), handles);
}

// The thread the stream's callback ran on last, for the card-removal test.
std::atomic<DWORD> g_callbackThread{0};

void CALLBACK NoteWorker(BYTE*, BYTE*, ULONG) {
    g_callbackThread = GetCurrentThreadId();
}

// The card pulled from the bus while a stream runs: the driver's files close
// under the stream, its worker ends by itself, the stream's requests fail,
// the rings mapped into this process stay readable, and stopping the stream
// still frees it. The card is put back for the tests after this one.
TEST_F(InstalledStreamTest, ACardRemovedMidStreamFailsTheStreamAndEndsItsWorker) {
    ILxAudioStream* stream = AudioStreamOf(audio);
    ASSERT_NE(stream, nullptr);
    LxStreamRecord* opened = nullptr;
    ASSERT_EQ(stream->OpenStream(&opened), S_OK);
    const auto* ring = reinterpret_cast<const volatile BYTE*>(static_cast<ULONG_PTR>(opened->ringA));
    ASSERT_NE(ring, nullptr);
    g_callbackThread = 0;
    ASSERT_EQ(stream->StartStream(opened, NoteWorker), S_OK);
    // Ten seconds of tone, cut short by the removal.
    WriteTone(work + "/long-tone.wav", 10 * 48000);
    std::thread player([&] {
        std::string played;
        Cardctl("play '" + wave + "' 0 '" + work + "/long-tone.wav'", &played, "player");
    });
    testwait::WaitUntil([] { return g_callbackThread != 0; });
    HANDLE worker = g_callbackThread != 0 ? OpenThread(SYNCHRONIZE, FALSE, g_callbackThread) : nullptr;
    EXPECT_NE(worker, nullptr) << "the converter delivered nothing";
    if (worker != nullptr) {
        EXPECT_EQ(WaitForSingleObject(worker, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }

    std::string out;
    const bool removed = Cardctl("machine card remove", &out);
    player.join();
    ASSERT_TRUE(removed) << out;
    if (worker != nullptr) {
        EXPECT_EQ(WaitForSingleObject(worker, 3000), WAIT_OBJECT_0) << "the worker runs on without the card";
        CloseHandle(worker);
    }
    ULONG value = 0;
    EXPECT_EQ(stream->GetStreamControl(&value), E_FAIL);
    EXPECT_EQ(stream->SetStreamControl(1), E_FAIL);
    // What the driver last wrote is still there to read.
    ULONG dataSize = 0;
    for (ULONG i = 0; i < 4; ++i) {
        dataSize |= static_cast<ULONG>(ring[4 + i]) << (8 * i);
    }
    EXPECT_EQ(dataSize, kRingDataBytes);

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->StopStream(&opened), S_OK);
    EXPECT_EQ(opened, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    LxStreamRecord* again = nullptr;
    EXPECT_EQ(stream->OpenStream(&again), E_FAIL);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_TRUE(Cardctl("machine card insert", &out)) << out;
}

}  // namespace
