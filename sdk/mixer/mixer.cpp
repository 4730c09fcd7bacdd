// The WinMM mixer routines over the card's mixers.
#include "mixer/mixer.h"

#include "mixer/preferred.h"

#include <win/mixer.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Reads and sets volumes, switches and the recording source through WinMM, working from a
// component type or line id down to one control. FindMixerLine turns a type into a line,
// FindControl picks a control on it, and ControlValues moves its DWORDs in the direction the write
// flag gives. Mute, on/off and loudness share AccessSwitch, and volumes with balance share
// AccessBalancedVolume. No state is kept between calls: the caller opens a handle with
// OpenMixerByName, passes it in and closes it with CloseMixerHandle, while
// SelectMicrophoneRecordSource does all of this itself. SetPreferredWaveDevice needs no handle,
// because it changes the user's registry preference through the preferred.h routines.
constexpr DWORD kLineScale = 25;
constexpr DWORD kRawScale = 65536;

// The control of a type on a line.
BOOL FindControl(HMIXER mixer, DWORD lineId, DWORD type, MIXERCONTROLA* control) {
    MIXERLINECONTROLSA query{};
    query.cbStruct = sizeof(query);
    query.dwLineID = lineId;
    query.dwControlType = type;
    // A query by type asks for one control, so the single MIXERCONTROLA behind `control` is all
    // the room the mixer needs. Its contents count only when the result is TRUE.
    query.cControls = 1;
    query.cbmxctrl = sizeof(MIXERCONTROLA);
    query.pamxctrl = control;
    return win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &query,
                                      MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) == MMSYSERR_NOERROR;
}

// The values of a control, one per channel (or per item).
BOOL ControlValues(HMIXER mixer, const MIXERCONTROLA& control, DWORD channels, DWORD items, BOOL write, DWORD* values) {
    // `values` must have room for `channels` DWORDs, or for `channels` times `items` when `items`
    // is not 0. Pass 0 items for a plain control and the control's cMultipleItems for a
    // multiplexer.
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(details);
    details.dwControlID = control.dwControlID;
    details.cChannels = channels;
    details.cMultipleItems = items;
    // Switch states and volume levels are both 32-bit details, so one DWORD array serves every
    // kind of control used here.
    details.cbDetails = sizeof(DWORD);
    details.paDetails = values;
    auto object = reinterpret_cast<HMIXEROBJ>(mixer);
    MMRESULT result = write ? win::mixerSetControlDetails(object, &details, MIXER_OBJECTF_HMIXER)
                            : win::mixerGetControlDetailsA(object, &details, MIXER_OBJECTF_HMIXER);
    return result == MMSYSERR_NOERROR;
}

// A one-value switch (mute, on/off, loudness) of a line.
BOOL AccessSwitch(HMIXER mixer, DWORD lineId, DWORD type, BOOL write, BOOL* value) {
    MIXERCONTROLA control{};
    if (value == nullptr || !FindControl(mixer, lineId, type, &control)) {
        return FALSE;
    }
    // A write turns any nonzero input into 1, so 5 is sent as 1. The same value is then stored
    // back, which leaves the caller with 0 or 1 after a write as well as after a read.
    DWORD v = write ? (*value != FALSE) : 0;
    // One channel here means a uniform setting: the mixer applies the single value to all channels
    // of the line, so a stereo line needs no second value.
    if (!ControlValues(mixer, control, 1, 0, write, &v)) {
        return FALSE;
    }
    *value = v != 0;
    return TRUE;
}

