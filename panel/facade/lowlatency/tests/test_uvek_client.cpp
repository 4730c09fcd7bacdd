// The channel client against an in-test host that answers as the driver
// does, and then as a faulty one would.
#include "UvekClient.h"

#include "fakecardhost.h"
#include "uvek_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The literal is above the range of a signed 32-bit integer, so it is cast to the signed status
// type that Answer returns.
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
// Must differ from 0, which in a header means that the driver has not named the connection yet.
constexpr ULONGLONG kConnection = 0x77;
constexpr ULONG kRingFrames = 2048;
// Where the shared area starts in the host's arena: status at +0, hardware position at +4, ring
// frames from +8.
constexpr uint64_t kRingOffset = 0x10000;

// Copies the header out of the request's output buffer, which must hold at least 24 bytes; Answer
// checks that size before it calls this. The case whose map answer carries another code still
// expects the map code in its list, so it counts on recorded requests keeping the header as it was
// sent.
UvekRequestHeader HeaderOf(const CFakeCardHost::Ioctl& r) {
    UvekRequestHeader header{};
    std::memcpy(&header, r.output.data(), sizeof(header));
    return header;
}

// What the driver answers, and what a faulty driver changes in it.
struct Answers {
    // Runs once the regular answer is built and just before the header is written back, so it can
    // change both header and payload. Empty means that the answers stay regular.
    std::function<void(UvekRequestHeader* header, BYTE* payload)> spoil;
    // The default equals none of the request codes, so nothing is spoiled until a test picks a
    // code.
    ULONG spoilCode = ~0u;
};

// Ties a client to an in-test host whose handler is Answer. Connect fills the raw pointers below,
// ReleaseAll gives the references back, and tests judge the client by its results, its captured
// log lines and the requests the host recorded.
class UvekClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before capture starts, so a line left by an earlier test cannot satisfy a Logged
        // check in this one.
        ClearUvekLog();
        SetUvekLogSink(CaptureUvekLog);
        host.AddInterface(kTopologyCategory, kFakeAnalogPath, kFakeInstance);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Answer(r); });
        win::UseCardHost(host.Settings());
        record.cbSize = sizeof(record);
        std::strcpy(record.DevicePath, kFakeAnalogPath);
    }
    void TearDown() override { SetUvekLogSink(nullptr); }

    // Plays the driver for one request, editing the payload in place in the output buffer and the
    // header in a local copy. It returns 0 for success; a refusal returns early, without spoiling
    // or writing the header back.
    int32_t Answer(CFakeCardHost::Ioctl& r) {
        if (r.code != IOCTL_UVEK_REQUEST || r.output.size() < sizeof(UvekRequestHeader)) {
            return kStatusInvalidParameter;
        }
        UvekRequestHeader header = HeaderOf(r);
        BYTE* payload = r.output.data() + sizeof(header);
        // Group 0 carries the system commands. Only command 1 gets data; the freshness token,
        // command 2, succeeds with its payload unchanged.
        if (header.Group == 0) {
            // Hello: version 1.0.0.5 and the driver's identifier.
            if (reinterpret_cast<ULONG*>(payload)[0] == 1) {
                // The payload has a 12-byte command head, the 4-byte "UVEK" mark at 12, the
                // version at 16 and the 16-byte identifier at 20, which makes the 36 bytes the
                // first test expects.
                const BYTE version[4] = {1, 0, 0, 5};
                std::memcpy(payload + 16, version, 4);
                std::memcpy(payload + 20, &LXCATEGORY_LxAudio, 16);
            }
        } else {
            switch (header.Code) {
            case UVEK_REQUEST_OPEN:
                // Refusing the unnamed open is what makes a connection on an overlong path fail.
                return kStatusInvalidParameter;
            case UVEK_REQUEST_OPEN_NAMED:
                header.Connection = kConnection;
                break;
            case UVEK_REQUEST_ACQUIRE_BUFFER:
                // Word 6 is the buffer size of the acquire payload: word 0 is the direction and
                // words 1 to 5 are the format, which goes back as it was asked.
                reinterpret_cast<ULONG*>(payload)[6] = kRingFrames;
                break;
            case UVEK_REQUEST_MAP_BUFFER: {
                const ULONG frames = kRingFrames;
                // The length is the 8 bytes of status and position plus 2048 frames of 4 bytes,
                // 8200 in all. The answer holds the frame count in bytes 0 to 3 and the 64-bit
                // address in bytes 8 to 15.
                const uint64_t address = host.MapToClient(nextMapping++, kRingOffset, 8 + kRingFrames * 4);
                std::memcpy(payload, &frames, 4);
                std::memcpy(payload + 8, &address, 8);
                break;
            }
            case UVEK_REQUEST_COMMAND:
                // Echo the data word plus one.
                if (header.PayloadLength >= 16) {
                    // Word 3 is the first data word after the three-word command head, hence the
                    // 16-byte minimum above. The changed value lets a caller tell its own answer
                    // from an unprocessed block.
                    reinterpret_cast<ULONG*>(payload)[3] += 1;
                }
                break;
            default:
                break;
            }
        }
        // Has to follow the switch, or the regular answer would overwrite the spoiled one. Group 0
        // is exempt because UVEK_REQUEST_COMMAND is 0, and a greeting with that code would
        // otherwise be spoiled too.
        if (answers.spoil && header.Code == answers.spoilCode && header.Group != 0) {
            answers.spoil(&header, payload);
        }
        // The changes so far were made to a copy; without this the client would see neither the
        // connection's name nor a spoiled header.
        std::memcpy(r.output.data(), &header, sizeof(header));
        return 0;
    }

    // Walks everything the host has recorded since the test began, in order, so a second device in
    // the same test adds to the codes of the first.
    std::vector<ULONG> CodesSent(ULONG group) {
        std::vector<ULONG> codes;
        for (const auto& r : host.Requests()) {
            const UvekRequestHeader header = HeaderOf(r);
            if (header.Group == group) {
                codes.push_back(header.Code);
            }
        }
        return codes;
    }

    void SetHardwarePosition(ULONG frames) { host.WriteArena(kRingOffset + 4, &frames, sizeof(frames)); }

    // An open device and a group-1 connection.
    void Connect() {
        ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
        ASSERT_EQ(device->AcquireConnection(&connection, 1), S_OK);
    }
    // Goes from ring to connection to device, the reverse of how they were obtained, which gives
    // the release-then-close order the first test checks. Nulling the pointers lets a test connect
    // again or call this twice.
    void ReleaseAll() {
        if (dma != nullptr) {
            dma->Release();
        }
        if (connection != nullptr) {
            connection->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
        dma = nullptr;
        connection = nullptr;
        device = nullptr;
    }

    CFakeCardHost host;
    std::atomic<uint64_t> nextMapping{1};
    Answers answers;
    LxDevicePathRecord record{};
    // Each non-null pointer here stands for one reference that ReleaseAll must give back.
    IUvekDev* device = nullptr;
    IUvekConnection* connection = nullptr;
    IUvekDma* dma = nullptr;
};

