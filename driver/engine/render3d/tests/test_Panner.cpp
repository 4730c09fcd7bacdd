// The voice panner: what starts a crossfade, how long it lasts, the pan law,
// exact per-ear delays across blocks, and outputs the bus does not give.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include <wdk/sim.h>

#include "FxPanner.h"

namespace {

// A block source whose sample n (counted over every block) is Ramp(n) on
// each channel c, plus c * 1000.
class TestOwner : public IFxSourceNode {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    static FLOAT Ramp(ULONG N) { return constant ? 1000.0f : FLOAT(N % 997) + 1.0f; }
    STDMETHODIMP_(NTSTATUS) ProcessBlock(PVOID Planes, ULONG Frames, PVOID) override {
        if (channels == 1) {
            Fill(static_cast<FLOAT*>(Planes), 0, Frames);
        } else {
            for (ULONG c = 0; c < channels; ++c) {
                Fill(static_cast<FLOAT**>(Planes)[c], c, Frames);
            }
        }
        position += Frames;
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) Connect(IFxVoice* Sink) override {
        if (Sink != NULL) {
            Sink->AddRef();
        }
        if (sink != NULL) {
            sink->Release();
        }
        sink = Sink;
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) ProcessStereoBlock(FLOAT* Mid, FLOAT* Left, FLOAT* Right, ULONG Frames) override {
        Fill(Left, 0, Frames);
        Fill(Right, 1, Frames);
        for (ULONG n = 0; n < Frames; ++n) {
            Mid[n] = (Left[n] + Right[n]) * 0.5f;
        }
        position += Frames;
        return 0;
    }
    VOID Fill(FLOAT* Out, ULONG Channel, ULONG Frames) {
        for (ULONG n = 0; n < Frames; ++n) {
            Out[n] = Ramp(position + n) + FLOAT(Channel * 1000);
        }
    }
    ULONG channels = 1;
    ULONG position = 0;
    IFxVoice* sink = NULL;
    static inline BOOL constant = FALSE;
};

class PannerTest : public ::testing::Test {
protected:
    PannerTest() {
        m_Params = new (FxAlloc(sizeof(CFxParams))) CFxParams(NULL);
        EXPECT_EQ(0, m_Bus.Init(44100, NULL, NULL, NULL, m_Params, 0));
        m_Bus.Reset();  // the ramps
    }
    ~PannerTest() override {
        m_Owner.Connect(NULL);  // the panner's last reference goes
        EXPECT_EQ(0u, m_Bus.LinkCount());
        m_Params->~CFxParams();
        FxFree(m_Params);
        TestOwner::constant = FALSE;
    }
    HRESULT Make(ULONG Channels, ULONG DelayMode, ULONG PanLaw, ULONG OutputChannels) {
        m_Owner.channels = Channels;
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, USHORT(Channels), 44100, 0, 0, 32, 0};
        CFxPanner* panner = new CFxPanner(NULL);
        panner->NonDelegatingAddRef();
        IFxVoice* out = NULL;
        const HRESULT status =
            panner->Init(NULL, &out, &m_Owner, &format, DelayMode, PanLaw, &m_Bus, 1, OutputChannels);
        m_Panner = status == 0 ? panner : NULL;
        // The owner's references keep a panner that was set up.
        panner->NonDelegatingRelease();
        return status;
    }
    // One block of Frames into the given pairs (NULL flags: pair not given).
    std::vector<std::vector<FLOAT>> Block(ULONG Frames, ULONG Pass, ULONG Pairs = 1) {
        std::vector<std::vector<FLOAT>> out(8, std::vector<FLOAT>(Frames, -1.0f));
        ULONG flags[4] = {};
        if (Pairs == 1) {
            m_Panner->MixPair(out[0].data(), out[1].data(), &flags[0], Frames, Pass);
        } else if (Pairs == 2) {
            m_Panner->MixQuad(out[0].data(), out[1].data(), &flags[0], out[2].data(), out[3].data(), &flags[1], Frames,
                              Pass);
        } else {
            m_Panner->MixSix(out[0].data(), out[1].data(), &flags[0], out[4].data(), out[5].data(), &flags[2],
                             out[2].data(), out[3].data(), &flags[1], Frames, Pass);
        }
        m_Flags.assign(flags, flags + 4);
        return out;
    }

