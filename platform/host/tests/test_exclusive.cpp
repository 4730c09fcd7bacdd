// Exclusive streams of the driver TiveoX through the card host, driven as a
// native client drives them over the low-latency channel: a WAV's frames fed
// into the shared ring, paced by the driver's position, play on channel 0
// exactly; other clients cannot use the owner's handle; malformed requests
// are refused; an owner that vanishes mid-stream leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_process.h"
#include "host_test_util.h"

namespace {

constexpr uint32_t kGroup = 5;
constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
constexpr int32_t kUnsuccessful = int32_t(0xC0000001);
constexpr uint32_t kIoctlUvekRequest = 0x22208C;

class ExclusiveHostTest : public ::testing::Test {
protected:
    // The copy tick leads the hardware by "Latency": 40 ms of the 42.7 ms
    // hardware buffer.
    void SetUp() override {
        ASSERT_TRUE(host.StartDriver(
            {"--board", "A101", "--test-hooks", "--clock", "stepped", "--driver-setting", "Latency:40"}));
    }
    // Every client has gone: the host exits without findings (leaks,
    // mappings left, verifier reports), which gives status 3.
    void TearDown() override { EXPECT_EQ(host.Stop(), 0) << host.Output(); }

    // A connected client with the analog topology filter open.
    struct Session {
        cardhost::Client client;
        uint64_t filter = 0;
    };
    void Open(Session* session) {
        ASSERT_TRUE(host.Connect(&session->client));
        std::vector<cardhost::InterfaceInfo> interfaces;
        ASSERT_EQ(session->client.Enumerate({}, &interfaces), 0);
        for (const auto& item : interfaces) {
            if (item.path.ends_with("\\aa_topology")) {
                ASSERT_EQ(session->client.Open(item.path, &session->filter), 0);
                return;
            }
        }
        FAIL() << "no analog topology filter";
    }

    // What channel 0 played since the last take.
    std::vector<uint8_t> Played(cardhost::Client& client, cardhost::PlayedSignalHeader* header) {
        std::vector<uint8_t> data;
        EXPECT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), 0);
        if (data.size() < sizeof(*header)) {
            return {};
        }
        std::memcpy(header, data.data(), sizeof(*header));
        return std::vector<uint8_t>(data.begin() + sizeof(*header), data.end());
    }

    CHostProcess host;
};

// 300 ms of stereo frames whose samples never repeat, in 16 or 24 bits.
std::vector<uint8_t> Signal(uint32_t bits) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 14400 * 2; ++i) {
        const uint32_t value = (0x10101u * (i + 1) + 0x55u) & 0xFFFFFF;
        for (uint32_t b = (bits == 16 ? 1 : 0); b < 3; ++b) {
            bytes.push_back(uint8_t(value >> (8 * b)));
        }
    }
    return bytes;
}

// The client's samples as the card's 32-bit containers hold 24-bit ones.
std::vector<uint8_t> Widened(const std::vector<uint8_t>& samples, uint32_t bits) {
    if (bits != 24) {
        return samples;
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 3 <= samples.size(); i += 3) {
        out.insert(out.end(), {0, samples[i], samples[i + 1], samples[i + 2]});
    }
    return out;
}

