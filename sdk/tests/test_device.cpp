// The root object, its categories and instances against a driver in the test.
#include "fakecardhost.h"
#include "device/devicetree.h"
#include "device/lxdevice.h"
#include "identification/identification.h"
#include "transport/kstransport.h"

#include "LxAudio.h"
#include "LxDevice.h"
#include "driverhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Most tests ask the root device for a category, the category for an instance and the instance for
// facts about the hardware, while the fixture's Driver answers from plain fields. A filter counts
// for a category when it answers a property set of that category, which the map from path to set
// decides. The USB fixture adds a tree of device nodes, so rows can also come from product ids.
// Other tests call the naming, DirectX probe, file version and id parsing functions directly with
// tables of inputs. A category is cached only while it is held, so the tests watch reference
// counts closely.
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr DWORD kIoctlGetHcdDriverKeyName = 0x220424;
constexpr char kCard[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}";
// The same device as kCard in the other notation: the interface path writes # where the instance
// id has a backslash.
constexpr char kInstance[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1&0";

constexpr GUID kPci0 = {0x695BB157, 0x938F, 0x4DF0, {0xB0, 0xC3, 0xF0, 0x98, 0x92, 0xE8, 0x5F, 0x12}};
constexpr GUID kPci3 = {0xF048A425, 0xD1F0, 0x4E1B, {0xAA, 0xDE, 0x22, 0xC4, 0x37, 0x49, 0x18, 0xF0}};
constexpr GUID kUsb104 = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr GUID kUsb1 = {0xB745305A, 0xBD1E, 0x4084, {0xB7, 0xC4, 0xF6, 0x7B, 0x93, 0x15, 0x5B, 0xA7}};
constexpr GUID kZephon0 = {0xE5E2024A, 0x84FE, 0x4230, {0x85, 0xA1, 0xA6, 0x2A, 0x55, 0xB8, 0xE5, 0x71}};
constexpr GUID kZephon1 = {0x0204EB61, 0xB962, 0x4421, {0xB6, 0xB9, 0x8E, 0x0F, 0x23, 0x56, 0xA9, 0x9C}};
constexpr GUID kConnection = {0xEC98A204, 0x5018, 0x44C9, {0x90, 0xB2, 0x81, 0x4C, 0x8D, 0x76, 0xEF, 0x8C}};
// Matches no category, which gives E_FAIL, whereas kConnection gives E_NOINTERFACE. The routing
// test keeps the two results apart.
constexpr GUID kUnknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

std::string Filter(const char* reference) {
    return std::string(kCard) + "\\" + reference;
}

// The card's driver as the device library sees it: property 1 on the filters
// that answer a set, the S/PDIF masks, version texts, the GPIO state, the
// named-value store and event registrations.
class DeviceTest : public ::testing::Test {
protected:
    // The two filters answer different property sets but share one instance id, so they are two
    // interfaces of one card. The handler is in place before the device is created, so no request
    // can miss it.
    void SetUp() override {
        AddFilter("aa_topology", KSPROPSETID_LxAudio);
        AddFilter("cp_topology", KSPROPSETID_LxConverter);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        device = new CLxDevice;
        // The object is created with a count of zero. This reference is the fixture's own, and
        // TearDown gives it back.
        device->AddRef();
    }

    void TearDown() override {
        // A test that releases the device itself must set the pointer to null, or it would be
        // released twice.
        if (device != nullptr) {
            // Zero means that the test left no reference to the device behind.
            EXPECT_EQ(device->Release(), 0u);
        }
        CoUninitialize();
    }

    void AddFilter(const std::string& reference, const GUID& answers) {
        AddFilterAt(Filter(reference.c_str()), answers);
    }
    // Lists the path as a topology interface of the given instance and records the one property
    // set it answers. A second call with the same path replaces the recorded set.
    void AddFilterAt(const std::string& path, const GUID& answers, const char* instanceId = kInstance) {
        host.AddInterface(KSCATEGORY_TOPOLOGY, path, instanceId);
        std::lock_guard<std::mutex> guard(m_lock);
        m_answers[path] = answers;
    }

    // A host controller that reports its driver key, as the USB stack's do.
    int32_t HostController(CFakeCardHost::Ioctl& r) {
        // Eight bytes is the least a caller may offer, enough for the length field and the start
        // of the name.
        if (r.code != kIoctlGetHcdDriverKeyName || r.output.size() < 8) {
            return kStatusInvalidParameter;
        }
        std::wstring name = hostControllerKey;
        // The length covers the length field, the name and its null. With two-byte characters the
        // default key of 43 characters gives 4 + 44 * 2 = 92.
        ULONG actual = static_cast<ULONG>(sizeof(ULONG) + (name.size() + 1) * sizeof(wchar_t));
        std::vector<BYTE> answer(actual, 0);
        std::memcpy(answer.data(), &actual, sizeof(actual));
        std::memcpy(answer.data() + sizeof(ULONG), name.c_str(), name.size() * sizeof(wchar_t));
        // The answer is cut or padded to the caller's buffer, but the length field keeps the full
        // size. A caller that offers 8 bytes still learns that it needs 92.
        answer.resize(r.output.size());
        r.output = answer;
        return 0;
    }

    int32_t Driver(CFakeCardHost::Ioctl& r) {
        // Host controllers are told apart by path and handled first, because their requests are
        // not property requests and would fail the checks below.
        if (r.path.compare(0, 7, "\\\\.\\HCD") == 0) {
            return HostController(r);
        }
        KSPROPERTY property;
        if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(property)) {
            return kStatusInvalidParameter;
        }
        std::memcpy(&property, r.input.data(), sizeof(property));
        std::lock_guard<std::mutex> guard(m_lock);
        auto answers = m_answers.find(r.path);
        // A path answers a single set, and a request for another set fails as it would on a filter
        // that does not know it. This is how the library can tell which filters belong to which
        // category.
        if (answers == m_answers.end() || !IsEqualGUID(answers->second, property.Set)) {
            return kStatusInvalidParameter;
        }
        bool get = property.Flags == KSPROPERTY_TYPE_GET;
        switch (property.Id) {
        case 1: {
            if (!get || r.output.size() != 12) {
                return kStatusInvalidParameter;
            }
            // The vendor sits at offset 0, the device at 2 and the model code at 8, and the bytes
            // from 4 to 7 stay zero.
            BYTE info[12] = {};
            std::memcpy(info, &vendorId, 2);
            std::memcpy(info + 2, &deviceId, 2);
            std::memcpy(info + 8, &model, 4);
            r.output.assign(info, info + 12);
            return 0;
        }
        case 2:
            if (!get || r.output.size() != 12) {
                return kStatusInvalidParameter;
            }
            r.output.assign(12, 0);
            r.output[1] = spdifMask1;
            return 0;
        case 48:
            // The record is a 4-byte selector followed by 64 bytes of text.
            if (r.output.size() != 68) {
                return kStatusInvalidParameter;
            }
            if (!get) {
                // Reading a text takes two requests: a set that stores the selector, then a get
                // that returns the text for it. The selector in the get's own record is not looked
                // at.
                std::memcpy(&m_versionSelector, r.output.data(), 4);
                return 0;
            }
            // Checking first matters because the index operator of a map would insert an empty
            // text for an unknown selector and turn a refusal into a success.
            if (versionTexts.count(m_versionSelector) == 0) {
                return kStatusInvalidParameter;
            }
            // The whole text area is cleared first, so the copied text ends in a null as long as
            // it is shorter than 64 bytes.
            std::memset(r.output.data() + 4, 0, 64);
            std::memcpy(r.output.data() + 4, versionTexts[m_versionSelector].c_str(),
                        versionTexts[m_versionSelector].size());
            return 0;
        case 107:
            if (!get || !answers107 || r.output.size() != 4) {
                return kStatusInvalidParameter;
            }
            std::memcpy(r.output.data(), &state107, 4);
            return 0;
        case 106: {
            LxNamedValueRecord named;
            if (r.output.size() != sizeof(named)) {
                return kStatusInvalidParameter;
            }
            std::memcpy(&named, r.output.data(), sizeof(named));
            if (!get) {
                // Any set remembers its name, because the following get looks up this name and not
                // the one in its own record.
                m_lastName = named.szName;
                // The value 0xFFFFFFFF only selects a name for the next get and stores nothing, so
                // reading a value does not overwrite it.
                if (named.dwValue != 0xFFFFFFFF) {
                    values[named.szName] = named.dwValue;
                }
                return 0;
            }
            auto value = values.find(m_lastName);
            // A name that was never stored is refused, so the library also meets the case of an
            // empty store.
            if (value == values.end()) {
                return kStatusInvalidParameter;
            }
            named.dwValue = value->second;
            std::memcpy(r.output.data(), &named, sizeof(named));
            return 0;
        }
        case 109: {
            LxDriverEventRecord event;
            if (get || r.output.size() != sizeof(event)) {
                return kStatusInvalidParameter;
            }
            std::memcpy(&event, r.output.data(), sizeof(event));
            // Registrations and unregistrations share this list in order of arrival, and the tests
            // rely on the positions.
            events.push_back(event);
            return 0;
        }
        default:
            return kStatusInvalidParameter;
        }
    }

    std::vector<LxDriverEventRecord> Events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return events;
    }

    // The caller owns the returned reference and must release it. The check is an EXPECT because
    // ASSERT macros need a function that returns void, so after a failure the test goes on with
    // whatever pointer was set.
    ILxDeviceCategory* Category(const GUID& guid) {
        ILxDeviceCategory* category = nullptr;
        EXPECT_EQ(device->QueryInterface(guid, reinterpret_cast<void**>(&category)), S_OK);
        return category;
    }

    CFakeCardHost host;
    CLxDevice* device = nullptr;
    USHORT vendorId = 0x1B00;
    USHORT deviceId = 0x7319;
    ULONG model = 7319;
    BYTE spdifMask1 = 0;
    bool answers107 = true;
    ULONG state107 = 1;
    // Selector 9 is the driver file name the instance reports. There is no entry for 10, which
    // makes GetInfoString10 fail.
    std::map<ULONG, std::string> versionTexts = {{9, "TiveoX.SYS"}, {1, "5.12.1.31"}};
    // The driver's named-value store, which also holds the list of registered windows as InstCount
    // and Inst0 onwards. Tests write it directly to set up a list left by other clients.
    std::map<std::string, ULONG> values;
    std::vector<LxDriverEventRecord> events;
    // Equals the driver key of the host controller node in the USB fixture, so the controller can
    // be found by it.
    std::wstring hostControllerKey = L"{36FC9E60-C465-11CF-8056-444553540000}\\0000";

