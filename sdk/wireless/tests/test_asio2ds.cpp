// The bridge client against the installed bridge program stand-in: finding
// or starting it, the four messages, its error texts and the client's bounds.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "viru2ve.h"
#include "wireless/asio2ds.h"

namespace {

// Ends every copy of the program still running, its window up or not yet:
// a copy the client started too late for its search would otherwise outlive
// the test, and Wine hands it the test's output, which the run then waits on.
void EndEveryCopy() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, L"VIRU2VE.EXE") != 0) {
            continue;
        }
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
}

std::string SystemCopy() {
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    return std::string(windows) + "\\system\\VIRU2VE.EXE";
}

void SetKnob(const char* name, const char* text) {
    if (text == nullptr) {
        RegDeleteKeyValueA(HKEY_CURRENT_USER, VIRU2VE_SETTINGS_KEY, name);
    } else {
        ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, VIRU2VE_SETTINGS_KEY, name, REG_SZ, text, DWORD(strlen(text) + 1)),
                  ERROR_SUCCESS);
    }
}

// A start block: its length, a device record, the text at offset 276.
std::vector<BYTE> Block(DWORD length, const char* text) {
    std::vector<BYTE> block(length, 0x11);
    std::memcpy(block.data(), &length, sizeof(length));
    if (length > ASIO2DS_BLOCK_TEXT_OFFSET) {
        std::memset(block.data() + ASIO2DS_BLOCK_TEXT_OFFSET, 0, length - ASIO2DS_BLOCK_TEXT_OFFSET);
        std::memcpy(block.data() + ASIO2DS_BLOCK_TEXT_OFFSET, text, strlen(text) + 1);
    }
    return block;
}

