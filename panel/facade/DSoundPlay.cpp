// The DirectSound players on the card's own device.
#include <afxwin.h>

#include "DSoundPlay.h"

#include "DriverInstance2.h"
#include "LxLog.h"

#include <win/dsound.h>

#include <cstring>
#include <new>

namespace {

using PFN_DirectSoundCreate = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);
using PFN_DirectSoundEnumerateA = HRESULT(WINAPI*)(LPDSENUMCALLBACKA, LPVOID);

// A buffer that stays lost gives up after this many Restores, 10 ms apart.
constexpr int kRestoreTries = 50;
constexpr DWORD kRestorePauseMs = 10;
constexpr DWORD kSilenceBytes = 96000;  // 3 s of 8 kHz 16-bit stereo

// Turns the untyped address into the function pointer type T by copying its bytes, so no cast
// between function types is needed; the static_assert keeps the copy from cutting or overrunning.
// A null address comes out as a null T, which both callers test before they call it.
template <typename T>
T DsoundEntry(HMODULE module, LPCSTR name) {
    FARPROC proc = win::GetDirectSoundProcAddress(module, name);
    T entry;
    static_assert(sizeof proc == sizeof entry);
    std::memcpy(&entry, &proc, sizeof entry);
    return entry;
}

// Process-wide and shared by both players. The GUID means something only once the flag is TRUE,
// and nothing here sets the flag back.
GUID g_productDevice;
BOOL g_bProductDeviceFound = FALSE;

// Carries the file name into the enumeration callback and the outcome back out. bFound covers this
// one search, while g_bProductDeviceFound also remembers earlier ones.
struct DeviceSearch {
    CString strExpected;
    BOOL bFound;
};

// Called once per DirectSound device: TRUE asks for the next one, FALSE ends the enumeration at
// the first match. The entry for the default device comes with a null GUID and is passed over, as
// there would be nothing to copy.
BOOL CALLBACK MatchDriverFile(LPGUID guid, LPCSTR, LPCSTR module, LPVOID context) {
    auto* search = static_cast<DeviceSearch*>(context);
    CString name;
    name.Format(L"%S", module != nullptr ? module : "");
    if (guid == nullptr || name.CompareNoCase(search->strExpected) != 0) {
        return TRUE;
    }
    // Copied by value, because the GUID pointer belongs to the enumeration and is not kept after
    // the callback.
    g_productDevice = *guid;
    g_bProductDeviceFound = TRUE;
    search->bFound = TRUE;
    return FALSE;
}

// Remembers the card's device when one of DirectSound's devices is driven
// by the card's driver file; a search without a match keeps the last choice.
void SearchProductDevice(HMODULE dsound) {
    auto enumerate = DsoundEntry<PFN_DirectSoundEnumerateA>(dsound, "DirectSoundEnumerateA");
    if (enumerate == nullptr) {
        return;
    }
    DeviceSearch search{CString(), FALSE};
    // Without a name from the driver instance the search falls back to a fixed one, chosen by
    // whether this process runs under WOW64.
    if (!CDriverInstance2::GetInstance()->GetDriverFileName(&search.strExpected) || search.strExpected.IsEmpty()) {
        search.strExpected = IsRunningUnderWow64() ? L"voroziza64.sys" : L"voroziza.sys";
    }
    enumerate(MatchDriverFile, &search);
    if (!search.bFound) {
        LXLOG(L"SearchProductDevice no DirectSound device of %s\n", static_cast<LPCWSTR>(search.strExpected));
    }
}

// Loads dsound.dll once into `module` and creates an object on the card's
// device (searched first when `search`).
HRESULT CreateOnProductDevice(HMODULE* module, BOOL search, IDirectSound** directSound) {
    // The module handle belongs to the caller and stays loaded when a later step fails; the
    // caller's Release frees it.
    if (*module == nullptr) {
        *module = win::LoadDirectSoundLibrary();
        if (*module == nullptr) {
            return E_FAIL;
        }
    }
    auto create = DsoundEntry<PFN_DirectSoundCreate>(*module, "DirectSoundCreate");
    if (create == nullptr) {
        return E_FAIL;
    }
    if (search) {
        SearchProductDevice(*module);
    }
    // Before any device has matched, the GUID pointer is null and DirectSoundCreate opens the
    // system's default device instead of failing.
    return create(ProductDirectSoundDevice(), directSound, nullptr);
}

