// What an instance does on the systems the library tells apart: this program
// runs itself again under Wine's version settings for XP and Vista.
#include "fakecardhost.h"
#include "device/lxdevice.h"
#include "identification/identification.h"
#include "transport/kstransport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr char kPath[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
constexpr char kChildVariable[] = "TIVEOX_OSCLASS_CHILD";
constexpr char kAppDefaults[] = "Software\\Wine\\AppDefaults\\lxsdk_osclass_test.exe";

// In the child: the instance's event registrations and 3D capability on
// this system. Exits 0 when they are what the class calls for.
int RunChild(int expected) {
    CFakeCardHost host;
    std::mutex lock;
    std::vector<LxDriverEventRecord> events;
    host.AddInterface(KSCATEGORY_TOPOLOGY, kPath, "PCI\\VEN_1B00&DEV_7319\\4&1&0");
    host.SetIoctlHandler([&](CFakeCardHost::Ioctl& r) -> int32_t {
        KSPROPERTY p;
        std::memcpy(&p, r.input.data(), sizeof(p));
        if (!IsEqualGUID(p.Set, KSPROPSETID_LxAudio)) {
            return kStatusInvalidParameter;
        }
        if (p.Id == KSPROPERTY_LXAUDIO_EVENT) {
            std::lock_guard<std::mutex> guard(lock);
            events.emplace_back();
            std::memcpy(&events.back(), r.output.data(), sizeof(LxDriverEventRecord));
            return 0;
        }
        return p.Id == 1 || p.Id == 104 || p.Id == 107 ? 0 : kStatusInvalidParameter;
    });
    win::UseCardHost(host.Settings());
    int failures = 0;
    auto check = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::printf("osclass child: %s\n", what);
            ++failures;
        }
    };
    check(GetOSVersionClass() == expected, "the system's class");
    auto* device = new CLxDevice;
    device->AddRef();
    ILxDeviceCategory* category = nullptr;
    ILxDeviceInstance* instance = nullptr;
    device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category));
    if (category != nullptr && category->GetInstance(0, &instance) == S_OK) {
        char capability[32] = "";
        instance->Get3DCapability(capability);
        check(std::string(capability) == (expected == 6 ? "Orbel3D DS3D EAX2.0" : "Orbel3D DS3D"), capability);
        {
            std::lock_guard<std::mutex> guard(lock);
            check(events.size() == (expected == 7 ? 3u : 2u), "the number of driver events");
            check(expected != 7 || (events[0].dwClass == 2 && events[0].dwCode == 3),
                  "the speaker-configuration key first");
        }
        instance->Release();
    } else {
        check(false, "instance 0");
    }
    if (category != nullptr) {
        category->Release();
    }
    device->Release();
    return failures == 0 ? 0 : 1;
}

// Runs before the test main when this program is the child.
struct ChildMode {
    ChildMode() {
        if (const char* expected = std::getenv(kChildVariable)) {
            std::fflush(stdout);
            ExitProcess(RunChild(std::atoi(expected)));
        }
    }
} g_childMode;

DWORD RunAs(const char* version, int expected) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kAppDefaults, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return 100;
    }
    RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>(std::strlen(version) + 1));
    RegCloseKey(key);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof(self));
    SetEnvironmentVariableA(kChildVariable, std::to_string(expected).c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::string command = std::string("\"") + self + "\"";
    DWORD code = 101;
    if (CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &code);
        } else {
            TerminateProcess(process.hProcess, 102);
            code = 102;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    SetEnvironmentVariableA(kChildVariable, nullptr);
    RegDeleteKeyA(HKEY_CURRENT_USER, kAppDefaults);
    return code;
}

TEST(OsClassTest, VistaAddsTheSpeakerMonitorAndXpNamesEax) {
    EXPECT_EQ(RunAs("vista", 7), 0u);
    EXPECT_EQ(RunAs("winxp64", 6), 0u);
    EXPECT_EQ(RunAs("win7", 20), 0u);
}

}  // namespace
