// The facade's parameter files: a snapshot read from or pushed to the device.
#include "DriverInstance2.h"

#include "DeviceParameters.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"

namespace {

const wchar_t kBackupFileName[] = L"\\zize_dev_cur_params.dat";
const int kArchiveBufferSize = 4096;

// The file name brings its own leading backslash, so one trailing backslash is cut from the
// folder: "D:\Data\" and "D:\Data" both give "D:\Data\zize_dev_cur_params.dat".
CString BackupPath() {
    CString folder = theApp.m_strAppDataPath;
    if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == L'\\') {
        folder = folder.Left(folder.GetLength() - 1);
    }
    return folder + kBackupFileName;
}

}  // namespace

// Fills a local snapshot first and hands it to ApplyDeviceParams only after the whole file has
// passed. TRUE means the file was good and its settings were sent; whether the device took each
// one is not reported.
BOOL CDriverInstance2::LoadParamsFile(LPCWSTR lpszPath) {
    CFile file;
    if (!file.Open(lpszPath, CFile::modeRead | CFile::shareDenyWrite)) {
        return FALSE;
    }
    CDeviceParameters params;
    try {
        CArchive ar(&file, CArchive::load, kArchiveBufferSize);
        params.Serialize(ar);
        // A snapshot ends where its last item ends; more bytes mean the
        // file is something else.
        BYTE extra = 0;
        // At the end of the file Read returns 0 instead of throwing, so 0 is the good outcome here
        // and 1 means a byte was left over.
        if (ar.Read(&extra, 1) != 0) {
            LXLOG(L"CDriverInstance2::LoadParamsFile: %s is not a parameter file\n", lpszPath);
            return FALSE;
        }
        ar.Close();
    } catch (CException* e) {
        // Serialize running out of data ends up here as an MFC exception, which must be released
        // with Delete rather than the delete operator.
        LXLOG(L"CDriverInstance2::LoadParamsFile: %s is cut or damaged\n", lpszPath);
        e->Delete();
        return FALSE;
    }
    file.Close();
    // Checked after parsing, so without a hub even a good file gives FALSE and nothing is sent.
    if (m_pAudio == nullptr) {
        return FALSE;
    }
    ApplyDeviceParams(&params);
    return TRUE;
}