// Clears the pointer after releasing it, so a second call on the same pointer does nothing and the
// cleanup paths can run on half-built objects.
template <typename T>
void ReleaseInterface(T** p) {
    if (*p != nullptr) {
        (*p)->Release();
        *p = nullptr;
    }
}

}  // namespace

// Points at the shared GUID itself, not at a copy, so a later search that matches changes what the
// pointer shows.
const GUID* ProductDirectSoundDevice() {
    return g_bProductDeviceFound ? &g_productDevice : nullptr;
}

// ---------------------------------------------------------------- CSoundPlay

CSoundPlay::CSoundPlay() = default;

CSoundPlay::~CSoundPlay() {
    Release();
}

// Any channel count other than 4, 6 or 8, mono included, is set up as stereo.
DWORD CSoundPlay::SpeakerConfigFor(int channels) {
    switch (channels) {
    case 4:
        return DSSPEAKER_QUAD;
    case 6:
        return DSSPEAKER_5POINT1;
    case 8:
        return DSSPEAKER_7POINT1;
    default:
        return DSSPEAKER_STEREO;
    }
}

int CSoundPlay::Init(HWND owner, const WAVEFORMATEXTENSIBLE* format) {
    m_pDirectSound = nullptr;
    m_pPrimary = nullptr;
    m_pSecondary = nullptr;
    m_pNotify = nullptr;
    m_bPlaying = FALSE;
    m_hOwner = owner;
    if (format == nullptr) {
        return 1;
    }
    m_Format = *format;
    // Searches on each Init, unlike the silence player, which searches only while no device is
    // known.
    m_hrLast = CreateOnProductDevice(&m_hDsound, TRUE, &m_pDirectSound);
    if (FAILED(m_hrLast) || SetPrimaryFormat() != 0) {
        LXLOG(L"CSoundPlay::Init failed 0x%08lX\n", static_cast<unsigned long>(m_hrLast));
        Release();
        return 1;
    }
    return 0;
}

// Each step runs only if the one before succeeded, so m_hrLast keeps the first failure. The
// buffers and the object are left for Init to release.
int CSoundPlay::SetPrimaryFormat() {
    m_hrLast = m_pDirectSound->SetSpeakerConfig(SpeakerConfigFor(m_Format.Format.nChannels));
    if (FAILED(m_hrLast)) {
        return 1;
    }
    DWORD config = 0;
    m_pDirectSound->GetSpeakerConfig(&config);
    DSBUFFERDESC description{};
    description.dwSize = sizeof(description);
    description.dwFlags = DSBCAPS_PRIMARYBUFFER;
    m_hrLast = m_pDirectSound->CreateSoundBuffer(&description, &m_pPrimary, nullptr);
    if (SUCCEEDED(m_hrLast)) {
        // DirectSound accepts SetFormat on the primary buffer only at priority level or above, so
        // the level is raised for that call and then lowered to normal again.
        m_hrLast = m_pDirectSound->SetCooperativeLevel(m_hOwner, DSSCL_PRIORITY);
    }
    if (SUCCEEDED(m_hrLast)) {
        m_hrLast = m_pPrimary->SetFormat(&m_Format.Format);
    }
    if (SUCCEEDED(m_hrLast)) {
        m_hrLast = m_pDirectSound->SetCooperativeLevel(m_hOwner, DSSCL_NORMAL);
    }
    return FAILED(m_hrLast) ? 1 : 0;
}