private:
    std::mutex m_lock;
    std::map<std::string, GUID> m_answers;
    ULONG m_versionSelector = 0;
    std::string m_lastName;
};

TEST_F(DeviceTest, RoutesEachCategoryGuidToOneCachedObjectOfItsKind) {
    // A category can be had even when no device answers for it: kUsb104 succeeds here although the
    // fixture adds no USB filter.
    struct Case {
        GUID guid;
        HRESULT result;
    } cases[] = {
        {kPci0, S_OK},    {KSPROPSETID_LxAudio, S_OK},  {kUsb104, S_OK},    {kUsb1, S_OK},
        {kZephon1, S_OK}, {kConnection, E_NOINTERFACE}, {kUnknown, E_FAIL},
    };
    for (const Case& c : cases) {
        void* first = reinterpret_cast<void*>(1);
        EXPECT_EQ(device->QueryInterface(c.guid, &first), c.result);
        if (c.result != S_OK) {
            EXPECT_EQ(first, nullptr);
            continue;
        }
        void* second = nullptr;
        EXPECT_EQ(device->QueryInterface(c.guid, &second), S_OK);
        // The second query happens while the first reference is held, and it must return the
        // cached object.
        EXPECT_EQ(first, second);
        static_cast<IUnknown*>(second)->Release();
        static_cast<IUnknown*>(first)->Release();
    }
}