BOOL CDriverInstance2::SaveParamsFile(LPCWSTR lpszPath) {
    // The device is read before the file is touched: a missing card or a
    // failed read leaves the user's file as it was.
    if (m_pAudio == nullptr) {
        LXLOG(L"CDriverInstance2::SaveParamsFile: no card; %s left alone\n", lpszPath);
        return FALSE;
    }
    CDeviceParameters params;
    if (!ReadDeviceParams(&params)) {
        LXLOG(L"CDriverInstance2::SaveParamsFile: the device could not be read; %s left alone\n", lpszPath);
        return FALSE;
    }
    // Written whole beside the target and renamed over it, so a save cut
    // short leaves the old file or the new one.
    CString temporary = CString(lpszPath) + L".new";
    CFile file;
    // The temporary sits in the target's own folder, "ch.dat.new" for "ch.dat", which keeps the
    // later rename on one volume. A leftover from an earlier save is truncated by modeCreate.
    if (!file.Open(temporary, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive)) {
        return FALSE;
    }
    try {
        CArchive ar(&file, CArchive::store, kArchiveBufferSize);
        params.Serialize(ar);
        // Order matters: closing the archive empties its buffer into the file, Flush pushes that
        // to disk, and Close frees the name for the rename. All three stay inside the try because
        // a full disk may show up only here.
        ar.Close();
        file.Flush();
        file.Close();
    } catch (CException* e) {
        e->Delete();
        // Abort closes the handle without throwing. It has to come before the delete, since the
        // file was opened with no sharing.
        file.Abort();
        ::DeleteFileW(temporary);
        return FALSE;
    }
    if (!::MoveFileExW(temporary, lpszPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        LXLOG(L"CDriverInstance2::SaveParamsFile: rename to %s failed (%lu)\n", lpszPath, ::GetLastError());
        ::DeleteFileW(temporary);
        return FALSE;
    }
    return TRUE;
}

// Writes only when no backup exists, so the first snapshot is kept however often this is called. A
// save that failed leaves no file, and the next call tries again.
void CDriverInstance2::BackupCurrentParams() {
    CString path = BackupPath();
    if (::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        SaveParamsFile(path);
    }
}

// The backup file stays in place, so a restore can be repeated. With no backup the load fails and
// the device is left as it is.
void CDriverInstance2::RestoreCurrentParams() {
    LoadParamsFile(BackupPath());
}

BOOL CDriverInstance2::ReadDeviceParams(CDeviceParameters* p) {
    // A failed read leaves its members as they were; the speaker
    // configuration (which every card answers) and the last channel level
    // tell whether the card was there throughout.
    BOOL bFirst = GetSpeakerConfig(&p->m_nSpeakerConfig);
    GetOutputFormat(&p->m_nSpdifOutputFormat);
    DWORD value = 0;
    if (GetVirtualSpeakerEnable(&value)) {
        p->m_nVirtualSpeakerEnable = static_cast<int>(value);
    }
    GetHeadPosition(&p->m_fHeadX, &p->m_fHeadY, &p->m_fHeadZ);
    for (int i = 0; i < 8; ++i) {
        GetSpeakerPosition(i, &p->m_fSpeakerX[i], &p->m_fSpeakerY[i], &p->m_fSpeakerZ[i]);
    }
    // The getter runs as an argument, before the body, so value is already fresh when it is
    // copied. If GetEnvironment fails after GetRoomEffectEnable delivered 1, value still holds 1,
    // and the ok test keeps that out of m_nEnvironment.
    auto read = [&value](BOOL ok, int* member) {
        if (ok) {
            *member = static_cast<int>(value);
        }
    };
    read(GetRoomEffectEnable(&value), &p->m_nRoomEffectEnable);
    read(GetEnvironment(&value), &p->m_nEnvironment);
    read(GetEnvironmentSize(&value), &p->m_nEnvironmentSize);
    GetEQEnable(&p->m_nEQEnable);
    GetEQMode(&p->m_nEQMode);
    GetEQBands(p->m_nEQBands);
    GetKaraokeEnable(&p->m_nKaraokeEnable);
    GetMicEffectEnable(&p->m_nMicEffectEnable);
    GetMicEchoLevel(&p->m_nMicEchoLevel);
    GetMicEffectGain(&p->m_nMicEffectGain);
    GetMagicVoiceType(&p->m_nMagicVoiceType);
    read(GetDolbyHeadphoneEnable(&value), &p->m_nDolbyHeadphoneEnable);
    GetDolbyHeadphoneRoom(&p->m_nDolbyHeadphoneRoom);
    read(GetKernLibHeadphoneEnable(&value), &p->m_nKernLibHeadphoneEnable);
    GetKernLibHeadphoneMode(&p->m_nKernLibHeadphoneMode);
    read(GetNeoPCEnable(&value), &p->m_nNeoPCEnable);
    read(GetNeoPCMode(&value), &p->m_nNeoPCMode);
    GetNeoPCCenterGain(&p->m_fNeoPCCenterGain);
    read(GetNeoPCDimension(&value), &p->m_nNeoPCDimension);
    read(GetPrologicIIxEnable(&value), &p->m_nPLIIxEnable);
    read(GetPrologicIIxMode(&value), &p->m_nPLIIxMode);
    DWORD dimension = 0, width = 0, panorama = 0;
    // The three values come from one call and are stored together or not at all.
    if (GetPrologicIIxParams(&dimension, &width, &panorama)) {
        p->m_nPLIIxDimension = static_cast<int>(dimension);
        p->m_nPLIIxCenterWidth = static_cast<int>(width);
        p->m_nPLIIxPanorama = static_cast<int>(panorama);
    }
    read(GetDVSEnable(&value), &p->m_nDVSEnable);
    read(GetDVSMode(&value), &p->m_nDVSMode);
    read(GetKernLibVirtualSpeakerEnable(&value), &p->m_nKernLibVirtualSpeakerEnable);
    read(GetKernLibVirtualSpeakerMode(&value), &p->m_nKernLibVirtualSpeakerMode);
    GetFlexBassEnable(&p->m_nFlexBassEnable);
    BOOL bLast = FALSE;
    for (int i = 0; i < 8; ++i) {
        // Overwritten on each pass, so after the loop it holds the result for channel 7.
        bLast = GetChannelLevel(i, &p->m_nChannelLevels[i]);
    }
    // Bracketing the reads this way catches a card lost midway: the first call gives TRUE, channel
    // 7 gives FALSE, and SaveParamsFile then leaves the user's file alone.
    return bFirst && bLast;
}

BOOL CDriverInstance2::ApplyDeviceParams(CDeviceParameters* p) {
    SetVirtualSpeakerEnable(p->m_nVirtualSpeakerEnable);
    SetHeadPosition(p->m_fHeadX, p->m_fHeadY, p->m_fHeadZ);
    SetVirtualSpeakerEnable(p->m_nVirtualSpeakerEnable);
    // Positions are sent only while the virtual speaker is on.
    if (p->m_nVirtualSpeakerEnable != 0) {
        for (int i = 0; i < 8; ++i) {
            // Changes the caller's snapshot too, so that it matches what is sent: a stored height
            // of 0.3 becomes 0.05.
            p->m_fSpeakerY[i] = 0.05f;
            SetSpeakerPosition(i, p->m_fSpeakerX[i], 0.05f, p->m_fSpeakerZ[i]);
        }
    }
    SetRoomEffectEnable(p->m_nRoomEffectEnable);
    SetEnvironment(p->m_nEnvironment);
    SetEnvironmentSize(p->m_nEnvironmentSize);
    SetEQEnable(p->m_nEQEnable);
    SetEQMode(p->m_nEQMode);
    SetEQBands(p->m_nEQBands);
    SetMicEffectEnable(p->m_nMicEffectEnable);
    SetMicEchoLevel(p->m_nMicEchoLevel);
    SetMicEffectGain(p->m_nMicEffectGain);
    SetMagicVoiceType(p->m_nMagicVoiceType);
    SetKaraokeEnable(p->m_nKaraokeEnable);
    SetDolbyHeadphoneEnable(p->m_nDolbyHeadphoneEnable);
    SetDolbyHeadphoneRoom(p->m_nDolbyHeadphoneRoom);
    SetKernLibHeadphoneEnable(p->m_nKernLibHeadphoneEnable);
    SetKernLibHeadphoneMode(p->m_nKernLibHeadphoneMode);
    SetNeoPCEnable(p->m_nNeoPCEnable);
    SetNeoPCMode(p->m_nNeoPCMode);
    SetNeoPCCenterGain(p->m_fNeoPCCenterGain);
    SetNeoPCDimension(p->m_nNeoPCDimension);
    SetPrologicIIxEnable(p->m_nPLIIxEnable);
    SetPrologicIIxMode(p->m_nPLIIxMode);
    SetPrologicIIxParams(p->m_nPLIIxDimension, p->m_nPLIIxCenterWidth, p->m_nPLIIxPanorama);
    SetDVSEnable(p->m_nDVSEnable);
    SetDVSMode(p->m_nDVSMode);
    SetKernLibVirtualSpeakerEnable(p->m_nKernLibVirtualSpeakerEnable);
    SetKernLibVirtualSpeakerMode(p->m_nKernLibVirtualSpeakerMode);
    // The result is that of this last call alone; failures of the earlier setters do not show in
    // it.
    return SetFlexBassEnable(p->m_nFlexBassEnable);
}