class Asio2DsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const DWORD attributes = GetFileAttributesA(SystemCopy().c_str());
        ASSERT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            << "the bridge stand-in is not installed at " << SystemCopy();
        SetKnob(VIRU2VE_CREATE_ERROR, nullptr);
        SetKnob(VIRU2VE_START_ERROR, nullptr);
        // The state outlives each copy of the program while we hold it.
        m_stateMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Viru2VeState),
                                            VIRU2VE_STATE_NAME);
        ASSERT_NE(m_stateMapping, nullptr);
        m_state = static_cast<Viru2VeState*>(MapViewOfFile(m_stateMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(m_state, nullptr);
        std::memset(m_state, 0, sizeof(*m_state));
    }
    void TearDown() override {
        SetKnob(VIRU2VE_CREATE_ERROR, nullptr);
        SetKnob(VIRU2VE_START_ERROR, nullptr);
        // No copy of the program stays behind for the next test.
        while (HWND window = FindWindowA(VIRU2VE_WINDOW_NAME, VIRU2VE_WINDOW_NAME)) {
            SendMessageA(window, VIRU2VE_MSG_DESTROY, 0, 0);
            WaitAsio2DsWindowGone(100);
        }
        EndEveryCopy();
        UnmapViewOfFile(m_state);
        CloseHandle(m_stateMapping);
    }

    // Starts the program and waits for its window, for the cases that are not
    // about starting it: how long Wine takes to start a program is no part of
    // what they check (the client's own search gives it 1.1 s).
    void StartProgram() {
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        const std::string path = SystemCopy();
        ASSERT_TRUE(CreateProcessA(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        ASSERT_NE(FindAsio2DsWindow(2000), nullptr) << "the program's window did not appear within 20 s";
    }

    HANDLE m_stateMapping = nullptr;
    Viru2VeState* m_state = nullptr;
};

}  // namespace

TEST_F(Asio2DsTest, StartsTheProgramAndDrivesIt) {
    char error[256] = "untouched";
    Asio2DsHandle* handle = Asio2DsExCreate(3, 4, error, sizeof(error));
    ASSERT_NE(handle, nullptr) << error;
    EXPECT_EQ(m_state->launches, 1);
    EXPECT_EQ(m_state->creates, 1);
    EXPECT_GE(handle->viewBytes, SIZE_T(VIRU2VE_MAPPING_BYTES));

    // A second handle is refused and the first stays.
    EXPECT_EQ(Asio2DsExCreate(0, 0, error, sizeof(error)), nullptr);
    EXPECT_EQ(m_state->creates, 1);

    // The block's text follows the block into the view as it stands, never
    // read as a format.
    const std::vector<BYTE> block = Block(808, "Speakers %s%n%x");
    ASSERT_EQ(Asio2DsExStart(handle, block.data(), error, sizeof(error)), 0) << error;
    EXPECT_EQ(m_state->started, 1);
    EXPECT_EQ(m_state->blockLength, 808u);
    EXPECT_STREQ(m_state->blockText, "Speakers %s%n%x");

    // Starting a started bridge sends nothing.
    EXPECT_EQ(Asio2DsExStart(handle, block.data(), error, sizeof(error)), 0);
    EXPECT_EQ(m_state->starts, 1);

    Asio2DsExStop(handle);
    EXPECT_EQ(m_state->stops, 1);
    EXPECT_EQ(m_state->started, 0);
    Asio2DsExStop(handle);
    EXPECT_EQ(m_state->stops, 1);

    EXPECT_TRUE(Asio2DsExDestroy(handle));
    EXPECT_EQ(m_state->destroys, 1);
    EXPECT_EQ(FindWindowA(VIRU2VE_WINDOW_NAME, VIRU2VE_WINDOW_NAME), nullptr);
}

TEST_F(Asio2DsTest, FindsARunningProgramWithoutStartingAnother) {
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::string path = SystemCopy();
    ASSERT_TRUE(CreateProcessA(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    ASSERT_NE(FindAsio2DsWindow(500), nullptr);

    char error[256] = "";
    Asio2DsHandle* handle = Asio2DsExCreate(0, 0, error, sizeof(error));
    ASSERT_NE(handle, nullptr) << error;
    EXPECT_EQ(m_state->launches, 1);
    EXPECT_TRUE(Asio2DsExDestroy(handle));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
}

TEST_F(Asio2DsTest, TheProgramsErrorTextsReachTheCaller) {
    char error[256] = "";
    SetKnob(VIRU2VE_CREATE_ERROR, "no output device %s");
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    EXPECT_EQ(Asio2DsExCreate(0, 0, error, sizeof(error)), nullptr);
    EXPECT_STREQ(error, "[Asio2DsExCreate] no output device %s");
    EXPECT_EQ(FindWindowA(VIRU2VE_WINDOW_NAME, VIRU2VE_WINDOW_NAME), nullptr) << "a failed create closes the program";

    SetKnob(VIRU2VE_CREATE_ERROR, nullptr);
    SetKnob(VIRU2VE_START_ERROR, "device busy");
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    Asio2DsHandle* handle = Asio2DsExCreate(0, 0, error, sizeof(error));
    ASSERT_NE(handle, nullptr) << error;
    const std::vector<BYTE> block = Block(808, "");
    EXPECT_EQ(Asio2DsExStart(handle, block.data(), error, sizeof(error)), 1);
    EXPECT_STREQ(error, "[Asio2DsExStart] device busy");
    EXPECT_EQ(handle->started, 0);
    EXPECT_EQ(m_state->started, 0);

    // The caller's buffer bounds the text.
    char small[12];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(Asio2DsExStart(handle, block.data(), small, sizeof(small)), 1);
    EXPECT_STREQ(small, "[Asio2DsExS");

    SetKnob(VIRU2VE_START_ERROR, nullptr);
    EXPECT_EQ(Asio2DsExStart(handle, block.data(), error, sizeof(error)), 0) << error;
    EXPECT_TRUE(Asio2DsExDestroy(handle));
}

TEST_F(Asio2DsTest, RefusesBadInputAndBlocksLongerThanTheView) {
    char error[256] = "";
    const std::vector<BYTE> block = Block(808, "x");
    EXPECT_EQ(Asio2DsExStart(nullptr, block.data(), error, sizeof(error)), 1);
    EXPECT_STREQ(error, "[Asio2DsExStart] invalid parameter");
    EXPECT_FALSE(Asio2DsExDestroy(nullptr));
    Asio2DsExStop(nullptr);

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    Asio2DsHandle* handle = Asio2DsExCreate(0, 0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Asio2DsExStart(handle, nullptr, error, sizeof(error)), 1);
    EXPECT_STREQ(error, "[Asio2DsExStart] invalid parameter");
    for (DWORD length : {DWORD(0), DWORD(3), DWORD(handle->viewBytes), DWORD(0x7FFFFFFF)}) {
        DWORD header[2] = {length, 0};
        EXPECT_EQ(Asio2DsExStart(handle, header, error, sizeof(error)), 1) << length;
    }
    EXPECT_EQ(m_state->starts, 0);
    EXPECT_TRUE(Asio2DsExDestroy(handle));
}

TEST_F(Asio2DsTest, AMissingProgramFailsAfterItsTries) {
    const std::string path = SystemCopy();
    const std::string aside = path + ".aside";
    ASSERT_TRUE(MoveFileA(path.c_str(), aside.c_str()));
    char error[256] = "";
    const auto began = std::chrono::steady_clock::now();
    Asio2DsHandle* handle = Asio2DsExCreate(0, 0, error, sizeof(error));
    const auto waited = std::chrono::steady_clock::now() - began;
    MoveFileA(aside.c_str(), path.c_str());
    EXPECT_EQ(handle, nullptr);
    EXPECT_STREQ(error, "[Asio2DsExCreate] Could not find ASIO2DS window");
    // 110 tries, 10 ms apart.
    EXPECT_GE(waited, std::chrono::milliseconds(1100));
    EXPECT_EQ(m_state->launches, 0);
}
