// Exclusive streams through the low-latency channel as client processes use
// them: objects named by handles only their creator can use, a stream on the
// playback master's priority engine fed through a mapped buffer, the copy
// tick's latency and widening, a capture stream recording into the ring,
// the refusals, and a client that vanishes mid-stream.
#include <cstring>
#include <map>
#include <vector>

#include "channel_client.h"
#include "exclstream.h"

namespace {

using channeltest::Reply;
using wdk::iomgr::FileHandle;

// Ids of two client processes. Their values only have to differ, since the tests compare what the
// creator of a handle may do with what another process may do.
constexpr ULONG kOwner = 21;
constexpr ULONG kStranger = 22;

// Shared helpers for the tests below. A test starts the board, creates an object, creates a stream
// on it and maps its buffer, in that order, because mapping and stream state are refused while the
// object has no stream.
class ExclStreamTest : public channeltest::ChannelClientTest {
protected:
    void TearDown() override {
        // Closes the handle of each client still listed in topology before the board goes down. A
        // test that disconnects a client itself must erase its entry, or the handle would be
        // closed a second time here.
        for (auto& [client, handle] : topology) {
            wdk::iomgr::CloseFile(handle);
        }
        BoardTest::TearDown();
    }

    // A latency of 0 writes no setting, so the driver runs with its own default. The setting has
    // to be in place before Start. A failed ASSERT returns only from this helper, not from the
    // test that called it.
    void StartBoard(ULONG latencyMs = 0) {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, 0xA101));
        if (latencyMs != 0) {
            WriteSetting(WSTR("Latency"), latencyMs);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    // One group-5 request from a client's process.
    Reply Send(ULONG client, ULONG command, ULONGLONG object, ULONG direction, const std::vector<UCHAR>& payload,
               ULONG payloadLength = MAXULONG) {
        return ChannelClientTest::Send(client, EXCL_STREAM_GROUP, command, object, direction, payload, payloadLength);
    }

    // The new handle comes back in the reply's header, not in its payload. The 512-byte payload
    // matters: the refusal test sends 100 bytes for the same command and gets
    // STATUS_INVALID_PARAMETER.
    ULONGLONG CreateObject(ULONG client) {
        Reply reply = Send(client, UVEK_COMMAND_CREATE, 0, UVEK_DIRECTION_SET, std::vector<UCHAR>(512));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        return reply.header.Object;
    }

    // Builds the 28-byte request: the playback word, five format words, then the frame count at
    // offset 24. The block size follows from the format, so 2 channels of 24 bits give 6 bytes.
    // With frames at 0 the driver picks the ring's size, and playback at 0 asks for a capture
    // stream.
    static std::vector<UCHAR> CreateStreamPayload(ULONG rate, ULONG channels, ULONG bits, ULONG frames = 0,
                                                  ULONG tag = 1, ULONG playback = 1) {
        UVEK_CREATE_STREAM request = {playback, {channels, rate, channels * bits / 8, bits, tag}, frames};
        std::vector<UCHAR> payload(sizeof(request));
        std::memcpy(payload.data(), &request, sizeof(request));
        return payload;
    }

    // Copies the bytes out because a payload offset promises no alignment for a ULONG. There is no
    // bounds check, so the caller needs a payload of at least offset + 4 bytes.
    static ULONG Word(const std::vector<UCHAR>& bytes, size_t offset) {
        ULONG value = 0;
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
        return value;
    }

    // The payload is one little-endian ULONG, 2 to run and 1 to stop. A GET of the same command
    // reports the state with the same value 2 while the stream runs.
    NTSTATUS SetRun(ULONG client, ULONGLONG object, bool run) {
        return Send(client, UVEK_COMMAND_STREAM_STATE, object, UVEK_DIRECTION_SET, {UCHAR(run ? 2 : 1), 0, 0, 0})
            .status;
    }

    // Kernel view of the block a client mapped: the 8-byte header, then data.
    PUCHAR MappedBlock(ULONG client) {
        // Finds the block through the client's only mapping, so it works only after
        // UVEK_COMMAND_MAP_BUFFER has succeeded and expects the client to hold no other mapping.
        // The pointer is null when there is none.
        const auto mappings = wdk::iomgr::UserMappings(client);
        EXPECT_EQ(mappings.size(), 1u);
        return mappings.empty() ? nullptr : static_cast<PUCHAR>(wdk::ArenaBase()) + mappings[0].arenaOffset;
    }
};

// A signal whose every sample differs from its neighbours.
std::vector<UCHAR> Ramp(ULONG frames, ULONG channels, ULONG bits) {
    std::vector<UCHAR> bytes;
    for (ULONG i = 0; i < frames * channels; ++i) {
        // Sample 0 is 0x10156, stored low byte first as 56 01 for 16 bits and 56 01 01 for 24. Its
        // first byte must not be zero, because the play test takes the first nonzero byte as the
        // start of the signal.
        const ULONG value = 0x10101 * (i + 1) + 0x55;
        for (ULONG b = 0; b < bits / 8; ++b) {
            bytes.push_back(UCHAR(value >> (8 * b)));
        }
    }
    return bytes;
}

// Played 32-bit containers back to the client's 24-bit samples.
std::vector<UCHAR> AsClientBytes(const card::PlayedSignal& played, ULONG bits) {
    if (bits != 24) {
        return played.bytes;
    }
    std::vector<UCHAR> out;
    // Each 4-byte container carries the 24-bit sample in its upper three bytes, so 00 56 01 01
    // becomes 56 01 01. Dropping the low byte lets the caller compare and count in the client's
    // own block size.
    for (size_t i = 0; i + 4 <= played.bytes.size(); i += 4) {
        EXPECT_EQ(played.bytes[i], 0) << "a widened sample's low byte is zero";
        out.insert(out.end(), {played.bytes[i + 1], played.bytes[i + 2], played.bytes[i + 3]});
    }
    return out;
}

// One format and latency with the silence it should cause. A latencyMs of 0 keeps the driver's
// default.
struct PlayCase {
    ULONG bits;
    ULONG latencyMs;
    ULONG leadFrames;  // silent frames before the data reaches the output
};

class ExclStreamPlayTest : public ExclStreamTest, public ::testing::WithParamInterface<PlayCase> {};

// The client keeps the ring full, paced by the driver's read position in
// header word 1; channel 0 plays the data exactly, after the latency.
TEST_P(ExclStreamPlayTest, ChannelZeroPlaysTheClientsDataAfterTheLatency) {
    const PlayCase& c = GetParam();
    StartBoard(c.latencyMs);
    const ULONGLONG object = CreateObject(kOwner);
    ASSERT_NE(object, 0u);

    // The first payload word selects the direction, 1 for playback here and 0 in the capture test.
    // The answers follow in the words at offsets 4, 8 and 12.
    Reply caps = Send(kOwner, UVEK_COMMAND_GET_CAPS, object, UVEK_DIRECTION_GET,
                      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(caps.status, STATUS_SUCCESS);
    EXPECT_EQ(Word(caps.payload, 4), 0x7Fu);
    EXPECT_EQ(Word(caps.payload, 8), 0x1Fu);
    EXPECT_EQ(Word(caps.payload, 12), 0x17u);

    Reply created =
        Send(kOwner, UVEK_COMMAND_CREATE_STREAM, object, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, c.bits));
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    // The request left this word at 0, and the reply carries the size actually chosen. All ring
    // arithmetic below depends on it.
    const ULONG frames = Word(created.payload, 24);
    EXPECT_EQ(frames, 2048u) << "the driver's choice: the hardware buffer's frames";

    // The reply holds the ring's frames at offset 0, the size of the header before the data at
    // offset 4 and the 64-bit user address at offset 8.
    Reply mapped = Send(kOwner, UVEK_COMMAND_MAP_BUFFER, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(16));
    ASSERT_EQ(mapped.status, STATUS_SUCCESS);
    EXPECT_EQ(Word(mapped.payload, 0), frames);
    EXPECT_EQ(Word(mapped.payload, 4), 8u);
    ULONGLONG address = 0;
    std::memcpy(&address, mapped.payload.data() + 8, sizeof(address));
    const auto mappings = wdk::iomgr::UserMappings(kOwner);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(address, mappings[0].userAddress) << "the whole 64-bit address";

    const ULONG block = 2 * c.bits / 8;
    PUCHAR area = MappedBlock(kOwner);
    ASSERT_NE(area, nullptr);
    // 9600 frames are 200 ms at 48 kHz and more than four times the 2048-frame ring, so the data
    // plays correctly only if refilling works across the wrap.
    const std::vector<UCHAR> data = Ramp(48000 / 5, 2, c.bits);
    size_t written = 0;
    // Copies the next count frames of the signal into the ring from frame index from, wrapping at
    // its end. The position in the signal is kept in written between calls. Once the data runs out
    // it writes silence, since old frames left in the ring would be played again.
    auto fill = [&](ULONG from, ULONG count) {
        for (ULONG i = 0; i < count; ++i) {
            PUCHAR slot = area + 8 + ((from + i) % frames) * block;
            if (written < data.size()) {
                std::memcpy(slot, data.data() + written, block);
                written += block;
            } else {
                std::memset(slot, 0, block);
            }
        }
    };
    // The ring must be full before the stream starts, because the first tick already reads a whole
    // latency's worth of frames.
    fill(0, frames);
    ULONG readIndex = 0;

    ASSERT_EQ(SetRun(kOwner, object, true), STATUS_SUCCESS);
    Reply state = Send(kOwner, UVEK_COMMAND_STREAM_STATE, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(4));
    EXPECT_EQ(Word(state.payload, 0), 2u) << "running";
    // 150 steps of 2 ms make 300 ms, enough for the 200 ms signal behind at most 20 ms of lead
    // silence.
    for (int step = 0; step < 150; ++step) {
        wdk::clock::AdvanceMilliseconds(2);
        ULONG position = 0;
        std::memcpy(&position, area + 4, sizeof(position));
        // Refills just the frames the driver has read since the last step. With readIndex 2000 and
        // position 48 that is (48 + 2048 - 2000) % 2048 = 96 frames, or 2 ms. Adding frames first
        // keeps the unsigned difference from wrapping. A full lap would look like no movement, so
        // a step must stay shorter than the ring.
        fill(readIndex, (position + frames - readIndex) % frames);
        readIndex = position;
    }
    ASSERT_EQ(SetRun(kOwner, object, false), STATUS_SUCCESS);
    const card::PlayedSignal played = card->Dma().TakePlayed(0);
    EXPECT_EQ(played.format.sampleRate, 48000u);
    EXPECT_EQ(played.format.containerBytes, c.bits == 24 ? 4u : 2u);

    const std::vector<UCHAR> bytes = AsClientBytes(played, c.bits);
    size_t start = 0;
    // Counts the silent bytes before the signal. Container padding is already gone, so dividing by
    // the client's block gives frames: 2880 bytes of 24-bit stereo are 480 frames.
    while (start < bytes.size() && bytes[start] == 0) {
        ++start;
    }
    EXPECT_EQ(start / block, c.leadFrames) << "the first tick writes the latency ahead of the hardware";
    // Has to stop the test on failure, because the comparison below reads data.size() bytes from
    // start on.
    ASSERT_GE(bytes.size() - start, data.size()) << "the whole signal did not play";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + ptrdiff_t(start)));

    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_CLOSE_STREAM, object, UVEK_DIRECTION_SET, {}).status, STATUS_SUCCESS);
    EXPECT_TRUE(wdk::iomgr::UserMappings(kOwner).empty()) << "closing the stream ends its mapping";
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_REMOVE, object, UVEK_DIRECTION_SET, {}).status, STATUS_SUCCESS);
}

