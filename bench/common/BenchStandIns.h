// Stand-ins for what a stream, a router or a DSP host reaches outside the
// card: a DMA buffer in plain memory, a stream engine over it whose position
// the bench moves, a miniport and an adapter that answer only what the
// benches call. A bench derives to answer one more call.
#pragma once

#include <cstring>
#include <vector>

#include "devicecontext.h"
#include "streamengine.h"
#include "timers.h"
#include "wdk/sim.h"

// A DMA buffer in plain memory.
class CBenchDma : public IDmaChannel {
public:
    explicit CBenchDma(ULONG MaximumSize) : m_ulMaximumSize(MaximumSize) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG Size, PPHYSICAL_ADDRESS) override {
        buffer.assign(Size, 0);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override { buffer.clear(); }
    STDMETHODIMP_(ULONG) TransferCount() override { return ULONG(buffer.size()); }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return m_ulMaximumSize; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return ULONG(buffer.size()); }
    STDMETHODIMP_(ULONG) BufferSize() override { return ULONG(buffer.size()); }
    STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
    STDMETHODIMP_(PVOID) SystemAddress() override { return buffer.data(); }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return NULL; }
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG Bytes) override {
        std::memcpy(Destination, Source, Bytes);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG Bytes) override {
        std::memcpy(Destination, Source, Bytes);
    }
    std::vector<UCHAR> buffer;

private:
    ULONG m_ulMaximumSize;
};

// A stream engine over a CBenchDma: every call succeeds, and the position is
// wherever the bench put it.
class CBenchStreamEngine : public IStreamEngine {
public:
    explicit CBenchStreamEngine(ULONG MaximumBufferSize) : dma(MaximumBufferSize) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        *Object = IsEqualGUIDAligned(Iid, IID_IDmaChannel) ? static_cast<PVOID>(&dma) : NULL;
        return *Object != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Init(PPORTWAVECYCLIC) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX*, BOOLEAN, BOOLEAN, PSTREAM_ENGINE_CALLBACK) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Close() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ServiceInterrupt() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved9() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved10() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEX*) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(ULONG) GetPosition() override { return position; }
    STDMETHODIMP_(NTSTATUS) SetAsioRunState(ULONG) override { return STATUS_NOT_IMPLEMENTED; }

    CBenchDma dma;
    ULONG position = 0;
};

// The miniport as streams reach it: the service-group notification and the
// start completion succeed, everything else is not there.
class CBenchMiniport : public IMiniportExt {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) GetBridgePins(PULONG, PULONG, PULONG, PULONG, PULONG, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) AttachNodeObject(ULONG, PUNKNOWN, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetEffectEngine(PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ValidateFormat(BOOLEAN, PKSDATAFORMAT, PWAVEFORMATEX*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) OnStartComplete() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN*, PDMACHANNEL*, PSERVICEGROUP*, PWAVEFORMATEX, BOOLEAN, ULONG, ULONG_PTR) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NotifyServiceGroup(PSERVICEGROUP) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetSubdeviceNames(PWSTR, PWSTR) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetStreamState(PULONG, PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
};

// The adapter: a device object whose extension holds the periodic timer
// (never fired: a bench calls the ticks itself). A bench answers
// NewStreamEngine with its engine.
class CBenchAdapter : public IAdapterCommon {
public:
    CBenchAdapter() {
        IoCreateDevice(&m_Driver, DEVICE_EXTENSION_SIZE, NULL, FILE_DEVICE_KS, 0, FALSE, &m_pDevice);
        CTimerPeriodic::Create(&GetDeviceContext(m_pDevice)->PeriodicTimer);
    }
    virtual ~CBenchAdapter() {
        GetDeviceContext(m_pDevice)->PeriodicTimer->Release();
        IoDeleteDevice(m_pDevice);
    }
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Init(PRESOURCELIST, PDEVICE_OBJECT, const HardwareIds*) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_pDevice; }
    STDMETHODIMP_(NTSTATUS) GetDeviceInfo(PDEVICE_INFO_RECORD) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) PreDispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }

private:
    DRIVER_OBJECT m_Driver{};
    PDEVICE_OBJECT m_pDevice = NULL;
};