TEST_F(UvekClientTest, OpensGreetsConnectsAndClosesInOrder) {
    Connect();
    // Two channels of 16 bits make frames of 2 * 16 / 8 = 4 bytes, the block align given as the
    // third value.
    UvekStreamFormat format{2, 8000, 4, 16, 1};
    ASSERT_EQ(connection->AcquireDma(1, &format, 2048, &dma, nullptr, nullptr), S_OK);
    EXPECT_EQ(dma->GetDmaSize(), kRingFrames);
    // Comes before the codes are read, because the release and close requests are sent only as the
    // objects go away.
    ReleaseAll();
    const std::vector<ULONG> expected = {UVEK_REQUEST_OPEN_NAMED, UVEK_REQUEST_ACQUIRE_BUFFER, UVEK_REQUEST_MAP_BUFFER,
                                         UVEK_REQUEST_RELEASE_BUFFER, UVEK_REQUEST_CLOSE};
    EXPECT_EQ(CodesSent(1), expected);
    const auto requests = host.Requests();
    ASSERT_GE(requests.size(), 2u);
    // Hello {1, 1, 24, "UVEK"...}, then the freshness token {2, 2, 16, ...}.
    EXPECT_EQ(requests[0].input.size(), 24u + 36u);
    // Offset 36 is the 24-byte request header plus the 12-byte command head, so the mark is the
    // first of the data.
    EXPECT_EQ(std::memcmp(requests[0].input.data() + 36, "UVEK", 4), 0);
    EXPECT_EQ(reinterpret_cast<const ULONG*>(requests[1].input.data() + 24)[0], 2u);
    // The connection's name is the record's path, in 512 bytes.
    const auto& open = requests[2];
    // The name field is sent at its full 512 bytes however short the path is.
    ASSERT_EQ(open.input.size(), 24u + UVEK_NAME_BYTES);
    EXPECT_STREQ(reinterpret_cast<const char*>(open.input.data() + 24), kFakeAnalogPath);
    EXPECT_FALSE(Logged("refused the freshness token"));
}

