// The converter pair's property handlers: the nodes of its wave and topology
// filters and its private set KSPROPSETID_LxConverter.
#include "convprops.h"

#include "convminiport.h"
#include "streamengine.h"

// Answers property requests for the converter pair's topology nodes, wave nodes and private set.
// Topology levels live in the miniport's node store, wave levels and the sampling rate in the
// stream behind MinorTarget, and the speaker settings, version selector and named-value state in
// the miniport itself. ValueSize is the room offered on entry and, where a handler rewrites it,
// the byte count answered, so room must be checked before it is overwritten. Version text takes
// two requests: a set picks the entry and a later get returns it.
#define VERB_MASK (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
#define VT_I4     3
#define VT_BOOL   11

// ---------------------------------------------------------------- handler helpers

namespace {

// Node requests carry KSPROPERTY_TYPE_TOPOLOGY beside the verb, which would defeat a plain
// comparison. A request with two of the masked bits equals no single verb.
ULONG Verb(PPCPROPERTY_REQUEST Request) {
    return Request->Verb & VERB_MASK;
}

// The channel of a node request, or FALSE when the instance holds none.
BOOLEAN RequestChannel(PPCPROPERTY_REQUEST Request, PLONG Channel) {
    if (Request->Instance == NULL || Request->InstanceSize < sizeof(LONG)) {
        return FALSE;
    }
    *Channel = *static_cast<PLONG>(Request->Instance);
    return TRUE;
}

// Answers basic support in two sizes: a KSPROPERTY_DESCRIPTION when it fits, otherwise only the
// access flags in one ULONG. ValueSize is overwritten with the size answered.
NTSTATUS DescriptionOnly(PPCPROPERTY_REQUEST Request, ULONG Access, ULONG Type) {
    if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
        RtlZeroMemory(description, sizeof(*description));
        description->AccessFlags = Access;
        description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
        description->PropTypeSet.Id = Type;
        Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    if (Request->ValueSize >= sizeof(ULONG)) {
        *static_cast<PULONG>(Request->Value) = Access;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The access flags, a description, and with room one stepped range of levels.
NTSTATUS SteppedVolumeSupport(PPCPROPERTY_REQUEST Request, ULONG Step, LONG Minimum) {
    const ULONG full =
        sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
    // Saved now because DescriptionOnly overwrites ValueSize.
    const ULONG room = Request->ValueSize;
    NTSTATUS status = DescriptionOnly(Request, 0x203, VT_I4);
    if (NT_SUCCESS(status) && room >= sizeof(KSPROPERTY_DESCRIPTION)) {
        auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
        // States the size of the whole answer even when only the head fits, so the client can ask
        // again with enough room: a 40-byte buffer gets 40 bytes back with 72 in this field, and a
        // 72-byte buffer gets the range too.
        description->DescriptionSize = full;
        description->MembersListCount = 1;
    }
    if (NT_SUCCESS(status) && room >= full) {
        auto members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(static_cast<PUCHAR>(Request->Value) +
                                                                   sizeof(KSPROPERTY_DESCRIPTION));
        members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
        members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
        members->MembersCount = 1;
        members->Flags = 0;
        auto range = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
        range->SteppingDelta = Step;
        range->Reserved = 0;
        range->Bounds.SignedMinimum = Minimum;
        range->Bounds.SignedMaximum = 0;
        Request->ValueSize = full;
    }
    return status;
}

// Walks the store's list for the node number. A null miniport, a missing store and MAXULONG, which
// marks a request not aimed at a node, give NULL just as an unknown node does.
NodeValueRecord* NodeRecord(CConvMiniport* Miniport, ULONG Node) {
    if (Miniport == NULL || Miniport->NodeStore() == NULL || Node == MAXULONG) {
        return NULL;
    }
    for (NodeValueRecord* record = Miniport->NodeStore()->First(); record != NULL; record = record->Next) {
        if (record->Node == Node) {
            return record;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------- topology handlers

// Volume (logical 0 and 20) and mute (1 and 21) share the channel rules;
// a set on channel -1 writes the right value first for volume, the left
// first for mute.
NTSTATUS TopoLevel(PPCPROPERTY_REQUEST Request, BOOLEAN Volume) {
    CConvMiniport* miniport = CConvMiniport::FromTopologyTarget(Request->MajorTarget);
    if (Request->Node == MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    NodeValueRecord* record = NodeRecord(miniport, Request->Node);
    if (record == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG verb = Verb(Request);
    // Basic support needs no channel, so it is answered before the instance is checked.
    if (verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // In the KS volume unit of 1/65536 dB, 0xFFD30000 is -45 dB and 0x30000 is 3 dB, which
        // makes 16 positions up to 0 dB.
        return Volume ? SteppedVolumeSupport(Request, 0x30000, static_cast<LONG>(0xFFD30000))
                      : DescriptionOnly(Request, 0x203, VT_BOOL);
    }
    LONG channel = 0;
    if (!RequestChannel(Request, &channel) || Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    auto value = static_cast<PULONG>(Request->Value);
    if (verb == KSPROPERTY_TYPE_GET) {
        // A get needs one definite channel; -1 means both and is accepted only for a set. On a
        // mono node channel 1 answers with the left value.
        if ((channel != 0 && channel != 1) || Request->ValueSize < sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        *value = channel == 0 ? record->Left : (record->IsStereo() ? record->Right : record->Left);
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // A volume set must be exactly four bytes, while a mute set may offer more, of which the first
    // ULONG is used.
    if (verb != KSPROPERTY_TYPE_SET || (channel != 0 && channel != 1 && channel != -1) ||
        (Volume ? Request->ValueSize != sizeof(ULONG) : Request->ValueSize < sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (channel == -1) {
        const ULONG first = Volume ? 1 : 0;
        record->SetValue(*value, first);
        record->SetValue(*value, 1 - first);
    } else {
        record->SetValue(*value, static_cast<ULONG>(channel));
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ConverterTopoVolumeHandler(PPCPROPERTY_REQUEST Request) {
    return TopoLevel(Request, TRUE);
}

NTSTATUS ConverterTopoMuteHandler(PPCPROPERTY_REQUEST Request) {
    return TopoLevel(Request, FALSE);
}

NTSTATUS ConverterTopoCpuResourcesHandler(PPCPROPERTY_REQUEST Request) {
    CConvMiniport* miniport = CConvMiniport::FromTopologyTarget(Request->MajorTarget);
    if (Request->Node == MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    // The record only proves that the node exists; its values play no part in the answer.
    if (NodeRecord(miniport, Request->Node) == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Verb(Request) & KSPROPERTY_TYPE_BASICSUPPORT) {
        return DescriptionOnly(Request, 0x201, VT_I4);
    }
    if (Request->ValueSize < sizeof(ULONG) || Request->Value == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *static_cast<PULONG>(Request->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- wave node handlers

namespace {

// The logical id of a wave request's node.
ULONG WaveLogicalNode(PPCPROPERTY_REQUEST Request) {
    CConvMiniport* miniport = CConvMiniport::FromWaveTarget(Request->MajorTarget);
    // MAXULONG matches none of the logical ids the wave handlers accept, so they refuse such a
    // request without a separate test.
    if (miniport == NULL || Request->Node == MAXULONG) {
        return MAXULONG;
    }
    return miniport->WaveNodeLogicalId(Request->Node);
}

// The stream's level interface; NULL without a stream.
PSTREAMVOLUMECONTROL StreamControl(PPCPROPERTY_REQUEST Request) {
    PSTREAMVOLUMECONTROL control = NULL;
    // A successful query adds a reference that the caller must release. MinorTarget is null when
    // the request went to the filter and not to a pin.
    if (Request->MinorTarget == NULL || !NT_SUCCESS(Request->MinorTarget->QueryInterface(
                                            IID_IStreamVolumeControl, reinterpret_cast<PVOID*>(&control)))) {
        return NULL;
    }
    return control;
}

}  // namespace

NTSTATUS ConverterWaveVolumeHandler(PPCPROPERTY_REQUEST Request) {
    const ULONG logical = WaveLogicalNode(Request);
    if (logical != 1 && logical != 4) {
        return STATUS_INVALID_PARAMETER;
    }
    // Answered before the stream is sought, so the range, -64 dB to 0 in 1 dB steps, can be read
    // with no stream open.
    if (Verb(Request) & KSPROPERTY_TYPE_BASICSUPPORT) {
        return SteppedVolumeSupport(Request, 0x10000, static_cast<LONG>(0xFFC00000));
    }
    LONG channel = 0;
    // Short instances and values are refused, not read past.
    if (!RequestChannel(Request, &channel) || Request->Value == NULL || Request->ValueSize < sizeof(LONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    PSTREAMVOLUMECONTROL control = StreamControl(Request);
    if (control == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG verb = Verb(Request) == KSPROPERTY_TYPE_GET ? CONV_OP_GET : CONV_OP_SET;
    auto value = static_cast<PLONG>(Request->Value);
    // The two volume nodes use different stream calls: logical 1 goes to ChannelVolume, logical 4
    // to ChannelLevel.
    NTSTATUS status = logical == 1 ? control->ChannelVolume(verb, channel, value, 0x10000)
                                   : control->ChannelLevel(verb, channel, value);
    // Released before the status is examined, so a failed call drops the reference from
    // StreamControl as well.
    control->Release();
    if (NT_SUCCESS(status) && verb == CONV_OP_GET) {
        Request->ValueSize = sizeof(LONG);
    }
    return status;
}

NTSTATUS ConverterWaveRateHandler(PPCPROPERTY_REQUEST Request) {
    if (WaveLogicalNode(Request) != 5 || Request->Value == NULL || Request->ValueSize < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG verb = Verb(Request);
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    PSTREAMVOLUMECONTROL control = StreamControl(Request);
    if (control == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A set reports the stored rate and changes nothing.
    NTSTATUS status = control->SamplingRate(CONV_OP_GET, static_cast<PULONG>(Request->Value));
    control->Release();
    if (NT_SUCCESS(status)) {
        Request->ValueSize = sizeof(ULONG);
    }
    return status;
}

NTSTATUS ConverterCpuResourcesHandler(PPCPROPERTY_REQUEST Request) {
    // The answer does not depend on the node, so only MAXULONG is refused. The verb is tested as a
    // bit, so other flags beside GET do no harm.
    if (Request->Node == MAXULONG || (Request->Verb & KSPROPERTY_TYPE_GET) == 0 ||
        Request->PropertyItem->Id != KSPROPERTY_AUDIO_CPU_RESOURCES || Request->Value == NULL ||
        Request->ValueSize < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    *static_cast<PULONG>(Request->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// One handler serves two set-only properties, told apart by the item's id. The value is kept in
// the miniport, and ValueSize is left as it came.
NTSTATUS ConverterSpeakerConfigHandler(PPCPROPERTY_REQUEST Request) {
    CConvMiniport* miniport = CConvMiniport::FromWaveTarget(Request->MajorTarget);
    if ((Request->Verb & KSPROPERTY_TYPE_SET) == 0 || Request->Value == NULL || Request->ValueSize < sizeof(ULONG) ||
        miniport == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG value = *static_cast<PULONG>(Request->Value);
    switch (Request->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_CHANNEL_CONFIG:
        miniport->m_ChannelConfig = value;
        return STATUS_SUCCESS;
    case KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY:
        miniport->m_SpeakerGeometry = value;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// ---------------------------------------------------------------- the private set

namespace {
const DEVICE_INFO_RECORD kDeviceInfo = {{0x1B00, 0x7777, 0x1B00, 0x7777}, 7777};
}  // namespace

NTSTATUS ConverterDeviceInfoHandler(PPCPROPERTY_REQUEST Request) {
    if (Request->PropertyItem->Id != 1 || Request->Value == NULL || Request->ValueSize < sizeof(DEVICE_INFO_RECORD)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Cleared only after the room has been checked, so that a refused verb reports no bytes.
    Request->ValueSize = 0;
    if (Verb(Request) != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Request->Value, &kDeviceInfo, sizeof(kDeviceInfo));
    Request->ValueSize = sizeof(kDeviceInfo);
    return STATUS_SUCCESS;
}

// Finds the parameter node by property id and passes the buffer and its size on. No size is
// checked and ValueSize is not changed here, so both are up to the node; basic support and
// combined verbs are refused.
NTSTATUS ConverterNodeHandler(PPCPROPERTY_REQUEST Request) {
    CConvMiniport* miniport = CConvMiniport::FromTopologyTarget(Request->MajorTarget);
    IFxParamNode* node = miniport != NULL ? miniport->FindParamNode(Request->PropertyItem->Id) : NULL;
    if (node == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (Verb(Request)) {
    case KSPROPERTY_TYPE_GET:
        return node->GetProperty(Request->Value, Request->ValueSize, Request);
    case KSPROPERTY_TYPE_SET:
        return node->SetProperty(Request->Value, Request->ValueSize, Request);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

namespace {

// One version answer. FeatureBit is a mask for word 6 of the mixer configuration: selector 6
// answers only while mask 16 is set there, whereas 1, 9 and 10 need no feature.
struct VersionRow {
    ULONG Selector;
    ULONG FeatureBit;  // 0: always answered
    const char* Text;
};
const VersionRow kVersions[] = {
    {1, 0, "7.12.8.1794"}, {2, 8, "1.1.2"},
    {3, 4, "1.1.2"},       {4, 1, "1.0.2"},
    {5, 2, "1.1.2"},       {6, 16, "1.1.2"},
    {7, 64, "1.0.1"},      {8, 32, "1.00.22"},
    {9, 0, "TiveoX.SYS"},  {10, 0, "Quorvel PCIX Audio Convert Driver"},
};
// Four bytes of selector, then 64 bytes of text including its terminator.
#define VERSION_VALUE_BYTES 68

}  // namespace

// A set stores the selector and a later get answers with the matching text. The selector is one
// field for the whole miniport, so a get uses whichever selection came last. Both verbs need the
// full 68 bytes, though a set reads only the first four.
NTSTATUS ConverterVersionHandler(PPCPROPERTY_REQUEST Request) {
    CConvMiniport* miniport = CConvMiniport::FromTopologyTarget(Request->MajorTarget);
    if (miniport == NULL || Request->PropertyItem->Id != 48 || Request->Value == NULL ||
        Request->ValueSize < VERSION_VALUE_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    Request->ValueSize = 0;
    auto value = static_cast<PUCHAR>(Request->Value);
    if (Verb(Request) == KSPROPERTY_TYPE_SET) {
        miniport->m_VersionSelector = *reinterpret_cast<PULONG>(value);
        return STATUS_SUCCESS;
    }
    if (Verb(Request) != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_PARAMETER;
    }
    // Starts as zeros, so without a manager the rows that need a feature are refused and those
    // with mask 0 still answer.
    ULONG config[MIXER_CONFIG_WORDS] = {};
    if (miniport->Manager() != NULL) {
        miniport->Manager()->GetMixerConfig(config);
    }
    for (const VersionRow& row : kVersions) {
        if (row.Selector != miniport->m_VersionSelector) {
            continue;
        }
        if (row.FeatureBit != 0 && (config[6] & row.FeatureBit) == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        // The first four bytes stay as the client sent them. Clearing the rest supplies the
        // terminator: the loop writes at most 63 characters, to offsets 4 through 66, and offset
        // 67 stays zero.
        RtlZeroMemory(value + 4, VERSION_VALUE_BYTES - 4);
        for (ULONG i = 0; row.Text[i] != 0 && i < VERSION_VALUE_BYTES - 5; ++i) {
            value[4 + i] = static_cast<UCHAR>(row.Text[i]);
        }
        Request->ValueSize = VERSION_VALUE_BYTES;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Resolves the miniport and passes the request on with its private m_Shared, which the friend
// declaration makes reachable. PAGED_CODE requires a caller below DISPATCH_LEVEL.
NTSTATUS ConverterNamedValueHandler(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CConvMiniport* miniport = CConvMiniport::FromTopologyTarget(Request->MajorTarget);
    if (miniport == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return LxNamedValueHandler(Request, &miniport->m_Shared);
}
