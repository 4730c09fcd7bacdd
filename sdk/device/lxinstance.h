// One found device: its address, identification, client windows and the
// monitor threads that turn driver events into window messages.
#pragma once

#include "LxDevice.h"
#include "transport/kstransport.h"

#include <atomic>
#include <mutex>

class CLxAudio;
class CLxControl;
class CLxMireKey;
class CLxHID;
class CLxDeviceCategory;
class CLxZephonConfiguration;
class CLxZephonConnection;

class CLxDeviceInstance : public ILxDeviceInstance {
public:
    // kind: 0 PCI, 1 USB, 2 wireless category. Made under the tree lock.
    CLxDeviceInstance(CLxDeviceCategory* category, int index, int kind);
    // Kind 3: the wireless connection's instance, at its address. Made under the tree lock.
    explicit CLxDeviceInstance(CLxZephonConnection* connection);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetDriverVersion(char* buffer) override;
    HRESULT STDMETHODCALLTYPE GetInfoString10(char* buffer) override;
    HRESULT STDMETHODCALLTYPE GetChipName(char* buffer) override;
    HRESULT STDMETHODCALLTYPE GetControllerName(char* buffer) override;
    HRESULT STDMETHODCALLTYPE RegisterNotifyWindow(HWND hwnd) override;
    HRESULT STDMETHODCALLTYPE GetHardwareId(char* buffer) override;
    HRESULT STDMETHODCALLTYPE Get3DCapability(char* buffer) override;
    HRESULT STDMETHODCALLTYPE BroadcastNotify(UINT subCode) override;
    HRESULT STDMETHODCALLTYPE CheckUsbAudioService() override;
    HRESULT STDMETHODCALLTYPE GetDeviceInterfaceDetail(LxDevicePathRecord* record) override;
    HRESULT STDMETHODCALLTYPE GetDriverFileName(char* buffer) override;

    virtual ~CLxDeviceInstance();

    // Under the tree lock, at the category's final Release.
    void DetachCategory() { m_pCategory = nullptr; }
    // Under the tree lock, at the connection's final Release.
    void DetachConnection();
    // Under the tree lock, at the configuration object's final Release.
    void ForgetConfiguration(CLxZephonConfiguration* configuration) {
        if (m_pConfiguration == configuration) {
            m_pConfiguration = nullptr;
        }
    }
    // Under the tree lock, at the hub's final Release.
    void ForgetHub(CLxAudio* hub) {
        if (m_pAudio == hub) {
            m_pAudio = nullptr;
        }
    }
    // Under the tree lock, at a power, UART, jack-control or jack object's final Release.
    void ForgetControl(CLxControl* control);
    // Under the tree lock, at the device key object's final Release.
    void ForgetKey(CLxMireKey* key) {
        if (m_pKey == key) {
            m_pKey = nullptr;
        }
    }
    // Under the tree lock, at the HID access object's final Release.
    void ForgetHid(CLxHID* hid) {
        if (m_pHid == hid) {
            m_pHid = nullptr;
        }
    }
    // The HID access object, made and cached when there is none, with a
    // reference for the caller; null when it cannot be made.
    CLxHID* AcquireHid();

    // The key text the audio stream embeds: FALSE (unchanged) when the text
    // does not fit with its terminator.
    BOOL SetKeyText(const char* text);
    void CopyKeyText(char* buffer, size_t size);

    // 0 PCI, 1 USB, 2 wireless.
    int Kind() const { return m_kind; }

    // The channel-capability word read at construction (Vista only).
    ULONG SpeakerWord() const { return m_state104; }

    // The driver's window list holds at most this many windows.
    static constexpr ULONG kMaxListedWindows = 9;

private:
    // One driver key watched by a thread that posts `subCode`.
    struct Monitor {
        CLxDeviceInstance* owner = nullptr;
        ULONG eventClass = 0;
        ULONG code = 0;
        UINT subCode = 0;
        ULONG reread = 0;  // property read again at each event (0: none)
        ULONG* value = nullptr;
        HANDLE hDriverEvent = nullptr;
        HANDLE hStop = nullptr;
        HANDLE hThread = nullptr;
    };

    void StartMonitors();
    HRESULT QueryAudioHub(void** ppv);
    HRESULT QueryConfiguration(void** ppv);
    template <class T>
    HRESULT QueryControl(CLxControl** slot, REFIID riid, void** ppv);
    void StartMonitor(Monitor* monitor);
    void UnregisterAndStop(Monitor* monitor, BOOL settle);
    static DWORD WINAPI MonitorThread(LPVOID parameter);
    void RemoveFromWindowList(HWND hwnd);

    const LxDevicePathRecord* Record() const { return m_bHasRecord ? &m_record : nullptr; }

    CLxDeviceCategory* m_pCategory = nullptr;
    CLxZephonConnection* m_pConnection = nullptr;  // kind 3's parent
    int m_index;
    int m_kind;
    GUID m_set{};
    LxDevicePathRecord m_record{};
    BOOL m_bHasRecord = FALSE;
    char m_instanceId[512] = {};
    int m_osClass = 20;

    std::atomic<HWND> m_hwndNotify{nullptr};
    ULONG m_state104 = 0;
    BOOL m_bHas107 = FALSE;
    ULONG m_state107 = 0;
    Monitor m_speaker;
    Monitor m_power;
    Monitor m_jack;
    CLxAudio* m_pAudio = nullptr;  // the hub, not counted; under the tree lock
    // Power, UART-control, jack-control and jack objects, not counted; under the tree lock.
    CLxControl* m_pPower = nullptr;
    CLxControl* m_pUart = nullptr;
    CLxControl* m_pJackCtrl = nullptr;
    CLxControl* m_pJack = nullptr;
    CLxMireKey* m_pKey = nullptr;                        // not counted; under the tree lock
    CLxHID* m_pHid = nullptr;                            // not counted; under the tree lock
    CLxZephonConfiguration* m_pConfiguration = nullptr;  // not counted; under the tree lock
    std::mutex m_keyLock;
    char m_keyText[256] = {};
    LONG m_cRef = 0;
};
