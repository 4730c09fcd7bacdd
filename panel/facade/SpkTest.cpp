// The speaker test's clips, test file and low-latency player.
#include "SpkTest.h"

#include "KestroAudioCenter.h"
#include "LxLog.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// The index is the speaker number; the extra last entry is the noise clip. kClipIds must keep the
// same order.
const wchar_t* const kClipKeys[SPKTEST_SPEAKERS + 1] = {L"FRONTLEFT", L"FRONTRIGHT", L"CENTER",
                                                        L"BASS",      L"BACKLEFT",   L"BACKRIGHT",
                                                        L"REARLEFT",  L"REARRIGHT",  L"NOISESOUND"};
// KSDATAFORMAT_SUBTYPE_PCM
constexpr GUID kPcmSubFormat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// How long a stop waits for the play thread to see it.
constexpr DWORD kPlayThreadExitMs = 1000;

const WORD kClipIds[SPKTEST_SPEAKERS] = {IDR_WAVE_FRONTLEFT, IDR_WAVE_FRONTRIGHT, IDR_WAVE_CENTER,
                                         IDR_WAVE_BASS,      IDR_WAVE_BACKLEFT,   IDR_WAVE_BACKRIGHT,
                                         IDR_WAVE_REARLEFT,  IDR_WAVE_REARRIGHT};
// 12 bytes of RIFF and WAVE, 24 of format chunk and 8 of data chunk header: exactly what
// CSpkTestRes::WriteFile builds.
constexpr DWORD kWaveHeaderBytes = 44;

DWORD ReadWord32(const BYTE* p) {
    DWORD value;
    // Copied rather than read through a cast pointer, because a chunk may start at an address not
    // aligned for a DWORD.
    std::memcpy(&value, p, sizeof(value));
    return value;
}

WORD ReadWord16(const BYTE* p) {
    WORD value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

BOOL IsTag(const BYTE* p, const char* tag) {
    // Compares exactly four characters, since tags in the image have no terminator, and ignores
    // case.
    return _strnicmp(reinterpret_cast<const char*>(p), tag, 4) == 0;
}

void Put32(std::vector<BYTE>* out, DWORD value) {
    // Windows keeps integers in little-endian order, which is the order RIFF needs, so the bytes
    // go out as they are.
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

// Walks the chunks until the first data chunk. The result points into the image and copies
// nothing, so the image must outlive the WaveImage. The fields may be partly filled when FALSE is
// returned.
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
            // The fields read below reach to byte 24 of the chunk, so a format body under 16 bytes
            // is refused.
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
            // A data chunk ahead of the format chunk fails here, as do a non-PCM format and empty
            // data; no later chunk is tried.
            return hasFormat && wave->wFormatTag == WAVE_FORMAT_PCM && wave->dwDataSize != 0;
        }
        if (size > held - (size & 1)) {
            return FALSE;
        }
        // Chunks are padded to an even length: a body of 5 bytes is followed by one filler byte,
        // so the next chunk starts 6 bytes after the body.
        at = body + size + (size & 1);
    }
    return FALSE;
}

// Finds the position of a speaker within an interleaved frame, or -1 if the layout lacks it. With
// 8 channels the number is the slot; with 2 only speakers 0 and 1 remain.
int SpkOutputSlot(int speaker, int channels) {
    if (speaker < 0 || speaker >= SPKTEST_SPEAKERS) {
        return -1;
    }
    int slot = speaker;
    // Speakers 6 and 7 move down to the last two slots of a smaller layout: 2 and 3 of four
    // channels, 4 and 5 of six.
    if (channels == 4 && speaker >= 6) {
        slot = speaker - 4;
    } else if (channels == 6 && speaker >= 6) {
        slot = speaker - 2;
    }
    return slot < channels ? slot : -1;
}

