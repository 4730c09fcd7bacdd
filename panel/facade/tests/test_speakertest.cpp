// The speaker test's clips, test file and low-latency stream, the stream fed
// into a ring of an in-test host whose "hardware" a thread of the test moves
// in step with the stream's feeder.
#include "SpkTest.h"
#include "recording_player.h"

#include "fakecardhost.h"
#include "test_wait.h"
#include "uvek_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
// As the driver's.
constexpr ULONG kRingFrames = 2048;
constexpr ULONG kHardwareStep = 80;
constexpr uint64_t kRingOffset = 0x10000;

std::vector<BYTE> ReadWholeFile(const CString& path) {
    std::vector<BYTE> bytes;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    bytes.resize(GetFileSize(file, nullptr));
    DWORD read = 0;
    ReadFile(file, bytes.data(), DWORD(bytes.size()), &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
}

DWORD Word32(const std::vector<BYTE>& bytes, size_t at) {
    DWORD value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

CString TempFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    CString folder = temp;
    folder.AppendFormat(L"tiveox-spktest-%lu", GetCurrentProcessId());
    CreateDirectoryW(folder, nullptr);
    return folder;
}

TEST(AsioBufferTest, SizesCopiesAndWraps) {
    auto* buffer = new CMyAsioBuffer();
    buffer->SetBufferSize(0, 16);
    EXPECT_EQ(buffer->GetSize(), 32768);
    buffer->SetBufferSize(100, 16);
    void* part1 = nullptr;
    void* part2 = nullptr;
    LONG length1 = 0;
    LONG length2 = 0;
    ASSERT_EQ(buffer->Lock(0, 100, &part1, &length1, &part2, &length2), 0);
    ASSERT_EQ(length1, 100);
    EXPECT_EQ(length2, 0);
    for (int i = 0; i < 100; ++i) {
        static_cast<BYTE*>(part1)[i] = BYTE(i);
    }
    buffer->SetBufferSize(100, 16);
    BYTE out[300];
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(buffer->GetData(out, 30, 90), 30) << "the same size keeps the samples";
    EXPECT_EQ(out[0], 90);
    EXPECT_EQ(out[9], 99);
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[29], 19);
    // More than the memory holds: one whole memory, nothing read past it.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(buffer->GetData(out, 250, 50), 100);
    EXPECT_EQ(out[49], 99);
    EXPECT_EQ(out[99], 49);
    EXPECT_EQ(out[100], 0xEE);
    EXPECT_EQ(buffer->GetData(out, 10, 100), 0);
    EXPECT_EQ(buffer->Lock(100, 4, &part1, &length1, &part2, &length2), 1);
    buffer->Release();
}

class SpkTestResTest : public ::testing::Test {
protected:
    void SetUp() override { res.SetFolder(TempFolder()); }
    void TearDown() override { DeleteFileW(res.Path()); }

    CSpkTestRes res{GetModuleHandleW(nullptr)};
};

TEST_F(SpkTestResTest, TheClipsAreTheGeneratorsAndEachIsItsOwn) {
    for (int speaker = 0; speaker < SPKTEST_SPEAKERS; ++speaker) {
        ASSERT_NE(res.Clip(speaker).pData, nullptr) << speaker;
        EXPECT_EQ(res.Clip(speaker).dwSize, 18432u) << speaker;
        if (speaker > 0) {
            EXPECT_NE(std::memcmp(res.Clip(speaker).pData, res.Clip(speaker - 1).pData, 18432), 0) << speaker;
        }
    }
}

// The slot table, and the speakers with no channel to go to: nothing is
// built or written for them.
TEST_F(SpkTestResTest, EachSpeakerGoesToItsSlotOrIsRefused) {
    EXPECT_EQ(SpkOutputSlot(6, 6), 4);
    EXPECT_EQ(SpkOutputSlot(7, 6), 5);
    EXPECT_EQ(SpkOutputSlot(7, 4), 3);
    EXPECT_EQ(SpkOutputSlot(6, 4), 2);
    EXPECT_EQ(SpkOutputSlot(1, 2), 1);
    EXPECT_EQ(SpkOutputSlot(7, 8), 7);
    for (const auto& [speaker, channels] : {std::pair{4, 4}, {2, 2}, {5, 4}, {8, 8}, {-1, 8}, {0, 0}}) {
        EXPECT_EQ(SpkOutputSlot(speaker, channels), -1) << speaker << " of " << channels;
        EXPECT_FALSE(res.Build(channels, speaker)) << speaker << " of " << channels;
        EXPECT_EQ(GetFileAttributesW(res.Path()), INVALID_FILE_ATTRIBUTES) << "nothing written";
    }
}

