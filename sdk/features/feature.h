// The shape every audio feature shares: its hub, reference count, device
// address (shared with the hub, so either may die first), notification
// window, the capability probe in QueryInterface and the change broadcast.
#pragma once

#include "LxAudio.h"
#include "com/server.h"
#include "transport/kstransport.h"

#include <memory>
#include <new>
#include <string>

class CLxAudio;

// What a feature copies from its hub when it is made.
struct LxFeatureContext {
    GUID set{};
    std::shared_ptr<const LxDevicePathRecord> path;
    HWND hwndNotify = nullptr;
    int osCode = 20;
    std::string instanceId;
};

class CLxFeature {
public:
    CLxFeature(CLxAudio* hub, int row, const LxFeatureContext& context);
    virtual ~CLxFeature() = default;
    CLxFeature(const CLxFeature&) = delete;
    CLxFeature& operator=(const CLxFeature&) = delete;

    // The hub's own QueryInterface on a fresh object: non-null only when the
    // object answered `riid` (its probe passed).
    virtual HRESULT QueryFeature(REFIID riid, void** ppv) = 0;
    // The object's one interface, for a cached hand-out without a new probe.
    virtual IUnknown* Unknown() = 0;

    // Under the tree lock, at the hub's final Release.
    void DetachHub() { m_pHub = nullptr; }

protected:
    ULONG AddRefFeature() { return InterlockedIncrement(&m_cRef); }
    // At zero: leaves the hub's cache (when the hub still lives) and dies.
    ULONG ReleaseFeature();

    const LxDevicePathRecord* Record() const { return m_context.path.get(); }
    const GUID& Set() const { return m_context.set; }
    // Posts WM_LXI_NOTIFY `subCode` to the device's registered windows.
    void Broadcast(UINT subCode) const;
    // The hub, when it still lives; the caller holds the tree lock.
    CLxAudio* Hub() const { return m_pHub; }

    LxFeatureContext m_context;

private:
    CLxAudio* m_pHub;
    int m_row;
    LONG m_cRef = 0;
};

// One feature interface: QueryInterface answers only `Iid`, and only when
// the probe passes (a getter that reads the feature's driver property).
template <class Interface, const IID& Iid>
class TLxFeature : public Interface, public CLxFeature {
public:
    using CLxFeature::CLxFeature;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (!IsEqualIID16(&riid, &Iid) || !Probe()) {
            return E_NOINTERFACE;
        }
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefFeature(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseFeature(); }

    HRESULT QueryFeature(REFIID riid, void** ppv) override { return QueryInterface(riid, ppv); }
    IUnknown* Unknown() override { return static_cast<Interface*>(this); }

protected:
    virtual BOOL Probe() { return TRUE; }
};

// S_OK or E_FAIL from a transport result.
inline HRESULT HrFrom(BOOL ok) {
    return ok ? S_OK : E_FAIL;
}

// A whole-unit value in 16.16 fixed point; a magnitude of 32768 or more
// would overflow 32 bits and is refused.
inline BOOL ToFixed16(LONG value, LONG* fixed) {
    if (value < -32767 || value > 32767) {
        return FALSE;
    }
    *fixed = static_cast<LONG>(static_cast<ULONG>(value) << 16);
    return TRUE;
}

// Makes one feature object for the hub's row `row`.
using LxFeatureFactory = CLxFeature* (*)(CLxAudio* hub, int row, const LxFeatureContext& context);

template <class T>
CLxFeature* MakeFeature(CLxAudio* hub, int row, const LxFeatureContext& context) {
    return new (std::nothrow) T(hub, row, context);
}
