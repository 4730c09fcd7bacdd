// The hook switch: one command of group 1 on a connection of its own.
#include "HookSwitch.h"

#include "DriverInstance2.h"
#include "LxLog.h"
#include "UvekClient.h"

namespace {

const ULONG kHookSwitchCommand = 2;
const ULONG kHookSwitchRead = 1;
const ULONG kHookSwitchWrite = 2;
const ULONG kHookSwitchGroup = 1;

// One block serves both ways: a read sends Value as 0 and finds the answer in the same field
// afterwards, so the block must outlive SendCommand.
struct HookSwitchBlock {
    ULONG Command;
    ULONG Operation;
    ULONG DataLength;
    ULONG Value;
};
static_assert(sizeof(HookSwitchBlock) == 16, "the hook-switch command is 16 bytes");

}  // namespace

BOOL AccessHookSwitch(BOOL bSet, int* pValue) {
    LxDevicePathRecord record{};
    if (!CDriverInstance2::GetInstance()->GetDeviceInterfaceDetail(&record))
        return FALSE;
    IUvekDev* pDevice = nullptr;
    if (FAILED(OpenUvekDevice(&pDevice, &record)))
        return FALSE;
    BOOL bSuccess = FALSE;
    IUvekConnection* pConnection = nullptr;
    HookSwitchBlock block = {kHookSwitchCommand, bSet ? kHookSwitchWrite : kHookSwitchRead, sizeof(ULONG),
                             bSet ? static_cast<ULONG>(*pValue) : 0};
    // Success means that both the connection and the command worked. Whatever was obtained is
    // released on each path, the connection before its device.
    if (SUCCEEDED(pDevice->AcquireConnection(&pConnection, kHookSwitchGroup))) {
        bSuccess = SUCCEEDED(pConnection->SendCommand(reinterpret_cast<UvekCommandBlock*>(&block), sizeof block));
        pConnection->Release();
    }
    pDevice->Release();
    if (bSet) {
        LXLOG(L"[HKD] set HookSwitch=>%d, bSuccess(%d)\n", *pValue, bSuccess);
    } else {
        // A failed read leaves the caller's *pValue untouched and logs 0. A successful one turns
        // any non-zero answer into 1, so callers can compare with 1.
        if (bSuccess)
            *pValue = block.Value != 0 ? 1 : 0;
        LXLOG(L"[HKD] get HookSwitch=>%d, bSuccess(%d)\n", bSuccess ? *pValue : 0, bSuccess);
    }
    return bSuccess;
}
