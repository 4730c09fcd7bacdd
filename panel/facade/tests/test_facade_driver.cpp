// The facade over the installed library, created through COM, against a
// card host that runs the real driver on a board whose DSP takes single
// equalizer values. Driver values are read back through the library's own
// interfaces, the DSP's words through the host's machine requests.
#include "AppMode.h"
#include "DeviceParameters.h"
#include "DriverInstance2.h"
#include "DriverMonitor.h"
#include "DriverParamsIODlg.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "ui_test.h"
#include "files.h"

#include <win/devio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr ULONG kMachinePlugJack = 1;
// The DSP's parameter words as the card holds them, by slot.
std::map<ULONG, ULONG> DspWords() {
    std::map<ULONG, ULONG> words;
    EXPECT_EQ(win::DspParametersForTest(&words), 0);
    return words;
}

// A property record of the card's analog filter as the driver holds it,
// read past the library through the seam.
std::vector<BYTE> DriverRecord(CDriverInstance2* facade, ULONG id, DWORD size) {
    struct {
        GUID set;
        ULONG id;
        ULONG flags;
    } property = {LXCATEGORY_LxAudio, id, 1};
    LxDevicePathRecord path{};
    std::vector<BYTE> record(size, 0);
    EXPECT_TRUE(facade->GetDeviceInterfaceDetail(&path));
    HANDLE filter =
        win::CreateFileA(path.DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(filter, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    EXPECT_TRUE(
        win::DeviceIoControl(filter, 0x002F0003, &property, sizeof(property), record.data(), size, &returned, nullptr));
    win::CloseHandle(filter);
    return record;
}

class FacadeDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        facade = CDriverInstance2::GetInstance();
    }
    void TearDown() override {
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
    }

    // A feature of the hub for reading what the driver holds, past the
    // facade's conversions.
    template <class I>
    I* Raw(const IID& iid) {
        I* p = nullptr;
        EXPECT_EQ(facade->m_pAudio->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
        return p;
    }

    CDriverInstance2* facade = nullptr;
};

TEST_F(FacadeDriverTest, TheFacadeHoldsOneCardAndItsWindowHearsTheJacks) {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    EXPECT_FALSE(facade->RegisterNotifyWindow(window));
    ILxAudio* audio = facade->GetAudio();
    ASSERT_NE(audio, nullptr);
    ILxDevice* device = facade->m_pDevice;
    ILxDeviceInstance* instance = facade->m_pInstance;
    EXPECT_EQ(facade->GetAudio(), audio);
    EXPECT_EQ(facade->m_pDevice, device);
    EXPECT_EQ(facade->m_pInstance, instance);
    EXPECT_NE(facade->m_pMisc, nullptr);
    EXPECT_NE(facade->m_pSPDIF, nullptr);
    EXPECT_NE(facade->m_pMixer, nullptr);
    CString id;
    ASSERT_TRUE(facade->GetHardwareId(&id));
    EXPECT_EQ(id.Find(L"PCI\\VEN_1B00&DEV_7319"), 0) << id.GetString();

    EXPECT_TRUE(facade->RegisterNotifyWindow(window));
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 1), 0);
    bool jack = false;
    EXPECT_TRUE(testwait::WaitUntil([&] {
        MSG msg;
        while (PeekMessageW(&msg, window, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            jack = jack || msg.wParam == MSG_JACK_NOTIFICATION;
        }
        return jack;
    }));
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, 1, 0), 0);

    CDriverInstance2::DestroyInstance();
    facade = CDriverInstance2::GetInstance();
    int value = 0;
    float gain = 0;
    EXPECT_FALSE(facade->GetSpeakerConfig(&value));
    EXPECT_FALSE(facade->SetEQ(1.0f, 0));
    EXPECT_FALSE(facade->GetEQ(&gain, 0));
    EXPECT_FALSE(facade->GetHardwareId(&id));
    EXPECT_FALSE(facade->RegisterNotifyWindow(window));
    DestroyWindow(window);
}