TEST_F(DeviceTest, ACategoryAnswersTheGuidsOfItsOwnKindOnly) {
    ILxDeviceCategory* category = Category(kPci0);
    void* other = nullptr;
    EXPECT_EQ(category->QueryInterface(kPci3, &other), S_OK);
    // The GUIDs of one kind lead to the same object, so a query for kPci3 returns the pointer that
    // kPci0 gave.
    EXPECT_EQ(other, category);
    static_cast<IUnknown*>(other)->Release();
    other = reinterpret_cast<void*>(1);
    EXPECT_EQ(category->QueryInterface(kUsb1, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Zero proves that the refused query added no reference.
    EXPECT_EQ(category->Release(), 0u);
}

TEST_F(DeviceTest, TheAudioCategoryListsTheAnalogFilterThenTheConverterFilter) {
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    int count = -1;
    EXPECT_EQ(category->GetInstanceCount(&count), S_OK);
    ASSERT_EQ(count, 2);
    // The order follows the property sets and the order in which SetUp adds the filters, so both
    // have to be kept for these indexes to hold.
    const char* references[] = {"aa_topology", "cp_topology"};
    for (int i = 0; i < 2; ++i) {
        ILxDeviceInstance* instance = nullptr;
        ASSERT_EQ(category->GetInstance(i, &instance), S_OK);
        LxDevicePathRecord record{};
        EXPECT_EQ(instance->GetDeviceInterfaceDetail(&record), S_OK);
        EXPECT_STREQ(record.DevicePath, Filter(references[i]).c_str());
        // The size is 4 for the size field, the length of the path and 1 for its null.
        EXPECT_EQ(record.cbSize, 4 + Filter(references[i]).size() + 1);
        char id[512] = "";
        EXPECT_EQ(instance->GetHardwareId(id), S_OK);
        EXPECT_STREQ(id, kInstance);
        ILxDeviceInstance* again = nullptr;
        EXPECT_EQ(category->GetInstance(i, &again), S_OK);
        EXPECT_EQ(again, instance);
        again->Release();
        // The second pointer was a further reference to the cached instance. Once that is
        // released, this one must be the last.
        EXPECT_EQ(instance->Release(), 0u);
    }
    EXPECT_EQ(category->Release(), 0u);
}

TEST_F(DeviceTest, AFreshCategoryEnumeratesAgainAfterTheFinalRelease) {
    ILxDeviceCategory* category = Category(kPci0);
    int count = -1;
    category->GetInstanceCount(&count);
    EXPECT_EQ(count, 0);
    // The device must forget its cached category at this final release. Otherwise the next query
    // would return an object that is gone, or the old count of 0.
    EXPECT_EQ(category->Release(), 0u);
    AddFilter("xx_topology", kPci0);
    category = Category(kPci0);
    category->GetInstanceCount(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(category->Release(), 0u);
}

TEST_F(DeviceTest, InstancesPastTheCountAndCategoriesWithoutDevicesGiveNothing) {
    // Index 2 is one past the two audio instances and -1 lies below the range. The other two rows
    // ask for index 0 of categories that list nothing.
    struct Case {
        GUID guid;
        int index;
    } cases[] = {{KSPROPSETID_LxAudio, 2}, {KSPROPSETID_LxAudio, -1}, {kZephon0, 0}, {kUsb104, 0}};
    AddFilter("wi_topology", kZephon0);  // answers, but index 0 lists no devices
    for (const Case& c : cases) {
        ILxDeviceCategory* category = Category(c.guid);
        ILxDeviceInstance* instance = reinterpret_cast<ILxDeviceInstance*>(1);
        EXPECT_EQ(category->GetInstance(c.index, &instance), E_FAIL);
        EXPECT_EQ(instance, nullptr);
        category->Release();
    }
}

TEST_F(DeviceTest, ChildrenOutliveTheirParentsWithoutReachingBack) {
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    // Zero while the category is still held shows that a category keeps no counted reference to
    // the device.
    EXPECT_EQ(device->Release(), 0u);
    // Tells TearDown that the device is already released.
    device = nullptr;
    EXPECT_EQ(category->Release(), 0u);
    char name[64] = "";
    // The instance still reaches the driver on its own, with both of its parents gone.
    EXPECT_EQ(instance->GetDriverFileName(name), S_OK);
    EXPECT_STREQ(name, "TiveoX.SYS");
    EXPECT_EQ(instance->Release(), 0u);
}

TEST_F(DeviceTest, IdentifiesTheChipControllerAndDriverFile) {
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    char text[64] = "";
    EXPECT_EQ(instance->GetChipName(text), S_OK);
    EXPECT_STREQ(text, "LXI7319");
    EXPECT_EQ(instance->GetControllerName(text), S_OK);
    EXPECT_STREQ(text, "Quorvel Audio Controller");
    EXPECT_EQ(instance->GetDriverFileName(text), S_OK);
    EXPECT_STREQ(text, "TiveoX.SYS");
    std::strcpy(text, "unchanged");
    EXPECT_EQ(instance->GetInfoString10(text), E_FAIL);  // the analog filter has no selector 10
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(instance->Get3DCapability(text), S_OK);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(std::string(text).rfind("Orbel3D DS3D", 0), 0u);
    instance->Release();
    category->Release();
}

TEST(ChipNameTest, NamesFollowTheModelCodeTable) {
    // The name depends on the vendor and device as well as the model: 7319 is named for device
    // 0x7319 and gives N/A for device 1. For the USB set the low half is a decimal number and the
    // upper bytes are letters, so 0x41420000 + 20000 becomes LX20000 followed by 0x41 and 0x42,
    // that is A and B. The plus flag adds a sign to some models only, and LXI5527 ends in a space.
    struct Case {
        GUID set;
        USHORT vendor;
        USHORT device;
        ULONG model;
        BOOL plus;
        const char* name;
    } cases[] = {
        {KSPROPSETID_LxAudio, 0x1102, 7, 5528, FALSE, "LXI5528A"},
        {KSPROPSETID_LxAudio, 0x1102, 7, 5528, TRUE, "LXI5528A+"},
        {KSPROPSETID_LxAudio, 0x1102, 7, 5527, TRUE, "LXI5527 "},
        {KSPROPSETID_LxAudio, 0x1B00, 2, 12, FALSE, "LXI6177"},
        {KSPROPSETID_LxAudio, 0x1B00, 2, 12, TRUE, "LXI6177+"},
        {KSPROPSETID_LxAudio, 0x1B00, 1, 7319, TRUE, "N/A"},
        {KSPROPSETID_LxAudio, 0x1B00, 0x7319, 7319, TRUE, "LXI7319"},
        {KSPROPSETID_LxAudio, 0x1102, 7, 0, TRUE, "N/A"},
        {KSPROPSETID_LxAudio, 0x1102, 7, 8800, TRUE, "LXI8800+"},
        {kUsb1, 0x4B6E, 1, 0x41000000 + 20000, FALSE, "LX20000A"},
        {kUsb1, 0x4B6E, 1, 0x41420000 + 20000, FALSE, "LX20000AB"},
        {kZephon0, 0, 0, 0, FALSE, "LXI 6182"},
    };
    for (const Case& c : cases) {
        char name[64] = "";
        FormatChipName(c.set, c.vendor, c.device, c.model, c.plus, name, sizeof(name));
        EXPECT_STREQ(name, c.name) << c.model;
    }
}

TEST(ChipNameTest, ControllerNamesFollowTheVendorTable) {
    // A known device gets its own name and an unknown device of a known vendor gets the vendor's
    // general one, as the two 0x10DE rows show. An unknown vendor gives N/A.
    struct Case {
        USHORT vendor;
        USHORT device;
        const char* name;
    } cases[] = {
        {0x1B00, 0x7319, "Quorvel Audio Controller"},
        {0x1039, 0x7012, "SIS 7012 Series Audio Controller"},
        {0x10DE, 0x00DA, "nVidia CK8 Audio Controller"},
        {0x10DE, 0x0001, "nVidia Audio Controller"},
        {0x8086, 0x24C5, "INTEL 82801DB"},
        {0x1234, 0x0001, "N/A"},
    };
    for (const Case& c : cases) {
        char name[64] = "";
        FormatControllerName(c.vendor, c.device, name, sizeof(name));
        EXPECT_STREQ(name, c.name);
    }
    // Eight bytes hold seven characters and the null, so the longer name is cut to fit and still
    // terminated.
    char small[8] = "";
    FormatControllerName(0x1B00, 0, small, sizeof(small));
    EXPECT_STREQ(small, "Quorvel");
}

TEST_F(DeviceTest, AJackEventReachesTheRegisteredWindowAndNothingAfterRelease) {
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    ILxDeviceInstance* instance = nullptr;
    // Creating the instance is what starts the monitors, so the registrations are recorded before
    // any window is registered.
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    auto registered = Events();
    // Power (GPIO state answered) and jack; the speaker monitor runs on Vista only.
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].dwOperation, LX_EVENT_REGISTER);
    // Class and code are packed into one number for the check: class 1 with code 4 is 20, and
    // class 1 with code 3 is 19.
    EXPECT_EQ(registered[0].dwClass * 16 + registered[0].dwCode, 1u * 16 + 4);
    EXPECT_EQ(registered[1].dwClass * 16 + registered[1].dwCode, 1u * 16 + 3);
    NotifyWindow window;
    EXPECT_EQ(instance->RegisterNotifyWindow(window.hwnd), S_OK);
    // Registering the window also writes it to the driver's named-value store, where other clients
    // can find it.
    EXPECT_EQ(values["InstCount"], 1u);
    EXPECT_EQ(values["Inst0"], window.Value());

    host.SignalEvent(registered[1].hEvent);
    auto got = window.Drain(20, MSG_JACK_NOTIFICATION);
    EXPECT_EQ(got, std::vector<WPARAM>{MSG_JACK_NOTIFICATION});
    // The state changes before the event is signalled, so a monitor that reads the state on waking
    // sees the new value.
    state107 = 0;
    host.SignalEvent(registered[0].hEvent);
    got = window.Drain(20, MSG_POWER_NOTIFICATION);
    EXPECT_EQ(got, std::vector<WPARAM>{MSG_POWER_NOTIFICATION});

    EXPECT_EQ(instance->Release(), 0u);
    auto all = Events();
    ASSERT_EQ(all.size(), 4u);
    // The monitors unregister in the order in which they registered, power first and jack second,
    // each with its own handle.
    EXPECT_EQ(all[2].dwOperation, LX_EVENT_UNREGISTER);
    EXPECT_EQ(all[2].hEvent, registered[0].hEvent);
    EXPECT_EQ(all[3].dwOperation, LX_EVENT_UNREGISTER);
    EXPECT_EQ(all[3].hEvent, registered[1].hEvent);
    // The release also takes the window out of the stored list, which leaves the list empty.
    EXPECT_EQ(values["InstCount"], 0u);
    // Signalling a handle after the release must have no effect, so that a window never hears from
    // an instance that is gone.
    host.SignalEvent(registered[1].hEvent);
    EXPECT_TRUE(window.Drain(3).empty());
    category->Release();
}

TEST_F(DeviceTest, WithoutTheGpioStateOnlyTheJackMonitorRuns) {
    answers107 = false;
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    auto registered = Events();
    ASSERT_EQ(registered.size(), 1u);
    // Code 3 is the jack event, so the one registration left is not the power monitor's.
    EXPECT_EQ(registered[0].dwCode, 3u);
    instance->Release();
    category->Release();
}

TEST_F(DeviceTest, RegisteringCompactsTheWindowListAndKeepsAtMostNine) {
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    NotifyWindow first;
    NotifyWindow third;
    NotifyWindow mine;
    // Three stored entries with a dead one in the middle. The live ones move up and the new window
    // goes last: first, third, mine, so the count is 3 again.
    values["InstCount"] = 3;
    values["Inst0"] = first.Value();
    values["Inst1"] = 0x7FFF0001;  // a window that is gone
    values["Inst2"] = third.Value();
    instance->RegisterNotifyWindow(mine.hwnd);
    EXPECT_EQ(values["InstCount"], 3u);
    EXPECT_EQ(values["Inst0"], first.Value());
    EXPECT_EQ(values["Inst1"], third.Value());
    EXPECT_EQ(values["Inst2"], mine.Value());

    // A full list of live windows has nothing to compact, so the new window is not stored and the
    // nine entries stay as they are.
    values["InstCount"] = 9;
    for (int i = 0; i < 9; ++i) {
        values["Inst" + std::to_string(i)] = first.Value();
    }
    instance->RegisterNotifyWindow(mine.hwnd);
    EXPECT_EQ(values["InstCount"], 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(values["Inst" + std::to_string(i)], first.Value());
    }
    // The list now reads first, mine, first. Removing the middle entry moves the last one up,
    // which leaves two entries.
    values["InstCount"] = 3;
    values["Inst1"] = mine.Value();
    instance->Release();  // drops this instance's window from the middle
    EXPECT_EQ(values["InstCount"], 2u);
    EXPECT_EQ(values["Inst0"], first.Value());
    EXPECT_EQ(values["Inst1"], first.Value());
    category->Release();
}

TEST_F(DeviceTest, AConverterWindowMakesANewClientHearOfTheConverterFirst) {
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    // The converter program's top-level window, found by its title.
    HWND converter = CreateWindowExA(0, "STATIC", "ZUD", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    NotifyWindow mine;
    // The converter's window exists in both rows, so the stored EnableConverter value alone
    // decides whether the message is sent.
    struct Case {
        ULONG enable;
        std::vector<WPARAM> got;
    } cases[] = {{1, {MSG_CONVERTER_ON_NOTIFICATION}}, {0, {}}};
    for (const Case& c : cases) {
        values["EnableConverter"] = c.enable;
        instance->RegisterNotifyWindow(mine.hwnd);
        EXPECT_EQ(mine.Drain(1), c.got);
    }
    // The window is found by its title, so one left open could still be found by later tests in
    // this process.
    DestroyWindow(converter);
    instance->Release();
    category->Release();
}

// Stand-in answers for the DirectX component probe: every step passes but
// `failing` (1 to 10 in the order asked, 0 none), and d3d9.dll's version has
// `d3d9Low` as its low half. What was asked is kept, by step and module.
class CStandInDxComponents : public CDxComponents {
public:
    CStandInDxComponents(int failing, DWORD d3d9Low) : m_failing(failing), m_d3d9Low(d3d9Low) {}
    BOOL CreateDirectDraw() override { return Step(1); }
    BOOL QueryDirectDraw2() override { return Step(2); }
    BOOL FindDirectInput() override { return Step(3); }
    BOOL CreatePrimarySurface() override { return Step(4); }
    BOOL QuerySurface3() override { return Step(5); }
    BOOL QuerySurface4() override { return Step(6); }
    BOOL CreateDirectDraw7() override { return Step(7); }
    BOOL LoadModule(const char* name) override {
        asked.push_back(name);
        // The name is stored before the step is worked out, so the first module is step 8, the
        // second 9 and the third 10.
        return Step(7 + int(asked.size()));
    }
    // Reading the version is not a step and cannot fail here. It only adds a name to the list, so
    // a full run has ten steps but four names.
    DWORD FileVersionLow(const char* name) override {
        asked.push_back(name);
        return m_d3d9Low;
    }

    std::vector<int> steps;
    std::vector<std::string> asked;

private:
    BOOL Step(int step) {
        // The failing step is recorded too, so the list ends with the step at which the probe
        // stopped.
        steps.push_back(step);
        return step != m_failing;
    }
    int m_failing;
    DWORD m_d3d9Low;
};

// The probe stops at the first component that fails; its code names the
// version, and 9.0b needs d3d9.dll's low half above 900.
TEST(DirectXProbeTest, TheFirstFailingComponentNamesTheVersion) {
    // The code carries the major version in its high byte and the minor in its low byte, so 0x801
    // reads 8.1, while 0x902 is shown as 9.0b. A failure at step 1 or step 4 gives 0 and the text
    // N/A.
    const struct {
        int failing;
        DWORD d3d9Low;
        DWORD code;
        const char* text;
    } kCases[] = {
        {1, 0, 0, "N/A"},
        {2, 0, 0x100, "DirectX 1.0"},
        {3, 0, 0x200, "DirectX 2.0"},
        {4, 0, 0, "N/A"},
        {5, 0, 0x300, "DirectX 3.0"},
        {6, 0, 0x500, "DirectX 5.0"},
        {7, 0, 0x600, "DirectX 6.0"},
        {8, 0, 0x700, "DirectX 7.0"},
        {9, 0, 0x800, "DirectX 8.0"},
        {10, 0, 0x801, "DirectX 8.1"},
        {0, 900, 0x900, "DirectX 9.0"},
        {0, 901, 0x902, "DirectX 9.0b"},
    };
    // The names in the order asked. The last module appears twice, first for loading and then, in
    // lower case, for reading its version.
    const std::vector<std::string> kModules = {"D3D8.DLL", "dpnhpast.dll", "D3D9.DLL", "d3d9.dll"};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.failing);
        CStandInDxComponents components(c.failing, c.d3d9Low);
        const DWORD code = ProbeDirectXComponents(components);
        EXPECT_EQ(code, c.code);
        char text[32] = "";
        FormatDirectXProbeCode(code, text, sizeof(text));
        EXPECT_STREQ(text, c.text);
        const int last = c.failing != 0 ? c.failing : 10;
        std::vector<int> expected;
        for (int step = 1; step <= last; ++step) {
            expected.push_back(step);
        }
        EXPECT_EQ(components.steps, expected) << "asked past the failing step";
        // Modules are asked for from step 8 on. A failure at step 9 leaves 9 - 7 = 2 names, one at
        // step 7 or earlier leaves none, and a full run leaves all four.
        const size_t modules = c.failing == 0 ? 4 : c.failing > 7 ? size_t(c.failing - 7) : 0;
        EXPECT_EQ(components.asked, std::vector<std::string>(kModules.begin(), kModules.begin() + modules));
    }
}