// A volume with balance on a line; values in the mixer's raw scale.
BOOL AccessBalancedVolume(HMIXER mixer, const MIXERLINEA& line, BOOL write, DWORD* value, LONG* balance) {
    MIXERCONTROLA control{};
    if (value == nullptr || balance == nullptr ||
        !FindControl(mixer, line.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME, &control)) {
        return FALSE;
    }
    // The channel count decides what `balance` means: with two values it is split or computed,
    // with one it is ignored on write and set to -1 on read.
    DWORD channels = line.cChannels >= 2 ? 2 : 1;
    DWORD v[2] = {};
    if (write) {
        if (channels == 1) {
            v[0] = *value;
        } else {
            VolumeFromBalance(*value, *balance, &v[0], &v[1]);
        }
        // On a write the caller's value and balance stay as they were; they are outputs only on a
        // read.
        return ControlValues(mixer, control, channels, 0, TRUE, v);
    }
    if (!ControlValues(mixer, control, channels, 0, FALSE, v)) {
        return FALSE;
    }
    if (channels == 1) {
        *value = v[0];
        *balance = -1;
    } else {
        BalanceFromVolume(v[0], v[1], value, balance);
    }
    return TRUE;
}

// The wave-in multiplexer with its items' source lines.
BOOL RecordMux(HMIXER mixer, MIXERCONTROLA* control, std::vector<MIXERCONTROLDETAILS_LISTTEXTA>* items) {
    MIXERLINEA waveIn{};
    // The order of these tests matters: the wave-in line supplies the id for the control lookup,
    // and only a control that was found has a usable item count. The zero check also guarantees
    // that `items` is not empty on success.
    if (!FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, 0, &waveIn) ||
        !FindControl(mixer, waveIn.dwLineID, MIXERCONTROL_CONTROLTYPE_MUX, control) || control->cMultipleItems == 0) {
        return FALSE;
    }
    // The mixer fills one entry per item, so the vector must be sized before its data pointer is
    // handed over. Entry i describes the same item as value i in SelectRecordSourceLine, and its
    // dwParam1 holds the item's source line id.
    items->resize(control->cMultipleItems);
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(details);
    details.dwControlID = control->dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = control->cMultipleItems;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTA);
    details.paDetails = items->data();
    return win::mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &details,
                                        MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_LISTTEXT) == MMSYSERR_NOERROR;
}

BOOL MicrophoneLine(HMIXER mixer, DWORD destinationType, MIXERLINEA* line) {
    // The destination picks which microphone line is meant. The one under the speakers and the one
    // under wave-in are separate lines with their own ids and controls, so an id from one side
    // must not be used on the other.
    return FindMixerLine(mixer, destinationType, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, line);
}

}  // namespace

BOOL OpenMixerByName(HMIXER* mixer, HWND callback, const char* name) {
    if (mixer == nullptr) {
        return FALSE;
    }
    UINT count = win::mixerGetNumDevs();
    if (count == 0) {
        return FALSE;
    }
    // Stays 0 unless a name matches, so an unknown name still opens a mixer instead of failing.
    UINT chosen = 0;
    if (name != nullptr && name[0] != '\0') {
        for (UINT i = 0; i < count; ++i) {
            MIXERCAPSA caps{};
            // The match is case-sensitive and accepts any part of the product name. A mixer whose
            // capabilities can't be read is passed over, and the lowest matching index wins.
            if (win::mixerGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR && std::strstr(caps.szPname, name)) {
                chosen = i;
                break;
            }
        }
    }
    // With a window given, WinMM posts its line-change and control-change messages there for as
    // long as the handle stays open.
    DWORD flags = callback != nullptr ? CALLBACK_WINDOW : 0;
    return win::mixerOpen(mixer, chosen, reinterpret_cast<DWORD_PTR>(callback), 0, flags | MIXER_OBJECTF_MIXER) ==
           MMSYSERR_NOERROR;
}

BOOL CloseMixerHandle(HMIXER* mixer) {
    // Clearing the handle after the close makes a second call harmless, and a null pointer or null
    // handle is accepted too.
    if (mixer != nullptr && *mixer != nullptr) {
        win::mixerClose(*mixer);
        *mixer = nullptr;
    }
    return TRUE;
}

