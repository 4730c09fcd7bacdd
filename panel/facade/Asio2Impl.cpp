// The low-latency stream and its in-memory source.
#include "Asio2Impl.h"

#include "DriverInstance2.h"
#include "LxLog.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr LONG kDefaultBufferBytes = 0x8000;
constexpr ULONG kRequestedFrames = 2048;
constexpr DWORD kFeedPeriodMs = 10;
constexpr DWORD kStopWaitMs = 5000;
// Silence the ring plays after the data has gone round it: the driver's
// engine behind the ring still holds the data's last frames.
constexpr ULONG kPlayOutMs = 100;

// The process-wide channel device; the UI thread opens and releases it.
IUvekDev* g_pUvekDev = nullptr;

}  // namespace

// ---------------------------------------------------------------- CMyAsioBuffer

CMyAsioBuffer::~CMyAsioBuffer() {
    delete[] m_pMemory;
}

HRESULT STDMETHODCALLTYPE CMyAsioBuffer::QueryInterface(REFIID, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = static_cast<IAsioBuffer*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CMyAsioBuffer::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefs));
}

ULONG STDMETHODCALLTYPE CMyAsioBuffer::Release() {
    const LONG left = InterlockedDecrement(&m_lRefs);
    if (left == 0) {
        delete this;
    }
    return static_cast<ULONG>(left);
}

void CMyAsioBuffer::SetBufferSize(LONG bytes, LONG bitsPerSample) {
    const LONG size = bytes == 0 ? kDefaultBufferBytes : bytes;
    LXLOG(L"SetBufferSize(%d %d) (oldSize=%d) this=0x%p\n", bytes, bitsPerSample, m_lSize, this);
    if (size == m_lSize || size < 0) {
        return;
    }
    delete[] m_pMemory;
    m_pMemory = new (std::nothrow) BYTE[size];
    m_lSize = m_pMemory != nullptr ? size : 0;
    if (m_pMemory != nullptr) {
        std::memset(m_pMemory, bitsPerSample == 8 ? 0x80 : 0, size);
    }
    m_lPosition = 0;
}

int CMyAsioBuffer::Lock(LONG offset, LONG bytes, void** part1, LONG* length1, void** part2, LONG* length2) {
    if (offset < 0 || offset >= m_lSize || part1 == nullptr || length1 == nullptr) {
        return 1;
    }
    *part1 = m_pMemory + offset;
    const LONG wrapped = bytes > m_lSize - offset ? bytes - (m_lSize - offset) : 0;
    *length1 = wrapped > 0 ? m_lSize - offset : bytes;
    if (part2 != nullptr && length2 != nullptr) {
        *part2 = wrapped > 0 ? m_pMemory : nullptr;
        *length2 = std::min(wrapped, m_lSize);
    }
    return 0;
}

LONG STDMETHODCALLTYPE CMyAsioBuffer::GetData(void* destination, LONG bytes, LONG position) {
    if (destination == nullptr || bytes <= 0 || position < 0 || position >= m_lSize) {
        return 0;
    }
    // Never more than the whole memory, however much is asked.
    const LONG count = std::min(bytes, m_lSize);
    const LONG first = std::min(count, m_lSize - position);
    BYTE* to = static_cast<BYTE*>(destination);
    std::memcpy(to, m_pMemory + position, first);
    std::memcpy(to + first, m_pMemory, count - first);
    return count;
}

// ---------------------------------------------------------------- CAsio2Impl

CAsio2Impl::CAsio2Impl() = default;

CAsio2Impl::~CAsio2Impl() {
    if (m_pConnection != nullptr) {
        m_pConnection->Release();
    }
    if (m_pSource != nullptr) {
        m_pSource->Release();
    }
    delete[] m_pTransfer;
    if (m_hStopEvent != nullptr) {
        CloseHandle(m_hStopEvent);
    }
    if (m_hDoneEvent != nullptr) {
        CloseHandle(m_hDoneEvent);
    }
}

ULONG CAsio2Impl::AddRef() {
    return static_cast<ULONG>(++m_lRefs);
}

ULONG CAsio2Impl::Release() {
    const LONG left = --m_lRefs;
    if (left == 0) {
        delete this;
    }
    return static_cast<ULONG>(left);
}

void CAsio2Impl::SetSharedDevice(IUvekDev* device) {
    ReleaseSharedDevice();
    g_pUvekDev = device;
    if (g_pUvekDev != nullptr) {
        g_pUvekDev->AddRef();
    }
}

void CAsio2Impl::ReleaseSharedDevice() {
    if (g_pUvekDev != nullptr) {
        g_pUvekDev->Release();
        g_pUvekDev = nullptr;
    }
}

