// The Windows programs' one way to the card: device-interface lookup, device
// handles, device-control requests, driver events and mapped driver memory.
//
// The functions keep the shapes and error conventions of the Win32 calls they
// stand in for (SetupDi*, CreateFileA, DeviceIoControl, CloseHandle), so the
// code above reads as it would against the system. This back end serves them
// from the card host over loopback TCP; handles and paths that are not the
// card's go straight to the system.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>

namespace win {

// Where the card host listens and how a client proves itself to it. The
// installation writes these under HKEY_LOCAL_MACHINE\Software\TiveoX\CardHost
// (see platform/win/README.md for the contract).
struct CardHostSettings {
    std::string address;     // dotted IPv4 address
    DWORD port = 0;          // 0: the port is read from portFile at each connect
    std::string portFile;    // Windows path of the file the host writes its port to
    std::string secretFile;  // Windows path of the host's secret file
};

inline constexpr char kCardHostKey[] = "Software\\TiveoX\\CardHost";

// Reads the settings from root\subKey. Returns ERROR_SUCCESS, or the registry
// error of the key or of a missing SecretFile value.
LSTATUS ReadCardHostSettings(HKEY root, LPCSTR subKey, CardHostSettings* settings);

// Makes the process use these settings instead of the machine's, and drops
// the current connection: handles opened through it fail from now on.
void UseCardHost(const CardHostSettings& settings);

// Device-information sets. With DIGCF_DEVICEINTERFACE: the interfaces of the
// class (of every class with DIGCF_ALLCLASSES), of one device instance when an
// enumerator names its instance id, and their devices. DIGCF_ALLCLASSES alone:
// every present device node, of one bus when an enumerator names it ("PCI",
// "USB"). Any other query gives an empty set, as on a machine without such
// devices. Without a card host every set is empty.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// SPDRP_DEVICEDESC, _HARDWAREID, _COMPATIBLEIDS, _SERVICE, _DRIVER and
// _FRIENDLYNAME of a device of the set; ERROR_INVALID_DATA when the device
// has no such property, ERROR_INSUFFICIENT_BUFFER with the size it needs.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// A path in the device namespace ("\\?\..." or "\\.\...") opens a handle on
// the card host's driver; any other path is the system's.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);

// Synchronous requests only on the card's handles (an OVERLAPPED is refused
// with ERROR_NOT_SUPPORTED). The driver sees the input buffer and the output
// buffer as the caller filled them; what it answers lands in the output.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// Pin sessions, as the system's audio engine holds them: the card host
// opens pin `pinId` of an open wave filter with the KSDATAFORMAT the caller
// built (its FormatSize bytes) and, while the pin runs, feeds it what the
// caller queued. The pin is a card handle: DeviceIoControl reaches the pin
// and its nodes, CloseHandle ends the session. Each request answers the
// pin's state and counters; a refusal sets the Win32 error of its NTSTATUS
// and still fills the counters the host sent.
struct PinSessionStatus {
    ULONG state;            // KSSTATE the host last set
    ULONGLONG queued;       // bytes queued and not yet taken by the pin
    ULONGLONG transferred;  // bytes the pin took since it opened
    ULONGLONG position;     // the pin's play offset in bytes
    ULONG underruns;        // times the queue ran dry while the pin ran
};
HANDLE PinOpen(HANDLE hFilter, ULONG pinId, const void* format, DWORD formatBytes);
BOOL PinSetState(HANDLE hPin, ULONG state, PinSessionStatus* status);
BOOL PinWrite(HANDLE hPin, const void* data, DWORD bytes, PinSessionStatus* status);
BOOL PinGetStatus(HANDLE hPin, PinSessionStatus* status);

// Closes a card handle or any other handle; closing an event registered with
// RegisterEventHandle ends its registration.
BOOL CloseHandle(HANDLE hObject);

// Lets the driver set this event: a program registers an event before it
// passes the handle to the driver, and the seam sets it whenever the card
// host reports that the driver set it. The seam keeps its own reference, so a
// handle value reused after a close never receives another's signal.
BOOL RegisterEventHandle(HANDLE hEvent);

// Device-interface arrival and removal for a window, as the system would
// broadcast them: the filter names one interface class
// (DEV_BROADCAST_DEVICEINTERFACE_W, DEVICE_NOTIFY_WINDOW_HANDLE only). The
// seam watches the card host's interfaces of that class and sends the window
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and a
// DEV_BROADCAST_DEVICEINTERFACE_W naming the path; when the card host goes
// away every interface it listed is removed, and they arrive again when it
// is back. Interfaces present at registration are not announced.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

}  // namespace win