TEST_F(FacadeDriverTest, WrapperValuesReachTheDriverAndTheDsp) {
    ASSERT_NE(facade->GetAudio(), nullptr);

    ASSERT_TRUE(facade->SetEQ(6.0f, 0));
    std::map<ULONG, ULONG> words = DspWords();
    EXPECT_EQ(words[12], 402653184u);
    EXPECT_EQ(words[95], 402653184u);
    float gain = 0;
    ASSERT_TRUE(facade->GetEQ(&gain, 0));
    EXPECT_EQ(gain, 6.0f);

    ASSERT_TRUE(facade->SetEQQFreq());
    words = DspWords();
    const ULONG hertz[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (ULONG band = 0; band < 10; ++band) {
        EXPECT_EQ(words[22 + band], 94623498u) << band;
        EXPECT_EQ(words[105 + band], 94623498u) << band;
        EXPECT_EQ(words[2 + band], hertz[band] * 4096) << band;
        EXPECT_EQ(words[85 + band], hertz[band] * 4096) << band;
    }

    ASSERT_TRUE(facade->SetHPFBypass(1));
    words = DspWords();
    EXPECT_EQ(words[0x169], 1u);
    EXPECT_EQ(words[0x16A], 2u);
    int enable = 0;
    ASSERT_TRUE(facade->GetHPFBypass(&enable));
    EXPECT_EQ(enable, 1);

    ASSERT_TRUE(facade->SetCompressorRatio(100));
    words = DspWords();
    EXPECT_EQ(static_cast<LONG>(words[322]), -2126008811);
    EXPECT_EQ(static_cast<LONG>(words[330]), -2126008811);
    int ratio = 0;
    ASSERT_TRUE(facade->GetCompressorRatio(&ratio));
    EXPECT_EQ(ratio, 99);

    // A value with no DSP word leaves the words as they were.
    EXPECT_FALSE(facade->SetEQ(32.0f, 0));
    EXPECT_FALSE(facade->SetCompressorAttack(0));
    EXPECT_EQ(DspWords(), words);

    // The centre gain is a music-mode parameter.
    ASSERT_TRUE(facade->SetNeoPCMode(2));
    ASSERT_TRUE(facade->SetNeoPCCenterGain(0.25f));
    ILxDTSNeoPC* neo = Raw<ILxDTSNeoPC>(IID_ILxDTSNeoPC);
    ASSERT_NE(neo, nullptr);
    float raw = 0;
    ASSERT_EQ(neo->GetNeoPCCenterGain(&raw), S_OK);
    EXPECT_EQ(raw, 0.75f);
    neo->Release();
    float centre = 0;
    ASSERT_TRUE(facade->GetNeoPCCenterGain(&centre));
    EXPECT_EQ(centre, 0.25f);

    ASSERT_TRUE(facade->SetSpeakerPosition(3, 0.5f, 0.9f, -0.5f));
    ILxVirtualSpeaker* speaker = Raw<ILxVirtualSpeaker>(IID_ILxVirtualSpeaker);
    ASSERT_NE(speaker, nullptr);
    float xyz[3] = {};
    ASSERT_EQ(speaker->GetSpeakerPosition(3, xyz), S_OK);
    EXPECT_EQ(xyz[0], 0.5f);
    EXPECT_EQ(xyz[1], 0.05f);
    EXPECT_EQ(xyz[2], -0.5f);
    speaker->Release();

    // The level meter's bands: refused until switched on; with nothing
    // playing every band reads -96 dB (16.16).
    int levels[10] = {};
    EXPECT_FALSE(facade->GetMiscSettings(levels));
    ASSERT_TRUE(facade->SetMiscSetting(1));
    ASSERT_TRUE(facade->GetMiscSettings(levels));
    EXPECT_EQ(std::vector<int>(levels, levels + 10), std::vector<int>(10, -96 * 65536));
    ASSERT_TRUE(facade->SetMiscSetting(0));
    EXPECT_FALSE(facade->GetMiscSettings(levels));
}

TEST_F(FacadeDriverTest, DolbyHeadphoneReachesAnotherProgramsWindow) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"FacadeDriverTestPeerReady");
    wchar_t command[] = L"panel_core_peer.exe dh FacadeDriverTestPeerReady";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION peer{};
    ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &peer));
    ASSERT_TRUE(testwait::WaitForObject(ready));
    ASSERT_TRUE(facade->SetDolbyHeadphoneEnable(1));
    ASSERT_TRUE(testwait::WaitForObject(peer.hProcess));
    DWORD code = 0;
    GetExitCodeProcess(peer.hProcess, &code);
    EXPECT_EQ(code, 101u);
    DWORD enabled = 0;
    ASSERT_TRUE(facade->GetDolbyHeadphoneEnable(&enabled));
    EXPECT_EQ(enabled, 1u);
    CloseHandle(peer.hThread);
    CloseHandle(peer.hProcess);
    CloseHandle(ready);
}