// Needs a successful Init, and SetOneShot beforehand, because the one-shot flag decides the
// notification offsets here and the looping in Play. The object keeps ownership of the events it
// puts in `events`: the caller may wait on them but must not close them, and they are gone after
// Release.
int CSoundPlay::CreateBuffer(const WAVEFORMATEXTENSIBLE* format, SoundPlayNotify* events, int notifications,
                             int blocksPerNotification, int framesPerBlock) {
    if (m_pDirectSound == nullptr || format == nullptr || events == nullptr || notifications <= 0 ||
        blocksPerNotification <= 0 || framesPerBlock <= 0) {
        return 1;
    }
    m_Format = *format;
    m_nNotifications = notifications;
    m_nBlocksPerNotification = blocksPerNotification;
    m_nFramesPerBlock = framesPerBlock;
    m_dwBlockBytes = DWORD(format->Format.nBlockAlign) * DWORD(framesPerBlock);
    // With 4-byte frames, 480 frames per block, 5 blocks per notification and 2 notifications, a
    // block is 1920 bytes and the buffer 2 * 5 * 1920 = 19200 bytes.
    m_dwBufferBytes = DWORD(notifications) * DWORD(blocksPerNotification) * m_dwBlockBytes;
    m_dwWriteOffset = 0;
    m_Description = DSBUFFERDESC{};
    m_Description.dwSize = sizeof(m_Description);
    // CTRLPOSITIONNOTIFY is what makes the IDirectSoundNotify interface available below,
    // GLOBALFOCUS keeps the sound audible when another window has the focus, and LOCHARDWARE makes
    // the creation fail if no hardware mixing is available.
    m_Description.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLPOSITIONNOTIFY |
                            DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLFREQUENCY | DSBCAPS_LOCHARDWARE;
    m_Description.dwBufferBytes = m_dwBufferBytes;
    m_Description.lpwfxFormat = &m_Format.Format;
    m_hrLast = m_pDirectSound->CreateSoundBuffer(&m_Description, &m_pSecondary, nullptr);
    // The trailing () zeroes the table, so the failure path can tell the events that were created
    // from entries never reached.
    m_pNotifyTable = new (std::nothrow) DSBPOSITIONNOTIFY[notifications]();
    BOOL ok = SUCCEEDED(m_hrLast) && m_pNotifyTable != nullptr;
    // Unnamed: a name would be shared with every other process that plays.
    for (int i = 0; ok && i < notifications; ++i) {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ok = event != nullptr;
        events[i].hEvent = event;
        // Looping buffers signal at the last byte of each equal section: 19200 bytes with 2
        // notifications give offsets 9599 and 19199. A one-shot buffer uses the stop marker in
        // place of a byte offset.
        events[i].dwOffset = m_bOneShot ? DSBPN_OFFSETSTOP : DWORD(i + 1) * m_dwBufferBytes / DWORD(notifications) - 1;
        m_pNotifyTable[i].dwOffset = events[i].dwOffset;
        m_pNotifyTable[i].hEventNotify = event;
    }
    if (ok) {
        m_hrLast = m_pSecondary->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&m_pNotify));
        ok = SUCCEEDED(m_hrLast);
    }
    if (ok) {
        m_hrLast = m_pNotify->SetNotificationPositions(DWORD(notifications), m_pNotifyTable);
        ok = SUCCEEDED(m_hrLast);
    }
    // Undoes everything this call made. The handles already copied into `events` are closed as
    // well, so the caller must not use them after a nonzero return.
    if (!ok) {
        LXLOG(L"CSoundPlay::CreateBuffer failed 0x%08lX\n", static_cast<unsigned long>(m_hrLast));
        ReleaseInterface(&m_pNotify);
        if (m_pNotifyTable != nullptr) {
            for (int i = 0; i < notifications; ++i) {
                if (m_pNotifyTable[i].hEventNotify != nullptr) {
                    CloseHandle(m_pNotifyTable[i].hEventNotify);
                }
            }
            delete[] m_pNotifyTable;
            m_pNotifyTable = nullptr;
        }
        ReleaseInterface(&m_pSecondary);
        return 1;
    }
    return 0;
}

// `block` counts from the start of the buffer and `data` must hold `blocks` whole blocks. A failed
// Lock or Unlock also stops the playback.
int CSoundPlay::Write(int block, const void* data, int blocks) {
    if (m_pSecondary == nullptr || data == nullptr || block < 0 || blocks <= 0) {
        return 1;
    }
    const DWORD offset = DWORD(block) * m_dwBlockBytes;
    const DWORD bytes = DWORD(blocks) * m_dwBlockBytes;
    void* part1 = nullptr;
    void* part2 = nullptr;
    DWORD bytes1 = 0, bytes2 = 0;
    m_hrLast = m_pSecondary->Lock(offset, bytes, &part1, &bytes1, &part2, &bytes2, 0);
    if (FAILED(m_hrLast)) {
        Stop();
        return 1;
    }
    std::memcpy(part1, data, bytes1);
    // A range that passes the end continues at the start. In a buffer of 10 blocks of 1920 bytes,
    // writing 2 blocks at block 9 puts 1920 bytes at offset 17280 and the other 1920 at offset 0.
    if (part2 != nullptr) {
        std::memcpy(part2, static_cast<const BYTE*>(data) + bytes1, bytes2);
    }
    m_hrLast = m_pSecondary->Unlock(part1, bytes1, part2, bytes2);
    if (FAILED(m_hrLast)) {
        Stop();
        return 1;
    }
    return 0;
}

