// CFxNodeBase: the frame every effect parameter node shares. A node is a
// port-class object of its own (never aggregated) that answers IUnknown and
// IFxParamNode, keeps the adapter's device object for its registry settings
// and answers STATUS_NOT_IMPLEMENTED for the operations it does not serve.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxParamNode.h"
#include "interfaces.h"

// Topology node ids the nodes follow.
#define FX_NODE_MIC_MUTE    9
#define FX_NODE_MIC_SELECT  12
#define FX_NODE_MASTER_VOL  20
#define FX_NODE_MASTER_MUTE 21
#define FX_NODE_RECORD_SEL  23
// Record sources that engage the echo canceller: microphone, front microphone.
#define FX_RECORD_SOURCE_MIC       4
#define FX_RECORD_SOURCE_FRONT_MIC 11

// The kinds of IMiniportExt::AttachNodeObject.
#define FX_ATTACH_LISTEN   0
#define FX_ATTACH_PROPERTY 1

// A request whose first word has this bit set only selects what the next GET
// answers.
#define FX_PENDING_SELECTOR 0x80000000u

class CFxNodeBase : public IFxParamNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFxNodeBase(PDEVICE_OBJECT DeviceObject) : CUnknown(NULL), m_pDeviceObject(DeviceObject) {}
    ~CFxNodeBase() override = default;

    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

    // The node as the IUnknown the miniport's lists keep.
    PUNKNOWN AsUnknown() { return static_cast<IFxParamNode*>(this); }

protected:
    // Reads a REG_BINARY setting over Field; a missing or longer value leaves
    // the default, a shorter one replaces the leading bytes.
    VOID ReadSetting(PCWSTR Name, PVOID Field, ULONG Size);
    // Writes Field back; a failed write is logged and otherwise ignored.
    VOID WriteSetting(PCWSTR Name, const VOID* Field, ULONG Size);

    PDEVICE_OBJECT m_pDeviceObject;
};

// The miniport's engine, or NULL when it has none.
PUNKNOWN FxNodeEngine(PMINIPORTEXT Extension);
// Queries Unknown for an engine interface; NULL when it lacks it.
PVOID FxNodeQuery(PUNKNOWN Unknown, REFIID InterfaceId);
