// Tests of the property transport against an in-process card host.
#include "fakecardhost.h"
#include "transport/kstransport.h"
#include "transport/kswrappers.h"

#include "LxDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <thread>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr char kCard[] =
    "\\\\?\\pci#ven_1102&dev_0007&subsys_00401102&rev_01#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}";
// A set that none of the card's own filters answers.
constexpr GUID kOtherSet = {0x0204EB61, 0xB962, 0x4421, {0x9E, 0x8B, 0x8E, 0x0F, 0x23, 0x56, 0xA9, 0x9C}};
constexpr char kInstance[] = "PCI\\VEN_1102&DEV_0007&SUBSYS_00401102&REV_01\\4&1&0";

std::string Filter(const char* reference) {
    return std::string(kCard) + "\\" + reference;
}

// The driver as far as the transport sees it: which filter answers property
// 1 of which set, the named-value store and the event registrations.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        AddFilter("aa_topology", KSPROPSETID_LxAudio);
        AddFilter("ab_topology", GUID{});
        AddFilter("wi_topology", GUID{});
        AddFilter("cp_topology", KSPROPSETID_LxConverter);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        ASSERT_TRUE(KsMakeDevicePathRecord(Detail(Filter("aa_topology")), &analog));
    }

    void TearDown() override {
        for (auto* block : m_blocks) {
            KsFreeDetailCopy(block);
        }
    }

    void AddFilter(const std::string& reference, const GUID& answers, const char* instance = kInstance) {
        host.AddInterface(KSCATEGORY_TOPOLOGY, Filter(reference.c_str()), instance);
        m_answers[Filter(reference.c_str())] = answers;
    }

    PSP_DEVICE_INTERFACE_DETAIL_DATA_A Detail(const std::string& path) {
        DWORD cb = static_cast<DWORD>(4 + path.size() + 1);
        auto* block = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::calloc(1, cb));
        block->cbSize = cb;
        std::strcpy(block->DevicePath, path.c_str());
        m_blocks.push_back(block);
        return block;
    }

    int32_t Driver(CFakeCardHost::Ioctl& r) {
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
            return Store(property, r.output);
        }
    }

    // Any other property keeps the record last SET, per selector where the
    // driver speaks the selector protocol.
    int32_t Store(const KSPROPERTY& property, std::vector<BYTE>& value) {
        static const std::set<ULONG> kSelectorIds = {9, 10, 16, 24, 36, 112};
        ULONG selector = 0;
        if (kSelectorIds.count(property.Id) != 0 && value.size() >= 4) {
            std::memcpy(&selector, value.data(), 4);
            if (property.Flags == KSPROPERTY_TYPE_SET && (selector & 0x80000000) != 0) {
                m_selected[property.Id] = selector & 0x7FFFFFFF;
                return 0;
            }
            if (property.Flags == KSPROPERTY_TYPE_GET) {
                selector = m_selected[property.Id];
            }
        }
        if (property.Id == KSPROPERTY_LXAUDIO_VERSION && value.size() >= 4) {
            // A SET picks the text a GET answers.
            if (property.Flags == KSPROPERTY_TYPE_SET) {
                std::memcpy(&m_selected[property.Id], value.data(), 4);
                return 0;
            }
            selector = m_selected[property.Id];
        }
        auto key = std::make_pair(property.Id, selector);
        if (property.Flags == KSPROPERTY_TYPE_SET) {
            records[key] = value;
            return 0;
        }
        auto it = records.find(key);
        if (it == records.end() || it->second.size() != value.size()) {
            return kStatusInvalidParameter;
        }
        value = it->second;
        return 0;
    }

    std::vector<KSPROPERTY> Sent() {
        std::vector<KSPROPERTY> sent;
        for (const auto& r : host.Requests()) {
            KSPROPERTY p;
            std::memcpy(&p, r.input.data(), sizeof(p));
            sent.push_back(p);
        }
        return sent;
    }

    std::map<std::pair<ULONG, ULONG>, std::vector<BYTE>> records;

    CFakeCardHost host;
    LxDevicePathRecord analog{};
    std::map<std::string, ULONG> m_values;
    LxDriverEventRecord lastEvent{};