// Wine's DirectX components, found by the probe itself: every step passes.
TEST(DirectXProbeTest, TheWinePrefixsComponentsAnswerEveryStep) {
    char text[32] = "";
    FormatDirectXProbeCode(ProbeSystemDirectXComponents(), text, sizeof(text));
    EXPECT_STREQ(text, "DirectX 9.0b");
}

TEST(FileVersionTest, RefusesFoldersAndMissingFilesAndLeavesUnversionedFilesAlone) {
    char text[64] = "unchanged";
    EXPECT_FALSE(GetFileVersionText("", text, sizeof(text), TRUE));
    EXPECT_FALSE(GetFileVersionText("C:\\windows", text, sizeof(text), TRUE));
    EXPECT_FALSE(GetFileVersionText("C:\\no such file.dll", text, sizeof(text), TRUE));
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof(self));
    // TRUE means only that the file was found. The test program carries no version text and the
    // buffer keeps its old content, so a caller has to set the buffer beforehand.
    EXPECT_TRUE(GetFileVersionText(self, text, sizeof(text), TRUE));
    EXPECT_STREQ(text, "unchanged");
}

// The machine's USB side: a host controller with its root hub and the
// devices below it, each USB audio device reached through its own topology
// filter when it has one.
class UsbDeviceTest : public DeviceTest {
protected:
    static constexpr char kHub[] = "USB\\ROOT_HUB\\4&2A0B&0";

