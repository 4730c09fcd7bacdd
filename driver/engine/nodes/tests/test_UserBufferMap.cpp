// The ASIO channel manager on a started card, reached as a client reaches
// it: IOCTL_LX_CHANNEL_1 on a handle of the analog wave filter whose name
// carries "ASIO". Opening and capabilities, the format checks, the mapped DMA
// buffer, run control, refused requests and the per-client cleanup.
#include <cstring>
#include <vector>

#include "board_fixture.h"
#include "reg7319.h"
#include "UserBufferMap.h"

namespace {

using wdk::iomgr::FileHandle;

// Both numbers go to OpenFile as the client, and UserMappings and RaiseProcessExit take the same
// number. A test can therefore close a handle, end the client and look at its mappings as separate
// steps.
constexpr ULONG kOwner = 1;
constexpr ULONG kOther = 2;

// Outcome of one request. The bytes hold the whole output block, header first, so payload word 0
// is at offset 16 while an open's channel index comes back at offset 0.
struct Answer {
    NTSTATUS status = 0;
    std::vector<UCHAR> bytes;
    ULONG returned = 0;

    // Copies instead of casting, since a byte offset need not suit the alignment of T. There is no
    // bounds check: offset plus sizeof(T) must stay within the block that Request allocated.
    template <typename T>
    T At(ULONG offset) const {
        T value{};
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
};

// Each test starts with a running card and one "ASIO" handle of kOwner. Handles opened through
// OpenHandle are recorded, so a test that stops early at an ASSERT still has them closed in
// TearDown.
class AsioTest : public BoardTest {
protected:
    void SetUp() override {
        InstallFirmwareFiles();
        StartCard(Board(0x5E27, 0xA104));
        // The path comes from the interface's reference string. If none matches, it stays empty
        // and the assertion below ends the setup before anything is opened on a bare suffix.
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Wave") {
                wavePath = entry.path;
            }
        }
        ASSERT_FALSE(wavePath.empty());
        owner = OpenHandle(kOwner);
    }
    // Closes what the test left open while the base fixture is still up. Handles that went through
    // CloseHandle are no longer in the list, so none is closed twice.
    void TearDown() override {
        for (FileHandle handle : handles) {
            wdk::iomgr::CloseFile(handle);
        }
        BoardTest::TearDown();
    }

    // The suffix is appended to the filter's path and becomes the name of the file. An empty one
    // opens the filter itself, which the process-exit test uses to get a handle without "ASIO" in
    // its name.
    FileHandle OpenHandle(ULONG client, const char16_t* suffix = u"\\ASIO") {
        FileHandle handle = 0;
        EXPECT_EQ(wdk::iomgr::OpenFile(client, wavePath + suffix, &handle), STATUS_SUCCESS);
        handles.push_back(handle);
        return handle;
    }
    // The handle must come from OpenHandle and still be in the list, because erasing the end
    // iterator is undefined. Removing it here keeps TearDown from closing it again.
    void CloseHandle(FileHandle handle) {
        EXPECT_EQ(wdk::iomgr::CloseFile(handle), STATUS_SUCCESS);
        handles.erase(std::find(handles.begin(), handles.end(), handle));
    }

