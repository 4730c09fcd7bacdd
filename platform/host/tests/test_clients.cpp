// Many clients, and clients that misbehave, on one card host: no client stalls,
// starves or bloats the host for the others, each meets clear bounds, and
// requests get the answers a well-behaved client would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "connection.h"
#include "driverlock.h"
#include "host_process.h"
#include "server.h"
#include "testdriver.h"

namespace {

using cardhost::Frame;
using cardhost::MessageType;

template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

template <typename T>
T Read(const std::vector<uint8_t>& bytes, size_t offset = 0) {
    T value{};
    if (bytes.size() >= offset + sizeof(T))
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// A client whose replies must come within `seconds`, so a host that hangs
// fails the test instead of stalling it.
void LimitWaits(const cardhost::Client& client, int seconds) {
    timeval timeout{seconds, 0};
    ::setsockopt(client.Socket(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

std::string FilterPath(cardhost::Client& client, const char* name) {
    std::vector<cardhost::InterfaceInfo> interfaces;
    if (client.Enumerate({}, &interfaces) != 0)
        return {};
    for (const auto& item : interfaces)
        if (item.path.ends_with(name))
            return item.path;
    return {};
}

uint64_t OpenWave(cardhost::Client& client) {
    uint64_t handle = 0;
    return client.Open(FilterPath(client, "\\wave"), &handle) == 0 ? handle : 0;
}

// KSPROPERTY_PIN_DATAFLOW of pin 0, as a GET with a 4-byte value.
std::vector<uint8_t> DataflowRequest(uint64_t filter) {
    cardhost::Guid set{};
    cardhost::ParseGuid("8C134960-51AD-11CF-878A-94F801C10000", &set);
    std::vector<uint8_t> payload = Bytes(cardhost::IoctlRequest{filter, IOCTL_KS_PROPERTY, 32, 4});
    payload.insert(payload.end(), set.begin(), set.end());
    for (uint32_t word : {2u, 1u, 0u, 0u, 0u})  // id, GET, pin 0, reserved, then the value
        payload.insert(payload.end(), reinterpret_cast<uint8_t*>(&word), reinterpret_cast<uint8_t*>(&word) + 4);
    return payload;
}

bool PinDataflowAnswers(cardhost::Client& client, uint64_t filter) {
    Frame reply;
    return client.Transact(MessageType::DeviceControl, DataflowRequest(filter), &reply) &&
           reply.type == uint32_t(MessageType::IoctlReply) && Read<int32_t>(reply.payload) == 0;
}

bool StillServes(const CHostProcess& host) {
    cardhost::Client client;
    if (!host.Connect(&client))
        return false;
    LimitWaits(client, 10);
    const uint64_t wave = OpenWave(client);
    return wave != 0 && PinDataflowAnswers(client, wave);
}

class CardHostClients : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Host.Start(m_Arguments)); }
    void TearDown() override { EXPECT_EQ(m_Host.Stop(), 0); }
    std::vector<std::string> m_Arguments;
    CHostProcess m_Host;
};

TEST_F(CardHostClients, AStreamAgainstThePinsDirectionIsRefusedAtOnce) {
    cardhost::Client client;
    ASSERT_TRUE(m_Host.Connect(&client));
    LimitWaits(client, 10);
    const uint64_t wave = OpenWave(client);
    ASSERT_NE(wave, 0u);
    struct Case {
        const char* name;
        uint32_t pin;
        uint32_t frames;
        bool capture;
    };
    const Case cases[] = {
        {"record from the render pin", hosttestdriver::kRenderPin, 1, true},
        {"play into the capture pin", hosttestdriver::kCapturePin, 480, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> payload = Bytes(cardhost::StreamRequest{wave, c.pin, 48000, 2, 16, c.frames});
        if (!c.capture)
            payload.resize(payload.size() + size_t(c.frames) * 4);
        Frame reply;
        ASSERT_TRUE(client.Transact(MessageType::Stream, payload, &reply)) << c.name;
        EXPECT_EQ(Read<int32_t>(reply.payload), int32_t(STATUS_INVALID_DEVICE_REQUEST)) << c.name;
        EXPECT_EQ(Read<uint32_t>(reply.payload, 4), 0u) << c.name;
        EXPECT_EQ(reply.payload.size(), sizeof(cardhost::StreamReply)) << c.name;
    }
    // The render pin is free for another client's playback straight away.
    cardhost::Client other;
    ASSERT_TRUE(m_Host.Connect(&other));
    LimitWaits(other, 10);
    const uint64_t otherWave = OpenWave(other);
    std::vector<uint8_t> pcm(480 * 4);
    EXPECT_EQ(other.Stream(otherWave, hosttestdriver::kRenderPin, 48000, 2, 16, 480, &pcm, false), 0);
}

TEST_F(CardHostClients, AClientSlowToAnswerAMapRequestStallsNobodyElse) {
    cardhost::Client slow;
    ASSERT_TRUE(m_Host.Connect(&slow));
    LimitWaits(slow, 10);
    const uint64_t wave = OpenWave(slow);
    ASSERT_NE(wave, 0u);
    std::vector<uint8_t> request = Bytes(cardhost::IoctlRequest{wave, IOCTL_HOSTTEST_MAP_BLOCK, 0, 8});
    request.resize(request.size() + 8);
    ASSERT_TRUE(cardhost::SendFrame(slow.Socket(), MessageType::DeviceControl, 77, request.data(), request.size()));
    Frame mapRequest;
    ASSERT_TRUE(cardhost::ReceiveFrame(slow.Socket(), &mapRequest));
    ASSERT_EQ(mapRequest.type, uint32_t(MessageType::MapRequest));

    // While the slow client sits on it, another client lists, opens and asks.
    cardhost::Client other;
    ASSERT_TRUE(m_Host.Connect(&other));
    LimitWaits(other, 10);
    const uint64_t otherWave = OpenWave(other);
    ASSERT_NE(otherWave, 0u);
    EXPECT_TRUE(PinDataflowAnswers(other, otherWave));
    EXPECT_EQ(other.Close(otherWave), 0);

    // ... and the slow client's request is still waiting for its answer, which
    // then completes it with the address it gives.
    uint8_t pending = 0;
    EXPECT_EQ(::recv(slow.Socket(), &pending, 1, MSG_DONTWAIT | MSG_PEEK), -1);
    const cardhost::MapReplyBody answer{Read<uint64_t>(mapRequest.payload), 0x7FF012340000ull};
    ASSERT_TRUE(
        cardhost::SendFrame(slow.Socket(), MessageType::MapReply, mapRequest.sequence, &answer, sizeof(answer)));
    Frame reply;
    ASSERT_TRUE(cardhost::ReceiveFrame(slow.Socket(), &reply));
    EXPECT_EQ(reply.sequence, 77u);
    EXPECT_EQ(Read<int32_t>(reply.payload), 0);
    EXPECT_EQ(Read<uint64_t>(reply.payload, sizeof(cardhost::IoctlReply)), answer.address);
}

TEST_F(CardHostClients, AFrameTakesMemoryAsItsBytesArriveNotAsItsHeaderClaims) {
    const long before = m_Host.Status("VmRSS");
    ASSERT_GT(before, 0);
    // Clients that announce near the largest frame and send one byte of it.
    std::vector<std::unique_ptr<cardhost::Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<cardhost::Client>());
        ASSERT_TRUE(m_Host.Connect(clients.back().get()));
        const cardhost::FrameHeader header{cardhost::kFrameMagic, uint32_t(MessageType::DeviceControl), 5,
                                           cardhost::kMaxPayload};
        ASSERT_EQ(::send(clients.back()->Socket(), &header, sizeof(header), MSG_NOSIGNAL), ssize_t(sizeof(header)));
        ASSERT_EQ(::send(clients.back()->Socket(), "x", 1, MSG_NOSIGNAL), 1);
    }
    // The host has read the headers once a new client is served after them;
    // its memory then stays far below what the headers claim (8 x 16 MiB).
    ASSERT_TRUE(StillServes(m_Host));
    // That it stays low can only be seen over a while (the case is on the wall clock).
    long grown = 0;
    for (int look = 0; look < 20; ++look) {
        grown = std::max(grown, m_Host.Status("VmRSS") - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_LT(grown, 32 * 1024) << "kB";
}

TEST_F(CardHostClients, EachClientHasABoundOnOpenHandles) {
    cardhost::Client greedy;
    ASSERT_TRUE(m_Host.Connect(&greedy));
    LimitWaits(greedy, 10);
    const std::string topology = FilterPath(greedy, "\\topology");
    std::vector<uint64_t> handles(cardhost::CConnection::kMaxHandles);
    for (uint64_t& handle : handles)
        ASSERT_EQ(greedy.Open(topology, &handle), 0);
    uint64_t more = 0;
    EXPECT_EQ(greedy.Open(topology, &more), int32_t(STATUS_QUOTA_EXCEEDED));
    EXPECT_EQ(more, 0u);

    // Others are not affected; a handle closed is a handle to open again.
    cardhost::Client other;
    ASSERT_TRUE(m_Host.Connect(&other));
    uint64_t handle = 0;
    ASSERT_EQ(other.Open(topology, &handle), 0);
    EXPECT_EQ(other.Close(handle), 0);
    ASSERT_EQ(greedy.Close(handles.back()), 0);
    EXPECT_EQ(greedy.Open(topology, &handles.back()), 0);
}

TEST_F(CardHostClients, RequestsSentAheadWaitTheirTurnInsteadOfFailing) {
    cardhost::Client client;
    ASSERT_TRUE(m_Host.Connect(&client));
    LimitWaits(client, 10);
    const uint64_t wave = OpenWave(client);
    ASSERT_NE(wave, 0u);
    constexpr uint32_t kAhead = 300;
    const std::vector<uint8_t> request = DataflowRequest(wave);
    for (uint32_t sequence = 1000; sequence < 1000 + kAhead; ++sequence)
        ASSERT_TRUE(
            cardhost::SendFrame(client.Socket(), MessageType::DeviceControl, sequence, request.data(), request.size()));
    for (uint32_t sequence = 1000; sequence < 1000 + kAhead; ++sequence) {
        Frame reply;
        ASSERT_TRUE(cardhost::ReceiveFrame(client.Socket(), &reply)) << sequence;
        EXPECT_EQ(reply.sequence, sequence);
        ASSERT_EQ(reply.type, uint32_t(MessageType::IoctlReply)) << sequence;
        EXPECT_EQ(Read<int32_t>(reply.payload), 0) << sequence;
    }
}

class CardHostClientLimit : public CardHostClients {
protected:
    CardHostClientLimit() { m_Arguments = {"--max-clients", "3"}; }
};

TEST_F(CardHostClientLimit, ClientsPastTheLimitAreRefusedAndEachCostsOneThread) {
    const long threads = m_Host.Status("Threads");
    std::vector<std::unique_ptr<cardhost::Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<cardhost::Client>());
        ASSERT_TRUE(m_Host.Connect(clients.back().get()));
    }
    EXPECT_LE(m_Host.Status("Threads") - threads, 3);

    cardhost::Client refused;
    ASSERT_TRUE(refused.Connect(m_Host.Port()));
    LimitWaits(refused, 10);
    EXPECT_EQ(refused.Hello(m_Host.Secret()), int32_t(STATUS_CONNECTION_COUNT_LIMIT));

    // A client that leaves makes room for the next; the host sees it go on its own thread.
    const uint32_t leaving = clients.back()->Id();
    clients.pop_back();
    ASSERT_TRUE(m_Host.WaitForClientGone(leaving)) << "the client that left is still connected";
    cardhost::Client next;
    ASSERT_TRUE(next.Connect(m_Host.Port()));
    EXPECT_EQ(next.Hello(m_Host.Secret()), 0);
}

TEST_F(CardHostClients, ASecondHostOnTheSameRunFolderRefusesAndNamesTheFirst) {
    // Bounded, so a second host that does not refuse fails the test.
    std::string command = "timeout 30 ";
    for (const std::string& arg : m_Host.Arguments())
        command += "'" + arg + "' ";
    FILE* pipe = ::popen((command + "2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
    EXPECT_NE(output.find("another card host (process " + std::to_string(m_Host.Pid()) + ") is running"),
              std::string::npos)
        << output;
    // The first host keeps its port file and goes on serving.
    EXPECT_EQ(cardhost::ReadPortFile(m_Host.RunDir() + "/port"), m_Host.Port());
    EXPECT_TRUE(StillServes(m_Host));
}

TEST(CardHostIoctlReply, AFailureCarriesNoBytesAndNoCountExceptASizeAnswer) {
    const uint8_t output[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        NTSTATUS status;
        ULONG_PTR information;
        ULONG returned;
        uint32_t expectedInformation;
        size_t expectedBytes;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 8, 8, 8, 8},           {STATUS_SUCCESS, 4, 4, 4, 4},
        {STATUS_BUFFER_OVERFLOW, 16, 0, 16, 0}, {STATUS_BUFFER_TOO_SMALL, 16, 0, 16, 0},
        {STATUS_INVALID_PARAMETER, 8, 8, 0, 0}, {STATUS_NOT_FOUND, 24, 0, 0, 0},
        {STATUS_DEVICE_BUSY, 8, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> payload = cardhost::IoctlReplyPayload(c.status, c.information, output, c.returned);
        const auto reply = Read<cardhost::IoctlReply>(payload);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.information, c.expectedInformation) << std::hex << c.status;
        EXPECT_EQ(payload.size() - sizeof(reply), c.expectedBytes) << std::hex << c.status;
    }
}

}  // namespace

// A departed client's clean-up may wait on a driver mutex that a thread
// mapping for another client holds while it waits outside the lock; the
// clean-up must not come in before that thread has left the driver.
TEST(CardHostDriverLock, ACleanUpWaitsForAThreadWaitingOnItsClientToLeaveTheDriver) {
    cardhost::CDriverLock driver;
    // Stands for a driver mutex the mapping thread holds across its wait.
    std::atomic<bool> driverMutexHeld{false};
    std::atomic<bool> waiting{false};
    std::thread mapper([&] {
        std::lock_guard entry(driver);
        driverMutexHeld = true;
        {
            cardhost::CDriverLock::CReleased released(driver);
            waiting = true;
            // A clean-up that comes in early does so meanwhile; that it does
            // not can only be seen over a while (the case is on the wall clock).
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        driverMutexHeld = false;
    });
    while (!waiting)
        std::this_thread::yield();
    driver.LockWhenNoneWaiting();
    const bool held = driverMutexHeld;
    driver.unlock();
    mapper.join();
    EXPECT_FALSE(held);
}
