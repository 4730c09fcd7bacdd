// The card's render filters as DirectSound devices, beside the system's.
// The link's header first: it brings Winsock ahead of windows.h.
#include "cardhostlink.h"

#include "win/devio.h"
#include "win/dsound.h"

#include <algorithm>
#include <cstring>

namespace win {

namespace {

// {E9D34A80-1E4C-11D1-A050-405705C10000}
constexpr GUID kRenderCategory = {0xE9D34A80, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
// KSCATEGORY_RENDER {65E8773E-8F56-11D0-A3B9-00A0C9223196}, where port class
// registers every wave filter for the device enumeration.
constexpr GUID kKsRenderCategory = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// KSCATEGORY_AUDIO {6994AD04-93EF-11D0-A3CC-00A0C9223196}
constexpr GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// KSCATEGORY_CAPTURE {65E8773D-8F56-11D0-A3B9-00A0C9223196}
constexpr GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// CLSID_DirectSoundPrivate {11AB3EC0-25EC-11D1-A4D8-00C04FC28ACA}
constexpr CLSID kDirectSoundPrivate = {0x11AB3EC0, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
// DSPROPSETID_DirectSoundDevice {84624F82-25EC-11D1-A4D8-00C04FC28ACA}
constexpr GUID kDirectSoundDeviceSet = {0x84624F82, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
// IID_IKsPropertySet {31EFAC30-515C-11D0-A9AA-00AA0061BE93}
constexpr IID kIidKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
constexpr ULONG kEnumerateA = 7;  // DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A

// {45FFAAA0-6E1B-11D0-BCF2-444553540000}
constexpr GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {720D4AC0-7533-11D0-A5D6-28DB04C10000}
constexpr GUID kTopologySet = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
// {507AE360-C554-11D0-8A2B-00A0C9255AC1}
constexpr GUID kDacNode = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// {55515860-C559-11D0-8A2B-00A0C9255AC1}
constexpr GUID k3dEffectsNode = {0x55515860, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

// {279AFA83-4981-11CE-A521-0020AF0BE560}
constexpr IID kIidDirectSound = {0x279AFA83, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
// {00000000-0000-0000-C000-000000000046}
constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// KSPROPSETID_Pin {8C134960-51AD-11CF-878A-94F801C10000}
constexpr GUID kPinSet = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
// KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX
constexpr GUID kAudioType = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kPcmSubtype = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kWaveSpecifier = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// {B0210783-89CD-11D0-AF08-00A0C925CD16}
constexpr IID kIidDirectSoundNotify = {0xB0210783, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
// {279AFA85-4981-11CE-A521-0020AF0BE560}
constexpr IID kIidDirectSoundBuffer = {0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
// KSPROPSETID_Connection {1D58C920-AC9B-11CF-A5D6-28DB04C10000}
constexpr GUID kConnectionSet = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr ULONG kConnectionState = 0;
constexpr ULONG kPinCTypes = 1;
constexpr ULONG kPinDataFlow = 2;
constexpr ULONG kPinCommunication = 7;
constexpr ULONG kDataFlowIn = 1;
constexpr ULONG kCommunicationSink = 1;
constexpr ULONG kCommunicationBoth = 3;
constexpr ULONG kStateStop = 0;
constexpr ULONG kStateRun = 3;
// How much the feeder keeps queued beyond what the pin took (on a busy
// machine a turn can come 100 ms late), and how often it looks. A one-shot
// play's data is all written before it plays, so up to ten seconds of it are
// queued as it starts: what the pin plays then never waits on the feeder's
// turns, on a busy machine or a card whose clock moves only when told. A
// looping buffer keeps less, being rewritten behind its play cursor.
constexpr DWORD kFeedAheadMs = 250;
constexpr DWORD kOneShotFeedAheadMs = 10000;
constexpr DWORD kFeedTurnMs = 5;
constexpr DWORD kOneShotTailMs = 50;
// The rate the engine mixes at, for a buffer whose own rate the pin refuses.
constexpr DWORD kEngineRate = 48000;
constexpr DWORD kOffsetStop = static_cast<DWORD>(DSBPN_OFFSETSTOP);

constexpr DWORD kIoctlKsProperty = 0x002F0003;
constexpr ULONG kGet = 0x1;
constexpr ULONG kSet = 0x2;
constexpr ULONG kTopologyFlag = 0x10000000;
constexpr ULONG kTopologyNodes = 1;
constexpr ULONG kAudioChannelConfig = 3;
constexpr ULONG kAudioStereoSpeakerGeometry = 34;
constexpr LONG kGeometryHeadphone = -1;

struct KsProperty {
    GUID set;
    ULONG id;
    ULONG flags;
};
struct KsNodeProperty {
    KsProperty property;
    ULONG nodeId;
    ULONG reserved;
};

constexpr char kClassKey[] = "System\\CurrentControlSet\\Control\\Class\\";

// A GUID that is the same for the same path everywhere: two FNV-1a hashes
// of the lower-cased path, marked as a name-based GUID.
GUID GuidOfPath(const std::string& path) {
    ULONGLONG first = 0xCBF29CE484222325ull;
    ULONGLONG second = 0x84222325CBF29CE4ull;
    for (char c : path) {
        BYTE b = static_cast<BYTE>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        first = (first ^ b) * 0x100000001B3ull;
        second = (second ^ b) * 0x100000001B3ull;
        second ^= first >> 29;
    }
    GUID guid;
    guid.Data1 = static_cast<DWORD>(first >> 32);
    guid.Data2 = static_cast<WORD>(first >> 16);
    guid.Data3 = static_cast<WORD>((first & 0x0FFF) | 0x5000);
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<BYTE>(second >> (56 - 8 * i));
    }
    guid.Data4[0] = static_cast<BYTE>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

std::string TextProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    char text[512] = {};
    if (!win::SetupDiGetDeviceRegistryPropertyA(set, device, property, nullptr, reinterpret_cast<BYTE*>(text),
                                                sizeof(text) - 1, nullptr)) {
        return std::string();
    }
    return text;
}

std::string DriverDescription(const std::string& driverKey) {
    char text[256] = {};
    DWORD bytes = sizeof(text) - 1;
    if (driverKey.empty() || RegGetValueA(HKEY_LOCAL_MACHINE, (kClassKey + driverKey).c_str(), "DriverDesc",
                                          RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS) {
        return std::string();
    }
    return text;
}

// The system's library, loaded once for the process when first needed.
HMODULE SystemDirectSound() {
    static HMODULE module = LoadLibraryA("dsound.dll");
    return module;
}

template <typename T>
T SystemEntry(const char* name) {
    HMODULE module = SystemDirectSound();
    return module != nullptr ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The DirectSound speaker configuration as the card's channel mask.
LONG ChannelMaskOf(DWORD config) {
    switch (DSSPEAKER_CONFIG(config)) {
    case DSSPEAKER_MONO:
        return 0x4;  // front centre
    case DSSPEAKER_QUAD:
        return 0x33;
    case DSSPEAKER_SURROUND:
        return 0x107;
    case DSSPEAKER_5POINT1:
        return 0x3F;
    case DSSPEAKER_7POINT1:
        return 0xFF;
    case 8:  // 7.1 surround
        return 0x63F;
    case 9:  // 5.1 surround
        return 0x60F;
    default:  // headphones and stereo
        return 0x3;
    }
}

// The format a hardware buffer opens its pin with: KSDATAFORMAT with the
// WAVEFORMATEX specifier, then the buffer's format (the card's ranges list
// that specifier only).
std::vector<BYTE> PinFormatOf(const std::vector<BYTE>& wave) {
    struct Header {
        ULONG formatSize;
        ULONG flags;
        ULONG sampleSize;
        ULONG reserved;
        GUID major;
        GUID sub;
        GUID specifier;
    } header{};
    static_assert(sizeof(Header) == 64);
    header.formatSize = static_cast<ULONG>(sizeof(Header) + wave.size());
    header.sampleSize = reinterpret_cast<const WAVEFORMATEX*>(wave.data())->nBlockAlign;
    header.major = kAudioType;
    header.sub = kPcmSubtype;
    header.specifier = kWaveSpecifier;
    std::vector<BYTE> format(header.formatSize);
    std::memcpy(format.data(), &header, sizeof(header));
    std::memcpy(format.data() + sizeof(header), wave.data(), wave.size());
    return format;
}

// A ULONG property of one pin of the filter (the pin count takes any pin).
bool PinProperty(HANDLE filter, ULONG id, ULONG pin, ULONG* value) {
    KsNodeProperty request{{kPinSet, id, kGet}, pin, 0};
    DWORD bytes = 0;
    return win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), value, sizeof(*value), &bytes,
                                nullptr) &&
           bytes == sizeof(*value);
}

// A secondary buffer of the card: one session on the wave filter's render
// pin, opened with the buffer's format, which the driver's engine mixes. A
// feeder thread keeps the pin's queue a little ahead of what the card plays.
// A primary buffer only holds the format the program sets.
class CCardSoundBuffer final : public IDirectSoundBuffer, public IDirectSoundNotify {
public:
    // A primary buffer keeps its device (`owner`), whose format it sets.
    CCardSoundBuffer(std::string path, const DSBUFFERDESC& description, IUnknown* owner, WAVEFORMATEX* primaryFormat)
        : m_path(std::move(path)), m_dwFlags(description.dwFlags), m_pOwner(owner), m_pPrimaryFormat(primaryFormat) {
        if (m_pOwner != nullptr) {
            m_pOwner->AddRef();
        }
        if (description.lpwfxFormat != nullptr) {
            const WAVEFORMATEX& format = *description.lpwfxFormat;
            const size_t bytes = sizeof(WAVEFORMATEX) + (format.wFormatTag == WAVE_FORMAT_PCM ? 0 : format.cbSize);
            m_format.assign(reinterpret_cast<const BYTE*>(&format), reinterpret_cast<const BYTE*>(&format) + bytes);
            if (format.wFormatTag == WAVE_FORMAT_PCM) {
                reinterpret_cast<WAVEFORMATEX*>(m_format.data())->cbSize = 0;
            }
            m_memory.assign(description.dwBufferBytes / format.nBlockAlign * format.nBlockAlign, 0);
        }
        InitializeCriticalSection(&m_lock);
    }

    // Opens the filter and a session on its first render pin that takes
    // this buffer's format.
    HRESULT Create() {
        m_hFilter = win::CreateFileA(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_hFilter == INVALID_HANDLE_VALUE) {
            m_hFilter = nullptr;
            return DSERR_NODRIVER;
        }
        ULONG count = 0;
        if (!PinProperty(m_hFilter, kPinCTypes, 0, &count)) {
            return DSERR_NODRIVER;
        }
        for (ULONG pin = 0; pin < count; ++pin) {
            ULONG flow = 0, communication = 0;
            if (PinProperty(m_hFilter, kPinDataFlow, pin, &flow) && flow == kDataFlowIn &&
                PinProperty(m_hFilter, kPinCommunication, pin, &communication) &&
                (communication == kCommunicationSink || communication == kCommunicationBoth)) {
                m_ulPin = pin;
                if (OpenPin()) {
                    return DS_OK;
                }
            }
        }
        SeamTrace("[CCardSoundBuffer::Create] no render pin takes %lu Hz, %u channels (%lu)\n",
                  reinterpret_cast<const WAVEFORMATEX*>(m_format.data())->nSamplesPerSec,
                  reinterpret_cast<const WAVEFORMATEX*>(m_format.data())->nChannels, GetLastError());
        return DSERR_ALLOCATED;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, kIidDirectSoundBuffer)) {
            *ppv = static_cast<IDirectSoundBuffer*>(this);
        } else if (IsEqualIID(riid, kIidDirectSoundNotify) && IsSecondary()) {
            *ppv = static_cast<IDirectSoundNotify*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) {
            delete this;
        }
        return cRef;
    }

    HRESULT STDMETHODCALLTYPE GetCaps(LPDSBCAPS caps) override {
        if (caps == nullptr || caps->dwSize < sizeof(DSBCAPS)) {
            return DSERR_INVALIDPARAM;
        }
        caps->dwFlags = m_dwFlags | (IsSecondary() ? DSBCAPS_LOCHARDWARE : 0);
        caps->dwBufferBytes = DWORD(m_memory.size());
        caps->dwUnlockTransferRate = 0;
        caps->dwPlayCpuOverhead = 0;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play, LPDWORD write) override {
        if (!IsSecondary()) {
            return DSERR_INVALIDCALL;
        }
        EnterCriticalSection(&m_lock);
        if (play != nullptr) {
            *play = PlayCursor();
        }
        if (write != nullptr) {
            *write = WriteCursor();
        }
        LeaveCriticalSection(&m_lock);
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX format, DWORD bytes, LPDWORD written) override {
        const std::vector<BYTE> own = IsSecondary() ? m_format : PrimaryFormatBytes();
        if (written != nullptr) {
            *written = DWORD(own.size());
        }
        if (format == nullptr) {
            return written != nullptr ? DS_OK : DSERR_INVALIDPARAM;
        }
        std::memcpy(format, own.data(), std::min<size_t>(bytes, own.size()));
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolume(LPLONG volume) override {
        if (volume == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *volume = m_lVolume;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPan(LPLONG pan) override {
        if (pan == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *pan = m_lPan;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFrequency(LPDWORD frequency) override {
        if (frequency == nullptr || !IsSecondary()) {
            return DSERR_INVALIDPARAM;
        }
        *frequency = reinterpret_cast<const WAVEFORMATEX*>(m_format.data())->nSamplesPerSec;
        return DS_OK;
    }
    // The card's pin ended or failed: the status cannot be read.
    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override {
        if (status == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *status = 0;
        if (!IsSecondary()) {
            return DS_OK;
        }
        EnterCriticalSection(&m_lock);
        HRESULT hr = DS_OK;
        win::PinSessionStatus pin{};
        if (m_hPin == nullptr) {
            *status = DSBSTATUS_BUFFERLOST;
        } else if (!win::PinGetStatus(m_hPin, &pin)) {
            const DWORD error = GetLastError();
            if (ForgetEndedPin(error)) {
                *status = DSBSTATUS_BUFFERLOST;
            } else {
                SeamTrace("[CCardSoundBuffer::GetStatus] the pin does not answer (%lu)\n", error);
                hr = DSERR_NODRIVER;
            }
        } else if (!PinAnswers()) {
            SeamTrace("[CCardSoundBuffer::GetStatus] the pin's driver does not answer (%lu)\n", GetLastError());
            hr = DSERR_NODRIVER;
        } else if (m_bPlaying) {
            *status = DSBSTATUS_PLAYING | DSBSTATUS_LOCHARDWARE | (m_bLooping ? DSBSTATUS_LOOPING : 0);
        } else {
            *status = DSBSTATUS_LOCHARDWARE;
        }
        LeaveCriticalSection(&m_lock);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Initialize(LPDIRECTSOUND, LPCDSBUFFERDESC) override { return DSERR_ALREADYINITIALIZED; }
    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                                   LPDWORD bytes2, DWORD flags) override {
        if (!IsSecondary() || part1 == nullptr || bytes1 == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        EnterCriticalSection(&m_lock);
        const DWORD size = DWORD(m_memory.size());
        if (flags & DSBLOCK_FROMWRITECURSOR) {
            offset = WriteCursor();
        }
        if (flags & DSBLOCK_ENTIREBUFFER) {
            bytes = size;
        }
        const bool lost = m_hPin == nullptr;
        LeaveCriticalSection(&m_lock);
        if (lost) {
            return DSERR_BUFFERLOST;
        }
        if (offset >= size || bytes == 0 || bytes > size) {
            return DSERR_INVALIDPARAM;
        }
        const DWORD first = std::min(bytes, size - offset);
        *part1 = m_memory.data() + offset;
        *bytes1 = first;
        if (part2 != nullptr) {
            *part2 = first < bytes ? m_memory.data() : nullptr;
        }
        if (bytes2 != nullptr) {
            *bytes2 = bytes - first;
        } else if (first < bytes) {
            return DSERR_INVALIDPARAM;
        }
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Play(DWORD, DWORD, DWORD flags) override {
        if (!IsSecondary()) {
            return DS_OK;
        }
        EnterCriticalSection(&m_lock);
        const bool playing = m_bPlaying;
        LeaveCriticalSection(&m_lock);
        if (!playing) {
            // A feeder that saw the end of a one-shot play has left or leaves now.
            JoinFeeder();
        }
        EnterCriticalSection(&m_lock);
        HRESULT hr = DS_OK;
        if (m_hPin == nullptr) {
            hr = DSERR_BUFFERLOST;
        } else if (!m_bPlaying) {
            m_bLooping = (flags & DSBPLAY_LOOPING) != 0;
            m_pinFed = 0;
            m_played = 0;
            ResetEvent(m_hStop);
            // Primed before it runs, as an engine starts a pin.
            Feed(0);
            win::PinSessionStatus status{};
            if (!win::PinSetState(m_hPin, kStateRun, &status)) {
                SeamTrace("[CCardSoundBuffer::Play] the pin does not run (%lu)\n", GetLastError());
                hr = DSERR_GENERIC;
            } else {
                m_bPlaying = true;
                m_hFeeder = CreateThread(nullptr, 0, FeederThread, this, 0, nullptr);
                // It stands in for the engine's mixer, which never waits behind the programs.
                SetThreadPriority(m_hFeeder, THREAD_PRIORITY_TIME_CRITICAL);
            }
        } else {
            m_bLooping = (flags & DSBPLAY_LOOPING) != 0;
        }
        LeaveCriticalSection(&m_lock);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD position) override {
        if (!IsSecondary() || position >= m_memory.size()) {
            return DSERR_INVALIDPARAM;
        }
        const WORD blockAlign = reinterpret_cast<const WAVEFORMATEX*>(m_format.data())->nBlockAlign;
        EnterCriticalSection(&m_lock);
        const bool playing = m_bPlaying;
        if (!playing) {
            m_dwStart = position / blockAlign * blockAlign;
        }
        LeaveCriticalSection(&m_lock);
        return playing ? DSERR_INVALIDCALL : DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) override {
        if (IsSecondary()) {
            return DSERR_INVALIDCALL;
        }
        if (format == nullptr || format->nChannels == 0 || format->nSamplesPerSec == 0 ||
            format->nBlockAlign != format->nChannels * format->wBitsPerSample / 8) {
            return DSERR_BADFORMAT;
        }
        const size_t bytes = sizeof(WAVEFORMATEX) + (format->wFormatTag == WAVE_FORMAT_PCM ? 0 : format->cbSize);
        if (bytes > sizeof(WAVEFORMATEXTENSIBLE)) {
            return DSERR_BADFORMAT;
        }
        std::memcpy(m_pPrimaryFormat, format, bytes);
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) override {
        if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) {
            return DSERR_INVALIDPARAM;
        }
        m_lVolume = volume;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPan(LONG pan) override {
        if (pan < DSBPAN_LEFT || pan > DSBPAN_RIGHT) {
            return DSERR_INVALIDPARAM;
        }
        m_lPan = pan;
        return DS_OK;
    }
    // The pin plays at the rate it was opened with.
    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (!IsSecondary()) {
            return DS_OK;
        }
        JoinFeeder();
        EnterCriticalSection(&m_lock);
        if (m_bPlaying) {
            m_dwStart = PlayCursor();
            EndPlay();
        }
        LeaveCriticalSection(&m_lock);
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID part1, DWORD, LPVOID, DWORD) override {
        return part1 != nullptr && IsSecondary() ? DS_OK : DSERR_INVALIDPARAM;
    }
    // A lost pin (the driver ended its session) comes back only as a new one.
    HRESULT STDMETHODCALLTYPE Restore() override {
        EnterCriticalSection(&m_lock);
        const bool ok = !IsSecondary() || m_hPin != nullptr || OpenPin();
        LeaveCriticalSection(&m_lock);
        return ok ? DS_OK : DSERR_BUFFERLOST;
    }

    HRESULT STDMETHODCALLTYPE SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) override {
        if (count != 0 && positions == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (positions[i].dwOffset != kOffsetStop && positions[i].dwOffset >= m_memory.size()) {
                return DSERR_INVALIDPARAM;
            }
        }
        EnterCriticalSection(&m_lock);
        const bool playing = m_bPlaying;
        if (!playing) {
            m_notify.assign(positions, positions + count);
        }
        LeaveCriticalSection(&m_lock);
        return playing ? DSERR_INVALIDCALL : DS_OK;
    }

private:
    ~CCardSoundBuffer() {
        Stop();
        if (m_hPin != nullptr) {
            win::CloseHandle(m_hPin);
        }
        if (m_hFilter != nullptr) {
            win::CloseHandle(m_hFilter);
        }
        CloseHandle(m_hStop);
        DeleteCriticalSection(&m_lock);
        if (m_pOwner != nullptr) {
            m_pOwner->Release();
        }
    }

    bool IsSecondary() const { return m_pPrimaryFormat == nullptr; }

    std::vector<BYTE> PrimaryFormatBytes() const {
        const size_t bytes =
            sizeof(WAVEFORMATEX) + (m_pPrimaryFormat->wFormatTag == WAVE_FORMAT_PCM ? 0 : m_pPrimaryFormat->cbSize);
        const BYTE* p = reinterpret_cast<const BYTE*>(m_pPrimaryFormat);
        return std::vector<BYTE>(p, p + bytes);
    }

    const WAVEFORMATEX& Format() const { return *reinterpret_cast<const WAVEFORMATEX*>(m_format.data()); }

    // Under the lock: a session at the buffer's own rate, else (16-bit
    // samples) at the engine's, converted on the way.
    bool OpenPin() {
        const WAVEFORMATEX& own = Format();
        for (DWORD rate : {own.nSamplesPerSec, kEngineRate}) {
            if (rate != own.nSamplesPerSec && own.wBitsPerSample != 16) {
                break;
            }
            std::vector<BYTE> wave = m_format;
            auto* format = reinterpret_cast<WAVEFORMATEX*>(wave.data());
            format->nSamplesPerSec = rate;
            format->nAvgBytesPerSec = rate * format->nBlockAlign;
            const std::vector<BYTE> pinFormat = PinFormatOf(wave);
            HANDLE pin = win::PinOpen(m_hFilter, m_ulPin, pinFormat.data(), DWORD(pinFormat.size()));
            if (pin != INVALID_HANDLE_VALUE) {
                m_hPin = pin;
                m_dwPinRate = rate;
                return true;
            }
        }
        m_hPin = nullptr;
        return false;
    }

    // Under the lock: the driver answers the pin's state, as it does while
    // its device is there.
    bool PinAnswers() const {
        KsProperty request{kConnectionSet, kConnectionState, kGet};
        ULONG state = 0;
        DWORD bytes = 0;
        return win::DeviceIoControl(m_hPin, kIoctlKsProperty, &request, sizeof(request), &state, sizeof(state), &bytes,
                                    nullptr) != FALSE;
    }

    // Under the lock, after a pin request failed: a session the host no
    // longer knows (the driver ended it) leaves the buffer lost.
    bool ForgetEndedPin(DWORD error) {
        if (error != ERROR_INVALID_HANDLE) {
            return false;
        }
        win::CloseHandle(m_hPin);
        m_hPin = nullptr;
        m_bPlaying = false;
        return true;
    }

    // Under the lock: where the card is in the buffer.
    DWORD PlayCursor() const {
        if (!m_bPlaying) {
            return m_dwStart;
        }
        const ULONGLONG played = m_bLooping ? m_played : std::min<ULONGLONG>(m_played, m_memory.size() - m_dwStart);
        return DWORD((m_dwStart + played) % m_memory.size());
    }

    // Under the lock: the buffer's byte after the last one queued.
    DWORD WriteCursor() const {
        if (!m_bPlaying) {
            return m_dwStart;
        }
        const ULONGLONG fed = (BufferFrames(m_pinFed) + 1) * Format().nBlockAlign;
        return DWORD((m_dwStart + fed) % m_memory.size());
    }

    // A one-shot play's pin frames: its data, then silence for as long as the
    // engine holds what it took from the pin before the card plays it, so
    // that stopping the pin at the end cuts nothing of the data.
    ULONGLONG OneShotPinFrames() const {
        return PinFrames((m_memory.size() - m_dwStart) / Format().nBlockAlign) +
               ULONGLONG(m_dwPinRate) * kOneShotTailMs / 1000;
    }

    // Pin frames from buffer frames, rounded up, and back, rounded down.
    ULONGLONG PinFrames(ULONGLONG frames) const {
        return (frames * m_dwPinRate + Format().nSamplesPerSec - 1) / Format().nSamplesPerSec;
    }
    ULONGLONG BufferFrames(ULONGLONG pinFrames) const { return pinFrames * Format().nSamplesPerSec / m_dwPinRate; }

    // One 16-bit sample of buffer frame `frame` counted from the play's
    // start: a looping buffer wraps, a one-shot one is silent past its end.
    LONG Sample(ULONGLONG frame, WORD channel) const {
        const ULONGLONG frames = m_memory.size() / Format().nBlockAlign;
        frame += m_dwStart / Format().nBlockAlign;
        if (m_bLooping) {
            frame %= frames;
        } else if (frame >= frames) {
            return 0;
        }
        SHORT value;
        std::memcpy(&value, m_memory.data() + frame * Format().nBlockAlign + channel * 2u, sizeof(value));
        return value;
    }

    // Pin frame `k`: the buffer's frame where the rates meet, else the line
    // between the two buffer frames around it, rounded half away from zero.
    void ConvertFrame(ULONGLONG k, BYTE* out) const {
        const WAVEFORMATEX& format = Format();
        const ULONGLONG at = k * format.nSamplesPerSec;
        const ULONGLONG frame = at / m_dwPinRate;
        const LONGLONG frac = LONGLONG(at % m_dwPinRate);
        if (frac == 0 &&
            (m_bLooping || frame < m_memory.size() / format.nBlockAlign - m_dwStart / format.nBlockAlign)) {
            std::memcpy(out, m_memory.data() + ((frame * format.nBlockAlign + m_dwStart) % m_memory.size()),
                        format.nBlockAlign);
            return;
        }
        if (format.wBitsPerSample != 16) {
            std::memset(out, 0, format.nBlockAlign);
            return;
        }
        const LONGLONG rate = m_dwPinRate;
        for (WORD c = 0; c < format.nChannels; ++c) {
            const LONGLONG sum = LONGLONG(Sample(frame, c)) * (rate - frac) + LONGLONG(Sample(frame + 1, c)) * frac;
            const SHORT value = SHORT(sum >= 0 ? (sum + rate / 2) / rate : -((-sum + rate / 2) / rate));
            std::memcpy(out + c * 2u, &value, sizeof(value));
        }
    }

    // Under the lock: keeps a little queued beyond `takenPin`, the pin frames
    // the pin took into its own buffer (which runs ahead of what the card
    // played); a one-shot buffer's data ends at its end.
    void Feed(ULONGLONG takenPin) {
        const WORD blockAlign = Format().nBlockAlign;
        const ULONGLONG total = m_bLooping ? ~0ull : OneShotPinFrames();
        const ULONGLONG ahead = ULONGLONG(m_dwPinRate) * (m_bLooping ? kFeedAheadMs : kOneShotFeedAheadMs) / 1000;
        const ULONGLONG until = std::min(total, takenPin + ahead);
        if (m_pinFed >= until) {
            return;
        }
        std::vector<BYTE> block(size_t(until - m_pinFed) * blockAlign);
        for (ULONGLONG k = m_pinFed; k < until; ++k) {
            ConvertFrame(k, block.data() + (k - m_pinFed) * blockAlign);
        }
        if (win::PinWrite(m_hPin, block.data(), DWORD(block.size()), nullptr)) {
            m_pinFed = until;
        }
    }

    // Under the lock: sets the events of the offsets the play cursor passed
    // from `from` to `to` bytes played.
    void NotifyPassed(ULONGLONG from, ULONGLONG to) {
        const ULONGLONG size = m_memory.size();
        for (const DSBPOSITIONNOTIFY& n : m_notify) {
            if (n.dwOffset == kOffsetStop) {
                continue;
            }
            // The first time at or after `from` the cursor stands on the offset.
            const ULONGLONG base = (m_dwStart + from) % size;
            const ULONGLONG distance = (n.dwOffset + size - base) % size;
            if (from + distance < to) {
                SetEvent(n.hEventNotify);
            }
        }
    }

    // Under the lock: the pin stops and a fresh session waits for the next
    // play, its queue empty; the stop events fire.
    void EndPlay() {
        m_bPlaying = false;
        win::PinSetState(m_hPin, kStateStop, nullptr);
        win::CloseHandle(m_hPin);
        if (!OpenPin()) {
            SeamTrace("[CCardSoundBuffer::EndPlay] the pin does not open again (%lu): the buffer is lost\n",
                      GetLastError());
        }
        for (const DSBPOSITIONNOTIFY& n : m_notify) {
            if (n.dwOffset == kOffsetStop) {
                SetEvent(n.hEventNotify);
            }
        }
    }

    void JoinFeeder() {
        if (m_hFeeder != nullptr) {
            SetEvent(m_hStop);
            WaitForSingleObject(m_hFeeder, INFINITE);
            CloseHandle(m_hFeeder);
            m_hFeeder = nullptr;
        }
    }

    static DWORD WINAPI FeederThread(LPVOID context) {
        static_cast<CCardSoundBuffer*>(context)->FeedLoop();
        return 0;
    }

    void FeedLoop() {
        while (WaitForSingleObject(m_hStop, kFeedTurnMs) == WAIT_TIMEOUT) {
            EnterCriticalSection(&m_lock);
            win::PinSessionStatus status{};
            bool ended = !m_bPlaying;
            if (!ended && !win::PinGetStatus(m_hPin, &status)) {
                // The card or its host went, or the driver ended the session:
                // the buffer stops where it was.
                const DWORD error = GetLastError();
                SeamTrace("[CCardSoundBuffer::FeedLoop] the pin does not answer (%lu)\n", error);
                ForgetEndedPin(error);
                m_bPlaying = false;
                ended = true;
            }
            if (!ended) {
                const WORD blockAlign = Format().nBlockAlign;
                const ULONGLONG playedPin = status.position / blockAlign;
                const ULONGLONG played = BufferFrames(playedPin) * blockAlign;
                NotifyPassed(m_played, played);
                m_played = played;
                Feed(status.transferred / blockAlign);
                if (!m_bLooping && playedPin >= OneShotPinFrames()) {
                    m_dwStart = 0;
                    EndPlay();
                    ended = true;
                }
            }
            LeaveCriticalSection(&m_lock);
            if (ended) {
                break;
            }
        }
    }

    std::string m_path;
    DWORD m_dwFlags;
    IUnknown* m_pOwner;
    WAVEFORMATEX* m_pPrimaryFormat;  // the device's, for the primary buffer; null for a secondary one
    std::vector<BYTE> m_format;
    std::vector<BYTE> m_memory;
    LONG m_lVolume = DSBVOLUME_MAX;
    LONG m_lPan = DSBPAN_CENTER;
    LONG m_cRef = 1;

    CRITICAL_SECTION m_lock;  // guards the fields below
    HANDLE m_hFilter = nullptr;
    HANDLE m_hPin = nullptr;  // null: lost
    ULONG m_ulPin = 0;
    std::vector<DSBPOSITIONNOTIFY> m_notify;
    bool m_bPlaying = false;
    bool m_bLooping = false;
    DWORD m_dwStart = 0;     // the play cursor when the buffer does not play, and where a play began
    DWORD m_dwPinRate = 0;   // the rate the pin was opened with
    ULONGLONG m_pinFed = 0;  // pin frames queued since the play began
    ULONGLONG m_played = 0;  // buffer bytes the card played since the play began
    HANDLE m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_hFeeder = nullptr;
};

// The card's device object: the speaker configuration reaches the wave
// filter; its sound buffers play through the filter's render pin.
class CCardDirectSound final : public IDirectSound {
public:
    explicit CCardDirectSound(std::string path) : m_path(std::move(path)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, kIidDirectSound)) {
            *ppv = static_cast<IDirectSound*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) {
            delete this;
        }
        return cRef;
    }
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC description, LPDIRECTSOUNDBUFFER* buffer,
                                                LPUNKNOWN outer) override {
        if (buffer == nullptr || description == nullptr ||
            (description->dwSize != sizeof(DSBUFFERDESC) && description->dwSize != sizeof(DSBUFFERDESC1))) {
            return DSERR_INVALIDPARAM;
        }
        *buffer = nullptr;
        if (outer != nullptr) {
            return DSERR_NOAGGREGATION;
        }
        if (description->dwFlags & DSBCAPS_PRIMARYBUFFER) {
            if (description->lpwfxFormat != nullptr || description->dwBufferBytes != 0) {
                return DSERR_INVALIDPARAM;
            }
            *buffer = new CCardSoundBuffer(m_path, *description, this, &m_primary.Format);
            return DS_OK;
        }
        const WAVEFORMATEX* format = description->lpwfxFormat;
        if (format == nullptr || description->dwBufferBytes < DSBSIZE_MIN || description->dwBufferBytes > DSBSIZE_MAX) {
            return DSERR_INVALIDPARAM;
        }
        const bool pcm = format->wFormatTag == WAVE_FORMAT_PCM ||
                         (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22 &&
                          IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat, kPcmSubtype));
        if (!pcm || format->nChannels == 0 || format->wBitsPerSample == 0 || format->nSamplesPerSec == 0 ||
            format->nBlockAlign != format->nChannels * format->wBitsPerSample / 8 ||
            description->dwBufferBytes < format->nBlockAlign) {
            return DSERR_BADFORMAT;
        }
        auto* created = new CCardSoundBuffer(m_path, *description, nullptr, nullptr);
        const HRESULT hr = created->Create();
        if (FAILED(hr)) {
            created->Release();
            return hr;
        }
        *buffer = created;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCaps(LPDSCAPS) override { return DSERR_UNSUPPORTED; }
    HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER, LPDIRECTSOUNDBUFFER* duplicate) override {
        if (duplicate != nullptr) {
            *duplicate = nullptr;
        }
        return DSERR_UNSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }
    HRESULT STDMETHODCALLTYPE Compact() override { return DS_OK; }
    HRESULT STDMETHODCALLTYPE GetSpeakerConfig(LPDWORD config) override {
        if (config == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *config = m_config;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD config) override;
    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return DSERR_ALREADYINITIALIZED; }

private:
    ~CCardDirectSound() = default;

    std::string m_path;
    DWORD m_config = DSSPEAKER_COMBINED(DSSPEAKER_STEREO, DSSPEAKER_GEOMETRY_WIDE);
    // The primary buffer's format: 16-bit stereo at 22.05 kHz until set.
    WAVEFORMATEXTENSIBLE m_primary{{WAVE_FORMAT_PCM, 2, 22050, 88200, 4, 16, 0}, {16}, 0, {}};
    LONG m_cRef = 1;
};

// The wave filter's node that takes the speaker configuration: its DAC, else
// its 3D node.
bool FindSpeakerNode(HANDLE filter, ULONG* node) {
    KsProperty request{kTopologySet, kTopologyNodes, kGet};
    BYTE buffer[8 + 64 * sizeof(GUID)] = {};
    DWORD bytes = 0;
    if (!win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), buffer, sizeof(buffer), &bytes,
                              nullptr) ||
        bytes < 8) {
        return false;
    }
    ULONG count = 0;
    std::memcpy(&count, buffer + 4, sizeof(count));
    count = count < (bytes - 8) / sizeof(GUID) ? count : (bytes - 8) / sizeof(GUID);
    for (const GUID* type : {&kDacNode, &k3dEffectsNode}) {
        for (ULONG i = 0; i < count; ++i) {
            GUID nodeType;
            std::memcpy(&nodeType, buffer + 8 + i * sizeof(GUID), sizeof(GUID));
            if (IsEqualGUID(nodeType, *type)) {
                *node = i;
                return true;
            }
        }
    }
    return false;
}

HRESULT CCardDirectSound::SetSpeakerConfig(DWORD config) {
    HANDLE filter = win::CreateFileA(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (filter == INVALID_HANDLE_VALUE) {
        return DSERR_NODRIVER;
    }
    HRESULT hr = DSERR_UNSUPPORTED;
    ULONG node = 0;
    if (FindSpeakerNode(filter, &node)) {
        DWORD bytes = 0;
        KsNodeProperty request{{kAudioSet, kAudioChannelConfig, kSet | kTopologyFlag}, node, 0};
        LONG mask = ChannelMaskOf(config);
        hr = win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), &mask, sizeof(mask), &bytes,
                                  nullptr)
                 ? DS_OK
                 : DSERR_GENERIC;
        // A stereo configuration carries its geometry; headphones are their own.
        LONG geometry = DSSPEAKER_CONFIG(config) == DSSPEAKER_HEADPHONE ? kGeometryHeadphone
                                                                        : static_cast<LONG>(DSSPEAKER_GEOMETRY(config));
        if (SUCCEEDED(hr) && (DSSPEAKER_CONFIG(config) == DSSPEAKER_HEADPHONE ||
                              (DSSPEAKER_CONFIG(config) == DSSPEAKER_STEREO && geometry != 0))) {
            request.property.id = kAudioStereoSpeakerGeometry;
            hr = win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), &geometry, sizeof(geometry),
                                      &bytes, nullptr)
                     ? DS_OK
                     : DSERR_GENERIC;
        }
    }
    win::CloseHandle(filter);
    if (SUCCEEDED(hr)) {
        m_config = config;
    }
    return hr;
}

}  // namespace

namespace {

// The card's filters of one category as DirectSound devices.
std::vector<DirectSoundCardDevice> CardDevicesOf(const GUID& category) {
    std::vector<DirectSoundCardDevice> devices;
    HDEVINFO set = win::SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; win::SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        BYTE block[1024] = {};
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(block) - 1, nullptr, &device)) {
            continue;
        }
        DirectSoundCardDevice card;
        card.path = detail->DevicePath;
        card.guid = GuidOfPath(card.path);
        std::string description = DriverDescription(TextProperty(set, &device, SPDRP_DRIVER));
        if (description.empty()) {
            description = TextProperty(set, &device, SPDRP_DEVICEDESC);
        }
        // The filter's reference string tells the card's devices apart.
        size_t slash = card.path.find_last_of('\\');
        card.description = description + " (" + card.path.substr(slash + 1) + ")";
        std::string service = TextProperty(set, &device, SPDRP_SERVICE);
        card.module = service.empty() ? std::string() : service + ".sys";
        devices.push_back(std::move(card));
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return devices;
}

// Port class lists every filter of a wave or MIDI port in both categories;
// DirectSound's devices are the wave filters ("..._wave" references).
bool IsWaveFilter(const std::string& path) {
    const size_t slash = path.find_last_of('\\');
    std::string reference = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    for (char& c : reference) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return reference.size() > 5 && reference.compare(reference.size() - 5, 5, "_wave") == 0;
}

// Two interface paths of one filter: the device part before "#{" and the
// reference after "}\\" agree, whatever the category between.
bool SameFilter(const std::string& a, const std::string& b) {
    const size_t aOpen = a.rfind("#{"), bOpen = b.rfind("#{");
    const size_t aClose = a.rfind("}\\"), bClose = b.rfind("}\\");
    if (aOpen == std::string::npos || bOpen == std::string::npos || aClose == std::string::npos ||
        bClose == std::string::npos) {
        return false;
    }
    return lstrcmpiA(a.substr(0, aOpen).c_str(), b.substr(0, bOpen).c_str()) == 0 &&
           lstrcmpiA(a.substr(aClose).c_str(), b.substr(bClose).c_str()) == 0;
}

// DirectSound's private property set: its device enumeration lists the
// card's render and capture filters, then the system's devices; every other
// request is the system's.
class CPrivatePropertySet final : public IKsPropertySet {
public:
    explicit CPrivatePropertySet(IKsPropertySet* system) : m_system(system) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, kIidKsPropertySet)) {
            *ppv = static_cast<IKsPropertySet*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) {
            delete this;
        }
        return cRef;
    }
    HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID instance, ULONG instanceLength, LPVOID data,
                                  ULONG dataLength, PULONG returned) override {
        if (!IsEqualGUID(set, kDirectSoundDeviceSet) || id != kEnumerateA) {
            return m_system != nullptr ? m_system->Get(set, id, instance, instanceLength, data, dataLength, returned)
                                       : E_NOTIMPL;
        }
        if (data == nullptr || dataLength < sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA)) {
            return E_INVALIDARG;
        }
        auto* request = static_cast<PDSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA>(data);
        if (request->Callback == nullptr) {
            return E_INVALIDARG;
        }
        const struct {
            const GUID* category;
            DIRECTSOUNDDEVICE_DATAFLOW flow;
        } flows[] = {{&kKsRenderCategory, DIRECTSOUNDDEVICE_DATAFLOW_RENDER},
                     {&kCaptureCategory, DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE}};
        // A device's interface is its filter's audio-category path, as the
        // system gives it; the topology filter beside it has one too.
        const std::vector<DirectSoundCardDevice> audio = CardDevicesOf(kAudioCategory);
        for (const auto& flow : flows) {
            ULONG waveId = 0;
            for (DirectSoundCardDevice& card : CardDevicesOf(*flow.category)) {
                if (!IsWaveFilter(card.path)) {
                    continue;
                }
                for (const DirectSoundCardDevice& same : audio) {
                    if (SameFilter(same.path, card.path)) {
                        card.path = same.path;
                        break;
                    }
                }
                DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA row = {};
                row.Type = DIRECTSOUNDDEVICE_TYPE_WDM;
                row.DataFlow = flow.flow;
                row.DeviceId = card.guid;
                row.Description = card.description.data();
                row.Module = card.module.data();
                row.Interface = card.path.data();
                row.WaveDeviceId = waveId++;
                if (!request->Callback(&row, request->Context)) {
                    return S_OK;
                }
            }
        }
        if (returned != nullptr) {
            *returned = 0;
        }
        return m_system != nullptr ? m_system->Get(set, id, instance, instanceLength, data, dataLength, returned)
                                   : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Set(REFGUID set, ULONG id, LPVOID instance, ULONG instanceLength, LPVOID data,
                                  ULONG dataLength) override {
        return m_system != nullptr ? m_system->Set(set, id, instance, instanceLength, data, dataLength) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID set, ULONG id, PULONG support) override {
        if (IsEqualGUID(set, kDirectSoundDeviceSet) && id == kEnumerateA && support != nullptr) {
            *support = KSPROPERTY_SUPPORT_GET;
            return S_OK;
        }
        return m_system != nullptr ? m_system->QuerySupport(set, id, support) : E_NOTIMPL;
    }

