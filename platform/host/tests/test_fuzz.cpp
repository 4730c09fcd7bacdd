// Malformed, truncated and hostile frames thrown at a running card host: each
// gets an answer or ends its own connection, and the host goes on serving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "host_process.h"

namespace {

using cardhost::Frame;
using cardhost::MessageType;

constexpr uint32_t kIoctlKsProperty = 0x002F0003;

// Copies the object's raw memory, so T must be a plain struct without pointers. Fields go out in
// the machine's own byte order and layout, padding included.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

// Takes the generator by reference, so each call moves the one sequence on. With the fixed seed
// used below, every run sends the same bytes and a failing request number can be reproduced.
std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}

// The wave filter of the host, opened by `client`.
uint64_t OpenWave(cardhost::Client& client) {
    std::vector<cardhost::InterfaceInfo> interfaces;
    // Zero stands for "no filter" here and below; the callers assert on it before they use the
    // handle.
    if (client.Enumerate({}, &interfaces) != 0)
        return 0;
    for (const auto& item : interfaces) {
        uint64_t handle = 0;
        // The handle is returned only when the open succeeded; a matching interface that fails to
        // open just lets the search go on.
        if (item.path.ends_with("\\wave") && client.Open(item.path, &handle) == 0)
            return handle;
    }
    return 0;
}

// Uses a connection of its own, so the result does not depend on the state of the one a test has
// been abusing. A host that answers but lists other than five interfaces counts as failed.
bool StillServes(const CHostProcess& host) {
    cardhost::Client client;
    std::vector<cardhost::InterfaceInfo> interfaces;
    return host.Connect(&client) && client.Enumerate({}, &interfaces) == 0 && interfaces.size() == 5;
}

// GoogleTest builds a new fixture for each test, so each starts its own host. The exit status is
// checked as well, so a host that survives the frames but stops with a nonzero status still fails
// the test.
class CardHostFuzz : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Host.Start()); }
    void TearDown() override { EXPECT_EQ(m_Host.Stop(), 0); }
    CHostProcess m_Host;
};

