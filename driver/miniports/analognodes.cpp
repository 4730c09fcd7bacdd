// The standard audio properties of the analog topology filter's nodes (mute,
// AGC, loudness, volume level, the recording multiplexer) and the jack
// descriptions of its pins, over the node-value records.
#include "analog.h"

#include <initializer_list>

#include "FxCaptureNodes.h"
#include "controlcodes.h"
#include "hal7319.h"

namespace {

// All-ones as a channel number addresses channel 0 and channel 1 with one write. The setters
// accept it, but the get branches refuse it because they return a single value.
const ULONG kBothChannels = MAXULONG;
// KSPROPTYPESETID_General ids of the value types.
const ULONG kTypeLong = 3;
const ULONG kTypeBoolean = 11;
// Control index of the recording multiplexer's record. Its Left holds a source id from
// m_RecordSources, not the 1-based pin position that clients use.
const ULONG kRecordSource = 23;

// Bounds and step in units of 1/65536 dB, the fixed-point form of the audio volume property:
// 0x18000 is 98304, or 1.5 dB, and -2949120 is -45 dB.
struct VolumeRange {
    LONG Delta;
    LONG Minimum;
    LONG Maximum;
};

// The range a volume control is clamped to and reports.
BOOLEAN RangeOf(ULONG Control, VolumeRange* Range) {
    // Controls without an entry return FALSE and leave Range untouched, so callers must test the
    // result before reading it. SetNodeVolume and the get branch then refuse the request, while
    // basic support answers without ranges.
    switch (Control) {
    case 24:
        *Range = {0x18000, -2949120, 0};  // -45 dB to 0 dB in 1.5 dB steps
        return TRUE;
    case 27:
        *Range = {0x18000, 0, 0x168000};  // 0 to +22.5 dB
        return TRUE;
    case 25:
    case 26:
    case 28:
    case 29:
    case 30:
    case 31:
    case 33:
    case 34:
    case 35:
        *Range = {0x18000, 0, 0x60000};  // 0 to +6 dB
        return TRUE;
    case 0:
    case 2:
    case 4:
    case 6:
    case 8:
    case 13:
    case 15:
    case 17:
    case 20:
        *Range = {0x10000, -6291456, 0};  // -96 dB to 0 dB
        return TRUE;
    default:
        return FALSE;
    }
}

BOOLEAN InList(ULONG Control, std::initializer_list<ULONG> List) {
    for (ULONG item : List) {
        if (item == Control) {
            return TRUE;
        }
    }
    return FALSE;
}

// Controls 42 to 50 inclusive are the monitor gates. SetNodeBool and the get branch treat them as
// having channel 0 only.
BOOLEAN IsGate(ULONG Control) {
    return Control >= 42 && Control <= 50;
}

// The node-value record behind a request's node, or NULL.
NodeValueRecord* NodeRecord(CAnalogMiniport* Miniport, ULONG Node) {
    // The all-ones node marks a request that is not addressed to a node. Testing the miniport here
    // lets the handlers pass the result of FromTarget on unchecked and test just the record.
    if (Miniport == NULL || Node == MAXULONG || Miniport->NodeStore() == NULL) {
        return NULL;
    }
    for (NodeValueRecord* record = Miniport->NodeStore()->First(); record != NULL; record = record->Next) {
        if (record->Node == Node) {
            return record;
        }
    }
    return NULL;
}

// The channel of the request's instance: 0, 1 or all-ones.
BOOLEAN RequestChannel(PPCPROPERTY_REQUEST Request, PULONG Channel) {
    // This checks that a channel number is present, not that it is in range. The setters and the
    // get branches do that themselves, and they differ on whether all-ones is accepted.
    if (Request->Instance == NULL || Request->InstanceSize < sizeof(ULONG)) {
        return FALSE;
    }
    *Channel = *static_cast<PULONG>(Request->Instance);
    return TRUE;
}

// Basic support with stepped ranges, one per channel: the description,
// then, where room is, the members header and the ranges.
NTSTATUS AnswerRanges(PPCPROPERTY_REQUEST Request, ULONG TypeId, ULONG Channels, const VolumeRange* Range) {
    // The full answer is 40 bytes of description, 16 of members header and 16 per channel, so 72
    // bytes for a mono control and 88 for a stereo one.
    const ULONG full =
        sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + Channels * sizeof(KSPROPERTY_STEPPING_LONG);
    if (Request->ValueSize < sizeof(ULONG) || Request->Value == NULL) {
        Request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    // The answer grows with the buffer. From 4 to 39 bytes it is the access flags alone, from 40
    // the description, and from the full size the ranges as well. ValueSize reports what was
    // written.
    if (Request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<PULONG>(Request->Value) = access;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
    description->AccessFlags = access;
    // With a range, this names the full size even when the ranges do not fit, so a client that
    // asked with 40 bytes learns that it needs 72 or 88 for the whole answer.
    description->DescriptionSize = Range != NULL ? full : sizeof(KSPROPERTY_DESCRIPTION);
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = TypeId;
    description->PropTypeSet.Flags = 0;
    description->MembersListCount = Range != NULL ? 1 : 0;
    description->Reserved = 0;
    // The description written so far is a valid answer by itself, so a missing range or a short
    // buffer ends in success.
    if (Range == NULL || Request->ValueSize < full) {
        Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    auto members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
    members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    members->MembersCount = Channels;
    // The flag tells the client that the members are one range per channel and not alternative
    // ranges of one value. All channels of a control share the same bounds here.
    members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    auto ranges = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
    for (ULONG c = 0; c < Channels; ++c) {
        ranges[c].SteppingDelta = static_cast<ULONG>(Range->Delta);
        ranges[c].Reserved = 0;
        ranges[c].Bounds.SignedMinimum = Range->Minimum;
        ranges[c].Bounds.SignedMaximum = Range->Maximum;
    }
    Request->ValueSize = full;
    return STATUS_SUCCESS;
}

// Channel 1 of a mono record writes nothing and reports nothing. A caller that wants that case
// refused must test IsStereo first.
VOID SetChannels(NodeValueRecord* Record, ULONG Value, ULONG Channel) {
    if (Channel == 0 || Channel == kBothChannels) {
        Record->SetValue(Value, 0);
    }
    if ((Channel == 1 || Channel == kBothChannels) && Record->IsStereo()) {
        Record->SetValue(Value, 1);
    }
}

}  // namespace

// ---------------------------------------------------------------- boolean nodes

NTSTATUS CAnalogMiniport::SetNodeBool(NodeValueRecord* Record, ULONG Value, ULONG Channel) {
    const ULONG control = Record->Index;
    if (Channel != 0 && Channel != 1 && Channel != kBothChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    // These controls have a single value. Channel 1 is refused, while all-ones is taken as channel
    // 0, so a client that writes both channels still succeeds.
    const BOOLEAN channelZeroOnly = InList(control, {10, 11, 75, 76, 77, 78}) || IsGate(control);
    if (channelZeroOnly) {
        if (Channel == 1) {
            return STATUS_INVALID_PARAMETER;
        }
        BOOLEAN recordingChanged = FALSE;
        // Control 77 is the recording flag of source 4 and control 78 that of source 11. The flag
        // acts on the recorder only while its own source is selected. Otherwise just the value is
        // stored, and SetRecordSource reads it when that source is chosen.
        if ((control == 77 || control == 78) && m_pRecording != NULL &&
            NodeValue(kRecordSource) == (control == 77 ? 4u : 11u)) {
            // The comparison must come before SetRecording, which changes the state it reads.
            // Setting control 77 to 1 on source 4 while the recorder is off gives TRUE; repeating
            // the write gives FALSE and spares the output a second format change.
            recordingChanged = (m_pRecording->Recording() != 0) != (Value != 0);
            m_pRecording->SetRecording(Value != 0);
        }
        // The value is stored before the format is reapplied and before the tap is updated,
        // because UpdateCaptureTap decides by the gate's stored value.
        Record->SetValue(Value, 0);
        if (recordingChanged) {
            // What plays is recorded at the output's format.
            ReapplyOutputFormat();
        }
        if (IsGate(control)) {
            // The gate of the current source opens or closes the tap, unless
            // the board monitors that input itself.
            const ULONG source = NodeValue(kRecordSource);
            ULONG gate = MAXULONG;
            // A gate that does not belong to the current source is only stored. For sources 4, 9
            // and 11 the tap follows the gate in any case; for the others it does so only if the
            // adapter does not report its own input monitoring.
            if (GateNodeOf(source, TRUE, &gate) && gate == control &&
                (source == 4 || source == 9 || source == 11 || !Supports(CONTROL_WAVE_IN_MONITOR_SUPPORT))) {
                UpdateCaptureTap();
            }
        }
        return STATUS_SUCCESS;
    }
    // In this group channel 1 of a mono record succeeds without a write, unlike in the next group,
    // which refuses it. Control 12 also has the tap re-evaluated, whether or not its value
    // changed.
    if (control == 12 || InList(control, {1, 3, 5, 7, 14, 16, 18, 21})) {
        SetChannels(Record, Value, Channel);
        if (control == 12) {
            UpdateCaptureTap();
        }
        return STATUS_SUCCESS;
    }
    if (InList(control, {9, 64, 66, 67})) {
        if (Channel == 1 && !Record->IsStereo()) {
            return STATUS_INVALID_PARAMETER;
        }
        SetChannels(Record, Value, Channel);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Mute, AGC and loudness share one path: the property id is checked but selects nothing, and the
// control index of the node's record decides what is read or written.
NTSTATUS AnalogNodeBoolHandler(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CAnalogMiniport* miniport = CAnalogMiniport::FromTarget(Request->MajorTarget);
    const ULONG id = Request->PropertyItem->Id;
    NodeValueRecord* record = NodeRecord(miniport, Request->Node);
    if (record == NULL ||
        (id != KSPROPERTY_AUDIO_MUTE && id != KSPROPERTY_AUDIO_AGC && id != KSPROPERTY_AUDIO_LOUDNESS)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG control = record->Index;
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // A boolean is described as a stepped range from 0 to 1 with step 1, given twice for a
        // stereo record.
        const VolumeRange range = {1, 0, 1};
        return AnswerRanges(Request, kTypeBoolean, record->IsStereo() ? 2 : 1, &range);
    }
    // Basic support is answered above this check because that query concerns the whole control and
    // need not name a channel.
    ULONG channel = 0;
    if (!RequestChannel(Request, &channel) || Request->Value == NULL || Request->ValueSize < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        const BOOLEAN listA = InList(control, {1, 3, 5, 7, 10, 11, 14, 16, 18, 21, 75, 76, 77, 78}) || IsGate(control);
        const BOOLEAN listB = InList(control, {9, 12, 64, 67});
        if ((!listA && !listB) || channel > 1) {
            return STATUS_INVALID_PARAMETER;
        }
        // Channel 1 is readable only where the record is stereo and the control is not one of
        // those that SetNodeBool limits to channel 0. The two lists must be kept in step.
        if (channel == 1 && (!record->IsStereo() || InList(control, {10, 11, 75, 76, 77, 78}) || IsGate(control))) {
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG value = channel == 0 ? record->Left : record->Right;
        *static_cast<PULONG>(Request->Value) = value != 0 ? 1 : 0;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        // Every nonzero value becomes 1, so the change tests and stored values downstream see just
        // 0 or 1.
        return miniport->SetNodeBool(record, *static_cast<PULONG>(Request->Value) != 0 ? 1 : 0, channel);
    }
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- volume nodes

NTSTATUS CAnalogMiniport::SetNodeVolume(NodeValueRecord* Record, LONG Value, ULONG Channel) {
    const ULONG control = Record->Index;
    if (Channel != 0 && Channel != 1 && Channel != kBothChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    VolumeRange range;
    if (!RangeOf(control, &range)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Out-of-range levels are clamped, not refused: for control 24 a request of -50 dB is stored
    // as -45 dB, and one of +1 dB as 0. Levels inside the range are not rounded to the reported
    // step.
    Value = Value < range.Minimum ? range.Minimum : Value > range.Maximum ? range.Maximum : Value;
    // Control 13 has channel 0 only, whatever its record says about stereo. All-ones writes
    // channel 0.
    if (control == 13) {
        if (Channel == 1) {
            return STATUS_INVALID_PARAMETER;
        }
        // The record holds unsigned words, so the cast keeps the bit pattern: -96 dB is stored as
        // 0xFFA00000, and the get branch casts it back to a signed value.
        Record->SetValue(static_cast<ULONG>(Value), 0);
        return STATUS_SUCCESS;
    }
    // Only an explicit channel 1 fails on a mono record. All-ones passes and writes channel 0
    // alone.
    if (Channel == 1 && !Record->IsStereo()) {
        return STATUS_INVALID_PARAMETER;
    }
    // Channel 1 first, as the codec takes the pair.
    if ((Channel == 1 || Channel == kBothChannels) && Record->IsStereo()) {
        Record->SetValue(static_cast<ULONG>(Value), 1);
    }
    if (Channel == 0 || Channel == kBothChannels) {
        Record->SetValue(static_cast<ULONG>(Value), 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS AnalogNodeVolumeHandler(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CAnalogMiniport* miniport = CAnalogMiniport::FromTarget(Request->MajorTarget);
    NodeValueRecord* record = NodeRecord(miniport, Request->Node);
    if (record == NULL || Request->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG control = record->Index;
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        VolumeRange range;
        // A control without a range still gets a description with its type and access flags, but
        // with no members list.
        return AnswerRanges(Request, kTypeLong, record->IsStereo() ? 2 : 1, RangeOf(control, &range) ? &range : NULL);
    }
    ULONG channel = 0;
    if (!RequestChannel(Request, &channel) || Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        VolumeRange range;
        if (Request->ValueSize < sizeof(LONG) || !RangeOf(control, &range) || channel > 1 ||
            (channel == 1 && (control == 13 || !record->IsStereo()))) {
            return STATUS_INVALID_PARAMETER;
        }
        *static_cast<PLONG>(Request->Value) = static_cast<LONG>(channel == 0 ? record->Left : record->Right);
        Request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        // A set needs exactly four bytes, whereas a get accepts a larger buffer and reports four.
        if (Request->ValueSize != sizeof(LONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        return miniport->SetNodeVolume(record, *static_cast<PLONG>(Request->Value), channel);
    }
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- recording multiplexer

ULONG CAnalogMiniport::NodeValue(ULONG Control) {
    // A control that the board lacks reads as 0, the same as one switched off. SetRecordSource
    // relies on this when it sends boost and switch values without asking whether their nodes
    // exist.
    NodeValueRecord* record = NULL;
    return NT_SUCCESS(FindTopologyNode(m_pNodeStore, Control, &record)) ? record->Left : 0;
}

// Selects a source by its 1-based position and brings the DSP, the recorder, echo cancellation and
// the tap in line with it. Nothing is skipped when the source is already current, so choosing it
// again repeats the whole sequence.
NTSTATUS CAnalogMiniport::SetRecordSource(NodeValueRecord* Selector, ULONG Position) {
    // The count is capped at the size of the table, so that Position - 1 stays a valid index even
    // if more inputs are counted. With no inputs, every position is refused.
    const ULONG count = m_ulMuxInputs < RTL_NUMBER_OF(m_RecordSources) ? m_ulMuxInputs : RTL_NUMBER_OF(m_RecordSources);
    // A position past the board's table names no source.
    if (Selector->Index != kRecordSource || Position < 1 || Position > count) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG source = m_RecordSources[Position - 1];
    // The old source and the recorder's state are taken before anything changes. The first decides
    // whether the recorder must stop, the second whether the output format has to be reapplied at
    // the end.
    const ULONG old = Selector->Left;
    const BOOLEAN wasRecording = m_pRecording != NULL && m_pRecording->Recording();
    // The new source is in effect at once; its listeners hear of it below.
    Selector->Left = source;
    // A microphone source takes its boost and mono-to-stereo switch to the
    // DSP; the codes answer "not implemented" after sending their words.
    BOOLEAN recordingFlag = FALSE;
    // Source 4 uses nodes 10, 75 and 77 with the A codes; source 11 uses nodes 11, 76 and 78 with
    // the B codes.
    if (source == 4 || source == 11) {
        const BOOLEAN front = source == 11;
        ULONG boost = NodeValue(front ? 11 : 10);
        ULONG toStereo = NodeValue(front ? 76 : 75);
        Control(front ? CONTROL_DSP_GAIN_B : CONTROL_DSP_GAIN_A, &boost, sizeof(boost));
        Control(front ? CONTROL_DSP_SWITCH_B : CONTROL_DSP_SWITCH_A, &toStereo, sizeof(toStereo));
        recordingFlag = NodeValue(front ? 78 : 77) != 0;
    }
    // The microphones record the playback only while their recording flag is
    // set.
    if (m_pRecording != NULL &&
        (old == 1 || old == 5 || (old == 4 && NodeValue(77) != 0) || (old == 11 && NodeValue(78) != 0))) {
        // This is a temporary stop; the final state is set further down. Moving from source 1 to
        // source 5 stops the recorder here and starts it again there, and since it ran before and
        // after, that counts as no change.
        m_pRecording->SetRecording(FALSE);
    }
    // Echo cancellation works on the sources that carry the playback.
    BOOLEAN echoChanged = FALSE;
    IFxParamNode* echo = FindParamNode(FX_PROPERTY_ECHO_CANCEL);
    if (echo != NULL) {
        FX_AEC_SETTINGS settings;
        // The status of the read is not tested, so the block is cleared first: if nothing is
        // filled in, Enable stays 0 and echo cancellation counts as off.
        RtlZeroMemory(&settings, sizeof(settings));
        echo->GetProperty(&settings, sizeof(settings), NULL);
        // The state is 1 only for sources 4 and 11 with the effect enabled. It is sent to the
        // adapter on each selection, but only a difference from the last state sent causes the
        // output format to be reapplied.
        ULONG state = (source == 4 || source == 11) && settings.Enable != 0 ? 1 : 0;
        Control(CONTROL_ECHO_CANCEL_STATE, &state, sizeof(state));
        echoChanged = state != m_ulEchoCancelState;
        m_ulEchoCancelState = state;
    }
    // An open gate hears the new source at once: publish, then restart the
    // tap; a closed one stops the tap before the source changes.
    ULONG gate = MAXULONG;
    // The result is not tested because the gate starts as all-ones: a source without a gate then
    // takes the closed path below.
    GateNodeOf(source, TRUE, &gate);
    if (gate != MAXULONG && NodeValue(gate) != 0) {
        Selector->SetValue(source, 0);
        UpdateCaptureTap();
    } else {
        UpdateCaptureTap();
        Selector->SetValue(source, 0);
    }
    BOOLEAN recordingChanged = FALSE;
    if (m_pRecording != NULL) {
        // Sources 1 and 5 record the playback unconditionally, sources 4 and 11 by the flag read
        // earlier, and the remaining sources stop the recorder.
        m_pRecording->SetRecording(source == 1 || source == 5 || ((source == 4 || source == 11) && recordingFlag));
        recordingChanged = (m_pRecording->Recording() != 0) != wasRecording;
    }
    // The three reasons share one call, made last so that the new source, recorder state and echo
    // state are already in place. With the stereo-mix setting on, choosing source 5 reapplies the
    // format each time.
    if ((m_bMagicVoiceStereoMix && source == 5) || echoChanged || recordingChanged) {
        ReapplyOutputFormat();
    }
    return STATUS_SUCCESS;
}

// The reverse of the table lookup in SetRecordSource. If the table began with 4, 11, 5, source 5
// would give position 3. Where a source is listed twice, the first position wins.
ULONG CAnalogMiniport::PositionOfSource(ULONG Source) const {
    const ULONG count = m_ulMuxInputs < RTL_NUMBER_OF(m_RecordSources) ? m_ulMuxInputs : RTL_NUMBER_OF(m_RecordSources);
    for (ULONG i = 0; i < count; ++i) {
        if (m_RecordSources[i] == Source) {
            return i + 1;
        }
    }
    return 0;
}

ULONG CAnalogMiniport::MuxPosition(NodeValueRecord* Selector) {
    return PositionOfSource(m_ulSavedRecordSource != MAXULONG ? m_ulSavedRecordSource : Selector->Left);
}

NTSTATUS CAnalogMiniport::SetMuxPosition(NodeValueRecord* Selector, ULONG Position) {
    if (m_ulSavedRecordSource == MAXULONG) {
        return SetRecordSource(Selector, Position);
    }
    // The converter records through its own path: the choice waits for the
    // override to end.
    const ULONG count = m_ulMuxInputs < RTL_NUMBER_OF(m_RecordSources) ? m_ulMuxInputs : RTL_NUMBER_OF(m_RecordSources);
    // The same test as in SetRecordSource, needed here because this path does not go through it
    // before indexing the table.
    if (Selector->Index != kRecordSource || Position < 1 || Position > count) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the saved source changes; the selector, recorder and tap stay as the override left
    // them. MuxPosition reads the same field, so a client gets back the position it has just set.
    m_ulSavedRecordSource = m_RecordSources[Position - 1];
    return STATUS_SUCCESS;
}

NTSTATUS AnalogNodeMuxHandler(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CAnalogMiniport* miniport = CAnalogMiniport::FromTarget(Request->MajorTarget);
    if (Request->Node == MAXULONG || Request->ValueSize < sizeof(ULONG) || Request->Value == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NodeValueRecord* record = NodeRecord(miniport, Request->Node);
    if (record == NULL || Request->PropertyItem->Id != KSPROPERTY_AUDIO_MUX_SOURCE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        // The control is tested here because MuxPosition does not look at it. The set path needs
        // no such test, since both of its branches refuse other selectors.
        if (record->Index != kRecordSource) {
            return STATUS_INVALID_PARAMETER;
        }
        // The 1-based position of the current source; 0 when the source is
        // not one of the board's.
        *static_cast<PULONG>(Request->Value) = miniport->MuxPosition(record);
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        return miniport->SetMuxPosition(record, *static_cast<PULONG>(Request->Value));
    }
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- jacks

namespace {

// The answer of a jack property: KSMULTIPLE_ITEM and Count records, with the
// size rules of the jack properties. Fill writes the records.
template <typename Record, typename Fill>
NTSTATUS AnswerJacks(PPCPROPERTY_REQUEST Request, ULONG Count, Fill fill) {
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // A zero-length buffer is a size query: it gets the required size together with a warning
        // status. A buffer that is merely too short fails with size 0.
        if (Request->ValueSize == 0) {
            Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (Request->ValueSize < sizeof(ULONG)) {
            Request->ValueSize = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET;
        if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
            RtlZeroMemory(description, sizeof(*description));
            description->AccessFlags = access;
            description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
            Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        } else {
            *static_cast<PULONG>(Request->Value) = access;
            Request->ValueSize = sizeof(ULONG);
        }
        return STATUS_SUCCESS;
    }
    if (!(Request->Verb & KSPROPERTY_TYPE_GET)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The header takes 8 bytes, a jack description 28 and a second-form description 8. Two jacks
    // of the first form therefore need 64 bytes, and a count of zero yields just the header.
    const ULONG needed = sizeof(KSMULTIPLE_ITEM) + Count * sizeof(Record);
    if (Request->ValueSize == 0) {
        Request->ValueSize = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    // The list is returned whole or not at all; a buffer with room for some of the records is
    // refused.
    if (Request->ValueSize < needed || Request->Value == NULL) {
        Request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto header = static_cast<PKSMULTIPLE_ITEM>(Request->Value);
    header->Size = needed;
    header->Count = Count;
    auto records = reinterpret_cast<Record*>(header + 1);
    for (ULONG i = 0; i < Count; ++i) {
        fill(&records[i], i);
    }
    Request->ValueSize = needed;
    return STATUS_SUCCESS;
}

}  // namespace

ULONG CAnalogMiniport::TopologyPinKind(ULONG Pin) {
    // The map pairs the filter's pin number in Value0 with its logical kind in Value1. Kinds stay
    // the same in the code that tests them, whatever number a pin has on the filter.
    for (PID_PAIR pair = m_pTopoPinMap; pair != NULL; pair = pair->Next) {
        if (pair->Value0 == Pin) {
            return pair->Value1;
        }
    }
    return MAXULONG;
}

NTSTATUS AnalogJackDescriptionHandler(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CAnalogMiniport* miniport = CAnalogMiniport::FromTarget(Request->MajorTarget);
    const ULONG id = Request->PropertyItem->Id;
    // Jack properties are addressed to the filter, and the pin they ask about is the first ULONG
    // of the instance data, so its size must be checked before it is read.
    if (miniport == NULL || !IsEqualGUIDAligned(*Request->PropertyItem->Set, KSPROPSETID_Jack) ||
        (id != KSPROPERTY_JACK_DESCRIPTION && id != KSPROPERTY_JACK_DESCRIPTION2) || Request->Instance == NULL ||
        Request->InstanceSize < sizeof(ULONG)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG kind = miniport->TopologyPinKind(*static_cast<PULONG>(Request->Instance));
    if (id == KSPROPERTY_JACK_DESCRIPTION2) {
        // These kinds and unknown pins have no second-form description. The test precedes
        // AnswerJacks, so size and basic-support queries for them are refused too.
        if (kind == 0 || kind == 12 || kind == 14 || kind == MAXULONG) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // Kind 13 answers with three records, 32 bytes in all, and the others with one. The
        // records are zeroed, so they claim no jack capabilities.
        return AnswerJacks<KSJACK_DESCRIPTION2>(Request, kind == 13 ? 3 : 1,
                                                [](PKSJACK_DESCRIPTION2 Record, ULONG) { *Record = {}; });
    }
    PinJackConfig config;
    RtlZeroMemory(&config, sizeof(config));
    // The configuration is fetched before the verb is looked at, because the record count
    // determines the size that AnswerJacks reports. A failure is therefore returned for size and
    // basic-support queries as well.
    const NTSTATUS status = miniport->HalControl()->GetPinConfig(0, kind, &config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The cap keeps the index into the configuration's arrays between 0 and 3; a count of 6 would
    // give four records.
    const ULONG count = config.Count < 4 ? config.Count : 4;
    // Capturing the local configuration by reference works because AnswerJacks calls the lambda
    // before it returns and does not keep it.
    return AnswerJacks<KSJACK_DESCRIPTION>(Request, count, [&config](PKSJACK_DESCRIPTION Record, ULONG i) {
        Record->ChannelMapping = config.ChannelMapping[i];
        Record->Color = config.Color[i];
        Record->ConnectionType = static_cast<EPcxConnectionType>(config.ConnectionType[i]);
        Record->GeoLocation = static_cast<EPcxGeoLocation>(config.GeoLocation[i]);
        Record->GenLocation = static_cast<EPcxGenLocation>(config.GenLocation[i]);
        Record->PortConnection = static_cast<EPxcPortConnection>(config.PortConnection[i]);
        Record->IsConnected = config.Connected[i] != 0;
    });
}
