// Id-pair lists and node-value records: lookup, persistence under
// "Settings" and the listener notifications.
#include "nodelist.h"

#include <ntstrsafe.h>

#include "FxParamNode.h"
#include "pooltag.h"
#include "regaccess.h"

#define TOPO_POOL_TAG PoolTag("TOPO")

namespace {

const PCWSTR kSettingNames[80] = {
    WSTR("WaveOutVol"),
    WSTR("WaveOutMute"),
    WSTR("LineInVol"),
    WSTR("LineInMute"),
    WSTR("AuxVol"),
    WSTR("AuxMute"),
    WSTR("CDVol"),
    WSTR("CDMute"),
    WSTR("MicVol"),
    WSTR("MicMute"),
    WSTR("MicBoost"),
    WSTR("FrontMicBoost"),
    WSTR("MicSel"),
    WSTR("PcBeepVol"),
    WSTR("PcBeepMute"),
    WSTR("VideoVol"),
    WSTR("VideoMute"),
    WSTR("PhoneVol"),
    WSTR("PhoneMute"),
    NULL,
    WSTR("MasterVol"),
    WSTR("MasterMute"),
    WSTR("MasterLoudness"),
    WSTR("RecordSel"),
    WSTR("InputLineInVol"),
    WSTR("InputAuxVol"),
    WSTR("InputCDVol"),
    WSTR("InputMicVol"),
    WSTR("InputVideoVol"),
    WSTR("InputPhoneVol"),
    WSTR("InputSpdifVol"),
    WSTR("InputWaveOutVol"),
    WSTR("InputSMixVol"),
    WSTR("InputAltVol"),
    WSTR("InputFrontMicxVol"),
    WSTR("InputMMixVol"),
    WSTR("RearVol"),
    WSTR("CentreLfeVol"),
    WSTR("SideVol"),
    WSTR("RearMute"),
    WSTR("CentrelfeMute"),
    WSTR("SideMute"),
    WSTR("InputLineInMonitor"),
    WSTR("InputAuxMonitor"),
    WSTR("InputCdMonitor"),
    WSTR("InputMicMonitor"),
    WSTR("InputVideoMonitor"),
    WSTR("InputPhoneMonitor"),
    WSTR("InputSpdifMonitor"),
    WSTR("InputStereoMixMonitor"),
    WSTR("InputFrontMicMonitor"),
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    WSTR("SpdifSignal"),
    NULL,
    NULL,
    NULL,
    WSTR("SpdifLoop"),
    NULL,
    WSTR("SpdifVaild"),
    NULL,
    WSTR("SpdifReverse"),
    WSTR("SpdifInSel2"),
    NULL,
    NULL,
    WSTR("Ac3Mute"),
    NULL,
    NULL,
    NULL,
    NULL,
    WSTR("MonoMicToStereo"),
    WSTR("FrontMonoMicToStereo"),
    WSTR("MicMixWithWave"),
    WSTR("FrontMicMixWithWave"),
    NULL,
};

VOID Tell(IFxParamNode* Listener, const ULONG* Left, const ULONG* Right, ULONG Index) {
    if (Listener != NULL) {
        Listener->NotifyNodeValue(Left, Right, Index);
    }
}

}  // namespace

// ---------------------------------------------------------------- id pairs

NTSTATUS AppendIdPair(PID_PAIR* List, ULONG A, ULONG B) {
    auto pair = static_cast<PID_PAIR>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ID_PAIR), TOPO_POOL_TAG));
    if (pair == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pair->Value0 = B;
    pair->Value1 = A;
    pair->Next = NULL;
    PID_PAIR* link = List;
    while (*link != NULL) {
        link = &(*link)->Next;
    }
    *link = pair;
    return STATUS_SUCCESS;
}

VOID FreeIdPairs(PID_PAIR* List) {
    PID_PAIR pair = *List;
    while (pair != NULL) {
        PID_PAIR next = pair->Next;
        ExFreePoolWithTag(pair, TOPO_POOL_TAG);
        pair = next;
    }
    *List = NULL;
}

ULONG LookupIdPair(PID_PAIR List, ULONG Key) {
    for (PID_PAIR pair = List; pair != NULL; pair = pair->Next) {
        if (pair->Value1 == Key) {
            return pair->Value0;
        }
    }
    return MAXULONG;
}

ULONG GetIdPairValue(const ID_PAIR* Pair, ULONG Index) {
    return Index == 0 ? Pair->Value0 : (Index == 1 ? Pair->Value1 : MAXULONG);
}

ULONG GetIdPairValue(const NodeValueRecord* Record, ULONG Index) {
    return Index == 0 ? Record->Left : (Index == 1 ? Record->Right : MAXULONG);
}

// ---------------------------------------------------------------- records

PCWSTR NodeSettingName(ULONG Index) {
    return Index < RTL_NUMBER_OF(kSettingNames) ? kSettingNames[Index] : NULL;
}