// The resource clip of `id`: its data, bounded by the resource.
BOOL LoadResourceClip(HMODULE module, WORD id, SpkClip* clip) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"WAVE");
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const BYTE* image = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    WaveImage wave;
    // The resource's size is the limit for the parser, which keeps the clip inside the resource
    // whatever its header claims.
    if (image == nullptr || !ParseWaveImage(image, SizeofResource(module, found), &wave)) {
        return FALSE;
    }
    // Points into the module's resource memory, so this clip must not be deleted and is valid only
    // while the module stays loaded.
    clip->pData = wave.pData;
    // Drops an odd last byte, as the samples are 16 bits wide.
    clip->dwSize = wave.dwDataSize & ~1u;
    return TRUE;
}

// ---------------------------------------------------------------- CWaveFile

HMMIO CWaveFile::OpenAtData(LPCWSTR path, WAVEFORMATEX* format, DWORD* dataSize) {
    // On success the handle stands at the first data byte and the caller has to close it. The
    // format and size outputs are optional and are written only on success.
    if (path == nullptr || path[0] == L'\0') {
        return nullptr;
    }
    HMMIO file = mmioOpenW(const_cast<LPWSTR>(path), nullptr, MMIO_READ | MMIO_ALLOCBUF);
    if (file == nullptr) {
        return nullptr;
    }
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    MMCKINFO chunk{};
    chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    PCMWAVEFORMAT pcm{};
    // The order of this chain matters: the format chunk is sought inside the WAVE form, read, and
    // then left by mmioAscend so that the next search starts at the chunk behind it. The first
    // failure skips the rest.
    BOOL ok = mmioDescend(file, &riff, nullptr, MMIO_FINDRIFF) == MMSYSERR_NOERROR &&
              mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK) == MMSYSERR_NOERROR && chunk.cksize >= sizeof(pcm) &&
              mmioRead(file, reinterpret_cast<HPSTR>(&pcm), sizeof(pcm)) == LONG(sizeof(pcm)) &&
              pcm.wf.wFormatTag == WAVE_FORMAT_PCM && mmioAscend(file, &chunk, 0) == MMSYSERR_NOERROR;
    if (ok) {
        chunk.ckid = mmioFOURCC('d', 'a', 't', 'a');
        // The search runs forward only, so the data chunk has to follow the format chunk.
        ok = mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK) == MMSYSERR_NOERROR && chunk.cksize != 0;
    }
    if (!ok) {
        mmioClose(file, 0);
        return nullptr;
    }
    if (format != nullptr) {
        // PCMWAVEFORMAT is the leading part of WAVEFORMATEX and ends before cbSize, which is
        // therefore cleared separately.
        std::memcpy(format, &pcm, sizeof(pcm));
        format->cbSize = 0;
    }
    if (dataSize != nullptr) {
        *dataSize = chunk.cksize;
    }
    return file;
}

BOOL CWaveFile::Open(LPCWSTR path) {
    // Gives up an earlier file first; otherwise its handle would be lost when the member is
    // overwritten.
    Close();
    m_hFile = OpenAtData(path, nullptr, nullptr);
    return m_hFile != nullptr;
}

BOOL CWaveFile::GetInfo(LPCWSTR path, WAVEFORMATEX* format, DWORD* dataSize) {
    // Uses a handle of its own, so a file already open in this object keeps its position.
    HMMIO file = OpenAtData(path, format, dataSize);
    if (file == nullptr) {
        return FALSE;
    }
    mmioClose(file, 0);
    return TRUE;
}

DWORD CWaveFile::Read(BYTE* buffer, DWORD bytes) {
    if (m_hFile == nullptr || buffer == nullptr) {
        return 0;
    }
    // Cleared first, so the part of the buffer a short read does not reach holds zeros.
    std::memset(buffer, 0, bytes);
    const LONG read = mmioRead(m_hFile, reinterpret_cast<HPSTR>(buffer), LONG(bytes));
    // An mmio error is reported as -1 and is returned as 0 bytes, the same as the end of the file.
    return read > 0 ? DWORD(read) : 0;
}

void CWaveFile::Close() {
    if (m_hFile != nullptr) {
        mmioClose(m_hFile, 0);
        m_hFile = nullptr;
    }
}

// ---------------------------------------------------------------- CSpkTestRes

