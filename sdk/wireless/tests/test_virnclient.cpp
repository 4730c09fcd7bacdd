// The wireless protocol client against receiver stand-ins on a loopback
// network of its own: scanning, the receiver list, the configuration
// session's user data, and the failures' texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "virnreceiver.h"
#include "virnwire.h"
#include "wireless/virnclient.h"
#include "wireless/zephontable.h"

#include "test_network.h"
#include "test_wait.h"

namespace {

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

const char kUserData[] =
    "<?xml version=\"1.0\"?><system_section><user_name>admin</user_name><user_password>pw</user_password>"
    "<ip_address>10.0.2.15</ip_address><subnet_mask>255.0.0.0</subnet_mask>"
    "<gateway_address>10.0.2.2</gateway_address><dns_server>10.0.2.3</dns_server>"
    "<dhcp_client>0</dhcp_client><device_name>Lounge</device_name><ap_mode>client</ap_mode>"
    "</system_section>";

// Waits for something the receive threads do.
template <typename F>
bool Eventually(F condition) {
    return testwait::WaitUntil(condition);
}

// The scan case's wireless clock: the client reads it once for each
// announcement or answer it hears, and each read is a tick, so a receiver's
// last-seen time counts what the client heard from it.
std::atomic<DWORD> g_reads{0};
DWORD CountingClock() {
    return ++g_reads;
}

// When the client last heard the receiver with this id, by the wireless clock.
DWORD LastSeen(uint32_t receiverId) {
    ZephonReceiverTable& table = TheZephonReceiverTable();
    std::lock_guard<std::mutex> lock(table.lock);
    const ZephonReceiverEntry* entry = table.FindById(receiverId);
    return entry != nullptr ? entry->lastSeen : 0;
}

class VirnClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetKnob(VIRN_NETWORK_PORT, wirelesstest::FreeNetworkPort(4));
        SetKnob(VIRN_NETWORK_SIZE, 4);
        SetKnob(VIRN_RECV_TIMEOUT_MS, 50);
        SetDllDirectoryA(OutDir().c_str());
        std::memset(&TheZephonUserData(), 0, sizeof(ZephonUserData));
        // Receivers here take the first free port as their id: a table entry
        // of an earlier test's receiver would stand for this test's.
        ZephonReceiverTable& table = TheZephonReceiverTable();
        std::lock_guard<std::mutex> lock(table.lock);
        table.count = 0;
    }
    void TearDown() override {
        VirnShutdown();
        SetZephonClock(nullptr);
        SetDllDirectoryA(nullptr);
        RegDeleteTreeA(HKEY_CURRENT_USER, VIRN_SETTINGS_KEY);
    }

    // Scans until the receiver with this name is in the receiver list.
    const ZephonReceiverListRecord* ScanFor(const char* name) {
        const ZephonUserData& d = TheZephonUserData();
        const ZephonReceiverListRecord* found = nullptr;
        EXPECT_EQ(VIRN_Scan(), 0);
        Eventually([&] {
            for (int i = 0; i < d.receiverCount; ++i) {
                if (std::strcmp(d.receivers[i].name, name) == 0) {
                    found = &d.receivers[i];
                }
            }
            return found != nullptr;
        });
        return found;
    }
};

}  // namespace

TEST_F(VirnClientTest, ScanListsEachReceiverOnceAndConnectReadsItsUserData) {
    VirnReceiverConfig config;
    config.name = "Lounge";
    config.description = "Living room";
    config.mac[5] = 0x31;
    config.userDataXml = kUserData;
    VirnReceiver receiver;
    ASSERT_TRUE(receiver.Start(config));
    SetZephonClock(CountingClock);

    ASSERT_EQ(VirnInitialize(), 0);
    EXPECT_EQ(VirnInitialize(), -1);
    EXPECT_STREQ(TheZephonUserData().lastError, "Initialize Already !");

    const ZephonReceiverListRecord* record = ScanFor("Lounge");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->secondName, "Living room");
    EXPECT_EQ(record->mac[5], 0x31);
    ASSERT_NE(ScanFor("Lounge"), nullptr);
    // Each scan is an announcement, then the answer the client asks for: the
    // fourth thing heard is the second answer, whose handling would list the
    // receiver again.
    ASSERT_TRUE(Eventually([&] { return receiver.ServiceAnswers() == 2; }));
    ASSERT_TRUE(Eventually([&] { return LastSeen(receiver.Id()) >= 4; })) << "the second answer was not heard";
    EXPECT_EQ(LastSeen(receiver.Id()), 4u);
    EXPECT_EQ(TheZephonUserData().receiverCount, 1) << "a second scan listed the receiver twice";

    ASSERT_EQ(VirnConnect(record, 1), 0) << TheZephonUserData().lastError;
    EXPECT_TRUE(Eventually([] { return TheZephonUserData().linked == 1; }));
    EXPECT_TRUE(Eventually([] { return std::strcmp(TheZephonUserData().deviceName, "Lounge") == 0; }));
    EXPECT_STREQ(TheZephonUserData().ipAddress, "10.0.2.15");
    EXPECT_EQ(TheZephonUserData().apMode, 1u);
    EXPECT_TRUE(receiver.Connected());

    ASSERT_EQ(VirnDisconnect(record), 0);
    EXPECT_TRUE(Eventually([&] { return !receiver.Connected(); }));
}

TEST_F(VirnClientTest, ALinkThatGetsNoAnswerFailsWithItsText) {
    VirnReceiverConfig config;
    config.name = "Mute";
    config.mac[5] = 0x32;
    config.answerLink = false;
    VirnReceiver receiver;
    ASSERT_TRUE(receiver.Start(config));
    ASSERT_EQ(VirnInitialize(), 0);
    const ZephonReceiverListRecord* record = ScanFor("Mute");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(VirnConnect(record, 1), -1);
    EXPECT_STREQ(TheZephonUserData().lastError, "Link Request failed with Response: Success");
    EXPECT_FALSE(receiver.Connected());
}

TEST_F(VirnClientTest, UnknownReceiversAndAMissingLibraryFail) {
    ZephonReceiverListRecord stranger = {};
    stranger.mac[0] = 0xEE;
    EXPECT_EQ(VirnConnect(&stranger, 1), -1);
    EXPECT_STREQ(TheZephonUserData().lastError, "In Connect - UnKnown Device!");
    EXPECT_EQ(VirnDisconnect(&stranger), -1);
    EXPECT_EQ(VirnConnect(nullptr, 1), -1);

    // A library without the calls the client makes is no library.
    SetDllDirectoryA((OutDir() + "\\..\\sdk\\wireless\\tests\\virn-partial").c_str());
    EXPECT_EQ(VirnInitialize(), -1);
    EXPECT_STREQ(TheZephonUserData().lastError, "Loading VIRN dll failed!");
    EXPECT_EQ(TheZephonUserData().initialised, 0u);
}