// At 48 kHz, 960 frames are 20 ms, the lead expected when no latency is set, and 480 frames are
// the 10 ms set in the last case. The sample width does not change the lead.
INSTANTIATE_TEST_SUITE_P(Formats, ExclStreamPlayTest,
                         ::testing::Values(PlayCase{16, 0, 960}, PlayCase{24, 0, 960}, PlayCase{24, 10, 480}));

// A capture stream mirrors playback: what the card records (here 96 kHz in
// 32-bit words, as the default source records) lands in the shared ring as
// the client's 24-bit samples, in order, and word 1 says where the recorded
// frames end, so a client that drains up to it gets every frame once.
TEST_F(ExclStreamTest, ACaptureStreamRecordsIntoTheRingUpToWordOne) {
    StartBoard();
    // 24-bit samples, left-justified, that never repeat within the run.
    std::vector<INT32> recorded;
    // One second of stereo. The values run from -3999999 to 4000000 and so fit 24 bits, and they
    // cannot repeat because 7919 shares no factor with 8000000. The shift is done on a ULONG so
    // that no negative number is shifted.
    for (INT32 i = 0; i < 96000 * 2; ++i) {
        recorded.push_back(INT32(ULONG((i * 7919) % 8000000 - 4000000 + 1) << 8));
    }
    ASSERT_TRUE(card->Dma().SetSamples(6, recorded, 2, false));  // the priority engine's capture channel
    const ULONGLONG object = CreateObject(kOwner);
    Reply caps = Send(kOwner, UVEK_COMMAND_GET_CAPS, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(16));
    ASSERT_EQ(caps.status, STATUS_SUCCESS);
    EXPECT_EQ(Word(caps.payload, 4), 0x78u);
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_CREATE_STREAM, object, UVEK_DIRECTION_SET,
                   CreateStreamPayload(48000, 2, 16, 1000, 1, 0))
                  .status,
              STATUS_NOT_SUPPORTED)
        << "the source records 96 kHz; the stream converts no rates";
    // Uses the object whose 48 kHz request was just refused, so a refused create must leave it
    // able to take a stream.
    Reply created = Send(kOwner, UVEK_COMMAND_CREATE_STREAM, object, UVEK_DIRECTION_SET,
                         CreateStreamPayload(96000, 2, 24, 1000, 1, 0));
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    const ULONG frames = Word(created.payload, 24);
    ASSERT_EQ(frames, 1000u);
    ASSERT_EQ(Send(kOwner, UVEK_COMMAND_MAP_BUFFER, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(16)).status,
              STATUS_SUCCESS);
    PUCHAR area = MappedBlock(kOwner);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(SetRun(kOwner, object, true), STATUS_SUCCESS);
    std::vector<UCHAR> drained;
    ULONG readIndex = 0;
    // Each 2 ms step records about 192 frames at 96 kHz, far below the ring's 1000, so the client
    // drains in time and no frame is overwritten before it is read.
    for (int step = 0; step < 100; ++step) {
        wdk::clock::AdvanceMilliseconds(2);
        ULONG position = 0;
        std::memcpy(&position, area + 4, sizeof(position));
        // The loop below ends only when i meets position, and i wraps at frames, so a position
        // outside the ring would keep it running forever.
        ASSERT_LT(position, frames);
        // Copies 6-byte frames up to but not including position, which is where the next recorded
        // frame goes. Equal indexes mean nothing new has arrived.
        for (ULONG i = readIndex; i != position; i = (i + 1) % frames) {
            drained.insert(drained.end(), area + 8 + i * 6, area + 8 + (i + 1) * 6);
        }
        readIndex = position;
    }
    ASSERT_EQ(SetRun(kOwner, object, false), STATUS_SUCCESS);
    // 96 frames per millisecond at 6 bytes each, for 150 ms, make 86400 bytes. The run lasts 200
    // ms, which leaves 50 ms of slack for frames still on their way.
    ASSERT_GE(drained.size(), 6u * 96 * 150) << "about 200 ms recorded";
    // The stream records from the channel's first frame on.
    for (size_t i = 0; i < drained.size() / 3; ++i) {
        const ULONG sample = ULONG(recorded[i]);
        // Drops the low byte, which the shift left at zero. The first sample, -3999999, is the
        // word 0xC2F70100 and must arrive as 01 F7 C2.
        const UCHAR expected[3] = {UCHAR(sample >> 8), UCHAR(sample >> 16), UCHAR(sample >> 24)};
        ASSERT_EQ(std::memcmp(&drained[i * 3], expected, 3), 0) << i;
    }
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_CLOSE_STREAM, object, UVEK_DIRECTION_SET, {}).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_REMOVE, object, UVEK_DIRECTION_SET, {}).status, STATUS_SUCCESS);
}