TEST_F(SpkTestResTest, TheTestFileHoldsTheClipOnItsSlotOnly) {
    struct Case {
        int channels;
        int speaker;
        int slot;
    };
    for (const Case& c : {Case{2, 1, 1}, Case{4, 7, 3}, Case{6, 6, 4}, Case{8, 5, 5}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, speaker " + std::to_string(c.speaker));
        ASSERT_TRUE(res.Build(c.channels, c.speaker));
        const std::vector<BYTE> file = ReadWholeFile(res.Path());
        const DWORD data = 18432u * DWORD(c.channels);
        ASSERT_EQ(file.size(), 44u + data);
        EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
        EXPECT_EQ(Word32(file, 4), 36 + data);
        EXPECT_EQ(std::memcmp(file.data() + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(Word32(file, 16), 16u);
        EXPECT_EQ(Word32(file, 20), 1u | (DWORD(c.channels) << 16));
        EXPECT_EQ(Word32(file, 24), 8000u);
        EXPECT_EQ(Word32(file, 28), 8000u * 2 * DWORD(c.channels));
        EXPECT_EQ(Word32(file, 32), DWORD(2 * c.channels) | (16u << 16));
        EXPECT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
        EXPECT_EQ(Word32(file, 40), data);
        const BYTE* clip = res.Clip(c.speaker).pData;
        bool exact = true;
        for (size_t frame = 0; frame < 9216 && exact; ++frame) {
            for (int channel = 0; channel < c.channels; ++channel) {
                const BYTE* sample = file.data() + 44 + (frame * size_t(c.channels) + size_t(channel)) * 2;
                const BYTE zero[2] = {0, 0};
                exact &= std::memcmp(sample, channel == c.slot ? clip + frame * 2 : zero, 2) == 0;
            }
        }
        EXPECT_TRUE(exact) << "the clip on slot " << c.slot << ", silence elsewhere";
    }
    // Stereo: 36,864 data bytes, RIFF size 36,900.
    ASSERT_TRUE(res.Build(2, 0));
    const std::vector<BYTE> file = ReadWholeFile(res.Path());
    EXPECT_EQ(Word32(file, 40), 36864u);
    EXPECT_EQ(Word32(file, 4), 36900u);
}

TEST(WaveImageTest, TheFormatComesFromItsChunkAndTheDataEndsWithTheImage) {
    std::vector<BYTE> image;
    auto put = [&](const void* p, size_t n) {
        image.insert(image.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
    };
    auto word = [&](DWORD v) { put(&v, 4); };
    put("RIFF", 4);
    word(0);
    put("WAVE", 4);
    put("LIST", 4);
    word(20);  // a chunk before the format: its bytes are no format
    const BYTE list[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    put(list, sizeof(list));
    put("fmt ", 4);
    word(16);
    const WORD format[8] = {1, 3, 8000, 0, 48000, 0, 6, 16};
    put(format, sizeof(format));
    put("data", 4);
    word(1000);  // more than follows
    const BYTE data[12] = {};
    put(data, sizeof(data));
    WaveImage wave;
    ASSERT_TRUE(ParseWaveImage(image.data(), DWORD(image.size()), &wave));
    EXPECT_EQ(wave.nChannels, 3);
    EXPECT_EQ(wave.nSamplesPerSec, 8000u);
    EXPECT_EQ(wave.wBitsPerSample, 16);
    EXPECT_EQ(wave.pData, image.data() + image.size() - 12);
    EXPECT_EQ(wave.dwDataSize, 12u);
    image[8] = 'X';
    EXPECT_FALSE(ParseWaveImage(image.data(), DWORD(image.size()), &wave));
}

// The stream against a ring of the in-test host: the test's "hardware"
// thread takes frames from the ring as a card would, 80 (10 ms) at a time,
// each time the stream's feeder has made a whole pass since the last, so
// that the ring never plays what the feeder had no turn to write, however
// late a loaded machine runs the feeder.
class LowLatencyStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        host->AddInterface(kTopologyCategory, kFakeAnalogPath, kFakeInstance);
        host->SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Answer(r); });
        win::UseCardHost(host->Settings());
        window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        LxDevicePathRecord record{sizeof(record), {}};
        std::strcpy(record.DevicePath, kFakeAnalogPath);
        IUvekDev* device = nullptr;
        ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
        CAsio2Impl::SetSharedDevice(device);
        device->Release();
    }
    void TearDown() override {
        StopHardware();
        CAsio2Impl::ReleaseSharedDevice();
        DestroyWindow(window);
    }

    int32_t Answer(CFakeCardHost::Ioctl& r) {
        if (r.code != IOCTL_UVEK_REQUEST || r.output.size() < sizeof(UvekRequestHeader)) {
            return kStatusInvalidParameter;
        }
        UvekRequestHeader header{};
        std::memcpy(&header, r.output.data(), sizeof(header));
        BYTE* payload = r.output.data() + sizeof(header);
        std::lock_guard<std::mutex> guard(lock);
        codes.push_back(header.Code);
        switch (header.Group == 0 ? ~0u : header.Code) {
        case UVEK_REQUEST_OPEN_NAMED:
            header.Connection = 0x55;
            break;
        case UVEK_REQUEST_ACQUIRE_BUFFER:
            reinterpret_cast<ULONG*>(payload)[6] = kRingFrames;
            break;
        case UVEK_REQUEST_MAP_BUFFER: {
            const ULONG frames = kRingFrames;
            ringAddress = host->MapToClient(nextMapping++, kRingOffset, 8 + kRingFrames * 4);
            std::memcpy(payload, &frames, 4);
            std::memcpy(payload + 8, &ringAddress, 8);
            break;
        }
        case UVEK_REQUEST_SET_STATE:
            running = reinterpret_cast<ULONG*>(payload)[0] == UVEK_DMA_RUNNING;
            break;
        default:
            break;
        }
        std::memcpy(r.output.data(), &header, sizeof(header));
        return 0;
    }

    // Takes 80 frames from the ring, as played, each time the feeder has
    // made a whole pass since the last, while the ring runs.
    void StartHardware() {
        hardware = std::thread([this] {
            ULONG position = 0;
            const CAsio2Impl* stepped = nullptr;
            ULONG passes = 0;
            while (!hardwareStop) {
                testwait::WaitUntil([&] {
                    std::lock_guard<std::mutex> guard(feedingLock);
                    if (hardwareStop || (feeding != nullptr && feeding != stepped))
                        return true;
                    return feeding != nullptr && feeding->FeederPasses() >= passes + 2;
                });
                {
                    std::lock_guard<std::mutex> guard(feedingLock);
                    if (hardwareStop || feeding == nullptr)
                        continue;
                    const bool fresh = feeding != stepped;
                    stepped = feeding;
                    passes = feeding->FeederPasses();
                    // A new stream's passes count from here.
                    if (fresh)
                        continue;
                }
                std::lock_guard<std::mutex> guard(lock);
                if (!running || ringAddress == 0) {
                    continue;
                }
                auto* area = reinterpret_cast<UvekSharedArea*>(static_cast<UINT_PTR>(ringAddress));
                for (ULONG i = 0; i < kHardwareStep; ++i) {
                    const BYTE* frame = area->Ring + size_t((position + i) % kRingFrames) * 4;
                    played.insert(played.end(), frame, frame + 4);
                }
                position = (position + kHardwareStep) % kRingFrames;
                area->HardwarePosition = position;
            }
        });
    }
    void StopHardware() {
        hardwareStop = true;
        if (hardware.joinable()) {
            hardware.join();
        }
    }

    // The stream's end messages once `count` have come.
    std::vector<WPARAM> Ends(size_t count = 1) { return TakeMessages(window, WM_LOWLATENCY_END, count); }
    // The end messages told beyond those taken: once the stream's feeder has
    // ended, which tells the end with its last pass, all are here.
    std::vector<WPARAM> MoreEnds() { return PendingMessages(window, WM_LOWLATENCY_END); }
    // Waits until the ring has played the frames.
    bool Played(size_t frames) {
        return testwait::WaitUntil([&] {
            std::lock_guard<std::mutex> guard(lock);
            return played.size() >= frames * 4;
        });
    }

    size_t Count(ULONG code) {
        std::lock_guard<std::mutex> guard(lock);
        return size_t(std::count(codes.begin(), codes.end(), code));
    }

    // A stereo 16-bit source of `frames` frames, counting up from 1.
    CMyAsioBuffer* Ramp(LONG frames) {
        auto* source = new CMyAsioBuffer();
        source->SetBufferSize(frames * 4, 16);
        void* part1 = nullptr;
        LONG length1 = 0;
        source->Lock(0, frames * 4, &part1, &length1, nullptr, nullptr);
        auto* samples = static_cast<SHORT*>(part1);
        for (LONG i = 0; i < frames * 2; ++i) {
            samples[i] = SHORT(i + 1);
        }
        return source;
    }

    CAsio2Impl* Stream(CMyAsioBuffer* source, LONG frames) {
        auto* stream = new CAsio2Impl();
        stream->SetSource(source, frames * 4);
        EXPECT_EQ(stream->Open(2, 16, 8000), S_OK);
        EXPECT_EQ(stream->AcquireDma(), S_OK);
        stream->SetOwner(window, 41);
        std::lock_guard<std::mutex> guard(feedingLock);
        feeding = stream;
        return stream;
    }
    // The test's reference to the stream let go: the hardware no longer
    // follows its feeder.
    void Done(CAsio2Impl* stream) {
        {
            std::lock_guard<std::mutex> guard(feedingLock);
            if (feeding == stream)
                feeding = nullptr;
        }
        stream->Release();
    }

    std::unique_ptr<CFakeCardHost> host = std::make_unique<CFakeCardHost>();
    std::mutex lock;
    std::vector<ULONG> codes;
    uint64_t ringAddress = 0;
    std::atomic<uint64_t> nextMapping{1};
    bool running = false;
    std::vector<BYTE> played;
    std::thread hardware;
    std::atomic<bool> hardwareStop{false};
    std::mutex feedingLock;
    CAsio2Impl* feeding = nullptr;  // the stream whose feeder the hardware follows
    HWND window = nullptr;
};

// Played once: the data follows one ring of what the ring held at the
// start, then silence until the ring stops; the owner hears once.
TEST_F(LowLatencyStreamTest, TheDataPlaysOnceFollowedBySilenceAndTheEndIsToldOnce) {
    constexpr LONG kFrames = 1000;
    CMyAsioBuffer* source = Ramp(kFrames);
    CAsio2Impl* stream = Stream(source, kFrames);
    StartHardware();
    stream->Start(FALSE);
    EXPECT_EQ(Ends(), std::vector<WPARAM>({41}));
    EXPECT_FALSE(stream->IsRunning());
    EXPECT_EQ(Count(UVEK_REQUEST_RELEASE_BUFFER), 1u);
    StopHardware();

    std::vector<BYTE> expected(size_t(kRingFrames) * 4, 0);
    const BYTE* data = nullptr;
    void* part1 = nullptr;
    LONG length1 = 0;
    source->Lock(0, kFrames * 4, &part1, &length1, nullptr, nullptr);
    data = static_cast<const BYTE*>(part1);
    expected.insert(expected.end(), data, data + kFrames * 4);
    ASSERT_GE(played.size(), expected.size()) << "the ring stopped before the data had played";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin())) << "the data, frame for frame";
    EXPECT_TRUE(std::all_of(played.begin() + ptrdiff_t(expected.size()), played.end(), [](BYTE b) { return b == 0; }))
        << "silence after the data";
    EXPECT_LT(played.size(), expected.size() + 4 * 8000) << "the ring stops within a second of the data";
    EXPECT_TRUE(stream->StopThread());
    EXPECT_TRUE(MoreEnds().empty()) << "the end is told once";
    Done(stream);
    source->Release();
}

