// The speaker test's clips, test file and low-latency player.
#include "SpkTest.h"

#include "KestroAudioCenter.h"
#include "LxLog.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

const WORD kClipIds[SPKTEST_SPEAKERS] = {IDR_WAVE_FRONTLEFT, IDR_WAVE_FRONTRIGHT, IDR_WAVE_CENTER,
                                         IDR_WAVE_BASS,      IDR_WAVE_BACKLEFT,   IDR_WAVE_BACKRIGHT,
                                         IDR_WAVE_REARLEFT,  IDR_WAVE_REARRIGHT};
constexpr DWORD kWaveHeaderBytes = 44;

DWORD ReadWord32(const BYTE* p) {
    DWORD value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

WORD ReadWord16(const BYTE* p) {
    WORD value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

BOOL IsTag(const BYTE* p, const char* tag) {
    return _strnicmp(reinterpret_cast<const char*>(p), tag, 4) == 0;
}

void Put32(std::vector<BYTE>* out, DWORD value) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    out->insert(out->end(), p, p + 4);
}

void Put16(std::vector<BYTE>* out, WORD value) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    out->insert(out->end(), p, p + 2);
}

void PutTag(std::vector<BYTE>* out, const char* tag) {
    out->insert(out->end(), tag, tag + 4);
}

}  // namespace

BOOL ParseWaveImage(const BYTE* image, DWORD bytes, WaveImage* wave) {
    if (image == nullptr || wave == nullptr || bytes < 12 || !IsTag(image, "RIFF") || !IsTag(image + 8, "WAVE")) {
        return FALSE;
    }
    BOOL hasFormat = FALSE;
    DWORD at = 12;
    while (bytes - at >= 8) {
        const BYTE* chunk = image + at;
        const DWORD size = ReadWord32(chunk + 4);
        const DWORD body = at + 8;
        const DWORD held = bytes - body;
        if (IsTag(chunk, "fmt ")) {
            if (size < 16 || size > held) {
                return FALSE;
            }
            wave->wFormatTag = ReadWord16(chunk + 8);
            wave->nChannels = ReadWord16(chunk + 10);
            wave->nSamplesPerSec = ReadWord32(chunk + 12);
            wave->wBitsPerSample = ReadWord16(chunk + 22);
            hasFormat = TRUE;
        } else if (IsTag(chunk, "data")) {
            // A size that claims more than the image holds ends at the image.
            wave->pData = image + body;
            wave->dwDataSize = size < held ? size : held;
            return hasFormat && wave->wFormatTag == WAVE_FORMAT_PCM && wave->dwDataSize != 0;
        }
        if (size > held - (size & 1)) {
            return FALSE;
        }
        at = body + size + (size & 1);
    }
    return FALSE;
}

int SpkOutputSlot(int speaker, int channels) {
    if (speaker < 0 || speaker >= SPKTEST_SPEAKERS) {
        return -1;
    }
    int slot = speaker;
    if (channels == 4 && speaker >= 6) {
        slot = speaker - 4;
    } else if (channels == 6 && speaker >= 6) {
        slot = speaker - 2;
    }
    return slot < channels ? slot : -1;
}

// ---------------------------------------------------------------- CSpkTestRes

CSpkTestRes::CSpkTestRes(HMODULE module) {
    for (int i = 0; i < SPKTEST_SPEAKERS; ++i) {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kClipIds[i]), L"WAVE");
        HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
        const BYTE* image = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
        WaveImage wave;
        if (image == nullptr || !ParseWaveImage(image, SizeofResource(module, found), &wave)) {
            LXLOG(L"CSpkTestRes::CSpkTestRes no clip %u\n", kClipIds[i]);
            break;
        }
        m_Clips[i].pData = wave.pData;
        m_Clips[i].dwSize = wave.dwDataSize & ~1u;
    }
    SetFolder(theApp.m_strSettingsPath);
}

CSpkTestRes::~CSpkTestRes() {
    delete[] m_pBuilt;
}

void CSpkTestRes::SetFolder(const CString& folder) {
    m_strPath = folder;
    if (!m_strPath.IsEmpty() && m_strPath[m_strPath.GetLength() - 1] != L'\\') {
        m_strPath += L"\\";
    }
    m_strPath += L"spktest_temp.wav";
}

BOOL CSpkTestRes::Build(int channels, int speaker) {
    const int slot = SpkOutputSlot(speaker, channels);
    if (channels <= 0 || slot < 0) {
        LXLOG(L"CSpkTestRes::Build speaker %d has no output channel of %d\n", speaker, channels);
        return FALSE;
    }
    const SpkClip& clip = m_Clips[speaker];
    if (clip.pData == nullptr) {
        LXLOG(L"CSpkTestRes::Build speaker %d has no clip\n", speaker);
        return FALSE;
    }
    m_nChannels = channels;
    m_nSpeaker = speaker;
    m_nSlot = slot;
    const DWORD frames = clip.dwSize / 2;
    const DWORD size = frames * DWORD(channels) * 2;
    BYTE* built = new (std::nothrow) BYTE[size]();
    if (built == nullptr) {
        return FALSE;
    }
    for (DWORD i = 0; i < frames; ++i) {
        std::memcpy(built + (size_t(i) * channels + slot) * 2, clip.pData + size_t(i) * 2, 2);
    }
    delete[] m_pBuilt;
    m_pBuilt = built;
    m_dwBuiltSize = size;
    return WriteFile();
}