    // The base fixture runs first and the nodes are added afterwards. Each node names its parent,
    // so the chain runs from the PCI bus to the host controller, then to the hub and the devices
    // below it.
    void SetUp() override {
        DeviceTest::SetUp();
        host.AddDeviceNode({"ACPI\\PNP0A03\\0", "", {}, {}, "pci", "", "PCI bus", ""});
        // This node has the instance id of the card's filters and the driver key under which the
        // registry test writes its values. That joins the card's interface to its installation
        // data.
        host.AddDeviceNode(
            {kInstance, "ACPI\\PNP0A03\\0", {}, {}, "TiveoX", kCardDriverKey, "PCI Multimedia Audio Device", ""});
        host.AddDeviceNode({"PCI\\VEN_8086&DEV_24C2\\3&26&0&E8",
                            "ACPI\\PNP0A03\\0",
                            {},
                            {"PCI\\CC_0C0300"},
                            "usbuhci",
                            "{36FC9E60-C465-11CF-8056-444553540000}\\0000",
                            "USB Universal Host Controller",
                            ""});
        host.AddDeviceNode({kHub,
                            "PCI\\VEN_8086&DEV_24C2\\3&26&0&E8",
                            {},
                            {},
                            "usbhub",
                            "{36FC9E60-C465-11CF-8056-444553540000}\\0001",
                            "USB Root Hub",
                            ""});
        // HCD0 is not added, so a search that gives up at the first number it cannot open would
        // miss this controller.
        host.AddOpenablePath("\\\\.\\HCD1");
    }