// A save killed at any moment leaves the old file or the new one, whole. A
// peer process saves over and over and is killed the moment its temporary
// file shows (as it writes), or the moment it is renamed (as the next save
// begins reading the card).
TEST_F(FacadeDriverTest, ASaveKilledMidWriteLeavesTheOldFileOrTheNew) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    const std::vector<BYTE> old = ReadBytes(L"golden_params.dat");
    ASSERT_EQ(old.size(), 408u);
    // A state of the card's own, whatever the tests before left: the golden
    // file holds Dolby Headphone room 2 and DVS mode 5.
    CDeviceParameters other;
    other.m_nDolbyHeadphoneRoom = 1;
    other.m_nDVSMode = 4;
    facade->ApplyDeviceParams(&other);
    const std::wstring fresh = TempPath(L"facade_killed_fresh.dat");
    ASSERT_TRUE(facade->SaveParamsFile(fresh.c_str()));
    const std::vector<BYTE> now = ReadBytes(fresh);
    ASSERT_NE(now, old) << "the card must hold another state than the old file";

    const std::wstring path = TempPath(L"facade_killed.dat");
    const std::wstring temporary = path + L".new";
    // Polls until the temporary file's presence is `present`, without a
    // pause so the kill lands inside one write; false when the peer ended or
    // the case's watchdog fired first.
    const auto await = [&](HANDLE peer, bool present) {
        const ULONGLONG end = testwait::WatchdogDeadline();
        while (GetTickCount64() < end && WaitForSingleObject(peer, 0) == WAIT_TIMEOUT) {
            if ((GetFileAttributesW(temporary.c_str()) != INVALID_FILE_ATTRIBUTES) == present) {
                return true;
            }
        }
        return false;
    };
    for (bool whileReading : {false, true, false, true}) {
        SCOPED_TRACE(whileReading ? "killed while reading" : "killed while writing");
        ASSERT_TRUE(WriteBytes(path, old));
        DeleteFileW(temporary.c_str());
        std::wstring command = L"panel_core_peer.exe save \"" + path + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION peer{};
        ASSERT_TRUE(
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &peer));
        bool reached = await(peer.hProcess, true);
        if (whileReading) {
            reached = reached && await(peer.hProcess, false);
        }
        TerminateProcess(peer.hProcess, 9);
        ASSERT_TRUE(testwait::WaitForObject(peer.hProcess));
        DWORD code = 0;
        GetExitCodeProcess(peer.hProcess, &code);
        CloseHandle(peer.hThread);
        CloseHandle(peer.hProcess);
        ASSERT_EQ(code, 9u) << "the peer stopped saving by itself";
        EXPECT_TRUE(reached) << "the peer's save never showed its temporary file";
        const std::vector<BYTE> after = ReadBytes(path);
        EXPECT_TRUE(after == old || after == now) << after.size() << " bytes";
    }
}

// The state the golden file holds: every applied item of the snapshot set
// through the facade, the others as the driver starts.
void SetGoldenState(CDriverInstance2* facade) {
    CDeviceParameters state;
    state.m_nVirtualSpeakerEnable = 1;
    state.m_fHeadX = 0.1f;
    state.m_fHeadZ = -0.2f;
    for (int i = 0; i < 8; ++i) {
        state.m_fSpeakerX[i] = -0.7f + 0.2f * i;
        state.m_fSpeakerZ[i] = 0.6f - 0.1f * i;
    }
    state.m_nRoomEffectEnable = 1;
    state.m_nEnvironment = 5;
    state.m_nEnvironmentSize = 2;
    state.m_nEQEnable = 1;
    state.m_nEQMode = 3;
    for (int i = 0; i < 10; ++i) {
        state.m_nEQBands[i] = (i - 4) * 65536;
    }
    state.m_nKaraokeEnable = 1;
    state.m_nMicEchoLevel = 1;
    state.m_nMicEffectGain = -3;
    state.m_nMagicVoiceType = 2;
    state.m_nDolbyHeadphoneEnable = 1;
    state.m_nDolbyHeadphoneRoom = 2;
    state.m_nNeoPCEnable = 0;
    state.m_nNeoPCMode = 2;
    state.m_fNeoPCCenterGain = 0.25f;
    state.m_nNeoPCDimension = 4;
    state.m_nPLIIxMode = 2;
    state.m_nPLIIxDimension = 3;
    state.m_nPLIIxCenterWidth = 5;
    state.m_nPLIIxPanorama = 1;
    state.m_nDVSMode = 5;
    state.m_nFlexBassEnable = 1;
    facade->ApplyDeviceParams(&state);
    facade->SetSpeakerConfig(6);
    for (int i = 0; i < 8; ++i) {
        facade->SetChannelLevel(i, -i);
    }
}

