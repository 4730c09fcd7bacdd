// Setters, property-path rebuilds, voices taking and giving back slots and
// a running tick on threads at once: no group is seen torn and no freed
// object is used. Built for the
// thread checker by scripts/check-threads as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <wdk/sim.h>

#include "FakeRenderHub.h"
#include "FxEngine.h"

namespace {

// A voice that takes one slot while its kind has one free.
class SlotVoice : public CFxVoiceEntry {
public:
    SlotVoice(CFxEngine* Engine, BOOL Voice3D) : m_Engine(Engine), m_3D(Voice3D) {}
    BOOL Is3D() const override { return m_3D; }
    ULONG PlayState() const override { return FX_VOICE_PLAYING; }
    ULONG StealRank() const override { return 0; }
    ULONG ListenerId() const override { return 1; }
    ULONG ResourcesHeld() const override { return m_Held; }
    VOID SetResourcesHeld(ULONG Count) override { m_Held = Count; }
    HRESULT Prepare(ULONG) override {
        if (m_Held == 0 && m_Engine->SlotsInUse(m_3D) < m_Engine->SlotCount(m_3D)) {
            m_Engine->UpdateSlotUse(this, 1, TRUE);
        }
        return m_Held != 0 ? 0 : FXERR_RENDERER_REFUSED;
    }
    VOID Close() override {
        if (m_Held != 0) {
            m_Engine->UpdateSlotUse(this, m_Held, FALSE);
        }
    }
    ULONG PriorityLevel() const override { return 1; }
    VOID ForceStop() override {}
    VOID DropSendObject() override {}

private:
    CFxEngine* m_Engine;
    BOOL m_3D;
    ULONG m_Held = 0;
};

// A stream of silence; the tick's thread reads it.
class SilentSource : public IRenderPullSource {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override {
        std::memset(Destination, 0, Frames * 4);
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice*) override { return 0; }
};

TEST(EngineThreads, SettersRebuildsAndTicksTogether) {
    wdk::ResetMachine();
    FakeRenderHub hub;
    hub.m_AutoDrain = 96;
    PFXENGINE engine = NULL;
    ASSERT_EQ(0, CreateFxEngine(&engine, &hub, NULL));
    CFxEngine* object = static_cast<CFxEngine*>(engine);
    engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    engine->EnableLevelMeters(1);
    ASSERT_EQ(0, engine->Start(48000, 7, 0));
    CFxParams* params = object->Params();
    IFxEqualizer* eq = static_cast<IFxEqualizer*>(object);
    IFxKaraoke* karaoke = static_cast<IFxKaraoke*>(object);
    IFxProLogic2x* pl2x = static_cast<IFxProLogic2x*>(object);
    IFxSpeakerSetup* setup = static_cast<IFxSpeakerSetup*>(object);
    IFxChannelVolume* volume = static_cast<IFxChannelVolume*>(object);
    eq->SetEqEnable(1);
    ULONG uniform[5] = {0, 0, 0, 0, 0};  // every group the readers check starts uniform
    pl2x->SetPl2xParams(uniform);

    std::atomic<bool> stop{false};
    std::atomic<ULONG> torn{0};
    std::atomic<ULONG> ticks{0};

    std::thread ticker([&] {
        while (!stop) {
            engine->ProcessTick();
            ++ticks;
        }
    });
    std::thread setters([&] {
        for (ULONG i = 0; !stop; ++i) {
            ULONG words[5] = {i, i, i, i, i};
            pl2x->SetPl2xParams(words);
            const LONG level = -LONG(i % 20) * 65536;
            const LONG levels[8] = {level, level, level, level, level, level, level, level};
            engine->SetChannelLevels(levels);
            eq->SetBandGain(i % 10, LONG(i % 13) * 65536);
            eq->SetChannelBandGain(i % 8, (i + 3) % 10, -LONG(i % 7) * 65536);
            karaoke->SetVocalCancelEnable(i & 1);
            karaoke->SetVocalCancelLevel(i % 101);
            karaoke->SetKeyShiftEnable(i & 2);
            setup->SetSpeakerPosition(i % 8, 1.0f, 0.5f, float(i % 5));
            volume->SetSmartVolume(i % 3);
            const ULONG map[8] = {1, 0, 4, 5, 2, 3, 6, 7};
            engine->SetChannelMap(map);
            LONG meters[10];
            engine->GetLevelMeters(meters);
            USHORT peaks[8];
            engine->GetPeakLevels(peaks, 8);
        }
    });
    std::thread readers([&] {
        while (!stop) {
            ULONG words[5];
            params->GetPl2xParams(words, 0);
            // Top bits are cleared on store: compare the stored values.
            for (ULONG k = 1; k < 5; ++k) {
                torn += (words[k] & 0x7FFFFFFF) != (words[0] & 0x7FFFFFFF);
            }
            LONG levels[8];
            params->GetChannelLevels(levels, 0);
            for (ULONG k = 1; k < 8; ++k) {
                torn += levels[k] != levels[0];
            }
        }
    });
    std::thread voices([&] {
        for (ULONG i = 0; !stop; ++i) {
            SlotVoice a(object, TRUE), b(object, FALSE);
            object->AddVoice(&a);
            object->AddVoice(&b);
            object->AcquireVoiceSlot(&a, 1);
            object->AcquireVoiceSlot(&b, 1);
            object->AddSource(1);
            object->RefreshVoicesForSource(1);
            object->SetRoomKind(i % 2 ? 4 : 2);
            object->RemoveSource(1);
            // As a voice goes: out of the list, then its slots given back.
            object->RemoveVoice(&a);
            object->RemoveVoice(&b);
            object->LockEngine();
            a.Close();
            b.Close();
            object->UnlockEngine();
        }
    });
    // The renderer's voices play, change format and go while rebuilds close
    // and re-place them and the tick renders them.
    std::thread renderVoices([&] {
        SilentSource source;
        WAVEFORMATEX mono = {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
        WAVEFORMATEX stereo = {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
        for (ULONG i = 0; !stop; ++i) {
            PUNKNOWN voices[2] = {NULL, NULL};
            engine->CreateVoice(&voices[0], &source, &mono, 1, i & 1);
            engine->CreateStereoVoice(&voices[1], &source, &stereo, 0);
            for (PUNKNOWN v : voices) {
                if (v == NULL) {
                    continue;
                }
                IFxVoice* voice = static_cast<IFxVoice*>(v);
                voice->Start();
                voice->Stop(0);
                IFxVoiceFormat* format = NULL;
                if (v->QueryInterface(IID_IFxVoiceFormat, reinterpret_cast<PVOID*>(&format)) == 0) {
                    format->SetFormat(i & 2 ? &stereo : &mono);
                    format->Release();
                }
                voice->Start();
                // Played by the tick while its gains and rate change.
                voice->SetChannelVolume(LONG(i % 2), 1000 + i);
                voice->SetFrequency(22050 + i % 100);
                const ULONG pair[2] = {2000 + i, 3000 + i};
                voice->SetValuePair(pair);
            }
            for (PUNKNOWN v : voices) {
                if (v != NULL) {
                    v->Release();
                }
            }
        }
    });
    // Property-path rebuilds on this thread.
    for (ULONG i = 0; i < 40; ++i) {
        const ULONG configs[] = {6, 7, 4, 3, 19};
        EXPECT_EQ(0, engine->SetSpeakerConfig(configs[i % 5]));
        EXPECT_EQ(0, engine->SetSampleRate(configs[(i + 1) % 5], i % 2 ? 96000 : 48000));
    }
    stop = true;
    ticker.join();
    setters.join();
    readers.join();
    voices.join();
    renderVoices.join();
    EXPECT_EQ(0u, object->VoiceCount());
    EXPECT_EQ(0u, object->TotalSlotsInUse()) << object->SlotsInUse(TRUE) << " " << object->SlotsInUse(FALSE);
    EXPECT_EQ(0u, torn.load());
    EXPECT_GT(ticks.load(), 0u);
    engine->Stop();
    EXPECT_EQ(0u, engine->Release());
}

// A second enable while the first is still making the effect's object finds
// that object once it is made; it never makes one of its own.
TEST(EngineThreads, TwoSpectralEnablesMakeOneObject) {
    wdk::ResetMachine();
    FakeRenderHub hub;
    PFXENGINE engine = NULL;
    ASSERT_EQ(0, CreateFxEngine(&engine, &hub, NULL));
    IFxSpectralA* spectral = NULL;
    ASSERT_EQ(0, engine->QueryInterface(IID_IFxSpectralA, reinterpret_cast<PVOID*>(&spectral)));

    std::mutex lock;
    std::condition_variable changed;
    std::thread::id first;
    std::thread::id second;
    bool firstMaking = false;
    ULONG secondAllocations = 0;
    // The first enable's first allocation is its object: it waits there for
    // the second enable to allocate, for a bounded time, as a slow one would.
    wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) {
        std::unique_lock<std::mutex> held(lock);
        if (std::this_thread::get_id() == second) {
            ++secondAllocations;
            changed.notify_all();
        } else if (std::this_thread::get_id() == first && !firstMaking) {
            firstMaking = true;
            changed.notify_all();
            changed.wait_for(held, std::chrono::milliseconds(200), [&] { return secondAllocations != 0; });
        }
        return true;
    });
    std::thread making([&] {
        {
            std::lock_guard<std::mutex> held(lock);
            first = std::this_thread::get_id();
        }
        EXPECT_EQ(0, spectral->Enable(1));
    });
    std::thread enabling([&] {
        {
            std::unique_lock<std::mutex> held(lock);
            changed.wait(held, [&] { return firstMaking; });
            second = std::this_thread::get_id();
        }
        EXPECT_EQ(0, spectral->Enable(1));
    });
    making.join();
    enabling.join();
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(0u, secondAllocations);
    spectral->Release();
    EXPECT_EQ(0u, engine->Release());
}

}  // namespace
