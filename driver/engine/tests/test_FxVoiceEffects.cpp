// The voice reverb unit, the microphone effect and the vocal effect: their
// block adapters and delays, mixing, presets and modes, the listener that
// waits for mode 0, and enables and setters racing the capture path (also
// run under the thread checker by scripts/check-threads).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <wdk/heap_probe.h>
#include <wdk/sim.h>

#include "FakeRenderHub.h"
#include "FxEngine.h"
#include "FxStageDsp.h"
#include "FxTaps.h"
#include "FxVoiceEffects.h"

namespace {

using wdk::testing::g_HeapAllocations;
using wdk::testing::g_ProbeArmed;
using wdk::testing::InstallHeapProbe;

class VoiceEffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        wdk::ResetMachine();
        ASSERT_EQ(0, CreateFxEngine(&m_Engine, &m_Hub, NULL));
    }
    void TearDown() override {
        if (m_Engine != NULL) {
            EXPECT_EQ(0u, m_Engine->Release());
        }
        EXPECT_EQ(0, FxKitUsers());
    }
    CFxEngine* Object() { return static_cast<CFxEngine*>(m_Engine); }
    CFxMicEffect* MakeMic() {
        PUNKNOWN out = NULL;
        EXPECT_EQ(0, m_Engine->CreateMicEffect(&out));
        return static_cast<CFxMicEffect*>(static_cast<IFxMicEffect*>(out));
    }
    CFxVocalEffect* MakeVocal() {
        PUNKNOWN out = NULL;
        EXPECT_EQ(0, m_Engine->CreateVocalFx(&out));
        return static_cast<CFxVocalEffect*>(static_cast<IFxVocalEffect*>(out));
    }

    FakeRenderHub m_Hub;
    PFXENGINE m_Engine = NULL;
};

// Interleaved stereo: a distinct value per frame and side.
std::vector<SHORT> Ramp(ULONG Frames) {
    std::vector<SHORT> s(2 * Frames);
    for (ULONG n = 0; n < Frames; ++n) {
        s[2 * n] = SHORT(100 + n * 7);
        s[2 * n + 1] = SHORT(-300 - LONG(n) * 5);
    }
    return s;
}

TEST_F(VoiceEffectTest, ReverbUnitMixesSevenEighthsAndCancelsOppositeSides) {
    CFxVoiceReverb unit;
    ASSERT_EQ(0, unit.Init(Object()));
    EXPECT_EQ(32767u, unit.Level());  // the engine's effect limit
    // Silent reverb: the dry signal at 7/8.
    unit.SetLevel(0);
    std::vector<SHORT> l(128, 32767), r(128, -32768);
    unit.Process16(l.data(), r.data(), 1);
    EXPECT_EQ(28671, l[0]);
    EXPECT_EQ(-28672, r[127]);
    std::vector<FLOAT> fl(128, 1000.0f), fr(128, -8.0f);
    unit.ProcessFloat(fl.data(), fr.data(), 1);
    EXPECT_FLOAT_EQ(875.0f, fl[5]);
    EXPECT_FLOAT_EQ(-7.0f, fr[5]);

    // Opposite sides cancel in the mono sum: nothing reaches a fresh reverb.
    unit.Free();
    ASSERT_EQ(0, unit.Init(Object()));
    unit.SetLevel(16384);
    for (int b = 0; b < 20; ++b) {
        std::vector<SHORT> pl(128, 12000), pr(128, -12000);
        unit.Process16(pl.data(), pr.data(), 0);
        for (ULONG n = 0; n < 128; ++n) {
            ASSERT_EQ(0, pl[n]);
            ASSERT_EQ(0, pr[n]);
        }
    }
    // After a burst, silence in gives the tail out.
    std::vector<SHORT> bl(128, 20000), br(128, 20000);
    unit.Process16(bl.data(), br.data(), 0);
    LONG energy = 0;
    for (int b = 0; b < 10; ++b) {
        std::vector<SHORT> sl(128, 0), sr(128, 0);
        unit.Process16(sl.data(), sr.data(), 0);
        for (ULONG n = 0; n < 128; ++n) {
            energy += std::abs(sl[n]) + std::abs(sr[n]);
        }
    }
    EXPECT_GT(energy, 1000);
}