    // One request: the header, then `payload` (padded to `payloadSize`);
    // `inputBytes` and `outputBytes` default to the whole block.
    Answer Request(FileHandle handle, ULONG channel, ULONG command, ULONG sub, std::vector<ULONG> payload,
                   ULONG payloadSize = MAXULONG, ULONG inputBytes = MAXULONG, ULONG outputBytes = MAXULONG) {
        // MAXULONG stands for "take the size from the payload", so {2} declares 4 bytes. An
        // explicit value lets a test declare a size that disagrees with the words it sends.
        if (payloadSize == MAXULONG) {
            payloadSize = ULONG(payload.size() * 4);
        }
        // The block has room for the larger of the declared and the real payload, so neither the
        // copy below nor a request that trusts the declared size runs past it. Six words declared
        // as 100 bytes give 116 bytes, the padding zero.
        std::vector<UCHAR> block(16 + std::max<size_t>(payloadSize, payload.size() * 4));
        const ULONG header[4] = {channel, command, sub, payloadSize};
        std::memcpy(block.data(), header, sizeof(header));
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!payload.empty()) {
            std::memcpy(block.data() + 16, payload.data(), payload.size() * 4);
        }
        // These change just the lengths passed to the call, not the allocations; a request cut to
        // 12 input bytes still has a full header in memory behind it.
        inputBytes = inputBytes == MAXULONG ? ULONG(block.size()) : inputBytes;
        outputBytes = outputBytes == MAXULONG ? ULONG(block.size()) : outputBytes;
        Answer answer;
        // The answer is at least as long as the request block, even if a smaller output length is
        // passed. The 0xEE fill keeps bytes that were not written from passing for zeros.
        answer.bytes.assign(std::max<size_t>(block.size(), outputBytes), 0xEE);
        answer.status = wdk::iomgr::DeviceIoControl(handle, IOCTL_LX_CHANNEL_1, block.data(), inputBytes,
                                                    answer.bytes.data(), outputBytes, &answer.returned);
        return answer;
    }
    // The channel number sent is 0 whatever is opened, as the two flags choose the channel. The
    // six words make up the 24 payload bytes that an open needs.
    Answer Open(FileHandle handle, ULONG flagA, ULONG flagB) {
        return Request(handle, 0, USER_BUFFER_CMD_OPEN, 0, {flagA, flagB, 0, 0, 0, 0});
    }
    // Packs the first 16 bytes of a WAVEFORMATEX into four little-endian words. Format(1, 2,
    // 48000, 16) has an alignment of 4 and gives 0x00020001, 48000, 192000 and 0x00100004. Nothing
    // is validated, and the byte rate wraps at 32 bits.
    static std::vector<ULONG> Format(USHORT tag, USHORT channels, ULONG rate, USHORT bits) {
        const USHORT align = USHORT(channels * bits / 8);
        return {tag | ULONG(channels) << 16, rate, rate * align, align | ULONG(bits) << 16};
    }
    // Reads the register the card's playback DMA reports its position in. One value says little;
    // the tests compare two readings with the clock advanced in between.
    ULONG PlaybackAddress() { return READ_PORT_ULONG(reinterpret_cast<PULONG>(kPortBase + REG_DMA_PLAYBACK_ADDRESS)); }

    std::u16string wavePath;
    FileHandle owner = 0;
    std::vector<FileHandle> handles;
};

TEST_F(AsioTest, OpenAnswersTheChannelIndexAndTheBoardsCapabilities) {
    // A nonzero FlagA adds 1 to the index and a nonzero FlagB adds 2, so 5 and 9 together give
    // channel 3. Index 0 is the one with eight channels.
    struct Case {
        ULONG FlagA, FlagB, Index;
        USHORT MaxChannels;
    } const cases[] = {{0, 0, 0, 8}, {1, 0, 1, 2}, {0, 1, 2, 2}, {5, 9, 3, 2}};
    for (const Case& c : cases) {
        const Answer answer = Open(owner, c.FlagA, c.FlagB);
        ASSERT_EQ(answer.status, STATUS_SUCCESS) << "flags " << c.FlagA << "/" << c.FlagB;
        // The 16 header bytes and the 24 payload bytes.
        EXPECT_EQ(answer.returned, 40u);
        EXPECT_EQ(answer.At<ULONG>(0), c.Index);
        // Rates 44.1..192 kHz; 24-bit samples travel in 32 bits.
        EXPECT_EQ(answer.At<ULONG>(24), 192000u);
        EXPECT_EQ(answer.At<ULONG>(28), 44100u);
        EXPECT_EQ(answer.At<USHORT>(32), c.MaxChannels);
        EXPECT_EQ(answer.At<USHORT>(34), 2);
        EXPECT_EQ(answer.At<USHORT>(36), 32);
        EXPECT_EQ(answer.At<USHORT>(38), 16);
    }
    // The loop left channel 2 open, so a second open is refused even to its owner. One close frees
    // it and the next close finds nothing to do.
    EXPECT_EQ(Open(owner, 0, 1).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Request(owner, 2, USER_BUFFER_CMD_CLOSE, 0, {}).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(owner, 2, USER_BUFFER_CMD_CLOSE, 0, {}).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Open(owner, 0, 1).status, STATUS_SUCCESS);
}