HRESULT CAsio2Impl::Open(ULONG channels, ULONG bitsPerSample, ULONG sampleRate) {
    if (g_pUvekDev == nullptr) {
        LxDevicePathRecord record{};
        CDriverInstance2* facade = CDriverInstance2::GetInstance();
        if (facade == nullptr || !facade->GetDeviceInterfaceDetail(&record) ||
            FAILED(OpenUvekDevice(&g_pUvekDev, &record))) {
            LXLOG(L"[AS2] !!! Get UvekDev failed!\n");
            return E_FAIL;
        }
    }
    if (m_pConnection == nullptr && FAILED(g_pUvekDev->AcquireConnection(&m_pConnection, 1))) {
        LXLOG(L"[AS2] !!! AcquireUvekConnection failed!\n");
        return E_FAIL;
    }
    m_Format = {channels, sampleRate, channels * bitsPerSample / 8, bitsPerSample, 1};
    LXLOG(L"[AS2] CAsio2Impl::Open(%lu, %lu, %lu)\n", channels, bitsPerSample, sampleRate);
    return S_OK;
}

void CAsio2Impl::SetSource(IAsioBuffer* source, LONG length) {
    if (source != nullptr) {
        source->AddRef();
    }
    if (m_pSource != nullptr) {
        m_pSource->Release();
    }
    m_pSource = source;
    m_lDataLength = length;
    m_lReadPos = 0;
}

void CAsio2Impl::SetOwner(HWND owner, WPARAM serial) {
    m_hOwner = owner;
    m_Serial = serial;
}

HRESULT CAsio2Impl::AcquireDma() {
    if (m_pConnection == nullptr || m_pDma != nullptr) {
        return E_FAIL;
    }
    UvekStreamFormat format = m_Format;
    if (FAILED(m_pConnection->AcquireDma(1, &format, kRequestedFrames, &m_pDma, nullptr, nullptr))) {
        LXLOG(L"[AS2]  AcquireDma error\n");
        m_pDma = nullptr;
        return E_FAIL;
    }
    LXLOG(L"[AS2] \tGot pUvekDma=0x%p (%lu)\n", m_pDma, m_pDma->GetDmaSize());
    m_Format = format;
    m_ulRingFrames = m_pDma->GetDmaSize();
    const ULONG bytes = m_ulRingFrames * m_Format.BlockAlign;
    BYTE* buffer = new (std::nothrow) BYTE[bytes]();
    if (buffer == nullptr) {
        return E_FAIL;
    }
    delete[] m_pTransfer;
    m_pTransfer = buffer;
    m_cbTransfer = bytes;
    return S_OK;
}