TEST_F(UvekClientTest, TheGreetingAnswersTheDriversVersionAndIdentifier) {
    BYTE version[4] = {};
    GUID identifier{};
    ASSERT_EQ(CreateUvekDevice(&device, kFakeAnalogPath, &LXCATEGORY_LxAudio, version, &identifier), S_OK);
    const BYTE expected[4] = {1, 0, 0, 5};
    EXPECT_EQ(std::memcmp(version, expected, 4), 0);
    EXPECT_TRUE(IsEqualGUID(identifier, LXCATEGORY_LxAudio));
    // The pointer is reused for the next call, so the first device must be released before that.
    ReleaseAll();
    const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CreateUvekDevice(&device, kFakeAnalogPath, &other, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(Logged("CUvekDev::Handshake the greeting names another driver"));
}

// A connection is named by the path when it fits the 512-byte name; a longer
// or empty one opens by request 16, which this driver refuses.
TEST_F(UvekClientTest, OnlyANameThatFitsIsSent) {
    // The prefix is 4 characters, so this path has 511 and its terminator takes the last of the
    // 512 bytes. One more character leaves no room for the terminator.
    const std::string fits = std::string("\\\\?\\") + std::string(507, 'a');
    const std::string tooLong = fits + "b";
    for (const std::string& path : {fits, tooLong}) {
        host.AddOpenablePath(path);
        // With neither an expected identifier nor a place to store one the call must fail; the
        // next call differs only in giving that place.
        ASSERT_EQ(CreateUvekDevice(&device, path.c_str(), nullptr, nullptr, nullptr), E_FAIL) << "no identifier asked";
        GUID identifier;
        ASSERT_EQ(CreateUvekDevice(&device, path.c_str(), nullptr, nullptr, &identifier), S_OK);
        const HRESULT hr = device->AcquireConnection(&connection, 1);
        const std::vector<ULONG> codes = CodesSent(1);
        if (path.size() < UVEK_NAME_BYTES) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(codes, std::vector<ULONG>({UVEK_REQUEST_OPEN_NAMED}));
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(connection, nullptr);
            // Only the last code is compared, since the list still holds those of the first path's
            // connection.
            EXPECT_EQ(codes.back(), ULONG(UVEK_REQUEST_OPEN));
            EXPECT_TRUE(Logged("CUvekConnection::Open group 1 refused"));
        }
        ReleaseAll();
    }
}