// An explicit Stop on the UI thread, twice, while the data plays, as it
// plays out and after the end was told: one end message, one release of the
// ring.
TEST_F(LowLatencyStreamTest, AStopAtAnyPointReleasesTheRingOnceAndTellsOnce) {
    constexpr LONG kFrames = 900;
    const struct {
        const char* when;
        size_t played;  // frames the ring has played at the Stop
        bool told;      // the end told before it
    } stops[] = {{"mid-data", kRingFrames + kFrames / 2, false},
                 {"as it plays out", kRingFrames + kFrames, false},
                 {"after the end", 0, true}};
    StartHardware();
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.when);
        CMyAsioBuffer* source = Ramp(kFrames);
        const size_t releases = Count(UVEK_REQUEST_RELEASE_BUFFER);
        {
            std::lock_guard<std::mutex> guard(lock);
            played.clear();
        }
        CAsio2Impl* stream = Stream(source, kFrames);
        stream->Start(FALSE);
        std::vector<WPARAM> ends;
        if (stop.told)
            ends = Ends();
        else
            EXPECT_TRUE(Played(stop.played));
        stream->Stop();
        stream->Stop();
        if (!stop.told)
            ends = Ends();
        EXPECT_EQ(ends, std::vector<WPARAM>({41}));
        EXPECT_TRUE(stream->StopThread());
        EXPECT_TRUE(MoreEnds().empty()) << "the end is told once";
        EXPECT_EQ(Count(UVEK_REQUEST_RELEASE_BUFFER), releases + 1);
        Done(stream);
        source->Release();
    }
}