NTSTATUS FindTopologyNode(CNodeValueStore* Store, ULONG Index, NodeValueRecord** Record) {
    *Record = NULL;
    if (Store != NULL) {
        for (NodeValueRecord* record = Store->First(); record != NULL; record = record->Next) {
            if (record->Index == Index) {
                *Record = record;
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_INVALID_PARAMETER;
}

VOID NodeValueRecord::SetValue(ULONG Value, ULONG Channel) {
    if (Channel == 0) {
        Left = Value;
        for (PNODE_LISTENER entry = Listeners; entry != NULL; entry = entry->Next) {
            Tell(entry->Object, &Left, NULL, Index);
        }
        Store->AccessSetting(REGACCESS_WRITE, IsStereo() ? 0 : MAXULONG, &Left, NodeSettingName(Index));
    } else if (Channel == 1 && IsStereo()) {
        Right = Value;
        for (PNODE_LISTENER entry = Listeners; entry != NULL; entry = entry->Next) {
            Tell(entry->Object, NULL, &Right, Index);
        }
        Store->AccessSetting(REGACCESS_WRITE, 1, &Right, NodeSettingName(Index));
    }
}

NTSTATUS NodeValueRecord::GetInfo(PVOID Block32) {
    auto words = static_cast<PULONG>(Block32);
    words[0] = Index;
    words[1] = IsStereo() ? 1 : 0;
    if (Listeners == NULL || Listeners->Object == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return Listeners->Object->GetProperty(Block32, 32, NULL);
}

VOID NodeValueRecord::AttachListener(IFxParamNode* Object) {
    if (Object == NULL) {
        return;
    }
    auto entry = static_cast<PNODE_LISTENER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NODE_LISTENER), TOPO_POOL_TAG));
    if (entry == NULL) {
        return;
    }
    entry->Index = Index;
    entry->Object = Object;
    entry->Next = NULL;
    Object->AddRef();
    PNODE_LISTENER* link = &Listeners;
    while (*link != NULL) {
        link = &(*link)->Next;
    }
    *link = entry;
    Object->NotifyNodeValue(&Left, &Right, Index);
}

// ---------------------------------------------------------------- store

CNodeValueStore* CNodeValueStore::Create(PDEVICE_OBJECT DeviceObject, ULONG Instance) {
    auto store =
        static_cast<CNodeValueStore*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CNodeValueStore), TOPO_POOL_TAG));
    if (store != NULL) {
        store->m_pFirst = NULL;
        store->m_pDeviceObject = DeviceObject;
        store->m_ulInstance = Instance;
    }
    return store;
}

VOID CNodeValueStore::Destroy(CNodeValueStore* Store) {
    if (Store == NULL) {
        return;
    }
    NodeValueRecord* record = Store->m_pFirst;
    while (record != NULL) {
        NodeValueRecord* next = record->Next;
        PNODE_LISTENER entry = record->Listeners;
        while (entry != NULL) {
            PNODE_LISTENER following = entry->Next;
            if (entry->Object != NULL) {
                entry->Object->Release();
            }
            ExFreePoolWithTag(entry, TOPO_POOL_TAG);
            entry = following;
        }
        ExFreePoolWithTag(record, TOPO_POOL_TAG);
        record = next;
    }
    ExFreePoolWithTag(Store, TOPO_POOL_TAG);
}

NTSTATUS CNodeValueStore::AddRecord(ULONG Node, ULONG Index, const NODE_LISTENER_INIT* Listener, ULONG Initial) {
    auto record =
        static_cast<NodeValueRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NodeValueRecord), TOPO_POOL_TAG));
    if (record == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->Left = record->Right = Initial;
    record->Index = Index;
    record->Node = Node;
    record->Store = this;

    IFxParamNode* first = NULL;
    if (Listener != NULL) {
        if (Listener->Object != NULL) {
            auto entry =
                static_cast<PNODE_LISTENER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NODE_LISTENER), TOPO_POOL_TAG));
            if (entry != NULL) {
                entry->Index = Index;
                entry->Object = Listener->Object;
                entry->Next = NULL;
                Listener->Object->AddRef();
                record->Listeners = entry;
                first = Listener->Object;
            }
        }
        record->Right = Listener->Stereo ? Initial : MAXULONG;
    }

    const BOOLEAN stereo = record->IsStereo();
    AccessSetting(REGACCESS_READ, stereo ? 0 : MAXULONG, &record->Left, NodeSettingName(Index));
    Tell(first, &record->Left, NULL, Index);
    if (stereo) {
        AccessSetting(REGACCESS_READ, 1, &record->Right, NodeSettingName(Index));
        Tell(first, NULL, &record->Right, Index);
    }

    NodeValueRecord** link = &m_pFirst;
    while (*link != NULL) {
        link = &(*link)->Next;
    }
    *link = record;
    return STATUS_SUCCESS;
}

NTSTATUS CNodeValueStore::AccessSetting(ULONG Operation, ULONG Channel, PULONG Value, PCWSTR Name) {
    if (m_pDeviceObject == NULL || Name == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    WCHAR valueName[64];
    NTSTATUS status = RtlStringCbCopyW(valueName, sizeof(valueName), Name);
    if (NT_SUCCESS(status) && m_ulInstance != 0) {
        WCHAR digits[12];
        RtlStringCbPrintfW(digits, sizeof(digits), WSTR("%u"), m_ulInstance);
        status = RtlStringCbCatW(valueName, sizeof(valueName), digits);
    }
    if (NT_SUCCESS(status) && Channel <= 1) {
        status = RtlStringCbCatW(valueName, sizeof(valueName), Channel == 0 ? WSTR("L") : WSTR("R"));
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return RegAccessDeviceSettingBinary(m_pDeviceObject, Operation, Value, sizeof(ULONG), valueName);
}
