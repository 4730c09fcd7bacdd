// CWaveInMiniport's property handlers: the volume and mute nodes, the jack
// and the private set of "WI_Topology", with the automation tables that
// route them.
#include "waveinprivate.h"

#include "nodehelpers.h"
#include "regaccess.h"

const ULONG kGetSet = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET;
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_LxWaveIn, 1, PCPROPERTY_ITEM_FLAG_GET, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 29, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 30, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 31, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 64, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 48, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 37, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 106, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CWaveInMiniport::PropertyJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CWaveInMiniport::PropertyJack}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_WaveInFilterAutomation, kFilterProperties);

const PCPROPERTY_ITEM kVolumeProperties[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                              kGetSet | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                                              CWaveInMiniport::PropertyVolume}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_WaveInVolumeAutomation, kVolumeProperties);
const PCPROPERTY_ITEM kMuteProperties[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                            kGetSet | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                                            CWaveInMiniport::PropertyMute}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_WaveInMuteAutomation, kMuteProperties);

NTSTATUS CWaveInMiniport::PropertyVolume(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    if (self == NULL || Request->Node == MAXULONG || Request->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    NodeValueRecord* record = RecordOfNode(self->m_pNodeStore, Request->Node);
    if (record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channels = record->IsStereo() ? 2 : 1;
    const ULONG full =
        sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + channels * sizeof(KSPROPERTY_STEPPING_LONG);
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
            description->AccessFlags = access;
            description->DescriptionSize = full;
            description->PropTypeSet.Set = KSPROPTYPESETID_General;
            description->PropTypeSet.Id = 3;  // VT_I4
            description->PropTypeSet.Flags = 0;
            description->MembersListCount = 1;
            description->Reserved = 0;
            if (Request->ValueSize >= full) {
                auto members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
                members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
                members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
                members->MembersCount = channels;
                members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
                auto steps = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
                for (ULONG i = 0; i < channels; ++i) {
                    steps[i].SteppingDelta = VOLUME_STEP;
                    steps[i].Reserved = 0;
                    steps[i].Bounds.SignedMinimum = VOLUME_MIN;
                    steps[i].Bounds.SignedMaximum = 0;
                }
                Request->ValueSize = full;
            } else {
                Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            }
            return STATUS_SUCCESS;
        }
        if (Request->ValueSize >= sizeof(ULONG)) {
            *static_cast<PULONG>(Request->Value) = access;
            Request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        Request->ValueSize = full;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Request->Instance == NULL || Request->InstanceSize < sizeof(ULONG) || Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channel = *static_cast<PULONG>(Request->Instance);
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        if (channel > 1 || Request->ValueSize < sizeof(LONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        *static_cast<PLONG>(Request->Value) = static_cast<LONG>(channel == 0 ? record->Left : record->Right);
        Request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        if (Request->ValueSize != sizeof(LONG) || (channel > 1 && channel != MAXULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        LONG level = *static_cast<PLONG>(Request->Value);
        level = level < VOLUME_MIN ? VOLUME_MIN : level > 0 ? 0 : level;
        if (channel == 1 || channel == MAXULONG) {
            record->SetValue(static_cast<ULONG>(level), 1);
        }
        if (channel == 0 || channel == MAXULONG) {
            record->SetValue(static_cast<ULONG>(level), 0);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CWaveInMiniport::PropertyMute(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    return self != NULL ? HandleMuteNode(Request, self->m_pNodeStore, NULL) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CWaveInMiniport::PropertyJack(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    return self != NULL ? HandleOpticalJack(Request, self->m_pTopoPinMap, LOGICAL_TOPO_BRIDGE)
                        : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CWaveInMiniport::PropertyPrivate(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    if (self == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (Request->PropertyItem->Id) {
    case 1:
        return LxDeviceInfoHandler(Request, &self->m_Shared);
    case 48:
        return LxVersionHandler(Request, &self->m_Shared);
    case 37:
    case 106:
        return LxNamedValueHandler(Request, &self->m_Shared);
    default:
        return LxGenericNodeHandler(Request, &self->m_Shared);
    }
}
