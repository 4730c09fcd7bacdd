// The speaker test's sounds: the program's channel clips, the test file
// that puts one clip on one output channel, and the player that plays that
// file through the low-latency stream.
#pragma once

#include <afxwin.h>

#include "Asio2Impl.h"
#include "DSoundPlay.h"
#include "SpeakerTestIds.h"

#define SPKTEST_SPEAKERS    8
#define SPKTEST_SAMPLE_RATE 8000

// One loaded clip: its samples and their size in bytes.
struct SpkClip {
    DWORD dwSize = 0;
    const BYTE* pData = nullptr;
};

// The parts of a RIFF/WAVE image: its 16-byte "fmt " body and its data,
// each within the image. FALSE for anything else.
struct WaveImage {
    WORD wFormatTag = 0;
    WORD nChannels = 0;
    DWORD nSamplesPerSec = 0;
    WORD wBitsPerSample = 0;
    const BYTE* pData = nullptr;
    DWORD dwDataSize = 0;
};
BOOL ParseWaveImage(const BYTE* image, DWORD bytes, WaveImage* wave);

// The output channel a speaker's clip goes to: the rear pair sits at 2, 3
// with 4 channels and at 4, 5 with 6; -1 for a speaker outside 0-7 or a
// slot outside the channels.
int SpkOutputSlot(int speaker, int channels);

// A PCM wave file read through mmio.
class CWaveFile {
public:
    CWaveFile() = default;
    ~CWaveFile() { Close(); }
    CWaveFile(const CWaveFile&) = delete;
    CWaveFile& operator=(const CWaveFile&) = delete;

    // Opens the file positioned at its data. FALSE for an empty path or a
    // file that is no PCM wave.
    BOOL Open(LPCWSTR path);
    // The format (its first 18 bytes) and the data size, on a handle of its own.
    BOOL GetInfo(LPCWSTR path, WAVEFORMATEX* format, DWORD* dataSize);
    // Zero-fills `buffer`, then reads; the bytes read, or 0.
    DWORD Read(BYTE* buffer, DWORD bytes);
    void Close();

private:
    static HMMIO OpenAtData(LPCWSTR path, WAVEFORMATEX* format, DWORD* dataSize);

    HMMIO m_hFile = nullptr;
};

class CSpkTestRes {
public:
    // Loads the eight channel clips from `module`'s WAVE resources.
    explicit CSpkTestRes(HMODULE module);
    ~CSpkTestRes();

    // Builds the test buffer (the speaker's clip on its slot, silence on
    // every other channel) and writes it as the test file. FALSE, with
    // nothing written, for a speaker or channel count it cannot play or a
    // file it cannot write.
    BOOL Build(int channels, int speaker);
    const SpkClip& Clip(int speaker) const { return m_Clips[speaker]; }
    // The test file: the settings folder's "spktest_temp.wav".
    const CString& Path() const { return m_strPath; }
    void SetFolder(const CString& folder);

private:
    BOOL WriteFile();

    int m_nChannels = 0;
    int m_nSpeaker = 0;
    SpkClip m_Clips[SPKTEST_SPEAKERS];
    int m_nSlot = 0;
    DWORD m_dwBuiltSize = 0;
    BYTE* m_pBuilt = nullptr;
    CString m_strPath;
};

// The speaker test on Vista and later.
class CWavePlayerUVEK {
public:
    explicit CWavePlayerUVEK(HMODULE resources);
    virtual ~CWavePlayerUVEK();

    // Plays the speaker's clip on its output channel of a `channels`-channel
    // stream; the owner gets WM_LOWLATENCY_END with this play's serial
    // number (Serial) once it ends. FALSE when nothing plays.
    BOOL Play(int speaker, int channels, int reserved, HWND owner);
    void Stop();
    WPARAM Serial() const { return m_Serial; }
    CSpkTestRes& TestRes() { return m_TestRes; }
    // The current play's stream, null before the first.
    const CAsio2Impl* Stream() const { return m_pStream; }

protected:
    // The stream cannot be opened: the user is told.
    virtual void ShowError();

private:
    BOOL LoadTestFile();

    CAsio2Impl* m_pStream = nullptr;
    CMyAsioBuffer* m_pSource = nullptr;
    CSpkTestRes m_TestRes;
    WPARAM m_Serial = 0;
};

// The speaker test before Vista: the clip plays through a one-shot buffer
// on the card's DirectSound device.
class CWavePlayerDx {
public:
    explicit CWavePlayerDx(HMODULE resources);
    virtual ~CWavePlayerDx();
    CWavePlayerDx(const CWavePlayerDx&) = delete;
    CWavePlayerDx& operator=(const CWavePlayerDx&) = delete;

    // Plays the speaker's clip on its output channel of a `channels`-channel
    // buffer; the owner gets WM_LOWLATENCY_END with this play's serial number
    // when it ends by itself. FALSE, with everything released, when nothing plays.
    BOOL Play(int speaker, int channels, int reserved, HWND owner);
    // Stops at once; a stopped sound reports nothing.
    void Stop();
    WPARAM Serial() const { return m_Serial; }

private:
    static constexpr int kClips = SPKTEST_SPEAKERS + 1;  // and the noise

    BOOL LoadClips();
    BOOL LoadCustomClip(int index, LPCWSTR key);
    void FillBlock();
    void StopLocked();
    static DWORD WINAPI PlayThread(LPVOID context);
    void WaitForEnd();

    HMODULE m_hResources;
    CSoundPlay m_Engine;
    SpkClip m_Clips[kClips];
    BOOL m_bFromFile[kClips] = {};
    BOOL m_bLoaded = FALSE;
    WAVEFORMATEXTENSIBLE m_Format{};
    int m_nSpeaker = 0;
    int m_nSlot = 0;
    int m_nChannels = 0;
    DWORD m_dwFrames = 0;
    BYTE* m_pMix = nullptr;
    HWND m_hOwner = nullptr;
    HANDLE m_hThread = nullptr;
    HANDLE m_hEndEvent = nullptr;  // the play thread's handle of the stop notification
    BOOL m_bRunning = FALSE;
    BOOL m_bStopRequested = FALSE;
    SoundPlayNotify m_Events[1] = {};
    WPARAM m_Serial = 0;
    CRITICAL_SECTION m_Lock;
};