// The conversion works in place on one frame of two channels, each call taking the previous call's
// result. Widening grows 6 bytes to 8, and the first container then covers byte 3, where the
// second sample began, so a plain front-to-back copy would destroy 0xC0 before reading it.
TEST(ExclStreamWidths, TwentyFourBitSamplesWidenIntoContainersOrNarrowToSixteen) {
    UCHAR buffer[16] = {0xB0, 0xB1, 0xB2, 0xC0, 0xC1, 0xC2};
    ConvertSampleWidth(buffer, 1, 2, 24, 32);
    const UCHAR widened[8] = {0, 0xB0, 0xB1, 0xB2, 0, 0xC0, 0xC1, 0xC2};
    EXPECT_EQ(std::memcmp(buffer, widened, sizeof(widened)), 0);
    ConvertSampleWidth(buffer, 1, 2, 32, 24);
    const UCHAR recorded[6] = {0xB0, 0xB1, 0xB2, 0xC0, 0xC1, 0xC2};
    EXPECT_EQ(std::memcmp(buffer, recorded, sizeof(recorded)), 0);
    // Narrowing keeps the most significant bytes, the last two of each little-endian sample, so B0
    // B1 B2 becomes B1 B2.
    ConvertSampleWidth(buffer, 1, 2, 24, 16);
    const UCHAR narrowed[4] = {0xB1, 0xB2, 0xC1, 0xC2};
    EXPECT_EQ(std::memcmp(buffer, narrowed, sizeof(narrowed)), 0);
}