TEST_F(VoiceEffectTest, MicEffectPassesThroughWhileDisabledAndRunsOneBlockLate) {
    CFxMicEffect* mic = MakeMic();
    ASSERT_NE(nullptr, mic);
    std::vector<SHORT> in = Ramp(128), buffer = in;
    mic->Process16(buffer.data(), 128, 1);
    EXPECT_EQ(in, buffer);

    ASSERT_EQ(0, mic->Enable(1));
    ASSERT_EQ(0, mic->SetMode(0));  // echo at gain 0: the dry 7/8 only
    std::vector<SHORT> out;
    for (ULONG part : {100u, 28u, 128u}) {
        std::vector<SHORT> piece(in.begin() + (out.size() % 256), in.begin() + (out.size() % 256) + 2 * part);
        mic->Process16(piece.data(), part, 1);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    for (ULONG n = 0; n < 256; ++n) {
        ASSERT_EQ(0, out[n]) << n;  // the first block is silence
    }
    for (ULONG n = 0; n < 256; ++n) {
        ASSERT_EQ(SHORT((LONG(in[n]) * 7) >> 3), out[256 + n]) << n;
    }
    // 32-bit samples carry the same in their upper half.
    std::vector<LONG> wide(256);
    for (ULONG n = 0; n < 256; ++n) {
        wide[n] = LONG(ULONG(USHORT(in[n])) << 16) | 0x1234;
    }
    mic->Process32(wide.data(), 128, 1);
    mic->Process32(wide.data(), 128, 1);
    EXPECT_EQ(LONG(ULONG(USHORT((LONG(in[0]) * 7) >> 3)) << 16), wide[0]);
    EXPECT_EQ(0u, static_cast<IFxMicEffect*>(mic)->Release());
}

TEST_F(VoiceEffectTest, MicEffectSettingsPresetsAndBounds) {
    CFxMicEffect* mic = MakeMic();
    ASSERT_NE(nullptr, mic);
    mic->SetKeyShift(20);
    EXPECT_EQ(12, mic->KeyShift());
    mic->SetKeyShift(-30);
    EXPECT_EQ(-12, mic->KeyShift());
    mic->SetEchoGain(0);
    EXPECT_EQ(16384u, mic->EchoGain());
    mic->SetEchoGain(13 * 65536);  // FxDbToGain above 4096
    EXPECT_EQ(65535u, mic->EchoGain());
    EXPECT_EQ(E_INVALIDARG, mic->SetMode(2));
    EXPECT_EQ(E_INVALIDARG, mic->SetMagicVoicePreset(5));

    // A reverb record set while disabled is not kept.
    FX_ENVIRONMENT record = g_FxVoiceReverbDefault;
    record.Room = -123;
    mic->SetReverbRecord(&record);
    // Settings made before Enable are applied by it: mode never set.
    ASSERT_EQ(0, mic->Enable(1));
    EXPECT_EQ(g_FxVoiceReverbDefault.Room, mic->ReverbUnit()->Room()->I3DL2Properties().Room);
    mic->SetReverbRecord(&record);
    EXPECT_EQ(-123, mic->ReverbUnit()->Room()->I3DL2Properties().Room);
    EXPECT_EQ(65535u, mic->ReverbLevel());
    EXPECT_EQ(-12, mic->ShifterKey());
    // Mode 1 before any preset takes preset 0: -96 dB, no key shift.
    mic->SetMode(1);
    EXPECT_EQ(FxDbToGain(-96 * 65536) * 16, mic->ReverbLevel());
    EXPECT_EQ(0, mic->ShifterKey());
    mic->SetMagicVoicePreset(2);
    EXPECT_EQ(FxDbToGain(5 * 65536) * 16, mic->ReverbLevel());
    EXPECT_EQ(10, mic->ShifterKey());
    // Re-enabled, the magic voice preset comes back.
    mic->Enable(0);
    EXPECT_FALSE(mic->IsEnabled());
    EXPECT_EQ(0u, mic->ReverbLevel());
    mic->Enable(1);
    EXPECT_EQ(10, mic->ShifterKey());
    mic->SetMode(0);
    EXPECT_EQ(65535u, mic->ReverbLevel());
    EXPECT_EQ(0u, static_cast<IFxMicEffect*>(mic)->Release());
}

TEST_F(VoiceEffectTest, MicEnableFailuresLeaveItDisabledWithNothingAllocated) {
    CFxMicEffect* mic = MakeMic();
    ASSERT_NE(nullptr, mic);
    ULONG allowed = 0, calls = 0;
    wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return calls++ < allowed; });
    for (allowed = 0; allowed < 64; ++allowed) {
        calls = 0;
        const HRESULT result = mic->Enable(1);
        if (result == 0) {
            break;
        }
        EXPECT_TRUE(result == E_OUTOFMEMORY || result == 1) << allowed;
        EXPECT_FALSE(mic->IsEnabled());
    }
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_TRUE(mic->IsEnabled());
    EXPECT_EQ(0u, static_cast<IFxMicEffect*>(mic)->Release());
}