BOOL FindMixerLine(HMIXER mixer, DWORD destinationType, DWORD sourceType, MIXERLINEA* line) {
    if (mixer == nullptr || line == nullptr) {
        return FALSE;
    }
    MIXERLINEA destination{};
    destination.cbStruct = sizeof(destination);
    // The component type is the search key of this first query; the reply overwrites the structure
    // with the full line, including the destination index and source count used below.
    destination.dwComponentType = destinationType;
    auto object = reinterpret_cast<HMIXEROBJ>(mixer);
    if (win::mixerGetLineInfoA(object, &destination, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) !=
        MMSYSERR_NOERROR) {
        return FALSE;
    }
    // 0 can serve as "no source wanted" because WinMM's source component types start well above
    // it.
    if (sourceType == 0) {
        *line = destination;
        return TRUE;
    }
    // Sources are numbered from 0 within their destination. The loop stops at the first match, so
    // a second source of the same type is not reachable here, and `line` is written only on
    // success.
    for (DWORD i = 0; i < destination.cConnections; ++i) {
        MIXERLINEA source{};
        source.cbStruct = sizeof(source);
        source.dwDestination = destination.dwDestination;
        source.dwSource = i;
        if (win::mixerGetLineInfoA(object, &source, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) !=
            MMSYSERR_NOERROR) {
            // A source that can't be read ends the search with FALSE, even if a later one would
            // have matched.
            return FALSE;
        }
        if (source.dwComponentType == sourceType) {
            *line = source;
            return TRUE;
        }
    }
    return FALSE;
}

void VolumeFromBalance(DWORD value, LONG balance, DWORD* left, DWORD* right) {
    // The louder side keeps the full value and the other is scaled down. With value 40000, balance
    // 75 gives left (2.0 - 1.5) * 40000 = 20000 and right 40000; balance 25 gives left 40000 and
    // right 20000; balance 50 gives 40000 on both.
    if (balance >= 50) {
        *left = static_cast<DWORD>((2.0 - balance / 50.0) * value);
        *right = value;
    } else {
        *left = value;
        *right = static_cast<DWORD>(static_cast<double>(value) * balance / 50.0);
    }
}

void BalanceFromVolume(DWORD left, DWORD right, DWORD* value, LONG* balance) {
    // The larger channel becomes the value. Left 40000 and right 20000 give 0.5 * 50 + 0.5 = 25.5,
    // cut to 25; left 20000 and right 40000 give (2.0 - 0.5) * 50 = 75. Equal nonzero channels
    // reach the last branch and give 50. The middle branch is reached only when both are 0, and
    // keeps the last one from dividing by zero.
    if (right < left) {
        *value = left;
        *balance = static_cast<LONG>(static_cast<double>(right) / left * 50.0 + 0.5);
    } else if (right == 0) {
        *value = left;
        *balance = 50;
    } else {
        *value = right;
        *balance = static_cast<LONG>((2.0 - static_cast<double>(left) / right) * 50.0);
    }
}

BOOL AccessMasterVolume(HMIXER mixer, BOOL write, DWORD* value, LONG* balance) {
    MIXERLINEA speakers{};
    // The value passes through in the control's raw scale, unlike AccessLineVolume, which converts
    // to 0-25.
    return FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 0, &speakers) &&
           AccessBalancedVolume(mixer, speakers, write, value, balance);
}

BOOL AccessMasterMute(HMIXER mixer, BOOL write, BOOL* mute) {
    MIXERLINEA speakers{};
    return FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 0, &speakers) &&
           AccessSwitch(mixer, speakers.dwLineID, MIXERCONTROL_CONTROLTYPE_MUTE, write, mute);
}