// Group 5 at 48 kHz in 16 and 24 bits: a stream on a new object, its ring
// mapped at the 64-bit address the driver returns and kept fed by the
// driver's position; channel 0 plays every frame (24-bit widened). Meanwhile
// another client naming the owner's handle is answered as for an unknown one
// (command, map, state) and the stream plays on.
TEST_F(ExclusiveHostTest, AFedRingPlaysExactlyAndOnlyItsOwnerReachesIt) {
    Session owner;
    Session other;
    Open(&owner);
    Open(&other);
    cardhost::PlayedSignalHeader header{};
    Played(owner.client, &header);
    for (const uint32_t bits : {16u, 24u}) {
        SCOPED_TRACE(bits);
        const std::vector<uint8_t> signal = Signal(bits);
        const std::vector<uint8_t> expected = Widened(signal, bits);
        uint64_t object = 0;
        ASSERT_EQ(owner.client.UvekCreateObject(owner.filter, kGroup, &object), 0);
        ASSERT_NE(object, 0u);
        uint32_t caps[3] = {};
        ASSERT_EQ(owner.client.UvekCaps(owner.filter, kGroup, object, 1, caps), 0);
        EXPECT_EQ(caps[0], 0x7Fu);
        const uint32_t block = 2 * bits / 8;
        uint32_t frames = 0;
        ASSERT_EQ(
            owner.client.UvekCreateStream(owner.filter, kGroup, object, true, {2, 48000, block, bits, 1}, &frames), 0);
        EXPECT_EQ(frames, 2048u);
        cardhost::SharedRing ring;
        ASSERT_EQ(owner.client.UvekMap(owner.filter, kGroup, object, block, &ring), 0);
        ASSERT_NE(ring.area, nullptr);
        ASSERT_EQ(ring.frames, frames);
        // The whole ring first, then what the driver has taken.
        size_t offset = 0;
        uint32_t index = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            std::memcpy(ring.area + 8 + i * block, signal.data() + offset, block);
            offset += block;
        }
        Played(owner.client, &header);
        ASSERT_EQ(owner.client.UvekRun(owner.filter, kGroup, object, true), 0);
        bool foreignChecked = false;
        // Frames moved once the ring was full: the signal's rest, then
        // silence for a ring's length so that all of it plays.
        const uint64_t needed = (signal.size() - offset) / block + 2 * frames;
        uint64_t moved = 0;
        for (int step = 0; step < 1250 && moved < needed; ++step) {
            AdvanceMs(owner.client, 4);
            moved += cardhost::Client::SharedRingFeed(ring, &index, signal, &offset);
            if (!foreignChecked && moved > needed / 2) {
                foreignChecked = true;
                uint32_t foreignCaps[3] = {};
                EXPECT_EQ(other.client.UvekCaps(other.filter, kGroup, object, 1, foreignCaps), kInvalidParameter);
                cardhost::SharedRing foreignRing;
                EXPECT_EQ(other.client.UvekMap(other.filter, kGroup, object, block, &foreignRing), kInvalidParameter);
                EXPECT_EQ(other.client.UvekRun(other.filter, kGroup, object, false), kInvalidParameter);
            }
        }
        EXPECT_TRUE(foreignChecked);
        ASSERT_EQ(owner.client.UvekRun(owner.filter, kGroup, object, false), 0);
        const std::vector<uint8_t> played = Played(owner.client, &header);
        EXPECT_EQ(header.sampleRate, 48000u);
        EXPECT_EQ(header.containerBytes, bits == 24 ? 4u : 2u);
        PrintDigest("channel 0 played", played.data(), played.size());
        EXPECT_NE(std::search(played.begin(), played.end(), expected.begin(), expected.end()), played.end())
            << "channel 0 did not play the client's frames";
        EXPECT_EQ(owner.client.UvekCloseStream(owner.filter, kGroup, object), 0);
        EXPECT_EQ(owner.client.UvekRemoveObject(owner.filter, kGroup, object), 0);
    }
}

