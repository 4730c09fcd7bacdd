// The two DirectSound clients of the panel, both on the card's own
// DirectSound device: the speaker test's engine (a one-shot buffer with a
// stop notification) and the silence player (a looping silent buffer).
#pragma once

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>

// Where the notification positions of a CSoundPlay buffer go.
struct SoundPlayNotify {
    DWORD dwOffset;
    HANDLE hEvent;
};

class CSoundPlay {
public:
    CSoundPlay();
    ~CSoundPlay();
    CSoundPlay(const CSoundPlay&) = delete;
    CSoundPlay& operator=(const CSoundPlay&) = delete;

    // 0 on success; everything is released on failure.
    int Init(HWND owner, const WAVEFORMATEXTENSIBLE* format);
    // `events` receives the notification events, one per notification.
    int CreateBuffer(const WAVEFORMATEXTENSIBLE* format, SoundPlayNotify* events, int notifications,
                     int blocksPerNotification, int framesPerBlock);
    int Write(int block, const void* data, int blocks);
    int Play(DWORD position);
    void Stop();
    void Release();
    // Every notification fires when playback stops, and play does not loop.
    void SetOneShot(BOOL oneShot) { m_bOneShot = oneShot; }
    HRESULT LastResult() const { return m_hrLast; }
    static DWORD SpeakerConfigFor(int channels);

private:
    int SetPrimaryFormat();

    HMODULE m_hDsound = nullptr;
    DWORD m_dwWriteOffset = 0;
    DWORD m_dwBlockBytes = 0;
    DWORD m_dwBufferBytes = 0;
    int m_nNotifications = 0;
    int m_nBlocksPerNotification = 0;
    int m_nFramesPerBlock = 0;
    IDirectSound* m_pDirectSound = nullptr;
    IDirectSoundBuffer* m_pPrimary = nullptr;
    IDirectSoundBuffer* m_pSecondary = nullptr;
    IDirectSoundNotify* m_pNotify = nullptr;
    DSBPOSITIONNOTIFY* m_pNotifyTable = nullptr;
    DSBUFFERDESC m_Description{};
    WAVEFORMATEXTENSIBLE m_Format{};
    HWND m_hOwner = nullptr;
    HRESULT m_hrLast = S_OK;
    BOOL m_bPlaying = FALSE;
    BOOL m_bOneShot = FALSE;
};

class CSilencePlayerDx {
public:
    CSilencePlayerDx() = default;
    ~CSilencePlayerDx();
    CSilencePlayerDx(const CSilencePlayerDx&) = delete;
    CSilencePlayerDx& operator=(const CSilencePlayerDx&) = delete;

    // A 3-second silent buffer (8 kHz, 16-bit stereo) on the card's device.
    // FALSE for a null window, a buffer that stays lost, or any failure.
    BOOL Create(HWND owner);
    BOOL Play();
    BOOL Stop();
    // FALSE when the buffer's status cannot be read (the card went).
    BOOL IsStatusReadable();
    void Release();

private:
    IDirectSound* m_pDirectSound = nullptr;
    HWND m_hOwner = nullptr;
    HMODULE m_hDsound = nullptr;
    IDirectSoundBuffer* m_pBuffer = nullptr;
    DWORD m_dwBufferBytes = 0;
};

// The card's DirectSound device, as found by its driver file; null while
// none was found (the system's default device).
const GUID* ProductDirectSoundDevice();