TEST_F(FacadeDriverTest, ASaveOfAKnownStateIsTheGoldenFileAndALoadRestoresIt) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    SetGoldenState(facade);
    std::wstring path = TempPath(L"facade_driver_params.dat");
    DeleteFileW(path.c_str());
    ASSERT_TRUE(facade->SaveParamsFile(path.c_str()));
    std::vector<BYTE> saved = ReadBytes(path);
    ASSERT_EQ(saved.size(), 408u);
    EXPECT_EQ(saved, ReadBytes(L"golden_params.dat"));

    // Changed, then loaded: every applied value is back.
    CDeviceParameters other;
    other.m_nDolbyHeadphoneRoom = 1;
    other.m_nDVSMode = 4;
    facade->ApplyDeviceParams(&other);
    ASSERT_TRUE(facade->LoadParamsFile(path.c_str()));
    std::wstring again = TempPath(L"facade_driver_params_again.dat");
    ASSERT_TRUE(facade->SaveParamsFile(again.c_str()));
    EXPECT_EQ(ReadBytes(again), saved);
}

// The DSP function rules against the driver: a function the output does not
// allow is switched off there; the matrix decoders' music parameters are
// scaled by the driver's maximum (14 when it reports 0); the output type's
// configuration is remembered; capability probes leave the configuration in
// force as it was.
TEST_F(FacadeDriverTest, DspFunctionRulesReachTheDriver) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    ASSERT_TRUE(facade->SetSpeakerConfig(4));
    ASSERT_TRUE(facade->SetDolbyHeadphoneEnable(1));
    EXPECT_FALSE(CDspFuncSupport::checkDspFunctionAllowed(DSP_FUNC_DOLBY_HEADPHONE));
    DWORD enabled = 1;
    ASSERT_TRUE(facade->GetDolbyHeadphoneEnable(&enabled));
    EXPECT_EQ(enabled, 0u);
    EXPECT_TRUE(CDspFuncSupport::checkDspFunctionAllowed(DSP_FUNC_DOLBY_VIRTUAL_SPEAKER));

    ASSERT_EQ(facade->m_pMisc->SetDriverValue("PLIIXDimMaxValue", 0), S_OK);
    EXPECT_EQ(CDspFuncSupport::getPLIIxDimMaxValue(), 14);
    ASSERT_TRUE(facade->SetPrologicIIxMode(2));
    float centre = 0.5f, dimension = 0.5f;
    ASSERT_TRUE(CDspFuncSupport::accessPLIIxMusicParams(&centre, &dimension, TRUE));
    DWORD dim = 0, width = 0, panorama = 0;
    ASSERT_TRUE(facade->GetPrologicIIxParams(&dim, &width, &panorama));
    EXPECT_EQ(width, 7u);
    EXPECT_EQ(dim, 4u);

    ASSERT_TRUE(facade->SetNeoPCMode(2));
    ASSERT_TRUE(facade->SetNeoPCCenterGain(0.5f));
    float level = 0;
    ASSERT_TRUE(CDspFuncSupport::accessDTSNeoPCMusicParams(&level, &centre, FALSE));
    EXPECT_EQ(centre, 0.42857143f);
    float held = 0;
    ASSERT_TRUE(facade->GetNeoPCCenterGain(&held));
    EXPECT_NEAR(held, 0.42857143f, 1e-6);

    ASSERT_TRUE(facade->SetSpeakerConfig(5));
    EXPECT_EQ(CDspFuncSupport::getAnalogChannelIndex(), 2);
    ASSERT_TRUE(facade->SetSpeakerConfig(6));
    ASSERT_TRUE(CDspFuncSupport::setAnalogChannelByType(2));
    int config = 0;
    ASSERT_TRUE(facade->GetSpeakerConfig(&config));
    EXPECT_EQ(config, 5);

    ASSERT_TRUE(facade->SetSpeakerConfig(6));
    // Property 6 (the applied configuration) answers no read; property 4
    // holds the configuration in force.
    const std::vector<BYTE> speaker = DriverRecord(facade, 4, 12);
    for (int code : {1, 3, 4, 5, 6, 7, 0x140004, 2}) {
        CDspFuncSupport::querySpeakerCapability(code);
        EXPECT_EQ(DriverRecord(facade, 4, 12), speaker) << "after probing " << code;
    }
}

