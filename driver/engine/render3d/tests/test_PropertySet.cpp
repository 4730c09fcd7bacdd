// A 3D voice's property handler through the engine: the DS3D, EAX, voice
// manager and engine sets, their size and range checks and what they change.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include <wdk/sim.h>

#include "FakeRenderHub.h"
#include "FxEngine.h"
#include "FxPropertySet.h"
#include "FxRoomProcessor.h"
#include "FxVoiceEnvLink.h"
#include "VoiceFixture.h"

using namespace fxtest;

namespace {

const ULONG kListener = 8;

class PropertySetTest : public ::testing::Test {
protected:
    void SetUp() override {
        wdk::ResetMachine();
        ASSERT_EQ(0, CreateFxEngine(&m_Engine, &m_Hub, NULL));
        m_Engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
        ASSERT_EQ(0, m_Engine->Start(44100, 4, 0));
        WAVEFORMATEXTENSIBLE format = MakeFormat(1, 16, 44100);
        ASSERT_EQ(0, m_Engine->CreateVoice(&m_Unknown, &m_Source, &format.Format, 1, 0));
        ASSERT_EQ(0, m_Unknown->QueryInterface(IID_IFxVoiceProperties, reinterpret_cast<PVOID*>(&m_Props)));
    }
    void TearDown() override {
        m_Props->Release();
        m_Unknown->Release();
        m_Engine->Stop();
        EXPECT_EQ(0u, m_Engine->Release());
    }
    CFxEngine* Engine() { return static_cast<CFxEngine*>(m_Engine); }
    CFxVoice* Voice() { return AsVoice(m_Unknown); }
    HRESULT Set(const GUID& Set, ULONG Id, const VOID* Value, ULONG Size) {
        const FX_VOICE_PROPERTY_REQUEST request = {Set, Id, 0, kListener, 0};
        return m_Props->Set(&request, NULL, 0, const_cast<PVOID>(Value), Size);
    }
    HRESULT Get(const GUID& Set, ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
        const FX_VOICE_PROPERTY_REQUEST request = {Set, Id, 0, kListener, 0};
        return m_Props->Get(&request, NULL, 0, Value, Size, Returned);
    }
    CFxEaxListener* Environment() {
        return static_cast<CFxEnvironmentRoom*>(Engine()->GetRoomProcessorIfKind(1))->Environment();
    }

