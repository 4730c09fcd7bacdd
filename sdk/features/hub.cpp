// The audio feature hub, the mixer hub, the feature base and the wireless
// stream-restart hook.
#include "features/hub.h"

#include "accessors/accessors.h"
#include "device/lxdevice.h"
#include "device/lxinstance.h"
#include "stream/audiostream.h"
#include "transport/ksrecord.h"

#include <mutex>

namespace {

// The hub's rows, in the order the IIDs are tested. Rows without a factory
// belong to features this library does not offer.
struct HubRow {
    const IID* iid;
    LxFeatureFactory make;
};

// A row's position here is also its index in the hub's m_pFeatures. A null factory is not final,
// since FactoryOf still asks the grouped factories for that IID.
const HubRow kHubRows[CLxAudio::kRows] = {
    {&IID_ILxMixer, MakeFeature<CLxMixer>},
    {&IID_ILxSpeaker, MakeSpeaker},
    {&IID_ILxVirtualSpeaker, nullptr},
    {&IID_ILxBassEnhancement, nullptr},
    {&IID_ILxFlexBass, nullptr},
    {&IID_ILxEqualizer, nullptr},
    {&IID_ILxRoomEffect, nullptr},
    {&IID_ILxKaraoke, MakeKaraoke},
    {&IID_ILxDolbyHeadphone, nullptr},
    {&IID_ILxDolbyVirtualSpeaker, nullptr},
    {&IID_ILxPrologicIIx, nullptr},
    {&IID_ILxDTSNeoPC, nullptr},
    {&IID_ILx3DHeadphone, nullptr},
    {&IID_ILx3DVirtualSpeaker, nullptr},
    {&IID_ILx3DExtender, nullptr},
    {&IID_ILxMiscellaneous, nullptr},
    {&IID_ILxJack, nullptr},
    {&IID_ILxSPDIF, MakeSpdif},
    {&IID_ILxAudioStream, MakeAudioStream},
    {&IID_ILxSmartVolume, nullptr},
    {&IID_ILxKernLibHeadphone, nullptr},
    {&IID_ILxKernLibVirtualSpeaker, nullptr},
    {&IID_ILxAEC, nullptr},
    {&IID_ILxNoiseReduction, nullptr},
    {&IID_ILxMicrophoneArray, nullptr},
    {&IID_ILxHifiMode, nullptr},
    {&IID_ILxNotifyVolume, nullptr},
    {&IID_ILxFrontPanel, nullptr},
    {&IID_ILxFrontPanelSelect, nullptr},
    {&IID_ILxVocalFx, MakeVocalFx},
    {&IID_ILxDipoleSpeaker, nullptr},
    {&IID_ILxTiveoAudioEffect, MakeTiveoAudioEffect},
    {&IID_ILxHDMICtrl, nullptr},
    {&IID_ILxHPImpedance, nullptr},
    {&IID_ILx3DSurround, nullptr},
    {&IID_ILxBass, nullptr},
    {&IID_ILxDTSSurroundHeadphone, nullptr},
    {&IID_ILxDTSSurroundSpeaker, nullptr},
    {&IID_ILxRollOff, nullptr},
};

// The table's own factory wins; otherwise surround, tone and board are asked in that order and the
// first non-null answer is taken. A null result becomes E_NOINTERFACE in QueryInterface.
LxFeatureFactory FactoryOf(const HubRow& row) {
    if (row.make != nullptr) {
        return row.make;
    }
    for (auto factory : {SurroundFactory, ToneFactory, BoardFactory}) {
        LxFeatureFactory make = factory(*row.iid);
        if (make != nullptr) {
            return make;
        }
    }
    return nullptr;
}

// Sample-rate codes of the hub and the S/PDIF output codes they go with.
struct RateCode {
    ULONG code;
    ULONG hertz;
    ULONG spdif;
};
// The codes are single bits, so GetSupportedSampleRates can OR them into one mask. Code 16, for
// example, is 96000 Hz and goes with S/PDIF code 64.
constexpr RateCode kRates[] = {{4, 44100, 2}, {8, 48000, 1}, {16, 96000, 64}, {32, 192000, 128}};

// These are the values of the spdif column in kRates, so a new rate has to be added in both
// places.
BOOL IsPcmSpdifCode(ULONG code) {
    return code == 1 || code == 2 || code == 64 || code == 128;
}

// Held while a restart is armed, so the engine's hook is not taken away mid-call.
std::mutex g_restartLock;
LxStreamRestartHook g_restartHook = nullptr;
void* g_restartContext = nullptr;

}  // namespace