// Every mode file the program ships loads whole and leaves the driver
// holding each value it applies; the members a load does not apply are
// taken from the file for the comparison.
TEST_F(FacadeDriverTest, EveryModeFileAppliesCleanly) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(APPMODE_DIR L"\\*.dat", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    int files = 0;
    do {
        std::wstring path = std::wstring(APPMODE_DIR L"\\") + found.cFileName;
        std::string name(path.begin(), path.end());
        CDeviceParameters file;
        ASSERT_TRUE(LoadSnapshot(ReadBytes(path), &file)) << name;
        ASSERT_TRUE(facade->LoadParamsFile(path.c_str())) << name;
        std::wstring after = TempPath(L"facade_driver_mode_after.dat");
        ASSERT_TRUE(facade->SaveParamsFile(after.c_str())) << name;
        CDeviceParameters held;
        ASSERT_TRUE(LoadSnapshot(ReadBytes(after), &held)) << name;
        held.m_nSpeakerConfig = file.m_nSpeakerConfig;
        held.m_nSpdifOutputFormat = file.m_nSpdifOutputFormat;
        std::memcpy(held.m_nChannelLevels, file.m_nChannelLevels, sizeof(held.m_nChannelLevels));
        if (file.m_nVirtualSpeakerEnable == 0) {
            std::memcpy(held.m_fSpeakerX, file.m_fSpeakerX, sizeof(held.m_fSpeakerX));
            std::memcpy(held.m_fSpeakerY, file.m_fSpeakerY, sizeof(held.m_fSpeakerY));
            std::memcpy(held.m_fSpeakerZ, file.m_fSpeakerZ, sizeof(held.m_fSpeakerZ));
        }
        std::vector<BYTE> expected = StoreSnapshot(file);
        std::vector<BYTE> got = StoreSnapshot(held);
        std::string differing;
        for (size_t at = 0; at + 4 <= std::min(expected.size(), got.size()); at += 4) {
            if (std::memcmp(&expected[at], &got[at], 4) != 0) {
                differing += " " + std::to_string(at);
            }
        }
        EXPECT_EQ(got, expected) << name << ": file offsets" << differing;
        ++files;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    EXPECT_EQ(files, 16);
}

// "HiFiMode" on the command line. A process that finds Hi-Fi on turns it off
// to no mode; one that finds another mode keeps the user's settings in the
// user file, loads the Hi-Fi file and writes mode 3, and turning it off again
// loads them back and writes the mode it found. (This driver has no Hi-Fi
// switch of its own: the library's call fails, which the toggle ignores.)
TEST_F(FacadeDriverTest, TheCommandLinesHiFiToggleKeepsTheUsersSettingsAndMode) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    const std::wstring folder = TempPath(L"facade_hifi\\");
    CreateDirectoryW(folder.c_str(), nullptr);
    theApp.m_strIniPath = (folder + L"settings.ini").c_str();
    theApp.m_strSettingsPath = folder.c_str();
    theApp.m_strAppPath = (std::wstring(APPMODE_DIR) + L"\\..\\").c_str();
    DeleteFileW(theApp.m_strIniPath);
    DeleteFileW(GetUserParamsPath());
    const auto mode = [] {
        int value = -2;
        return ReadAppModeSetting(&value) ? value : -2;
    };

    WriteAppModeSetting(APP_MODE_HIFI);
    ToggleHiFiModeFromCommandLine();
    EXPECT_EQ(mode(), APP_MODE_NONE);

    // The user's settings: a movie file's, which the Hi-Fi file's differ from.
    ASSERT_TRUE(facade->LoadParamsFile(APPMODE_DIR L"\\DVD2CH.dat"));
    WriteAppModeSetting(APP_MODE_MUSIC);
    const std::wstring before = folder + L"before.dat";
    ASSERT_TRUE(facade->SaveParamsFile(before.c_str()));
    ToggleHiFiModeFromCommandLine();
    EXPECT_EQ(mode(), APP_MODE_HIFI);
    EXPECT_EQ(ReadBytes(GetUserParamsPath().GetString()), ReadBytes(before)) << "the user's settings kept";
    const std::wstring during = folder + L"during.dat";
    ASSERT_TRUE(facade->SaveParamsFile(during.c_str()));
    EXPECT_NE(ReadBytes(during), ReadBytes(before)) << "the Hi-Fi file's settings hold";

    ToggleHiFiModeFromCommandLine();
    EXPECT_EQ(mode(), APP_MODE_MUSIC);
    const std::wstring after = folder + L"after.dat";
    ASSERT_TRUE(facade->SaveParamsFile(after.c_str()));
    EXPECT_EQ(ReadBytes(after), ReadBytes(before)) << "the user's settings back";
}