private:
    ~CPrivatePropertySet() {
        if (m_system != nullptr) {
            m_system->Release();
        }
    }

    IKsPropertySet* m_system;
    LONG m_cRef = 1;
};

class CPrivateFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        // The system's own set, for its devices and every other request.
        IKsPropertySet* system = nullptr;
        auto getClassObject = SystemEntry<LPFNGETCLASSOBJECT>("DllGetClassObject");
        IClassFactory* factory = nullptr;
        if (getClassObject != nullptr &&
            SUCCEEDED(getClassObject(kDirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
            factory->CreateInstance(nullptr, kIidKsPropertySet, reinterpret_cast<void**>(&system));
            factory->Release();
        }
        auto* set = new CPrivatePropertySet(system);
        const HRESULT hr = set->QueryInterface(riid, ppv);
        set->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

CPrivateFactory g_privateFactory;

}  // namespace

// The card's render devices: its wave filters among the render-category
// interfaces (port class lists its MIDI filters there too), in the order the
// system lists interfaces, by registry key without regard to case.
std::vector<DirectSoundCardDevice> DirectSoundCardDevices() {
    std::vector<DirectSoundCardDevice> devices = CardDevicesOf(kRenderCategory);
    // A port-class driver registers its render wave filters in KSCATEGORY_RENDER only.
    for (DirectSoundCardDevice& card : CardDevicesOf(kKsRenderCategory)) {
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const DirectSoundCardDevice& d) { return SameFilter(d.path, card.path); });
        if (IsWaveFilter(card.path) && !listed) {
            devices.push_back(std::move(card));
        }
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const DirectSoundCardDevice& a, const DirectSoundCardDevice& b) {
                         return lstrcmpiA(a.path.c_str(), b.path.c_str()) < 0;
                     });
    return devices;
}