CSpkTestRes::CSpkTestRes(HMODULE module) {
    for (int i = 0; i < SPKTEST_SPEAKERS; ++i) {
        if (!LoadResourceClip(module, kClipIds[i], &m_Clips[i])) {
            LXLOG(L"CSpkTestRes::CSpkTestRes no clip %u\n", kClipIds[i]);
            // One missing clip ends the loop, so later speakers are not loaded either; Build
            // checks pData for this reason.
            break;
        }
    }
    SetFolder(theApp.m_strSettingsPath);
}

CSpkTestRes::~CSpkTestRes() {
    // Only the built samples are owned here; the clips belong to the module's resources.
    delete[] m_pBuilt;
}

void CSpkTestRes::SetFolder(const CString& folder) {
    m_strPath = folder;
    // The separator is added only to a non-empty folder that lacks one; an empty folder leaves the
    // bare file name.
    if (!m_strPath.IsEmpty() && m_strPath[m_strPath.GetLength() - 1] != L'\\') {
        m_strPath += L"\\";
    }
    m_strPath += L"spktest_temp.wav";
}

// Spreads a mono clip over a frame of the wanted layout and writes the result to the test file.
// TRUE means that the file holds this speaker's sound.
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
    // A 1000-byte clip has 500 frames; for 6 channels that makes 500 * 6 * 2 = 6000 bytes.
    const DWORD size = frames * DWORD(channels) * 2;
    // The trailing parentheses zero the block, which keeps the other channels silent.
    BYTE* built = new (std::nothrow) BYTE[size]();
    if (built == nullptr) {
        return FALSE;
    }
    for (DWORD i = 0; i < frames; ++i) {
        // For frame 2 of 6 channels and slot 3 the sample goes to byte (2 * 6 + 3) * 2 = 30.
        std::memcpy(built + (size_t(i) * channels + slot) * 2, clip.pData + size_t(i) * 2, 2);
    }
    // The former samples are freed only once the new block is complete, so a failed allocation
    // leaves them in place.
    delete[] m_pBuilt;
    m_pBuilt = built;
    m_dwBuiltSize = size;
    return WriteFile();
}

BOOL CSpkTestRes::WriteFile() {
    const WORD blockAlign = WORD(m_nChannels * 2);
    std::vector<BYTE> header;
    PutTag(&header, "RIFF");
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data header make 36, plus the samples.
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
    // The leading :: is needed, because inside this class the plain name means the member
    // function. Both byte counts are checked as well, since a full disk can cut a write short.
    const BOOL ok = ::WriteFile(file, header.data(), kWaveHeaderBytes, &written, nullptr) &&
                    ::WriteFile(file, m_pBuilt, m_dwBuiltSize, &data, nullptr) && written == kWaveHeaderBytes &&
                    data == m_dwBuiltSize;
    CloseHandle(file);
    if (!ok) {
        LXLOG(L"CSpkTestRes::WriteFile %s is incomplete\n", static_cast<LPCWSTR>(m_strPath));
        // A partial file is removed so that it cannot be taken for a finished clip.
        DeleteFileW(m_strPath);
    }
    return ok;
}

// ---------------------------------------------------------------- CWavePlayerUVEK

CWavePlayerUVEK::CWavePlayerUVEK(HMODULE resources) : m_TestRes(resources) {}

CWavePlayerUVEK::~CWavePlayerUVEK() {
    // Playing and the stream's thread end before anything is released. The stream goes before the
    // source it was given, and the shared device last.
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
    // LoadTestFile has succeeded, so the stream exists. Each play gets the next serial number,
    // handed over before the start so that the stream has it from its first sample.
    m_pStream->SetOwner(owner, ++m_Serial);
    m_pStream->Start(FALSE);
    return TRUE;
}

void CWavePlayerUVEK::Stop() {
    // There is no stream before the first play, and Stop is then without effect.
    if (m_pStream != nullptr) {
        m_pStream->Stop();
    }
}

