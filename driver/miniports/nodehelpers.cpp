// The node and jack property helpers the digital and wave-in pairs share.
#include "nodehelpers.h"

#include <ksmedia.h>

NodeValueRecord* RecordOfNode(CNodeValueStore* Store, ULONG Node) {
    for (NodeValueRecord* record = Store != NULL ? Store->First() : NULL; record != NULL; record = record->Next) {
        if (record->Node == Node) {
            return record;
        }
    }
    return NULL;
}

NTSTATUS HandleOpticalJack(PPCPROPERTY_REQUEST Request, PID_PAIR TopologyPins, ULONG BridgeLogicalId) {
    PAGED_CODE();
    const PCPROPERTY_ITEM* item = Request->PropertyItem;
    if (item == NULL || !IsEqualGUIDAligned(*item->Set, KSPROPSETID_Jack) ||
        (item->Id != KSPROPERTY_JACK_DESCRIPTION && item->Id != KSPROPERTY_JACK_DESCRIPTION2) ||
        Request->Instance == NULL || Request->InstanceSize < sizeof(ULONG)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG pin = *static_cast<PULONG>(Request->Instance);
    ULONG logical = MAXULONG;
    for (PID_PAIR pair = TopologyPins; pair != NULL; pair = pair->Next) {
        if (pair->Value0 == pin) {
            logical = pair->Value1;
            break;
        }
    }
    if (logical == MAXULONG || logical == BridgeLogicalId) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
            RtlZeroMemory(description, sizeof(*description));
            description->AccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
            description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
            Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_SUCCESS;
        }
        if (Request->ValueSize >= sizeof(ULONG)) {
            *static_cast<PULONG>(Request->Value) = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
            Request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        if (Request->ValueSize == 0) {
            Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_BUFFER_OVERFLOW;
        }
        Request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!(Request->Verb & KSPROPERTY_TYPE_GET)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const BOOLEAN first = item->Id == KSPROPERTY_JACK_DESCRIPTION;
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + (first ? sizeof(KSJACK_DESCRIPTION) : sizeof(KSJACK_DESCRIPTION2));
    if (Request->ValueSize == 0) {
        Request->ValueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < size) {
        Request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto header = static_cast<PKSMULTIPLE_ITEM>(Request->Value);
    header->Size = size;
    header->Count = 1;
    if (first) {
        auto jack = reinterpret_cast<PKSJACK_DESCRIPTION>(header + 1);
        RtlZeroMemory(jack, sizeof(*jack));
        jack->ChannelMapping = KSAUDIO_SPEAKER_STEREO;
        jack->ConnectionType = eConnTypeOptical;
        jack->GeoLocation = eGeoLocRear;
        jack->GenLocation = eGenLocPrimaryBox;
        jack->PortConnection = ePortConnJack;
        jack->IsConnected = TRUE;
    } else {
        RtlZeroMemory(header + 1, sizeof(KSJACK_DESCRIPTION2));
    }
    Request->ValueSize = size;
    return STATUS_SUCCESS;
}

NTSTATUS HandleMuteNode(PPCPROPERTY_REQUEST Request, CNodeValueStore* Store, PULONG Set) {
    PAGED_CODE();
    if (Request->Node == MAXULONG || Request->PropertyItem == NULL ||
        Request->PropertyItem->Id != KSPROPERTY_AUDIO_MUTE) {
        return STATUS_INVALID_PARAMETER;
    }
    NodeValueRecord* record = RecordOfNode(Store, Request->Node);
    if (record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channels = record->IsStereo() ? 2 : 1;
    const ULONG full =
        sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + channels * sizeof(KSPROPERTY_STEPPING_LONG);
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
            description->AccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
            description->DescriptionSize = full;
            description->PropTypeSet.Set = KSPROPTYPESETID_General;
            description->PropTypeSet.Id = 11;  // VT_BOOL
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
                    steps[i].SteppingDelta = 1;
                    steps[i].Reserved = 0;
                    steps[i].Bounds.SignedMinimum = 0;
                    steps[i].Bounds.SignedMaximum = 1;
                }
                Request->ValueSize = full;
            } else {
                Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            }
            return STATUS_SUCCESS;
        }
        if (Request->ValueSize >= sizeof(ULONG)) {
            *static_cast<PULONG>(Request->Value) =
                KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
            Request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        Request->ValueSize = full;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Request->Instance == NULL || Request->InstanceSize < sizeof(ULONG) || Request->Value == NULL ||
        Request->ValueSize < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channel = *static_cast<PULONG>(Request->Instance);
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        if (channel > 1) {
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG value = channel == 0 ? record->Left : record->Right;
        *static_cast<PBOOL>(Request->Value) = value != 0 && value != MAXULONG;
        Request->ValueSize = sizeof(BOOL);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        const ULONG value = *static_cast<PULONG>(Request->Value);
        if (channel == 0 || channel == MAXULONG) {
            record->SetValue(value, 0);
        }
        if (channel == 1 || channel == MAXULONG) {
            record->SetValue(value, 1);
        }
        if (channel > 1 && channel != MAXULONG) {
            return STATUS_INVALID_PARAMETER;
        }
        if (Set != NULL) {
            *Set = value;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}
