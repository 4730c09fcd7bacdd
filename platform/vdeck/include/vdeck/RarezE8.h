// The Vista endpoint library's exports (RarezE8.dll): plain functions with
// caller-cleaned arguments, non-zero on success. Flow 0 is capture, 1
// render; "set" 0 reads into the pointed value, 1 writes it.
#pragma once

#include <windows.h>

// What VistaQueryAudioDeviceInfo answers.
enum VDeckInfo {
    VDECK_INFO_DEVICE_TYPE = 1,  // DWORD: 1 speakers, 4 microphone, 10 other capture input
    VDECK_INFO_NAME = 18,        // 8-bit name, up to 256 bytes with the terminator
    VDECK_INFO_GUID = 32,        // 16-byte endpoint GUID
};
enum VDeckDeviceType {
    VDECK_TYPE_SPEAKERS = 1,
    VDECK_TYPE_MICROPHONE = 4,
    VDECK_TYPE_CAPTURE_INPUT = 10,
};
const int VDECK_NAME_BYTES = 256;

// The library sends this to the registered window for changes made through
// it: wParam the code, lParam four 32-bit values (the endpoint's GUID),
// valid for the duration of the send.
#define WM_CALLBACK_MSG 15673
enum VDeckCallbackCode {
    VDECK_CALLBACK_DEVICE_CHANGED = 1,           // the default playback endpoint changed
    VDECK_CALLBACK_CAPTURE_DEFAULT_CHANGED = 2,  // the default recording endpoint changed
    VDECK_CALLBACK_SHUTDOWN = 3,
    VDECK_CALLBACK_LIST_CHANGED = 5,  // an endpoint came or went
    VDECK_CALLBACK_VOLUME = 0x1001,   // volume or mute
    VDECK_CALLBACK_MIXER = 0x1002,    // monitoring, speaker channel or an input unit
};

typedef HANDLE VDECKHANDLE;

extern "C" {
typedef int(__cdecl* PFN_VistaGetNumberAudioDevices)(int flow, int* count, const char* text);
typedef int(__cdecl* PFN_VistaGetAudioDeviceHandleByIndex)(VDECKHANDLE* handle, int flow, int index, const char* text);
typedef int(__cdecl* PFN_VistaGetDefaultAudioDeviceHandle)(VDECKHANDLE* handle, int flow);
typedef int(__cdecl* PFN_VistaCloseAudioDeviceHandle)(VDECKHANDLE* handle);
typedef int(__cdecl* PFN_VistaQueryAudioDeviceInfo)(VDECKHANDLE handle, int info, void* buffer);
typedef int(__cdecl* PFN_VistaSetDefaultAudioDevice)(VDECKHANDLE handle);
typedef int(__cdecl* PFN_VistaIsConverterDevice)(VDECKHANDLE handle);
typedef int(__cdecl* PFN_VistaSetMasterVolumeScalar)(VDECKHANDLE handle, int set, float* level);
typedef int(__cdecl* PFN_VistaSetMasterVolumeMute)(VDECKHANDLE handle, int set, BOOL* mute);
typedef int(__cdecl* PFN_VistaSetSpeakerChannel)(VDECKHANDLE handle, int set, int* channel);
typedef int(__cdecl* PFN_VistaSetAudioMonitor)(VDECKHANDLE handle, int set, BOOL* monitor);
typedef int(__cdecl* PFN_VistaSetAudioCallbackMsg)(HWND window);
typedef int(__cdecl* PFN_VistaSetAudioCallback)(VDECKHANDLE handle);
typedef int(__cdecl* PFN_VistaAddAudioCallback)(VDECKHANDLE handle);
typedef int(__cdecl* PFN_VistaDeleteAudioCallback)(VDECKHANDLE handle);
typedef int(__cdecl* PFN_VistaGetUnitCount)(VDECKHANDLE handle, int kind, int* count);
typedef int(__cdecl* PFN_VistaGetUnitName)(VDECKHANDLE handle, int kind, int index, char* name /* 256 */, int* value);
typedef int(__cdecl* PFN_VistaSetUnitEnable)(VDECKHANDLE handle, int kind, int set, int index, BOOL* enable);
}
