// CFxUnknown: the reference-counted base of the effect engine's COM-style
// objects. The count is interlocked: property paths query and release the
// engine's interfaces without the miniport's mutex. Objects live in FxAlloc
// blocks.
#pragma once

#include <ntddk.h>
#include <unknown.h>

#include "FxAlloc.h"

#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif

class CFxUnknown {
public:
    // With no outer unknown the object controls itself.
    explicit CFxUnknown(PUNKNOWN UnknownOuter);
    CFxUnknown();
    virtual ~CFxUnknown();

    CFxUnknown(const CFxUnknown&) = delete;
    CFxUnknown& operator=(const CFxUnknown&) = delete;

    // Answers IUnknown alone; derived classes add their interfaces.
    virtual HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface);
    virtual ULONG NonDelegatingAddRef();
    virtual ULONG NonDelegatingRelease();
    // Runs when the last reference goes, before destruction begins: an
    // object that other threads reach through lists leaves them here.
    virtual VOID FinalRelease() {}

    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
    // This object's own unknown, whose IUnknown slots are the non-delegating ones.
    PUNKNOWN GetNonDelegatingUnknown() { return &m_NonDelegating; }

    // Engine objects come from FxAlloc, uncleared; a failed allocation yields
    // NULL and no construction.
    static PVOID operator new(size_t Size) noexcept { return FxAlloc(Size); }
    static VOID operator delete(PVOID Block) {
        if (Block != NULL) {
            FxFree(Block);
        }
    }

private:
    class CNonDelegatingShim : public IUnknown {
    public:
        explicit CNonDelegatingShim(CFxUnknown* Owner) : m_Owner(Owner) {}
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {
            return m_Owner->NonDelegatingQueryInterface(InterfaceId, Interface);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_Owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_Owner->NonDelegatingRelease(); }

    private:
        CFxUnknown* m_Owner;
    };

    CNonDelegatingShim m_NonDelegating;
    volatile LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
};

// The IUnknown slots of every interface of a CFxUnknown object go to the
// controlling unknown.
#define DECLARE_FX_UNKNOWN()                                                                \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override { \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);                   \
    }                                                                                       \
    STDMETHODIMP_(ULONG) AddRef() override {                                                \
        return GetOuterUnknown()->AddRef();                                                 \
    }                                                                                       \
    STDMETHODIMP_(ULONG) Release() override {                                               \
        return GetOuterUnknown()->Release();                                                \
    }