// Malformed and unsupported requests are refused; an object takes one stream.
TEST_F(ExclusiveHostTest, MalformedRequestsAreRefused) {
    Session session;
    Open(&session);
    cardhost::Client& client = session.client;
    uint64_t object = 0;
    std::vector<uint8_t> shortName(100);
    EXPECT_EQ(client.UvekCall(session.filter, kGroup, 18, &object, 2, &shortName), kInvalidParameter)
        << "a create with a 100-byte payload";
    ASSERT_EQ(client.UvekCreateObject(session.filter, kGroup, &object), 0);

    // A header whose payload length would wrap 24 + length.
    std::vector<uint8_t> request(24 + 28);
    const uint32_t head[2] = {kGroup, 33};
    const uint32_t tail[2] = {2, 0xFFFFFFF0u};
    std::memcpy(request.data(), head, sizeof(head));
    std::memcpy(request.data() + 8, &object, 8);
    std::memcpy(request.data() + 16, tail, sizeof(tail));
    std::vector<uint8_t> output = request;
    uint32_t information = 0;
    EXPECT_EQ(client.DeviceControl(session.filter, kIoctlUvekRequest, request, &output, &information), kUnsuccessful)
        << "a payload length that overflows (the channel refuses it)";

    uint32_t frames = 48001;
    EXPECT_EQ(client.UvekCreateStream(session.filter, kGroup, object, true, {2, 48000, 4, 16, 1}, &frames),
              kInvalidParameter)
        << "more than a second of frames";
    frames = 0;
    EXPECT_EQ(client.UvekCreateStream(session.filter, kGroup, object, true, {2, 48000, 8, 32, 3}, &frames),
              kInvalidParameter)
        << "tag 3";
    ASSERT_EQ(client.UvekCreateStream(session.filter, kGroup, object, true, {2, 48000, 4, 16, 1}, &frames), 0);
    EXPECT_EQ(client.UvekCreateStream(session.filter, kGroup, object, true, {2, 48000, 4, 16, 1}, &frames),
              kInvalidParameter)
        << "a second stream";
}

// A client that goes away while its stream runs: the driver stops the stream
// and undoes its mapping and objects; the host serves on, another client opens
// a stream of its own, and the host exits without findings.
TEST_F(ExclusiveHostTest, AnOwnerThatVanishesMidStreamLeavesNothingBehind) {
    uint32_t findingsBefore = 0;
    {
        Session watcher;
        Open(&watcher);
        std::vector<uint8_t> data;
        ASSERT_EQ(watcher.client.Machine(cardhost::MachineOp::KernelState, 0, 0, &data), 0);
        cardhost::KernelCounts counts{};
        ASSERT_GE(data.size(), sizeof(counts));
        std::memcpy(&counts, data.data(), sizeof(counts));
        findingsBefore = counts.findings;
    }
    {
        Session owner;
        Open(&owner);
        uint64_t object = 0;
        ASSERT_EQ(owner.client.UvekCreateObject(owner.filter, kGroup, &object), 0);
        uint32_t frames = 0;
        ASSERT_EQ(owner.client.UvekCreateStream(owner.filter, kGroup, object, true, {2, 48000, 4, 16, 1}, &frames), 0);
        cardhost::SharedRing ring;
        ASSERT_EQ(owner.client.UvekMap(owner.filter, kGroup, object, 4, &ring), 0);
        std::memset(ring.area + 8, 0x11, size_t(frames) * 4);
        ASSERT_EQ(owner.client.UvekRun(owner.filter, kGroup, object, true), 0);
        AdvanceMs(owner.client, 50);
    }  // the connection ends here

    Session next;
    Open(&next);
    uint64_t object = 0;
    ASSERT_EQ(next.client.UvekCreateObject(next.filter, kGroup, &object), 0);
    uint32_t frames = 0;
    ASSERT_EQ(next.client.UvekCreateStream(next.filter, kGroup, object, true, {2, 48000, 4, 16, 1}, &frames), 0)
        << "the playback engine is free again";
    cardhost::SharedRing ring;
    ASSERT_EQ(next.client.UvekMap(next.filter, kGroup, object, 4, &ring), 0);
    ASSERT_EQ(next.client.UvekCloseStream(next.filter, kGroup, object), 0);
    std::vector<uint8_t> data;
    ASSERT_EQ(next.client.Machine(cardhost::MachineOp::KernelState, 0, 0, &data), 0);
    cardhost::KernelCounts counts{};
    ASSERT_GE(data.size(), sizeof(counts));
    std::memcpy(&counts, data.data(), sizeof(counts));
    EXPECT_EQ(counts.findings, findingsBefore) << host.Output();
}

}  // namespace