// LxArmStreamRestart calls the hook with the lock held, so this waits for a running call to end.
// After it returns, the old context is no longer reached from here. A null hook switches restarts
// off.
void LxSetStreamRestartHook(LxStreamRestartHook hook, void* context) {
    std::lock_guard<std::mutex> guard(g_restartLock);
    g_restartHook = hook;
    g_restartContext = context;
}

HRESULT LxArmStreamRestart(UINT timerId, REFGUID set, const LxDevicePathRecord* record) {
    std::lock_guard<std::mutex> guard(g_restartLock);
    // The hook runs inside a std::mutex, which is not recursive, so it must not call back into
    // either of these two functions.
    return g_restartHook != nullptr ? g_restartHook(g_restartContext, timerId, set, record) : S_OK;
}

CLxFeature::CLxFeature(CLxAudio* hub, int row, const LxFeatureContext& context)
    : m_context(context), m_pHub(hub), m_row(row) {}

// The last reference goes under the tree lock: the hub hands out a cached
// object under it, so it never revives one that is already dying.
ULONG CLxFeature::ReleaseFeature() {
    LxLockTree();
    LONG cRef = InterlockedDecrement(&m_cRef);
    // The hub's final Release clears m_pHub under this same lock, so the pointer is either null or
    // a hub that has not been deleted.
    if (cRef == 0 && m_pHub != nullptr) {
        m_pHub->ForgetFeature(m_row, this);
    }
    LxUnlockTree();
    // Only the local count may be used after the unlock: if it is not zero, another thread can
    // drop the last reference and delete this object at any moment.
    if (cRef == 0) {
        delete this;
    }
    return cRef;
}

void CLxFeature::Broadcast(UINT subCode) const {
    BroadcastToRegisteredWindows(Set(), Record(), WM_LXI_NOTIFY, subCode, 0);
}

CLxAudio::CLxAudio(CLxDeviceInstance* instance, REFGUID set, const LxDevicePathRecord& record, HWND hwndNotify,
                   int osCode, const char* instanceId)
    : m_pInstance(instance) {
    LxModuleLock();
    m_context.set = set;
    // One copy of the record is shared by the hub and by each feature's copy of the context, so it
    // lasts until the last of them is gone.
    m_context.path = std::make_shared<const LxDevicePathRecord>(record);
    m_context.hwndNotify = hwndNotify;
    m_context.osCode = osCode;
    // The id is copied into a std::string, so the pointer must not be null.
    m_context.instanceId = instanceId;
}

CLxAudio::~CLxAudio() {
    LxModuleUnlock();
}

void CLxAudio::ForgetFeature(int row, CLxFeature* feature) {
    // The slot is cleared only if it still holds this very object, so a different feature cached
    // there is left alone.
    if (row >= 0 && row < kRows && m_pFeatures[row] == feature) {
        m_pFeatures[row] = nullptr;
    }
}

HRESULT STDMETHODCALLTYPE CLxAudio::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (IsEqualIID16(&riid, &IID_ILxAudio)) {
        *ppv = static_cast<ILxAudio*>(this);
        AddRef();
        return S_OK;
    }
    int row = 0;
    while (row < kRows && !IsEqualIID16(&riid, kHubRows[row].iid)) {
        ++row;
    }
    // With no match, row equals kRows and make is null, so the method returns before row could
    // index past the cache.
    LxFeatureFactory make = row < kRows ? FactoryOf(kHubRows[row]) : nullptr;
    if (make == nullptr) {
        return E_NOINTERFACE;
    }
    // The cache and the object's first probe stay under the tree lock, so a
    // feature's final Release never sees a half-made slot.
    LxLockTree();
    HRESULT hr;
    // The cache holds plain pointers and no references. Taking the reference under the lock keeps
    // the object from reaching zero between the lookup and the AddRef.
    if (m_pFeatures[row] != nullptr) {
        IUnknown* cached = m_pFeatures[row]->Unknown();
        cached->AddRef();
        *ppv = cached;
        hr = S_OK;
    } else {
        CLxFeature* created = make(this, row, m_context);
        if (created == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            m_pFeatures[row] = created;
            hr = created->QueryFeature(riid, ppv);
            // A failed probe leaves the new object's count at zero, so no Release will ever
            // destroy it; the slot is emptied and the object deleted here. The caller gets E_FAIL,
            // while an IID without a factory gives E_NOINTERFACE.
            if (*ppv == nullptr) {
                m_pFeatures[row] = nullptr;
                delete created;
                hr = E_FAIL;
            }
        }
    }
    LxUnlockTree();
    return hr;
}

