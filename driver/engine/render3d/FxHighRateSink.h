// CFxHighRateSink: the sink of the engine's high-rate node. The output
// stage has it mix what the node renders into its first two output buffers
// once per block.
#pragma once

#include <ntddk.h>

#include "FxInterfaces.h"
#include "FxRateBus.h"
#include "FxUnknown.h"

class CFxHighRateSink : public IFxHighRateSink, public CFxRateBusBase, public CFxUnknown {
public:
    CFxHighRateSink();
    ~CFxHighRateSink() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // Node is the high-rate node's element; the node keeps the sink, so the
    // sink holds no reference back.
    VOID Init(IFxAudioElement* Node);

    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;
    STDMETHODIMP_(BOOL) HasRoom(ULONG Frames) override;
    // Adds the node's pair into Left and Right while the node is started.
    STDMETHODIMP_(VOID) MixInto(FLOAT* Left, FLOAT* Right, ULONG Frames, ULONG Flags) override;

    using CFxUnknown::operator new;
    using CFxUnknown::operator delete;

private:
    IFxAudioElement* m_pNode;
    ULONG m_Started;
};
