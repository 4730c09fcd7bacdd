// CUnknown: the reference-counted, aggregatable base of kernel-mode COM objects.
// An object answers its interfaces through NonDelegatingQueryInterface; every
// interface's QueryInterface/AddRef/Release go to the outer unknown, which is
// the object's own non-delegating unknown unless it is aggregated.
#pragma once

#include "ntddk.h"
#include "unknown.h"

DECLARE_INTERFACE(INonDelegatingUnknown) {
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN UnknownOuter);
    virtual ~CUnknown();

    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // The unknown every interface of this object forwards to.
    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
    // The non-delegating unknown as an IUnknown: what a creator hands out, and
    // what an aggregating object keeps to reach this object's own interfaces.
    PUNKNOWN GetNonDelegatingUnknown() { return &m_NonDelegating; }

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // Port-class objects live in pool; the storage comes back zero-filled.
    // noexcept: a failed allocation yields NULL and no object is constructed.
    static PVOID operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static PVOID operator new(size_t Size, POOL_TYPE PoolType) noexcept;
    static void operator delete(PVOID Block);
    // Called only when a constructor throws, which kernel code never does.
    static void operator delete(PVOID Block, POOL_TYPE, ULONG);
    static void operator delete(PVOID Block, POOL_TYPE);

private:
    // Presents the non-delegating methods through the IUnknown slots.
    class CNonDelegatingShim : public IUnknown {
    public:
        explicit CNonDelegatingShim(CUnknown* Owner) : m_Owner(Owner) {}
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {
            return m_Owner->NonDelegatingQueryInterface(InterfaceId, Interface);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_Owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_Owner->NonDelegatingRelease(); }

    private:
        CUnknown* m_Owner;
    };

    CNonDelegatingShim m_NonDelegating;
    volatile LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
};

// The IUnknown part every interface of a CUnknown object implements.
#define DECLARE_STD_UNKNOWN()                                                                           \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {             \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);                               \
    }                                                                                                   \
    STDMETHODIMP_(ULONG) AddRef() override {                                                            \
        return GetOuterUnknown()->AddRef();                                                             \
    }                                                                                                   \
    STDMETHODIMP_(ULONG) Release() override {                                                           \
        return GetOuterUnknown()->Release();                                                            \
    }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    explicit Class(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

#define QICAST(Type)        PVOID((Type)(this))
#define QICASTUNKNOWN(Type) PVOID(PUNKNOWN((Type)(this)))

// Creator body: allocate from pool (zero-filled), construct, hand out the
// non-delegating unknown with one reference.
#define STD_CREATE_BODY_WITH_TAG_(Class, Unknown, UnknownOuter, PoolType, Tag) \
    do {                                                                       \
        Class* p = new ((POOL_TYPE)(PoolType), (Tag)) Class(UnknownOuter);     \
        if (!p)                                                                \
            return STATUS_INSUFFICIENT_RESOURCES;                              \
        *(Unknown) = p->GetNonDelegatingUnknown();                             \
        (*(Unknown))->AddRef();                                                \
        return STATUS_SUCCESS;                                                 \
    } while (0)
#define STD_CREATE_BODY(Class, Unknown, UnknownOuter, PoolType) \
    STD_CREATE_BODY_WITH_TAG_(Class, Unknown, UnknownOuter, PoolType, 0x72436350) /* "PcCr" */