BOOL CSpkTestRes::WriteFile() {
    const WORD blockAlign = WORD(m_nChannels * 2);
    std::vector<BYTE> header;
    PutTag(&header, "RIFF");
    Put32(&header, 36 + m_dwBuiltSize);
    PutTag(&header, "WAVE");
    PutTag(&header, "fmt ");
    Put32(&header, 16);
    Put16(&header, WAVE_FORMAT_PCM);
    Put16(&header, WORD(m_nChannels));
    Put32(&header, SPKTEST_SAMPLE_RATE);
    Put32(&header, DWORD(blockAlign) * SPKTEST_SAMPLE_RATE);
    Put16(&header, blockAlign);
    Put16(&header, 16);
    PutTag(&header, "data");
    Put32(&header, m_dwBuiltSize);
    HANDLE file =
        CreateFileW(m_strPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        LXLOG(L"CSpkTestRes::WriteFile cannot create %s (%lu)\n", static_cast<LPCWSTR>(m_strPath), GetLastError());
        return FALSE;
    }
    DWORD written = 0;
    DWORD data = 0;
    const BOOL ok = ::WriteFile(file, header.data(), kWaveHeaderBytes, &written, nullptr) &&
                    ::WriteFile(file, m_pBuilt, m_dwBuiltSize, &data, nullptr) && written == kWaveHeaderBytes &&
                    data == m_dwBuiltSize;
    CloseHandle(file);
    if (!ok) {
        LXLOG(L"CSpkTestRes::WriteFile %s is incomplete\n", static_cast<LPCWSTR>(m_strPath));
        DeleteFileW(m_strPath);
    }
    return ok;
}

// ---------------------------------------------------------------- CWavePlayerUVEK

CWavePlayerUVEK::CWavePlayerUVEK(HMODULE resources) : m_TestRes(resources) {}

CWavePlayerUVEK::~CWavePlayerUVEK() {
    Stop();
    if (m_pStream != nullptr) {
        m_pStream->StopThread();
        m_pStream->Release();
    }
    if (m_pSource != nullptr) {
        m_pSource->Release();
    }
    CAsio2Impl::ReleaseSharedDevice();
}

void CWavePlayerUVEK::ShowError() {
    AfxMessageBox(L"Error");
}

BOOL CWavePlayerUVEK::Play(int speaker, int channels, int reserved, HWND owner) {
    // A file this play did not write is never loaded: it would be another
    // speaker's clip.
    if (!m_TestRes.Build(channels, speaker) || !LoadTestFile()) {
        return FALSE;
    }
    m_pStream->SetOwner(owner, ++m_Serial);
    m_pStream->Start(FALSE);
    return TRUE;
}

void CWavePlayerUVEK::Stop() {
    if (m_pStream != nullptr) {
        m_pStream->Stop();
    }
}

BOOL CWavePlayerUVEK::LoadTestFile() {
    HANDLE file = CreateFileW(m_TestRes.Path(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    LARGE_INTEGER size{};
    std::vector<BYTE> image;
    DWORD read = 0;
    BOOL ok = GetFileSizeEx(file, &size) && size.QuadPart < MAXLONG;
    if (ok) {
        image.resize(size_t(size.QuadPart));
        ok = ReadFile(file, image.data(), DWORD(image.size()), &read, nullptr) && read == image.size();
    }
    CloseHandle(file);
    WaveImage wave;
    if (!ok || !ParseWaveImage(image.data(), read, &wave) || wave.nChannels == 0 || wave.wBitsPerSample == 0) {
        LXLOG(L"CWavePlayerUVEK::LoadTestFile %s is no PCM wave\n", static_cast<LPCWSTR>(m_TestRes.Path()));
        return FALSE;
    }
    // Each play has a stream of its own; the last one ends before its
    // samples are replaced.
    if (m_pStream != nullptr) {
        m_pStream->StopThread();
        m_pStream->Release();
        m_pStream = nullptr;
    }
    if (m_pSource == nullptr) {
        m_pSource = new (std::nothrow) CMyAsioBuffer();
        if (m_pSource == nullptr) {
            return FALSE;
        }
    }
    m_pSource->SetBufferSize(LONG(wave.dwDataSize), wave.wBitsPerSample);
    void* part1 = nullptr;
    LONG length1 = 0;
    if (m_pSource->GetSize() != LONG(wave.dwDataSize) ||
        m_pSource->Lock(0, LONG(wave.dwDataSize), &part1, &length1, nullptr, nullptr) != 0) {
        return FALSE;
    }
    std::memcpy(part1, wave.pData, size_t(length1));

    m_pStream = new (std::nothrow) CAsio2Impl();
    if (m_pStream == nullptr) {
        return FALSE;
    }
    m_pStream->SetSource(m_pSource, LONG(wave.dwDataSize));
    if (FAILED(m_pStream->Open(wave.nChannels, wave.wBitsPerSample, wave.nSamplesPerSec))) {
        ShowError();
        return FALSE;
    }
    return SUCCEEDED(m_pStream->AcquireDma());
}