int CAsio2Impl::Start(BOOL loop) {
    LXLOG(L"[AS2] CAsio2Impl::Start(),this=%p,%p->Start()\n", this, m_pDma);
    if (m_bRunning) {
        return 0;
    }
    m_bLoop = loop != FALSE;
    if (m_pDma == nullptr) {
        AcquireDma();
    }
    m_bStop = false;
    m_bEndPosted = false;
    m_bPlayed = true;
    m_ullConsumed = 0;
    m_ullWritten = 0;
    m_bDraining = FALSE;
    m_bRingStarted = FALSE;
    if (m_hStopEvent == nullptr) {
        m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    if (m_hDoneEvent == nullptr) {
        m_hDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    m_bRunning = true;
    if (m_hThread == nullptr && m_hStopEvent != nullptr && m_hDoneEvent != nullptr) {
        ResetEvent(m_hDoneEvent);
        AddRef();  // the feeder's own
        m_hThread = CreateThread(nullptr, 0, PutDataProc, this, 0, nullptr);
        if (m_hThread == nullptr) {
            Release();
        } else {
            SetThreadPriority(m_hThread, THREAD_PRIORITY_TIME_CRITICAL);
        }
    }
    return 0;
}

int CAsio2Impl::Stop() {
    LXLOG(L"[AS2] CAsio2Impl::Stop,()this=%p,%p->Stop() ReadPos=%ld\n", this, m_pDma, m_lReadPos);
    m_bLoop = false;
    if (!m_bRunning.exchange(false)) {
        return 0;
    }
    m_bStop = true;
    if (m_hThread != nullptr) {
        // The feeder owns the ring: it stops and releases it on its way out.
        SetEvent(m_hStopEvent);
        if (WaitForSingleObject(m_hDoneEvent, kStopWaitMs) != WAIT_OBJECT_0) {
            LXLOG(L"[AS2] CAsio2Impl::Stop the feeder did not end within %lu ms\n", kStopWaitMs);
        }
    } else if (m_hThread == nullptr) {
        FinishRing();
    }
    return 0;
}

BOOL CAsio2Impl::StopThread() {
    LXLOG(L"[AS2] Asio2Impl::StopThread()...\n");
    m_bStop = true;
    BOOL ended = TRUE;
    if (m_hThread != nullptr) {
        SetEvent(m_hStopEvent);
        // The feeder's only blocking calls are the ring's own requests,
        // which the driver answers at once; a feeder still stuck after 5 s is
        // left to finish, holding its own reference.
        if (WaitForSingleObject(m_hDoneEvent, kStopWaitMs) != WAIT_OBJECT_0) {
            LXLOG(L"[AS2] Asio2Impl::StopThread the feeder did not end within %lu ms\n", kStopWaitMs);
            ended = FALSE;
        } else {
            WaitForSingleObject(m_hThread, kStopWaitMs);
        }
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    } else if (m_pDma != nullptr) {
        FinishRing();
    }
    m_bRunning = false;
    return ended;
}

void CAsio2Impl::FinishRing() {
    if (m_pDma != nullptr) {
        LXLOG(L"[AS2] \tReady to call UvekDma Stop()... (pUvekDma=0x%p)\n", m_pDma);
        m_pDma->Stop();
        LXLOG(L"[AS2] \t(DmaSize=%lu)\n", m_pDma->GetDmaSize());
        m_pDma->Release();
        m_pDma = nullptr;
        LXLOG(L"[AS2] \tUvekDma stopped.\n");
    }
    // Once for each Start that ran, whoever ended it.
    if (m_bPlayed && !m_bEndPosted.exchange(true) && m_hOwner != nullptr) {
        PostMessageW(m_hOwner, WM_LOWLATENCY_END, m_Serial, 0);
    }
    m_bRunning = false;
    m_bStop = true;
}

DWORD WINAPI CAsio2Impl::PutDataProc(LPVOID context) {
    auto* stream = static_cast<CAsio2Impl*>(context);
    stream->Feed();
    SetEvent(stream->m_hDoneEvent);
    stream->Release();
    return 0;
}

void CAsio2Impl::Feed() {
    while (!m_bStop) {
        CallGetData();
        if (!m_bRingStarted && m_pDma != nullptr) {
            m_bRingStarted = TRUE;
            if (FAILED(m_pDma->Start())) {
                LXLOG(L"[AS2] UvekDma->Start() failed!\n");
            }
        }
        ++m_ulPasses;
        if (WaitForSingleObject(m_hStopEvent, kFeedPeriodMs) == WAIT_OBJECT_0) {
            LXLOG(L"[AS2] Asio2Impl::PutDataProc() waited!!!\n");
            break;
        }
    }
    FinishRing();
}

void CAsio2Impl::CallGetData() {
    if (!m_bRunning || m_pDma == nullptr) {
        return;
    }
    const ULONG frames = m_pDma->GetAvailable();
    const ULONG align = m_Format.BlockAlign;
    if (frames == 0) {
        return;
    }
    m_ullConsumed += frames;
    const ULONG bytes = frames * align;
    if (bytes > m_cbTransfer) {
        BYTE* buffer = new (std::nothrow) BYTE[bytes]();
        if (buffer == nullptr) {
            return;
        }
        delete[] m_pTransfer;
        m_pTransfer = buffer;
        m_cbTransfer = bytes;
    }
    // Data while there is some, silence after it: the ring never plays
    // what it held before.
    LONG delivered = 0;
    if (!m_bDraining && m_pSource != nullptr && m_lDataLength > 0) {
        const LONG wanted = m_bLoop ? LONG(bytes) : std::min(LONG(bytes), m_lDataLength - m_lReadPos);
        delivered = m_pSource->GetData(m_pTransfer, wanted, m_lReadPos);
        delivered -= delivered % LONG(align);
    }
    std::memset(m_pTransfer + delivered, m_Format.BitsPerSample == 8 ? 0x80 : 0, bytes - ULONG(delivered));
    if (FAILED(m_pDma->Transfer(m_pTransfer, frames))) {
        return;
    }
    const ULONGLONG written = m_ullWritten;
    m_ullWritten += frames;
    if (m_bDraining) {
        // A frame written plays once the ring has gone round after it.
        if (m_ullConsumed >= m_ullPlayedOutAt) {
            LXLOG(L"[AS2] CAsio2Impl::CallGetData the data has played (ReadPos=%ld)\n", m_lReadPos);
            m_bStop = true;
        }
        return;
    }
    m_lReadPos += delivered;
    if (m_lReadPos >= m_lDataLength) {
        if (m_bLoop) {
            m_lReadPos %= std::max(m_lDataLength, 1L);
        } else {
            m_bDraining = TRUE;
            m_ullPlayedOutAt =
                written + ULONG(delivered) / align + m_ulRingFrames + m_Format.SampleRate * kPlayOutMs / 1000;
        }
    }
}
