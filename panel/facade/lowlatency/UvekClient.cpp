// The low-latency channel client: device, connection and shared ring.
#include "UvekClient.h"

#include <win/devio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Group 0, the driver's system commands.
constexpr ULONG kSystemGroup = 0;
constexpr ULONG kCommandHello = 1;
constexpr ULONG kCommandFreshness = 2;
// The greeting's data: a 4-byte tag, 4 version bytes and a 16-byte GUID, 24 in all. Handshake
// reads the answer at offsets 4 and 8 accordingly.
constexpr ULONG kHelloBytes = 24;
constexpr ULONG kFreshnessBytes = 16;
// The three ULONG fields in front of a command block's Data: Command, Version and DataLength.
constexpr ULONG kCommandHead = 12;
constexpr ULONG kSlotGrain = 128;
constexpr BYTE kHelloTag[4] = {'U', 'V', 'E', 'K'};

// {BA600004-D6C1-492F-9E36-2B750E6ED76C}: the device's request side, for its
// own connections and rings only.
constexpr IID IID_IUvekRequest = {0xBA600004, 0xD6C1, 0x492F, {0x9E, 0x36, 0x2B, 0x75, 0x0E, 0x6E, 0xD7, 0x6C}};

// Kept apart from IUvekDev so that connections and rings can send requests and hold the device
// alive through this pointer alone.
struct IUvekRequest : public IUnknown {
    // `header` in and out; `payload` holds header->PayloadLength bytes in and
    // receives the answer's payload, never more than was sent.
    virtual HRESULT STDMETHODCALLTYPE SendRequest(UvekRequestHeader* header, void* payload) = 0;
};

UvekLogSink g_logSink = nullptr;

// A line longer than 255 characters is cut, since vsnprintf keeps the last byte of the buffer for
// the terminating zero.
void UvekLog(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (g_logSink != nullptr) {
        g_logSink(line);
    } else {
        OutputDebugStringA(line);
    }
}

// The reference count of every object of the channel: interlocked, and held
// at 1 while the object destroys itself, so that releases made by its own
// clean-up cannot destroy it twice.
template <typename Object>
ULONG ReleaseObject(Object* object, LONG* count) {
    // The result is kept in a local because `count` points into the object and is gone after the
    // delete.
    const LONG left = InterlockedDecrement(count);
    if (left == 0) {
        *count = 1;
        delete object;
    }
    return static_cast<ULONG>(left);
}

// ---------------------------------------------------------------- CUvekDev

class CUvekDev final : public IUvekDev, public IUvekRequest {
public:
    CUvekDev() = default;
    ~CUvekDev();

    HRESULT Open(const char* path);
    HRESULT Handshake(const GUID* expected, BYTE* version, GUID* identifier);

    // IUnknown (the public interface's)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRefs)); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseObject(this, &m_lRefs); }

    HRESULT STDMETHODCALLTYPE AcquireConnection(IUvekConnection** connection, ULONG group) override;
    HRESULT STDMETHODCALLTYPE SendRequest(UvekRequestHeader* header, void* payload) override;

    const char* Path() const { return m_pszPath; }

private:
    // A request buffer kept between requests. Whoever brings lBusy from 0 to 1 owns pBuffer and
    // cbCapacity until the count is given back; the buffer grows when a larger request comes and
    // is freed only with the device.
    struct Slot {
        LONG lBusy = 0;
        BYTE* pBuffer = nullptr;
        ULONG cbCapacity = 0;
    };
    HRESULT TakeSlot(ULONG* index);
    HRESULT SendSystemCommand(ULONG command, ULONG version, BYTE* data, ULONG dataLength);

    LONG m_lRefs = 1;
    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    char* m_pszPath = nullptr;
    ULONG m_cbPath = 0;
    Slot m_Slots[UVEK_REQUEST_SLOTS];
};

// ---------------------------------------------------------------- CUvekConnection

class CUvekConnection final : public IUvekConnection {
public:
    // The reference keeps the device and its handle open for as long as the connection exists,
    // even if the caller releases the device first.
    explicit CUvekConnection(IUvekRequest* request) : m_pRequest(request) { m_pRequest->AddRef(); }
    ~CUvekConnection();