    // A USB device under the hub, with the class driver unless told otherwise.
    void AddUsb(const std::string& instanceId, const char* compatible = "USB\\Class_01&SubClass_01",
                const char* service = "usbaudio") {
        // The second compatible id is the same for every device added here, so a test makes a
        // device something other than audio through the first one.
        host.AddDeviceNode({instanceId, kHub, {}, {compatible, "USB\\Class_01"}, service, "", "USB Audio Device", ""});
    }
    // Its topology filter, answering property 1 of `set`.
    void AddUsbFilter(const std::string& instanceId, const GUID& set) {
        // The counter keeps the paths apart. The map of answers is keyed by path, so two filters
        // with one path would overwrite each other.
        std::string path =
            "\\\\?\\usb#" + std::to_string(m_filters++) + "#{dda54a40-1e4c-11d1-a050-405705c10000}\\global";
        // The instance id links the filter to its device node, which must have been added under
        // the same id.
        AddFilterAt(path, set, instanceId.c_str());
    }

    std::vector<std::string> Rows(const GUID& guid) {
        std::vector<std::string> rows;
        ILxDeviceCategory* category = Category(guid);
        // Stays at -1 if the count cannot be read, so the loop does not run and the result is
        // empty.
        int count = -1;
        EXPECT_EQ(category->GetInstanceCount(&count), S_OK);
        for (int i = 0; i < count; ++i) {
            ILxDeviceInstance* instance = nullptr;
            EXPECT_EQ(category->GetInstance(i, &instance), S_OK);
            char id[512] = "";
            instance->GetHardwareId(id);
            rows.push_back(id);
            // Each instance and the category are released before returning, so the next call for
            // the same GUID enumerates afresh.
            instance->Release();
        }
        category->Release();
        return rows;
    }

