// The wireless library stand-in and the receiver stand-ins on a loopback
// network of their own, driven through the library's binding as the engine
// and the protocol client drive it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_network.h"
#include "test_wait.h"
#include "virnreceiver.h"
#include "virnwire.h"
#include "losslesspack.h"
#include "wireless/virnbinding.h"

namespace {

// The programs' folder as this process sees it.
std::string OutDir() {
    std::string path = "Z:" TIVEOX_WIN_OUT_DIR;
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

void SetKnob(const char* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, VIRN_SETTINGS_KEY, name, REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
}

constexpr int kSilenceTimeouts = 10;

struct Message {
    VIRN_RECV_HEADER header = {};
    std::vector<char> payload;
};

std::vector<int16_t> Tone(int frames, int phase) {
    std::vector<int16_t> s(size_t(frames) * 2);
    for (int k = 0; k < frames; ++k) {
        s[2 * k] = int16_t(8000 * std::sin(0.05 * (k + phase)));
        s[2 * k + 1] = int16_t(-3000 * std::sin(0.013 * (k + phase)));
    }
    return s;
}

class VirnStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetKnob(VIRN_NETWORK_PORT, wirelesstest::FreeNetworkPort(4));
        SetKnob(VIRN_NETWORK_SIZE, 4);
        SetKnob(VIRN_RECV_TIMEOUT_MS, 200);
        SetDllDirectoryA(OutDir().c_str());
        ASSERT_TRUE(BindVirnLibrary(&m_virn)) << "no complete VIRN.dll in " << OutDir();
        ASSERT_EQ(m_virn.Initialize(58548, nullptr, nullptr), 1);
    }
    void TearDown() override {
        for (void* session : m_sessions) {
            m_virn.DestroySession(session);
        }
        if (m_virn.module != nullptr) {
            m_virn.Exit();
        }
        UnbindVirnLibrary(&m_virn);
        SetDllDirectoryA(nullptr);
        RegDeleteTreeA(HKEY_CURRENT_USER, VIRN_SETTINGS_KEY);
    }

    void* Session(int kind, int service) {
        void* s = m_virn.CreateSession(kind, service, 0);
        EXPECT_NE(s, nullptr);
        m_sessions.push_back(s);
        return s;
    }

    bool Request(void* session, uint32_t code, std::vector<uint16_t> fields) {
        const uint32_t header[2] = {1, code};
        return m_virn.SendData(session, header, fields.empty() ? nullptr : fields.data(),
                               int(fields.size() * sizeof(uint16_t))) != 0;
    }

    // The next message of the given type within `timeouts` receive time-outs
    // (10 s by default: a loaded machine can hold a receiver's thread; a
    // message that must not come is waited for 2 s).
    bool Receive(void* session, Message* m, uint32_t type = VIRN_TYPE_SERVICE, int timeouts = 50) {
        for (int i = 0; i < timeouts; ++i) {
            char payload[4096];
            const int n = m_virn.RecvData(session, &m->header, payload, sizeof(payload));
            if (n >= 0 && m->header.type == type) {
                m->payload.assign(payload, payload + n);
                return true;
            }
        }
        return false;
    }

    VirnLibrary m_virn;
    std::vector<void*> m_sessions;
};

}  // namespace