    CFxParams* m_Params;
    CFxRateBus m_Bus;
    TestOwner m_Owner;
    CFxPanner* m_Panner = NULL;
    std::vector<ULONG> m_Flags;
};

TEST_F(PannerTest, WhatStartsACrossfade) {
    struct Case {
        ULONG delayMode;
        void (*change)(CFxPanner*);
        ULONG expected;
    } cases[] = {
        {0,
         [](CFxPanner* p) {
             ULONG v[2] = {65534, 65534};
             p->SetValuePair(v);
         },
         FX_PANNER_NOTHING},
        {0,
         [](CFxPanner* p) {
             ULONG v[2] = {65533, 65535};
             p->SetValuePair(v);
         },
         FX_PANNER_CROSSFADE},
        {0, [](CFxPanner* p) { p->SetChannelVolume(5, 0); }, FX_PANNER_NOTHING},
        {0, [](CFxPanner* p) { p->SetChannelVolume(4, 0); }, FX_PANNER_CROSSFADE},
        {0, [](CFxPanner* p) { p->SetPosition3D(0, 0, 3, 0, 0, 0, 0, 0); }, FX_PANNER_CROSSFADE},
        {1, [](CFxPanner* p) { p->SetPosition3D(0, 0, 0, 0, 65535, 65535, 65536, 65536); }, FX_PANNER_NOTHING},
        {1, [](CFxPanner* p) { p->SetPosition3D(0, 0, 3, 0, 65535, 65535, 65536, 65536); }, FX_PANNER_CROSSFADE},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, Make(6, c.delayMode, 0, 6));
        m_Panner->SetChannelVolume(-1, 65535);
        m_Panner->SetPosition3D(0, 0, 0, 0, 65535, 65535, 65536, 65536);
        m_Panner->SetChannelVolume(4, 65535);
        m_Panner->SetChannelVolume(5, 65535);
        m_Panner->Start();
        Block(128, c.delayMode);  // applies the committed set
        EXPECT_EQ(FX_PANNER_NOTHING, m_Panner->CommitState());
        c.change(m_Panner);
        EXPECT_EQ(c.expected, m_Panner->CommitState()) << &c - cases;
        m_Owner.Connect(NULL);
    }
}

TEST_F(PannerTest, PlayAppliesAtOnceAndAChangeCrossfadesOverTheFirstHalf) {
    TestOwner::constant = TRUE;
    ASSERT_EQ(0, Make(1, 0, 0, 2));
    ULONG half[2] = {32768, 16384};
    m_Panner->SetValuePair(half);
    m_Panner->Start();
    auto out = Block(128, 0);
    EXPECT_EQ(500.0f, out[0][0]);
    EXPECT_EQ(250.0f, out[1][127]);
    EXPECT_EQ(1u, m_Flags[0]);
    EXPECT_EQ(64u, m_Panner->FadeLength());
    ULONG full[2] = {65536, 0};
    m_Panner->SetValuePair(full);
    out = Block(128, 0);
    EXPECT_FLOAT_EQ(500.0f, out[0][0]);  // starts at the old gain
    for (ULONG i = 1; i < 64; ++i) {
        EXPECT_GT(out[0][i], out[0][i - 1]) << i;
        EXPECT_LT(out[1][i], out[1][i - 1]) << i;
    }
    EXPECT_GT(out[0][63], 980.0f);  // the whole way within the half-block
    for (ULONG i = 64; i < 128; ++i) {
        ASSERT_EQ(1000.0f, out[0][i]) << i;
        ASSERT_EQ(0.0f, out[1][i]) << i;
    }
    // The pass of the other mode renders nothing.
    out = Block(128, 1);
    EXPECT_EQ(0u, m_Flags[0]);
}