TEST_F(VoiceEffectTest, VocalEffectPassesThroughUntilAModeTurnsSomethingOn) {
    CFxVocalEffect* vocal = MakeVocal();
    ASSERT_NE(nullptr, vocal);
    EXPECT_EQ(3u, vocal->Mode());
    vocal->SetMode(1, 0, 0);
    std::vector<SHORT> in = Ramp(100), buffer = in;
    vocal->Process16(buffer.data(), 100, 1);
    EXPECT_EQ(in, buffer);  // neither echo nor magic voice: no block delay

    // Mode 3 with the local reverb at -100 dB: 7/8 of the input, one block late.
    vocal->SetLocalLevel(-100 * 65536);
    vocal->SetLocalEnable(1);
    vocal->SetMode(3, 0, 0);
    EXPECT_FALSE(vocal->KeyShiftActive());
    EXPECT_TRUE(vocal->ReverbActive());
    EXPECT_EQ(0u, vocal->ReverbLevel());
    std::vector<SHORT> ramp = Ramp(384), out = ramp;
    vocal->Process16(out.data(), 384, 1);
    for (ULONG n = 0; n < 256; ++n) {
        ASSERT_EQ(0, out[n]);
    }
    for (ULONG n = 256; n < 768; ++n) {
        ASSERT_EQ(SHORT((LONG(ramp[n - 256]) * 7) >> 3), out[n]) << n;
    }
    // The engine keeps its listener reference.
    EXPECT_EQ(1u, static_cast<IFxVocalEffect*>(vocal)->Release());
}

TEST_F(VoiceEffectTest, VocalEffectModesApplyWhatTheyKeep) {
    CFxVocalEffect* vocal = MakeVocal();
    ASSERT_NE(nullptr, vocal);
    vocal->SetMode(1, 0, 0);
    vocal->SetEchoEnable(1);
    vocal->SetMagicVoicePreset(2);
    vocal->SetMagicVoiceEnable(1);
    EXPECT_TRUE(vocal->KeyShiftActive());
    EXPECT_TRUE(vocal->ReverbActive());
    EXPECT_EQ(10, vocal->ShifterKey());
    EXPECT_EQ(16384u, vocal->ReverbLevel());
    // Out-of-range presets change nothing.
    EXPECT_EQ(E_INVALIDARG, vocal->SetEchoPreset(3));
    EXPECT_EQ(E_INVALIDARG, vocal->SetMagicVoicePreset(8));
    EXPECT_EQ(10, vocal->ShifterKey());

    // Mode 3: no key shift, the local record at the local gain.
    vocal->SetLocalLevel(-6 * 65536);
    vocal->SetLocalEnable(1);
    vocal->SetMode(3, 0, 0);
    EXPECT_FALSE(vocal->KeyShiftActive());
    EXPECT_TRUE(vocal->ReverbActive());
    EXPECT_EQ(FxDbToGain(-6 * 65536) * 16, vocal->ReverbLevel());
    EXPECT_EQ(g_FxVoiceReverbDefault.DecayTime, vocal->ReverbUnit()->Room()->I3DL2Properties().DecayTime);

    // A listener setter outside mode 0 is only kept; mode 0 reloads it.
    IFxEaxListener* listener = static_cast<IFxEaxListener*>(vocal);
    const ULONG environment = 5;
    listener->SetEnvironment(&environment);
    EXPECT_EQ(5u, vocal->Listener().Environment);
    EXPECT_NE(5u, vocal->ReverbUnit()->Room()->Eax2().Environment);
    vocal->SetRoomEnable(1);
    EXPECT_FALSE(vocal->KeyShiftActive());  // mode 3 still
    vocal->SetMode(0, 0, 0);
    EXPECT_TRUE(vocal->ReverbActive());
    EXPECT_EQ(5u, vocal->ReverbUnit()->Room()->Eax2().Environment);
    EXPECT_FLOAT_EQ(g_FxEax2Presets[5].DecayTime, vocal->ReverbUnit()->Room()->Params().DecayTime);
    EXPECT_EQ(16384u, vocal->ReverbLevel());
    // In mode 0 a setter reaches the room at once.
    const LONG room = -2500;
    listener->SetRoom(&room);
    listener->CommitDeferred();
    listener->Apply();
    EXPECT_EQ(-2500, vocal->ReverbUnit()->Room()->Params().Room);
    // The engine keeps its listener reference.
    EXPECT_EQ(1u, static_cast<IFxVocalEffect*>(vocal)->Release());
}

