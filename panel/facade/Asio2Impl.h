// The low-latency stream: one block of PCM in memory played once (or
// looped) through a shared ring of the driver's low-latency channel, fed by
// a time-critical thread, with the end told to the owner window.
#pragma once

#include <windows.h>

#include <atomic>

#include "UvekClient.h"

// The message the owner gets when a stream that ran has ended; wParam is
// the serial number the owner gave the stream.
#define WM_LOWLATENCY_END (WM_USER + 101)

// A source of the stream's bytes.
struct IAsioBuffer : public IUnknown {
    // Copies up to `bytes` from `position` (wrapping to the start) into
    // `destination`; returns the bytes delivered.
    virtual LONG STDMETHODCALLTYPE GetData(void* destination, LONG bytes, LONG position) = 0;
};

// The sample memory of a stream.
class CMyAsioBuffer final : public IAsioBuffer {
public:
    CMyAsioBuffer() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    LONG STDMETHODCALLTYPE GetData(void* destination, LONG bytes, LONG position) override;

    // 0 bytes means 32768. New memory is silence for the sample width.
    void SetBufferSize(LONG bytes, LONG bitsPerSample);
    // Where to write `bytes` from `offset`: part 2 is the wrap to the start.
    // Returns 0, or 1 when the offset is outside the memory.
    int Lock(LONG offset, LONG bytes, void** part1, LONG* length1, void** part2, LONG* length2);
    LONG GetSize() const { return m_lSize; }

private:
    ~CMyAsioBuffer();

    LONG m_lRefs = 1;
    BYTE* m_pMemory = nullptr;
    LONG m_lSize = 0;
    LONG m_lPosition = 0;
};

// Reference counted: the feeder thread holds a reference while it runs, so
// an owner that gives the stream up while a stuck feeder finishes frees
// nothing the feeder still uses.
class CAsio2Impl {
public:
    CAsio2Impl();
    CAsio2Impl(const CAsio2Impl&) = delete;
    CAsio2Impl& operator=(const CAsio2Impl&) = delete;

    ULONG AddRef();
    // StopThread, the connection and the buffers go; the object goes with
    // its last reference.
    ULONG Release();

    HRESULT Open(ULONG channels, ULONG bitsPerSample, ULONG sampleRate);
    void SetSource(IAsioBuffer* source, LONG length);
    void SetOwner(HWND owner, WPARAM serial);
    HRESULT AcquireDma();
    int Start(BOOL loop);
    // Ends the stream at once; the ring is stopped and released by the
    // feeder, which this waits for (bounded). The owner hears of it once.
    int Stop();
    // Stops the feeder, waiting up to 5 s; FALSE when it did not end.
    BOOL StopThread();

    BOOL IsRunning() const { return m_bRunning; }
    // The feeder's passes over the ring so far: a pass that begins after
    // the ring moved has filled what it took.
    ULONG FeederPasses() const { return m_ulPasses; }
    // The ring's frames as the driver granted them; 0 before AcquireDma.
    ULONG RingFrames() const { return m_ulRingFrames; }

    // The process-wide channel device all streams share: opened on the
    // facade's record by the first stream that needs it.
    static void SetSharedDevice(IUvekDev* device);
    static void ReleaseSharedDevice();

private:
    ~CAsio2Impl();

    static DWORD WINAPI PutDataProc(LPVOID context);
    void Feed();
    void CallGetData();
    // Stops and releases the ring (feeder only) and tells the owner once.
    void FinishRing();

    std::atomic<LONG> m_lRefs{1};
    IUvekConnection* m_pConnection = nullptr;
    HWND m_hOwner = nullptr;
    WPARAM m_Serial = 0;
    IUvekDma* m_pDma = nullptr;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bLoop{false};
    std::atomic<bool> m_bEndPosted{false};
    std::atomic<bool> m_bPlayed{false};  // Start ran: its end is told
    std::atomic<ULONG> m_ulPasses{0};
    IAsioBuffer* m_pSource = nullptr;  // referenced while the stream has it
    LONG m_lDataLength = 0;
    LONG m_lReadPos = 0;
    BYTE* m_pTransfer = nullptr;
    ULONG m_cbTransfer = 0;
    UvekStreamFormat m_Format{2, 48000, 4, 16, 1};
    ULONG m_ulRingFrames = 0;
    // Frames the ring took and frames of data written, since Start; once
    // the data ended, the frame the ring must reach before it stops.
    ULONGLONG m_ullConsumed = 0;
    ULONGLONG m_ullWritten = 0;
    ULONGLONG m_ullPlayedOutAt = 0;
    BOOL m_bDraining = FALSE;
    BOOL m_bRingStarted = FALSE;
    HANDLE m_hThread = nullptr;
    HANDLE m_hStopEvent = nullptr;
    HANDLE m_hDoneEvent = nullptr;
};