// `position` is a byte offset and is ignored while m_bPlaying is set. Reaching the end of a
// one-shot buffer does not clear that flag, so call Stop before playing it again.
int CSoundPlay::Play(DWORD position) {
    if (m_bPlaying) {
        return 0;
    }
    if (m_pSecondary == nullptr) {
        return 1;
    }
    void* part1 = nullptr;
    DWORD bytes1 = 0;
    // Writes nothing: a lost buffer fails this Lock, before the position is touched. Locking the
    // whole buffer from 0 cannot wrap, so no second part is asked for.
    m_hrLast = m_pSecondary->Lock(0, m_dwBufferBytes, &part1, &bytes1, nullptr, nullptr, 0);
    if (SUCCEEDED(m_hrLast)) {
        m_hrLast = m_pSecondary->Unlock(part1, bytes1, nullptr, 0);
    }
    if (SUCCEEDED(m_hrLast)) {
        m_hrLast = m_pSecondary->SetCurrentPosition(position);
    }
    if (SUCCEEDED(m_hrLast)) {
        m_hrLast = m_pSecondary->Play(0, 0, m_bOneShot ? 0 : DSBPLAY_LOOPING);
    }
    if (FAILED(m_hrLast)) {
        LXLOG(L"CSoundPlay::Play failed 0x%08lX\n", static_cast<unsigned long>(m_hrLast));
        return 1;
    }
    m_bPlaying = TRUE;
    return 0;
}

void CSoundPlay::Stop() {
    if (!m_bPlaying) {
        return;
    }
    // Cleared before the call, so the object counts as stopped even if DirectSound reports an
    // error.
    m_bPlaying = FALSE;
    m_hrLast = m_pSecondary->Stop();
    if (SUCCEEDED(m_hrLast)) {
        m_dwWriteOffset = 0;
    }
}

// Can run repeatedly and after a partial Init, as each step skips what is absent.
void CSoundPlay::Release() {
    Stop();
    ReleaseInterface(&m_pNotify);
    if (m_pNotifyTable != nullptr) {
        // The table outlives CreateBuffer only when that succeeded, so every entry holds a real
        // event.
        for (int i = 0; i < m_nNotifications; ++i) {
            CloseHandle(m_pNotifyTable[i].hEventNotify);
        }
        delete[] m_pNotifyTable;
        m_pNotifyTable = nullptr;
    }
    ReleaseInterface(&m_pSecondary);
    ReleaseInterface(&m_pPrimary);
    ReleaseInterface(&m_pDirectSound);
    // The library goes last, because the interfaces released above run code inside it.
    if (m_hDsound != nullptr) {
        win::FreeDirectSoundLibrary(m_hDsound);
        m_hDsound = nullptr;
    }
}

// ---------------------------------------------------------------- CSilencePlayerDx

CSilencePlayerDx::~CSilencePlayerDx() {
    Stop();
    Release();
}