private:
    std::map<std::string, GUID> m_answers;
    std::map<ULONG, ULONG> m_selected;
    std::string m_lastName;
    std::vector<PSP_DEVICE_INTERFACE_DETAIL_DATA_A> m_blocks;
};

struct Table {
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A details[10]{};
    char ids[10][512]{};
    int count = -1;

    ~Table() {
        for (auto* d : details) {
            KsFreeDetailCopy(d);
        }
    }
};

TEST_F(TransportTest, FindsTheFiltersThatAnswerTheSet) {
    Table t;
    ASSERT_TRUE(KsEnumerateTopologyFilters(KSPROPSETID_LxAudio, t.details, t.ids[0], 512, 10, &t.count, FALSE));
    ASSERT_EQ(t.count, 1);
    const std::string path = Filter("aa_topology");
    EXPECT_STREQ(t.details[0]->DevicePath, path.c_str());
    EXPECT_EQ(t.details[0]->cbSize, 4 + path.size() + 1);
    EXPECT_STREQ(t.ids[0], kInstance);
    EXPECT_EQ(host.OpenHandleCount(), 0);
}

TEST_F(TransportTest, RedirectionProbesTheConverterFilterOnceThroughTheAnalogPath) {
    Table t;
    ASSERT_TRUE(KsEnumerateTopologyFilters(KSPROPSETID_LxConverter, t.details, t.ids[0], 512, 10, &t.count, TRUE));
    ASSERT_EQ(t.count, 1);
    EXPECT_STREQ(t.details[0]->DevicePath, Filter("cp_topology").c_str());
    auto requests = host.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, Filter("cp_topology"));  // the analog filter's path, redirected
}

