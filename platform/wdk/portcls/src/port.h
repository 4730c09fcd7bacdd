// The part every port object shares: IPort (Init with the miniport, device
// properties, registry keys), IPortEvents and the subdevice side.
#pragma once

#include "private.h"

namespace portcls {

template <typename PortInterface>
class CPortBase : public PortInterface, public IPortEvents, public CUnknown, public CPortCommon {
public:
    explicit CPortBase(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}
    ~CPortBase() override { ReleaseMiniport(); }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

    // IPort
    STDMETHODIMP_(NTSTATUS)
    Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
         PRESOURCELIST ResourceList) override {
        if (m_MiniportUnknown != nullptr || UnknownMiniport == nullptr)
            return STATUS_INVALID_PARAMETER;
        m_Device = DeviceObject;
        NTSTATUS status = InitMiniport(UnknownMiniport, UnknownAdapter, ResourceList);
        if (!NT_SUCCESS(status))
            return status;
        // Each port asks for its descriptor right after its miniport's Init.
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        status = Miniport()->GetDescription(&descriptor);
        if (!NT_SUCCESS(status) || descriptor == nullptr) {
            ReleaseMiniport();
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        InitCommon(DeviceObject, descriptor);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                      PULONG ResultLength) override {
        return PcGetDeviceProperty(m_Device, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
    }
    STDMETHODIMP_(NTSTATUS)
    NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                   ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                   PULONG Disposition) override {
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess, m_Device, this,
                                ObjectAttributes, CreateOptions, Disposition);
    }

    // IPortEvents
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override { AddEvent(EventEntry); }
    STDMETHODIMP_(void)
    GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId) override {
        GenerateEvents(Set, EventId, PinEvent, PinId, NodeEvent, NodeId);
    }

    // CPortCommon
    PUNKNOWN PortUnknown() override { return GetOuterUnknown(); }
    PUNKNOWN MajorTarget() override { return m_MiniportUnknown; }
    VOID Shutdown() override {
        ReleaseMiniport();
        ShutdownCommon();
    }

protected:
    // Queries the miniport's interface into m_MiniportUnknown and runs its Init.
    virtual NTSTATUS InitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
    virtual VOID ReleaseMiniport() {
        if (m_MiniportUnknown == nullptr)
            return;
        PUNKNOWN miniport = m_MiniportUnknown;
        m_MiniportUnknown = nullptr;
        miniport->Release();
    }
    // The answers common to the ports; the derived port adds its own interface.
    NTSTATUS QueryCommon(REFIID InterfaceId, const GUID& PortId, PVOID* Interface) {
        if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
            IsEqualGUIDAligned(InterfaceId, PortId)) {
            *Interface = PVOID(static_cast<PortInterface*>(this));
        } else if (IsEqualGUIDAligned(InterfaceId, IID_IPortEvents)) {
            *Interface = PVOID(static_cast<IPortEvents*>(this));
        } else if (IsEqualGUIDAligned(InterfaceId, IID_IPortClsSubdevice)) {
            *Interface = PVOID(static_cast<CPortCommon*>(this));
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        } else {
            *Interface = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }

    PDEVICE_OBJECT m_Device = nullptr;
    PUNKNOWN m_MiniportUnknown = nullptr;  // the miniport's interface for this port
};

}  // namespace portcls
