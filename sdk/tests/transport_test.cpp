#include "fakecardhost.h"
#include "transport/kstransport.h"

#include "LxDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr char kCard[] = "\\\\?\\pci#ven_1102&dev_0007&subsys_00401102&rev_01#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}";
// A set that none of the card's own filters answers.
constexpr GUID kOtherSet = {0x0204EB61, 0xB962, 0x4421, {0x9E, 0x8B, 0x8E, 0x0F, 0x23, 0x56, 0xA9, 0x9C}};
constexpr char kInstance[] = "PCI\\VEN_1102&DEV_0007&SUBSYS_00401102&REV_01\\4&1&0";

std::string Filter(const char* reference)
{
    return std::string(kCard) + "\\" + reference;
}

// The driver as far as the transport sees it: which filter answers property
// 1 of which set, the named-value store and the event registrations.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AddFilter("aa_topology", KSPROPSETID_LxAudio);
        AddFilter("ab_topology", GUID{});
        AddFilter("wi_topology", GUID{});
        AddFilter("cp_topology", KSPROPSETID_LxConverter);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        ASSERT_TRUE(KsMakeDevicePathRecord(Detail(Filter("aa_topology")), &analog));
    }

    void TearDown() override
    {
        for (auto* block : m_blocks) {
            KsFreeDetailCopy(block);
        }
    }

    void AddFilter(const std::string& reference, const GUID& answers, const char* instance = kInstance)
    {
        host.AddInterface(KSCATEGORY_TOPOLOGY, Filter(reference.c_str()), instance);
        m_answers[Filter(reference.c_str())] = answers;
    }

    PSP_DEVICE_INTERFACE_DETAIL_DATA_A Detail(const std::string& path)
    {
        DWORD cb = static_cast<DWORD>(4 + path.size() + 1);
        auto* block = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::calloc(1, cb));
        block->cbSize = cb;
        std::strcpy(block->DevicePath, path.c_str());
        m_blocks.push_back(block);
        return block;
    }

    int32_t Driver(CFakeCardHost::Ioctl& r)
    {
        KSPROPERTY property;
        if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(property)) {
            return kStatusInvalidParameter;
        }
        std::memcpy(&property, r.input.data(), sizeof(property));
        auto answers = m_answers.find(r.path);
        bool ours = answers != m_answers.end() && IsEqualGUID(answers->second, property.Set);
        if (!ours) {
            return kStatusInvalidParameter;
        }
        switch (property.Id) {
        case KSPROPERTY_LXAUDIO_DEVICE_INFO: {
            if (property.Flags != KSPROPERTY_TYPE_GET || r.output.size() != 12) {
                return kStatusInvalidParameter;
            }
            const BYTE info[12] = {0x02, 0x11, 0x07, 0x00, 0, 0, 0, 0, 0x97, 0x1C, 0, 0};
            r.output.assign(info, info + 12);
            return 0;
        }
        case KSPROPERTY_LXAUDIO_USER_VALUE: {
            LxNamedValueRecord named;
            if (r.output.size() != sizeof(named)) {
                return kStatusInvalidParameter;
            }
            std::memcpy(&named, r.output.data(), sizeof(named));
            if (property.Flags == KSPROPERTY_TYPE_SET) {
                m_lastName = named.szName;
                if (named.dwValue != 0xFFFFFFFF) {
                    m_values[named.szName] = named.dwValue;
                }
                return 0;
            }
            auto value = m_values.find(m_lastName);
            if (value == m_values.end()) {
                return kStatusInvalidParameter;
            }
            named.dwValue = value->second;
            r.output.assign(reinterpret_cast<BYTE*>(&named), reinterpret_cast<BYTE*>(&named) + sizeof(named));
            return 0;
        }
        case KSPROPERTY_LXAUDIO_EVENT:
            if (property.Flags != KSPROPERTY_TYPE_SET || r.output.size() != sizeof(LxDriverEventRecord)) {
                return kStatusInvalidParameter;
            }
            std::memcpy(&lastEvent, r.output.data(), sizeof(lastEvent));
            return 0;
        default:
            return kStatusInvalidParameter;
        }
    }

    CFakeCardHost host;
    LxDevicePathRecord analog{};
    std::map<std::string, ULONG> m_values;
    LxDriverEventRecord lastEvent{};

private:
    std::map<std::string, GUID> m_answers;
    std::string m_lastName;
    std::vector<PSP_DEVICE_INTERFACE_DETAIL_DATA_A> m_blocks;
};

struct Table {
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A details[10]{};
    char ids[10][512]{};
    int count = -1;

    ~Table()
    {
        for (auto* d : details) {
            KsFreeDetailCopy(d);
        }
    }
};