// The feeder's ring requests are the only calls it blocks in: with the stop
// request held by the host StopThread gives up after its bound of 5 s, and
// the feeder finishes once the host answers, on a stream it still holds.
TEST_F(LowLatencyStreamTest, StopThreadIsBoundedWhileTheHostHoldsTheRingsStop) {
    // Eight seconds of sound: the stream still plays when its stop is held.
    CMyAsioBuffer* source = Ramp(64000);
    CAsio2Impl* stream = Stream(source, 64000);
    StartHardware();
    stream->Start(FALSE);
    ASSERT_TRUE(Played(kHardwareStep)) << "the ring runs";
    host->HoldRequests([](const CFakeCardHost::Ioctl& r) {
        UvekRequestHeader header{};
        std::memcpy(&header, r.output.data(), sizeof(header));
        return header.Code == UVEK_REQUEST_SET_STATE && r.output.size() >= 28 && r.output[24] == UVEK_DMA_STOPPED;
    });
    const DWORD start = GetTickCount();
    EXPECT_FALSE(stream->StopThread());
    EXPECT_GE(GetTickCount() - start, 4900u);
    Done(stream);
    ASSERT_TRUE(host->WaitHeld(1, 0)) << "the feeder waits in the ring's stop";
    host->AnswerHeld({0});
    EXPECT_EQ(Ends(), std::vector<WPARAM>({41}));
    source->Release();
}

