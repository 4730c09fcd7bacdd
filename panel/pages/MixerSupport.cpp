/*
 * Reads and writes volume, balance, mute, monitoring and the record selection by two routes: the
 * Windows mixer API before Vista, endpoint handles through CVDeckFunc from Vista on. The free
 * functions start from an open mixer handle, find a destination by component type, then a source
 * by line ID, then a control, and exchange its values. CMixerSupport keeps the results of its
 * scans in parallel tables, one index standing for the same line or endpoint in each. The tables
 * have to be filled by Open or ScanVistaEndpoints before the index-based methods can answer;
 * GetInstance does this on first use.
 */
#include "MixerSupport.h"

#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "VDeckFunc.h"

#include <win/mixer.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const DWORD kSpeakers = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
const DWORD kWaveIn = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
// Or'ed into the line and control calls so that the object is read as an open mixer handle.
// Without it the API would take the same value for a device number.
const DWORD kHandleFlag = MIXER_OBJECTF_HMIXER;
const int kFormFactorMicrophone = 4;
const int kFormFactorUnknown = 10;

// Owns the one instance; null until the first GetInstance and again after DeleteInstance.
std::unique_ptr<CMixerSupport> g_pMixerSupport;

HMIXEROBJ Object(HMIXER hmx) {
    return reinterpret_cast<HMIXEROBJ>(hmx);
}

CString Wide(const char* text) {
    return AnsiToCString(text);
}

// The queries use the ANSI structures while the rest of the code passes MIXERLINEW, so each field
// is carried over singly; the text arrays differ in element size and rule out a block copy.
// lstrcpynW counts the terminator in its limit, so an overlong name is cut but still terminated.
void ToWide(const MIXERLINEA& a, MIXERLINEW* w) {
    *w = MIXERLINEW{};
    w->cbStruct = sizeof(MIXERLINEW);
    w->dwDestination = a.dwDestination;
    w->dwSource = a.dwSource;
    w->dwLineID = a.dwLineID;
    w->fdwLine = a.fdwLine;
    w->dwUser = a.dwUser;
    w->dwComponentType = a.dwComponentType;
    w->cChannels = a.cChannels;
    w->cConnections = a.cConnections;
    w->cControls = a.cControls;
    lstrcpynW(w->szShortName, Wide(a.szShortName), MIXER_SHORT_NAME_CHARS);
    lstrcpynW(w->szName, Wide(a.szName), MIXER_LONG_NAME_CHARS);
    w->Target.dwType = a.Target.dwType;
    w->Target.dwDeviceID = a.Target.dwDeviceID;
    w->Target.wMid = a.Target.wMid;
    w->Target.wPid = a.Target.wPid;
    w->Target.vDriverVersion = a.Target.vDriverVersion;
    lstrcpynW(w->Target.szPname, Wide(a.Target.szPname), MAXPNAMELEN);
}

// The caller fills in the fields the query selects by: dwDestination for a destination,
// dwDestination and dwSource for a source. Only cbStruct is set here, since the API checks it
// before it writes to the structure.
BOOL GetLineInfo(HMIXER hmx, MIXERLINEA* pLine, DWORD fdwInfo) {
    pLine->cbStruct = sizeof(MIXERLINEA);
    return win::mixerGetLineInfoA(Object(hmx), pLine, fdwInfo | kHandleFlag) == MMSYSERR_NOERROR;
}