TEST_F(VirnStandInTest, ReceiversAnnounceAndLinkAndAnswerTheirServices) {
    VirnReceiverConfig kitchenConfig;
    kitchenConfig.name = "Kitchen";
    kitchenConfig.mac[5] = 0x11;
    kitchenConfig.hardwareCapability = 0x12345678;
    VirnReceiverConfig hallConfig;
    hallConfig.name = "Hall";
    hallConfig.mac[5] = 0x22;
    hallConfig.services = 1 << 1;  // no audio
    VirnReceiver kitchen, hall;
    ASSERT_TRUE(kitchen.Start(kitchenConfig));
    ASSERT_TRUE(hall.Start(hallConfig));
    EXPECT_NE(kitchen.Id(), hall.Id());

    void* base = Session(0, 277);
    ASSERT_TRUE(Request(base, 0, {}));
    std::vector<std::string> names;
    Message m;
    while (names.size() < 2 && Receive(base, &m)) {
        ASSERT_EQ(m.header.code, uint32_t(VIRN_MSG_ANNOUNCE));
        EXPECT_EQ(m.header.kind, 0u);
        ASSERT_EQ(m.payload.size(), sizeof(VirnAnnouncement));
        VirnAnnouncement a;
        std::memcpy(&a, m.payload.data(), sizeof(a));
        EXPECT_EQ(m.header.receiverId, std::string(a.name) == "Kitchen" ? kitchen.Id() : hall.Id());
        names.push_back(a.name);
    }
    ASSERT_EQ(names.size(), 2u);

    // The audio service's answer carries the capability reply; a receiver
    // without the service does not answer for it.
    ASSERT_TRUE(Request(base, 0, {kitchen.Id(), 2, 0xFFFF}));
    ASSERT_TRUE(Receive(base, &m));
    EXPECT_EQ(m.header.kind, 1u);
    EXPECT_EQ(m.header.service, 2u);
    VirnAnnouncement a;
    std::memcpy(&a, m.payload.data(), sizeof(a));
    const uint8_t hwcap[6] = {0x83, 4, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(std::memcmp(a.capabilities, hwcap, sizeof(hwcap)), 0);
    ASSERT_TRUE(Request(base, 0, {hall.Id(), 2, 0xFFFF}));
    EXPECT_FALSE(Receive(base, &m, VIRN_TYPE_SERVICE, kSilenceTimeouts));

    ASSERT_TRUE(Request(base, 14, {kitchen.Id(), 2, 0}));
    ASSERT_TRUE(Receive(base, &m));
    EXPECT_EQ(m.header.code, uint32_t(VIRN_MSG_LINK_RESPONSE));
    EXPECT_EQ(m.header.result, 0u);
    EXPECT_EQ(m.header.linkId, 1u);
    ASSERT_TRUE(Request(base, 16, {kitchen.Id(), 2, 1}));
    ASSERT_TRUE(Receive(base, &m));
    EXPECT_EQ(m.header.code, uint32_t(VIRN_MSG_UNLINK_RESPONSE));
    EXPECT_EQ(m.header.linkId, 1u);

    // A silent receiver answers nothing.
    kitchen.FallSilent(true);
    ASSERT_TRUE(Request(base, 0, {}));
    ASSERT_TRUE(Receive(base, &m));
    EXPECT_EQ(m.header.receiverId, hall.Id());
    EXPECT_FALSE(Receive(base, &m, VIRN_TYPE_SERVICE, kSilenceTimeouts));
}

TEST_F(VirnStandInTest, AStreamArrivesDecodedInTheReceiversWav) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    VirnReceiverConfig config;
    config.wavPath = std::string(temp) + "virn_standin_stream.wav";
    VirnReceiver receiver;
    ASSERT_TRUE(receiver.Start(config));

    void* stream = Session(2, 320);
    m_virn.AddConnectionId(stream, 1);
    // Stereo, 16 bits, 48 kHz, packed blocks of 338 frames.
    const uint8_t properties[20] = {0x80, 4, 0xA0, 0x40, 0x40, 0x40, 0x81, 2,    0x20, 0x20,
                                    0x82, 8, 0x00, 0x02, 0xEE, 0x00, 0x05, 0x48, 0x00, 0x10};
    ASSERT_NE(m_virn.Connect(stream, receiver.Id(), 0, 16, 0, 1, properties, sizeof(properties)), 0);
    Message m;
    ASSERT_TRUE(Receive(stream, &m));
    EXPECT_EQ(m.header.code, uint32_t(VIRN_MSG_CONNECT_RESPONSE));
    EXPECT_EQ(m.header.service, 2u);
    EXPECT_EQ(m.header.result, 0u);

    LosslessPackState pack;
    ASSERT_TRUE(LosslessPackInit(2, 338, &pack));
    const std::vector<int16_t> first = Tone(338, 0), second = Tone(338, 338);
    std::vector<uint8_t> packed(LosslessPackMaxBytes(2, 338));
    const int n = LosslessPack(&pack, first.data(), packed.data(), packed.size());
    ASSERT_GT(n, 0);
    const uint32_t coded[4] = {2, 4, 1352, uint32_t(n)};
    ASSERT_NE(m_virn.SendData(stream, coded, packed.data(), n), 0);
    const uint32_t raw[4] = {2, 0, 1352, 1352};
    ASSERT_NE(m_virn.SendData(stream, raw, second.data(), 1352), 0);
    // The blocks travel apart from the control messages: both are in before
    // the disconnect, which could overtake them.
    EXPECT_TRUE(testwait::WaitUntil([&] { return receiver.PackedBlocks() + receiver.RawBlocks() >= 2; }));

    ASSERT_TRUE(receiver.ReportLevel(5000));
    ASSERT_TRUE(Receive(stream, &m, VIRN_TYPE_STREAM_TIMING));
    EXPECT_EQ(m.header.flags, uint32_t(VIRN_TIMING_LEVEL));
    EXPECT_EQ(m.header.value, 5000u);
    ASSERT_TRUE(receiver.ReportPreBuffer(96000));
    ASSERT_TRUE(Receive(stream, &m, VIRN_TYPE_STREAM_TIMING));
    EXPECT_EQ(m.header.flags, uint32_t(VIRN_TIMING_PREBUFFER));
    EXPECT_EQ(m.header.value, 96000u);

    EXPECT_NE(m_virn.Disconnect(stream), 0);
    EXPECT_TRUE(testwait::WaitUntil([&] { return !receiver.Connected(); }));
    receiver.Stop();
    EXPECT_EQ(receiver.PackedBlocks(), 1);
    EXPECT_EQ(receiver.RawBlocks(), 1);
    EXPECT_EQ(receiver.BadBlocks(), 0);

    std::ifstream wav(config.wavPath, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 44u + 2 * 1352u);
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::memcpy(&channels, bytes.data() + 22, 2);
    std::memcpy(&rate, bytes.data() + 24, 4);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000u);
    std::vector<int16_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(std::memcmp(bytes.data() + 44, expected.data(), 2 * 1352), 0);
    DeleteFileA(config.wavPath.c_str());
}