// ---------------------------------------------------------------- parameter dialog

using namespace uitest;

// Clicks a control of the dialog with the mouse.
void Click(CDialog& dialog, int id) {
    ClickWindow(::GetDlgItem(dialog.GetSafeHwnd(), id));
}

// The open-file dialog the click brings up, answered from a second thread:
// the file's path typed and Enter, or Escape when path is empty.
void AnswerFileDialog(CDialog& dialog, const std::wstring& path) {
    InputScript script([path] {
        HWND chooser = nullptr;
        if (!WaitUntil([&] { return (chooser = ::FindWindowW(L"#32770", L"Open")) != nullptr; }))
            return;
        ::SetForegroundWindow(chooser);
        if (path.empty()) {
            Tap(VK_ESCAPE);
            return;
        }
        for (wchar_t ch : path) {
            INPUT in[2] = {};
            in[0].type = in[1].type = INPUT_KEYBOARD;
            in[0].ki.wScan = in[1].ki.wScan = ch;
            in[0].ki.dwFlags = KEYEVENTF_UNICODE;
            in[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
            ::SendInput(2, in, sizeof(INPUT));
        }
        Tap(VK_RETURN);
    });
    Click(dialog, CDriverParamsIODlg::IDC_READ_FROM_FILE);
    EXPECT_TRUE(PumpUntil([&] { return script.Finished() && ::FindWindowW(L"#32770", L"Open") == nullptr; }));
    Pump();
}

TEST_F(FacadeDriverTest, TheParameterDialogBacksUpOnceRestoresAndReadsAChosenFile) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    std::wstring folder = TempPath(L"facade_dialog\\");
    CreateDirectoryW(folder.c_str(), nullptr);
    theApp.m_strAppDataPath = folder.c_str();
    std::wstring backup = folder + L"zize_dev_cur_params.dat";
    DeleteFileW(backup.c_str());
    int room = 0;

    ASSERT_TRUE(facade->SetDolbyHeadphoneRoom(2));
    {
        CDriverParamsIODlg dialog;
        ASSERT_TRUE(dialog.Create(CDriverParamsIODlg::IDD));
        dialog.ShowWindow(SW_SHOW);
        Pump();
    }
    const std::vector<BYTE> first = ReadBytes(backup);
    ASSERT_EQ(first.size(), 408u);

    ASSERT_TRUE(facade->SetDolbyHeadphoneRoom(1));
    CDriverParamsIODlg dialog;
    ASSERT_TRUE(dialog.Create(CDriverParamsIODlg::IDD));
    dialog.ShowWindow(SW_SHOW);
    Pump();
    EXPECT_EQ(ReadBytes(backup), first);

    Click(dialog, CDriverParamsIODlg::IDC_RESTORE);
    EXPECT_TRUE(PumpUntil([&] { return facade->GetDolbyHeadphoneRoom(&room) && room == 2; }));

    // A file chosen in the open-file dialog is applied; a cancelled choice
    // changes nothing.
    ASSERT_TRUE(facade->SetDolbyHeadphoneRoom(3));
    std::wstring chosen = folder + L"chosen.dat";
    ASSERT_TRUE(facade->SaveParamsFile(chosen.c_str()));
    ASSERT_TRUE(facade->SetDolbyHeadphoneRoom(1));
    AnswerFileDialog(dialog, L"");
    ASSERT_TRUE(facade->GetDolbyHeadphoneRoom(&room));
    EXPECT_EQ(room, 1);
    AnswerFileDialog(dialog, chosen);
    ASSERT_TRUE(facade->GetDolbyHeadphoneRoom(&room));
    EXPECT_EQ(room, 3);
    dialog.DestroyWindow();
}

TEST(DriverMonitorTest, TheExitingFlagIsSetOnceAndStays) {
    CDriverMonitor* monitor = CDriverMonitor::GetInstance();
    EXPECT_EQ(CDriverMonitor::GetInstance(), monitor);
    EXPECT_FALSE(monitor->IsExiting());
    monitor->SetExiting();
    EXPECT_TRUE(monitor->IsExiting());
    EXPECT_TRUE(CDriverMonitor::GetInstance()->IsExiting());
}

}  // namespace