// 25 on the line scale is 65536, one past the control's maximum: it is
// clamped, and still reads back as 25.
BOOL AccessLineVolume(HMIXER mixer, DWORD destinationType, DWORD sourceType, BOOL write, DWORD* value, LONG* balance) {
    MIXERLINEA line{};
    if (value == nullptr || balance == nullptr || !FindMixerLine(mixer, destinationType, sourceType, &line)) {
        return FALSE;
    }
    DWORD raw = 0;
    if (write) {
        // Limiting the input to 25 first keeps the product within a DWORD. An input of 10 becomes
        // 10 * 65536 / 25 = 26214.
        raw = std::min<DWORD>(std::min(*value, kLineScale) * kRawScale / kLineScale, kRawScale - 1);
        return AccessBalancedVolume(mixer, line, TRUE, &raw, balance);
    }
    // Adding 0.5 below undoes the truncation made when writing: raw 26214 scales to just under 10,
    // and rounding brings back 10. The caller's value is left alone if the read fails.
    if (!AccessBalancedVolume(mixer, line, FALSE, &raw, balance)) {
        return FALSE;
    }
    *value = static_cast<DWORD>(static_cast<double>(raw) * kLineScale / kRawScale + 0.5);
    return TRUE;
}

BOOL AccessLineMute(HMIXER mixer, DWORD destinationType, DWORD sourceType, BOOL write, BOOL* mute) {
    MIXERLINEA line{};
    return FindMixerLine(mixer, destinationType, sourceType, &line) &&
           AccessSwitch(mixer, line.dwLineID, MIXERCONTROL_CONTROLTYPE_MUTE, write, mute);
}

BOOL AccessLineMuteById(HMIXER mixer, DWORD lineId, BOOL write, BOOL* mute) {
    MIXERLINEA speakers{};
    MIXERLINEA line{};
    line.cbStruct = sizeof(line);
    line.dwLineID = lineId;
    // The steps depend on each other from left to right: the lookup by id fills
    // line.dwDestination, which must equal the speakers' before the mute is touched. An id that
    // belongs to the recording side is therefore refused.
    return FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 0, &speakers) &&
           win::mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(mixer), &line,
                                  MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_LINEID) == MMSYSERR_NOERROR &&
           line.dwDestination == speakers.dwDestination &&
           AccessSwitch(mixer, lineId, MIXERCONTROL_CONTROLTYPE_MUTE, write, mute);
}

BOOL AccessMonitoring(HMIXER mixer, const MIXERLINEA* line, BOOL write, DWORD* value) {
    // `line` must already be filled for this same mixer, for example by FindMixerLine, since its
    // id and control count drive the query. A line without controls can't be queried for them and
    // fails here.
    if (mixer == nullptr || line == nullptr || value == nullptr || line->cControls == 0) {
        return FALSE;
    }
    std::vector<MIXERCONTROLA> controls(line->cControls);
    MIXERLINECONTROLSA query{};
    query.cbStruct = sizeof(query);
    query.dwLineID = line->dwLineID;
    // A request for all controls needs the line's exact count, and the array must hold that many
    // entries.
    query.cControls = line->cControls;
    query.cbmxctrl = sizeof(MIXERCONTROLA);
    query.pamxctrl = controls.data();
    if (win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &query,
                                   MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    for (const MIXERCONTROLA& control : controls) {
        // The control is recognised by its display name, ignoring case, because no control type is
        // used to identify it. The value goes through as it is, without the 0/1 conversion of
        // AccessSwitch.
        if (lstrcmpiA(control.szName, "Monitoring") == 0) {
            return ControlValues(mixer, control, 1, 0, write, value);
        }
    }
    return FALSE;
}

BOOL GetConnectionCount(HMIXER mixer, DWORD destinationType, DWORD* count) {
    MIXERLINEA destination{};
    if (count == nullptr || !FindMixerLine(mixer, destinationType, 0, &destination)) {
        return FALSE;
    }
    *count = destination.cConnections;
    return TRUE;
}

BOOL GetSourceLineInfo(HMIXER mixer, DWORD destinationType, DWORD index, char* shortName, DWORD* lineId,
                       DWORD* componentType) {
    MIXERLINEA destination{};
    // The index check comes last because cConnections is known only after the destination was
    // found. Valid indexes run from 0 to one less than GetConnectionCount reports.
    if (shortName == nullptr || lineId == nullptr || componentType == nullptr ||
        !FindMixerLine(mixer, destinationType, 0, &destination) || index >= destination.cConnections) {
        return FALSE;
    }
    MIXERLINEA source{};
    source.cbStruct = sizeof(source);
    source.dwDestination = destination.dwDestination;
    source.dwSource = index;
    if (win::mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(mixer), &source,
                               MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    // `shortName` must hold MIXER_SHORT_NAME_CHARS bytes, which includes the terminator.
    lstrcpynA(shortName, source.szShortName, MIXER_SHORT_NAME_CHARS);
    *lineId = source.dwLineID;
    *componentType = source.dwComponentType;
    return TRUE;
}

BOOL AccessMicSwitch(HMIXER mixer, BOOL write, BOOL* on) {
    MIXERLINEA mic{};
    // Works on the microphone's playback path, since the line is looked up under the speakers; the
    // recording source is handled by AccessRecordMicrophone.
    return MicrophoneLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &mic) &&
           AccessSwitch(mixer, mic.dwLineID, MIXERCONTROL_CONTROLTYPE_ONOFF, write, on);
}

BOOL AccessMicMute(HMIXER mixer, BOOL write, BOOL* mute) {
    MIXERLINEA mic{};
    return MicrophoneLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &mic) &&
           AccessSwitch(mixer, mic.dwLineID, MIXERCONTROL_CONTROLTYPE_MUTE, write, mute);
}