// The host going away mid-stream: the ring's requests fail, the feeder
// goes on until the owner's Stop ends it, and the owner hears once.
TEST_F(LowLatencyStreamTest, TheHostGoingAwayMidStreamEndsTheFeeder) {
    CMyAsioBuffer* source = Ramp(8000);
    CAsio2Impl* stream = Stream(source, 8000);
    StartHardware();
    stream->Start(FALSE);
    ASSERT_TRUE(Played(kHardwareStep)) << "the ring runs";
    host.reset();
    const ULONG passes = stream->FeederPasses();
    EXPECT_TRUE(testwait::WaitUntil([&] { return stream->FeederPasses() >= passes + 2; }))
        << "the feeder goes on after the host";
    stream->Stop();
    EXPECT_EQ(Ends(), std::vector<WPARAM>({41}));
    EXPECT_FALSE(stream->IsRunning());
    EXPECT_TRUE(stream->StopThread());
    EXPECT_TRUE(MoreEnds().empty()) << "the end is told once";
    Done(stream);
    source->Release();
}

// A channel that opens no connection: the user gets the error box, and no
// ring is asked for.
TEST_F(LowLatencyStreamTest, AStreamThatCannotOpenShowsTheErrorInsteadOfSound) {
    host->SetIoctlHandler([this](CFakeCardHost::Ioctl& r) {
        UvekRequestHeader header{};
        std::memcpy(&header, r.output.data(), sizeof(header));
        return header.Group == 1 ? kStatusInvalidParameter : Answer(r);
    });
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(TempFolder());
    EXPECT_FALSE(player.Play(0, 2, 0, window));
    EXPECT_EQ(player.errors, 1);
    EXPECT_EQ(Count(UVEK_REQUEST_ACQUIRE_BUFFER), 0u);
    EXPECT_TRUE(MoreEnds().empty());
    DeleteFileW(player.TestRes().Path());
}

// A test file this play could not write is not played: the file there is
// another speaker's.
TEST_F(LowLatencyStreamTest, AStaleTestFileIsNeverPlayed) {
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(TempFolder());
    ASSERT_TRUE(player.TestRes().Build(2, 0));
    // Held open for reading only: it cannot be written, yet reads.
    HANDLE held =
        CreateFileW(player.TestRes().Path(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(player.Play(1, 2, 0, window));
    EXPECT_EQ(Count(UVEK_REQUEST_OPEN_NAMED), 0u) << "no stream for the stale file";
    CloseHandle(held);
    DeleteFileW(player.TestRes().Path());
    EXPECT_EQ(player.errors, 0);
}

// A speaker the stream has no channel for plays nothing: no stream is
// opened and no end is told.
TEST_F(LowLatencyStreamTest, ASpeakerWithoutAChannelPlaysNothing) {
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(TempFolder());
    for (const auto& [speaker, channels] : {std::pair{8, 8}, {-1, 2}, {4, 4}, {2, 2}, {0, 0}}) {
        EXPECT_FALSE(player.Play(speaker, channels, 0, window)) << speaker << " of " << channels;
    }
    EXPECT_EQ(Count(UVEK_REQUEST_OPEN_NAMED), 0u);
    EXPECT_TRUE(MoreEnds().empty());
    EXPECT_EQ(player.errors, 0);
}

}  // namespace
