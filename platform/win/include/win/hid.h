// HID devices as the Windows programs reach them: the HID class's calls and
// the file calls a HID client makes on a device handle, overlapped reads and
// writes among them.
//
// The card host's USB devices have HID collections: their interfaces are
// listed under the HID class (SetupDiGetClassDevsA with HidD_GetHidGuid's
// class), their paths open with win::CreateFileA, and these calls serve
// their handles from the host. Every other handle goes to the system.
#pragma once

#include <windows.h>
#include <hidsdi.h>

namespace win {

void HidD_GetHidGuid(LPGUID HidGuid);
BOOLEAN HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes);
// Drops the input reports that arrived and were not yet read.
BOOLEAN HidD_FlushQueue(HANDLE HidDeviceObject);
BOOLEAN HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA* PreparsedData);
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData);
// Usage, usage page and the report lengths (with the report id byte).
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities);

// On a HID collection's handle: ReadFile takes the next input report (the
// oldest that arrived, else the next to come); with an OVERLAPPED it returns
// at once, TRUE when a report was there, else FALSE with ERROR_IO_PENDING
// and the OVERLAPPED's event is set when one arrives or the read ends.
// WriteFile sends one output report of the device's output length. A read
// ends with ERROR_OPERATION_ABORTED when cancelled, ERROR_DEVICE_NOT_CONNECTED
// when the device goes.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Ends every read of the handle in progress (CancelIo; on a HID collection's
// handle reads belong to no thread), or the one of lpOverlapped (all when it
// is null; CancelIoEx).
BOOL CancelIo(HANDLE hFile);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// For tests: the reads in progress on this process's HID collection handles.
size_t HidReadsInFlightForTest();

}  // namespace win