    FakeRenderHub m_Hub;
    PFXENGINE m_Engine = NULL;
    TestSource m_Source{1, 16};
    PUNKNOWN m_Unknown = NULL;
    IFxVoiceProperties* m_Props = NULL;
};

// A 2D voice has no property interface.
TEST_F(PropertySetTest, OnlyA3DVoiceAnswersTheInterface) {
    WAVEFORMATEXTENSIBLE format = MakeFormat(1, 16, 44100);
    PUNKNOWN flat = NULL;
    ASSERT_EQ(0, m_Engine->CreateVoice(&flat, &m_Source, &format.Format, 0, 0));
    PVOID props = NULL;
    EXPECT_EQ(E_NOINTERFACE, flat->QueryInterface(IID_IFxVoiceProperties, &props));
    flat->Release();
}

TEST_F(PropertySetTest, Ds3dSetsCheckSizesRangesAndListeners) {
    const FLOAT position[3] = {1.0f, 0.0f, 0.0f};
    // No listener yet: the listener set does not know the id.
    EXPECT_EQ(E_NOTIMPL, Set(DSPROPSETID_DirectSound3DListener, 1, position, sizeof(position)));
    const ULONG allocate = 1;
    ASSERT_EQ(0, Set(DSPROPSETID_DirectSound3DListener, 8, &allocate, sizeof(allocate)));
    EXPECT_EQ(0, Set(DSPROPSETID_DirectSound3DListener, 1, position, sizeof(position)));

    // The voice follows the listener it is first updated against.
    const FLOAT right[3] = {3.0f, 0.0f, 2.0f};
    ASSERT_EQ(0, Set(DSPROPSETID_DirectSound3DBuffer, 1, right, sizeof(right)));
    EXPECT_EQ(kListener, Voice()->ListenerId());
    EXPECT_EQ(45, Voice()->Source3D().AzimuthStep);  // 2 right, 2 ahead of the listener at x = 1

    struct Case {
        const GUID* set;
        ULONG id, size;
        HRESULT status;
    } cases[] = {
        {&DSPROPSETID_DirectSound3DBuffer, 1, 8, E_INVALIDARG},     // short position
        {&DSPROPSETID_DirectSound3DBuffer, 1, 16, E_INVALIDARG},    // long position
        {&DSPROPSETID_DirectSound3DBuffer, 0, 60, E_INVALIDARG},    // the block without its size word
        {&DSPROPSETID_DirectSound3DListener, 3, 12, E_INVALIDARG},  // orientation is 24 bytes
        {&DSPROPSETID_DirectSound3DBuffer, 9, 4, E_NOTIMPL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<UCHAR> value(c.size, 0x7F);
        EXPECT_EQ(c.status, Set(*c.set, c.id, value.data(), c.size));
    }
    EXPECT_EQ(3.0f, Voice()->Source3D().Requested.Position[0]);

    LONG volume = -10001;
    EXPECT_EQ(E_INVALIDARG, Set(DSPROPSETID_DirectSound3DBuffer, 5, &volume, sizeof(volume)));
    EXPECT_EQ(0, Voice()->Source3D().Requested.ConeOutsideVolume);
    volume = -10000;
    EXPECT_EQ(0, Set(DSPROPSETID_DirectSound3DBuffer, 5, &volume, sizeof(volume)));

    FX_DS3D_BUFFER all = {};
    ULONG returned = 99;
    EXPECT_EQ(E_INVALIDARG, Get(DSPROPSETID_DirectSound3DBuffer, 0, &all, 60, &returned));
    EXPECT_EQ(0u, returned);
    ASSERT_EQ(0, Get(DSPROPSETID_DirectSound3DBuffer, 0, &all, sizeof(all), &returned));
    EXPECT_EQ(64u, returned);
    EXPECT_EQ(-10000, all.ConeOutsideVolume);
    EXPECT_EQ(3.0f, all.Position[0]);

    const ULONG remove = 0;
    EXPECT_EQ(0, Set(DSPROPSETID_DirectSound3DListener, 8, &remove, sizeof(remove)));
    EXPECT_EQ(E_FAIL, Set(DSPROPSETID_DirectSound3DListener, 8, &remove, sizeof(remove)));
}

// Positions, directions, distances and factors that are no lengths or
// ratios are refused and change nothing: a NaN or an infinity in any of
// them, a listener factor below zero, and an orientation whose right axis
// (front times top, in floats) is no float.
TEST_F(PropertySetTest, Ds3dValuesThatAreNoLengthsOrRatiosAreRefused) {
    const ULONG allocate = 1;
    ASSERT_EQ(0, Set(DSPROPSETID_DirectSound3DListener, 8, &allocate, sizeof(allocate)));
    const FLOAT nan = std::numeric_limits<FLOAT>::quiet_NaN();
    const FLOAT inf = std::numeric_limits<FLOAT>::infinity();
    struct Case {
        const char* what;
        const GUID* set;
        ULONG id;
        std::vector<FLOAT> value;
        HRESULT status;
    } cases[] = {
        {"listener position", &DSPROPSETID_DirectSound3DListener, 1, {0, nan, 0}, E_INVALIDARG},
        {"listener velocity", &DSPROPSETID_DirectSound3DListener, 2, {inf, 0, 0}, E_INVALIDARG},
        {"listener front", &DSPROPSETID_DirectSound3DListener, 3, {0, 0, -inf, 0, 1, 0}, E_INVALIDARG},
        {"orientation past a float", &DSPROPSETID_DirectSound3DListener, 3, {0, 0, 3e38f, 0, 3e38f, 0}, E_INVALIDARG},
        {"large orientation", &DSPROPSETID_DirectSound3DListener, 3, {0, 0, 1e19f, 0, 1e19f, 0}, 0},
        {"distance factor", &DSPROPSETID_DirectSound3DListener, 4, {-1}, E_INVALIDARG},
        {"rolloff factor", &DSPROPSETID_DirectSound3DListener, 5, {nan}, E_INVALIDARG},
        {"Doppler factor", &DSPROPSETID_DirectSound3DListener, 6, {-0.5f}, E_INVALIDARG},
        {"zero factor", &DSPROPSETID_DirectSound3DListener, 6, {0}, 0},
        {"buffer position", &DSPROPSETID_DirectSound3DBuffer, 1, {nan, 0, 1}, E_INVALIDARG},
        {"buffer velocity", &DSPROPSETID_DirectSound3DBuffer, 2, {0, -inf, 0}, E_INVALIDARG},
        {"cone orientation", &DSPROPSETID_DirectSound3DBuffer, 4, {0, 0, nan}, E_INVALIDARG},
        {"minimum distance", &DSPROPSETID_DirectSound3DBuffer, 6, {inf}, E_INVALIDARG},
        {"maximum distance", &DSPROPSETID_DirectSound3DBuffer, 7, {nan}, E_INVALIDARG},
        {"far position", &DSPROPSETID_DirectSound3DBuffer, 1, {0, 0, 3e38f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONG bytes = ULONG(c.value.size() * sizeof(FLOAT));
        std::vector<FLOAT> before(c.value.size());
        ULONG returned = 0;
        ASSERT_EQ(0, Get(*c.set, c.id, before.data(), bytes, &returned));
        EXPECT_EQ(c.status, Set(*c.set, c.id, c.value.data(), bytes));
        std::vector<FLOAT> after(c.value.size());
        ASSERT_EQ(0, Get(*c.set, c.id, after.data(), bytes, &returned));
        EXPECT_EQ(0, std::memcmp(c.status == 0 ? c.value.data() : before.data(), after.data(), bytes));
    }
    EXPECT_EQ(kListener, Voice()->ListenerId()) << "the accepted values reached the voice";
}

// Deferred EAX 2.0 listener values wait for a non-deferred request; the
// apply step's clamped values read back.
TEST_F(PropertySetTest, DeferredEax2ListenerValuesWaitForACommit) {
    const ULONG bathroom = 3;
    ASSERT_EQ(0, Set(PROPSETID_FxEax2Listener, 11, &bathroom, sizeof(bathroom)));
    EXPECT_EQ(8u, Environment()->Level());
    EXPECT_FLOAT_EQ(1.49f, Environment()->Params().DecayTime);

    const LONG room = -20000;
    ASSERT_EQ(0, Set(PROPSETID_FxEax2Listener, 2 | FX_PROPERTY_DEFERRED, &room, sizeof(room)));
    const FLOAT decay = 5.0f;
    ASSERT_EQ(0, Set(PROPSETID_FxEax2Listener, 5 | FX_PROPERTY_DEFERRED, &decay, sizeof(decay)));
    EXPECT_FLOAT_EQ(1.49f, Environment()->Params().DecayTime);
    LONG read = 0;
    ULONG returned = 0;
    EXPECT_EQ(E_NOTIMPL, Get(PROPSETID_FxEax2Listener, 2 | FX_PROPERTY_DEFERRED, &read, sizeof(read), &returned));
    EXPECT_EQ(E_INVALIDARG, Set(PROPSETID_FxEax2Listener, 2, &room, 2));

    ASSERT_EQ(0, Set(PROPSETID_FxEax2Listener, 0, NULL, 0));
    EXPECT_FLOAT_EQ(5.0f, Environment()->Params().DecayTime);
    ASSERT_EQ(0, Get(PROPSETID_FxEax2Listener, 2, &read, sizeof(read), &returned));
    EXPECT_EQ(-10000, read);
    EXPECT_EQ(4u, returned);
}

TEST_F(PropertySetTest, EaxBufferRequestsNeedTheVoicesBufferObject) {
    const LONG occlusion = -2000;
    ASSERT_EQ(0, Set(PROPSETID_FxEax2Buffer, 9, &occlusion, sizeof(occlusion)));
    auto* buffer = static_cast<CFxEaxBuffer*>(Voice()->SendObject());
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(-2000, buffer->Applied().Occlusion);
    const LONG tooLoud = 1001;
    EXPECT_EQ(E_INVALIDARG, Set(PROPSETID_FxEax2Buffer, 2, &tooLoud, sizeof(tooLoud)));
    EXPECT_EQ(0, buffer->Applied().Direct);

    // EAX 1.0: a reverb mix out of range changes nothing.
    const FLOAT mix = 1.5f, half = 0.5f;
    EXPECT_EQ(E_INVALIDARG, Set(PROPSETID_FxEax1BufferReverb, 1, &mix, sizeof(mix)));
    FLOAT read = 0.0f;
    ULONG returned = 0;
    ASSERT_EQ(0, Get(PROPSETID_FxEax1BufferReverb, 1, &read, sizeof(read), &returned));
    EXPECT_EQ(-1.0f, read);
    EXPECT_EQ(0, Set(PROPSETID_FxEax1BufferReverb, 0, &half, sizeof(half)));

    // Without the object: refused, nothing touched.
    Voice()->DropSendObject();
    EXPECT_EQ(E_NOTIMPL, Set(PROPSETID_FxEax1BufferReverb, 1, &half, sizeof(half)));
    EXPECT_EQ(E_NOTIMPL, Get(PROPSETID_FxEax1BufferReverb, 1, &read, sizeof(read), &returned));
}

TEST_F(PropertySetTest, VoiceManagerAndEngineSets) {
    const ULONG four = 4, two = 2;
    const UCHAR three = 3;
    EXPECT_EQ(E_INVALIDARG, Set(PROPSETID_FxVoiceManager, 0, &four, sizeof(four)));
    EXPECT_EQ(1u, Engine()->StealMode());
    EXPECT_EQ(0, Set(PROPSETID_FxVoiceManager, 0, &three, 1));
    EXPECT_EQ(3u, Engine()->StealMode());
    EXPECT_EQ(0, Set(PROPSETID_FxVoiceManager, 1, &two, sizeof(two)));
    EXPECT_EQ(2u, Voice()->StealRank());

    UCHAR info[84];
    ULONG returned = 0;
    ASSERT_EQ(0, Get(PROPSETID_Fx3DEngine, 0, info, sizeof(info), &returned));
    EXPECT_EQ(84u, returned);
    EXPECT_EQ(std::vector<UCHAR>(84, 0x42), std::vector<UCHAR>(info, info + 84));
    ULONG handshake[21] = {0, 0, 0, FX_HANDSHAKE_ID};
    EXPECT_EQ(E_INVALIDARG, Set(PROPSETID_Fx3DEngine, 0, handshake, 80));
    ASSERT_EQ(0, Set(PROPSETID_Fx3DEngine, 0, handshake, sizeof(handshake)));
    ASSERT_EQ(0, Get(PROPSETID_Fx3DEngine, 0, info, sizeof(info), &returned));
    ULONG version = 0;
    std::memcpy(&version, info, sizeof(version));
    EXPECT_EQ(1u, version);

    struct Case {
        const GUID* set;
        ULONG id, support;
    } cases[] = {
        {&PROPSETID_Fx3DEngine, 0, 3},
        {&PROPSETID_Fx3DEngine, 1, 3},
        {&PROPSETID_Fx3DEngine, 9, 3},
        {&PROPSETID_Fx3DEngine, 2, 0},
        {&PROPSETID_Fx3DEngine, 3, 0},
        {&PROPSETID_Fx3DEngine, 5, 0},
        {&DSPROPSETID_DirectSound3DListener, 8, 2},
        {&PROPSETID_FxVoiceManager, 2, 1},
        {&PROPSETID_FxEax2Listener, 15, 3},
    };
    for (const Case& c : cases) {
        ULONG support = 99;
        EXPECT_EQ(0, m_Props->QuerySupport(*c.set, c.id, &support));
        EXPECT_EQ(c.support, support) << c.id;
    }
    // Without the output stage the EAX sets are not offered.
    m_Engine->Stop();
    ULONG support = 99;
    m_Props->QuerySupport(PROPSETID_FxEax2Listener, 1, &support);
    EXPECT_EQ(0u, support);
}

// Played at 48 kHz: a source ahead and to the right is louder on the right
// and reaches the left ear later by the 44.1 kHz table's delay for its
// azimuth, scaled to the output rate; the mirrored position mirrors both; at
// 90 degrees the pan law leaves the left silent.
TEST_F(PropertySetTest, APositionedVoiceDelaysAndQuietensTheFarEar) {
    m_Engine->Stop();
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    m_Source.samples.clear();
    ULONG seed = 1;
    for (int n = 0; n < 44100 * 4; ++n) {
        seed = seed * 1103515245u + 12345u;
        m_Source.samples.push_back(LONG((seed >> 16) % 16000) - 8000);
    }
    const ULONG allocate = 1;
    ASSERT_EQ(0, Set(DSPROPSETID_DirectSound3DListener, 8, &allocate, sizeof(allocate)));
    ASSERT_EQ(0, Voice()->Start());
    auto tick = [this]() {
        if (m_Hub.Stream() != NULL) {
            m_Hub.Stream()->Drain(48000 / 500);
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        m_Engine->ProcessTick();
        KeLowerIrql(irql);
    };
    struct Case {
        FLOAT x, z;
        double lag;  // left behind right, in output samples
        bool leftSilent;
    } cases[] = {
        {24.0f, 45.0f, 9 * 48000.0 / 44100.0, false},    // azimuth 24: 9 samples at 44.1 kHz
        {-24.0f, 45.0f, -9 * 48000.0 / 44100.0, false},  // mirrored
        {1.0f, 0.0f, 0.0, true},                         // 90 degrees right
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const FLOAT position[3] = {c.x, 0.0f, c.z};
        ASSERT_EQ(0, Set(DSPROPSETID_DirectSound3DBuffer, 1, position, sizeof(position)));
        for (int t = 0; t < 150; ++t) {
            tick();
        }
        ASSERT_NE(nullptr, m_Hub.Stream());
        auto& bytes = m_Hub.Stream()->m_Played;
        std::vector<SHORT> all(bytes.size() / 2);
        std::memcpy(all.data(), bytes.data(), all.size() * 2);
        bytes.clear();
        // The last 4800 frames, well after the panner's crossfade.
        ASSERT_GT(all.size(), 2u * 9600);
        const size_t first = all.size() / 2 - 4800;
        double left = 0, right = 0;
        for (size_t i = first; i < all.size() / 2; ++i) {
            left += double(all[2 * i]) * all[2 * i];
            right += double(all[2 * i + 1]) * all[2 * i + 1];
        }
        if (c.leftSilent) {
            EXPECT_EQ(0.0, left);
            EXPECT_GT(right, 0.0);
            continue;
        }
        EXPECT_GT(c.x > 0 ? right : left, 2 * (c.x > 0 ? left : right));
        int best = 0;
        double bestCorrelation = -1e300;
        for (int lag = -30; lag <= 30; ++lag) {
            double sum = 0;
            for (size_t i = first + 30; i + 30 < all.size() / 2; ++i) {
                sum += double(all[2 * (i + lag)]) * all[2 * i + 1];
            }
            if (sum > bestCorrelation) {
                bestCorrelation = sum;
                best = lag;
            }
        }
        EXPECT_NEAR(c.lag, best, 1.0);
    }
}

}  // namespace
