// The endpoint library binding against the stand-in library beside this
// program: forwarding, unloading (after which every wrapper gives 0), the karaoke endpoint
// rules, the remembered names and the GUID text form.
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "VDeckFunc.h"
#include "settings_fixture.h"
#include "stub_vdeck.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

GUID MakeGuid(int n) {
    GUID g = {0x6994AD04u + static_cast<unsigned>(n), 0x93EF, 0x11D0, {0xA3, 0xCC, 0, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    return g;
}

StubEndpoint Endpoint(int flow, DWORD type, const char* name, int n, int converter = 0) {
    StubEndpoint e{};
    e.flow = flow;
    e.type = type;
    strncpy(e.name, name, sizeof e.name - 1);
    e.guid = MakeGuid(n);
    e.converter = converter;
    return e;
}

// Loads the stand-in and gives it the endpoints.
void SetEndpoints(const std::vector<StubEndpoint>& endpoints, int defaultCapture, int defaultRender) {
    ASSERT_NE(CVDeckFunc::EnsureLoaded(), nullptr);
    auto set = StubExport<PFN_StubSetEndpoints>("StubSetEndpoints");
    ASSERT_NE(set, nullptr);
    set(endpoints.data(), static_cast<int>(endpoints.size()), defaultCapture, defaultRender);
}

int OpenHandles() {
    return StubExport<PFN_StubOpenHandles>("StubOpenHandles")();
}

TEST(VDeck, WrappersForward) {
    ASSERT_TRUE(IsOSVistaOrLater());
    SetEndpoints({Endpoint(0, 4, "Microphone (TiveoX)", 1), Endpoint(1, 1, "Speakers (TiveoX)", 2)}, 0, 1);
    int count = 0;
    EXPECT_EQ(CVDeckFunc::s_VistaGetNumberAudioDevices(0, &count, "test"), 1);
    EXPECT_EQ(count, 1);
    VDECKHANDLE mic = nullptr;
    ASSERT_EQ(CVDeckFunc::s_VistaGetAudioDeviceHandleByIndex(&mic, 0, 0, "test"), 1);
    char name[VDECK_NAME_BYTES] = {};
    EXPECT_EQ(CVDeckFunc::s_VistaQueryAudioDeviceInfo(mic, VDECK_INFO_NAME, name), 1);
    EXPECT_STREQ(name, "Microphone (TiveoX)");
    float level = 0.25f;
    EXPECT_EQ(CVDeckFunc::s_VistaSetMasterVolumeScalar(mic, 1, &level), 1);
    level = 0;
    EXPECT_EQ(CVDeckFunc::s_VistaSetMasterVolumeScalar(mic, 0, &level), 1);
    EXPECT_EQ(level, 0.25f);
    int units = 0;
    EXPECT_EQ(CVDeckFunc::s_VistaGetUnitCount(mic, 1, &units), 1);
    EXPECT_EQ(units, 3);
    char unit[VDECK_NAME_BYTES] = {};
    int value = 0;
    EXPECT_EQ(CVDeckFunc::s_VistaGetUnitName(mic, 1, 2, unit, &value), 1);
    EXPECT_STREQ(unit, "Unit 2");
    EXPECT_EQ(value, 2);
    BOOL on = TRUE;
    EXPECT_EQ(CVDeckFunc::s_VistaSetUnitEnable(mic, 1, 1, 2, &on), 1);
    on = FALSE;
    EXPECT_EQ(CVDeckFunc::s_VistaSetUnitEnable(mic, 1, 0, 2, &on), 1);
    EXPECT_TRUE(on);
    EXPECT_EQ(CVDeckFunc::s_VistaCloseAudioDeviceHandle(&mic), 1);
    EXPECT_EQ(OpenHandles(), 0);
}

TEST(VDeck, RenderEndpointIsTheFirstSpeakerThatIsNoConverterAndUnloadEndsTheLibrary) {
    SetEndpoints({Endpoint(1, 1, "Digital (converter)", 1, 1), Endpoint(1, 10, "Other", 2),
                  Endpoint(1, 1, "Speakers (TiveoX)", 3), Endpoint(1, 1, "Speakers 2", 4)},
                 -1, 0);
    VDECKHANDLE h = CVDeckFunc::GetDefaultDeviceHandle();
    ASSERT_NE(h, nullptr);
    GUID guid{};
    CVDeckFunc::s_VistaQueryAudioDeviceInfo(h, VDECK_INFO_GUID, &guid);
    EXPECT_TRUE(::IsEqualGUID(guid, MakeGuid(3)));
    EXPECT_EQ(CVDeckFunc::GetDefaultDeviceHandle(), h);  // cached
    EXPECT_EQ(OpenHandles(), 1);                         // the others were closed

    CVDeckFunc::Unload();
    EXPECT_EQ(::GetModuleHandleW(L"RarezE8.dll"), nullptr);
    // For the rest of the process nothing reaches the library again.
    int count = -1;
    EXPECT_EQ(CVDeckFunc::EnsureLoaded(), nullptr);
    EXPECT_EQ(CVDeckFunc::s_VistaGetNumberAudioDevices(1, &count, "after"), 0);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(CVDeckFunc::GetDefaultDeviceHandle(), nullptr);
    EXPECT_EQ(::GetModuleHandleW(L"RarezE8.dll"), nullptr);
}

TEST(VistaKaraoke, MicrophonesAndCaptureInputsByName) {
    struct Case {
        std::vector<StubEndpoint> endpoints;
        int mic, front, stereo, aux, line;
    };
    const std::vector<Case> cases = {
        {{Endpoint(0, 4, "Microphone (TiveoX)", 1), Endpoint(0, 4, "Microphone 2 (TiveoX)", 2),
          Endpoint(0, 10, "STEREO MIX (TiveoX)", 3), Endpoint(0, 10, "Aux In", 4), Endpoint(0, 10, "line in", 5),
          Endpoint(1, 1, "Speakers", 6)},
         0,
         1,
         2,
         3,
         4},
        {{Endpoint(0, 4, "Front Mic", 1), Endpoint(0, 4, "Mic", 2), Endpoint(0, 10, "What U Hear", 3)},
         1,
         0,
         -1,
         -1,
         -1},
    };
    for (const Case& c : cases) {
        SetEndpoints(c.endpoints, 0, -1);
        CVistaKaraoakeFunc* k = CVistaKaraoakeFunc::GetInstance();
        EXPECT_EQ(k->m_microphone.index, c.mic);
        EXPECT_EQ(k->m_frontMicrophone.index, c.front);
        EXPECT_EQ(k->m_stereoMix.index, c.stereo);
        EXPECT_EQ(k->m_aux.index, c.aux);
        EXPECT_EQ(k->m_lineIn.index, c.line);
        if (c.mic >= 0) {
            EXPECT_TRUE(::IsEqualGUID(k->m_microphone.guid, c.endpoints[static_cast<size_t>(c.mic)].guid));
        }
        CVistaKaraoakeFunc::DeleteInstance();
        EXPECT_EQ(OpenHandles(), 0);
    }
}

TEST(VistaKaraoke, DefaultRecordingDeviceSwitches) {
    SetEndpoints({Endpoint(0, 10, "Stereo Mix", 1), Endpoint(0, 4, "Microphone", 2), Endpoint(0, 4, "Front Mic", 3)}, 0,
                 -1);
    CVistaKaraoakeFunc* k = CVistaKaraoakeFunc::GetInstance();
    EXPECT_TRUE(k->IsStereoMixDefault());
    EXPECT_FALSE(k->IsMicrophoneDefault());
    int index = -1;
    EXPECT_TRUE(k->FindDefaultDeviceIndex(&index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(k->SetMicAsDefault(), 1);
    EXPECT_TRUE(k->IsMicrophoneDefault());
    EXPECT_FALSE(k->IsStereoMixDefault());
    EXPECT_TRUE(k->FindDefaultDeviceIndex(&index));
    EXPECT_EQ(index, 1);
    float level = 0;
    EXPECT_EQ(k->QueryMicVolume(&level), 1);
    EXPECT_EQ(level, 0.5f);
    EXPECT_EQ(k->SetStereoMixAsDefault(), 1);
    EXPECT_TRUE(k->IsStereoMixDefault());
    CVistaKaraoakeFunc::DeleteInstance();
    EXPECT_EQ(OpenHandles(), 0);

    SetEndpoints({Endpoint(0, 10, "Line In", 1)}, 0, -1);
    k = CVistaKaraoakeFunc::GetInstance();
    EXPECT_EQ(k->SetMicAsDefault(), 0);  // no microphone
    EXPECT_EQ(k->SetStereoMixAsDefault(), 0);
    EXPECT_EQ(k->QueryMicVolume(&level), 0);
    EXPECT_FALSE(k->IsMicrophoneDefault());
    CVistaKaraoakeFunc::DeleteInstance();
}

using VistaRecord = SettingsFixture;

TEST_F(VistaRecord, FirstRunSavesTheListAndLaterRunsOnlyLoad) {
    CString ini = theApp.m_strIniPath;
    ASSERT_TRUE(WriteIniString(ini, L"vista-device", L"Record", L"0"));
    CVistaRecordFunc first;
    first.SetIniFilePath(ini);
    first.LoadDeviceNames();
    EXPECT_TRUE(first.IsFirstRun());
    const GUID guids[2] = {MakeGuid(1), MakeGuid(2)};
    const CString names[2] = {L"Microphone", L"Stereo Mix"};
    EXPECT_TRUE(first.SetDeviceList(guids, names, 2));
    EXPECT_TRUE(first.SaveRecordDeviceNames());
    wchar_t value[64] = {};
    ::GetPrivateProfileStringW(L"vista-device", L"GUID_Rec_1", L"", value, 64, ini);
    EXPECT_STREQ(value, L"{6994AD06-93EF-11d0-A3CC-00A0C9223196}");

    CVistaRecordFunc later;
    later.SetIniFilePath(ini);
    later.LoadDeviceNames();
    EXPECT_FALSE(later.IsFirstRun());
    EXPECT_FALSE(later.SetDeviceList(guids, names, 1));
    EXPECT_FALSE(later.SaveRecordDeviceNames());
    CString name;
    EXPECT_TRUE(later.FindDeviceName(MakeGuid(2), name));
    EXPECT_EQ(name, L"Stereo Mix");
    EXPECT_FALSE(later.FindDeviceName(MakeGuid(9), name));
}

TEST_F(VistaRecord, GuidsReadWithOrWithoutBracesAndPlaybackNames) {
    WriteSettings(
        "[vista-device]\r\nRecord=1\r\nGUID_Rec_0=6994AD05-93EF-11D0-A3CC-00A0C9223196\r\nName_Rec_0=Mic\r\n"
        "Playback=1\r\nGUID_PB_0={6994AD07-93EF-11D0-A3CC-00A0C9223196}\r\nName_PB_0=Speakers\r\n");
    CVistaRecordFunc names;
    names.SetIniFilePath(theApp.m_strIniPath);
    names.LoadDeviceNames();
    CString name;
    EXPECT_TRUE(names.FindDeviceName(MakeGuid(1), name));
    EXPECT_EQ(name, L"Mic");
    EXPECT_TRUE(names.FindDeviceName(MakeGuid(3), name));
    EXPECT_EQ(name, L"Speakers");
    EXPECT_TRUE(::IsEqualGUID(StringToGuid(L"not a guid"), GUID{}));
    EXPECT_TRUE(::IsEqualGUID(StringToGuid(GuidToString(MakeGuid(4))), MakeGuid(4)));
}

TEST(VDeckSmall, DriverVersionFlag) {
    EXPECT_EQ(ReadVerFromInf(), 1);
}

// A copy of the system that Wine reports as XP (per-program version
// winxp64) takes the pre-Vista paths: no library, every wrapper 0.
TEST(VDeckSmall, XpChildLoadsNoLibrary) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\panel_core_vdeck_xp.exe", 0, nullptr,
                                0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t version[] = L"winxp64";
    ::RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    ::RegCloseKey(key);
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    CString path(self);
    CString child = path.Left(path.ReverseFind(L'\\') + 1) + L"panel_core_vdeck_xp.exe";
    CString command = L"\"" + child + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(child, command.GetBuffer(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    command.ReleaseBuffer();
    ::WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 99;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << "1: Vista paths taken, 2: a wrapper answered, 4: the library was loaded";
}

}  // namespace

namespace {

int CountHookWardenWindows() {
    int n = 0;
    ::EnumWindows(
        [](HWND hwnd, LPARAM counter) -> BOOL {
            wchar_t title[32] = {};
            ::GetWindowTextW(hwnd, title, 32);
            if (wcscmp(title, L"HookWarden") == 0)
                ++*reinterpret_cast<int*>(counter);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&n));
    return n;
}

// The hook monitor starts from the system folder once; its window there
// keeps a second start from happening.
TEST(HookWarden, StartsOnlyWhenItsWindowIsAbsent) {
    ASSERT_EQ(::FindWindowW(nullptr, L"HookWarden"), nullptr);
    StartHookWardenIfAbsent();
    HWND hwnd = nullptr;
    testwait::WaitUntil([&] { return (hwnd = ::FindWindowW(nullptr, L"HookWarden")) != nullptr; });
    ASSERT_NE(hwnd, nullptr) << "not started";
    StartHookWardenIfAbsent();
    EXPECT_EQ(CountHookWardenWindows(), 1);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    ::CloseHandle(process);
}

}  // namespace
