// The microphone notice's setting, the INI number helpers and the hook-switch
// request of the low-latency channel.
#include "MicNotice.h"

#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "UvekClient.h"

#include <cwchar>

namespace {

const wchar_t kKaraokeSection[] = L"KARAOKE";
const wchar_t kShowMicNoticeKey[] = L"SHOW_MIC_NOTICE";

// The driver's hook-switch command on a group-1 connection.
constexpr ULONG kHookSwitchCommand = 2;
// Second word of the command block; a set carries its value in the fourth word.
constexpr ULONG kHookSwitchGet = 1;
constexpr ULONG kHookSwitchSet = 2;

}  // namespace

BOOL ReadIniInt(CString strSection, CString strKey, CString strDefault, CString strFile, int* pValue) {
    wchar_t buffer[260] = {};
    // An empty result returns FALSE before pValue is written, so the caller's preset survives.
    // Text without a leading number reads as 0 and still returns TRUE.
    if (::GetPrivateProfileStringW(strSection, strKey, strDefault, buffer, 260, strFile) == 0) {
        return FALSE;
    }
    *pValue = static_cast<int>(std::wcstol(buffer, nullptr, 10));
    return TRUE;
}

BOOL WriteIniInt(CString strSection, CString strKey, CString strFile, int nValue) {
    CString text;
    text.Format(L"%d", nValue);
    return WriteIniString(strFile, strSection, strKey, text);
}

BOOL GetShowMicNotice() {
    int value = 1;
    // A missing key reads as the default 1; a key stored with an empty value gives no characters,
    // so the notice stays on.
    if (!ReadIniInt(kKaraokeSection, kShowMicNoticeKey, L"1", theApp.m_strIniPath, &value)) {
        return TRUE;
    }
    // A non-zero number comes back as stored, so test it against zero, not against TRUE.
    return value;
}

void SetShowMicNotice(int nValue) {
    WriteIniInt(kKaraokeSection, kShowMicNoticeKey, theApp.m_strIniPath, nValue);
}

BOOL AccessHookSwitch(BOOL bSet, int* pValue) {
    if (pValue == nullptr) {
        return FALSE;
    }
    LxDevicePathRecord record{};
    IUvekDev* device = nullptr;
    // The record must be filled before the open uses it; || keeps that order and skips the open
    // when the lookup fails.
    if (!CDriverInstance2::GetInstance()->GetDeviceInterfaceDetail(&record) ||
        FAILED(OpenUvekDevice(&device, &record))) {
        LXLOG(L"[AccessHookSwitch] no low-latency channel");
        return FALSE;
    }
    IUvekConnection* connection = nullptr;
    if (FAILED(device->AcquireConnection(&connection, 1))) {
        LXLOG(L"[AccessHookSwitch] no connection");
        device->Release();
        return FALSE;
    }
    // Zeroed: a get the driver refuses reads 0, never what the block held.
    ULONG block[4] = {kHookSwitchCommand, bSet ? kHookSwitchSet : kHookSwitchGet, sizeof(ULONG),
                      bSet ? static_cast<ULONG>(*pValue) : 0};
    const HRESULT hr = connection->SendCommand(reinterpret_cast<UvekCommandBlock*>(block), sizeof(block));
    // The answer to a get is taken from the block's fourth word and folded to 0 or 1; a set leaves
    // the caller's value alone.
    if (!bSet) {
        *pValue = block[3] != 0 ? 1 : 0;
    }
    connection->Release();
    device->Release();
    return SUCCEEDED(hr);
}