// The first destination of the type whose line can be read.
BOOL FindDestination(HMIXER hmx, DWORD dwDstType, MIXERLINEA* pLine) {
    // mixerGetDevCaps takes a device number or an open handle in the same parameter. A null handle
    // would therefore read as device 0, which is why it is refused first.
    MIXERCAPSA caps{};
    if (hmx == nullptr ||
        win::mixerGetDevCapsA(reinterpret_cast<UINT_PTR>(hmx), &caps, sizeof caps) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    for (DWORD d = 0; d < caps.cDestinations; ++d) {
        MIXERLINEA line{};
        line.dwDestination = d;
        if (GetLineInfo(hmx, &line, MIXER_GETLINEINFOF_DESTINATION) && line.dwComponentType == dwDstType) {
            *pLine = line;
            return TRUE;
        }
    }
    return FALSE;
}

// Sources are addressed by position but identified by line ID, so the sources of the destination
// are queried in turn until the ID matches. *pSource is written only on success.
BOOL FindSource(HMIXER hmx, DWORD dwDstType, DWORD dwLineId, MIXERLINEA* pSource) {
    MIXERLINEA destination{};
    if (!FindDestination(hmx, dwDstType, &destination)) {
        return FALSE;
    }
    for (DWORD s = 0; s < destination.cConnections; ++s) {
        MIXERLINEA line{};
        line.dwDestination = destination.dwDestination;
        line.dwSource = s;
        if (GetLineInfo(hmx, &line, MIXER_GETLINEINFOF_SOURCE) && line.dwLineID == dwLineId) {
            *pSource = line;
            return TRUE;
        }
    }
    return FALSE;
}

// Asks for a single control, so pControl needs room for just one. FALSE also covers a line that
// has no control of this type.
BOOL GetControlByType(HMIXER hmx, DWORD dwLineId, DWORD dwType, MIXERCONTROLA* pControl) {
    MIXERLINECONTROLSA controls{};
    controls.cbStruct = sizeof controls;
    controls.dwLineID = dwLineId;
    controls.dwControlType = dwType;
    controls.cControls = 1;
    controls.cbmxctrl = sizeof(MIXERCONTROLA);
    controls.pamxctrl = pControl;
    return win::mixerGetLineControlsA(Object(hmx), &controls, MIXER_GETLINECONTROLSF_ONEBYTYPE | kHandleFlag) ==
           MMSYSERR_NOERROR;
}

// The query for all controls needs cControls to be the line's own count, so line must come from a
// successful line query. A failure gives an empty vector, and the callers' loops then find
// nothing.
std::vector<MIXERCONTROLA> GetAllControls(HMIXER hmx, const MIXERLINEW& line) {
    std::vector<MIXERCONTROLA> all(line.cControls);
    if (all.empty()) {
        return all;
    }
    MIXERLINECONTROLSA controls{};
    controls.cbStruct = sizeof controls;
    controls.dwLineID = line.dwLineID;
    controls.cControls = line.cControls;
    controls.cbmxctrl = sizeof(MIXERCONTROLA);
    controls.pamxctrl = all.data();
    if (win::mixerGetLineControlsA(Object(hmx), &controls, MIXER_GETLINECONTROLSF_ALL | kHandleFlag) !=
        MMSYSERR_NOERROR) {
        all.clear();
    }
    return all;
}

BOOL IsMonitoringControl(const MIXERCONTROLA& control) {
    return IsSameTextNoCase(Wide(control.szName), L"Monitoring");
}

// The element type T sets cbDetails, so it must be the structure that the control or the query
// expects. values must hold cChannels elements, times cItems for a control with multiple items.
// fdwQuery matters for reads only; a write always sends values.
template <class T>
BOOL ExchangeDetails(HMIXER hmx, DWORD dwControlId, DWORD cChannels, DWORD cItems, T* values, BOOL bSet,
                     DWORD fdwQuery = MIXER_GETCONTROLDETAILSF_VALUE) {
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof details;
    details.dwControlID = dwControlId;
    details.cChannels = cChannels;
    details.cMultipleItems = cItems;
    details.cbDetails = sizeof(T);
    details.paDetails = values;
    const MMRESULT result =
        bSet ? win::mixerSetControlDetails(Object(hmx), &details, MIXER_SETCONTROLDETAILSF_VALUE | kHandleFlag)
             : win::mixerGetControlDetailsA(Object(hmx), &details, fdwQuery | kHandleFlag);
    return result == MMSYSERR_NOERROR;
}

// One uniform value of the control.
BOOL AccessUniform(HMIXER hmx, DWORD dwControlId, BOOL bSet, int* pnValue) {
    // Passing one channel makes the mixer treat all channels of the control as one. For a read the
    // value starts at 0, and *pnValue is replaced only once the call has succeeded.
    MIXERCONTROLDETAILS_UNSIGNED value{static_cast<DWORD>(bSet ? *pnValue : 0)};
    if (!ExchangeDetails(hmx, dwControlId, 1, 0, &value, bSet)) {
        return FALSE;
    }
    if (!bSet) {
        *pnValue = static_cast<int>(value.dwValue);
    }
    return TRUE;
}

BOOL ContainsNoCase(const CString& text, const wchar_t* word) {
    CString lower = text;
    lower.MakeLower();
    CString lowerWord = word;
    lowerWord.MakeLower();
    return lower.Find(lowerWord) >= 0;
}

BOOL StartsWithNoCase(const CString& text, const wchar_t* word) {
    const int n = static_cast<int>(wcslen(word));
    return text.GetLength() >= n && IsSameTextNoCase(text.Left(n), word);
}

}  // namespace

// ---------------------------------------------------------------- the mixer functions

BOOL MixerOpenDevice(HMIXER* phOut, HWND hCallback, LPCWSTR pszName) {
    *phOut = nullptr;
    const UINT count = win::mixerGetNumDevs();
    if (count == 0) {
        return FALSE;
    }
    const CString name = pszName != nullptr ? pszName : L"";
    UINT chosen = 0;
    BOOL found = FALSE;
    // The search ends at the first match. With an empty name that is the first device whose
    // capabilities can be read; if nothing matches, chosen stays 0 and the first device is opened.
    for (UINT i = 0; i < count && !found; ++i) {
        MIXERCAPSA caps{};
        if (win::mixerGetDevCapsA(i, &caps, sizeof caps) != MMSYSERR_NOERROR) {
            continue;
        }
        const CString device = Wide(caps.szPname);
        if (name.IsEmpty()) {
            found = TRUE;
        } else if (name.GetLength() <= 32) {
            found = device.CompareNoCase(name) == 0;
        } else {
            // The system cuts a device name to 31 characters.
            found = device == name.Left(device.GetLength());
        }
        chosen = found ? i : chosen;
    }
    // With a window given, the mixer sends its line and control change messages to that window for
    // as long as the handle is open.
    const DWORD flags = hCallback != nullptr ? CALLBACK_WINDOW : CALLBACK_NULL;
    return win::mixerOpen(phOut, chosen, reinterpret_cast<DWORD_PTR>(hCallback), 0, flags | MIXER_OBJECTF_MIXER) ==
           MMSYSERR_NOERROR;
}