    HRESULT Open(ULONG group, const char* name);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRefs)); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseObject(this, &m_lRefs); }

    HRESULT STDMETHODCALLTYPE GetInfo(ULONG selector, ULONG info[3]) override;
    HRESULT STDMETHODCALLTYPE AcquireDma(ULONG direction, UvekStreamFormat* format, ULONG bufferSize, IUvekDma** dma,
                                         void* context, UvekCallback callback) override;
    HRESULT STDMETHODCALLTYPE SendCommand(UvekCommandBlock* block, ULONG length) override;

private:
    LONG m_lRefs = 1;
    BOOL m_bConnected = FALSE;
    // Set by the first successful AcquireDma and not cleared when the ring is released, so a
    // connection hands out one ring in its lifetime.
    BOOL m_bDmaAcquired = FALSE;
    // The header the driver answered the open with. Each later request copies it, so that it
    // carries the connection's identity, and changes only Code, Version and PayloadLength.
    UvekRequestHeader m_Header{};
    IUvekRequest* m_pRequest;
};

// ---------------------------------------------------------------- CUvekDma

class CUvekDma final : public IUvekDma {
public:
    CUvekDma(IUvekRequest* request, const UvekRequestHeader& header, void* context, UvekCallback callback)
        : m_pRequest(request), m_Header(header), m_pContext(context), m_pfnCallback(callback) {
        m_pRequest->AddRef();
    }
    ~CUvekDma();

    // Acquires and maps the ring; on failure what was acquired is released.
    HRESULT Acquire(ULONG direction, UvekStreamFormat* format, ULONG bufferSize);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRefs)); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseObject(this, &m_lRefs); }

    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    ULONG STDMETHODCALLTYPE GetDmaSize() override { return m_ulRingFrames; }
    ULONG STDMETHODCALLTYPE GetAvailable() override;
    HRESULT STDMETHODCALLTYPE Transfer(void* buffer, ULONG frames) override;

private:
    HRESULT SetState(ULONG state);
    // Must hold before the shared area is read or a position is taken modulo m_ulRingFrames;
    // otherwise the code would use a null pointer or divide by zero.
    BOOL IsUsable() const {
        return m_bAcquired && m_pArea != nullptr && m_ulRingFrames != 0 && m_Granted.Format.BlockAlign != 0;
    }

    LONG m_lRefs = 1;
    IUvekRequest* m_pRequest;
    UvekRequestHeader m_Header;
    // The state the driver last confirmed, which may differ from the one last asked for.
    ULONG m_ulState = UVEK_DMA_STOPPED;
    // The acquire block as the driver returned it. Its format and direction, not the requested
    // ones, govern Transfer.
    UvekAcquireBlock m_Granted{};
    ULONG m_ulRingFrames = 0;
    // Memory mapped by the driver: it is never deleted here and must not be touched after the
    // release request.
    UvekSharedArea* m_pArea = nullptr;
    // The frame index where the next Transfer starts, kept below m_ulRingFrames by taking every
    // new value modulo the ring size.
    ULONG m_ulSoftwarePosition = 0;
    BOOL m_bAcquired = FALSE;
    void* m_pContext;
    UvekCallback m_pfnCallback;
};

// Copies frames a 32-bit word at a time, then the bytes left.
void CopyRing(BYTE* to, const BYTE* from, size_t bytes) {
    // For example, 10 bytes give 2 words: 8 bytes go in the first copy and the last 2 in the
    // second. With 0 bytes both copies do nothing, which Transfer relies on when a block does not
    // wrap.
    const size_t words = bytes / 4;
    std::memcpy(to, from, words * 4);
    std::memcpy(to + words * 4, from + words * 4, bytes - words * 4);
}

}  // namespace

// ---------------------------------------------------------------- CUvekDev

CUvekDev::~CUvekDev() {
    if (m_hDevice != INVALID_HANDLE_VALUE) {
        win::CloseHandle(m_hDevice);
    }
    delete[] m_pszPath;
    for (Slot& slot : m_Slots) {
        delete[] slot.pBuffer;
    }
}

