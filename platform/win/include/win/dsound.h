// DirectSound as the Windows programs see it with the card in the machine:
// the card's render filters are devices of their own, listed first and
// served by the seam; every other device and call is the system's
// dsound.dll, loaded at run time.
//
// A card device's object sets the speaker configuration on the card's wave
// filter as the system's DirectSound does for a kernel-streaming device
// (KSPROPERTY_AUDIO_CHANNEL_CONFIG, and the stereo geometry for a stereo
// configuration with one). Its secondary buffers are hardware buffers: each
// a session on the filter's render pin opened with the buffer's format (at
// 48 kHz, converted on the way, when the pin refuses the buffer's rate),
// fed from the buffer while it plays; a
// pin the driver ended and that does not open again leaves the buffer lost
// until Restore opens one. Its primary buffer holds the format set on it.
#pragma once

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>
#include <dsconf.h>

#include <string>
#include <vector>

namespace win {

// One of the card's render filters as DirectSound lists it.
struct DirectSoundCardDevice {
    GUID guid;                // the same for the same interface path, in every process
    std::string description;  // the driver's DriverDesc (else the device's description), then the filter
    std::string module;       // the function driver's file, "TiveoX.sys"
    std::string path;         // the wave filter's interface path
};

// The card's render devices now; none without a card host.
std::vector<DirectSoundCardDevice> DirectSoundCardDevices();

// The binding a program makes at run time, in place of LoadLibrary,
// GetProcAddress and FreeLibrary on "dsound.dll": "DirectSoundCreate",
// "DirectSoundEnumerateA" and "DllGetClassObject" are the seam's below,
// other names the system's.
HMODULE LoadDirectSoundLibrary();
FARPROC GetDirectSoundProcAddress(HMODULE module, LPCSTR name);
BOOL FreeDirectSoundLibrary(HMODULE module);

// The card's devices, then the system's, until the callback says stop.
HRESULT WINAPI DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);
// A card device's GUID gives the seam's object; any other the system's.
HRESULT WINAPI DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* directSound, LPUNKNOWN outer);
// DirectSound's private class (CLSID_DirectSoundPrivate): its device
// enumeration (DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A) lists the card's
// render and capture filters with their interface paths, then the system's
// devices. Other classes are the system's.
HRESULT WINAPI DirectSoundGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object);

}  // namespace win
