// The library as installed, created through COM, against a card host that
// runs the real driver: the card found, named and versioned as installed.
#include "transport/kstransport.h"

#include "LxAudio.h"
#include "LxDevice.h"
#include "hosts_card.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks the library through its COM interfaces, from creating the device object down to single
// card instances, and compares the answers with fixed expectations and with the registry. The
// fixture gives every test its own COM apartment, opened before the body and closed after it, so a
// test has to release its interfaces before it returns. The tests share no objects: each creates a
// device, asks it for a category by GUID and takes instances from that category by index.
class InstalledDriverTest : public ::testing::Test {
protected:
    // SUCCEEDED also accepts S_FALSE, which COM returns when the thread is already initialized and
    // which needs a matching CoUninitialize just the same.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(InstalledDriverTest, InstanceZeroIsTheCardWithItsInstalledDriver) {
    // The clock starts before CoCreateInstance, so loading the library counts too. The time is
    // only recorded and printed; no limit is checked.
    auto start = std::chrono::steady_clock::now();
    ILxDevice* device = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                               reinterpret_cast<void**>(&device)),
              S_OK);
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("ms_to_instance_0", static_cast<int>(elapsed.count()));
    std::printf("from CoCreateInstance to instance 0 with its monitors: %lld ms\n",
                static_cast<long long>(elapsed.count()));

    LxDevicePathRecord record{};
    ExpectTheHostsCard(instance, &record);
    char text[1024] = "";
    EXPECT_EQ(instance->GetDriverVersion(text), S_OK);
    EXPECT_STREQ(text, "7.12.8.1794");
    EXPECT_EQ(device->GetSDKVersion(text), S_OK);
    EXPECT_STREQ(text, "1.0.0.31");

    // No USB audio device on this machine.
    ILxDeviceCategory* usb = nullptr;
    // A category without devices is still handed out with S_OK; its emptiness shows only in the
    // count.
    ASSERT_EQ(device->QueryInterface(LxGuid("b745305a-bd1e-4084-b7c4-f67b93155ba7"), reinterpret_cast<void**>(&usb)),
              S_OK);
    // Starting at -1 makes a call that returns S_OK without writing the count fail the check for
    // 0.
    int count = -1;
    EXPECT_EQ(usb->GetInstanceCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(usb->Release(), 0u);

    // Each object must reach a count of zero while the one it came from is still held, so a
    // reference left behind at any level shows up here.
    EXPECT_EQ(instance->Release(), 0u);
    EXPECT_EQ(category->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
}

// The installation names the card's topology interface, so the XP mixer is
// named before it opens the card's mixer, by the name the system's mixer list
// gives the card (its driver description, cut at 31 characters).
TEST_F(InstalledDriverTest, TheXPMixerIsNamedByTheInstallationBeforeItOpens) {
    ILxDevice* device = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                               reinterpret_cast<void**>(&device)),
              S_OK);
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    ILxAudio* audio = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    ILxMixer* hub = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxMixer, reinterpret_cast<void**>(&hub)), S_OK);
    ILxXPMixer* xp = nullptr;
    ASSERT_EQ(hub->QueryInterface(IID_ILxXPMixer, reinterpret_cast<void**>(&xp)), S_OK);

    char description[256] = "";
    DWORD size = sizeof(description);
    // RRF_RT_REG_SZ makes the read fail for a value that is not a string, and RegGetValueA ensures
    // the text is null-terminated.
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE,
                           "System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000",
                           "DriverDesc", RRF_RT_REG_SZ, nullptr, description, &size),
              ERROR_SUCCESS);
    char name[256] = "";
    EXPECT_EQ(xp->GetMixerName(name), S_OK);
    // A description of 40 characters is expected back as its first 31, while one of 31 or fewer is
    // expected whole, since substr stops at the end of the string.
    EXPECT_EQ(std::string(name), std::string(description).substr(0, 31));
    ASSERT_EQ(xp->Open(nullptr, nullptr), S_OK);
    EXPECT_EQ(xp->Close(), S_OK);

    // Goes from the innermost interface back to the device, the reverse of the order they were
    // obtained in.
    for (IUnknown* object : std::vector<IUnknown*>{xp, hub, audio, instance, category, device}) {
        object->Release();
    }
}

// The installed card's converter filter follows its analog filter in the
// audio category, and is the one device of the converter's own category.
TEST_F(InstalledDriverTest, TheAudioCategoryListsTheAnalogFilterThenTheConverterFilter) {
    ILxDevice* device = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                               reinterpret_cast<void**>(&device)),
              S_OK);
    struct Case {
        GUID category;
        std::vector<std::string> filters;
    } cases[] = {
        {LXCATEGORY_LxAudio, {"\\aa_topology", "\\cp_topology"}},
        {KSPROPSETID_LxConverter, {"\\cp_topology"}},
    };
    for (const Case& c : cases) {
        ILxDeviceCategory* category = nullptr;
        ASSERT_EQ(device->QueryInterface(c.category, reinterpret_cast<void**>(&category)), S_OK);
        int count = -1;
        EXPECT_EQ(category->GetInstanceCount(&count), S_OK);
        // This must stop the test on a mismatch, because the loop below indexes the expected
        // filters with the reported count.
        ASSERT_EQ(count, static_cast<int>(c.filters.size()));
        for (int i = 0; i < count; ++i) {
            ILxDeviceInstance* instance = nullptr;
            ASSERT_EQ(category->GetInstance(i, &instance), S_OK);
            LxDevicePathRecord record{};
            ASSERT_EQ(instance->GetDeviceInterfaceDetail(&record), S_OK);
            std::string path = record.DevicePath;
            const std::string& filter = c.filters[i];
            // An ends-with test. The size comparison comes first because the subtraction would
            // wrap for a shorter path. With the 12 characters of "\aa_topology", a path of 40 is
            // compared from position 28.
            EXPECT_TRUE(path.size() > filter.size() &&
                        path.compare(path.size() - filter.size(), filter.size(), filter) == 0)
                << i << ": " << path;
            char text[1024] = "";
            EXPECT_EQ(instance->GetHardwareId(text), S_OK);
            // Searching backwards from position 0 can match only at the start, so 0 means the text
            // begins with this prefix; whatever follows the last backslash is left open.
            EXPECT_EQ(std::string(text).rfind("PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\", 0), 0u) << text;
            EXPECT_EQ(instance->Release(), 0u);
        }
        EXPECT_EQ(category->Release(), 0u);
    }
    EXPECT_EQ(device->Release(), 0u);
}

}  // namespace