TEST_F(AsioTest, FormatChecksFollowTheChannelsCapabilities) {
    ASSERT_EQ(Open(owner, 0, 0).status, STATUS_SUCCESS);  // 2..8 channels
    ASSERT_EQ(Open(owner, 0, 1).status, STATUS_SUCCESS);  // 2 channels
    // The statuses tell the causes apart: a channel index above 3 is a bad parameter, an index in
    // range that is not open is a bad device request, and a format the channel does not offer is
    // not implemented. Four channels at 48000 pass on channel 0 and fail on channel 2.
    struct Case {
        ULONG Channel;
        std::vector<ULONG> Format;
        NTSTATUS Expected;
    } const cases[] = {
        {2, Format(1, 2, 48000, 16), STATUS_SUCCESS},
        {2, Format(1, 2, 192000, 32), STATUS_SUCCESS},
        {2, Format(3, 2, 48000, 32), STATUS_NOT_IMPLEMENTED},
        {2, Format(1, 2, 48000, 24), STATUS_NOT_IMPLEMENTED},  // replaced by 32 bits
        {2, Format(1, 2, 48000, 8), STATUS_NOT_IMPLEMENTED},
        {2, Format(1, 2, 48000, 12), STATUS_INVALID_PARAMETER},
        {2, Format(1, 3, 48000, 16), STATUS_NOT_IMPLEMENTED},
        {2, Format(1, 4, 48000, 16), STATUS_NOT_IMPLEMENTED},
        {0, Format(1, 4, 48000, 16), STATUS_SUCCESS},
        {0, Format(1, 8, 48000, 16), STATUS_SUCCESS},
        {0, Format(1, 10, 48000, 16), STATUS_NOT_IMPLEMENTED},
        {2, Format(1, 2, 8000, 16), STATUS_NOT_IMPLEMENTED},
        {2, Format(1, 2, 47999, 16), STATUS_NOT_IMPLEMENTED},
        {1, Format(1, 2, 48000, 16), STATUS_INVALID_DEVICE_REQUEST},  // not open
        {4, Format(1, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {MAXULONG, Format(1, 2, 48000, 16), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Request(owner, c.Channel, USER_BUFFER_CMD_FORMAT, 3, c.Format).status, c.Expected)
            << "channel " << c.Channel << ", words " << c.Format[0] << " " << c.Format[1] << " " << c.Format[3];
    }
    // All four format words are sent, but the header declares 12 bytes, and the declared size
    // decides.
    EXPECT_EQ(Request(owner, 2, USER_BUFFER_CMD_FORMAT, 3, Format(1, 2, 48000, 16), 12).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(owner, 2, USER_BUFFER_CMD_FORMAT, 4, Format(1, 2, 48000, 16)).status, STATUS_INVALID_PARAMETER);

    // Get answers the actual format, the reset one before any buffer.
    const Answer got = Request(owner, 2, USER_BUFFER_CMD_FORMAT, 1, {0, 0, 0, 0});
    // The checks above accepted 192000 Hz at 32 bits on this channel, yet the format read here is
    // still the reset one: sub-command 3 tests a format without storing it.
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.returned, 32u);
    EXPECT_EQ(std::vector<UCHAR>(got.bytes.begin() + 16, got.bytes.begin() + 32),
              std::vector<UCHAR>({1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xB8, 0x0B, 0, 4, 0, 16, 0}));
}

TEST_F(AsioTest, BufferGetMapsTheDmaBufferOnceAndRunMovesTheCardsPosition) {
    ASSERT_EQ(Open(owner, 0, 0).status, STATUS_SUCCESS);
    // Sub-command 2 stores the format, which the buffer request below then uses for its size.
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_FORMAT, 2, Format(1, 2, 48000, 16)).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_RUN, 2, {2}).status, STATUS_INVALID_PARAMETER) << "nothing buffered";

    const Answer first = Request(owner, 0, USER_BUFFER_CMD_BUFFER, 1, {0, 0, 0, 0});
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.returned, 32u);
    // 50 ms at 48000 Hz are 2400 frames of 4 bytes, 9600 bytes, and the header in front adds 8.
    EXPECT_EQ(first.At<ULONG>(16), 9600u + 8) << "50 ms of 16-bit stereo behind the header";
    const auto mappings = wdk::iomgr::UserMappings(kOwner);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(first.At<ULONGLONG>(24), mappings[0].userAddress);
    EXPECT_EQ(mappings[0].length, 9608u);

    const Answer again = Request(owner, 0, USER_BUFFER_CMD_BUFFER, 1, {0, 0, 0, 0});
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.At<ULONGLONG>(24), first.At<ULONGLONG>(24));
    EXPECT_EQ(again.At<ULONG>(16), first.At<ULONG>(16));
    EXPECT_EQ(wdk::iomgr::UserMappings(kOwner).size(), 1u) << "no second DMA object or view";
    // The actual format is now the DMA object's.
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_FORMAT, 1, {0, 0, 0, 0}).At<USHORT>(16), WAVE_FORMAT_ASIO_DMA);

    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_RUN, 2, {2}).status, STATUS_SUCCESS);
    const ULONG start = PlaybackAddress();
    wdk::clock::Advance(10'000 * 20);
    const ULONG running = PlaybackAddress();
    EXPECT_NE(running, start) << "the card's ASIO DMA runs";
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_RUN, 2, {1}).status, STATUS_SUCCESS);
    // Read after the stop request, so that any movement up to the stop is not counted against it.
    const ULONG stopped = PlaybackAddress();
    wdk::clock::Advance(10'000 * 20);
    EXPECT_EQ(PlaybackAddress(), stopped);
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_RUN, 2, {7}).status, STATUS_INVALID_PARAMETER) << "no call made";

    // A first word of 1 is refused, while 0 releases the buffer and with it the client's view.
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_BUFFER, 2, {1, 0, 0, 0}).status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_BUFFER, 2, {0, 0, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_TRUE(wdk::iomgr::UserMappings(kOwner).empty());
    // Released, the engine takes a new buffer.
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_BUFFER, 1, {0, 0, 0, 0}).status, STATUS_SUCCESS);
}