// The handle is cleared after closing, so a second call on the same variable does nothing and
// still returns TRUE. FALSE means only that ph itself was null.
BOOL MixerCloseDevice(HMIXER* ph) {
    if (ph == nullptr) {
        return FALSE;
    }
    if (*ph != nullptr) {
        win::mixerClose(*ph);
        *ph = nullptr;
    }
    return TRUE;
}

BOOL MixerGetSourceCount(HMIXER hmx, DWORD dwDstType, int* pnCount) {
    MIXERLINEA destination{};
    if (!FindDestination(hmx, dwDstType, &destination)) {
        *pnCount = 0;
        return FALSE;
    }
    *pnCount = static_cast<int>(destination.cConnections);
    return TRUE;
}

// Entry s of each array belongs to source number s. A source that cannot be read is skipped
// without closing the gap, so its entries keep what the caller put there; the arrays should be
// initialised and hold at least nMax entries. types may be null, and a negative nMax counts as 0.
BOOL MixerEnumSourceLines(HMIXER hmx, DWORD dwDstType, int nMax, CString* names, DWORD* ids, DWORD* types) {
    MIXERLINEA destination{};
    if (names == nullptr || ids == nullptr || !FindDestination(hmx, dwDstType, &destination)) {
        return FALSE;
    }
    const DWORD n = std::min<DWORD>(static_cast<DWORD>(std::max(nMax, 0)), destination.cConnections);
    for (DWORD s = 0; s < n; ++s) {
        MIXERLINEA line{};
        line.dwDestination = destination.dwDestination;
        line.dwSource = s;
        if (!GetLineInfo(hmx, &line, MIXER_GETLINEINFOF_SOURCE)) {
            continue;
        }
        names[s] = Wide(line.szShortName);
        ids[s] = line.dwLineID;
        if (types != nullptr) {
            types[s] = line.dwComponentType;
        }
    }
    return TRUE;
}

BOOL MixerGetSourceLineInfo(HMIXER hmx, DWORD dwDstType, DWORD dwLineId, MIXERLINEW* pLine) {
    MIXERLINEA source{};
    if (!FindSource(hmx, dwDstType, dwLineId, &source)) {
        return FALSE;
    }
    ToWide(source, pLine);
    return TRUE;
}

// Balance runs from 0 (left) over 50 (centre) to 100 (right). The favoured channel gets the full
// volume and the other is scaled down: volume 1000 with balance 25 gives 1000 and 500, with
// balance 75 it gives 500 and 1000, and with 50 both get 1000.
void MixerBalanceToChannels(int nVolume, int nBalance, DWORD* pdwLeft, DWORD* pdwRight) {
    if (nBalance < 50) {
        *pdwLeft = static_cast<DWORD>(nVolume);
        *pdwRight = static_cast<DWORD>(static_cast<double>(nVolume) * nBalance / 50);
    } else {
        *pdwLeft = static_cast<DWORD>((2 - nBalance / 50.0) * nVolume);
        *pdwRight = static_cast<DWORD>(nVolume);
    }
}

// The inverse of MixerBalanceToChannels: the louder channel is the volume and the ratio of the two
// gives the balance. Channels 500 and 1000 give volume 1000 and balance (2 - 0.5) * 50 = 75. Two
// silent channels hold no ratio, so they read as centred, which also avoids dividing by zero.
void MixerChannelsToBalance(DWORD dwLeft, DWORD dwRight, int* pnVolume, int* pnBalance) {
    // The half makes up for the fraction cut off when the channel was written. Volume 65535 with
    // balance 33 stores 43253 on the right, which comes back as 32.9999 and would be cut to 32. In
    // the other branch a cut left channel pushes the result slightly up, so plain truncation is
    // enough there.
    if (dwLeft > dwRight) {
        *pnVolume = static_cast<int>(dwLeft);
        *pnBalance = static_cast<int>(static_cast<double>(dwRight) / dwLeft * 50 + 0.5);
    } else if (dwRight > 0) {
        *pnVolume = static_cast<int>(dwRight);
        *pnBalance = static_cast<int>((2 - static_cast<double>(dwLeft) / dwRight) * 50);
    } else {
        *pnVolume = static_cast<int>(dwLeft);
        *pnBalance = 50;
    }
}