HRESULT WINAPI DirectSoundGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualCLSID(clsid, kDirectSoundPrivate)) {
        return g_privateFactory.QueryInterface(riid, object);
    }
    auto getClassObject = SystemEntry<LPFNGETCLASSOBJECT>("DllGetClassObject");
    if (getClassObject == nullptr) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return getClassObject(clsid, riid, object);
}

HMODULE LoadDirectSoundLibrary() {
    return LoadLibraryA("dsound.dll");
}

FARPROC GetDirectSoundProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF) {
        if (lstrcmpA(name, "DirectSoundCreate") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DirectSoundCreate));
        }
        if (lstrcmpA(name, "DirectSoundEnumerateA") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DirectSoundEnumerateA));
        }
        if (lstrcmpA(name, "DllGetClassObject") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DirectSoundGetClassObject));
        }
    }
    return GetProcAddress(module, name);
}

BOOL FreeDirectSoundLibrary(HMODULE module) {
    return FreeLibrary(module);
}

HRESULT WINAPI DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
    if (callback == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    for (DirectSoundCardDevice& card : DirectSoundCardDevices()) {
        if (!callback(&card.guid, card.description.c_str(), card.module.c_str(), context)) {
            return DS_OK;
        }
    }
    auto enumerate = SystemEntry<HRESULT(WINAPI*)(LPDSENUMCALLBACKA, LPVOID)>("DirectSoundEnumerateA");
    return enumerate != nullptr ? enumerate(callback, context) : DS_OK;
}

HRESULT WINAPI DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* directSound, LPUNKNOWN outer) {
    if (directSound == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    *directSound = nullptr;
    if (device != nullptr) {
        for (const DirectSoundCardDevice& card : DirectSoundCardDevices()) {
            if (IsEqualGUID(card.guid, *device)) {
                if (outer != nullptr) {
                    return DSERR_NOAGGREGATION;
                }
                *directSound = new CCardDirectSound(card.path);
                return DS_OK;
            }
        }
    }
    auto create = SystemEntry<HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN)>("DirectSoundCreate");
    return create != nullptr ? create(device, directSound, outer) : DSERR_NODRIVER;
}

}  // namespace win