TEST_F(CardHostFuzz, MalformedRequestsGetAnErrorAndTheConnectionGoesOn) {
    cardhost::Client client;
    ASSERT_TRUE(m_Host.Connect(&client));
    const uint64_t wave = OpenWave(client);
    ASSERT_NE(wave, 0u);

    struct Case {
        const char* name;
        MessageType type;
        std::vector<uint8_t> payload;
    };
    // The declared lengths and the bytes really carried are set separately, so a case can make
    // them disagree. With 24, 4 and 28 they agree, which leaves the unknown handle as the only
    // fault; the carried bytes are zeros.
    auto ioctl = [](uint64_t handle, uint32_t input, uint32_t output, size_t carried) {
        std::vector<uint8_t> payload = Bytes(cardhost::IoctlRequest{handle, kIoctlKsProperty, input, output});
        payload.resize(payload.size() + carried);
        return payload;
    };
    // The declared length of 3 matches the bytes, so only the encoding is wrong: 0xC3 opens a
    // two-byte sequence, 0x28 cannot continue it, and 0xFF never occurs in UTF-8.
    std::vector<uint8_t> badUtf8 = Bytes(cardhost::OpenRequest{3});
    badUtf8.insert(badUtf8.end(), {0xC3, 0x28, 0xFF});
    // Two ioctl cases aim at 32-bit sums: 0xFFFFFFF0 + 0x20 wraps to 0x10, and 0xFFFFFFFF twice
    // wraps to 0xFFFFFFFE. A length check has to add them in a wider type or test each one alone.
    const std::vector<Case> cases = {
        {"unknown type", MessageType(77), {}},
        {"host-only type", MessageType::EventSignal, std::vector<uint8_t>(8)},
        {"second hello", MessageType::Hello, std::vector<uint8_t>(sizeof(cardhost::HelloRequest))},
        {"short enum", MessageType::EnumInterfaces, std::vector<uint8_t>(7)},
        {"open without path", MessageType::Open, Bytes(cardhost::OpenRequest{0})},
        {"open path past the end", MessageType::Open, Bytes(cardhost::OpenRequest{1000})},
        {"open bad utf-8", MessageType::Open, badUtf8},
        {"short close", MessageType::Close, std::vector<uint8_t>(3)},
        {"close unknown handle", MessageType::Close, Bytes(cardhost::CloseRequest{0xDEAD})},
        {"ioctl unknown handle", MessageType::DeviceControl, ioctl(0xBEEF, 24, 4, 28)},
        {"ioctl lengths past the end", MessageType::DeviceControl, ioctl(wave, 0xFFFFFFF0u, 0x20, 8)},
        {"ioctl lengths overflow", MessageType::DeviceControl, ioctl(wave, 0xFFFFFFFFu, 0xFFFFFFFFu, 0)},
        {"ioctl short property", MessageType::DeviceControl, ioctl(wave, 3, 4, 7)},
        {"short ioctl", MessageType::DeviceControl, std::vector<uint8_t>(10)},
        {"stream unknown handle", MessageType::Stream, Bytes(cardhost::StreamRequest{0x1234, 0, 48000, 2, 16, 10})},
        {"stream capture too large", MessageType::Stream,
         Bytes(cardhost::StreamRequest{wave, 2, 48000, 2, 16, 0xFFFFFFFFu})},
        {"stream no frame bytes", MessageType::Stream, Bytes(cardhost::StreamRequest{wave, 0, 48000, 0, 16, 10})},
        {"stream bad pin", MessageType::Stream, Bytes(cardhost::StreamRequest{wave, 1, 48000, 2, 16, 10})},
        {"stream render short data", MessageType::Stream,
         [&] {
             // 100 frames of two 16-bit channels need 400 bytes, but only 12 follow the request.
             std::vector<uint8_t> p = Bytes(cardhost::StreamRequest{wave, 0, 48000, 2, 16, 100});
             p.resize(p.size() + 12);
             return p;
         }()},
    };
    // All cases share one connection, so a case that made the host drop it would fail its own
    // Transact or the next one.
    for (const Case& c : cases) {
        Frame reply;
        ASSERT_TRUE(client.Transact(c.type, c.payload, &reply)) << c.name;
        int32_t status = 0;
        // The status leads the reply; its size is asserted first so that the copy below cannot
        // read past a short payload. Negative values are errors.
        ASSERT_GE(reply.payload.size(), sizeof(status)) << c.name;
        std::memcpy(&status, reply.payload.data(), sizeof(status));
        EXPECT_LT(status, 0) << c.name;
    }

    // Random property requests on the open filter and random payloads of every type.
    std::mt19937 random(7319);
    // Hello and Stream are not drawn. MapReply is, but it needs its own path below because
    // Transact waits for an answer.
    const MessageType types[] = {MessageType::EnumInterfaces, MessageType::Open, MessageType::Close,
                                 MessageType::DeviceControl, MessageType::MapReply};
    for (int i = 0; i < 300; ++i) {
        Frame reply;
        if (i % 2 == 0) {
            const uint32_t input = random() % 64;
            const uint32_t output = random() % 64;
            std::vector<uint8_t> payload = ioctl(wave, input, output, 0);
            payload.resize(sizeof(cardhost::IoctlRequest));
            // The body is exactly as long as the two declared lengths together, at most 126 bytes,
            // so these requests are not turned away for a length mismatch.
            std::vector<uint8_t> body = RandomBytes(random, input + output);
            // Often a real property set, so the request goes deep into the layer.
            if (input >= 16 && random() % 2 == 0) {
                // The test for input >= 16 above keeps this copy inside the body and puts the
                // whole set in the input part.
                static const uint8_t kPinSet[16] = {0x60, 0x49, 0x13, 0x8C, 0xAD, 0x51, 0xCF, 0x11,
                                                    0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00};
                std::memcpy(body.data(), kPinSet, 16);
            }
            payload.insert(payload.end(), body.begin(), body.end());
            // Only the arrival of a reply is checked, not its status, since a random request may
            // happen to be valid.
            ASSERT_TRUE(client.Transact(MessageType::DeviceControl, payload, &reply)) << "request " << i;
        } else {
            const MessageType type = types[random() % std::size(types)];
            if (type == MessageType::MapReply) {
                // An unasked MapReply has no answer; send it raw and go on.
                const std::vector<uint8_t> payload = RandomBytes(random, random() % 24);
                ASSERT_TRUE(cardhost::SendFrame(client.Socket(), type, 0, payload.data(), payload.size()));
                continue;
            }
            ASSERT_TRUE(client.Transact(type, RandomBytes(random, random() % 48), &reply)) << "request " << i;
        }
    }
    // The handle opened before the cases must still close cleanly, on the same connection, after
    // all the requests.
    EXPECT_EQ(client.Close(wave), 0);
    EXPECT_TRUE(StillServes(m_Host));
}