// Of line only the ID and the channel count are used. A mono line has no balance: a write ignores
// *pnBalance and a read sets it to -1, so callers can tell it from a real position. If the read
// fails, both outputs stay as they were.
BOOL MixerAccessLineVolume(HMIXER hmx, const MIXERLINEW& line, BOOL bSet, int* pnVolume, int* pnBalance) {
    MIXERCONTROLA control{};
    if (!GetControlByType(hmx, line.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME, &control)) {
        return FALSE;
    }
    // At least one channel, so that values[0] exists even for a line that reports none.
    const DWORD channels = std::max<DWORD>(line.cChannels, 1);
    std::vector<MIXERCONTROLDETAILS_UNSIGNED> values(channels);
    if (bSet) {
        if (channels >= 2) {
            MixerBalanceToChannels(*pnVolume, *pnBalance, &values[0].dwValue, &values[1].dwValue);
        } else {
            values[0].dwValue = static_cast<DWORD>(*pnVolume);
        }
        return ExchangeDetails(hmx, control.dwControlID, channels, 0, values.data(), TRUE);
    }
    if (!ExchangeDetails(hmx, control.dwControlID, channels, 0, values.data(), FALSE)) {
        return FALSE;
    }
    if (channels >= 2) {
        MixerChannelsToBalance(values[0].dwValue, values[1].dwValue, pnVolume, pnBalance);
    } else {
        *pnVolume = static_cast<int>(values[0].dwValue);
        *pnBalance = -1;
    }
    return TRUE;
}

BOOL MixerAccessLineMute(HMIXER hmx, const MIXERLINEW& line, BOOL bSet, int* pnMute) {
    MIXERCONTROLA control{};
    return GetControlByType(hmx, line.dwLineID, MIXERCONTROL_CONTROLTYPE_MUTE, &control) &&
           AccessUniform(hmx, control.dwControlID, bSet, pnMute);
}

// The monitoring switch is recognised by its name, without regard to case, and not by its control
// type. FALSE means that the line has no such control or that the exchange failed; ScanRecordLines
// uses this to learn which lines can be monitored.
BOOL MixerAccessMonitoring(HMIXER hmx, const MIXERLINEW& line, BOOL bSet, int* pnValue) {
    for (const MIXERCONTROLA& control : GetAllControls(hmx, line)) {
        if (IsMonitoringControl(control)) {
            return AccessUniform(hmx, control.dwControlID, bSet, pnValue);
        }
    }
    return FALSE;
}