TEST_F(AsioTest, RefusedRequestsChangeNothing) {
    // MAXULONG in a size field is handed on to Request and takes its default there. In the first
    // case 16 + 100 bytes are declared but 40 are sent; in the output case an open's 40-byte
    // answer meets room for 32.
    struct Case {
        const char* What;
        ULONG Command, Sub;
        std::vector<ULONG> Payload;
        ULONG PayloadSize, InputBytes, OutputBytes;
        NTSTATUS Expected;
    } const cases[] = {
        {"payload declared past the request's end",
         USER_BUFFER_CMD_OPEN,
         0,
         {0, 0, 0, 0, 0, 0},
         100,
         40,
         MAXULONG,
         STATUS_INVALID_PARAMETER},
        {"request shorter than its header", USER_BUFFER_CMD_OPEN, 0, {}, 0, 12, MAXULONG, STATUS_INVALID_PARAMETER},
        {"open payload under 24 bytes",
         USER_BUFFER_CMD_OPEN,
         0,
         {0, 0, 0, 0, 0},
         MAXULONG,
         MAXULONG,
         MAXULONG,
         STATUS_INVALID_PARAMETER},
        {"answer longer than the output",
         USER_BUFFER_CMD_OPEN,
         0,
         {0, 0, 0, 0, 0, 0},
         MAXULONG,
         MAXULONG,
         32,
         STATUS_BUFFER_TOO_SMALL},
        {"unknown command", 7, 0, {0}, MAXULONG, MAXULONG, MAXULONG, STATUS_INVALID_PARAMETER},
        {"buffer size 0", USER_BUFFER_CMD_BUFFER_SIZE, 2, {0}, MAXULONG, MAXULONG, MAXULONG, STATUS_INVALID_PARAMETER},
        {"buffer size past 50 ms at 192 kHz",
         USER_BUFFER_CMD_BUFFER_SIZE,
         2,
         {9601},
         MAXULONG,
         MAXULONG,
         MAXULONG,
         STATUS_INVALID_PARAMETER},
        {"buffer size, unknown sub-command",
         USER_BUFFER_CMD_BUFFER_SIZE,
         3,
         {64},
         MAXULONG,
         MAXULONG,
         MAXULONG,
         STATUS_INVALID_PARAMETER},
        {"run, unknown sub-command",
         USER_BUFFER_CMD_RUN,
         1,
         {2},
         MAXULONG,
         MAXULONG,
         MAXULONG,
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        const Answer answer =
            Request(owner, 0, c.Command, c.Sub, c.Payload, c.PayloadSize, c.InputBytes, c.OutputBytes);
        EXPECT_EQ(answer.status, c.Expected) << c.What;
        EXPECT_EQ(answer.returned, 0u) << c.What;
    }
    // Nothing was opened, and the buffer size is still the default.
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_CLOSE, 0, {}).status, STATUS_INVALID_DEVICE_REQUEST);
    const Answer size = Request(owner, 0, USER_BUFFER_CMD_BUFFER_SIZE, 1, {0});
    EXPECT_EQ(size.At<ULONG>(16), 480u);
    EXPECT_EQ(size.returned, 20u);
    // The limit itself is accepted: 192000 Hz for 50 ms is 9600, and 9601 was refused above. No
    // channel is open at this point, so the size can be set before an open.
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_BUFFER_SIZE, 2, {9600}).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_BUFFER_SIZE, 1, {0}).At<ULONG>(16), 9600u);
    // A format set unchecked never reaches the DMA creation.
    ASSERT_EQ(Open(owner, 0, 0).status, STATUS_SUCCESS);
    // Sub-command 2 stores even this rate. Its byte rate wraps, 0xFFFFFFF0 * 8 becoming
    // 0xFFFFFF80, so a size worked out from it could look plausible; the buffer request has to
    // refuse the format first.
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_FORMAT, 2, Format(1, 2, 0xFFFFFFF0, 32)).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(owner, 0, USER_BUFFER_CMD_BUFFER, 1, {0, 0, 0, 0}).status, STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(wdk::iomgr::UserMappings(kOwner).empty());
}

