// CHalControlObject and CHalControlObject2: node values of the analog topology
// turned into codec, DSP, AC'97 and GPIO writes, including the recording
// routing of every board design.
#include "halcontrol.h"

#include "devicecontext.h"
#include "dspcodec.h"
#include "hal7319.h"
#include "pooltag.h"
#include "topohelper.h"

#define HAL_CONTROL_POOL_TAG  PoolTag("HCtl")
#define AC97_CONTROL_POOL_TAG PoolTag("Ac97")

namespace {

// Find looks a node up by its index, so the position in this list does not matter to it. Node 23
// has to stay in the list, because ApplyRecordRouting uses the record it finds for 23 without a
// NULL test.
const ULONG kCodecNodes[HAL_CODEC_NODES] = {2,  4,  6,  8,  20, 36, 37, 38, 27, 25, 26, 29, 30, 3,  5,  7,  9,  21, 10,
                                            11, 75, 76, 77, 78, 12, 23, 58, 67, 64, 62, 48, 33, 34, 45, 50, 43, 42, 24};
// Nodes whose right value starts at -1 (mono controls).
const ULONG kCodecMono[] = {8, 27, 9, 10, 11, 75, 76, 77, 78, 12, 23, 58, 67, 64, 62, 48, 33, 34, 45, 50, 43, 42};

// The smaller set served by CHalControlObject2. A node missing here, such as 12 or 48, makes that
// object's NotifyNodeValue fail at the Find call.
const ULONG kAc97Nodes[HAL_AC97_NODES] = {2, 4, 6, 8, 20, 27, 25, 26, 29, 3, 5, 7, 9, 21, 10, 11, 23, 33, 34};
const ULONG kAc97Mono[] = {8, 27, 9, 10, 11, 23, 33, 34};

// Levels are signed 16.16 fixed-point decibels: the high word 0xFFD3 is -45, and 0x00030000 below
// is +3.
const LONG kLevelMinus45 = static_cast<LONG>(0xFFD30000);
const LONG kLevelPlus3 = 0x00030000;

// Takes the table length from the size of Nodes, so Table must have room for N records. Left and
// Right start at 0, except that a node also listed in Mono gets Right = -1. Targets start as NULL
// and are filled in later through SetTarget.
template <size_t N, size_t M>
VOID FillTable(HalNodeRecord* Table, const ULONG (&Nodes)[N], const ULONG (&Mono)[M]) {
    for (size_t i = 0; i < N; ++i) {
        Table[i].Index = Nodes[i];
        Table[i].Left = 0;
        Table[i].Right = 0;
        Table[i].Target = NULL;
        for (ULONG mono : Mono) {
            if (mono == Nodes[i]) {
                Table[i].Right = -1;
            }
        }
    }
}

// Reads the raw value as signed, so 0xFFFFFFFF and 0x80000000 count as not positive, like 0.
BOOLEAN Positive(ULONG Value) {
    return static_cast<LONG>(Value) > 0;
}

// Monitor path of the DSP codec per monitor switch node.
LONG MonitorMode(ULONG Index) {
    // The result is an index into the DSP data's Monitor array and uses the same numbering as mode
    // in SelectDspInput. Thus node 45 belongs to input mode 0 and node 50 to mode 3.
    switch (Index) {
    case 42:
        return 1;
    case 43:
        return 2;
    case 45:
        return 0;
    case 50:
        return 3;
    default:
        return -1;
    }
}

}  // namespace

// ---------------------------------------------------------------- base

CHalNodeControl::CHalNodeControl(CHAL7319* Adapter, HalNodeRecord* Nodes, ULONG Count)
    : CUnknown(NULL), m_pAdapter(Adapter), m_pNodes(Nodes), m_ulCount(Count) {}

STDMETHODIMP_(NTSTATUS) CHalNodeControl::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    // IUnknown and IFxParamNode are answered with the same interface pointer, which carries a
    // reference the caller has to release.
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IFxParamNode)) {
        *Object = PVOID(static_cast<IFxParamNode*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CHalNodeControl::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CHalNodeControl::ProcessCapture(PVOID Buffer, ULONG Frames) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CHalNodeControl::Reset() {
    return STATUS_NOT_IMPLEMENTED;
}

// A linear search by node index. The returned pointer leads into the object's own table, so it
// must not be used after the object is gone; an unknown index gives NULL.
HalNodeRecord* CHalNodeControl::Find(ULONG Index) {
    for (ULONG i = 0; i < m_ulCount; ++i) {
        if (m_pNodes[i].Index == Index) {
            return &m_pNodes[i];
        }
    }
    return NULL;
}

// Stores the codec pointer as it is, without taking a reference, so the codec has to stay alive
// while notifications can still arrive. An index that is not in the table is ignored, and NULL
// leaves the node without a target.
VOID CHalNodeControl::SetTarget(ULONG Index, PCODEC Target) {
    HalNodeRecord* node = Find(Index);
    if (node != NULL) {
        node->Target = Target;
    }
}

// An unknown node reads as 0, which a caller cannot tell from a stored 0.
LONG CHalNodeControl::Left(ULONG Index) {
    HalNodeRecord* node = Find(Index);
    return node != NULL ? node->Left : 0;
}

// A NULL pointer means that the channel was not given, and its stored value stays as it was. The
// result tells whether at least one channel was stored.
BOOLEAN CHalNodeControl::Store(HalNodeRecord* Node, const ULONG* Left, const ULONG* Right) {
    if (Right != NULL) {
        Node->Right = static_cast<LONG>(*Right);
    }
    if (Left != NULL) {
        Node->Left = static_cast<LONG>(*Left);
    }
    return Left != NULL || Right != NULL;
}

// Muting writes gain index 0. Unmuting rebuilds the index from the level stored for this channel
// in node 20, so a volume stored during the mute takes effect here. The mute flag is one for both
// channels, so the last call decides it. The caller must make sure that Node->Target is not NULL.
VOID CHalNodeControl::WriteMuteGain(HalNodeRecord* Node, ULONG Channel, ULONG Value, ULONG* MasterMuted) {
    *MasterMuted = Value != 0 ? 1 : 0;
    UCHAR index = 0;
    if (Value == 0) {
        HalNodeRecord* master = Find(20);
        LONG level = master != NULL ? (Channel == 0 ? master->Left : master->Right) : 0;
        index = Node->Target->DbToGainIndex(level, static_cast<ULONG>(-48), 0, 255);
    }
    Node->Target->SetNodeValue(21, Channel, index);
}

// ---------------------------------------------------------------- CHalControlObject

CHalControlObject::CHalControlObject(CHAL7319* Adapter)
    : CHalNodeControl(Adapter, m_Table, HAL_CODEC_NODES),
      m_ulMasterMuted(0),
      m_ulLastRecordSource(RECORD_SOURCE_NONE),
      m_DspMaster{} {
    // The base constructor got the address of m_Table before the table was filled and only kept
    // the pointer. Filling it here, in the constructor body, is therefore early enough.
    FillTable(m_Table, kCodecNodes, kCodecMono);
}

// CUnknown starts with a reference count of zero, so the AddRef here gives the caller its one
// reference, which ReleaseNodeControls drops later. The result is NULL when the allocation fails.
CHalControlObject* CHalControlObject::Create(CHAL7319* Adapter) {
    auto object = new (NonPagedPool, HAL_CONTROL_POOL_TAG) CHalControlObject(Adapter);
    if (object != NULL) {
        object->AddRef();
    }
    return object;
}

// The caller puts the node number into SettingIndex and gets the rest of the record back. Nodes
// with a level range report two channels from -45 to +3 dB; the nodes in the switch succeed with
// the cleared fields; other numbers fail, though their record has been cleared too.
STDMETHODIMP_(NTSTATUS) CHalControlObject::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    if (Value == NULL || ValueSize < sizeof(NODE_QUERY_RECORD)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto record = static_cast<PNODE_QUERY_RECORD>(Value);
    // The index is read first, and the clearing then starts after the first ULONG of the record,
    // so the caller's request field survives.
    const ULONG index = record->SettingIndex;
    RtlZeroMemory(reinterpret_cast<PUCHAR>(record) + sizeof(ULONG), sizeof(*record) - sizeof(ULONG));
    if (index == 0 || index == 2 || index == 4 || index == 6 || index == 8 || index == 13 || index == 20 ||
        (index >= 24 && index <= 31) || (index >= 33 && index <= 37)) {
        record->TwoChannels = 1;
        record->FirstLevel = kLevelMinus45;
        record->SecondLevel = kLevelPlus3;
        return STATUS_SUCCESS;
    }
    switch (index) {
    case 10:
    case 11:
    case 12:
    case 64:
    case 67:
    case 75:
    case 76:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Without a DSP the level is converted to a gain index for the node's codec. On a DSP board the
// raw level goes to the DSP instead, and only while the master is not muted. A node without a
// target writes nothing.
VOID CHalControlObject::WriteVolume(HalNodeRecord* Node, ULONG Channel, ULONG Value) {
    PCODEC target = Node->Target;
    if (target == NULL) {
        return;
    }
    if (!m_pAdapter->IsDspBoard()) {
        target->SetNodeValue(Node->Index, Channel,
                             target->DbToGainIndex(static_cast<LONG>(Value), static_cast<ULONG>(-48), 0, 255));
        return;
    }
    // The level is remembered before the mute test, so a volume changed during a mute is the one
    // that WriteMasterMute restores afterwards.
    m_DspMaster[Channel] = static_cast<LONG>(Value);
    if (m_ulMasterMuted == 0) {
        target->SetControl(Node->Index, Channel, static_cast<LONG>(Value));
    }
}

VOID CHalControlObject::WriteMasterMute(HalNodeRecord* Node, ULONG Channel, ULONG Value) {
    PCODEC target = Node->Target;
    if (target == NULL) {
        return;
    }
    if (m_pAdapter->IsDspBoard()) {
        m_ulMasterMuted = Value;
        // Muting sends the most negative level there is; unmuting sends the level that WriteVolume
        // last kept for this channel.
        target->SetControl(20, Channel, Value != 0 ? static_cast<LONG>(0x80000000) : m_DspMaster[Channel]);
        return;
    }
    WriteMuteGain(Node, Channel, Value, &m_ulMasterMuted);
}

NTSTATUS CHalControlObject::WriteMicBoost(HalNodeRecord* Node, ULONG Value) {
    CHAL7319* adapter = m_pAdapter;
    // The board's own gain below is touched only while a matching input is being recorded.
    // Otherwise the value just stays in the node table, and PlanMicrophoneRoute reads node 10 when
    // a microphone source is next routed.
    const ULONG source = RecordSource();
    const BOOLEAN boost = Positive(Value);
    if (Node->Target != NULL) {
        Node->Target->SetNodeValue(Node->Index, 0, static_cast<UCHAR>(Value));
        // In AC'97, register 0x0E is the microphone volume and bit 0x40 its 20 dB boost. The mask
        // leaves the volume bits alone.
        adapter->WriteCodecReg(1, 0x0E, Value != 0 ? 0x40 : 0, 0x40);
    }
    const BOOLEAN microphone = source == 4 || source == 5;
    const UCHAR gain = boost ? 0xFF : 0xCF;
    if (adapter->IsDesign(DesignA108)) {
        if (microphone) {
            adapter->WriteTwoWireByte(0x1C, gain, 0x34);
            adapter->WriteTwoWireByte(0x1E, gain, 0x34);
        }
    } else if (adapter->IsDesign(DesignA105, DesignA110)) {
        if (microphone) {
            // The SPI word carries the register in its high byte and the value in its low byte:
            // 0x1C00 with gain 0xCF gives 0x1CCF. These are the same registers, 0x1C and 0x1E,
            // that DesignA108 reaches over the two-wire bus.
            adapter->WriteSpiWord(0x1C00 | gain, 0x11);
            adapter->WriteSpiWord(0x1E00 | gain, 0x11);
        }
    } else if (adapter->IsDesign(DesignA103)) {
        if (microphone && adapter->AuxCodec() != NULL) {
            // This has to match the offset worked out in PlanMicrophoneRoute. No boost with node
            // 12 at zero gives -24, boost with node 12 set gives +24, and either one alone gives
            // 0.
            adapter->AuxCodec()->SetGainOffset((boost ? 0 : -24) + (Left(12) != 0 ? 24 : 0));
        }
    } else if (adapter->IsDspBoard()) {
        // Node 10 is the boost for source 4 and node 11 the one for source 11. A change for the
        // input not in use sends nothing to the DSP.
        if ((Node->Index == 10 && source == 4) || (Node->Index == 11 && source == 11)) {
            const ULONG level = boost ? 0x653160EB : DSP_UNITY_GAIN;
            static const ULONG kSlots[4] = {0xF0000120, 0xF0000121, 0xF000013A, 0xF000013D};
            for (ULONG slot : kSlots) {
                const ULONG words[2] = {slot, level};
                adapter->CS470XXCmd(words, 2, FALSE);
            }
        }
    }
    return STATUS_SUCCESS;
}

// Entry point for a changed node. A NULL Left or Right means that this channel is not part of the
// change. The value is kept in the table and then written to the hardware, either directly or by
// rebuilding the whole recording route through ApplyRecordRouting. It must run at an IRQL that
// allows paging.
STDMETHODIMP_(NTSTATUS) CHalControlObject::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    PAGED_CODE();
    HalNodeRecord* node = Find(Index);
    if (node == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CHAL7319* adapter = m_pAdapter;
    // The common result: success as soon as one channel was given. Several cases below do not use
    // it and insist on Left.
    const NTSTATUS given = (Left != NULL || Right != NULL) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;

    switch (Index) {
    case 9:
    case 24:
    case 36:
    case 37:
    case 38:
        return STATUS_UNSUCCESSFUL;

    case 77:
    case 78:
        // The value is only kept for ApplyRecordRouting, which checks nodes 77 and 78 before it
        // reports a capture format. The caller sees a failure status even though the value was
        // stored.
        if (Left != NULL) {
            node->Left = static_cast<LONG>(*Left);
        }
        return STATUS_UNSUCCESSFUL;

    case 8:
    case 20:
        if (Right != NULL) {
            node->Right = static_cast<LONG>(*Right);
            WriteVolume(node, 1, *Right);
        }
        if (Left != NULL) {
            node->Left = static_cast<LONG>(*Left);
            WriteVolume(node, 0, *Left);
        }
        return given;

    case 21:
        // The topology keeps the master mute as one value: a change of the
        // left value alone mutes both channels.
        if (Left != NULL && Right == NULL) {
            Right = Left;
        }
        if (Right != NULL) {
            node->Right = static_cast<LONG>(*Right);
            WriteMasterMute(node, 1, *Right);
        }
        if (Left != NULL) {
            node->Left = static_cast<LONG>(*Left);
            WriteMasterMute(node, 0, *Left);
        }
        return given;

    case 10:
    case 11:
        if (Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        // Stored as well as written, because a later change of the record source takes the boost
        // from the table again.
        Store(node, Left, Right);
        return WriteMicBoost(node, *Left);

    case 12:
    case 23:
    case 67:
        if (Left == NULL) {
            return given;
        }
        // The S/PDIF-input work item reads the record source on its own thread.
        InterlockedExchange(&node->Left, static_cast<LONG>(*Left));
        // The adapter keeps its own copies of nodes 23 and 67, which have to be updated before the
        // routing below runs.
        if (Index == 23) {
            adapter->m_ulRecordSource = *Left;
        } else if (Index == 67) {
            adapter->m_bCodecNode67 = *Left != 0;
        }
        // Node 12 reroutes at once only for sources 4 and 11, and node 67 only for source 9. With
        // other sources the value waits in the table for the next routing. A write to node 23
        // passes this test and is routed at once.
        if ((Index == 12 && RecordSource() != 4 && RecordSource() != 11) || (Index == 67 && RecordSource() != 9)) {
            return STATUS_SUCCESS;
        }
        return ApplyRecordRouting();

    case 25:
    case 26:
    case 27:
    case 29:
    case 30:
    case 33:
    case 34:
        Store(node, Left, Right);
        // On boards without the DSP these nodes are only remembered, and the call still succeeds.
        if (adapter->IsDspBoard() && node->Target != NULL) {
            if (Left != NULL) {
                node->Target->SetControl(Index, 0, static_cast<LONG>(*Left));
            }
            if (Right != NULL) {
                node->Target->SetControl(Index, 1, static_cast<LONG>(*Right));
            }
        }
        return given;

    case 42:
    case 43:
    case 45:
    case 50: {
        Codec47028* dsp = adapter->DspCodec();
        // These switches live in the DSP data and not in the node table, so without a DSP codec
        // and its data there is nowhere to keep them and the call fails.
        if (adapter->m_ucHwWaveInMonitor == 0 || Left == NULL || dsp == NULL || dsp->Data() == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        // The four case labels are the same four nodes that MonitorMode knows, so its -1 cannot
        // become an array index here. A node added to one list has to be added to the other.
        const ULONG mode = static_cast<ULONG>(MonitorMode(Index));
        dsp->Data()->Monitor[mode] = *Left != 0 ? 1 : 0;
        dsp->UpdateMonitor(mode);
        return STATUS_SUCCESS;
    }

    case 48:
        if (adapter->m_ucHwSpdifInMonitor == 0 || Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Store(node, Left, Right);
        adapter->m_ulSpdifInMonitorOn = *Left != 0 ? 1 : 0;
        // The register is touched only while the S/PDIF input, source 9, is being recorded. For
        // other sources the flag is enough, since PlanSpdifInRoute reads it when that input is
        // selected.
        if (RecordSource() == 9) {
            adapter->WriteRegByte(REG_CAPTURE_MONITOR, adapter->m_ulSpdifInMonitorOn != 0 ? 0x10 : 0, 0x10);
        }
        return STATUS_SUCCESS;

    case 58:
        if (Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Store(node, Left, Right);
        adapter->m_bSpdifOutputOn = *Left != 0;
        if (adapter->m_ulOsLevel == 1 && adapter->ReadSettingDword(WSTR("SpdifSwitchAssociate"), 0) != 0) {
            adapter->UpdateRegC0();
        } else {
            // REG_SPDIF_CONTROL is shared: node 58 owns bit 0x02, node 62 bit 0x04 and node 64 bit
            // 0x40. The mask in the last argument keeps each from disturbing the others.
            adapter->WriteRegByte(REG_SPDIF_CONTROL, adapter->m_bSpdifOutputOn ? 0x02 : 0, 0x02);
        }
        if (adapter->Ac97Codec(1) != NULL) {
            // Switching on sets bit 2 of register 0x2A and clears bits 4 and 5 through the wider
            // mask 0x34. In AC'97 these are the S/PDIF enable and its slot assignment. Switching
            // off clears the enable and leaves the slot bits.
            if (adapter->m_bSpdifOutputOn) {
                adapter->WriteCodecReg(1, 0x2A, 4, 0x34);
            } else {
                adapter->WriteCodecReg(1, 0x2A, 0, 4);
            }
        }
        return STATUS_SUCCESS;

    case 62:
        if (Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Store(node, Left, Right);
        adapter->WriteRegByte(REG_SPDIF_CONTROL, Positive(*Left) ? 0x04 : 0, 0x04);
        if (adapter->Ac97Codec(1) != NULL) {
            // The mask 0x3000 confines the write to two bits of register 0x6A, because
            // ApplyRecordRouting uses other bits of it, 0x0001 and 0x0802, for the S/PDIF input.
            adapter->WriteCodecReg(1, 0x6A, Positive(*Left) ? 0x2000 : 0, 0x3000);
        }
        return STATUS_SUCCESS;

    case 64:
        if (Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Store(node, Left, Right);
        adapter->WriteRegByte(REG_SPDIF_CONTROL, Positive(*Left) ? 0x40 : 0, 0x40);
        return STATUS_SUCCESS;

    case 75:
    case 76:
        if (Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Store(node, Left, Right);
        // Node 75 belongs to source 4 and node 76 to source 11. The DSP is told only when the
        // matching source is active: 1 for a positive value, 2 for zero or a negative one. The
        // status returned is a failure in either case.
        if ((Index == 76 && RecordSource() == 11) || (Index == 75 && RecordSource() == 4)) {
            const ULONG words[2] = {0xF000015B, Positive(*Left) ? 1u : 2u};
            adapter->CS470XXCmd(words, 2, FALSE);
        }
        return STATUS_UNSUCCESSFUL;

    default:  // 2 to 7
        Store(node, Left, Right);
        return given;
    }
}

// The DSP's record input for an input selector: its input code, the two
// stored routing pairs of that input, then the input's two mode words.
VOID CHalControlObject::SelectDspInput(ULONG Selector) {
    Codec47028* dsp = m_pAdapter->DspCodec();
    ULONG mode;
    ULONG first;
    ULONG second;
    // The selector is turned into a mode from 0 to 3 that indexes the tables below. Selector 4,
    // for example, gives mode 1, code 0x1083C, routing entries 2 and 3, and the mode words 5 and
    // 6. Selectors without a mode, such as 0 and 1, return and leave the DSP on its present input.
    if (Selector == 2) {
        mode = 0, first = 1, second = 2;
    } else if (Selector == 4) {
        mode = 1, first = 5, second = 6;
    } else if (Selector == 8) {
        mode = 2, first = 5, second = 6;
    } else if (Selector >= 16) {
        mode = 3, first = 1, second = 2;
    } else {
        return;
    }
    static const ULONG kInputCodes[4] = {0x843C, 0x1083C, 0x2103C, 0x423C};
    const ULONG code = kInputCodes[mode];
    if (dsp != NULL && dsp->Data() != NULL) {
        CS47028_FW_DATA* data = dsp->Data();
        // The chosen code is also kept in the DSP data, next to being sent. If there is no data,
        // the stored routing pairs are skipped, but the select and mode commands still go out.
        data->InputSelect[1] = code;
        for (ULONG channel = 0; channel < 2; ++channel) {
            const DSP_REPLAY_ENTRY& pair = data->Routing[2 * mode + channel];
            const ULONG words[2] = {pair.Address, pair.Value};
            m_pAdapter->CS470XXCmd(words, 2, FALSE);
        }
    }
    const ULONG select[2] = {0x8100006D, code};
    m_pAdapter->CS470XXCmd(select, 2, FALSE);
    const ULONG modeA[2] = {0xF000015D, first};
    const ULONG modeB[2] = {0xF000015E, second};
    m_pAdapter->CS470XXCmd(modeA, 2, FALSE);
    m_pAdapter->CS470XXCmd(modeB, 2, FALSE);
    if (dsp != NULL) {
        // Monitor switches are kept per input mode, so the one of the newly selected input has to
        // be brought up to date.
        dsp->UpdateMonitor(mode);
    }
}

// The microphone inputs: the board's selector and boost, or on the DSP boards
// the auxiliary codec's gain offset.
VOID CHalControlObject::PlanMicrophoneRoute(RECORD_ROUTE* Route) {
    CHAL7319* adapter = m_pAdapter;
    const ULONG select = static_cast<ULONG>(Left(12));
    // Both microphone sources, 4 and 5, take their boost from node 10. The gain bytes 0xFF and
    // 0xCF are the pair that WriteMicBoost writes when the boost changes during recording.
    const BOOLEAN boosted = Left(10) > 0;
    if (adapter->IsDesign(DesignA108)) {
        Route->Selector = 1;
        Route->Boost = boosted ? 0xFF : 0xCF;
    } else if (adapter->IsDesign(DesignA105, DesignA110)) {
        // With node 12 set, DesignA105 uses selector 6 and DesignA110 selector 10; with node 12 at
        // zero both use 2.
        Route->Selector = select != 0 ? (adapter->IsDesign(DesignA105) ? 6 : 10) : 2;
        Route->Boost = boosted ? 0xFF : 0xCF;
    } else if (adapter->IsDesign(DesignA103) || adapter->IsDspBoard()) {
        // Boost on with node 12 at zero gives 0, and with node 12 set +24; boost off gives -24 and
        // 0. ProgramInputCodec passes the offset on only for DesignA103, so on the DSP boards it
        // is the selector that takes effect.
        Route->Offset = boosted ? 0 : -24;
        if (select != 0) {
            Route->Offset += 24;
        }
        if (adapter->IsDesign(DesignA103)) {
            Route->Selector = select != 0 ? 2 : 0;
        } else {
            Route->Selector = select != 0 ? 1 : 2;
        }
    }
}

// The S/PDIF input: through a GPIO-switched receiver where the board has one,
// else through the AC'97 codec's S/PDIF path; the monitor follows the input.
VOID CHalControlObject::PlanSpdifInRoute(RECORD_ROUTE* Route) {
    CHAL7319* adapter = m_pAdapter;
    // Keeps ApplyRecordRouting from sending the source number to the codec behind node 23.
    Route->Notify = FALSE;
    const BOOLEAN monitorOn = adapter->m_ucHwSpdifInMonitor != 0 && adapter->m_ulSpdifInMonitorOn != 0;
    // Node 67 chooses between two S/PDIF inputs. When it is set, the GPIO boards use mode 8 with
    // their own GPIO bit, and the others go through the codec with mode 7 and path bits 0x0802.
    // When it is zero, mode 8 is used on all of them.
    if (Left(67) != 0) {
        if (adapter->m_ucFernoCDSpdifIn != 0) {
            Route->Mode = 8;
            Route->GpioSpdif = 0x10;
        } else if (adapter->m_ucGpio6SpdifIn != 0) {
            Route->Mode = 8;
            Route->GpioSpdif = 0x40;
        } else {
            Route->Mode = 7;
            Route->SpdifPath = 0x0802;
        }
        if (monitorOn) {
            // The monitor has to tap the input in use: bit 0 of codec register 0x6A when node 67
            // is set, otherwise bit 0x10 of REG_CAPTURE_MONITOR.
            Route->SpdifMonitorPath = 1;
        }
    } else {
        Route->Mode = 8;
        if (adapter->m_ucFernoCDSpdifIn != 0) {
            // Bits 0x10 and 0x40 are written together under the mask 0x50, so choosing one input
            // on these boards clears the bit of the other.
            Route->GpioSpdif = 0x40;
        }
        if (monitorOn) {
            Route->Monitor = 0x10;
        }
    }
}

// What a record source sets on this board, before anything is written.
VOID CHalControlObject::PlanRecordRoute(ULONG Source, RECORD_ROUTE* Route) {
    CHAL7319* adapter = m_pAdapter;
    const BOOLEAN dspBoard = adapter->IsDspBoard();
    const ULONG select = static_cast<ULONG>(Left(12));

    *Route = RECORD_ROUTE();
    Route->Mode = adapter->m_ulOutputChannels;
    // The two mixer words differ only in bit 0x80. ApplyRecordRouting writes the word on designs
    // A10B, A10A, A107 and A104.
    Route->Mixer = adapter->IsDesign(DesignA104) ? 0x188F : 0x180F;
    // The HDMI switch has opposite polarity on the two boards that use it. DesignA10A rests at 1
    // and goes to 0 for sources 10 and 14, while DesignA10D rests at 0 and goes to 0x80.
    Route->GpioHdmi = adapter->IsDesign(DesignA10A) ? 1 : 0;

    switch (Source) {
    case 1:
        Route->Mode = 0;
        break;
    case 2:
        if (adapter->IsDesign(DesignA105, DesignA110)) {
            Route->Selector = 1;
        } else if (adapter->IsDesign(DesignA103) || dspBoard) {
            Route->Selector = 4;
        }
        break;
    case 3:
        if (adapter->IsDesign(DesignA108)) {
            Route->Selector = 2;
        } else if (adapter->IsDesign(DesignA105)) {
            Route->Selector = 8;
        } else if (adapter->IsDesign(DesignA103)) {
            Route->Selector = 1;
        } else if (adapter->IsDesign(DesignA110)) {
            Route->Selector = 4;
        } else if (dspBoard) {
            Route->Selector = 8;
        }
        break;
    case 4:
        if (select != 0) {
            // Designs outside this list record this input through the second AC'97 codec: mode 7,
            // with record select 0, which is the microphone in AC'97. The listed designs stay on
            // their normal path and only change the mixer word.
            if (!adapter->IsDesign(DesignA10B, DesignA10A, DesignA107, DesignA105, DesignA104, DesignA103, DesignA110,
                                   DesignA102, DesignA101)) {
                Route->Mode = 7;
                Route->RecordSelectSet = TRUE;
                Route->RecordSelect = 0;
                Route->Notify = FALSE;
            } else {
                Route->Mixer = 0x188F;
            }
        }
        // Fills in the selector, boost and offset only, so the mode and mixer chosen above are
        // kept.
        PlanMicrophoneRoute(Route);
        break;
    case 5:
        PlanMicrophoneRoute(Route);
        if (select != 0 && adapter->IsDesign(DesignA10B, DesignA10A, DesignA107, DesignA104)) {
            Route->Mixer = 0x188F;
        }
        break;
    case 7:
        Route->Mode = 7;
        Route->RecordSelectSet = TRUE;
        // The AC'97 record select register holds one channel in each byte, so 4, the line input,
        // is given twice.
        Route->RecordSelect = 0x0404;
        Route->Notify = FALSE;
        break;
    case 9:
        PlanSpdifInRoute(Route);
        break;
    case 10:
    case 14:
        Route->GpioHdmi = adapter->IsDesign(DesignA10A) ? 0 : 0x80;
        break;
    case 11:
        if (dspBoard) {
            Route->Mixer = 0x188F;
        }
        break;
    default:
        break;
    }
}

// The input multiplexer on GPIO; a change of the line or microphone input is
// covered by the recording anti-pop.
VOID CHalControlObject::SwitchInputMultiplexer(ULONG Source) {
    CHAL7319* adapter = m_pAdapter;
    USHORT muxMask = 0;
    USHORT muxBits = 0;
    // DesignA105 raises bit 0x40 for source 2 only, DesignA110 for sources 2 and 3. DesignA103
    // raises 0x60 for the two microphone sources. Other designs have no multiplexer here and
    // return with the mask still 0.
    if (adapter->IsDesign(DesignA105, DesignA110)) {
        muxMask = 0x40;
        muxBits = (Source == 2 || (Source == 3 && adapter->IsDesign(DesignA110))) ? 0x40 : 0;
    } else if (adapter->IsDesign(DesignA103)) {
        muxMask = 0x60;
        muxBits = (Source == 4 || Source == 5) ? 0x60 : 0;
    }
    if (muxMask == 0) {
        return;
    }
    USHORT gpio = 0;
    adapter->ReadRegWord(REG_GPIO_DATA, &gpio);
    // When the bits already match, nothing is written and no anti-pop is armed. When they differ,
    // the anti-pop has to be armed before the write, because the write itself is what switches the
    // input.
    if ((gpio & muxMask) != muxBits) {
        if (Source == 2 || Source == 4) {
            adapter->Control(CONTROL_ARM_RECORD_ANTIPOP, NULL, 0);
        }
        adapter->WriteRegWord(REG_GPIO_DATA, muxBits, muxMask);
    }
}

// The input codec's selector and boost over the board's own bus.
VOID CHalControlObject::ProgramInputCodec(const RECORD_ROUTE& Route) {
    CHAL7319* adapter = m_pAdapter;
    // The three bus variants carry the same plan. On the SPI boards selector 6 becomes the word
    // 0x2A06. Designs not named here have no input codec to program and fall through.
    if (adapter->IsDesign(DesignA108)) {
        adapter->WriteTwoWireByte(0x2A, static_cast<UCHAR>(Route.Selector), 0x34);
        adapter->WriteTwoWireByte(0x1C, Route.Boost, 0x34);
        adapter->WriteTwoWireByte(0x1E, Route.Boost, 0x34);
    } else if (adapter->IsDesign(DesignA105, DesignA110)) {
        adapter->WriteSpiWord(static_cast<USHORT>(0x2A00 | Route.Selector), 0x11);
        adapter->WriteSpiWord(static_cast<USHORT>(0x1C00 | Route.Boost), 0x11);
        adapter->WriteSpiWord(static_cast<USHORT>(0x1E00 | Route.Boost), 0x11);
    } else if (adapter->IsDesign(DesignA103)) {
        adapter->WriteSpiByHand(9, static_cast<UCHAR>(Route.Selector));
        if (adapter->AuxCodec() != NULL) {
            adapter->AuxCodec()->SetGainOffset(Route.Offset);
        }
    }
}

// Builds the complete route for the current record source in memory and then writes it in a fixed
// order: multiplexer, DSP input, mixer and monitor, input codec, DMA mode, source number, GPIO and
// S/PDIF path. NotifyNodeValue calls it after changes of nodes 12, 23 and 67, so it must also cope
// with being run again for an unchanged source.
NTSTATUS CHalControlObject::ApplyRecordRouting() {
    CHAL7319* adapter = m_pAdapter;
    const ULONG source = RecordSource();
    // Must be read before SetCaptureDmaMode is called below, as it is compared with the new mode
    // to set m_bCaptureModeChanged.
    const UCHAR before = adapter->m_ucCaptureDmaMode;

    RECORD_ROUTE route;
    PlanRecordRoute(source, &route);
    SwitchInputMultiplexer(source);

    adapter->m_ulInputSelector = route.Selector;
    if (adapter->IsDspBoard()) {
        SelectDspInput(route.Selector);
    }
    if (adapter->IsDesign(DesignA10B, DesignA10A, DesignA107, DesignA104)) {
        adapter->WriteCodecReg(0, 0x62, route.Mixer, 0xFFFF);
    }
    // Written for all sources and not just for S/PDIF, so that moving to another input also takes
    // back a monitor path that the S/PDIF input had opened.
    adapter->WriteRegByte(REG_CAPTURE_MONITOR, route.Monitor, 0x10);
    if (adapter->Ac97Codec(1) != NULL) {
        adapter->WriteCodecReg(1, 0x6A, route.SpdifMonitorPath, 0x01);
    }
    // Source 1 ends here: the input codec, DMA mode and capture format stay as they are, and
    // m_ulLastRecordSource still names the source before it.
    if (source == 1) {
        return STATUS_SUCCESS;
    }

    ProgramInputCodec(route);
    adapter->SetCaptureDmaMode(static_cast<UCHAR>(route.Mode));

    HalNodeRecord* sourceNode = Find(23);
    // The codec gets the source number only when the source is new or none has been applied yet. A
    // rerouting caused by node 12 or 67 therefore does not write it again. Routes that clear
    // Notify never send it.
    if ((source != m_ulLastRecordSource || m_ulLastRecordSource == RECORD_SOURCE_NONE) && sourceNode->Target != NULL &&
        route.Notify) {
        sourceNode->Target->SetNodeValue(23, 0, static_cast<UCHAR>(source));
    }

    if (adapter->m_ucFernoCDSpdifIn != 0) {
        adapter->WriteRegWord(REG_GPIO_DATA, route.GpioSpdif, 0x50);
    } else if (adapter->m_ucGpio6SpdifIn != 0) {
        adapter->WriteRegWord(REG_GPIO_DATA, route.GpioSpdif, 0x40);
    }
    if (adapter->IsDesign(DesignA10D)) {
        adapter->WriteRegWord(REG_GPIO_DATA, route.GpioHdmi, 0x80);
    } else if (adapter->IsDesign(DesignA10A)) {
        adapter->WriteRegWord(REG_GPIO_DATA, route.GpioHdmi, 0x01);
    }

    if (route.RecordSelectSet) {
        adapter->WriteCodecReg(1, 0x1A, route.RecordSelect, 0x0707);
    }
    if (adapter->Ac97Codec(1) != NULL) {
        // The same register as the monitor bit written earlier, with a separate mask. Sources
        // other than S/PDIF write their default path here and so release the codec's S/PDIF input.
        adapter->WriteCodecReg(1, 0x6A, route.SpdifPath, 0x0802);
    }

    adapter->m_bCaptureModeChanged = route.Mode != before;

    // No format is reported for source 5, nor for source 4 or 11 while its own switch, node 77 or
    // 78, is set.
    if (!(source == 5 || (source == 4 && Left(77) != 0) || (source == 11 && Left(78) != 0))) {
        // The policy gets a local copy to adjust, and that copy is what is reported; the format
        // kept in m_CaptureFormat is not the one passed in.
        WAVEFORMATEX format = adapter->m_CaptureFormat;
        adapter->ApplyCaptureFormatPolicy(&format);
        adapter->ReportCaptureFormat(&format);
    }

    m_ulLastRecordSource = source;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- CHalControlObject2

CHalControlObject2::CHalControlObject2(CHAL7319* Adapter)
    : CHalNodeControl(Adapter, m_Table, HAL_AC97_NODES), m_ulMasterMuted(0) {
    FillTable(m_Table, kAc97Nodes, kAc97Mono);
}

// As with the other object, the caller receives one reference, or NULL when the allocation fails.
CHalControlObject2* CHalControlObject2::Create(CHAL7319* Adapter) {
    auto object = new (NonPagedPool, AC97_CONTROL_POOL_TAG) CHalControlObject2(Adapter);
    if (object != NULL) {
        object->AddRef();
    }
    return object;
}

STDMETHODIMP_(NTSTATUS) CHalControlObject2::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    if (Value == NULL || ValueSize < sizeof(NODE_QUERY_RECORD)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto record = static_cast<PNODE_QUERY_RECORD>(Value);
    const ULONG index = record->SettingIndex;
    // Clears the whole record and then puts the request index back, so a refused index returns a
    // cleared record too.
    RtlZeroMemory(record, sizeof(*record));
    record->SettingIndex = index;
    if (index == 0 || index == 2 || index == 4 || index == 6 || (index >= 24 && index <= 29) || index == 31 ||
        index == 35) {
        record->TwoChannels = 1;
        record->FirstLevel = kLevelMinus45;
        record->SecondLevel = kLevelPlus3;
    } else if (index == 20) {
        record->TwoChannels = 1;
        // This range is -48 to +0.25 dB, since 0x4000 is a quarter of 0x10000. Index 13 below gets
        // -18 to +6 dB in the same format.
        record->FirstLevel = static_cast<LONG>(0xFFD00000);
        record->SecondLevel = 0x00004000;
    } else if (index == 8) {
        record->FirstLevel = kLevelMinus45;
        record->SecondLevel = kLevelPlus3;
    } else if (index == 13) {
        record->FirstLevel = static_cast<LONG>(0xFFEE0000);
        record->SecondLevel = 0x00060000;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Works like the codec table's NotifyNodeValue but needs no routing step: values are stored and,
// where a node has a target, written straight to that codec. A node without a target still stores
// its value and reports success.
STDMETHODIMP_(NTSTATUS) CHalControlObject2::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    PAGED_CODE();
    HalNodeRecord* node = Find(Index);
    if (node == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS given = (Left != NULL || Right != NULL) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    PCODEC target = node->Target;
    switch (Index) {
    case 9:
    case 33:
    case 34:
        return STATUS_UNSUCCESSFUL;

    case 8:
    case 20: {
        // Node 8 needs its left value, while node 20 accepts either channel alone.
        if (Index == 8 && Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG* values[2] = {Left, Right};
        for (ULONG channel = 0; channel < 2; ++channel) {
            if (values[channel] == NULL) {
                continue;
            }
            (channel == 0 ? node->Left : node->Right) = static_cast<LONG>(*values[channel]);
            // While the master is muted a new level is stored but not written. WriteMuteGain reads
            // the stored level of node 20 when the mute ends.
            if (m_ulMasterMuted == 0 && target != NULL) {
                target->SetNodeValue(
                    Index, channel,
                    target->DbToGainIndex(static_cast<LONG>(*values[channel]), static_cast<ULONG>(-48), 0, 255));
            }
        }
        return given;
    }

    case 21: {
        // One value for both channels, as in the codec table's object.
        const ULONG* values[2] = {Left, Right != NULL ? Right : Left};
        for (ULONG channel = 0; channel < 2; ++channel) {
            if (values[channel] == NULL) {
                continue;
            }
            (channel == 0 ? node->Left : node->Right) = static_cast<LONG>(*values[channel]);
            // The mute flag changes only inside WriteMuteGain, so without a target node 21 is
            // stored but does not hold back the volume writes above.
            if (target != NULL) {
                WriteMuteGain(node, channel, *values[channel], &m_ulMasterMuted);
            }
        }
        return given;
    }

    case 10:
    case 11:
    case 23:
        if (Left == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        Store(node, Left, Right);
        if (target != NULL) {
            target->SetNodeValue(Index, 0, static_cast<UCHAR>(*Left));
        }
        return STATUS_SUCCESS;

    default:  // 2 to 7, 25, 26, 27, 29
        Store(node, Left, Right);
        return given;
    }
}

// ---------------------------------------------------------------- the adapter's side

// The node-control objects with their targets, and the record-source list.
VOID CHAL7319::CreateNodeControls() {
    static const RECORD_SOURCE_ENTRY kSources[RECORD_SOURCES] = {{0, 2, 0x40}, {0, 3, 0x80}, {0, 1, 0x01},
                                                                 {0, 4, 0x02}, {0, 7, 0x08}, {0, 5, 0x04}};
    RtlCopyMemory(m_RecordSources, kSources, sizeof(kSources));
    m_ulRecordSourceCount = RECORD_SOURCES;
    // Entry 0 counts as selected from the start, so the first get on id 44 succeeds without a set
    // before it.
    m_ulRecordSourceIndex = 0;
    // SelectDspInput maps 16 and above to input mode 3.
    m_ulInputSelector = 16;

    m_pHalControlObject = CHalControlObject::Create(this);
    if (m_pHalControlObject != NULL) {
        struct Target {
            ULONG Index;
            PCODEC Codec;
            BOOLEAN DspOnly;
        };
        // The codec pointers are copied when this runs, so the DACs and AC'97 codecs have to exist
        // by then. A codec that is missing leaves a NULL target, which the write paths test for.
        // The entries marked TRUE are connected on DSP boards only.
        const Target kTargets[] = {
            {20, m_pDacs[0], FALSE},       {21, m_pDacs[0], FALSE},       {25, m_pDacs[0], TRUE},
            {26, m_pDacs[0], TRUE},        {27, m_pDacs[0], TRUE},        {34, m_pDacs[0], TRUE},
            {23, m_pAc97Codecs[0], FALSE}, {10, m_pAc97Codecs[0], FALSE}, {11, m_pAc97Codecs[0], FALSE},
            {67, m_pAc97Codecs[1], FALSE}, {64, m_pAc97Codecs[1], FALSE},
        };
        for (const Target& target : kTargets) {
            if (!target.DspOnly || IsDspBoard()) {
                m_pHalControlObject->SetTarget(target.Index, target.Codec);
            }
        }
    }
    // The second object exists only when both AC'97 codecs do. Node 23 is the one node connected
    // to a codec here; the object's other nodes just remember their values.
    if (m_pAc97Codecs[0] != NULL && m_pAc97Codecs[1] != NULL) {
        m_pHalControlObject2 = CHalControlObject2::Create(this);
        if (m_pHalControlObject2 != NULL) {
            m_pHalControlObject2->SetTarget(23, m_pAc97Codecs[1]);
        }
    }
}

VOID CHAL7319::ReleaseNodeControls() {
    // The loop variable is a reference to the array slot, so the assignment clears the member
    // itself. With all pointers cleared, a second call does nothing, and CreateRecordSourceHelpers
    // can fill the slots again.
    for (IFxParamNode*& helper : m_pTopoHelpers) {
        if (helper != NULL) {
            helper->Release();
            helper = NULL;
        }
    }
    if (m_pHalControlObject != NULL) {
        m_pHalControlObject->Release();
        m_pHalControlObject = NULL;
    }
    if (m_pHalControlObject2 != NULL) {
        m_pHalControlObject2->Release();
        m_pHalControlObject2 = NULL;
    }
}

// Publishes the record-source list through the analog pair's parameter
// objects: 43 the source bits, 42 the source ids, 44 the selection.
VOID CHAL7319::CreateRecordSourceHelpers() {
    PAGED_CODE();
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    PMINIPORTEXT ext = context != NULL ? context->MiniportExts[PAIR_SLOT_ANALOG] : NULL;
    // Without a device context or an analog miniport extension there is nothing to attach to, and
    // no helper is created.
    if (ext == NULL) {
        return;
    }
    static const struct {
        ULONG Id;
        PFN_TOPO_HELPER Callback;
    } kHelpers[TOPO_HELPERS] = {{43, RecordSourceBits}, {42, RecordSourceIds}, {44, RecordSourceSelect}};
    for (ULONG i = 0; i < TOPO_HELPERS; ++i) {
        // An existing helper is left alone, so a repeated call creates only those that are
        // missing, for example after a failed allocation.
        if (m_pTopoHelpers[i] != NULL) {
            continue;
        }
        m_pTopoHelpers[i] = CTopoHelper::Create(this, kHelpers[i].Callback);
        if (m_pTopoHelpers[i] != NULL) {
            ext->AttachNodeObject(kHelpers[i].Id, m_pTopoHelpers[i], 1);
        }
    }
    // CreateNodeControls has to run before this, otherwise node 48 is left without its object.
    if (m_pHalControlObject != NULL) {
        ext->AttachNodeObject(48, static_cast<IFxParamNode*>(m_pHalControlObject), 1);
    }
}

// Ids 42 and 43: a 4-byte get asks for the size; a get of that size answers
// the header {0, 1, 0, count} and one entry per source.
NTSTATUS CHAL7319::RecordSourceList(ULONG Op, PVOID Value, ULONG ValueSize, BOOLEAN Bits) {
    // Four header words and three words per source: with six sources that is 6 * 12 + 16 = 88
    // bytes.
    const ULONG needed = m_ulRecordSourceCount * 3 * sizeof(ULONG) + 4 * sizeof(ULONG);
    if (Op != TOPO_HELPER_GET || Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    auto words = static_cast<PULONG>(Value);
    // Has to come before the length test, which would reject a 4-byte buffer. A buffer between 4
    // bytes and the full size fails without being written.
    if (ValueSize == sizeof(ULONG)) {
        words[0] = needed;
        return STATUS_SUCCESS;
    }
    if (ValueSize < needed) {
        return STATUS_INVALID_PARAMETER;
    }
    words[0] = 0;
    words[1] = 1;
    words[2] = 0;
    words[3] = m_ulRecordSourceCount;
    for (ULONG i = 0; i < m_ulRecordSourceCount; ++i) {
        const RECORD_SOURCE_ENTRY& entry = m_RecordSources[i];
        // Entry i begins at word 4 + 3 * i. The sixth entry starts at word 19 and ends with word
        // 21, the last of the 22 words counted in needed.
        PULONG out = words + 4 + 3 * i;
        out[0] = i;
        out[1] = Bits ? entry.C : entry.A;
        out[2] = Bits ? entry.C : entry.B;
    }
    return STATUS_SUCCESS;
}

// Id 44: a set selects an entry; a get answers it once, until the next set.
NTSTATUS CHAL7319::RecordSourceSelection(ULONG Op, PVOID Value, ULONG ValueSize) {
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    auto words = static_cast<PULONG>(Value);
    if (Op == TOPO_HELPER_SET) {
        // The first two words have to be 0, and the third is the entry's position in the list. The
        // set only remembers it; no routing or hardware write follows from here.
        if (ValueSize < 3 * sizeof(ULONG) || words[0] != 0 || words[1] != 0 || words[2] >= m_ulRecordSourceCount) {
            return STATUS_INVALID_PARAMETER;
        }
        m_ulRecordSourceIndex = words[2];
        return STATUS_SUCCESS;
    }
    // The index equals the count after an answered get, so this test also rejects a second get
    // before the next set.
    if (Op != TOPO_HELPER_GET || ValueSize < 5 * sizeof(ULONG) || m_ulRecordSourceIndex >= m_ulRecordSourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const RECORD_SOURCE_ENTRY& entry = m_RecordSources[m_ulRecordSourceIndex];
    words[0] = 0;
    words[1] = 0;
    words[2] = m_ulRecordSourceIndex;
    words[3] = entry.C;
    words[4] = entry.C;
    // The count is the first index outside the list and serves as the mark for an answer already
    // given.
    m_ulRecordSourceIndex = m_ulRecordSourceCount;
    return STATUS_SUCCESS;
}

// The callbacks are static, so the adapter arrives through Context. The cast is unchecked:
// CTopoHelper has to hand back the CHAL7319 pointer that was given to it in
// CreateRecordSourceHelpers.
NTSTATUS CHAL7319::RecordSourceIds(ULONG Op, PVOID Value, ULONG ValueSize, PVOID Context) {
    return static_cast<CHAL7319*>(Context)->RecordSourceList(Op, Value, ValueSize, FALSE);
}

NTSTATUS CHAL7319::RecordSourceBits(ULONG Op, PVOID Value, ULONG ValueSize, PVOID Context) {
    return static_cast<CHAL7319*>(Context)->RecordSourceList(Op, Value, ValueSize, TRUE);
}

NTSTATUS CHAL7319::RecordSourceSelect(ULONG Op, PVOID Value, ULONG ValueSize, PVOID Context) {
    return static_cast<CHAL7319*>(Context)->RecordSourceSelection(Op, Value, ValueSize);
}