TEST_F(TransportTest, OnlyTheFirstSixteenInterfacesAreExaminedAndTenStored) {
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

TEST_F(TransportTest, AFilterWhoseInstanceIdDoesNotFitIsSkipped) {
    Table t;
    EXPECT_FALSE(KsEnumerateTopologyFilters(KSPROPSETID_LxAudio, t.details, t.ids[0], 20, 10, &t.count, FALSE));
    EXPECT_EQ(t.count, 0);
}

TEST_F(TransportTest, EachRequestOpensSendsOnePropertyAndCloses) {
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

TEST_F(TransportTest, ANullOrUnknownRecordFailsWithoutARequest) {
    BYTE info[12];
    EXPECT_FALSE(KsPropertyGet(KSPROPSETID_LxAudio, nullptr, 1, info, sizeof(info)));
    EXPECT_FALSE(KsPropertySet(KSPROPSETID_LxAudio, nullptr, 1, info, sizeof(info)));
    LxDevicePathRecord gone{};
    ASSERT_TRUE(KsMakeDevicePathRecord(Detail(Filter("zz_topology")), &gone));
    EXPECT_FALSE(KsPropertyGet(KSPROPSETID_LxAudio, &gone, 1, info, sizeof(info)));
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(TransportTest, NamedValuesTravelThroughTheStore) {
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

TEST_F(TransportTest, ARegisteredDriverEventIsSetWhenTheDriverSignalsIt) {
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

template <typename T>
std::vector<BYTE> Bytes(std::initializer_list<T> values) {
    std::vector<BYTE> bytes;
    for (T v : values) {
        const BYTE* p = reinterpret_cast<const BYTE*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
    return bytes;
}

TEST_F(TransportTest, ASelectorReadTagsTheSelectorThenReadsItsRecord) {
    records[{36, 8}] = Bytes<ULONG>({8, 1, 120, 0});
    records[{36, 2}] = Bytes<ULONG>({2, 1, 7, 0});
    ULONG value = 0;
    ASSERT_TRUE(KsAccessBassValue(KSPROPSETID_LxAudio, &analog, 8, FALSE, &value));
    EXPECT_EQ(value, 120u);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].output, Bytes<ULONG>({0x80000008, 1, 0, 0}));

    value = 80;
    ASSERT_TRUE(KsAccessBassValue(KSPROPSETID_LxAudio, &analog, 2, TRUE, &value));
    EXPECT_EQ((records[{36, 2}]), Bytes<ULONG>({2, 1, 80, 0}));
    EXPECT_EQ((records[{36, 8}]), Bytes<ULONG>({8, 1, 120, 0}));
}

TEST_F(TransportTest, SelectorWritesSendNoReadFirst) {
    ULONG value = 1;
    ASSERT_TRUE(KsKaraokeByte(KSPROPSETID_LxAudio, &analog, 3, TRUE, &value));
    ASSERT_TRUE(KsMicEffectDword(KSPROPSETID_LxAudio, &analog, 1, TRUE, &(value = 0x12345678)));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Flags, KSPROPERTY_TYPE_SET);
    EXPECT_EQ(sent[1].Flags, KSPROPERTY_TYPE_SET);
    EXPECT_EQ((records[{16, 3}]), Bytes<ULONG>({3, 1}));
    value = 0;
    ASSERT_TRUE(KsMicEffectDword(KSPROPSETID_LxAudio, &analog, 1, FALSE, &value));
    EXPECT_EQ(value, 0x12345678u);
    ASSERT_TRUE(KsKaraokeDword(KSPROPSETID_LxAudio, &analog, 3, FALSE, &value));
    EXPECT_EQ(value, 1u);
}

TEST_F(TransportTest, ReadModifyWriteChangesOneFieldAndWritesNothingWhenTheReadFails) {
    ULONG value = 9;
    EXPECT_FALSE(KsAccessDword8(KSPROPSETID_LxAudio, &analog, 30, TRUE, &value));
    EXPECT_EQ(Sent().size(), 1u);  // the failed GET only

    records[{30, 0}] = Bytes<ULONG>({0x01, 2});
    ASSERT_TRUE(KsAccessDword8(KSPROPSETID_LxAudio, &analog, 30, TRUE, &value));
    EXPECT_EQ((records[{30, 0}]), Bytes<ULONG>({0x01, 9}));
    value = 0xFF00;
    ASSERT_TRUE(KsAccessByte8(KSPROPSETID_LxAudio, &analog, 30, FALSE, &value));
    EXPECT_EQ(value, 1u);

    records[{29, 0}] = Bytes<ULONG>({1, 2, 3, 4, 5});
    ULONG a = 0, b = 0, c = 0;
    ASSERT_TRUE(KsGetTriple20(KSPROPSETID_LxAudio, &analog, 29, &a, &b, &c));
    EXPECT_EQ(std::vector<ULONG>({a, b, c}), std::vector<ULONG>({4, 3, 5}));
    a = 40, b = 30, c = 50;
    ASSERT_TRUE(KsAccessTriple20(KSPROPSETID_LxAudio, &analog, 29, TRUE, &a, &b, &c));
    EXPECT_EQ((records[{29, 0}]), Bytes<ULONG>({1, 2, 30, 40, 50}));
}

TEST_F(TransportTest, NeoFieldsFollowItsMode) {
    ULONG value = 7;
    EXPECT_FALSE(KsNeoAccessDword(KSPROPSETID_LxAudio, &analog, 0, FALSE, &value));
    EXPECT_EQ(value, 0u);  // a failed read of the enable clears it

    records[{38, 0}] = Bytes<ULONG>({1, 1, 0, 6});
    EXPECT_FALSE(KsNeoAccessParam(KSPROPSETID_LxAudio, &analog, FALSE, &value));
    value = 2;
    ASSERT_TRUE(KsNeoAccessDword(KSPROPSETID_LxAudio, &analog, 4, TRUE, &value));
    ASSERT_TRUE(KsNeoAccessParam(KSPROPSETID_LxAudio, &analog, FALSE, &value));
    EXPECT_EQ(value, 6u);
    float gain = 0.5f;
    ASSERT_TRUE(KsNeoAccessGain(KSPROPSETID_LxAudio, &analog, TRUE, &gain));
    gain = 0;
    ASSERT_TRUE(KsNeoAccessGain(KSPROPSETID_LxAudio, &analog, FALSE, &gain));
    EXPECT_EQ(gain, 0.5f);
}

TEST_F(TransportTest, TextsAndModelCodeBlocks) {
    std::vector<BYTE> version(68, 0);
    std::memcpy(version.data() + 4, "TiveoX.SYS", 11);
    records[{48, 9}] = version;
    records[{48, 3}] = std::vector<BYTE>(68, 0);
    char text[64] = "";
    ASSERT_TRUE(KsGetVersionText(KSPROPSETID_LxAudio, &analog, 9, text));
    EXPECT_STREQ(text, "TiveoX.SYS");
    EXPECT_FALSE(KsGetVersionText(KSPROPSETID_LxAudio, &analog, 3, text));  // empty
    EXPECT_FALSE(KsGetVersionText(KSPROPSETID_LxAudio, &analog, 5, text));  // refused
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].Flags, KSPROPERTY_TYPE_SET);
    EXPECT_EQ(sent[1].Flags, KSPROPERTY_TYPE_GET);

    ULONG v0 = 1, v20 = 20, v16 = 16;
    char code[8] = {'T', 'V', 'X', '7', '3', '1', '9', 'A'};
    ASSERT_TRUE(AccessModelCode(KSPROPSETID_LxAudio, &analog, TRUE, &v0, code, &v20, &v16));
    auto block = records[{41, 0}];
    block[24] = 24;
    block[28] = 28;
    records[{41, 0}] = block;
    ULONG v24 = 0, v28 = 0;
    ASSERT_TRUE(GetModelCodeValues(KSPROPSETID_LxAudio, &analog, FALSE, &v24, &v28));
    EXPECT_EQ(v24, 24u);
    EXPECT_EQ(v28, 28u);
    EXPECT_FALSE(GetModelCodeValues(KSPROPSETID_LxAudio, &analog, TRUE, &v24, &v28));
    char back[8] = {};
    v0 = v20 = v16 = 0;
    ASSERT_TRUE(AccessModelCode(KSPROPSETID_LxAudio, &analog, FALSE, &v0, back, &v20, &v16));
    EXPECT_EQ(std::memcmp(back, code, 8), 0);
    EXPECT_EQ(v0 + v20 + v16, 37u);
}

// The window list: which windows a broadcast reaches for a given list.
struct ListCase {
    const char* name;
    ULONG instCount;
    bool broadcastPosts;  // to the live windows of the list
    bool notifyPosts;     // to every non-zero handle below the count
};

class WindowListTest : public TransportTest, public ::testing::WithParamInterface<ListCase> {
protected:
    int Pending(HWND hwnd) {
        int n = 0;
        MSG msg;
        while (PeekMessageA(&msg, hwnd, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            EXPECT_EQ(msg.wParam, static_cast<WPARAM>(MSG_KARAOKE_NOTIFICATION));
            ++n;
        }
        return n;
    }
};

TEST_P(WindowListTest, ReachesTheListedWindows) {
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

TEST(TransportNoHostTest, WithoutACardHostThereIsNoDeviceAndNothingElseFails) {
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

namespace {

// The driver keeps one selected name per client, and a process is one
// client: two threads reading different names must not read each other's.
TEST_F(TransportTest, ThreadsReadingNamedValuesGetTheirOwn) {
    m_values["First"] = 1;
    m_values["Second"] = 2;
    int wrong[2] = {0, 0};
    auto reader = [this, &wrong](int which) {
        const char* name = which == 0 ? "First" : "Second";
        for (int i = 0; i < 6; ++i) {
            ULONG value = 0;
            if (!AccessDriverValue(KSPROPSETID_LxAudio, &analog, FALSE, name, &value) ||
                value != static_cast<ULONG>(which + 1)) {
                ++wrong[which];
            }
        }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrong[0] + wrong[1], 0);
}

}  // namespace