TEST_F(VoiceEffectTest, TheEngineKeepsTheVocalListenerAndHandsOutTheMainInterface) {
    CFxVocalEffect* vocal = MakeVocal();
    ASSERT_NE(nullptr, vocal);
    IFxEaxListener* listener = NULL;
    ASSERT_EQ(0, static_cast<IFxVocalEffect*>(vocal)->QueryInterface(IID_IFxEaxListener,
                                                                     reinterpret_cast<PVOID*>(&listener)));
    PVOID other = NULL;
    EXPECT_EQ(E_NOINTERFACE, listener->QueryInterface(IID_IFxEngine, &other));
    EXPECT_EQ(nullptr, other);
    listener->Release();
    // The engine's reference keeps it after the node lets go.
    EXPECT_EQ(1u, static_cast<IFxVocalEffect*>(vocal)->Release());

    // A failed set-up frees what it made and returns the failure.
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    PUNKNOWN out = NULL;
    EXPECT_EQ(E_OUTOFMEMORY, m_Engine->CreateVocalFx(&out));
    EXPECT_EQ(E_OUTOFMEMORY, m_Engine->CreateMicEffect(&out));
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(nullptr, out);
}

TEST_F(VoiceEffectTest, CaptureProcessingAllocatesNothing) {
    ASSERT_TRUE(InstallHeapProbe()) << "the heap probe needs the sanitizer run-time";
    CFxMicEffect* mic = MakeMic();
    CFxVocalEffect* vocal = MakeVocal();
    ASSERT_NE(nullptr, mic);
    ASSERT_NE(nullptr, vocal);
    mic->Enable(1);
    mic->SetMode(1);
    vocal->SetMode(1, 0, 0);
    vocal->SetEchoEnable(1);
    vocal->SetMagicVoiceEnable(1);
    std::vector<SHORT> block = Ramp(96);
    std::vector<LONG> wide(2 * 96, 1 << 20);
    std::vector<FLOAT> left(96, 100.0f), right(96, -50.0f);
    ULONG pool = 0;
    wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) {
        ++pool;
        return true;
    });
    g_HeapAllocations = 0;
    g_ProbeArmed = true;
    for (int i = 0; i < 20; ++i) {
        mic->Process16(block.data(), 96, 0);
        mic->Process32(wide.data(), 96, 0);
        vocal->Process16(block.data(), 96, 1);
        vocal->Process32(wide.data(), 96, 1);
        vocal->ProcessFloat(left.data(), right.data(), 96, 1);
    }
    g_ProbeArmed = false;
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(0u, pool);
    EXPECT_EQ(0u, g_HeapAllocations.load());
    EXPECT_EQ(0u, static_cast<IFxMicEffect*>(mic)->Release());
    EXPECT_EQ(1u, static_cast<IFxVocalEffect*>(vocal)->Release());
}

