// The high-rate node's sink and the engine's factory for it.
#include "FxHighRateSink.h"

#include "FxRenderer.h"
#include "FxStubs.h"

CFxHighRateSink::CFxHighRateSink() : CFxUnknown(NULL), m_pNode(NULL), m_Started(0) {}

CFxHighRateSink::~CFxHighRateSink() = default;

HRESULT CFxHighRateSink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IFxAudioSink)) {
        *Interface = static_cast<IFxHighRateSink*>(this);
        NonDelegatingAddRef();
        return 0;
    }
    *Interface = NULL;
    return E_NOINTERFACE;
}

VOID CFxHighRateSink::Init(IFxAudioElement* Node) {
    m_pNode = Node;
    m_Started = 0;
}

NTSTATUS CFxHighRateSink::Start() {
    m_Started = 1;
    return 0;
}

NTSTATUS CFxHighRateSink::Stop(ULONG Flags) {
    UNREFERENCED_PARAMETER(Flags);
    m_Started = 0;
    return 0;
}

NTSTATUS CFxHighRateSink::Write() {
    return NTSTATUS(FxReturnZero());
}

// The node renders when the output stage asks, never on its own.
NTSTATUS CFxHighRateSink::GetQueued(PULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnNotImpl();
}

NTSTATUS CFxHighRateSink::SetWritePosition(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return 0;
}

BOOL CFxHighRateSink::HasRoom(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnTrue();
}

VOID CFxHighRateSink::MixInto(FLOAT* Left, FLOAT* Right, ULONG Frames, ULONG Flags) {
    UNREFERENCED_PARAMETER(Flags);
    if (m_pNode == NULL || !m_Started) {
        return;
    }
    // The buffers hold the block already: the node adds into them.
    ULONG written = 1;
    m_pNode->MixPair(Left, Right, &written, Frames, 0);
}

HRESULT FxCreateHighRateSink(PFXMIXERNODE Node, IFxHighRateSink** Sink) {
    *Sink = NULL;
    IFxAudioElement* element = NULL;
    if (Node->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&element)) != 0) {
        return E_NOINTERFACE;
    }
    // The node keeps the sink; the sink only points at the node.
    element->Release();
    CFxHighRateSink* sink = new CFxHighRateSink();
    if (sink == NULL) {
        return E_OUTOFMEMORY;
    }
    sink->Init(element);
    sink->NonDelegatingAddRef();
    *Sink = sink;
    return 0;
}
