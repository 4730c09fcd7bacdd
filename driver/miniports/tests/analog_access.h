// What the analog miniport's tests reach inside it.
#pragma once

#include "analog.h"

class CAnalogMiniportTestAccess {
public:
    static ULONG WaveNode(CAnalogMiniport* Miniport, ULONG Logical) {
        return LookupIdPair(Miniport->m_pWaveNodeMap, Logical);
    }
    static PPCNODE_DESCRIPTOR WaveNodes(CAnalogMiniport* Miniport) { return Miniport->m_pWaveNodes; }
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