HRESULT STDMETHODCALLTYPE CUvekDev::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    // The class inherits IUnknown twice, so a request for it must name one base. It is always the
    // IUvekDev side, because COM expects the same IUnknown pointer for an object each time. Both
    // sides share one reference count.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IUvekDev)) {
        *object = static_cast<IUvekDev*>(this);
    } else if (IsEqualIID(iid, IID_IUvekRequest)) {
        *object = static_cast<IUvekRequest*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT CUvekDev::Open(const char* path) {
    if (path == nullptr || path[0] == '\0' || m_hDevice != INVALID_HANDLE_VALUE) {
        return E_FAIL;
    }
    // The count includes the terminating zero. The path is kept because AcquireConnection later
    // passes it to the connection as its name.
    m_cbPath = static_cast<ULONG>(std::strlen(path)) + 1;
    m_pszPath = new (std::nothrow) char[m_cbPath];
    if (m_pszPath == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(m_pszPath, path, m_cbPath);
    m_hDevice = win::CreateFileA(m_pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        UvekLog("CUvekDev::Open cannot open %s (%lu)\n", m_pszPath, GetLastError());
        return E_FAIL;
    }
    return S_OK;
}

// Wraps `data` in a command block, sends it to the system group and copies the answer back over
// `data`. The local payload has room for 12 + 24 = 36 bytes, so `dataLength` must not exceed
// kHelloBytes; a longer system command needs a larger array.
HRESULT CUvekDev::SendSystemCommand(ULONG command, ULONG version, BYTE* data, ULONG dataLength) {
    BYTE payload[kCommandHead + kHelloBytes] = {};
    auto* block = reinterpret_cast<UvekCommandBlock*>(payload);
    block->Command = command;
    block->Version = version;
    block->DataLength = dataLength;
    std::memcpy(block->Data, data, dataLength);
    UvekRequestHeader header{kSystemGroup, 0, 0, 2, kCommandHead + dataLength};
    const HRESULT hr = SendRequest(&header, payload);
    // On failure `data` keeps what the caller put in it.
    if (SUCCEEDED(hr)) {
        std::memcpy(data, block->Data, dataLength);
    }
    return hr;
}

// Greets the driver, checks or hands back its identity, then sends the freshness token. At least
// one of `expected` and `identifier` must be given; `version`, which may be null, receives 4
// bytes.
HRESULT CUvekDev::Handshake(const GUID* expected, BYTE* version, GUID* identifier) {
    if (expected == nullptr && identifier == nullptr) {
        return E_FAIL;
    }
    BYTE hello[kHelloBytes] = {};
    std::memcpy(hello, kHelloTag, sizeof(kHelloTag));
    if (FAILED(SendSystemCommand(kCommandHello, 1, hello, sizeof(hello)))) {
        UvekLog("CUvekDev::Handshake the driver does not answer the greeting\n");
        return E_FAIL;
    }
    // The GUID and the version, which must be 1.0, are compared only when the caller names a
    // driver. Without `expected` the answer is just passed on through `version` and `identifier`.
    if (expected != nullptr &&
        (std::memcmp(hello + 8, expected, sizeof(GUID)) != 0 || hello[4] != 1 || hello[5] != 0)) {
        UvekLog("CUvekDev::Handshake the greeting names another driver or version %u.%u\n", hello[4], hello[5]);
        return E_FAIL;
    }
    if (version != nullptr) {
        std::memcpy(version, hello + 4, 4);
    }
    if (identifier != nullptr) {
        std::memcpy(identifier, hello + 8, sizeof(GUID));
    }

    // The freshness token: the time now and the same combined with the key
    // the driver holds. Its answer does not decide the open.
    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME stamp;
    SystemTimeToFileTime(&now, &stamp);
    // FILETIME counts 100-nanosecond units in two 32-bit halves, so a high part of 1 and a low
    // part of 5 make 0x100000005. Coming through SYSTEMTIME, the value moves in whole
    // milliseconds.
    const ULONGLONG time = (static_cast<ULONGLONG>(stamp.dwHighDateTime) << 32) | stamp.dwLowDateTime;
    const ULONGLONG check = time ^ ReadUvekCheckKey();
    BYTE token[kFreshnessBytes];
    std::memcpy(token, &time, 8);
    std::memcpy(token + 8, &check, 8);
    if (FAILED(SendSystemCommand(kCommandFreshness, 2, token, sizeof(token)))) {
        UvekLog("CUvekDev::Handshake the driver refused the freshness token\n");
    }
    return S_OK;
}

// Claims the first free slot without waiting. The increment returns 1 only to the thread that
// found the slot at 0; any other thread sees 2 or more, takes its own increment back and tries the
// next slot. E_PENDING means that no slot could be claimed.
HRESULT CUvekDev::TakeSlot(ULONG* index) {
    for (ULONG i = 0; i < UVEK_REQUEST_SLOTS; ++i) {
        if (InterlockedIncrement(&m_Slots[i].lBusy) == 1) {
            *index = i;
            return S_OK;
        }
        InterlockedDecrement(&m_Slots[i].lBusy);
    }
    return E_PENDING;
}

// The one path to the driver, used by the device, its connections and its rings. It copies header
// and payload into a slot, sends them with a single buffer for both directions, and checks the
// answer before copying it out. On any failure the caller's header and payload stay as they were.
HRESULT STDMETHODCALLTYPE CUvekDev::SendRequest(UvekRequestHeader* header, void* payload) {
    if (header == nullptr) {
        return E_FAIL;
    }
    ULONG index = 0;
    if (TakeSlot(&index) == E_PENDING) {
        UvekLog("CUvekDev::SendRequest all %u request slots are busy (code %lu)\n", UVEK_REQUEST_SLOTS, header->Code);
        return E_FAIL;
    }
    Slot& slot = m_Slots[index];
    HRESULT hr = S_OK;
    // The sum is made in 64 bits because a payload length near the 32-bit limit would wrap. The
    // narrowed `needed` is used only after the range check, which also leaves room for rounding up
    // to the next 128 bytes.
    const ULONGLONG needed64 = static_cast<ULONGLONG>(header->PayloadLength) + sizeof(UvekRequestHeader);
    const ULONG needed = static_cast<ULONG>(needed64);
    if (needed64 > MAXDWORD - kSlotGrain) {
        hr = E_FAIL;
    } else if (slot.cbCapacity < needed) {
        // Rounds up to a multiple of 128: a need of 130 bytes gives (130 + 127) / 128 = 2 grains,
        // so 256 bytes. Slightly larger requests later can then reuse the buffer.
        const ULONG capacity = (needed + kSlotGrain - 1) / kSlotGrain * kSlotGrain;
        BYTE* buffer = new (std::nothrow) BYTE[capacity];
        if (buffer == nullptr) {
            hr = E_FAIL;
        } else {
            // The old buffer goes only once the new one exists, so a failed allocation leaves the
            // slot usable with its former capacity.
            delete[] slot.pBuffer;
            slot.pBuffer = buffer;
            slot.cbCapacity = capacity;
        }
    }
    if (SUCCEEDED(hr)) {
        // The slot may still hold an earlier request. Clearing it keeps those bytes out of this
        // one, and a null `payload` with a nonzero length is sent as zeros.
        std::memset(slot.pBuffer, 0, slot.cbCapacity);
        std::memcpy(slot.pBuffer, header, sizeof(*header));
        if (header->PayloadLength != 0 && payload != nullptr) {
            std::memcpy(slot.pBuffer + sizeof(*header), payload, header->PayloadLength);
        }
        DWORD returned = 0;
        if (!win::DeviceIoControl(m_hDevice, IOCTL_UVEK_REQUEST, slot.pBuffer, needed, slot.pBuffer, needed, &returned,
                                  nullptr)) {
            UvekLog("CUvekDev::SendRequest group %lu code %lu failed (%lu)\n", header->Group, header->Code,
                    GetLastError());
            hr = E_FAIL;
        } else {
            // The answer must be the request's own and fit what was sent.
            UvekRequestHeader reply;
            std::memcpy(&reply, slot.pBuffer, sizeof(reply));
            // This test must come first: the header fields mean something only when a whole header
            // came back, and `returned - sizeof(reply)` below would wrap to a huge number
            // otherwise.
            if (returned < sizeof(reply)) {
                UvekLog("CUvekDev::SendRequest code %lu: an answer of %lu bytes has no header\n", header->Code,
                        returned);
                hr = E_FAIL;
            } else if (reply.Group != header->Group || reply.Code != header->Code) {
                UvekLog("CUvekDev::SendRequest code %lu: the answer is of group %lu code %lu\n", header->Code,
                        reply.Group, reply.Code);
                // The payload length is held against two limits next: what was sent, which is the
                // room the caller's buffer has, and what the driver really returned.
                hr = E_FAIL;
            } else if (reply.PayloadLength > header->PayloadLength || reply.PayloadLength > returned - sizeof(reply)) {
                UvekLog("CUvekDev::SendRequest code %lu: the answer's payload of %lu bytes exceeds the %lu sent\n",
                        header->Code, reply.PayloadLength, header->PayloadLength);
                hr = E_FAIL;
            } else {
                *header = reply;
                if (payload != nullptr) {
                    std::memcpy(payload, slot.pBuffer + sizeof(reply), reply.PayloadLength);
                }
            }
        }
    }
    // The slot is given back only after the answer has been copied out, because the next owner may
    // clear or replace the buffer at once.
    InterlockedDecrement(&slot.lBusy);
    return hr;
}

HRESULT STDMETHODCALLTYPE CUvekDev::AcquireConnection(IUvekConnection** connection, ULONG group) {
    if (connection == nullptr) {
        return E_FAIL;
    }
    *connection = nullptr;
    // The new connection takes its own reference on the device, and the Release after a failed
    // open drops it again.
    auto* created = new (std::nothrow) CUvekConnection(static_cast<IUvekRequest*>(this));
    if (created == nullptr) {
        return E_FAIL;
    }
    if (FAILED(created->Open(group, m_pszPath))) {
        created->Release();
        return E_FAIL;
    }
    *connection = created;
    return S_OK;
}

HRESULT CreateUvekDevice(IUvekDev** device, const char* path, const GUID* expected, BYTE* version, GUID* identifier) {
    if (device == nullptr) {
        return E_INVALIDARG;
    }
    *device = nullptr;
    auto* created = new (std::nothrow) CUvekDev();
    if (created == nullptr) {
        return E_FAIL;
    }
    if (FAILED(created->Open(path)) || FAILED(created->Handshake(expected, version, identifier))) {
        // The object starts with a count of 1, so this destroys it, and the destructor closes the
        // handle and frees the path as far as they were set up.
        created->Release();
        return E_FAIL;
    }
    *device = created;
    return S_OK;
}

HRESULT OpenUvekDevice(IUvekDev** device, const LxDevicePathRecord* record) {
    // Cleared before the other arguments are checked, so the caller finds null after a refused
    // record too.
    if (device != nullptr) {
        *device = nullptr;
    }
    if (device == nullptr || record == nullptr || record->cbSize < sizeof(LxDevicePathRecord)) {
        return E_INVALIDARG;
    }
    if (strnlen(record->DevicePath, sizeof(record->DevicePath)) == sizeof(record->DevicePath)) {
        UvekLog("OpenUvekDevice the record's path does not end within %u bytes\n",
                static_cast<unsigned>(sizeof(record->DevicePath)));
        return E_INVALIDARG;
    }
    // Both results are dropped, but the identifier has to be passed: with no expected GUID either,
    // Handshake would refuse to run.
    GUID identifier;
    BYTE version[4];
    return CreateUvekDevice(device, record->DevicePath, nullptr, version, &identifier);
}

ULONGLONG ReadUvekCheckKey() {
    HKEY hKey = nullptr;
    // KEY_WOW64_64KEY makes a 32-bit process read the same registry view as a 64-bit one, so both
    // find the same key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\TiveoX", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &hKey) !=
        ERROR_SUCCESS) {
        return UVEK_DEFAULT_CHECK_KEY;
    }
    ULONGLONG key = 0;
    DWORD type = 0;
    DWORD bytes = sizeof(key);
    const LSTATUS status =
        RegQueryValueExA(hKey, "UvekCheckKey", nullptr, &type, reinterpret_cast<BYTE*>(&key), &bytes);
    RegCloseKey(hKey);
    // A value of another type or size counts as absent, and the default key is used.
    return status == ERROR_SUCCESS && type == REG_QWORD && bytes == sizeof(key) ? key : UVEK_DEFAULT_CHECK_KEY;
}

// A null sink sends the lines to the debugger output again.
void SetUvekLogSink(UvekLogSink sink) {
    g_logSink = sink;
}

// ---------------------------------------------------------------- CUvekConnection

CUvekConnection::~CUvekConnection() {
    // A nonzero Connection means the driver has a connection to close. The request has to go out
    // before the reference on the device is released, since that may close the handle.
    if (m_Header.Connection != 0) {
        UvekRequestHeader header = m_Header;
        header.Code = UVEK_REQUEST_CLOSE;
        header.Version = 2;
        header.PayloadLength = 0;
        m_pRequest->SendRequest(&header, nullptr);
        m_Header.Connection = 0;
        m_bDmaAcquired = FALSE;
    }
    m_pRequest->Release();
}

HRESULT STDMETHODCALLTYPE CUvekConnection::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IUvekConnection)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = static_cast<IUvekConnection*>(this);
    AddRef();
    return S_OK;
}