// Volume, mute, multiplexer and monitoring do not count as advanced; one control of another kind
// is enough for TRUE. A line whose controls cannot be read counts as having none.
BOOL MixerHasAdvancedControls(HMIXER hmx, const MIXERLINEW& line) {
    for (const MIXERCONTROLA& control : GetAllControls(hmx, line)) {
        switch (control.dwControlType) {
        case MIXERCONTROL_CONTROLTYPE_MUTE:
        case MIXERCONTROL_CONTROLTYPE_VOLUME:
        case MIXERCONTROL_CONTROLTYPE_MUX:
            break;
        default:
            if (!IsMonitoringControl(control)) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

// The master controls sit on the speaker destination line itself, not on one of its sources. Once
// converted, that line can go through the same code as a source line.
BOOL MixerAccessMasterVolume(HMIXER hmx, BOOL bSet, int* pnVolume, int* pnBalance) {
    MIXERLINEA destination{};
    MIXERLINEW line{};
    if (!FindDestination(hmx, kSpeakers, &destination)) {
        return FALSE;
    }
    ToWide(destination, &line);
    return MixerAccessLineVolume(hmx, line, bSet, pnVolume, pnBalance);
}

BOOL MixerAccessMasterMute(HMIXER hmx, BOOL bSet, int* pnMute) {
    MIXERLINEA destination{};
    MIXERLINEW line{};
    if (!FindDestination(hmx, kSpeakers, &destination)) {
        return FALSE;
    }
    ToWide(destination, &line);
    return MixerAccessLineMute(hmx, line, bSet, pnMute);
}

// The line is looked up again by its ID on each call, because the volume access needs its current
// channel count as well as the ID.
BOOL MixerAccessSourceVolume(HMIXER hmx, DWORD dwDstType, BOOL bSet, DWORD dwLineId, int* pnVolume, int* pnBalance) {
    MIXERLINEW line{};
    return MixerGetSourceLineInfo(hmx, dwDstType, dwLineId, &line) &&
           MixerAccessLineVolume(hmx, line, bSet, pnVolume, pnBalance);
}

// Searches the playback sources only; the ID of a recording source is not found here and gives
// FALSE.
BOOL MixerAccessSourceMute(HMIXER hmx, BOOL bSet, DWORD dwLineId, int* pnMute) {
    MIXERLINEW line{};
    return MixerGetSourceLineInfo(hmx, kSpeakers, dwLineId, &line) && MixerAccessLineMute(hmx, line, bSet, pnMute);
}

// Reads or sets which source the recording multiplexer selects, as a line ID. The result is TRUE
// on every path, so it says nothing about success: *pdwLineId is changed only when a read finds a
// selected item, and a reader should preset it.
BOOL MixerAccessRecordMux(HMIXER hmx, BOOL bSet, DWORD* pdwLineId) {
    MIXERCAPSA caps{};
    if (hmx == nullptr ||
        win::mixerGetDevCapsA(reinterpret_cast<UINT_PTR>(hmx), &caps, sizeof caps) != MMSYSERR_NOERROR) {
        return TRUE;
    }
    for (DWORD d = 0; d < caps.cDestinations; ++d) {
        MIXERLINEA destination{};
        destination.dwDestination = d;
        MIXERCONTROLA control{};
        if (!GetLineInfo(hmx, &destination, MIXER_GETLINEINFOF_DESTINATION) || destination.dwComponentType != kWaveIn ||
            !GetControlByType(hmx, destination.dwLineID, MIXERCONTROL_CONTROLTYPE_MUX, &control)) {
            continue;
        }
        // Sized from the control and the line, whatever their counts.
        const DWORD channels = std::max<DWORD>(destination.cChannels, 1);
        const DWORD items = control.cMultipleItems;
        // Never empty, even for a control that reports no items, so values[0] can be written
        // below.
        std::vector<MIXERCONTROLDETAILS_BOOLEAN> values(static_cast<size_t>(std::max<DWORD>(items, 1)) * channels);
        // With one connected source there is nothing to choose between: a write switches on the
        // first item without asking for the item list, and a read leaves *pdwLineId alone.
        if (destination.cConnections == 1) {
            if (bSet) {
                values[0].fValue = 1;
                ExchangeDetails(hmx, control.dwControlID, channels, items, values.data(), TRUE);
            }
            continue;
        }
        // For a multiplexer, the list text of each item carries in dwParam1 the line ID of the
        // source it selects. This ties item numbers to line IDs, so it has to be fetched before
        // selecting or reading.
        std::vector<MIXERCONTROLDETAILS_LISTTEXTA> texts(static_cast<size_t>(std::max<DWORD>(items, 1)) * channels);
        if (!ExchangeDetails(hmx, control.dwControlID, channels, items, texts.data(), FALSE,
                             MIXER_GETCONTROLDETAILSF_LISTTEXT)) {
            continue;
        }
        if (bSet) {
            for (DWORD k = 0; k < items; ++k) {
                values[k].fValue = texts[k].dwParam1 == *pdwLineId;
            }
            ExchangeDetails(hmx, control.dwControlID, channels, items, values.data(), TRUE);
            continue;
        }
        if (ExchangeDetails(hmx, control.dwControlID, channels, items, values.data(), FALSE)) {
            // The first item that is on decides, and its number is turned back into a line ID.
            for (DWORD k = 0; k < items; ++k) {
                if (values[k].fValue != 0) {
                    *pdwLineId = texts[k].dwParam1;
                    break;
                }
            }
        }
    }
    return TRUE;
}

// ---------------------------------------------------------------- labels

BOOL IsSameTextNoCase(CString a, CString b) {
    // Both strings were taken by value, so lowering them in place leaves the caller's text
    // unchanged.
    a.MakeLower();
    b.MakeLower();
    return a == b;
}

// Component types other than analog are shown whatever their name. An analog line must begin with
// one of the listed words, in any case: "Stereo Mix" is shown, "My Stereo" is not.
BOOL IsShownMixerSource(DWORD dwComponentType, CString name) {
    if (dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_ANALOG) {
        return TRUE;
    }
    for (const wchar_t* word : {L"Aux", L"Stereo", L"ALT", L"Front Mic"}) {
        if (StartsWithNoCase(name, word)) {
            return TRUE;
        }
    }
    return FALSE;
}

// The component type decides first, and the name only separates lines that share a type. A type
// not listed gives an empty label.
CString GetMixerSourceLabel(DWORD dwComponentType, CString name, BOOL bPlayback) {
    switch (dwComponentType) {
    case MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED:
        if (bPlayback) {
            return name;
        }
        // An unrecognised name is cut to five characters to keep the label short: "Digital"
        // becomes "Digit".
        return IsSameTextNoCase(name, L"Spdif in") ? CString(L"SPDIF In") : name.Left(5);
    case MIXERLINE_COMPONENTTYPE_SRC_DIGITAL:
        return bPlayback ? L"-" : L"SPDIF In";
    case MIXERLINE_COMPONENTTYPE_SRC_LINE:
        return L"Line In";
    case MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE:
        return !bPlayback && name.Find(L"Front Mic") >= 0 ? L"Front Mic" : L"MIC";
    case MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER:
        return bPlayback ? L"SW" : L"SW in";
    case MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC:
        return bPlayback ? L"CD" : L"CD In";
    case MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT:
        return L"Wave";
    case MIXERLINE_COMPONENTTYPE_SRC_ANALOG:
        if (bPlayback) {
            return L"-";
        }
        return name.Find(L"Stereo") >= 0 ? CString(L"Mix") : name.Left(12);
    default:
        return CString();
    }
}

// FALSE means that there is no fixed label for this form factor and name; *pOut is then left
// unchanged, so the caller can keep a text of its own there.
BOOL GetEndpointLabel(CString* pOut, int nFormFactor, CString name) {
    switch (nFormFactor) {
    case 1:
        *pOut = L"Speakers";
        return TRUE;
    case 2:
        *pOut = ContainsNoCase(name, L"CD") ? L"CD In" : L"Line In";
        return TRUE;
    case 3:
        *pOut = L"HP";
        return TRUE;
    case kFormFactorMicrophone:
        *pOut = name.Find(L"Front") >= 0 ? L"Front Mic" : L"MIC";
        return TRUE;
    case 5:
        *pOut = L"Headset";
        return TRUE;
    case 6:
        *pOut = L"Handset";
        return TRUE;
    case 7:
        *pOut = L"Digital";
        return TRUE;
    case 8:
        *pOut = L"SPDIF In";
        return TRUE;
    case 9:
        *pOut = L"HDMI";
        return TRUE;
    case kFormFactorUnknown: {
        const struct {
            const wchar_t* word;
            const wchar_t* label;
        } words[] = {{L"ALT", L"ALT"}, {L"Stereo", L"Mix"}, {L"Aux", L"Aux"}, {L"CD", L"CD In"}};
        // The order of the table decides when a name contains several of the words: "Stereo CD"
        // gives "Mix", because "Stereo" is tried before "CD".
        for (const auto& w : words) {
            if (ContainsNoCase(name, w.word)) {
                *pOut = w.label;
                return TRUE;
            }
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// ---------------------------------------------------------------- CMixerSupport

CMixerSupport* CMixerSupport::GetInstance() {
    if (g_pMixerSupport == nullptr) {
        // The constructor is private, out of std::make_unique's reach.
        g_pMixerSupport.reset(new CMixerSupport);
        if (IsOSVistaOrLater()) {
            g_pMixerSupport->ScanVistaEndpoints();
        } else {
            g_pMixerSupport->Open(nullptr);
        }
        // Handlers registered at run time run before the static pointer is destroyed, so the
        // handles are closed first. A repeated DeleteInstance finds an empty pointer and does
        // nothing.
        std::atexit(&CMixerSupport::DeleteInstance);
    }
    return g_pMixerSupport.get();
}

void CMixerSupport::DeleteInstance() {
    g_pMixerSupport.reset();
}

CMixerSupport::~CMixerSupport() {
    MixerCloseDevice(&m_hMixer);
    // Walks the whole tables and not just the counted part: slots may be null in between, and a
    // rescan that found fewer endpoints leaves older handles beyond its count.
    for (VDECKHANDLE* handles : {m_hVistaPlayback, m_hVistaRecord}) {
        for (int i = 0; i < kMaxLines; ++i) {
            if (handles[i] != nullptr) {
                CVDeckFunc::s_VistaCloseAudioDeviceHandle(&handles[i]);
            }
        }
    }
}

// Can be called again, for instance to name a window for the change messages: the old handle is
// closed first and both line tables are rebuilt from the new one. The result tells whether the
// mixer was opened, not whether the scans found lines.
BOOL CMixerSupport::Open(HWND hCallback) {
    if (IsOSVistaOrLater()) {
        return FALSE;
    }
    MixerCloseDevice(&m_hMixer);
    if (!MixerOpenDevice(&m_hMixer, hCallback, theApp.m_strMixerName)) {
        LXLOG(L"CMixerSupport::Open: no mixer named %s\n", theApp.m_strMixerName.GetString());
        return FALSE;
    }
    ScanPlaybackLines();
    ScanRecordLines();
    return TRUE;
}

// Returns the number of lines kept, or -1 when the destination is missing, so that a destination
// without shown lines can be told apart. The output arrays must have room for kMaxLines entries.
int CMixerSupport::ScanLines(DWORD dwDstType, BOOL bPlayback, DWORD* ids, DWORD* types, CString* names,
                             CString* labels) {
    int n = 0;
    if (!MixerGetSourceCount(m_hMixer, dwDstType, &n)) {
        return -1;
    }
    n = std::min(n, kMaxLines);
    CString foundNames[kMaxLines];
    DWORD foundIds[kMaxLines] = {};
    DWORD foundTypes[kMaxLines] = {};
    MixerEnumSourceLines(m_hMixer, dwDstType, n, foundNames, foundIds, foundTypes);
    int kept = 0;
    // Hidden lines are closed up: if source 1 of 0 to 2 is hidden, sources 0 and 2 land in entries
    // 0 and 1. An index into the tables is therefore not a source number; the line ID in the same
    // entry identifies the line.
    for (int i = 0; i < n; ++i) {
        if (!IsShownMixerSource(foundTypes[i], foundNames[i])) {
            continue;
        }
        ids[kept] = foundIds[i];
        types[kept] = foundTypes[i];
        names[kept] = foundNames[i];
        labels[kept] = GetMixerSourceLabel(foundTypes[i], foundNames[i], bPlayback);
        ++kept;
    }
    return kept;
}

BOOL CMixerSupport::ScanPlaybackLines() {
    // Cleared before the scan, so that a failed scan reports no lines instead of the previous
    // ones.
    m_nPlaybackCount = 0;
    const int kept =
        ScanLines(kSpeakers, TRUE, m_dwPlaybackLineId, m_dwPlaybackType, m_strPlaybackName, m_strPlaybackLabel);
    if (kept < 0) {
        return FALSE;
    }
    m_nPlaybackCount = kept;
    return TRUE;
}

BOOL CMixerSupport::ScanRecordLines() {
    m_nRecordCount = 0;
    const int kept = ScanLines(kWaveIn, FALSE, m_dwRecordLineId, m_dwRecordType, m_strRecordName, m_strRecordLabel);
    if (kept < 0) {
        return FALSE;
    }
    for (int k = 0; k < kept; ++k) {
        // The first microphone without "Front" in its name becomes the microphone entry and later
        // ones do not replace it. For stereo mix the last matching analog line counts. Both
        // searches are case-sensitive.
        if (m_dwRecordType[k] == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
            if (m_strRecordName[k].Find(L"Front") < 0 && m_nMicIndex < 0) {
                m_nMicIndex = k;
            }
        } else if (m_dwRecordType[k] == MIXERLINE_COMPONENTTYPE_SRC_ANALOG && m_strRecordName[k].Find(L"Stereo") >= 0) {
            m_nStereoMixIndex = k;
        }
        MIXERLINEW line{};
        if (MixerGetSourceLineInfo(m_hMixer, kWaveIn, m_dwRecordLineId[k], &line)) {
            int value = 0;
            // m_bMonitoring says whether the line has a readable monitoring switch,
            // m_nMonitoringValue whether it is on. The second has a meaning only where the first
            // is TRUE.
            m_bMonitoring[k] = MixerAccessMonitoring(m_hMixer, line, FALSE, &value);
            if (m_bMonitoring[k]) {
                m_nMonitoringValue[k] = value;
            }
        }
    }
    m_nRecordCount = kept;
    return TRUE;
}

// Fills one direction's tables, with nFlow 1 for playback and 0 for recording. Slot i belongs to
// endpoint i of the library, without closing gaps, so *pnCount can include slots that hold no
// handle and users of the table must test for null.
BOOL CMixerSupport::ScanVistaDirection(int nFlow, int* pnCount, VDECKHANDLE* handles, int* formFactors, GUID* guids) {
    CString id;
    if (!ParseHardwareId(id)) {
        return FALSE;
    }
    char* text = CStringToAnsi(id);
    int n = 0;
    BOOL ok = CVDeckFunc::s_VistaGetNumberAudioDevices(nFlow, &n, text) != 0;
    if (ok) {
        // The tables hold 30 endpoints a direction; further ones are not kept.
        *pnCount = std::clamp(n, 0, kMaxLines);
        for (int i = 0; i < *pnCount; ++i) {
            VDECKHANDLE h = nullptr;
            if (!CVDeckFunc::s_VistaGetAudioDeviceHandleByIndex(&h, nFlow, i, text) || h == nullptr) {
                continue;
            }
            // A rescan replaces the handle of an earlier scan, which has to be closed before the
            // slot is overwritten or it could no longer be released.
            if (handles[i] != nullptr) {
                CVDeckFunc::s_VistaCloseAudioDeviceHandle(&handles[i]);
            }
            handles[i] = h;
            // Preset to 0, a value for which GetEndpointLabel has no label, in case the query does
            // not fill it in.
            DWORD formFactor = 0;
            CVDeckFunc::s_VistaQueryAudioDeviceInfo(h, VDECK_INFO_DEVICE_TYPE, &formFactor);
            formFactors[i] = static_cast<int>(formFactor);
            CVDeckFunc::s_VistaQueryAudioDeviceInfo(h, VDECK_INFO_GUID, &guids[i]);
        }
    }
    // CStringToAnsi hands over an array that is released here. The only earlier return comes
    // before the allocation, and a failing handle query continues the loop instead of returning.
    delete[] text;
    return ok;
}

BOOL CMixerSupport::ScanVistaPlaybackEndpoints() {
    if (!IsOSVistaOrLater()) {
        return FALSE;
    }
    return ScanVistaDirection(1, &m_nVistaPlaybackCount, m_hVistaPlayback, m_nVistaPlaybackFormFactor,
                              m_guidVistaPlayback);
}

BOOL CMixerSupport::ScanVistaRecordEndpoints() {
    if (!IsOSVistaOrLater() ||
        !ScanVistaDirection(0, &m_nVistaRecordCount, m_hVistaRecord, m_nVistaRecordFormFactor, m_guidVistaRecord)) {
        return FALSE;
    }
    for (int i = 0; i < m_nVistaRecordCount; ++i) {
        VDECKHANDLE h = m_hVistaRecord[i];
        if (h == nullptr) {
            continue;
        }
        // Unlike in ScanRecordLines, the last microphone endpoint wins. The indexes found here
        // count in the endpoint tables, not in the mixer line tables.
        if (m_nVistaRecordFormFactor[i] == kFormFactorMicrophone) {
            m_nMicIndex = i;
        } else if (m_nVistaRecordFormFactor[i] == kFormFactorUnknown) {
            char name[VDECK_NAME_BYTES] = {};
            CVDeckFunc::s_VistaQueryAudioDeviceInfo(h, VDECK_INFO_NAME, name);
            if (AnsiToCString(name).Find(L"Stereo") >= 0) {
                m_nStereoMixIndex = i;
            }
        }
        BOOL value = FALSE;
        // With FALSE as its second argument the call is used to read the state. Its result tells
        // whether the endpoint offers monitoring, and value whether it is on.
        m_bMonitoring[i] = CVDeckFunc::s_VistaSetAudioMonitor(h, FALSE, &value) != 0;
        if (m_bMonitoring[i]) {
            m_nMonitoringValue[i] = value;
        }
    }
    return TRUE;
}

BOOL CMixerSupport::ScanVistaEndpoints() {
    // Both results are stored before they are combined; joining the calls directly with && would
    // skip the recording scan whenever the playback scan failed.
    const BOOL playback = ScanVistaPlaybackEndpoints();
    const BOOL record = ScanVistaRecordEndpoints();
    return playback && record;
}

int CMixerSupport::GetRecordLineCount() const {
    return IsOSVistaOrLater() ? m_nVistaRecordCount : m_nRecordCount;
}

// Rereads the monitoring state of the record lines and returns TRUE if at least one is on. A line
// that cannot be read counts as off for the result but keeps its remembered value.
BOOL CMixerSupport::UpdateLineStates() {
    const int n = GetRecordLineCount();
    if (n <= 0) {
        return FALSE;
    }
    const BOOL vista = IsOSVistaOrLater();
    BOOL on = FALSE;
    // The loop does not stop at the first line that is on, since the remembered values of the
    // later ones must be refreshed too.
    for (int i = 0; i < n; ++i) {
        int v = 0;
        if (vista) {
            BOOL monitor = FALSE;
            if (m_bMonitoring[i] && CVDeckFunc::s_VistaSetAudioMonitor(m_hVistaRecord[i], FALSE, &monitor)) {
                v = monitor;
                m_nMonitoringValue[i] = v;
            }
        } else {
            MIXERLINEW line{};
            if (MixerGetSourceLineInfo(m_hMixer, kWaveIn, m_dwRecordLineId[i], &line) && m_bMonitoring[i] &&
                MixerAccessMonitoring(m_hMixer, line, FALSE, &v)) {
                m_nMonitoringValue[i] = v;
            }
        }
        on = on || v != 0;
    }
    return on;
}

// Translates the multiplexer's line ID into an index of the record table. FALSE also results when
// the selected line was left out of the table as hidden; *pnIndex is then not written.
BOOL CMixerSupport::GetRecordSourceIndex(int* pnIndex) {
    if (IsOSVistaOrLater()) {
        return FALSE;
    }
    DWORD lineId = 0;
    MixerAccessRecordMux(m_hMixer, FALSE, &lineId);
    for (int i = 0; i < m_nRecordCount; ++i) {
        if (m_dwRecordLineId[i] == lineId) {
            *pnIndex = i;
            return TRUE;
        }
    }
    return FALSE;
}

// nIndex counts in the record table, and the range check also rejects everything while that table
// is empty. TRUE means that the request was passed on to the multiplexer.
BOOL CMixerSupport::SetRecordSourceIndex(int nIndex) {
    if (IsOSVistaOrLater() || nIndex < 0 || nIndex >= m_nRecordCount) {
        return FALSE;
    }
    DWORD lineId = m_dwRecordLineId[nIndex];
    return MixerAccessRecordMux(m_hMixer, TRUE, &lineId);
}

// With bSet it selects the microphone entry and does not touch pbIsMic; otherwise it reports there
// whether that entry is selected. A negative m_nMicIndex means that no such entry is known, and
// neither is then attempted.
BOOL CMixerSupport::SelectMicRecord(BOOL bSet, BOOL* pbIsMic) {
    if (IsOSVistaOrLater() || m_nMicIndex < 0) {
        return FALSE;
    }
    if (bSet) {
        return SetRecordSourceIndex(m_nMicIndex);
    }
    int index = -1;
    *pbIsMic = GetRecordSourceIndex(&index) && index == m_nMicIndex;
    return TRUE;
}

// Goes by component type, so a front microphone counts as well, whereas SelectMicRecord accepts
// only the entry at m_nMicIndex. The order of the conditions matters: index can be used only after
// GetRecordSourceIndex has returned TRUE.
BOOL CMixerSupport::IsMicSelected() {
    int index = -1;
    return !IsOSVistaOrLater() && GetRecordSourceIndex(&index) &&
           m_dwRecordType[index] == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
}

// From Vista on, the default recording device takes the place of the multiplexer's selection. The
// comparison relies on FindDefaultDeviceIndex numbering the devices as the endpoint tables do.
BOOL CMixerSupport::IsStereoMixSelected() {
    int index = -1;
    if (IsOSVistaOrLater()) {
        return CVistaKaraoakeFunc::GetInstance()->FindDefaultDeviceIndex(&index) && index == m_nStereoMixIndex;
    }
    return GetRecordSourceIndex(&index) && index == m_nStereoMixIndex;
}

// Only stores or hands back a number; the selection of the device is neither read nor changed.
void CMixerSupport::AccessRememberedValue(int* pnValue, BOOL bSet) {
    if (bSet) {
        m_nLastRecordSource = *pnValue;
    } else {
        *pnValue = m_nLastRecordSource;
    }
}

// Before Vista the first call may create the CMixerSupport instance and so open and scan the
// mixer.
BOOL IsMicRecordSelected() {
    if (IsOSVistaOrLater()) {
        return CVistaKaraoakeFunc::GetInstance()->IsMicrophoneDefault();
    }
    return CMixerSupport::GetInstance()->IsMicSelected();
}