ULONG STDMETHODCALLTYPE CLxAudio::AddRef() {
    return InterlockedIncrement(&m_cRef);
}

ULONG STDMETHODCALLTYPE CLxAudio::Release() {
    LxLockTree();
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef != 0) {
        LxUnlockTree();
        return cRef;
    }
    // The links are cut in the same lock hold as the last decrement, so a feature released later
    // finds no hub instead of a deleted one.
    if (m_pInstance != nullptr) {
        m_pInstance->ForgetHub(this);
    }
    // Live features keep working on their own share of the device address.
    for (CLxFeature*& feature : m_pFeatures) {
        if (feature != nullptr) {
            feature->DetachHub();
            feature = nullptr;
        }
    }
    LxUnlockTree();
    delete this;
    return 0;
}

HRESULT STDMETHODCALLTYPE CLxAudio::GetSampleRate(ULONG* code) {
    ULONG hertz = 0;
    if (code == nullptr || !AccessOutputFormat(m_context.set, m_context.path.get(), FALSE, &hertz)) {
        return E_FAIL;
    }
    // 44000 is not in kRates; it is reported with the code of 44100.
    if (hertz == 44000) {
        *code = 4;
        return S_OK;
    }
    for (const RateCode& rate : kRates) {
        if (rate.hertz == hertz) {
            *code = rate.code;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT STDMETHODCALLTYPE CLxAudio::SetSampleRate(ULONG code) {
    const GUID& set = m_context.set;
    const LxDevicePathRecord* record = m_context.path.get();
    KsRecord<8> format;
    // The block itself is not used afterwards; the read only makes the call fail early, before
    // anything is written, when the device does not answer.
    if (!format.Read(set, record, KSPROPERTY_LXAUDIO_OUTPUT_FORMAT)) {
        return E_FAIL;
    }
    const RateCode* rate = nullptr;
    for (const RateCode& r : kRates) {
        if (r.code == code) {
            rate = &r;
        }
    }
    // An unknown code such as 5 writes nothing and posts nothing, yet counts as success.
    if (rate == nullptr) {
        return S_OK;
    }
    ULONG hertz = rate->hertz;
    AccessOutputFormat(set, record, TRUE, &hertz);
    ULONG current = 0;
    // The S/PDIF output follows the new rate only if it now holds one of the four PCM codes;
    // another setting is left as it is.
    if (AccessSpdifOutput(set, record, FALSE, &current) && IsPcmSpdifCode(current)) {
        ULONG spdif = rate->spdif;
        AccessSpdifOutput(set, record, TRUE, &spdif);  // refused when the board cannot carry it
    }
    BroadcastToRegisteredWindows(set, record, WM_LXI_NOTIFY, MSG_AUDIO_NOTIFICATION, 0);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxAudio::GetSupportedSampleRates(ULONG* mask) {
    if (mask == nullptr) {
        return E_FAIL;
    }
    // This set is answered without asking the driver: only bit 8, 48000 Hz.
    if (IsEqualIID16(&m_context.set, &LXSET_Zephon)) {
        *mask = 8;
        return S_OK;
    }
    ULONG supported = 0;
    KsRecord<12> spdif;
    if (spdif.Read(m_context.set, m_context.path.get(), KSPROPERTY_LXAUDIO_SPDIF_OUT)) {
        for (const RateCode& rate : kRates) {
            // A bit set in either byte rules the rate out. With bytes[1] at 128 and bytes[2] at 0,
            // 192000 Hz drops out and the mask is 4 + 8 + 16 = 28. If the read fails, the mask is
            // 0.
            if ((rate.spdif & spdif.bytes[1]) == 0 && (rate.spdif & spdif.bytes[2]) == 0) {
                supported |= rate.code;
            }
        }
    }
    *mask = supported;
    return S_OK;
}

// This replaces the template's version and runs no probe, so the hub's request for ILxMixer
// succeeds whatever the device supports.
HRESULT STDMETHODCALLTYPE CLxMixer::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (IsEqualIID16(&riid, &IID_ILxMixer)) {
        *ppv = static_cast<ILxMixer*>(this);
        AddRef();
        return S_OK;
    }
    // A new XP mixer on every request, not cached and not tied to this hub.
    if (IsEqualIID16(&riid, &IID_ILxXPMixer)) {
        return CreateXPMixer(m_context, riid, ppv);
    }
    return E_NOINTERFACE;
}