TEST_F(TransportTest, FindsTheFiltersThatAnswerTheSet)
{
    Table t;
    ASSERT_TRUE(KsEnumerateTopologyFilters(KSPROPSETID_LxAudio, t.details, t.ids[0], 512, 10, &t.count, FALSE));
    ASSERT_EQ(t.count, 1);
    const std::string path = Filter("aa_topology");
    EXPECT_STREQ(t.details[0]->DevicePath, path.c_str());
    EXPECT_EQ(t.details[0]->cbSize, 4 + path.size() + 1);
    EXPECT_STREQ(t.ids[0], kInstance);
    EXPECT_EQ(host.OpenHandleCount(), 0);
}

TEST_F(TransportTest, RedirectionProbesTheConverterFilterOnceThroughTheAnalogPath)
{
    Table t;
    ASSERT_TRUE(KsEnumerateTopologyFilters(KSPROPSETID_LxConverter, t.details, t.ids[0], 512, 10, &t.count, TRUE));
    ASSERT_EQ(t.count, 1);
    EXPECT_STREQ(t.details[0]->DevicePath, Filter("cp_topology").c_str());
    auto requests = host.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, Filter("cp_topology"));  // the analog filter's path, redirected
}

TEST_F(TransportTest, OnlyTheFirstSixteenInterfacesAreExaminedAndTenStored)
{
    // Interfaces 0-3 are the card's; 4-15 answer, 16 and later would too.
    for (int i = 4; i < 20; ++i) {
        AddFilter("x" + std::to_string(i), kOtherSet);
    }
    Table t;
    ASSERT_TRUE(KsEnumerateTopologyFilters(kOtherSet, t.details, t.ids[0], 512, 10, &t.count, FALSE));
    EXPECT_EQ(t.count, 10);
    EXPECT_STREQ(t.details[9]->DevicePath, Filter("x13").c_str());

    Table wide;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A details[20]{};
    static char ids[20][512];
    ASSERT_TRUE(KsEnumerateTopologyFilters(kOtherSet, details, ids[0], 512, 20, &wide.count, FALSE));
    EXPECT_EQ(wide.count, 12);
    for (auto* d : details) {
        KsFreeDetailCopy(d);
    }
}

TEST_F(TransportTest, AFilterWhoseInstanceIdDoesNotFitIsSkipped)
{
    Table t;
    EXPECT_FALSE(KsEnumerateTopologyFilters(KSPROPSETID_LxAudio, t.details, t.ids[0], 20, 10, &t.count, FALSE));
    EXPECT_EQ(t.count, 0);
}

TEST_F(TransportTest, EachRequestOpensSendsOnePropertyAndCloses)
{
    BYTE info[12] = {};
    ASSERT_TRUE(KsPropertyGet(KSPROPSETID_LxAudio, &analog, KSPROPERTY_LXAUDIO_DEVICE_INFO, info, sizeof(info)));
    EXPECT_EQ(info[0] | info[1] << 8, 0x1102);
    EXPECT_EQ(info[8] | info[9] << 8, 7319);
    EXPECT_TRUE(KsProbeDevice(KSPROPSETID_LxAudio, &analog));
    EXPECT_FALSE(KsProbeDevice(KSPROPSETID_LxConverter, &analog));
    EXPECT_EQ(host.OpenHandleCount(), 0);

    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 3u);
    KSPROPERTY sent;
    std::memcpy(&sent, requests[0].input.data(), sizeof(sent));
    EXPECT_TRUE(IsEqualGUID(sent.Set, KSPROPSETID_LxAudio));
    EXPECT_EQ(sent.Id, KSPROPERTY_LXAUDIO_DEVICE_INFO);
    EXPECT_EQ(sent.Flags, KSPROPERTY_TYPE_GET);
    EXPECT_EQ(requests[0].output.size(), 12u);
}

TEST_F(TransportTest, ANullOrUnknownRecordFailsWithoutARequest)
{
    BYTE info[12];
    EXPECT_FALSE(KsPropertyGet(KSPROPSETID_LxAudio, nullptr, 1, info, sizeof(info)));
    EXPECT_FALSE(KsPropertySet(KSPROPSETID_LxAudio, nullptr, 1, info, sizeof(info)));
    LxDevicePathRecord gone{};
    ASSERT_TRUE(KsMakeDevicePathRecord(Detail(Filter("zz_topology")), &gone));
    EXPECT_FALSE(KsPropertyGet(KSPROPSETID_LxAudio, &gone, 1, info, sizeof(info)));
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(TransportTest, NamedValuesTravelThroughTheStore)
{
    ULONG value = 5;
    ASSERT_TRUE(AccessDriverValue(KSPROPSETID_LxAudio, &analog, TRUE, "EnableConverter", &value));
    EXPECT_EQ(m_values["EnableConverter"], 5u);
    value = 0;
    ASSERT_TRUE(AccessDriverValue(KSPROPSETID_LxAudio, &analog, FALSE, "EnableConverter", &value));
    EXPECT_EQ(value, 5u);

    // The read selects the name with a SET of 0xFFFFFFFF, then GETs.
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 3u);
    LxNamedValueRecord selected;
    std::memcpy(&selected, requests[1].output.data(), sizeof(selected));
    EXPECT_STREQ(selected.szName, "EnableConverter");
    EXPECT_EQ(selected.dwValue, 0xFFFFFFFFu);
    KSPROPERTY get;
    std::memcpy(&get, requests[2].input.data(), sizeof(get));
    EXPECT_EQ(get.Flags, KSPROPERTY_TYPE_GET);

    EXPECT_FALSE(AccessDriverValue(KSPROPSETID_LxAudio, &analog, FALSE, "Missing", &value));
    EXPECT_FALSE(AccessDriverValue(KSPROPSETID_LxAudio, &analog, TRUE, std::string(256, 'n').c_str(), &value));
}

