// The audio feature hub of a device instance: the sample-rate methods and
// the cache of feature objects it creates by interface.
#pragma once

#include "features/feature.h"

class CLxDeviceInstance;

class CLxAudio : public ILxAudio {
public:
    // The instance's address and state as they are now; made under the tree lock.
    CLxAudio(CLxDeviceInstance* instance, REFGUID set, const LxDevicePathRecord& record, HWND hwndNotify, int osCode,
             const char* instanceId);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetSampleRate(ULONG* code) override;
    HRESULT STDMETHODCALLTYPE SetSampleRate(ULONG code) override;
    HRESULT STDMETHODCALLTYPE GetSupportedSampleRates(ULONG* mask) override;

    // Under the tree lock: the instance's final Release, a feature's.
    void DetachInstance() { m_pInstance = nullptr; }
    void ForgetFeature(int row, CLxFeature* feature);
    // Under the tree lock: the instance, while both live.
    CLxDeviceInstance* Instance() const { return m_pInstance; }

    static constexpr int kRows = 39;

private:
    virtual ~CLxAudio();

    LxFeatureContext m_context;
    CLxDeviceInstance* m_pInstance;
    CLxFeature* m_pFeatures[kRows] = {};
    LONG m_cRef = 0;
};

// The mixer hub: it hands out the XP mixer.
class CLxMixer : public TLxFeature<ILxMixer, IID_ILxMixer> {
public:
    using TLxFeature::TLxFeature;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
};

// The wireless stream's restart after a speaker (timer id 272) or output
// format (273) change on the device at that address: the engine that
// streams registers the hook while it runs and arms the restart for the
// device it streams from only. S_OK when there is nothing to restart; the
// reason when a restart was due and could not be armed.
constexpr UINT kRestartAfterSpeakers = 272;
constexpr UINT kRestartAfterFormat = 273;
using LxStreamRestartHook = HRESULT (*)(void* context, UINT timerId, REFGUID set, const LxDevicePathRecord* record);
void LxSetStreamRestartHook(LxStreamRestartHook hook, void* context);
HRESULT LxArmStreamRestart(UINT timerId, REFGUID set, const LxDevicePathRecord* record);

// The first set of the wireless category.
inline constexpr GUID LXSET_Zephon = LxGuid("e5e2024a-84fe-4230-85a1-a62a55b8e571");

// The factories of the feature classes, one file each.
CLxFeature* MakeTiveoAudioEffect(CLxAudio* hub, int row, const LxFeatureContext& context);
CLxFeature* MakeKaraoke(CLxAudio* hub, int row, const LxFeatureContext& context);
CLxFeature* MakeVocalFx(CLxAudio* hub, int row, const LxFeatureContext& context);
CLxFeature* MakeSpeaker(CLxAudio* hub, int row, const LxFeatureContext& context);
CLxFeature* MakeSpdif(CLxAudio* hub, int row, const LxFeatureContext& context);
LxFeatureFactory SurroundFactory(REFIID riid);
LxFeatureFactory ToneFactory(REFIID riid);
LxFeatureFactory BoardFactory(REFIID riid);
// A new XP mixer on the hub's device, asked for `riid`.
HRESULT CreateXPMixer(const LxFeatureContext& context, REFIID riid, void** ppv);