// Enables, disables and setters on one thread while another processes
// captured blocks: no freed component is used, every block completes.
TEST(VoiceEffectThreads, EnableAndSettersRaceProcessing) {
    wdk::ResetMachine();
    FakeRenderHub hub;
    PFXENGINE engine = NULL;
    ASSERT_EQ(0, CreateFxEngine(&engine, &hub, NULL));
    PUNKNOWN micOut = NULL, vocalOut = NULL;
    ASSERT_EQ(0, engine->CreateMicEffect(&micOut));
    ASSERT_EQ(0, engine->CreateVocalFx(&vocalOut));
    IFxMicEffect* mic = static_cast<IFxMicEffect*>(micOut);
    IFxVocalEffect* vocal = static_cast<IFxVocalEffect*>(vocalOut);
    IFxEaxListener* listener = static_cast<CFxVocalEffect*>(vocal);
    mic->SetMode(1);
    vocal->SetMode(1, 0, 0);
    vocal->SetEchoEnable(1);
    vocal->SetMagicVoiceEnable(1);

    std::atomic<bool> stop{false};
    std::atomic<ULONG> blocks{0};
    std::thread capture([&] {
        std::vector<SHORT> buffer = Ramp(96);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        while (!stop) {
            mic->Process16(buffer.data(), 96, 0);
            vocal->Process16(buffer.data(), 96, 1);
            ++blocks;
        }
        KeLowerIrql(irql);
    });
    for (int i = 0; i < 60; ++i) {
        mic->Enable(i % 3 != 2);
        mic->SetMagicVoicePreset(ULONG(i % 5));
        mic->SetKeyShift(i % 25 - 12);
        mic->SetEchoGain(-LONG(i) * 65536);
        mic->SetReverbRecord(&g_FxVoiceReverbDefault);
        mic->SetMode(ULONG(i % 2));
        vocal->SetMode(ULONG(i % 4), 0, 0);
        vocal->SetEchoPreset(ULONG(i % 3));
        vocal->SetMagicVoicePreset(ULONG(i % 8));
        vocal->SetLocalLevel(-LONG(i % 40) * 65536);
        vocal->SetLocalEnable(ULONG(i % 2));
        vocal->SetRoomEnable(1);
        const ULONG environment = ULONG(i % 26);
        listener->SetEnvironment(&environment);
        listener->CommitDeferred();
        listener->Apply();
        const ULONG target = blocks + 2;
        while (blocks < target) {
            std::this_thread::yield();
        }
    }
    stop = true;
    capture.join();
    EXPECT_EQ(0u, mic->Release());
    EXPECT_EQ(1u, vocal->Release());
    EXPECT_EQ(0u, engine->Release());
}

// A render stream's pull side for the taps: a constant pair.
class ConstantSource final : public IRenderPullSource {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override {
        SHORT* out = static_cast<SHORT*>(Destination);
        for (ULONG i = 0; i < 2 * Frames; ++i) {
            out[i] = 100;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice*) override { return STATUS_SUCCESS; }
};

// Taps made and released and the spectral effects switched while the tick
// renders: the stage never reaches a released tap or a half-made effect.
TEST(VoiceEffectThreads, TapsAndSpectralEffectsChangeWhileTheTickRuns) {
    wdk::ResetMachine();
    FakeRenderHub hub;
    hub.m_AutoDrain = 96;
    PFXENGINE engine = NULL;
    ASSERT_EQ(0, CreateFxEngine(&engine, &hub, NULL));
    engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    ASSERT_EQ(0, engine->Start(48000, 1, 0));
    IFxSpectralA* spectral = NULL;
    ASSERT_EQ(0, engine->QueryInterface(IID_IFxSpectralA, reinterpret_cast<PVOID*>(&spectral)));
    std::atomic<bool> stop{false};
    std::atomic<ULONG> ticks{0};
    std::thread ticker([&] {
        while (!stop) {
            engine->ProcessTick();
            ++ticks;
        }
    });
    ConstantSource source;
    for (int i = 0; i < 40; ++i) {
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, i % 2 ? 44100u : 48000u, 0, 4, 16, 0};
        format.nAvgBytesPerSec = format.nSamplesPerSec * 4;
        PUNKNOWN tap = NULL, direct = NULL;
        ASSERT_EQ(0, engine->CreateMixTap(&tap, &source, &format));
        format.nSamplesPerSec = 48000;
        ASSERT_EQ(0, engine->CreateDirectOutput(&direct, &source, &format));
        spectral->Enable(ULONG(i % 3 != 0));
        spectral->SetFloat1(FLOAT(i % 2));
        spectral->SetInt2(ULONG(i % 2));
        const ULONG target = ticks + 2;
        while (ticks < target) {
            std::this_thread::yield();
        }
        EXPECT_EQ(0u, tap->Release());
        EXPECT_EQ(0u, direct->Release());
    }
    stop = true;
    ticker.join();
    spectral->Release();
    engine->Stop();
    EXPECT_EQ(0u, engine->Release());
}

}  // namespace
