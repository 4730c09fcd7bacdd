// Names of the chip, the controller and the DirectX installation, the file
// version of a module and the operating-system class.
#pragma once

#include "transport/kstransport.h"

// Texts are written in at most `size` bytes, always terminated; on failure
// the buffer is left as it was.
BOOL GetChipNameText(REFGUID set, const LxDevicePathRecord* record, char* buffer, size_t size);
BOOL GetControllerNameText(REFGUID set, const LxDevicePathRecord* record, char* buffer, size_t size);

// The chip name of a model code as the table gives it (`plus`: the board
// supports every S/PDIF output code).
void FormatChipName(REFGUID set, USHORT vendorId, USHORT deviceId, ULONG model, BOOL plus, char* buffer, size_t size);
void FormatControllerName(USHORT vendorId, USHORT deviceId, char* buffer, size_t size);

// The "Description" of the WinMM mixer of the first present device whose
// instance id contains the fragment, from its driver key; at most 256 bytes.
BOOL GetMixerNameOfDevice(const char* idFragment, char* buffer, size_t size);
// The device description of the first USB host controller ("\\.\HCDn")
// that reports a driver key the device tree knows; FALSE when none does or
// its description does not fit in `length` bytes.
BOOL GetUsbHostControllerName(char* buffer, size_t length);

// "DirectX 9.0c" and the like; "N/A" when nothing tells.
void GetDirectXVersionText(char* buffer, size_t size);
// ((major * 256 + minor) * 256 + letter), from the system folder's files.
DWORD GetDirectXVersionFromFiles();

// The DirectX components the version search asks about last, when neither
// DxDiag nor the files tell: one question per step, in the order asked, each
// building on the answers before it.
class CDxComponents {
public:
    virtual ~CDxComponents() = default;
    // DDRAW.DLL's DirectDrawCreate makes an object.
    virtual BOOL CreateDirectDraw() = 0;
    // That object answers the second DirectDraw interface.
    virtual BOOL QueryDirectDraw2() = 0;
    // DINPUT.DLL loads and exports DirectInputCreateA.
    virtual BOOL FindDirectInput() = 0;
    // The normal cooperative level is set and a primary surface made.
    virtual BOOL CreatePrimarySurface() = 0;
    // The surface answers the third and the fourth surface interface.
    virtual BOOL QuerySurface3() = 0;
    virtual BOOL QuerySurface4() = 0;
    // DDRAW.DLL's DirectDrawCreateEx makes an object of the seventh interface.
    virtual BOOL CreateDirectDraw7() = 0;
    virtual BOOL LoadModule(const char* name) = 0;
    // The low half of the system folder's file's version; 0 without one.
    virtual DWORD FileVersionLow(const char* name) = 0;
};
// The code of the first step that fails: 0 (nothing usable), 0x100 to 0x801
// (major in bits 8-11, minor in bits 0-7), 0x900 when all pass, 0x902 for
// 9.0b (d3d9.dll's low half above 900).
DWORD ProbeDirectXComponents(CDxComponents& components);
// The probe on the system's own components.
DWORD ProbeSystemDirectXComponents();
// "N/A" for 0, "DirectX 9.0b" for 0x902, else "DirectX major.minor".
void FormatDirectXProbeCode(DWORD code, char* buffer, size_t size);

// 0 for an empty path, a missing file or a folder; 1 otherwise. A file
// without a version resource leaves the buffer alone. String mode: the
// resource's "FileVersion" text; else the fixed version as "%d.%d.%d.%d".
BOOL GetFileVersionText(const char* path, char* buffer, size_t size, BOOL stringMode);

// The classes of the platform and version (6: XP or Server 2003, 7: Vista).
int GetOSVersionClass();

// The system's DirectSound: one object for the library's life between open
// and close, on the device whose driver module has the given name (the
// default device when none is named or found first).
BOOL OpenDirectSound(HWND hwnd, const char* driverModule);
void SetDirectSoundSpeakerConfig(ULONG config);
void CloseDirectSound();
// Open, set the speaker configuration (stereo with the wide geometry), close.
void SetSystemSpeakerConfig(ULONG config);

// Copies at most size - 1 bytes and terminates.
void CopyTextBounded(char* buffer, size_t size, const char* text);