// Tries a named open first and falls back to a plain one when the name is null, empty or too long,
// or when the driver refuses it. Either way the answered header becomes the template for later
// requests.
HRESULT CUvekConnection::Open(ULONG group, const char* name) {
    if (m_Header.Connection != 0) {
        return E_FAIL;
    }
    const size_t length = name != nullptr ? strnlen(name, UVEK_NAME_BYTES) : 0;
    // The length stays below UVEK_NAME_BYTES so that the zero-filled payload always ends the name
    // with at least one zero.
    if (length > 0 && length < UVEK_NAME_BYTES) {
        BYTE payload[UVEK_NAME_BYTES] = {};
        std::memcpy(payload, name, length);
        UvekRequestHeader header{group, UVEK_REQUEST_OPEN_NAMED, 0, 2, UVEK_NAME_BYTES};
        if (SUCCEEDED(m_pRequest->SendRequest(&header, payload))) {
            m_Header = header;
            m_bConnected = TRUE;
            return S_OK;
        }
    }
    UvekRequestHeader header{group, UVEK_REQUEST_OPEN, 0, 2, 0};
    if (FAILED(m_pRequest->SendRequest(&header, nullptr))) {
        UvekLog("CUvekConnection::Open group %lu refused\n", group);
        return E_FAIL;
    }
    m_Header = header;
    m_bConnected = TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUvekConnection::GetInfo(ULONG selector, ULONG info[3]) {
    if (!m_bConnected || info == nullptr) {
        return E_FAIL;
    }
    // The first word carries the selector's low byte, so 0x102 is sent as 2; the answer is read
    // from the other three. Words that a shorter answer does not cover stay 0.
    ULONG payload[4] = {selector & 0xFF, 0, 0, 0};
    UvekRequestHeader header = m_Header;
    header.Code = UVEK_REQUEST_INFORMATION;
    header.Version = 1;
    header.PayloadLength = sizeof(payload);
    if (FAILED(m_pRequest->SendRequest(&header, payload))) {
        return E_FAIL;
    }
    std::memcpy(info, payload + 1, 3 * sizeof(ULONG));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUvekConnection::AcquireDma(ULONG direction, UvekStreamFormat* format, ULONG bufferSize,
                                                      IUvekDma** dma, void* context, UvekCallback callback) {
    if (format == nullptr || dma == nullptr || !m_bConnected) {
        UvekLog("CUvekConnection::AcquireDma needs a format, a place for the ring and an open connection\n");
        return E_FAIL;
    }
    *dma = nullptr;
    if (m_bDmaAcquired) {
        UvekLog("CUvekConnection::AcquireDma the connection holds a ring already\n");
        return E_FAIL;
    }
    auto* created = new (std::nothrow) CUvekDma(m_pRequest, m_Header, context, callback);
    if (created == nullptr) {
        return E_FAIL;
    }
    if (FAILED(created->Acquire(direction, format, bufferSize))) {
        created->Release();
        return E_FAIL;
    }
    m_bDmaAcquired = TRUE;
    *dma = created;
    return S_OK;
}

// `length` counts the whole block, head included, and the memory behind `block` must be that
// large: the answer is written back into it.
HRESULT STDMETHODCALLTYPE CUvekConnection::SendCommand(UvekCommandBlock* block, ULONG length) {
    if (block == nullptr || length == 0 || !m_bConnected) {
        return E_FAIL;
    }
    UvekRequestHeader header = m_Header;
    header.Code = UVEK_REQUEST_COMMAND;
    header.Version = 2;
    header.PayloadLength = length;
    return m_pRequest->SendRequest(&header, block);
}

// ---------------------------------------------------------------- CUvekDma

CUvekDma::~CUvekDma() {
    // The ring is stopped before its buffer is released. The state is then set to stopped whatever
    // the driver answered, as there is no second attempt.
    if (m_ulState != UVEK_DMA_STOPPED) {
        Stop();
        m_ulState = UVEK_DMA_STOPPED;
    }
    m_pArea = nullptr;
    if (m_bAcquired) {
        m_bAcquired = FALSE;
        UvekRequestHeader header = m_Header;
        header.Code = UVEK_REQUEST_RELEASE_BUFFER;
        header.Version = 2;
        header.PayloadLength = 0;
        m_pRequest->SendRequest(&header, nullptr);
    }
    m_pRequest->Release();
}

HRESULT STDMETHODCALLTYPE CUvekDma::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IUvekDma)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = static_cast<IUvekDma*>(this);
    AddRef();
    return S_OK;
}