TEST_F(ExclStreamTest, RequestsTheGroupOrTheObjectCannotServeAreRefused) {
    StartBoard();
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_CREATE, 0, UVEK_DIRECTION_SET, std::vector<UCHAR>(100)).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_OPEN, 0, UVEK_DIRECTION_SET, std::vector<UCHAR>(512)).status,
              STATUS_INVALID_PARAMETER);
    const ULONGLONG object = CreateObject(kOwner);
    const ULONGLONG second = CreateObject(kOwner);
    EXPECT_NE(object, 0u);
    EXPECT_NE(second, object);

    // These cases run while the object is valid but has no stream, which the map and state cases
    // depend on. None of the refused creates may leave a stream behind, since a proper create on
    // the same object has to succeed further down.
    struct Case {
        const char* what;
        ULONG command;
        ULONG direction;
        std::vector<UCHAR> payload;
    } cases[] = {
        {"raw write", UVEK_COMMAND_RAW_WRITE, UVEK_DIRECTION_SET, {1, 2, 3, 4}},
        {"caps as a set", UVEK_COMMAND_GET_CAPS, UVEK_DIRECTION_SET, std::vector<UCHAR>(16)},
        {"short caps", UVEK_COMMAND_GET_CAPS, UVEK_DIRECTION_GET, std::vector<UCHAR>(12)},
        {"map without a stream", UVEK_COMMAND_MAP_BUFFER, UVEK_DIRECTION_GET, std::vector<UCHAR>(16)},
        {"state without a stream", UVEK_COMMAND_STREAM_STATE, UVEK_DIRECTION_GET, std::vector<UCHAR>(4)},
        {"float samples", UVEK_COMMAND_CREATE_STREAM, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, 32, 0, 3)},
        {"over a second of frames", UVEK_COMMAND_CREATE_STREAM, UVEK_DIRECTION_SET,
         CreateStreamPayload(48000, 2, 16, 48001)},
        {"a block that is not the channels' samples", UVEK_COMMAND_CREATE_STREAM, UVEK_DIRECTION_SET,
         [] {
             // States a block of 3 bytes where two 24-bit channels need 6. The helper derives the
             // block itself, so this request is built by hand.
             UVEK_CREATE_STREAM request = {1, {2, 48000, 3, 24, 1}, 0};
             std::vector<UCHAR> payload(sizeof(request));
             std::memcpy(payload.data(), &request, sizeof(request));
             return payload;
         }()},
        {"a short create-stream", UVEK_COMMAND_CREATE_STREAM, UVEK_DIRECTION_SET, std::vector<UCHAR>(27)},
        {"an unknown command", 40, UVEK_DIRECTION_SET, std::vector<UCHAR>(16)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(kOwner, c.command, object, c.direction, c.payload).status, STATUS_INVALID_PARAMETER) << c.what;
    }

    // A payload length that would wrap 24 + length never reaches the group.
    EXPECT_EQ(
        Send(kOwner, UVEK_COMMAND_GET_CAPS, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(16), 0xFFFFFFF0).status,
        STATUS_UNSUCCESSFUL);
    // Calls a manager's Dispatch directly, because the channel stops such a length first and the
    // group's own check would otherwise not be reached.
    PUVEKCHANNELREGISTER channel = nullptr;
    ASSERT_EQ(Context()->UvekChannel->QueryInterface(IID_IUvekChannelRegister, reinterpret_cast<PVOID*>(&channel)),
              STATUS_SUCCESS);
    CExclStreamManager* manager = nullptr;
    ASSERT_EQ(CreateExclStreamManager(&manager, channel, 2, Adapter()), STATUS_SUCCESS);
    // The buffer holds 16 payload bytes while the header claims 0xFFFFFFF0. In 32 bits, 24 +
    // 0xFFFFFFF0 wraps to 8, which would seem to fit the buffer, so the length must be checked
    // without that sum.
    std::vector<UCHAR> wrapped(UVEK_HEADER_BYTES + 16);
    UVEK_HEADER header = {2, UVEK_COMMAND_GET_CAPS, object, UVEK_DIRECTION_GET, 0xFFFFFFF0};
    std::memcpy(wrapped.data(), &header, sizeof(header));
    EXPECT_EQ(static_cast<PUVEKCHANNELDISPATCH>(manager)->Dispatch(wrapped.data(), ULONG(wrapped.size())),
              STATUS_INVALID_PARAMETER);
    manager->Release();
    channel->Release();

    // One stream per object, and one per engine.
    ASSERT_EQ(
        Send(kOwner, UVEK_COMMAND_CREATE_STREAM, object, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, 16)).status,
        STATUS_SUCCESS);
    EXPECT_EQ(
        Send(kOwner, UVEK_COMMAND_CREATE_STREAM, object, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, 16)).status,
        STATUS_INVALID_PARAMETER);
    EXPECT_NE(
        Send(kOwner, UVEK_COMMAND_CREATE_STREAM, second, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, 16)).status,
        STATUS_SUCCESS)
        << "the priority engine is the first stream's";
    // Closing ends the stream but keeps the object, whose handle is still valid for the remove
    // below.
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_CLOSE_STREAM, object, UVEK_DIRECTION_SET, {}).status, STATUS_SUCCESS);
    EXPECT_EQ(
        Send(kOwner, UVEK_COMMAND_CREATE_STREAM, second, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, 16)).status,
        STATUS_SUCCESS)
        << "closed, the engine is free again";

    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_REMOVE, object, UVEK_DIRECTION_SET, {}).status, STATUS_SUCCESS);
    // The handle is gone after the first remove, so using it again is refused like any unknown
    // one.
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_REMOVE, object, UVEK_DIRECTION_SET, {}).status, STATUS_INVALID_PARAMETER);
    // This object still has its stream open, and removing it succeeds without a close first.
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_REMOVE, second, UVEK_DIRECTION_SET, {}).status, STATUS_SUCCESS);
}

