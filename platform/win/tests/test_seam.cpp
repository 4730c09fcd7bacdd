// Tests of the seam against an in-process card host.
#include "fakecardhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace {

// {DDA54A40-1E4C-11D1-A050-405705C10000}
constexpr GUID kTopology = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
// {E9D34A80-1E4C-11D1-A050-405705C10000} (render)
constexpr GUID kRender = {0xE9D34A80, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};

constexpr char kAnalog[] = "\\\\?\\pci#ven_1102&dev_0007#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
constexpr char kDigital[] = "\\\\?\\pci#ven_1102&dev_0007#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\ab_topology";
constexpr char kWave[] = "\\\\?\\pci#ven_1102&dev_0007#4&1&0#{e9d34a80-1e4c-11d1-a050-405705c10000}\\aa_wave";
constexpr char kInstance[] = "PCI\\VEN_1102&DEV_0007&SUBSYS_00401102&REV_01\\4&1&0";

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr DWORD kEchoCode = 0x222080;

struct InterfaceFound {
    std::string path;
    std::string instanceId;
    DWORD detailBytes;
};

std::vector<InterfaceFound> ListTopology() {
    std::vector<InterfaceFound> found;
    HDEVINFO set = win::SetupDiGetClassDevsA(&kTopology, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; win::SetupDiEnumDeviceInterfaces(set, nullptr, &kTopology, i, &data); ++i) {
        DWORD required = 0;
        EXPECT_FALSE(win::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<BYTE> block(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
        detail->cbSize = sizeof(*detail);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        EXPECT_TRUE(win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, &device));
        char id[512];
        EXPECT_TRUE(win::SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof(id), nullptr));
        found.push_back({detail->DevicePath, id, required});
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(win::SetupDiDestroyDeviceInfoList(set));
    return found;
}

class SeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.AddInterface(kTopology, kAnalog, kInstance);
        host.AddInterface(kRender, kWave, kInstance);
        host.AddInterface(kTopology, kDigital, kInstance);
        // Echo: the answer is the output buffer as sent, followed by the input.
        host.SetIoctlHandler([](CFakeCardHost::Ioctl& r) {
            if (r.code != kEchoCode) {
                return kStatusInvalidParameter;
            }
            std::vector<BYTE> answer = r.output;
            answer.insert(answer.end(), r.input.begin(), r.input.end());
            answer.resize(r.output.size());
            r.output = answer;
            return 0;
        });
        win::UseCardHost(host.Settings());
    }

    HANDLE Open(const char* path) {
        return win::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    }

    CFakeCardHost host;
};

TEST_F(SeamTest, EnumeratesTheHostsInterfacesOfACategoryOverOneConnection) {
    auto found = ListTopology();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, kAnalog);
    EXPECT_EQ(found[1].path, kDigital);
    EXPECT_EQ(found[0].instanceId, kInstance);
    EXPECT_EQ(found[0].detailBytes, 4 + std::strlen(kAnalog) + 1);

    ListTopology();
    EXPECT_EQ(host.HelloCount(), 1);
}