TEST_F(PannerTest, PanLawSplitsByAzimuth) {
    ASSERT_EQ(0, Make(1, 1, 1, 2));
    struct Case {
        LONG azimuth;
        ULONG left, right;
    } cases[] = {
        {90, 0, 65535},      {-90, 65535, 0},      {0, 32767, 32767},
        {180, 32767, 32767}, {-180, 32767, 32767}, {22, 16747, 48787},
    };
    for (const Case& c : cases) {
        m_Panner->SetPosition3D(c.azimuth, 0, 0, 0, 65535, 65535, 65536, 0);
        EXPECT_EQ(c.left, m_Panner->StagedGain(0)) << c.azimuth;
        EXPECT_EQ(c.right, m_Panner->StagedGain(1)) << c.azimuth;
        EXPECT_EQ(0u, m_Panner->StagedGain(2));
    }
}

// A delay-mode output is its input shifted by exactly the ear's delay, across
// block boundaries, with the second pair fed at the rear gains.
TEST_F(PannerTest, DelayModeShiftsEachEarExactly) {
    ASSERT_EQ(0, Make(1, 1, 0, 4));
    m_Panner->SetPosition3D(0, 0, 29, 0, 65535, 32768, 65536, 65536);
    const FLOAT unity = 65535.0f / 65536.0f;
    m_Panner->Start();
    std::vector<FLOAT> left, right, rearLeft;
    for (int b = 0; b < 3; ++b) {
        auto out = Block(100, 1, 2);
        left.insert(left.end(), out[0].begin(), out[0].begin() + 100);
        right.insert(right.end(), out[1].begin(), out[1].begin() + 100);
        rearLeft.insert(rearLeft.end(), out[2].begin(), out[2].begin() + 100);
        EXPECT_EQ(1u, m_Flags[1]);
    }
    for (ULONG n = 0; n < left.size(); ++n) {
        const FLOAT delayed = n >= 29 ? TestOwner::Ramp(n - 29) : 0.0f;
        ASSERT_NEAR(delayed * unity, left[n], 1e-3) << n;
        ASSERT_NEAR(delayed * unity, rearLeft[n], 1e-3) << n;
        ASSERT_EQ(TestOwner::Ramp(n) * 0.5f, right[n]) << n;
    }
}

// A six-channel source on a four-channel output: the pairs beyond the
// output are not given, are not written, and keep their flags clear; a
// mono voice on a quad call writes and flags only the main pair.
TEST_F(PannerTest, OutputsTheBusDoesNotGiveAreSkipped) {
    ASSERT_EQ(0, Make(6, 0, 0, 4));
    m_Panner->SetChannelVolume(-1, 65536);
    m_Panner->Start();
    auto out = Block(64, 0, 3);
    EXPECT_EQ((std::vector<ULONG>{1, 1, 0, 0}), m_Flags);
    EXPECT_EQ(TestOwner::Ramp(5) + 3000.0f, out[3][5]);
    EXPECT_EQ(-1.0f, out[4][5]);
    m_Owner.Connect(NULL);

    ASSERT_EQ(0, Make(1, 0, 0, 4));
    m_Panner->Start();
    out = Block(64, 0, 2);
    EXPECT_EQ((std::vector<ULONG>{1, 0, 0, 0}), m_Flags);
    EXPECT_EQ(-1.0f, out[2][0]);
}

TEST_F(PannerTest, AFailedInitLeavesOwnerAndBusAlone) {
    for (ULONG allowed = 0; allowed < 2; ++allowed) {
        ULONG calls = 0;
        CFxPanner* p = new CFxPanner(NULL);
        p->NonDelegatingAddRef();
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return calls++ < allowed; });
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 44100, 0, 0, 16, 0};
        IFxVoice* out = NULL;
        EXPECT_EQ(E_OUTOFMEMORY, p->Init(NULL, &out, &m_Owner, &format, 0, 0, &m_Bus, 1, 2)) << allowed;
        wdk::SetPoolAllocationFilter(nullptr);
        EXPECT_EQ(nullptr, m_Owner.sink);
        EXPECT_EQ(0u, m_Bus.LinkCount());
        p->NonDelegatingRelease();
    }
}

}  // namespace