HRESULT CUvekDma::Acquire(ULONG direction, UvekStreamFormat* format, ULONG bufferSize) {
    // The block goes both ways: it carries the wanted direction, format and size out and comes
    // back with what the driver granted.
    UvekAcquireBlock block{direction & 0xFF, *format, bufferSize};
    UvekRequestHeader header = m_Header;
    header.Code = UVEK_REQUEST_ACQUIRE_BUFFER;
    header.Version = 2;
    header.PayloadLength = sizeof(block);
    if (FAILED(m_pRequest->SendRequest(&header, &block))) {
        UvekLog("CUvekDma::Acquire the driver grants no ring\n");
        return E_FAIL;
    }
    // Set as soon as the driver has granted the buffer, so that if a later step fails, the Release
    // in AcquireDma leads to a destructor that gives the buffer back.
    m_bAcquired = TRUE;
    m_Granted = block;

    BYTE map[16] = {};
    header = m_Header;
    header.Code = UVEK_REQUEST_MAP_BUFFER;
    header.Version = 1;
    header.PayloadLength = sizeof(map);
    if (FAILED(m_pRequest->SendRequest(&header, map))) {
        UvekLog("CUvekDma::Acquire the ring cannot be mapped\n");
        return E_FAIL;
    }
    ULONG frames = 0;
    ULONGLONG address = 0;
    // The answer holds the frame count at offset 0 and the 64-bit address at offset 8.
    std::memcpy(&frames, map, sizeof(frames));
    std::memcpy(&address, map + 8, sizeof(address));
    const UvekStreamFormat& granted = m_Granted.Format;
    if (address == 0) {
        UvekLog("CUvekDma::Acquire the ring is mapped at address 0\n");
        return E_FAIL;
    }
    if (frames == 0) {
        UvekLog("CUvekDma::Acquire the ring holds no frames\n");
        return E_FAIL;
    }
    // Transfer turns frame indexes into byte offsets with BlockAlign, so it must agree with the
    // format: 2 channels of 16 bits need 2 * 16 / 8 = 4 bytes. Zero is refused separately, because
    // a format with 0 channels would match it.
    if (granted.BlockAlign == 0 || granted.BlockAlign != granted.Channels * granted.BitsPerSample / 8) {
        UvekLog("CUvekDma::Acquire the granted block align %lu does not fit %lu channels of %lu bits\n",
                granted.BlockAlign, granted.Channels, granted.BitsPerSample);
        return E_FAIL;
    }
    m_pArea = reinterpret_cast<UvekSharedArea*>(static_cast<UINT_PTR>(address));
    m_ulRingFrames = frames;
    *format = granted;
    // Starting at the hardware's position makes the ring begin with nothing available.
    m_ulSoftwarePosition = m_pArea->HardwarePosition % m_ulRingFrames;
    return S_OK;
}