// Reads the whole test file, copies its samples into the source buffer and opens a new stream on
// them. On success m_pStream is set and ready to start.
BOOL CWavePlayerUVEK::LoadTestFile() {
    HANDLE file = CreateFileW(m_TestRes.Path(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    LARGE_INTEGER size{};
    std::vector<BYTE> image;
    DWORD read = 0;
    // The buffer and stream calls below take their sizes as LONG, so a larger file is refused.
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
    // The source buffer is created once and resized for later plays, whereas the stream is
    // replaced for each one.
    if (m_pSource == nullptr) {
        m_pSource = new (std::nothrow) CMyAsioBuffer();
        if (m_pSource == nullptr) {
            return FALSE;
        }
    }
    m_pSource->SetBufferSize(LONG(wave.dwDataSize), wave.wBitsPerSample);
    void* part1 = nullptr;
    LONG length1 = 0;
    // The size is read back to find out whether the buffer really took the new length; copying
    // into a shorter one would overrun it.
    if (m_pSource->GetSize() != LONG(wave.dwDataSize) ||
        m_pSource->Lock(0, LONG(wave.dwDataSize), &part1, &length1, nullptr, nullptr) != 0) {
        return FALSE;
    }
    // wave.pData points into the local image, so the samples must be copied before this method
    // returns.
    std::memcpy(part1, wave.pData, size_t(length1));

    m_pStream = new (std::nothrow) CAsio2Impl();
    if (m_pStream == nullptr) {
        return FALSE;
    }
    m_pStream->SetSource(m_pSource, LONG(wave.dwDataSize));
    // A stream that fails to open stays in m_pStream; the next load or the destructor releases it.
    if (FAILED(m_pStream->Open(wave.nChannels, wave.wBitsPerSample, wave.nSamplesPerSec))) {
        ShowError();
        return FALSE;
    }
    return SUCCEEDED(m_pStream->AcquireDma());
}

// ---------------------------------------------------------------- CWavePlayerDx

CWavePlayerDx::CWavePlayerDx(HMODULE resources) : m_hResources(resources) {
    InitializeCriticalSection(&m_Lock);
}

CWavePlayerDx::~CWavePlayerDx() {
    // Stop comes first because the mix and the play thread depend on this object, and it takes
    // m_Lock, which is why the lock is deleted last.
    Stop();
    for (int i = 0; i < kClips; ++i) {
        // Clips read from files were allocated here; the others point into resource memory and
        // must not be deleted.
        if (m_bFromFile[i]) {
            delete[] m_Clips[i].pData;
        }
    }
    DeleteCriticalSection(&m_Lock);
}

// A [WAVE] key of the driver's configuration file names a clip in the
// Windows folder; one that cannot be read as a PCM wave is not used.
BOOL CWavePlayerDx::LoadCustomClip(int index, LPCWSTR key) {
    wchar_t ini[MAX_PATH] = {};
    wchar_t name[MAX_PATH] = {};
    wchar_t windows[MAX_PATH] = {};
    // A missing or empty key yields length 0 and returns FALSE, upon which LoadClips falls back to
    // the resource clip.
    if (!GetLxiConfigIniPath(ini) || GetPrivateProfileStringW(L"WAVE", key, L"", name, MAX_PATH, ini) == 0 ||
        GetWindowsDirectoryW(windows, MAX_PATH) == 0) {
        return FALSE;
    }
    wchar_t path[MAX_PATH] = {};
    // One character less than the buffer holds: it was zeroed, so the path stays terminated even
    // when it is cut.
    _snwprintf(path, MAX_PATH - 1, L"%ls\\%ls", windows, name);
    CWaveFile file;
    WAVEFORMATEX format{};
    DWORD size = 0;
    // GetInfo supplies the size for the allocation and closes its own handle; Open then leaves the
    // file at the first data byte for Read.
    if (!file.GetInfo(path, &format, &size) || !file.Open(path)) {
        LXLOG(L"CWavePlayerDx::LoadCustomClip %s is no PCM wave\n", path);
        return FALSE;
    }
    BYTE* data = new (std::nothrow) BYTE[size];
    // The data chunk may claim more than the file holds: the clip is what was read.
    const DWORD read = data != nullptr ? file.Read(data, size) : 0;
    if (read == 0) {
        delete[] data;
        return FALSE;
    }
    m_Clips[index].pData = data;
    m_Clips[index].dwSize = read & ~1u;
    // Marks the block as owned: the destructor frees it, and a repeated LoadClips does not load it
    // a second time.
    m_bFromFile[index] = TRUE;
    return TRUE;
}

// Loads on the first play. After a failure m_bLoaded stays unset, so the next play tries again and
// keeps the file clips it already has.
BOOL CWavePlayerDx::LoadClips() {
    if (m_bLoaded) {
        return TRUE;
    }
    for (int i = 0; i < kClips; ++i) {
        if (m_bFromFile[i] || LoadCustomClip(i, kClipKeys[i])) {
            continue;
        }
        // The index past the last speaker is the noise clip, which has its own resource id.
        const WORD id = i < SPKTEST_SPEAKERS ? kClipIds[i] : WORD(IDR_WAVE_NOISE);
        if (!LoadResourceClip(m_hResources, id, &m_Clips[i])) {
            LXLOG(L"CWavePlayerDx::LoadClips no clip %u\n", id);
            return FALSE;
        }
    }
    m_bLoaded = TRUE;
    return TRUE;
}

BOOL CWavePlayerDx::Play(int speaker, int channels, int reserved, HWND owner) {
    // Called before the lock is taken: Stop waits for the old play thread, and that thread needs
    // the lock to finish.
    Stop();
    const int slot = SpkOutputSlot(speaker, channels);
    if (channels <= 0 || slot < 0) {
        LXLOG(L"CWavePlayerDx::Play speaker %d has no output channel of %d\n", speaker, channels);
        return FALSE;
    }
    if (!LoadClips()) {
        return FALSE;
    }
    EnterCriticalSection(&m_Lock);
    m_Format = WAVEFORMATEXTENSIBLE{};
    m_Format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    m_Format.Format.nChannels = WORD(channels);
    m_Format.Format.nSamplesPerSec = SPKTEST_SAMPLE_RATE;
    m_Format.Format.wBitsPerSample = 16;
    m_Format.Format.nBlockAlign = WORD(2 * channels);
    m_Format.Format.nAvgBytesPerSec = DWORD(m_Format.Format.nBlockAlign) * SPKTEST_SAMPLE_RATE;
    // The bytes WAVEFORMATEXTENSIBLE adds behind WAVEFORMATEX: 40 - 18 = 22.
    m_Format.Format.cbSize = 22;
    m_Format.Samples.wValidBitsPerSample = 16;
    // One bit per channel, in slot order: 0x33 is front and back pairs, 0x3F adds centre and low
    // frequency, 0x63F adds the side pair. Any other count gets the front pair.
    m_Format.dwChannelMask = channels == 4 ? 0x33 : channels == 6 ? 0x3F : channels == 8 ? 0x63F : 0x3;
    m_Format.SubFormat = kPcmSubFormat;
    m_hOwner = owner;
    m_nSpeaker = speaker;
    m_nSlot = slot;
    m_nChannels = channels;
    m_dwFrames = m_Clips[speaker].dwSize / 2;
    m_Engine.SetOneShot(TRUE);
    // The chain ends at the first failure, and an empty clip fails before the engine is touched.
    BOOL ok = m_dwFrames != 0 && m_Engine.Init(owner, &m_Format) == 0 &&
              m_Engine.CreateBuffer(&m_Format, m_Events, 1, 1, int(m_dwFrames)) == 0;
    if (ok) {
        m_pMix = new (std::nothrow) BYTE[size_t(m_dwFrames) * m_Format.Format.nBlockAlign];
        ok = m_pMix != nullptr;
    }
    if (ok) {
        // Set before the remaining steps that can fail, so that StopLocked also stops the engine
        // after a partial start.
        m_bRunning = TRUE;
        m_bStopRequested = FALSE;
        ++m_Serial;
        FillBlock();
        // The thread waits on its own handle of the event, which the engine's
        // release does not close under it.
        ok = DuplicateHandle(GetCurrentProcess(), m_Events[0].hEvent, GetCurrentProcess(), &m_hEndEvent, SYNCHRONIZE,
                             FALSE, 0);
        m_hThread = ok ? CreateThread(nullptr, 0, PlayThread, this, 0, nullptr) : nullptr;
        // The thread is already there when the engine starts, and it cannot get past the lock
        // until this method leaves it.
        ok = m_hThread != nullptr && m_Engine.Play(0) == 0;
    }
    if (!ok) {
        StopLocked();
    }
    LeaveCriticalSection(&m_Lock);
    // The wait has to happen outside the lock. StopLocked has set m_bStopRequested, so a failed
    // start posts no end message.
    if (!ok) {
        WaitForEnd();
    }
    return ok;
}

// Under the lock: the clip on its slot from its first data byte, silence
// on every other channel and past the clip's end.
void CWavePlayerDx::FillBlock() {
    const SpkClip& clip = m_Clips[m_nSpeaker];
    const size_t frameBytes = m_Format.Format.nBlockAlign;
    std::memset(m_pMix, 0, size_t(m_dwFrames) * frameBytes);
    // The second condition keeps the two-byte copy inside the clip: frame i reads bytes 2i and 2i
    // + 1.
    for (DWORD i = 0; i < m_dwFrames && 2 * size_t(i) + 2 <= clip.dwSize; ++i) {
        std::memcpy(m_pMix + i * frameBytes + size_t(m_nSlot) * 2, clip.pData + size_t(i) * 2, 2);
    }
    m_Engine.Write(0, m_pMix, 1);
}

DWORD WINAPI CWavePlayerDx::PlayThread(LPVOID context) {
    auto* self = static_cast<CWavePlayerDx*>(context);
    // One notification: the buffer stopped, at its end or by Stop.
    WaitForSingleObject(self->m_hEndEvent, INFINITE);
    // The flag is tested under the lock, so a Stop that got there first has already set it and the
    // owner hears nothing. Only a clip that ran out by itself is reported, with its serial telling
    // the owner which play ended.
    EnterCriticalSection(&self->m_Lock);
    if (!self->m_bStopRequested) {
        PostMessageW(self->m_hOwner, WM_LOWLATENCY_END, self->m_Serial, 0);
    }
    LeaveCriticalSection(&self->m_Lock);
    return 0;
}

// Works in two phases: the engine is shut down under the lock, then the thread is awaited outside
// it. Waiting inside would block the thread until the timeout.
void CWavePlayerDx::Stop() {
    EnterCriticalSection(&m_Lock);
    StopLocked();
    LeaveCriticalSection(&m_Lock);
    WaitForEnd();
}

// Under the lock: the engine stops (which fires the stop notification the
// play thread waits for) and is released.
void CWavePlayerDx::StopLocked() {
    // Set before the engine stops, because stopping fires the event that wakes the play thread.
    m_bStopRequested = TRUE;
    if (m_bRunning) {
        m_Engine.Stop();
        m_bRunning = FALSE;
    }
    // A play that failed before the engine ran has its thread waiting still.
    if (m_hEndEvent != nullptr) {
        // Must precede the engine's Release, which closes this handle. The thread waits on a
        // duplicate of the same event and wakes through it.
        SetEvent(m_Events[0].hEvent);
    }
    m_Engine.Release();
    delete[] m_pMix;
    m_pMix = nullptr;
}

// Outside the lock, which the play thread takes on its way out.
void CWavePlayerDx::WaitForEnd() {
    if (m_hThread != nullptr) {
        if (WaitForSingleObject(m_hThread, kPlayThreadExitMs) != WAIT_OBJECT_0) {
            LXLOG(L"CWavePlayerDx::WaitForEnd the play thread did not end\n");
        }
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    // Closed after the wait, since the thread uses this handle. It is tested separately because it
    // can exist without a thread when CreateThread failed.
    if (m_hEndEvent != nullptr) {
        CloseHandle(m_hEndEvent);
        m_hEndEvent = nullptr;
    }
}