// Another process naming the owner's handle is answered as if the handle
// were unknown, and the owner's stream plays on; when the owner vanishes its
// stream stops, the mapping and the objects go, in its own context.
TEST_F(ExclStreamTest, OnlyTheCreatorUsesAHandleAndItsExitUndoesEverything) {
    StartBoard();
    const ULONGLONG object = CreateObject(kOwner);
    ASSERT_EQ(
        Send(kOwner, UVEK_COMMAND_CREATE_STREAM, object, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, 16)).status,
        STATUS_SUCCESS);
    ASSERT_EQ(Send(kOwner, UVEK_COMMAND_MAP_BUFFER, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(16)).status,
              STATUS_SUCCESS);
    ASSERT_EQ(SetRun(kOwner, object, true), STATUS_SUCCESS);

    // The state case asks for a stop, so together with the close and the remove it would silence
    // the owner's stream if it took effect. The check on channel 0 below would then fail.
    struct Case {
        ULONG command;
        ULONG direction;
        std::vector<UCHAR> payload;
    } cases[] = {
        {UVEK_COMMAND_GET_CAPS, UVEK_DIRECTION_GET, std::vector<UCHAR>(16)},
        {UVEK_COMMAND_MAP_BUFFER, UVEK_DIRECTION_GET, std::vector<UCHAR>(16)},
        {UVEK_COMMAND_STREAM_STATE, UVEK_DIRECTION_SET, {1, 0, 0, 0}},
        {UVEK_COMMAND_CLOSE_STREAM, UVEK_DIRECTION_SET, {}},
        {UVEK_COMMAND_REMOVE, UVEK_DIRECTION_SET, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(kStranger, c.command, object, c.direction, c.payload).status, STATUS_INVALID_PARAMETER)
            << "command " << c.command;
    }
    EXPECT_TRUE(wdk::iomgr::UserMappings(kStranger).empty());
    wdk::clock::AdvanceMilliseconds(20);
    EXPECT_TRUE(card->Dma().Channel(0)->IsRunning()) << "the owner's stream plays on";
    Reply state = Send(kOwner, UVEK_COMMAND_STREAM_STATE, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(4));
    EXPECT_EQ(Word(state.payload, 0), 2u);

    // The checks that follow run without advancing the clock, so the stream and the mapping must
    // be gone by the time the disconnect returns.
    wdk::iomgr::DisconnectClient(kOwner);
    // Forgets the dead connection, so that TearDown does not close it again and the next Send for
    // this id does not reuse it.
    topology.erase(kOwner);
    EXPECT_FALSE(card->Dma().Channel(0)->IsRunning());
    EXPECT_TRUE(wdk::iomgr::UserMappings(kOwner).empty());
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_GET_CAPS, object, UVEK_DIRECTION_GET, std::vector<UCHAR>(16)).status,
              STATUS_INVALID_PARAMETER)
        << "a new process by the same id finds nothing";
    // The engine is free for the next client.
    const ULONGLONG next = CreateObject(kStranger);
    EXPECT_EQ(
        Send(kStranger, UVEK_COMMAND_CREATE_STREAM, next, UVEK_DIRECTION_SET, CreateStreamPayload(48000, 2, 16)).status,
        STATUS_SUCCESS);
    wdk::iomgr::DisconnectClient(kStranger);
    topology.erase(kStranger);
}