TEST_F(SeamTest, DetailQueriesFollowTheSystemsBufferRules) {
    HDEVINFO set = win::SetupDiGetClassDevsA(&kTopology, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(win::SetupDiEnumDeviceInterfaces(set, nullptr, &kTopology, 0, &data));
    BYTE block[64];
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
    detail->cbSize = 5;
    EXPECT_FALSE(win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(block), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    detail->cbSize = sizeof(*detail);
    EXPECT_FALSE(win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(block), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(win::SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(win::SetupDiEnumDeviceInterfaces(set, nullptr, &kTopology, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(SeamTest, EnumeratorNarrowsTheSetToOneDevice) {
    HDEVINFO set = win::SetupDiGetClassDevsA(&kTopology, "PCI\\VEN_FFFF", nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    EXPECT_FALSE(win::SetupDiEnumDeviceInterfaces(set, nullptr, &kTopology, 0, &data));
    win::SetupDiDestroyDeviceInfoList(set);
    set = win::SetupDiGetClassDevsA(&kTopology, kInstance, nullptr, DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(win::SetupDiEnumDeviceInterfaces(set, nullptr, &kTopology, 1, &data));
    win::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SeamTest, DeviceControlCarriesBothBuffersAndTheAnswer) {
    HANDLE h = Open(kAnalog);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(host.OpenHandleCount(), 1);

    BYTE in[3] = {7, 8, 9};
    BYTE out[6] = {1, 2, 3, 0, 0, 0};  // a property SET's value travels in here
    DWORD returned = 99;
    ASSERT_TRUE(win::DeviceIoControl(h, kEchoCode, in, sizeof(in), out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(returned, sizeof(out));
    const BYTE expected[6] = {1, 2, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kAnalog);
    EXPECT_EQ(requests[0].input, std::vector<BYTE>(in, in + 3));

    EXPECT_FALSE(win::DeviceIoControl(h, 0x2F0003, in, sizeof(in), out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    OVERLAPPED overlapped{};
    EXPECT_FALSE(win::DeviceIoControl(h, kEchoCode, in, sizeof(in), out, sizeof(out), &returned, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    EXPECT_TRUE(win::CloseHandle(h));
    EXPECT_EQ(host.OpenHandleCount(), 0);
}

TEST_F(SeamTest, AnUnknownDevicePathDoesNotOpen) {
    EXPECT_EQ(Open("\\\\?\\pci#nothing\\aa_topology"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SeamTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
    HANDLE h = Open(kAnalog);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                DWORD tag = t * 1000 + i;
                DWORD in = 0;
                DWORD out[2] = {tag, 0};
                DWORD returned = 0;
                if (!win::DeviceIoControl(h, kEchoCode, &in, sizeof(in), out, sizeof(out), &returned, nullptr) ||
                    out[0] != tag || returned != sizeof(out)) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(host.HelloCount(), 1);
    win::CloseHandle(h);
}

// The host may answer in any order: each answer finds its request by its
// sequence number, and a held request does not hold up the others.
TEST_F(SeamTest, AnswersOutOfOrderReachTheirOwnRequests) {
    HANDLE h = Open(kAnalog);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    host.HoldRequests([](const CFakeCardHost::Ioctl& r) { return r.output.size() == 2 * sizeof(DWORD); });
    constexpr int kHeld = 3;
    std::atomic<DWORD> answers[kHeld] = {};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kHeld; ++t) {
        threads.emplace_back([&, t] {
            DWORD out[2] = {DWORD(100 + t), 0};
            DWORD returned = 0;
            if (!win::DeviceIoControl(h, kEchoCode, nullptr, 0, out, sizeof(out), &returned, nullptr)) {
                ++failures;
            }
            answers[t] = out[0];
        });
        ASSERT_TRUE(host.WaitHeld(t + 1, 10000));
    }
    DWORD single = 7;
    DWORD returned = 0;
    ASSERT_TRUE(win::DeviceIoControl(h, kEchoCode, nullptr, 0, &single, sizeof(single), &returned, nullptr));
    EXPECT_EQ(single, 7u);
    EXPECT_EQ(answers[0].load() + answers[1].load() + answers[2].load(), 0u) << "answered while held";

    host.AnswerHeld({2, 0});
    threads[2].join();
    threads[0].join();
    EXPECT_EQ(answers[2], 102u);
    EXPECT_EQ(answers[0], 100u);
    EXPECT_EQ(answers[1], 0u);
    host.AnswerHeld({0});
    threads[1].join();
    EXPECT_EQ(answers[1], 101u);
    EXPECT_EQ(failures.load(), 0);
    win::CloseHandle(h);
}

TEST_F(SeamTest, ABlockTheHostMapsIsSharedWithThisProcess) {
    // Past the first 64 KiB and off the allocation grain, as pool blocks are.
    constexpr uint64_t kOffset = 0x12340;
    host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) {
        uint64_t address = host.MapToClient(7, kOffset, 4096);
        r.output.assign(reinterpret_cast<BYTE*>(&address), reinterpret_cast<BYTE*>(&address) + sizeof(address));
        return address != 0 ? 0 : kStatusInvalidParameter;
    });
    HANDLE h = Open(kAnalog);
    uint64_t address = 0;
    DWORD returned = 0;
    ASSERT_TRUE(win::DeviceIoControl(h, kEchoCode, nullptr, 0, &address, sizeof(address), &returned, nullptr));
    ASSERT_NE(address, 0u);

    const char text[] = "written by the host after the map";
    host.WriteArena(kOffset, text, sizeof(text));
    EXPECT_STREQ(reinterpret_cast<const char*>(address), text);
    win::CloseHandle(h);
}

TEST_F(SeamTest, TheHostSetsOnlyEventsRegisteredWithTheSeam) {
    HANDLE registered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(win::RegisterEventHandle(registered));

    ListTopology();  // the host speaks to a connected client only
    host.SignalEvent(reinterpret_cast<uint64_t>(other));
    host.SignalEvent(reinterpret_cast<uint64_t>(registered));
    ASSERT_EQ(WaitForSingleObject(registered, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(other, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Closing ends the registration, even when the value is handed out again.
    const uint64_t oldValue = reinterpret_cast<uint64_t>(registered);
    EXPECT_TRUE(win::CloseHandle(registered));
    HANDLE reused = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE marker = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(win::RegisterEventHandle(marker));
    host.SignalEvent(oldValue);
    host.SignalEvent(reinterpret_cast<uint64_t>(marker));
    ASSERT_EQ(WaitForSingleObject(marker, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(reused, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    win::CloseHandle(reused);
    win::CloseHandle(marker);
    win::CloseHandle(other);
}

TEST_F(SeamTest, RequestsFailWhenTheHostGoesAway) {
    auto second = std::make_unique<CFakeCardHost>();
    second->AddInterface(kTopology, kAnalog, kInstance);
    second->SetIoctlHandler([](CFakeCardHost::Ioctl&) { return 0; });
    win::UseCardHost(second->Settings());
    HANDLE h = Open(kAnalog);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    second.reset();

    DWORD out = 0;
    DWORD returned = 0;
    EXPECT_FALSE(win::DeviceIoControl(h, kEchoCode, nullptr, 0, &out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(win::CloseHandle(h));
    EXPECT_TRUE(ListTopology().empty());
}

TEST_F(SeamTest, OtherFilesAndHandlesAreTheSystems) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof(temp), temp);
    std::string path = std::string(temp) + "tiveox-seam-plain.txt";
    HANDLE h =
        win::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_TRUE(win::CloseHandle(h));
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(host.OpenHandleCount(), 0);
}

// Without a card host the machine simply has no card: empty sets, device
// paths that do not open, and nothing else fails.
struct NoHostCase {
    const char* name;
    int refusedHellos;
    std::function<win::CardHostSettings(CFakeCardHost&)> settings;
};

class NoHostTest : public ::testing::TestWithParam<NoHostCase> {};

TEST_P(NoHostTest, TheMachineHasNoCard) {
    CFakeCardHost host;
    host.AddInterface(kTopology, kAnalog, kInstance);
    win::UseCardHost(GetParam().settings(host));
    EXPECT_TRUE(ListTopology().empty());
    HANDLE h = win::CreateFileA(kAnalog, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host.HelloCount(), 0);
    EXPECT_EQ(host.RefusedCount(), GetParam().refusedHellos);
}

INSTANTIATE_TEST_SUITE_P(Seam, NoHostTest,
                         ::testing::Values(NoHostCase{"WrongSecret", 2,
                                                      [](CFakeCardHost& h) {
                                                          auto s = h.Settings();
                                                          s.secretFile = h.WriteWrongSecretFile();
                                                          return s;
                                                      }},
                                           NoHostCase{"NoSecretFile", 0,
                                                      [](CFakeCardHost& h) {
                                                          auto s = h.Settings();
                                                          s.secretFile += ".missing";
                                                          return s;
                                                      }},
                                           NoHostCase{"NoPortFile", 0,
                                                      [](CFakeCardHost& h) {
                                                          auto s = h.Settings();
                                                          s.portFile += ".missing";
                                                          return s;
                                                      }},
                                           NoHostCase{"NothingListens", 0,
                                                      [](CFakeCardHost& h) {
                                                          auto s = h.Settings();
                                                          s.port = 1;  // a privileged port no test host listens on
                                                          return s;
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SeamSettingsTest, ReadsTheInstallationsValues) {
    const std::string key = "Software\\TiveoX\\SeamTest\\" + std::to_string(GetCurrentProcessId());
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    win::CardHostSettings settings;
    EXPECT_EQ(win::ReadCardHostSettings(HKEY_CURRENT_USER, key.c_str(), &settings), ERROR_FILE_NOT_FOUND);

    const char secret[] = "Z:\\run\\cardhost\\secret";
    const char portFile[] = "Z:\\run\\cardhost\\port";
    DWORD port = 0;
    RegSetValueExA(h, "SecretFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(secret), sizeof(secret));
    RegSetValueExA(h, "PortFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(portFile), sizeof(portFile));
    RegSetValueExA(h, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof(port));
    ASSERT_EQ(win::ReadCardHostSettings(HKEY_CURRENT_USER, key.c_str(), &settings), ERROR_SUCCESS);
    EXPECT_EQ(settings.address, "127.0.0.1");
    EXPECT_EQ(settings.port, 0u);
    EXPECT_EQ(settings.portFile, portFile);
    EXPECT_EQ(settings.secretFile, secret);

    const char address[] = "127.0.0.2";
    port = 40123;
    RegSetValueExA(h, "Address", 0, REG_SZ, reinterpret_cast<const BYTE*>(address), sizeof(address));
    RegSetValueExA(h, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof(port));
    ASSERT_EQ(win::ReadCardHostSettings(HKEY_CURRENT_USER, key.c_str(), &settings), ERROR_SUCCESS);
    EXPECT_EQ(settings.address, address);
    EXPECT_EQ(settings.port, 40123u);
    RegCloseKey(h);
    RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace
