// What the analog miniport's tests reach inside it.
#pragma once

#include "analog.h"

class CAnalogMiniportTestAccess {
public:
    // Opens an internal render stream of the analog device with its buffer's
    // 16-bit samples set to Fill(i); the caller owns the stream. NULL when
    // the miniport refuses it.
    template <typename Sample>
    static PUNKNOWN InternalStream(PMINIPORTEXT Miniport, WAVEFORMATEX Format, ULONG Kind, Sample Fill) {
        PUNKNOWN stream = NULL;
        PDMACHANNEL channel = NULL;
        PSERVICEGROUP group = NULL;
        if (!NT_SUCCESS(Miniport->NewInternalStream(&stream, &channel, &group, &Format, FALSE, Kind, 0))) {
            return NULL;
        }
        auto samples = static_cast<PSHORT>(channel->SystemAddress());
        for (ULONG i = 0; i < channel->AllocatedBufferSize() / 2; ++i) {
            samples[i] = Fill(i);
        }
        channel->Release();
        group->Release();
        return stream;
    }
    static ULONG WaveNode(CAnalogMiniport* Miniport, ULONG Logical) {
        return LookupIdPair(Miniport->m_pWaveNodeMap, Logical);
    }
    static PPCNODE_DESCRIPTOR WaveNodes(CAnalogMiniport* Miniport) {
        return const_cast<PPCNODE_DESCRIPTOR>(Miniport->m_pWaveDescriptor->Nodes);
    }
    static ULONG& CutMsSpeaker(CAnalogMiniport* Miniport) { return Miniport->m_CutMsSpeaker; }
    static UCHAR& DisableOrbelSpk(CAnalogMiniport* Miniport) { return Miniport->m_DisableOrbelSpk; }
    static CCaptureTap* Tap(CAnalogMiniport* Miniport) { return Miniport->m_pCaptureTap; }
    static PCAPTUREROUTER Router(CAnalogMiniport* Miniport) {
        return static_cast<PCAPTUREROUTER>(Miniport->m_pCaptureRouter);
    }
    static CNodeValueStore* Store(CAnalogMiniport* Miniport) { return Miniport->m_pNodeStore; }
    // Puts Node in the place of the parameter node registered for Id and
    // returns the one it replaced (NULL when none is registered).
    static IFxParamNode* SwapParamNode(CAnalogMiniport* Miniport, ULONG Id, IFxParamNode* Node) {
        for (PPARAM_NODE_ENTRY entry = Miniport->m_pParamNodes; entry != NULL; entry = entry->Next) {
            if (entry->PropertyId == Id) {
                IFxParamNode* old = entry->Node;
                entry->Node = Node;
                return old;
            }
        }
        return NULL;
    }
};