TEST_F(ExclStreamTest, ASharedBufferRefusesASecondClientsMapping) {
    PSHAREDBUFFER buffer = nullptr;
    ASSERT_EQ(CSharedBuffer::Create(&buffer, 0, 256), STATUS_SUCCESS);
    ULONG header = 0;
    PVOID address = nullptr;
    {
        // Makes the owner the current process for this scope, and the buffer's mapping belongs to
        // whichever process is current when MapToUser runs.
        wdk::ScopedClient client(kOwner);
        ASSERT_EQ(buffer->MapToUser(&header, &address), STATUS_SUCCESS);
    }
    {
        wdk::ScopedClient client(kStranger);
        EXPECT_EQ(buffer->MapToUser(&header, &address), STATUS_ACCESS_DENIED);
    }
    // The owner is current again for the release, since a user mapping has to be undone in the
    // process that holds it. The scope lasts to the end of the test, past the Release.
    wdk::ScopedClient client(kOwner);
    buffer->Release();
}

TEST_F(ExclStreamTest, NoManagerAnswersWhenExclusiveStreamsAreSwitchedOff) {
    InstallFirmwareFiles();
    AddCard(Board(0x5E27, 0xA101));
    // Written before Start, like the latency in StartBoard. The create request is the same one
    // that succeeds elsewhere, so the refusal comes from the setting. The status is
    // STATUS_UNSUCCESSFUL, not the STATUS_INVALID_PARAMETER that the group's own refusals give.
    WriteSetting(WSTR("ExclStreamSupport"), 0);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Send(kOwner, UVEK_COMMAND_CREATE, 0, UVEK_DIRECTION_SET, std::vector<UCHAR>(512)).status,
              STATUS_UNSUCCESSFUL);
}

}  // namespace