BOOL CSilencePlayerDx::Create(HWND owner) {
    if (owner == nullptr) {
        return FALSE;
    }
    Release();
    m_hOwner = owner;
    HRESULT hr = CreateOnProductDevice(&m_hDsound, ProductDirectSoundDevice() == nullptr, &m_pDirectSound);
    // 2 channels of 16 bits make 4-byte frames; 8000 of them a second are 32000 bytes, so 96000
    // bytes last 3 s.
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0};
    if (SUCCEEDED(hr)) {
        hr = m_pDirectSound->SetCooperativeLevel(owner, DSSCL_PRIORITY);
    }
    IDirectSoundBuffer* primary = nullptr;
    if (SUCCEEDED(hr)) {
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = DSBCAPS_PRIMARYBUFFER;
        hr = m_pDirectSound->CreateSoundBuffer(&description, &primary, nullptr);
    }
    if (SUCCEEDED(hr)) {
        hr = primary->SetFormat(&format);
        // The primary buffer is needed only to set the format and is released whether or not that
        // worked.
        primary->Release();
    }
    if (SUCCEEDED(hr)) {
        hr = m_pDirectSound->SetCooperativeLevel(owner, DSSCL_NORMAL);
    }
    if (SUCCEEDED(hr)) {
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = DSBCAPS_GLOBALFOCUS;
        description.dwBufferBytes = kSilenceBytes;
        description.lpwfxFormat = &format;
        hr = m_pDirectSound->CreateSoundBuffer(&description, &m_pBuffer, nullptr);
    }
    DWORD status = 0;
    if (SUCCEEDED(hr)) {
        hr = m_pBuffer->GetStatus(&status);
    }
    // A lost buffer is restored a bounded number of times on this (the UI)
    // thread; one that stays lost fails the creation.
    for (int tries = 0; SUCCEEDED(hr) && (status & DSBSTATUS_BUFFERLOST) != 0;) {
        // Any other result ends the loop, even an error, which then shows up at the Lock below. At
        // worst the sleeps add up to 50 * 10 ms = 500 ms.
        if (m_pBuffer->Restore() != DSERR_BUFFERLOST) {
            break;
        }
        Sleep(kRestorePauseMs);
        if (++tries == kRestoreTries) {
            LXLOG(L"CSilencePlayerDx::Create the buffer stays lost after %d restores\n", tries);
            hr = DSERR_BUFFERLOST;
        }
    }
    void* part1 = nullptr;
    DWORD bytes1 = 0;
    if (SUCCEEDED(hr)) {
        // Filling comes after the restoring, since Restore brings back the memory but not its
        // contents.
        hr = m_pBuffer->Lock(0, kSilenceBytes, &part1, &bytes1, nullptr, nullptr, 0);
    }
    if (SUCCEEDED(hr)) {
        // 8-bit PCM is unsigned with its midpoint at 0x80, while 16-bit PCM is signed and silent
        // at 0, the value used for this format.
        std::memset(part1, format.wBitsPerSample == 8 ? 0x80 : 0, bytes1);
        hr = m_pBuffer->Unlock(part1, bytes1, nullptr, 0);
    }
    if (FAILED(hr)) {
        LXLOG(L"CSilencePlayerDx::Create failed 0x%08lX\n", static_cast<unsigned long>(hr));
        Release();
        return FALSE;
    }
    m_dwBufferBytes = kSilenceBytes;
    return TRUE;
}

// A buffer already playing is left where it is. If the status cannot be read, the start is tried
// anyway and its result decides.
BOOL CSilencePlayerDx::Play() {
    if (m_pBuffer == nullptr) {
        return FALSE;
    }
    DWORD status = 0;
    if (SUCCEEDED(m_pBuffer->GetStatus(&status)) && (status & DSBSTATUS_PLAYING) != 0) {
        return TRUE;
    }
    return SUCCEEDED(m_pBuffer->SetCurrentPosition(0)) && SUCCEEDED(m_pBuffer->Play(0, 0, DSBPLAY_LOOPING));
}

// TRUE also when the buffer was not playing; FALSE without a buffer or when stopping fails.
BOOL CSilencePlayerDx::Stop() {
    if (m_pBuffer == nullptr) {
        return FALSE;
    }
    DWORD status = 0;
    if (SUCCEEDED(m_pBuffer->GetStatus(&status)) && (status & DSBSTATUS_PLAYING) == 0) {
        return TRUE;
    }
    return SUCCEEDED(m_pBuffer->Stop());
}

// With no buffer there is nothing to have lost, so the answer is TRUE.
BOOL CSilencePlayerDx::IsStatusReadable() {
    DWORD status = 0;
    return m_pBuffer == nullptr || SUCCEEDED(m_pBuffer->GetStatus(&status));
}

void CSilencePlayerDx::Release() {
    ReleaseInterface(&m_pBuffer);
    ReleaseInterface(&m_pDirectSound);
    if (m_hDsound != nullptr) {
        win::FreeDirectSoundLibrary(m_hDsound);
        m_hDsound = nullptr;
    }
    m_dwBufferBytes = 0;
}