TEST_F(VirnStandInTest, ConfigurationSessionsGetTheUserDataAndRefusalsAreChosen) {
    VirnReceiverConfig config;
    config.userDataXml = "<?xml version=\"1.0\"?><system_section></system_section>";
    config.answerLink = false;
    VirnReceiver receiver;
    ASSERT_TRUE(receiver.Start(config));

    void* base = Session(0, 277);
    ASSERT_TRUE(Request(base, 14, {receiver.Id(), 1, 0}));
    Message m;
    EXPECT_FALSE(Receive(base, &m, VIRN_TYPE_SERVICE, kSilenceTimeouts))
        << "a receiver told not to answer links answered";

    void* connect = Session(1, 256);
    const uint8_t properties[12] = {0x80, 4, 0, 0, 0, 1, 0x81, 4, 10, 0, 2, 15};
    ASSERT_NE(m_virn.Connect(connect, receiver.Id(), 0, 4, 0, 0, properties, sizeof(properties)), 0);
    ASSERT_TRUE(Receive(connect, &m));
    EXPECT_EQ(m.header.code, uint32_t(VIRN_MSG_CONNECT_RESPONSE));
    EXPECT_EQ(m.header.service, 1u);
    ASSERT_TRUE(Receive(connect, &m, VIRN_TYPE_USER_DATA));
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), config.userDataXml);
}
