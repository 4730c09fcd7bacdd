// The endpoint library over Wine's audio endpoints (its ALSA driver with
// ALSA's null device, twice per flow, as the prefix is set up): endpoints
// per flow, kept values, the default endpoint and change reports.
#include <vdeck/RarezE8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Library {
    Library() : module(::LoadLibraryW(TIVEOX_VDECK_DLL)) {}
    ~Library() {
        if (module)
            ::FreeLibrary(module);
    }
    template <class F>
    F Get(const char* name) const {
        F f = nullptr;
        FARPROC proc = ::GetProcAddress(module, name);
        std::memcpy(&f, &proc, sizeof f);
        return f;
    }
    HMODULE module;
};

struct EndpointInfo {
    DWORD type = 0;
    std::string name;
    GUID guid{};
};

class Rarez : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(lib.module, nullptr);
        count = lib.Get<PFN_VistaGetNumberAudioDevices>("VistaGetNumberAudioDevices");
        byIndex = lib.Get<PFN_VistaGetAudioDeviceHandleByIndex>("VistaGetAudioDeviceHandleByIndex");
        byDefault = lib.Get<PFN_VistaGetDefaultAudioDeviceHandle>("VistaGetDefaultAudioDeviceHandle");
        close = lib.Get<PFN_VistaCloseAudioDeviceHandle>("VistaCloseAudioDeviceHandle");
        info = lib.Get<PFN_VistaQueryAudioDeviceInfo>("VistaQueryAudioDeviceInfo");
        setDefault = lib.Get<PFN_VistaSetDefaultAudioDevice>("VistaSetDefaultAudioDevice");
        volume = lib.Get<PFN_VistaSetMasterVolumeScalar>("VistaSetMasterVolumeScalar");
        mute = lib.Get<PFN_VistaSetMasterVolumeMute>("VistaSetMasterVolumeMute");
        monitor = lib.Get<PFN_VistaSetAudioMonitor>("VistaSetAudioMonitor");
        callbackMsg = lib.Get<PFN_VistaSetAudioCallbackMsg>("VistaSetAudioCallbackMsg");
        addCallback = lib.Get<PFN_VistaAddAudioCallback>("VistaAddAudioCallback");
        setCallback = lib.Get<PFN_VistaSetAudioCallback>("VistaSetAudioCallback");
        unitCount = lib.Get<PFN_VistaGetUnitCount>("VistaGetUnitCount");
        unitName = lib.Get<PFN_VistaGetUnitName>("VistaGetUnitName");
        unitEnable = lib.Get<PFN_VistaSetUnitEnable>("VistaSetUnitEnable");
        for (void* f : {(void*)count, (void*)byIndex, (void*)byDefault, (void*)close, (void*)info, (void*)setDefault,
                        (void*)volume, (void*)mute, (void*)monitor, (void*)callbackMsg, (void*)addCallback,
                        (void*)setCallback, (void*)unitCount, (void*)unitName, (void*)unitEnable})
            ASSERT_NE(f, nullptr);
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    void TearDown() override { ::CoUninitialize(); }

    EndpointInfo Describe(VDECKHANDLE h) {
        EndpointInfo e;
        char name[VDECK_NAME_BYTES] = {};
        EXPECT_EQ(info(h, VDECK_INFO_DEVICE_TYPE, &e.type), 1);
        EXPECT_EQ(info(h, VDECK_INFO_NAME, name), 1);
        EXPECT_EQ(info(h, VDECK_INFO_GUID, &e.guid), 1);
        e.name = name;
        return e;
    }
    std::vector<EndpointInfo> List(int flow) {
        std::vector<EndpointInfo> list;
        int n = 0;
        EXPECT_EQ(count(flow, &n, "test"), 1);
        for (int i = 0; i < n; ++i) {
            VDECKHANDLE h = nullptr;
            EXPECT_EQ(byIndex(&h, flow, i, "test"), 1);
            list.push_back(Describe(h));
            EXPECT_EQ(close(&h), 1);
            EXPECT_EQ(h, nullptr);
        }
        return list;
    }

    Library lib;
    PFN_VistaGetNumberAudioDevices count;
    PFN_VistaGetAudioDeviceHandleByIndex byIndex;
    PFN_VistaGetDefaultAudioDeviceHandle byDefault;
    PFN_VistaCloseAudioDeviceHandle close;
    PFN_VistaQueryAudioDeviceInfo info;
    PFN_VistaSetDefaultAudioDevice setDefault;
    PFN_VistaSetMasterVolumeScalar volume;
    PFN_VistaSetMasterVolumeMute mute;
    PFN_VistaSetAudioMonitor monitor;
    PFN_VistaSetAudioCallbackMsg callbackMsg;
    PFN_VistaAddAudioCallback addCallback;
    PFN_VistaSetAudioCallback setCallback;
    PFN_VistaGetUnitCount unitCount;
    PFN_VistaGetUnitName unitName;
    PFN_VistaSetUnitEnable unitEnable;
};