BOOL AccessMicBoost(HMIXER mixer, BOOL write, BOOL* boost) {
    MIXERLINEA mic{};
    // The boost is reached through the line's loudness control, so a card without one on its
    // microphone line makes this fail.
    return MicrophoneLine(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &mic) &&
           AccessSwitch(mixer, mic.dwLineID, MIXERCONTROL_CONTROLTYPE_LOUDNESS, write, boost);
}

BOOL AccessRecordingVolume(HMIXER mixer, DWORD lineId, BOOL write, DWORD* value) {
    MIXERLINEA waveIn{};
    if (value == nullptr || !FindMixerLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, 0, &waveIn)) {
        return FALSE;
    }
    MIXERLINEA source{};
    source.cbStruct = sizeof(source);
    source.dwLineID = lineId;
    MIXERCONTROLA control{};
    // The id is accepted only if its line feeds the wave-in destination, so a playback line's
    // volume can't be changed by mistake.
    if (win::mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(mixer), &source,
                               MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_LINEID) != MMSYSERR_NOERROR ||
        source.dwDestination != waveIn.dwDestination ||
        !FindControl(mixer, lineId, MIXERCONTROL_CONTROLTYPE_VOLUME, &control)) {
        return FALSE;
    }
    // The value is in the control's raw scale, and a write sets all channels alike, so any balance
    // on the source is lost.
    return ControlValues(mixer, control, 1, 0, write, value);
}

