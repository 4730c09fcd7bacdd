// The connection's side of the wireless engine: the receivers the engine
// reports and the one selected, the local DirectSound output devices and the
// bridge program that plays to one of them while no receiver streams, the
// stream format read from the card, and the client's window and callback.
#pragma once

#include <windows.h>

#include <mutex>

#include "LxZephon.h"
#include "dsdevice/dsdevice.h"
#include "transport/kstransport.h"
#include "wireless/asio2ds.h"
#include "wireless/skyrelengine.h"

class CSkyrel {
public:
    static constexpr int kMaxOutputDevices = 10;
    static constexpr int kMaxReceivers = 11;
    static constexpr DWORD kEventWaitMs = 3000;

    CSkyrel() = default;
    ~CSkyrel();
    CSkyrel(const CSkyrel&) = delete;
    CSkyrel& operator=(const CSkyrel&) = delete;

    // 1 started, 0 when the window is not (or no longer) a window. A null
    // window or callback keeps the stored one.
    BOOL Start(HWND window, ZEPHON_CLIENT_CALLBACK callback);
    // The card's filter for the driver's properties (record may be null).
    void SetAddress(REFGUID set, const LxDevicePathRecord* record);
    void Shutdown();
    void ClearClosing() { m_closing = FALSE; }

    // flag 1: the card's device becomes the preferred playback device;
    // flag 0: the bridge starts, and the card's device becomes the preferred
    // playback and recording device.
    void SetPreferredDevice(BOOL flag);
    // At open: flag 1 with the first two preferences forced on, then flag 0.
    void PreferOnOpen();
    void RequestReceiverScan();

    // The index of the listed receiver with that MAC address, or -1.
    int FindReceiver(const BYTE mac[6]);
    BOOL ConnectReceiver(int index);
    BOOL DisconnectReceiver();
    BOOL StreamingToReceiver() const { return m_streamingToReceiver; }
    BOOL HasSelectedReceiver();

    BOOL SetBufferTime(DWORD ms);
    // A new stream format from the card: read again, and with a receiver
    // selected the capture stops until the stream connects again.
    void OnFormatChange();
    DWORD BufferTime() const { return m_bufferTimeMs; }
    LONG GetBufferLevelMs();

    // Rescans, then copies the listed devices' names (cut to the buffer).
    void ScanOutputDevices();
    int OutputDeviceCount();
    void OutputDeviceName(int index, char* name, size_t size);
    BOOL SelectOutputDevice(int index);

    HWND Window() const { return m_window; }

private:
    static constexpr DWORD kRestartDelayMs = 700;

    static void OnEngineNotify(DWORD code, const void* data, void* context);
    // The restart hook of the speaker and S/PDIF features while this object
    // runs the process's engine.
    static HRESULT ArmRestart(void* context, UINT timerId, REFGUID set, const LxDevicePathRecord* record);
    static void CALLBACK OnRestartTimer(HWND window, UINT message, UINT_PTR timerId, DWORD time);
    void RestartStream();
    void StopRestarts();
    void CallClient(DWORD code, const void* data);
    void EnumDirectSoundDevices();
    void UpdateStreamFormat();
    void AccessDsDevice(BOOL open);
    void ListOutputDevices();
    void ChooseOutputDevice();
    BOOL RunBridge(BOOL start);
    BOOL AccessBridge(BOOL create);
    void PrepareReceiver(int index);

    GUID m_set{};
    LxDevicePathRecord m_record{};
    BOOL m_hasRecord = FALSE;

    HWND m_window = nullptr;
    ZEPHON_CLIENT_CALLBACK m_callback = nullptr;
    HANDLE m_connectEvent = nullptr;
    HANDLE m_disconnectEvent = nullptr;

    // The output devices and the selected one, under m_tableLock.
    DsDeviceRecord m_outputs[kMaxOutputDevices] = {};
    int m_outputCount = 0;
    int m_selectedOutput = -1;
    // The receivers the engine listed and the selected one, under m_tableLock.
    ZephonReceiverRecord m_receivers[kMaxReceivers] = {};
    int m_receiverCount = 0;
    int m_selectedReceiver = -1;
    std::recursive_mutex m_tableLock;

    char m_deviceDescription[260] = {};
    std::mutex m_dsLock;  // the device library handle
    DsDeviceContext* m_dsDevice = nullptr;
    Asio2DsHandle* m_bridge = nullptr;
    BOOL m_bridgeRunning = FALSE;

    ZephonStreamFormat m_format = {0, 2, 16, 48000};
    DWORD m_receiverBufferBytes = 0;
    DWORD m_bytesPerSecond = 192000;
    DWORD m_bufferTimeMs = 1000;
    DWORD m_receiverBufferTimeMs = 1000;
    ULONG m_modelWords[2] = {};

    BOOL m_ownsEngine = FALSE;  // the process's engine runs for this object
    BOOL m_streamingToReceiver = FALSE;
    BOOL m_closing = FALSE;
    BOOL m_captureEnabled = TRUE;
    BOOL m_preferred[3] = {TRUE, TRUE, FALSE};
};