    static constexpr char kCardDriverKey[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0031";

private:
    int m_filters = 0;
};

constexpr GUID kUsb100 = {0x28002989, 0x7FAF, 0x4540, {0x89, 0x97, 0x9A, 0xF6, 0x9D, 0x8E, 0xD7, 0x08}};
constexpr GUID kUsb105 = {0x8B393854, 0x97A6, 0x4CD4, {0x9E, 0xC7, 0x0C, 0x19, 0x85, 0x94, 0x65, 0xB8}};
constexpr GUID kUsb2 = {0x642E27A4, 0xBACD, 0x4F93, {0x9C, 0x62, 0x04, 0xA2, 0x54, 0xC3, 0x93, 0x79}};
constexpr GUID kUsb3 = {0xDFC7505B, 0x9F5E, 0x4FB3, {0x82, 0xCE, 0xE8, 0x37, 0x2E, 0x25, 0x6E, 0x7D}};

TEST_F(UsbDeviceTest, EachGroupKeepsTheAudioDevicesItsProbeAndProductListSelect) {
    const std::string listed = "USB\\VID_4B6E&PID_0103\\5&1&0&1";     // the maker's, product 259
    const std::string unlisted = "USB\\VID_4B6E&PID_0999\\5&1&0&2";   // the maker's, product not listed
    const std::string silent = "USB\\VID_4B6E&PID_0001\\5&1&0&3";     // listed, no filter answers
    const std::string other = "USB\\VID_1234&PID_0001\\5&1&0&4";      // another maker's, no filter
    const std::string secondSet = "USB\\VID_4B6E&PID_000A\\5&1&0&5";  // group 2's second set
    AddUsb(listed);
    AddUsbFilter(listed, kUsb100);
    AddUsb(unlisted);
    AddUsbFilter(unlisted, kUsb100);
    AddUsb(silent);
    AddUsb(other);
    AddUsb(secondSet);
    AddUsbFilter(secondSet, kUsb105);
    AddUsb("USB\\VID_4B6E&PID_0002\\5&1&0&6", "USB\\Class_03&SubClass_00");  // not an audio device
    AddUsb(listed);                                                          // listed twice: once

    // In this group a filter that answers is enough, so the unlisted product is kept as well, and
    // a device added twice gives one row.
    EXPECT_EQ(Rows(kUsb100), (std::vector<std::string>{listed, unlisted}));
    // This group goes by the product list and needs no filter, so the silent device is kept while
    // the unlisted product and the other maker's device drop out.
    EXPECT_EQ(Rows(kUsb1), (std::vector<std::string>{listed, silent}));
    // The filter answers kUsb105, yet the row appears under kUsb2, because that group accepts
    // either of two sets.
    EXPECT_EQ(Rows(kUsb2), (std::vector<std::string>{secondSet}));
    EXPECT_EQ(Rows(kUsb104), std::vector<std::string>{});
    EXPECT_EQ(Rows(kUsb3), std::vector<std::string>{});

    // A kept row without a filter has no address for the audio hub.
    ILxDeviceCategory* category = Category(kUsb1);
    ILxDeviceInstance* instance = nullptr;
    // Row 1 is the silent device, which was added without a topology filter.
    ASSERT_EQ(category->GetInstance(1, &instance), S_OK);
    void* hub = reinterpret_cast<void*>(1);
    EXPECT_EQ(instance->QueryInterface(IID_ILxAudio, &hub), E_NOINTERFACE);
    EXPECT_EQ(hub, nullptr);
    instance->Release();
    category->Release();
}

TEST_F(UsbDeviceTest, TheCollectionStopsAtTenRows) {
    for (int i = 0; i < 12; ++i) {
        // The product is one that kUsb1 keeps without a filter, so the limit is all that can drop
        // a device. The ids end in 0 to 11 and the last one kept ends in 9.
        AddUsb("USB\\VID_4B6E&PID_0001\\6&" + std::to_string(i));
    }
    std::vector<std::string> rows = Rows(kUsb1);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.back(), "USB\\VID_4B6E&PID_0001\\6&9");
}

TEST(UsbIdTest, VendorAndProductComeOnlyFromAnIdOfTheUsbForm) {
    // The shortest accepted id has 21 characters, with four hex digits for each number, and upper
    // and lower case both match. The row with MI_00 has 25 characters, but its product part does
    // not directly follow the vendor, so it is refused.
    struct Case {
        const char* id;
        BOOL parsed;
        USHORT vendor;
        USHORT product;
    } cases[] = {
        {"USB\\VID_4B6E&PID_0103\\5&1", TRUE, 0x4B6E, 0x0103},
        {"usb\\vid_4b6e&pid_12a7", TRUE, 0x4B6E, 0x12A7},
        {"USB\\VID_4B6E&PID_01", FALSE, 0, 0},  // shorter than its form
        {"USB\\VID_4B6E", FALSE, 0, 0},
        {"USB\\VID_4B6G&PID_0103\\5", FALSE, 0, 0},  // not hex
        {"USB\\VID_4B6E&MI_00&PID_01", FALSE, 0, 0},
        {"HID\\VID_4B6E&PID_0103\\5", FALSE, 0, 0},
        {"", FALSE, 0, 0},
    };
    for (const Case& c : cases) {
        // Both values start at 0xFFFF, so the zeros expected for a refused id show that the parser
        // clears its outputs on failure.
        USHORT vendor = 0xFFFF;
        USHORT product = 0xFFFF;
        EXPECT_EQ(LxParseUsbIds(c.id, &vendor, &product), c.parsed) << c.id;
        EXPECT_EQ(vendor, c.vendor) << c.id;
        EXPECT_EQ(product, c.product) << c.id;
    }
}