TEST_F(AsioTest, ChannelsBelongToTheProcessThatOpenedThem) {
    ASSERT_EQ(Open(owner, 0, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_FORMAT, 2, Format(1, 2, 48000, 16)).status, STATUS_SUCCESS);
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_BUFFER, 1, {0, 0, 0, 0}).status, STATUS_SUCCESS);
    ASSERT_EQ(Request(owner, 0, USER_BUFFER_CMD_RUN, 2, {2}).status, STATUS_SUCCESS);

    // Another client neither reaches the channel nor frees it with its own
    // "ASIO" handle.
    const FileHandle other = OpenHandle(kOther);
    // The channels are shared between clients: one that kOwner holds is refused to kOther, not
    // given to it as a second instance.
    EXPECT_EQ(Open(other, 0, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Request(other, 0, USER_BUFFER_CMD_FORMAT, 1, {0, 0, 0, 0}).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Request(other, 0, USER_BUFFER_CMD_BUFFER, 2, {0, 0, 0, 0}).status, STATUS_INVALID_DEVICE_REQUEST);
    // Run answers a client without the channel as it answers one with nothing buffered, with a bad
    // parameter, where the other commands report a bad device request.
    EXPECT_EQ(Request(other, 0, USER_BUFFER_CMD_RUN, 2, {1}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(other, 0, USER_BUFFER_CMD_CLOSE, 0, {}).status, STATUS_INVALID_DEVICE_REQUEST);
    CloseHandle(other);
    EXPECT_EQ(wdk::iomgr::UserMappings(kOwner).size(), 1u);
    const ULONG before = PlaybackAddress();
    wdk::clock::Advance(10'000 * 20);
    EXPECT_NE(PlaybackAddress(), before) << "still running";

    // The owner's close frees it: unmapped, stopped, free to open again.
    CloseHandle(owner);
    EXPECT_TRUE(wdk::iomgr::UserMappings(kOwner).empty());
    const ULONG after = PlaybackAddress();
    wdk::clock::Advance(10'000 * 20);
    EXPECT_EQ(PlaybackAddress(), after) << "stopped";
    // A different client opens the channel this time, so success means that the ownership is gone
    // too, not just the buffer.
    const FileHandle next = OpenHandle(kOther);
    EXPECT_EQ(Open(next, 0, 0).status, STATUS_SUCCESS);
}

TEST_F(AsioTest, AProcessThatEndsLosesItsChannels) {
    // A handle without "ASIO" in its name gets no cleanup; the process's end
    // frees what it opened.
    const FileHandle plain = OpenHandle(kOther, u"");
    ASSERT_EQ(Open(plain, 0, 1).status, STATUS_SUCCESS);
    ASSERT_EQ(Request(plain, 2, USER_BUFFER_CMD_FORMAT, 2, Format(1, 2, 48000, 16)).status, STATUS_SUCCESS);
    ASSERT_EQ(Request(plain, 2, USER_BUFFER_CMD_BUFFER, 1, {0, 0, 0, 0}).status, STATUS_SUCCESS);
    CloseHandle(plain);
    // The mapping outlives the handle, which shows that the process exit below is what removes it.
    EXPECT_EQ(wdk::iomgr::UserMappings(kOther).size(), 1u);
    wdk::RaiseProcessExit(kOther);
    EXPECT_TRUE(wdk::iomgr::UserMappings(kOther).empty());
    // Channel 2 belonged to kOther, so kOwner can open it only if the exit freed the channel as
    // well as the view.
    EXPECT_EQ(Open(owner, 0, 1).status, STATUS_SUCCESS);
}

}  // namespace