TEST_F(TransportTest, ARegisteredDriverEventIsSetWhenTheDriverSignalsIt)
{
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(KsRegisterDriverEvent(KSPROPSETID_LxAudio, &analog, hEvent, LX_EVENT_REGISTER, 3, 1));
    EXPECT_EQ(lastEvent.hEvent, reinterpret_cast<ULONGLONG>(hEvent));
    EXPECT_EQ(lastEvent.dwOperation, LX_EVENT_REGISTER);
    EXPECT_EQ(lastEvent.dwCode, 3u);
    EXPECT_EQ(lastEvent.dwClass, 1u);

    host.SignalEvent(lastEvent.hEvent);
    EXPECT_EQ(WaitForSingleObject(hEvent, 10000), WAIT_OBJECT_0);

    ASSERT_TRUE(KsRegisterDriverEvent(KSPROPSETID_LxAudio, &analog, hEvent, LX_EVENT_UNREGISTER, 3, 1));
    EXPECT_EQ(lastEvent.dwOperation, LX_EVENT_UNREGISTER);
    win::CloseHandle(hEvent);
}

// The window list: which windows a broadcast reaches for a given list.
struct ListCase {
    const char* name;
    ULONG instCount;
    bool broadcastPosts;   // to the live windows of the list
    bool notifyPosts;      // to every non-zero handle below the count
};

class WindowListTest : public TransportTest, public ::testing::WithParamInterface<ListCase> {
protected:
    int Pending(HWND hwnd)
    {
        int n = 0;
        MSG msg;
        while (PeekMessageA(&msg, hwnd, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            EXPECT_EQ(msg.wParam, static_cast<WPARAM>(MSG_KARAOKE_NOTIFICATION));
            ++n;
        }
        return n;
    }
};

TEST_P(WindowListTest, ReachesTheListedWindows)
{
    HWND live = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    HWND gone = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    DestroyWindow(gone);
    m_values["InstCount"] = GetParam().instCount;
    m_values["Inst0"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(live));
    m_values["Inst1"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(gone));
    m_values["Inst2"] = 0;
    m_values["Inst3"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(live));

    BroadcastToRegisteredWindows(KSPROPSETID_LxAudio, &analog, WM_LXI_NOTIFY, MSG_KARAOKE_NOTIFICATION, 0);
    int expected = GetParam().broadcastPosts ? (GetParam().instCount >= 4 ? 2 : 1) : 0;
    EXPECT_EQ(Pending(live), expected);

    EXPECT_TRUE(PostNotifyToRegisteredWindows(KSPROPSETID_LxAudio, &analog, MSG_KARAOKE_NOTIFICATION));
    expected = GetParam().notifyPosts ? (GetParam().instCount >= 4 ? 2 : 1) : 0;
    EXPECT_EQ(Pending(live), expected);
    DestroyWindow(live);
}

INSTANTIATE_TEST_SUITE_P(Transport, WindowListTest,
                         ::testing::Values(ListCase{"Empty", 0, false, false},
                                           ListCase{"TwoWithOneGone", 2, true, true},
                                           ListCase{"FourWithAHole", 4, true, true},
                                           ListCase{"TenIsTooManyToBroadcast", 10, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportNoHostTest, WithoutACardHostThereIsNoDeviceAndNothingElseFails)
{
    win::CardHostSettings nowhere;
    nowhere.portFile = "C:\\nowhere\\port";
    nowhere.secretFile = "C:\\nowhere\\secret";
    win::UseCardHost(nowhere);

    Table t;
    EXPECT_FALSE(KsEnumerateTopologyFilters(KSPROPSETID_LxAudio, t.details, t.ids[0], 512, 10, &t.count, FALSE));
    EXPECT_EQ(t.count, 0);
    LxDevicePathRecord record{};
    std::strcpy(record.DevicePath, Filter("aa_topology").c_str());
    BYTE info[12];
    EXPECT_FALSE(KsPropertyGet(KSPROPSETID_LxAudio, &record, 1, info, sizeof(info)));
    ULONG value = 0;
    EXPECT_FALSE(AccessDriverValue(KSPROPSETID_LxAudio, &record, FALSE, "InstCount", &value));
    EXPECT_TRUE(PostNotifyToRegisteredWindows(KSPROPSETID_LxAudio, &record, MSG_JACK_NOTIFICATION));
}

}  // namespace