TEST_F(CardHostFuzz, UndelimitableFramesEndOnlyTheirOwnConnection) {
    struct Case {
        const char* name;
        cardhost::FrameHeader header;
        size_t sentPayload;  // then the socket is shut for writing
        // When false, the client connects without the greeting, so the case's bytes are the first
        // the host reads.
        bool helloFirst;
    };
    // The last header field is the payload length. "truncated payload" announces 100 bytes and
    // sends 10, while "wrong magic" sends all 16 it announces, so that its magic is the only
    // fault.
    const Case cases[] = {
        {"wrong magic", {0x11223344, uint32_t(MessageType::EnumInterfaces), 1, 16}, 16, true},
        {"oversized length", {cardhost::kFrameMagic, uint32_t(MessageType::DeviceControl), 2, 0xFFFFFFF0u}, 0, true},
        {"truncated payload", {cardhost::kFrameMagic, uint32_t(MessageType::Open), 3, 100}, 10, true},
        {"truncated header", {cardhost::kFrameMagic, 0, 0, 0}, 0, true},
        {"garbage instead of hello", {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF}, 0, false},
        {"oversized hello", {cardhost::kFrameMagic, uint32_t(MessageType::Hello), 1, 1 << 20}, 64, false},
        {"truncated hello", {cardhost::kFrameMagic, uint32_t(MessageType::Hello), 1, 40}, 20, false},
    };
    for (const Case& c : cases) {
        cardhost::Client client;
        if (c.helloFirst) {
            ASSERT_TRUE(m_Host.Connect(&client)) << c.name;
        } else {
            ASSERT_TRUE(client.Connect(m_Host.Port())) << c.name;
        }
        // The short header is picked by the case's name, so renaming that entry would send a full
        // header instead. Seven bytes end inside the header.
        const size_t headerBytes = std::string(c.name) == "truncated header" ? 7 : sizeof(c.header);
        // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE would end
        // the test process.
        ASSERT_EQ(::send(client.Socket(), &c.header, headerBytes, MSG_NOSIGNAL), ssize_t(headerBytes)) << c.name;
        const std::vector<uint8_t> payload(c.sentPayload, 0x5A);
        // The result of this send is ignored because the host may already have closed on reading
        // the header. Shutting only the write side then gives the host an end of stream where it
        // waits for more, and still lets its answer be read.
        if (!payload.empty())
            ::send(client.Socket(), payload.data(), payload.size(), MSG_NOSIGNAL);
        ::shutdown(client.Socket(), SHUT_WR);
        // The host answers with at most an Error (or a refused Hello), then closes.
        Frame frame;
        int frames = 0;
        // Runs until no further frame can be read, so it counts on the host closing its end. No
        // answer at all is accepted too.
        while (cardhost::ReceiveFrame(client.Socket(), &frame)) {
            ++frames;
            int32_t status = 0;
            ASSERT_GE(frame.payload.size(), sizeof(status)) << c.name;
            std::memcpy(&status, frame.payload.data(), sizeof(status));
            EXPECT_LT(status, 0) << c.name;
        }
        EXPECT_LE(frames, 1) << c.name;
    }
    EXPECT_TRUE(StillServes(m_Host));
}

TEST_F(CardHostFuzz, AClientThatVanishesMidStreamLeavesTheHostServing) {
    cardhost::Client client;
    ASSERT_TRUE(m_Host.Connect(&client));
    const uint64_t wave = OpenWave(client);
    ASSERT_NE(wave, 0u);
    // Ten seconds of silence to play; the client goes away right after asking.
    std::vector<uint8_t> payload = Bytes(cardhost::StreamRequest{wave, 0, 48000, 2, 16, 480000});
    // Two 16-bit channels make 4 bytes a frame, so 1,920,000 zero bytes follow and the request
    // itself is well formed.
    payload.resize(payload.size() + 480000 * 4);
    // Sent without Transact, which would wait for the stream's reply and so keep the client from
    // leaving early.
    ASSERT_TRUE(cardhost::SendFrame(client.Socket(), MessageType::Stream, 9, payload.data(), payload.size()));
    ::shutdown(client.Socket(), SHUT_RDWR);
    // The stream is cancelled and the pin closed, so a new client can open it.
    cardhost::Client next;
    // Connecting and opening the filter come before the wait; only the Stream call needs the pin
    // to be free and must stay after it.
    ASSERT_TRUE(m_Host.Connect(&next));
    const uint64_t again = OpenWave(next);
    ASSERT_NE(again, 0u);
    // The host notices the vanished client on its own threads; once it says
    // the client is gone, the pin is free.
    ASSERT_TRUE(m_Host.WaitForClientGone(client.Id())) << "the vanished client is still connected";
    // 4800 frames are 100 ms at 48 kHz, enough to show that the pin opens and plays again.
    std::vector<uint8_t> pcm(4800 * 4, 0);
    EXPECT_EQ(next.Stream(again, 0, 48000, 2, 16, 4800, &pcm, false), 0);
}

}  // namespace