TEST_F(UsbDeviceTest, AUsbDeviceNamesItsHostControllerAndItsFunctionDriver) {
    const std::string classDriven = "USB\\VID_4B6E&PID_0103\\5&1&0&1";
    const std::string ownDriver = "USB\\VID_4B6E&PID_0104\\5&1&0&2";
    AddUsb(classDriven);
    AddUsbFilter(classDriven, kUsb100);
    // Differs from the first device in its product and in the service that drives it. The service
    // is what CheckUsbAudioService tells apart.
    AddUsb(ownDriver, "USB\\Class_01&SubClass_01", "MakerUsbAudio");
    AddUsbFilter(ownDriver, kUsb100);

    ILxDeviceCategory* category = Category(kUsb100);
    ILxDeviceInstance* first = nullptr;
    ILxDeviceInstance* second = nullptr;
    ASSERT_EQ(category->GetInstance(0, &first), S_OK);
    ASSERT_EQ(category->GetInstance(1, &second), S_OK);
    char name[64] = "unchanged";
    EXPECT_EQ(first->GetControllerName(name), S_OK);
    // The controller reports its driver key, the node with that key is looked up, and the node's
    // description becomes the name.
    EXPECT_STREQ(name, "USB Universal Host Controller");
    EXPECT_EQ(first->CheckUsbAudioService(), S_OK);
    EXPECT_EQ(second->CheckUsbAudioService(), E_FAIL);

    // A controller whose key no node has leaves the name alone.
    hostControllerKey = L"{36FC9E60-C465-11CF-8056-444553540000}\\0042";
    std::strcpy(name, "unchanged");
    // The result is S_OK although no name was found, so a caller can tell only by the buffer being
    // untouched.
    EXPECT_EQ(first->GetControllerName(name), S_OK);
    EXPECT_STREQ(name, "unchanged");
    first->Release();
    second->Release();
    category->Release();
}

// The driver key's values as an installation writes them, under a key of the
// test's own.
class InstalledKey {
public:
    // Writes one text value under the device's class key, or under a subkey of it when subKey is
    // not empty. The value lasts as long as the object does.
    InstalledKey(const char* driverKey, const char* subKey, const char* name, const std::string& value)
        : m_path(std::string("System\\CurrentControlSet\\Control\\Class\\") + driverKey) {
        HKEY key = nullptr;
        // Missing keys along the path are created as well, so the deep mixer subkey needs no steps
        // of its own.
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (m_path + subKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // The size includes the closing null, which a REG_SZ value is expected to carry.
        RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }
    // Deletes from the driver key downwards, not just the subkey that was written, so the next
    // block starts without leftovers.
    ~InstalledKey() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_path.c_str()); }
    // A copy would delete the same key a second time, possibly while the original still needs it.
    InstalledKey(const InstalledKey&) = delete;
    InstalledKey& operator=(const InstalledKey&) = delete;

private:
    std::string m_path;
};

TEST_F(UsbDeviceTest, TheDriverVersionAndMixerNameComeFromTheCardsDriverKey) {
    ILxDeviceCategory* category = Category(KSPROPSETID_LxAudio);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    char version[1024];
    std::strcpy(version, "unchanged");
    EXPECT_EQ(instance->GetDriverVersion(version), E_FAIL);  // not installed yet
    EXPECT_STREQ(version, "unchanged");
    char mixer[256] = "unchanged";
    {
        // The braces end the object's life, so this version is gone before the next block installs
        // its own.
        InstalledKey installed(kCardDriverKey, "", "DriverVersion", "7.12.8.1794");
        EXPECT_EQ(instance->GetDriverVersion(version), S_OK);
        EXPECT_STREQ(version, "7.12.8.1794");
        // The driver key exists now, but it has no mixer subkey, so the lookup still fails.
        EXPECT_FALSE(GetMixerNameOfDevice("VEN_1B00&DEV_7319", mixer, sizeof(mixer)));
    }
    {
        // Longer than the caller's 1024 bytes: refused, nothing written.
        InstalledKey installed(kCardDriverKey, "", "DriverVersion", std::string(1100, '7'));
        // The method takes no length and counts on a buffer of 1024 bytes, so a value of 1100
        // characters must be refused whole and not cut.
        std::strcpy(version, "unchanged");
        EXPECT_EQ(instance->GetDriverVersion(version), E_FAIL);
        EXPECT_STREQ(version, "unchanged");
    }
    {
        InstalledKey installed(kCardDriverKey, "\\Drivers\\Mixer\\wdmaud.drv", "Description", "Card Mixer Name");
        // The search text is a part of the card's instance id. It leads to the device node, then
        // to its driver key and the mixer description below it.
        EXPECT_TRUE(GetMixerNameOfDevice("VEN_1B00&DEV_7319", mixer, sizeof(mixer)));
        EXPECT_STREQ(mixer, "Card Mixer Name");
        std::strcpy(mixer, "unchanged");
        // The same key is still installed, but no node's id contains this device number, so the
        // call fails and leaves the buffer alone.
        EXPECT_FALSE(GetMixerNameOfDevice("VEN_1B00&DEV_9999", mixer, sizeof(mixer)));
        EXPECT_STREQ(mixer, "unchanged");
    }
    instance->Release();
    category->Release();
}

}  // namespace
