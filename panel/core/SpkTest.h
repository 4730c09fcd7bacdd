// The speaker test's sounds: the program's channel clips, the test file
// that puts one clip on one output channel, and the player that plays that
// file through the low-latency stream.
#pragma once

#include <afxwin.h>

#include "Asio2Impl.h"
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