HRESULT CUvekDma::SetState(ULONG state) {
    ULONG payload = state;
    UvekRequestHeader header = m_Header;
    header.Code = UVEK_REQUEST_SET_STATE;
    header.Version = 2;
    header.PayloadLength = sizeof(payload);
    if (FAILED(m_pRequest->SendRequest(&header, &payload))) {
        return E_FAIL;
    }
    // Takes the state from the answer, which SendRequest has copied over `payload`.
    m_ulState = payload;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUvekDma::Start() {
    if (m_ulState == UVEK_DMA_RUNNING) {
        return S_OK;
    }
    if (!m_bAcquired || FAILED(SetState(UVEK_DMA_RUNNING))) {
        UvekLog("CUvekDma::Start the ring does not run\n");
        Stop();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUvekDma::Stop() {
    if (m_ulState == UVEK_DMA_STOPPED) {
        return S_OK;
    }
    // On failure the state stays as it was, so a later Stop, or the destructor, sends the request
    // again.
    if (FAILED(SetState(UVEK_DMA_STOPPED))) {
        return E_FAIL;
    }
    if (IsUsable()) {
        // Frames not yet transferred are dropped: the software position jumps to the hardware's,
        // and the next Start begins with 0 available.
        m_ulSoftwarePosition = m_pArea->HardwarePosition % m_ulRingFrames;
    }
    return S_OK;
}

// The frames the hardware has moved past the software position, counted around the ring. Equal
// positions give 0, so a completely full ring looks the same as an empty one.
ULONG STDMETHODCALLTYPE CUvekDma::GetAvailable() {
    if (!IsUsable()) {
        return 0;
    }
    // The callback runs on the calling thread, before the position is read, so frames that pass
    // during it are counted.
    if (m_pfnCallback != nullptr && (m_pArea->Status & 3) != 0) {
        m_pfnCallback(m_pContext);
    }
    const ULONG hardware = m_pArea->HardwarePosition % m_ulRingFrames;
    // The ring size is added first so that the unsigned difference cannot go below zero. With 480
    // frames, hardware at 40 and software at 400, the result is (40 + 480 - 400) % 480 = 120.
    return (hardware + m_ulRingFrames - m_ulSoftwarePosition) % m_ulRingFrames;
}

// Moves `frames` frames between `buffer` and the ring and advances the software position. It does
// not compare the count with GetAvailable, so keeping to that limit is up to the caller. A count
// of a full ring or more is refused, as the position could not show it.
HRESULT STDMETHODCALLTYPE CUvekDma::Transfer(void* buffer, ULONG frames) {
    if (buffer == nullptr || frames == 0 || frames >= m_ulRingFrames || !IsUsable()) {
        return E_FAIL;
    }
    const ULONG align = m_Granted.Format.BlockAlign;
    const ULONG start = m_ulSoftwarePosition;
    const ULONG next = (start + frames) % m_ulRingFrames;
    // The part up to the ring's end. With 480 frames, a start of 400 and 120 to move, `next` is
    // 40, so 80 frames go at the end and 40 at the beginning. Without a wrap `first` is all of
    // them and the second copy is empty.
    const ULONG first = next < start || next == 0 ? m_ulRingFrames - start : frames;
    BYTE* ring = m_pArea->Ring;
    BYTE* data = static_cast<BYTE*>(buffer);
    const bool playback = m_Granted.Direction != 0;
    if (playback) {
        // Widening to size_t before multiplying keeps the byte offset from being computed in 32
        // bits on a 64-bit build.
        CopyRing(ring + size_t(start) * align, data, size_t(first) * align);
        CopyRing(ring, data + size_t(first) * align, size_t(frames - first) * align);
    } else {
        CopyRing(data, ring + size_t(start) * align, size_t(first) * align);
        CopyRing(data + size_t(first) * align, ring, size_t(frames - first) * align);
    }
    m_ulSoftwarePosition = next;
    return S_OK;
}
