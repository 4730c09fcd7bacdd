// The converter manager's two converters. Converter 0 plays a stream through
// a DSP host and keeps a shared ring the capture router fills; converter 1 is
// a ring a client can map.
#include "convconverters.h"

#include "pooltag.h"

#define ANALOG_CONV_TAG    PoolTag("CvAn")
#define DIGITAL_CONV_TAG   PoolTag("CvDg")
#define ANALOG_RING_BYTES  0x50000
#define DIGITAL_RING_BYTES 8192
#define CONV_STOPPED       0
#define CONV_RUNNING       2

namespace {

// Converter 0: a DSP host that plays the stream and a shared ring that the
// capture router fills.
class CConvAnalogConverter : public IConvStage, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CConvAnalogConverter(PUNKNOWN Outer) : CUnknown(Outer) {}
    ~CConvAnalogConverter() override {
        Close();
        PUNKNOWN parts[] = {m_pHost, m_pRing};
        for (PUNKNOWN part : parts) {
            if (part != NULL) {
                part->Release();
            }
        }
    }

    NTSTATUS Init(PADAPTERCOMMON AdapterCommon, PMINIPORTEXT Extension, PKSPIN_LOCK SpinLock, PKMUTEX Mutex,
                  PTIMERPERIODIC Timer, ULONG EngineKind, PCONV_REQUEST_ENTRY Entry) {
        if (Extension == NULL || AdapterCommon == NULL || Mutex == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_pMutex = Mutex;
        // The converter miniport forwards this to the analog miniport.
        PCAPTUREROUTER router = NULL;
        if (!NT_SUCCESS(Extension->QueryInterface(IID_ICaptureRouter, reinterpret_cast<PVOID*>(&router)))) {
            router = NULL;
        }
        NTSTATUS status = CreateConvDspHost(AdapterCommon, SpinLock, Mutex, Timer, EngineKind, &m_pHost);
        if (NT_SUCCESS(status)) {
            status = CreateConvSharedRing(AdapterCommon->GetDeviceObject(), Extension, router, ANALOG_RING_BYTES, Entry,
                                          &m_pRing);
        }
        if (router != NULL) {
            router->Release();
        }
        return status;
    }

    PCONVSTAGE Ring() const { return m_pRing; }

    STDMETHODIMP_(NTSTATUS) Open(ULONG Speed, const WAVEFORMATEX* Format) override {
        if (m_bOpen || Speed == 0 || Format == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = m_pHost->Open(Speed, Format);
        if (NT_SUCCESS(status)) {
            status = m_pRing->Open(Speed, Format);
            if (!NT_SUCCESS(status)) {
                m_pHost->Close();
            }
        }
        m_bOpen = NT_SUCCESS(status);
        return status;
    }
    STDMETHODIMP_(NTSTATUS) Close() override {
        if (m_bOpen) {
            Stop();
            m_pHost->Close();
            m_pRing->Close();
            m_bOpen = FALSE;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Start() override {
        KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
        NTSTATUS status = STATUS_SUCCESS;
        if (m_ulState == CONV_STOPPED && m_bOpen) {
            status = m_pHost->Start();
            if (NT_SUCCESS(status)) {
                status = m_pRing->Start();
                if (!NT_SUCCESS(status)) {
                    m_pHost->Stop();
                }
            }
            if (NT_SUCCESS(status)) {
                m_ulState = CONV_RUNNING;
            }
        } else if (m_ulState != CONV_RUNNING) {
            status = STATUS_UNSUCCESSFUL;
        }
        KeReleaseMutex(m_pMutex, FALSE);
        return status;
    }
    STDMETHODIMP_(NTSTATUS) Stop() override {
        KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
        if (m_ulState == CONV_RUNNING) {
            m_pHost->Stop();
            m_pRing->Stop();
            m_ulState = CONV_STOPPED;
        }
        KeReleaseMutex(m_pMutex, FALSE);
        return STATUS_SUCCESS;
    }

private:
    PKMUTEX m_pMutex = NULL;
    PCONVSTAGE m_pHost = NULL;
    PCONVSTAGE m_pRing = NULL;
    BOOLEAN m_bOpen = FALSE;
    ULONG m_ulState = CONV_STOPPED;
};

STDMETHODIMP_(NTSTATUS) CConvAnalogConverter::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IConvStage)) {
        *Object = PVOID(static_cast<IConvStage*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    if (m_pHost != NULL &&
        (IsEqualGUIDAligned(Iid, IID_IConvDspControl) || IsEqualGUIDAligned(Iid, IID_IConvDspSource) ||
         IsEqualGUIDAligned(Iid, IID_IConvOutputStage))) {
        return m_pHost->QueryInterface(Iid, Object);
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Converter 1: a ring a client can map; nothing feeds it.
class CConvDigitalConverter : public IConvStage, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CConvDigitalConverter(PUNKNOWN Outer) : CUnknown(Outer) {}
    ~CConvDigitalConverter() override {
        if (m_pRing != NULL) {
            m_pRing->Release();
        }
    }
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PMINIPORTEXT Extension, PKMUTEX Mutex, PCONV_REQUEST_ENTRY Entry) {
        m_pMutex = Mutex;
        return CreateConvSharedRing(DeviceObject, Extension, NULL, DIGITAL_RING_BYTES, Entry, &m_pRing);
    }
    STDMETHODIMP_(NTSTATUS) Open(ULONG Speed, const WAVEFORMATEX* Format) override {
        if (m_bOpen || Speed == 0 || Format == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        m_bOpen = TRUE;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Close() override {
        if (m_bOpen) {
            Stop();
            m_bOpen = FALSE;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Start() override {
        KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
        m_ulState = CONV_RUNNING;
        KeReleaseMutex(m_pMutex, FALSE);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Stop() override {
        KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
        m_ulState = CONV_STOPPED;
        KeReleaseMutex(m_pMutex, FALSE);
        return STATUS_SUCCESS;
    }

private:
    PKMUTEX m_pMutex = NULL;
    PCONVSTAGE m_pRing = NULL;
    BOOLEAN m_bOpen = FALSE;
    ULONG m_ulState = CONV_STOPPED;
};

STDMETHODIMP_(NTSTATUS) CConvDigitalConverter::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IConvStage)) {
        *Object = PVOID(static_cast<IConvStage*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS CreateAnalogConverter(PADAPTERCOMMON AdapterCommon, PMINIPORTEXT Extension, PKSPIN_LOCK SpinLock,
                               PKMUTEX Mutex, PTIMERPERIODIC Timer, ULONG EngineKind, PCONV_REQUEST_ENTRY Entry,
                               PCONVSTAGE* Converter) {
    auto converter = new (NonPagedPool, ANALOG_CONV_TAG) CConvAnalogConverter(NULL);
    if (converter == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    converter->NonDelegatingAddRef();
    NTSTATUS status = converter->Init(AdapterCommon, Extension, SpinLock, Mutex, Timer, EngineKind, Entry);
    if (NT_SUCCESS(status)) {
        status = converter->NonDelegatingQueryInterface(IID_IConvStage, reinterpret_cast<PVOID*>(Converter));
    }
    converter->NonDelegatingRelease();
    return status;
}

NTSTATUS CreateDigitalConverter(PDEVICE_OBJECT DeviceObject, PMINIPORTEXT Extension, PKMUTEX Mutex,
                                PCONV_REQUEST_ENTRY Entry, PCONVSTAGE* Converter) {
    auto converter = new (NonPagedPool, DIGITAL_CONV_TAG) CConvDigitalConverter(NULL);
    if (converter == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    converter->NonDelegatingAddRef();
    NTSTATUS status = converter->Init(DeviceObject, Extension, Mutex, Entry);
    if (NT_SUCCESS(status)) {
        status = converter->NonDelegatingQueryInterface(IID_IConvStage, reinterpret_cast<PVOID*>(Converter));
    }
    converter->NonDelegatingRelease();
    return status;
}
