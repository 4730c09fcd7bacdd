// The device library's public face: the creatable class, the root interface
// and the window message it posts to registered client windows.
#pragma once

#include <objbase.h>

// {2B1DD4E5-2C54-4A10-857B-8D816BA12B52}
inline constexpr CLSID CLSID_LxDevice = {0x2B1DD4E5, 0x2C54, 0x4A10, {0x85, 0x7B, 0x8D, 0x81, 0x6B, 0xA1, 0x2B, 0x52}};

// {2237D33C-9FF6-4D97-93F7-551BBE2A9949}
inline constexpr IID IID_ILxDevice = {0x2237D33C, 0x9FF6, 0x4D97, {0x93, 0xF7, 0x55, 0x1B, 0xBE, 0x2A, 0x99, 0x49}};

// The root object. Its QueryInterface also hands out the device categories.
struct ILxDevice : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSDKVersion(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDirectXVersion(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSDKPath(char* buffer) = 0;
};

// The kernel-streaming property set of the card's analog topology filter; the
// control panel asks the root object for this category.
// {51D0011F-CC76-4A8B-9098-D637D44B60CD}
inline constexpr GUID LXCATEGORY_LxAudio = {
    0x51D0011F, 0xCC76, 0x4A8B, {0x90, 0x98, 0xD6, 0x37, 0xD4, 0x4B, 0x60, 0xCD}};

// Names one device's topology filter; sent with every request and copied
// out to clients that open the filter themselves.
struct LxDevicePathRecord {
    ULONG cbSize;  // byte size of the interface detail block it was made from
    char DevicePath[512];
};
static_assert(sizeof(LxDevicePathRecord) == 516);

// One found device: its address, identification and client windows.
struct ILxDeviceInstance : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDriverVersion(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInfoString10(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChipName(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetControllerName(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterNotifyWindow(HWND hwnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHardwareId(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get3DCapability(char* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE BroadcastNotify(UINT subCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE CheckUsbAudioService() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceInterfaceDetail(LxDevicePathRecord* record) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDriverFileName(char* buffer) = 0;
};

// The devices of one kind; asked from the root object by its GUID.
struct ILxDeviceCategory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInstanceCount(int* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInstance(int index, ILxDeviceInstance** instance) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
};

// Posted with a sub-code in wParam and lParam 0.
constexpr UINT WM_LXI_NOTIFY = 9797;

enum : UINT {
    MSG_DRIVER_NOTIFICATION = 256,
    MSG_CONVERTER_ON_NOTIFICATION = 257,
    MSG_CONVERTER_OFF_NOTIFICATION = 258,
    MSG_SPDIF_NOTIFICATION = 259,
    MSG_VIRTUAL_SPEAKER_NOTIFICATION = 260,
    MSG_SMART_VOLUME_NOTIFICATION = 261,
    MSG_ROOM_EFFECT_NOTIFICATION = 262,
    MSG_3D_EXTENDER_NOTIFICATION = 263,
    MSG_KARAOKE_NOTIFICATION = 264,
    MSG_EQUALIZER_NOTIFICATION = 265,
    MSG_DTS_NEO_PC_NOTIFICATION = 272,
    MSG_3D_VIRTUAL_SPEAKER_NOTIFICATION = 273,
    MSG_3D_HEADPHONE_NOTIFICATION = 274,
    MSG_BASS_ENHANCEMENT_NOTIFICATION = 276,
    MSG_FLEX_BASS_NOTIFICATION = 277,
    MSG_KERNLIB_HEADPHONE_NOTIFICATION = 278,
    MSG_KERNLIB_VIRTUAL_SPEAKER_NOTIFICATION = 279,
    MSG_SPEAKER_NOTIFICATION = 280,
    MSG_DEVICE_STATE_NOTIFICATION = 281,
    MSG_AUDIO_NOTIFICATION = 288,
    MSG_POWER_NOTIFICATION = 289,
    MSG_AEC_NOTIFICATION = 290,
    MSG_MIC_ARRAY_NOTIFICATION = 291,
    MSG_HIFI_MODE_NOTIFICATION = 292,
    MSG_UART_NOTIFICATION = 293,
    MSG_JACK_NOTIFICATION = 295,
};
