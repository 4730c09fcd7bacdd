// The audio stream feature of the audio hub: the converter path's audio,
// delivered to a client callback from two rings the driver maps into this
// process.
#pragma once

#include "com/srwlock.h"
#include "features/hub.h"

#include <mutex>

struct LxStreamRun;

class CLxAudioStream : public TLxFeature<ILxAudioStream, IID_ILxAudioStream> {
public:
    CLxAudioStream(CLxAudio* hub, int row, const LxFeatureContext& context);
    ~CLxAudioStream() override;

    HRESULT STDMETHODCALLTYPE SetAccessStamp(ULONG stamp) override;
    HRESULT STDMETHODCALLTYPE SetStreamTags(USHORT first, USHORT second) override;
    HRESULT STDMETHODCALLTYPE GetConverterEndpointName(char* buffer) override;
    HRESULT STDMETHODCALLTYPE OpenStream(LxStreamRecord** record) override;
    HRESULT STDMETHODCALLTYPE StartStream(LxStreamRecord* record, LXSTREAMCALLBACK callback) override;
    HRESULT STDMETHODCALLTYPE StopStream(LxStreamRecord** record) override;
    HRESULT STDMETHODCALLTYPE SetStreamControl(ULONG value) override;
    HRESULT STDMETHODCALLTYPE GetStreamControl(ULONG* value) override;

private:
    static constexpr int kSlots = 100;

    BOOL Probe() override;
    // One stream-service request through the request buffer; the answer's
    // payload is copied back for reads.
    BOOL Request(ULONG command, ULONG direction, ULONG word0, BYTE* payload, ULONG length);
    BOOL OpenChannel(int* slot, ULONG64* ring, ULONG* ringBytes);
    void CloseChannel(int slot);
    // The client's stop and the worker each give the run up once; the last
    // one closes its channels and frees it.
    void LeaveRun(LxStreamRun* run);
    void SwitchConverter(ULONG on);
    void TellOtherWindows(UINT subCode);
    // True (and the record stopping) when the ring has been idle a while and
    // the device no longer answers.
    bool GoneWhileIdle(LxStreamRecord* record, DWORD* idleSince);
    static DWORD WINAPI PlainWorker(LPVOID parameter);
    static DWORD WINAPI EmbeddingWorker(LPVOID parameter);

    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    BOOL m_bRegistered = FALSE;
    USHORT m_streamId = 0;
    USHORT m_slotCount = 0;
    ULONG m_stamp = 0;
    USHORT m_tags[2] = {};
    CSrwLock m_slotLock;  // the worker may free slots while the client claims them
    BYTE m_slots[kSlots] = {};
    CSrwLock m_requestLock;
    BYTE m_request[2560] = {};
    CRITICAL_SECTION m_lock;  // held around every callback
    LxStreamRun* m_pRun = nullptr;
    HANDLE m_hWorker = nullptr;
    BOOL m_bRunning = FALSE;
};

CLxFeature* MakeAudioStream(CLxAudio* hub, int row, const LxFeatureContext& context);