// Input the client refuses before anything is sent.
TEST_F(UvekClientTest, BadInputIsRefusedWithNothingSent) {
    LxDevicePathRecord small = record;
    // One byte short of the 516 that a record needs at least.
    small.cbSize = 515;
    LxDevicePathRecord unterminated = record;
    std::memset(unterminated.DevicePath, 'x', sizeof(unterminated.DevicePath));
    EXPECT_EQ(OpenUvekDevice(nullptr, &record), E_INVALIDARG);
    EXPECT_EQ(OpenUvekDevice(&device, nullptr), E_INVALIDARG);
    EXPECT_EQ(OpenUvekDevice(&device, &small), E_INVALIDARG);
    EXPECT_EQ(OpenUvekDevice(&device, &unterminated), E_INVALIDARG);
    EXPECT_TRUE(Logged("OpenUvekDevice the record's path does not end within 512 bytes"));
    EXPECT_TRUE(host.Requests().empty());

    Connect();
    // Counted after connecting, so that the refusals below can be shown to add no request.
    const size_t sent = host.Requests().size();
    UvekStreamFormat format{2, 8000, 4, 16, 1};
    EXPECT_EQ(connection->AcquireDma(1, nullptr, 2048, &dma, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(connection->AcquireDma(1, &format, 2048, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(connection->SendCommand(nullptr, 16), E_FAIL);
    ULONG block[4] = {2, 1, 4, 0};
    EXPECT_EQ(connection->SendCommand(reinterpret_cast<UvekCommandBlock*>(block), 0), E_FAIL);
    EXPECT_EQ(connection->GetInfo(0, nullptr), E_FAIL);
    EXPECT_EQ(device->AcquireConnection(nullptr, 1), E_FAIL);
    EXPECT_EQ(host.Requests().size(), sent);

    ASSERT_EQ(connection->AcquireDma(1, &format, 2048, &dma, nullptr, nullptr), S_OK);
    const size_t acquired = host.Requests().size();
    IUvekDma* second = nullptr;
    EXPECT_EQ(connection->AcquireDma(1, &format, 2048, &second, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(Logged("CUvekConnection::AcquireDma the connection holds a ring already"));
    // Room for one frame more than the ring, so the refusal of a full 2048 frames comes from the
    // client's limit and not from a short buffer.
    std::vector<BYTE> frames(size_t(kRingFrames) * 4 + 4, 0x5A);
    EXPECT_EQ(dma->Transfer(frames.data(), kRingFrames), E_FAIL);
    EXPECT_EQ(dma->Transfer(frames.data(), 0), E_FAIL);
    EXPECT_EQ(dma->Transfer(nullptr, 4), E_FAIL);
    EXPECT_EQ(host.Requests().size(), acquired);
    ReleaseAll();
}

// H in the messages is the hardware position and S the client's own; the frames available are H -
// S, taken modulo the ring's 2048.
TEST_F(UvekClientTest, TheRingsPositionsWrapAtItsLength) {
    Connect();
    SetHardwarePosition(0);
    UvekStreamFormat format{2, 8000, 4, 16, 1};
    ASSERT_EQ(connection->AcquireDma(1, &format, 2048, &dma, nullptr, nullptr), S_OK);
    EXPECT_EQ(dma->GetAvailable(), 0u) << "H = S";
    SetHardwarePosition(kRingFrames - 1);
    EXPECT_EQ(dma->GetAvailable(), kRingFrames - 1) << "H one behind S";

    // From frame 2000 to the ring's end: 48 frames there, S at 0 after.
    SetHardwarePosition(2000);
    std::vector<BYTE> skip(2000 * 4, 0);
    ASSERT_EQ(dma->Transfer(skip.data(), 2000), S_OK);
    std::vector<BYTE> tail(48 * 4);
    for (size_t i = 0; i < tail.size(); ++i) {
        tail[i] = BYTE(i + 1);
    }
    // S and H are both 2000 here, which by that count leaves nothing available, yet the transfer
    // must succeed: it is not bounded by GetAvailable. S then goes 2000 + 48 = 2048, back to 0.
    ASSERT_EQ(dma->Transfer(tail.data(), 48), S_OK);
    SetHardwarePosition(0);
    EXPECT_EQ(dma->GetAvailable(), 0u) << "S at the ring's start";
    ReleaseAll();
}

// With 32 requests held by the host the 33rd fails at once; the held ones
// then get their own answers, whatever the order they come in.
TEST_F(UvekClientTest, TheThirtyThirdRequestInFlightFailsAtOnce) {
    Connect();
    // Holds only the commands of group 1, so the release and close requests at the end are not
    // caught.
    host.HoldRequests([](const CFakeCardHost::Ioctl& r) {
        return HeaderOf(r).Code == UVEK_REQUEST_COMMAND && HeaderOf(r).Group == 1;
    });
    std::atomic<ULONG> answers[UVEK_REQUEST_SLOTS] = {};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < UVEK_REQUEST_SLOTS; ++t) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, t] {
            ULONG block[4] = {2, 1, 4, 100 * t};
            if (FAILED(connection->SendCommand(reinterpret_cast<UvekCommandBlock*>(block), sizeof(block)))) {
                ++failures;
            }
            answers[t] = block[3];
        });
    }
    // Without this wait a slot might still be free, and the extra request would be sent and held
    // instead of refused.
    ASSERT_TRUE(host.WaitHeld(UVEK_REQUEST_SLOTS, 20000));
    const size_t sent = host.Requests().size();
    ULONG block[4] = {2, 1, 4, 7};
    // Sent from the test's own thread: a client that waited for a free slot would hang here, as
    // the held requests are answered only further down.
    EXPECT_EQ(connection->SendCommand(reinterpret_cast<UvekCommandBlock*>(block), sizeof(block)), E_FAIL);
    EXPECT_TRUE(Logged("CUvekDev::SendRequest all 32 request slots are busy"));
    EXPECT_EQ(host.Requests().size(), sent);

    std::vector<size_t> reversed;
    // Testing before decrementing lets the unsigned index run from 31 down to 0 and stop there.
    for (size_t i = UVEK_REQUEST_SLOTS; i-- > 0;) {
        reversed.push_back(i);
    }
    host.AnswerHeld(reversed);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (ULONG t = 0; t < UVEK_REQUEST_SLOTS; ++t) {
        // Thread 3 sends 300 and must read 301; an answer handed to the wrong caller would show
        // another hundred.
        EXPECT_EQ(answers[t].load(), 100 * t + 1) << t;
    }
    ReleaseAll();
}

// Answers the client must not believe: each fails its call with a line that
// names it, writes nothing past the caller's buffers and, once a ring was
// granted, gives it back.
TEST_F(UvekClientTest, BadRepliesFailWithALineNamingThem) {
    struct Case {
        const char* name;
        ULONG code;
        std::function<void(UvekRequestHeader*, BYTE*)> spoil;
        const char* line;
    };
    // In the acquire payload word 3 is the block align, and 6 contradicts the 4 bytes of two
    // 16-bit channels. In the map payload the first 4 bytes are the ring length and bytes 8 to 15
    // the address.
    const Case cases[] = {
        {"a longer payload", UVEK_REQUEST_COMMAND, [](UvekRequestHeader* h, BYTE*) { h->PayloadLength += 16; },
         "exceeds the 16 sent"},
        {"another group", UVEK_REQUEST_COMMAND, [](UvekRequestHeader* h, BYTE*) { h->Group = 4; },
         "the answer is of group 4 code 0"},
        {"another code", UVEK_REQUEST_COMMAND, [](UvekRequestHeader* h, BYTE*) { h->Code = 32; },
         "the answer is of group 1 code 32"},
        {"address 0", UVEK_REQUEST_MAP_BUFFER, [](UvekRequestHeader*, BYTE* p) { std::memset(p + 8, 0, 8); },
         "mapped at address 0"},
        {"ring length 0", UVEK_REQUEST_MAP_BUFFER, [](UvekRequestHeader*, BYTE* p) { std::memset(p, 0, 4); },
         "holds no frames"},
        {"block align 0", UVEK_REQUEST_ACQUIRE_BUFFER,
         [](UvekRequestHeader*, BYTE* p) { reinterpret_cast<ULONG*>(p)[3] = 0; }, "granted block align 0"},
        {"block align mismatched", UVEK_REQUEST_ACQUIRE_BUFFER,
         [](UvekRequestHeader*, BYTE* p) { reinterpret_cast<ULONG*>(p)[3] = 6; }, "granted block align 6"},
        {"a map answer of another code", UVEK_REQUEST_MAP_BUFFER,
         [](UvekRequestHeader* h, BYTE*) { h->Code = UVEK_REQUEST_ACQUIRE_BUFFER; }, "the ring cannot be mapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearUvekLog();
        // Spoiling starts only after Connect, so a case affects the call under test and not the
        // opening of the connection.
        answers.spoilCode = ~0u;
        Connect();
        answers.spoil = c.spoil;
        answers.spoilCode = c.code;
        const size_t before = host.Requests().size();
        if (c.code == UVEK_REQUEST_COMMAND) {
            // The block sits in a larger buffer whose rest must stay as it was.
            ULONG buffer[12];
            // The block fills words 0 to 3 of the 12. A client that copied the 32 bytes claimed by
            // the longer answer would overwrite the pattern in words 4 to 7.
            std::memset(buffer, 0xA5, sizeof(buffer));
            const ULONG block[4] = {2, 1, 4, 9};
            std::memcpy(buffer, block, sizeof(block));
            EXPECT_EQ(connection->SendCommand(reinterpret_cast<UvekCommandBlock*>(buffer), sizeof(block)), E_FAIL);
            for (size_t i = 4; i < 12; ++i) {
                EXPECT_EQ(buffer[i], 0xA5A5A5A5u) << "word " << i;
            }
        } else {
            UvekStreamFormat format{2, 8000, 4, 16, 1};
            const UvekStreamFormat asked = format;
            EXPECT_EQ(connection->AcquireDma(1, &format, 2048, &dma, nullptr, nullptr), E_FAIL);
            EXPECT_EQ(dma, nullptr);
            EXPECT_EQ(std::memcmp(&format, &asked, sizeof(format)), 0) << "the caller's format is kept";
            std::vector<ULONG> codes;
            const auto requests = host.Requests();
            // Starts at the count taken after Connect, which leaves out the open request and the
            // earlier cases.
            for (size_t i = before; i < requests.size(); ++i) {
                codes.push_back(HeaderOf(requests[i]).Code);
            }
            // The map request is expected even when the acquire answer has a bad block align, so
            // that format may fail the call only after mapping was asked for.
            const std::vector<ULONG> expected = {UVEK_REQUEST_ACQUIRE_BUFFER, UVEK_REQUEST_MAP_BUFFER,
                                                 UVEK_REQUEST_RELEASE_BUFFER};
            EXPECT_EQ(codes, expected) << "the granted ring goes back";
        }
        EXPECT_TRUE(Logged(c.line)) << c.line;
        answers.spoil = nullptr;
        ReleaseAll();
    }
}

}  // namespace