BOOL SelectRecordSourceLine(HMIXER mixer, BOOL write, DWORD* lineId) {
    MIXERCONTROLA control{};
    std::vector<MIXERCONTROLDETAILS_LISTTEXTA> items;
    if (lineId == nullptr || !RecordMux(mixer, &control, &items)) {
        return FALSE;
    }
    // One flag per item, all starting at 0, so a write states the whole selection and clears the
    // previous source.
    std::vector<DWORD> selected(items.size());
    if (write) {
        // With a single item there is nothing to choose: it is selected without comparing
        // `lineId`.
        if (items.size() == 1) {
            selected[0] = 1;
        } else {
            auto target =
                std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.dwParam1 == *lineId; });
            if (target == items.end()) {
                return FALSE;
            }
            // The flag's position is the item's position in the list: for the second of three
            // items the mixer receives 0, 1, 0.
            selected[target - items.begin()] = 1;
        }
        return ControlValues(mixer, control, 1, control.cMultipleItems, TRUE, selected.data());
    }
    if (!ControlValues(mixer, control, 1, control.cMultipleItems, FALSE, selected.data())) {
        return FALSE;
    }
    // The first set flag decides. If none is set, the result is FALSE and `lineId` keeps its old
    // content.
    for (size_t i = 0; i < items.size(); ++i) {
        if (selected[i] != 0) {
            *lineId = items[i].dwParam1;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL AccessRecordMicrophone(HMIXER mixer, BOOL write) {
    MIXERLINEA mic{};
    if (!MicrophoneLine(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, &mic)) {
        return FALSE;
    }
    DWORD lineId = mic.dwLineID;
    if (write) {
        return SelectRecordSourceLine(mixer, TRUE, &lineId);
    }
    DWORD current = 0;
    // FALSE can mean either that another source is selected or that the read failed;
    // SelectMicrophoneRecordSource answers both by trying the write.
    return SelectRecordSourceLine(mixer, FALSE, &current) && current == mic.dwLineID;
}

// Selects the microphone's line (by its component type, not a fixed id)
// only when another source is selected.
BOOL SelectMicrophoneRecordSource() {
    HMIXER mixer = nullptr;
    if (!OpenMixerByName(&mixer, nullptr, nullptr)) {
        return FALSE;
    }
    // The write runs only if the read returned FALSE. The result is held in `ok` so that the
    // handle is closed on success and failure alike.
    BOOL ok = AccessRecordMicrophone(mixer, FALSE) || AccessRecordMicrophone(mixer, TRUE);
    CloseMixerHandle(&mixer);
    return ok;
}

BOOL SetPreferredWaveDevice(UINT index, BOOL restore, BOOL playback) {
    // The count is tested before the index, so with fewer than two mixers even an index out of
    // range gives TRUE.
    UINT count = win::mixerGetNumDevs();
    if (count < 2) {
        return TRUE;
    }
    MIXERCAPSA caps{};
    if (index >= count || win::mixerGetDevCapsA(index, &caps, sizeof(caps)) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    char name[MAXPNAMELEN + 1] = {};
    lstrcpynA(name, caps.szPname, sizeof(name));
    // AccessPreferredDevice copies a full 260 bytes on a successful read, whatever the name's
    // length, so this buffer must not be made smaller.
    char current[260] = {};
    // A failed read of the playback value may mean that the key is missing. It has to exist before
    // the calls below, which only open it; a newly created key gets this mixer's name for both
    // directions.
    if (!AccessPreferredDevice(FALSE, TRUE, current)) {
        EnsureSoundMapperKey(name, name);
        UpdatePreferredDeviceCount();
    }
    if (!restore) {
        return AccessPreferredDevice(TRUE, playback, name);
    }
    if (!AccessPreferredDevice(FALSE, playback, current)) {
        return FALSE;
    }
    // The lowest-indexed other mixer; none moves when another one is preferred already.
    char candidate[MAXPNAMELEN + 1] = {};
    // Counting down lets each lower index overwrite the candidate. With three mixers and index 1
    // preferred, mixer 2 is stored, 1 is skipped by name, and mixer 0 replaces 2. A preferred name
    // that matches no mixer also ends in the candidate being written.
    for (UINT i = count; i-- > 0;) {
        if (win::mixerGetDevCapsA(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR || lstrcmpA(caps.szPname, name) == 0) {
            continue;
        }
        if (lstrcmpA(caps.szPname, current) == 0) {
            return TRUE;
        }
        lstrcpynA(candidate, caps.szPname, sizeof(candidate));
    }
    // An empty preference is left empty, and without another readable mixer there is nowhere to
    // move.
    if (current[0] == '\0' || candidate[0] == '\0') {
        return TRUE;
    }
    return AccessPreferredDevice(TRUE, playback, candidate);
}