TEST_F(Rarez, EndpointsPerFlowWithTypeNameAndGuid) {
    const struct {
        int flow;
        DWORD type;
        const char* names[2];
    } flows[] = {{0, VDECK_TYPE_MICROPHONE, {"In: null", "In: plug:null"}},
                 {1, VDECK_TYPE_SPEAKERS, {"Out: null", "Out: plug:null"}}};
    for (const auto& f : flows) {
        SCOPED_TRACE(f.flow);
        std::vector<EndpointInfo> list = List(f.flow);
        for (const EndpointInfo& e : list)
            testing::Test::RecordProperty("endpoint_" + std::to_string(f.flow) + "_" + e.name,
                                          static_cast<int>(e.type));
        ASSERT_EQ(list.size(), 2u);
        std::vector<std::string> names;
        for (const EndpointInfo& e : list) {
            EXPECT_EQ(e.type, f.type);
            names.push_back(e.name);
        }
        std::sort(names.begin(), names.end());  // the system lists the default first
        EXPECT_EQ(names, (std::vector<std::string>{f.names[0], f.names[1]}));
        EXPECT_FALSE(::IsEqualGUID(list[0].guid, list[1].guid));
        EXPECT_FALSE(::IsEqualGUID(list[0].guid, GUID{}));
        VDECKHANDLE def = nullptr;
        ASSERT_EQ(byDefault(&def, f.flow), 1);
        EndpointInfo d = Describe(def);
        EXPECT_TRUE(::IsEqualGUID(d.guid, list[0].guid) || ::IsEqualGUID(d.guid, list[1].guid));
        close(&def);
    }
    VDECKHANDLE h = nullptr;
    EXPECT_EQ(byIndex(&h, 0, 2, "past the end"), 0);
    EXPECT_EQ(count(0, nullptr, "no count"), 0);
}

TEST_F(Rarez, VolumeMuteAndMonitoringReadBackThroughAnotherHandle) {
    VDECKHANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(byIndex(&a, 0, 1, "test"), 1);
    ASSERT_EQ(byIndex(&b, 0, 1, "test"), 1);
    const float levels[] = {0.25f, 0.75f};
    for (float level : levels) {
        float set = level, got = -1;
        BOOL on = level < 0.5f, gotMute = -1, gotMonitor = -1;
        EXPECT_EQ(volume(a, 1, &set), 1);
        EXPECT_EQ(mute(a, 1, &on), 1);
        EXPECT_EQ(monitor(a, 1, &on), 1);
        EXPECT_EQ(volume(b, 0, &got), 1);
        EXPECT_EQ(mute(b, 0, &gotMute), 1);
        EXPECT_EQ(monitor(b, 0, &gotMonitor), 1);
        EXPECT_EQ(got, level);
        EXPECT_EQ(gotMute, on);
        EXPECT_EQ(gotMonitor, on);
    }
    float outOfRange = 1.5f;
    EXPECT_EQ(volume(a, 1, &outOfRange), 0);
    int units = 0;
    EXPECT_EQ(unitCount(a, 1, &units), 1);
    EXPECT_EQ(units, 2);
    char name[VDECK_NAME_BYTES] = {};
    int value = -1;
    BOOL off = FALSE;
    EXPECT_EQ(unitEnable(a, 1, 1, 1, &off), 1);
    EXPECT_EQ(unitName(b, 1, 1, name, &value), 1);
    EXPECT_STREQ(name, "Microphone");
    EXPECT_EQ(value, 0);
    BOOL on = TRUE;
    EXPECT_EQ(unitEnable(a, 1, 1, 1, &on), 1);
    close(&a);
    close(&b);
}

// Records what the library sends.
struct Received {
    int code;
    GUID guid;
};
std::vector<Received> g_received;
LRESULT CALLBACK CallbackProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CALLBACK_MSG) {
        Received r{static_cast<int>(wParam), {}};
        std::memcpy(&r.guid, reinterpret_cast<const void*>(lParam), sizeof r.guid);
        g_received.push_back(r);
        return 1;
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(Rarez, DefaultChangeIsSeenAndChangesAreReportedToTheWindow) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = CallbackProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"RarezCallbackTest";
    ::RegisterClassW(&wc);
    HWND hwnd =
        ::CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(callbackMsg(hwnd), 1);

    std::vector<EndpointInfo> capture = List(0);
    ASSERT_EQ(capture.size(), 2u);
    VDECKHANDLE def = nullptr;
    ASSERT_EQ(byDefault(&def, 0), 1);
    EndpointInfo before = Describe(def);
    close(&def);
    const int other = ::IsEqualGUID(before.guid, capture[0].guid) ? 1 : 0;

    VDECKHANDLE h = nullptr;
    ASSERT_EQ(byIndex(&h, 0, other, "test"), 1);
    g_received.clear();
    EXPECT_EQ(setDefault(h), 1);
    ASSERT_EQ(byDefault(&def, 0), 1);
    EXPECT_TRUE(::IsEqualGUID(Describe(def).guid, capture[static_cast<size_t>(other)].guid));
    close(&def);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].code, VDECK_CALLBACK_CAPTURE_DEFAULT_CHANGED);
    EXPECT_TRUE(::IsEqualGUID(g_received[0].guid, capture[static_cast<size_t>(other)].guid));

    // Volume changes are reported only for endpoints the window asked for.
    g_received.clear();
    float level = 0.5f;
    EXPECT_EQ(volume(h, 1, &level), 1);
    EXPECT_TRUE(g_received.empty());
    EXPECT_EQ(addCallback(h), 1);
    EXPECT_EQ(volume(h, 1, &level), 1);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].code, VDECK_CALLBACK_VOLUME);
    EXPECT_TRUE(::IsEqualGUID(g_received[0].guid, capture[static_cast<size_t>(other)].guid));
    EXPECT_EQ(setCallback(nullptr), 1);  // reporting ends
    EXPECT_EQ(volume(h, 1, &level), 1);
    EXPECT_EQ(g_received.size(), 1u);

    // Back to the default the prefix had.
    VDECKHANDLE back = nullptr;
    ASSERT_EQ(byIndex(&back, 0, 1 - other, "test"), 1);
    EXPECT_EQ(setDefault(back), 1);
    close(&back);
    close(&h);
    callbackMsg(nullptr);
    ::DestroyWindow(hwnd);
}

}  // namespace
