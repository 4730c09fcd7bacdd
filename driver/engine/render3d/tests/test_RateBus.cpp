// Rate buses and voice links: sizes, link slots and lifetime, the passes of
// a block, read-out transitions and the crossfeed.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <wdk/sim.h>

#include "FxRateBus.h"
#include "FxStubs.h"

namespace {

// A voice that adds a constant into every pair it is given, as integer
// words or floats, and records the calls it receives.
class TestVoice : public IFxAudioElement {
public:
    TestVoice(std::string Name, std::vector<std::string>* Log, FLOAT Value, BOOL Integer = FALSE)
        : name(std::move(Name)), log(Log), value(Value), integer(Integer) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    // The tests own their voices as locals, so the reference count is a fixed 1 and Release never
    // destroys one.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // A refusal returns before anything changes: no reference is taken and the old link stays.
    // Otherwise the new link is referenced before the old one is released, so setting the same
    // link again cannot drop its last reference. NULL only gives the current link up.
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Sink) override {
        if (refuse) {
            return E_FAIL;
        }
        if (Sink != NULL) {
            Sink->AddRef();
        }
        if (link != NULL) {
            link->Release();
        }
        link = Sink;
        return 0;
    }
    // A zero flag means the buffer holds nothing yet, so the value replaces the content; a set
    // flag means it is added. The flag is only read here, because the second channel of the pair
    // needs the same answer.
    VOID Write(FLOAT* Buffer, PULONG Flag, ULONG Frames) {
        for (ULONG n = 0; n < Frames; ++n) {
            if (integer) {
                // Integer voices use the same 32-bit slots as the floats, viewed as words. The
                // value is truncated, so 3.0f goes in as 3.
                LONG* words = reinterpret_cast<LONG*>(Buffer);
                words[n] = (*Flag ? words[n] : 0) + LONG(value);
            } else {
                Buffer[n] = (*Flag ? Buffer[n] : 0.0f) + value;
            }
        }
    }
    VOID Pair(FLOAT* L, FLOAT* R, PULONG F, ULONG Frames) {
        Write(L, F, Frames);
        // The flag is set only after both channels are written. Setting it between them would make
        // the right channel add onto stale samples.
        Write(R, F, Frames);
        *F = 1;
    }
    // Entries read name, number of pairs, pass: "v:2:1" is voice v called through MixQuad with
    // pass 1.
    VOID Note(const char* Slot, ULONG Pass) {
        if (log != NULL) {
            log->push_back(name + ":" + Slot + ":" + std::to_string(Pass));
        }
        // This drops the voice's link while the bus is still inside the call it made through that
        // link. The mixing that follows in the same call still takes place.
        if (detachInRender) {
            SetSink(NULL);
        }
    }
    STDMETHODIMP_(NTSTATUS) MixPair(FLOAT* L, FLOAT* R, PULONG F, ULONG Frames, ULONG Pass) override {
        Note("1", Pass);
        Pair(L, R, F, Frames);
        return 0;
    }
    STDMETHODIMP_(NTSTATUS)
    MixQuad(FLOAT* L, FLOAT* R, PULONG F, FLOAT* L2, FLOAT* R2, PULONG F2, ULONG Frames, ULONG Pass) override {
        Note("2", Pass);
        Pair(L, R, F, Frames);
        Pair(L2, R2, F2, Frames);
        return 0;
    }
    STDMETHODIMP_(NTSTATUS)
    MixSix(FLOAT* L, FLOAT* R, PULONG F, FLOAT* L2, FLOAT* R2, PULONG F2, FLOAT* L3, FLOAT* R3, PULONG F3, ULONG Frames,
           ULONG Pass) override {
        Note("3", Pass);
        Pair(L, R, F, Frames);
        // Only the left buffers of the child pairs are kept, in argument order, which is enough to
        // tell which child bus sits in which slot. MixQuad records nothing.
        seen = {L2, L3};
        Pair(L2, R2, F2, Frames);
        Pair(L3, R3, F3, Frames);
        return 0;
    }
    STDMETHODIMP_(NTSTATUS)
    MixEight(FLOAT* L, FLOAT* R, PULONG F, FLOAT* L2, FLOAT* R2, PULONG F2, FLOAT* L3, FLOAT* R3, PULONG F3, FLOAT* L4,
             FLOAT* R4, PULONG F4, ULONG Frames, ULONG Pass) override {
        Note("4", Pass);
        Pair(L, R, F, Frames);
        seen = {L2, L3, L4};
        Pair(L2, R2, F2, Frames);
        Pair(L3, R3, F3, Frames);
        Pair(L4, R4, F4, Frames);
        return 0;
    }
    // Needs a link, so it may only follow a successful AttachVoice.
    VOID Enable() { link->Start(); }
    VOID Detach() { SetSink(NULL); }

    std::string name;
    std::vector<std::string>* log;
    FLOAT value;
    BOOL integer;
    BOOL refuse = FALSE;
    BOOL detachInRender = FALSE;
    // Holds one reference, which no destructor gives back. A test must call Detach before the
    // voice goes out of scope, or the bus keeps a link to a dead voice.
    IFxAudioSink* link = NULL;
    std::vector<FLOAT*> seen;
};

// The parameters are built by placement new in FxAlloc memory, so they need the explicit
// destructor call and FxFree instead of delete. Tests declare this before their buses, so it is
// destroyed after them.
struct Params {
    Params() { p = new (FxAlloc(sizeof(CFxParams))) CFxParams(NULL); }
    ~Params() {
        p->~CFxParams();
        FxFree(p);
    }
    CFxParams* p;
};

// Owns one bus. The children A, B and C stay owned by their own wrappers. Hand on the raw bus
// pointer, since a copy of this struct would delete the same bus twice.
struct Bus {
    explicit Bus(ULONG Rate, CFxParams* P, CFxRateBus* A = NULL, CFxRateBus* B = NULL, CFxRateBus* C = NULL,
                 ULONG PassMode = 0) {
        bus = new CFxRateBus();
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // Init is reported and the test runs on.
        EXPECT_EQ(0, bus->Init(Rate, A, B, C, P, PassMode));
    }
    ~Bus() { delete bus; }
    CFxRateBus* operator->() { return bus; }
    CFxRateBus* bus;
};

// A new link starts disabled, hence the Enable. The ASSERT leaves only this helper: it keeps
// Enable off a null link, but the calling test goes on after a failure.
VOID Attach(CFxRateBus* B, TestVoice& V, ULONG ParamA = 0, ULONG ParamB = 0) {
    ASSERT_EQ(0, CFxBusLink::AttachVoice(B, &V, ParamA, ParamB));
    V.Enable();
}

TEST(RateBus, SizesTheBlockByRate) {
    Params params;
    const struct {
        ULONG rate, frames;
        bool fifo;
    } cases[] = {{11025, 32, false}, {22050, 64, false},  {44100, 128, true},
                 {48000, 256, true}, {96000, 512, false}, {192000, 1024, false}};
    for (const auto& c : cases) {
        Bus bus(c.rate, params.p);
        EXPECT_EQ(c.frames, bus->MaxFrames()) << c.rate;
        EXPECT_EQ(c.fifo, bus->FifoLeft() != NULL) << c.rate;
        // Both channels keep their history in front: the right channel
        // starts one buffer and one history after the left.
        EXPECT_EQ(bus->Left() + c.frames + FX_BUS_HISTORY, bus->Right()) << c.rate;
        // The ramps are 128 steps long at every rate, even where the block is only 32 frames.
        // Fade-in at 64 is 64/128 = 0.5, and fade-out at 127 is 1 - 127/128 = 1/128.
        bus->Process(FX_BUS_BEGIN, c.frames);
        EXPECT_EQ(0.0f, bus->GetFadeInRamp()[0]);
        EXPECT_EQ(1.0f, bus->GetFadeOutRamp()[0]);
        EXPECT_EQ(0.5f, bus->GetFadeInRamp()[64]);
        EXPECT_EQ(1.0f / 128, bus->GetFadeOutRamp()[127]);
    }
}

TEST(RateBus, InitOutOfMemoryReportsIt) {
    Params params;
    // Set after the parameters are allocated, because from here on every pool allocation fails.
    // The bus and the voice live on the stack and are not affected.
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    CFxRateBus bus;
    EXPECT_EQ(E_OUTOFMEMORY, bus.Init(48000, NULL, NULL, NULL, params.p, 0));
    TestVoice voice("v", NULL, 1.0f);
    EXPECT_EQ(E_OUTOFMEMORY, CFxBusLink::AttachVoice(&bus, &voice, 0, 0));
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(0u, bus.LinkCount());
    EXPECT_EQ(NULL, voice.link);
}

TEST(BusLink, AnswersItsFixedSlotsAndQueries) {
    Params params;
    Bus bus(48000, params.p);
    TestVoice voice("v", NULL, 1.0f);
    // Calls AttachVoice directly instead of the Attach helper, so that the link is still disabled
    // for the render check below.
    ASSERT_EQ(0, CFxBusLink::AttachVoice(bus.bus, &voice, 0, 0));
    IFxAudioSink* link = voice.link;
    ULONG frames = 0;
    const ULONG pair[2] = {0, 0};
    EXPECT_EQ(0, link->Write());
    EXPECT_EQ(E_NOTIMPL, link->SetFrequency(44100));
    EXPECT_EQ(E_NOTIMPL, link->SetValuePair(pair));
    EXPECT_EQ(E_NOTIMPL, link->GetQueued(&frames));
    EXPECT_EQ(E_NOTIMPL, link->SetWritePosition(0));
    EXPECT_EQ(E_NOTIMPL, link->Hold());
    EXPECT_EQ(E_NOTIMPL, link->EndHold(NULL));
    EXPECT_TRUE(link->HasRoom(1));

    PVOID found = NULL;
    EXPECT_EQ(0, link->QueryInterface(IID_IFxAudioSink, &found));
    EXPECT_EQ(link, found);
    // Gives back the reference the query took. With it outstanding, Detach would not release the
    // last one and the link count at the end would not fall to 0.
    link->Release();
    EXPECT_EQ(E_NOINTERFACE, link->QueryInterface(IID_IFxAudioElement, &found));

    // A disabled link renders nothing; Enable and Disable switch it.
    FLOAT l[4] = {}, r[4] = {};
    ULONG flag = 0;
    CFxBusLink* own = static_cast<CFxBusLink*>(link);
    // Render succeeds on a disabled link too, so the status proves nothing. The flag does: the
    // voice sets it whenever it is called, and it stays 0 here.
    EXPECT_EQ(0, own->Render(l, r, &flag, 4, 0));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(0, link->Start());
    own->Render(l, r, &flag, 4, 0);
    EXPECT_EQ(1u, flag);
    EXPECT_EQ(0, link->Stop(0));
    EXPECT_EQ(0u, own->m_Enabled);

    voice.Detach();
    EXPECT_EQ(0u, bus->LinkCount());
}

TEST(BusLink, AVoiceThatRefusesTheLinkLeavesNoLink) {
    Params params;
    Bus bus(44100, params.p);
    TestVoice voice("v", NULL, 1.0f);
    voice.refuse = TRUE;
    // The voice's own failure code comes back to the caller, and the link made for it is already
    // off the bus.
    EXPECT_EQ(E_FAIL, CFxBusLink::AttachVoice(bus.bus, &voice, 0, 0));
    EXPECT_EQ(0u, bus->LinkCount());
}

// A voice that keeps its link past the bus: releasing it later touches
// nothing of the bus.
TEST(BusLink, ALinkThatOutlivesItsBusLeavesItAlone) {
    Params params;
    TestVoice voice("v", NULL, 1.0f);
    // Allocated by hand instead of through Bus, so that it can be deleted while the voice still
    // holds its link.
    CFxRateBus* bus = new CFxRateBus();
    ASSERT_EQ(0, bus->Init(44100, NULL, NULL, NULL, params.p, 0));
    Attach(bus, voice);
    delete bus;
    voice.Detach();
}

TEST(RateBus, CallsThePairFormOfItsChildren) {
    Params params;
    Bus c1(48000, params.p), c2(48000, params.p), c3(48000, params.p);
    // The expected order is not the order of the Init arguments: the voice gets the second child's
    // buffer before the first child's, and the third child's last. The order is empty for a single
    // child, as MixQuad records nothing.
    const struct {
        CFxRateBus *a, *b, *c;
        const char* call;
        std::vector<FLOAT*> order;  // child buffers as the voice sees them
    } cases[] = {
        {NULL, NULL, NULL, "v:1:1", {}},
        {c1.bus, NULL, NULL, "v:2:1", {}},
        {c1.bus, c2.bus, NULL, "v:3:1", {c2->Left(), c1->Left()}},
        {c1.bus, c2.bus, c3.bus, "v:4:1", {c2->Left(), c1->Left(), c3->Left()}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        Bus bus(48000, params.p, c.a, c.b, c.c);
        bus->SetFloatMixing(1);
        TestVoice voice("v", &log, 2.0f);
        Attach(bus.bus, voice);
        bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
        EXPECT_EQ(std::vector<std::string>{c.call}, log);
        EXPECT_EQ(c.order, voice.seen) << c.call;
        for (CFxRateBus* child : {c.a, c.b, c.c}) {
            if (child != NULL) {
                EXPECT_TRUE(child->IsActive()) << c.call;
                // The children are shared by the cases, yet hold 2.0 and not a growing sum, so
                // each parent block starts them with clear flags. They are never processed
                // themselves; the parent's pass fills them and marks them active.
                EXPECT_EQ(2.0f, child->Left()[127]) << c.call;
            }
        }
        voice.Detach();
    }
}

TEST(RateBus, PassesRenderIntegerVoicesBeforeTheConversion) {
    Params params;
    struct Case {
        ULONG flags, passMode;
        // Links are called newest first, so i, f, a attached in that order run as a, f, i in the
        // plain mix. In the direct pass i comes before f because its integer words must be in
        // before the conversion.
        std::vector<std::string> calls;
        // Zero means the sum is not checked. In the third case a and i give the words 5 + 3 = 8,
        // the conversion makes that 8.0, and f then adds 0.5, for 8.5.
        FLOAT sum;
    };
    // Voices: i (integer, A=0 B=0), f (float, A=0 B=1), a (integer, A=1 B=0).
    const Case cases[] = {
        {FX_BUS_BEGIN | FX_BUS_MIX, 0, {"a:1:1", "f:1:1", "i:1:1"}, 0.0f},  // mixed kinds: not checked
        {FX_BUS_BEGIN | FX_BUS_MIX_DIRECT, 0, {"i:1:0", "f:1:0"}, 3.0f + 0.5f},
        {FX_BUS_BEGIN | FX_BUS_MIX_PASS, 1, {"a:1:0", "i:1:0", "f:1:0"}, 3.0f + 5.0f + 0.5f},
        {FX_BUS_BEGIN | FX_BUS_MIX_PASS, 0, {"a:1:0"}, 0.0f},  // no conversion in this pass
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        Bus bus(22050, params.p, NULL, NULL, NULL, c.passMode);
        TestVoice i("i", &log, 3.0f, TRUE), f("f", &log, 0.5f), a("a", &log, 5.0f, TRUE);
        Attach(bus.bus, i, 0, 0);
        Attach(bus.bus, f, 0, 1);
        Attach(bus.bus, a, 1, 0);
        bus->Process(c.flags, 64);
        EXPECT_EQ(c.calls, log) << c.flags;
        if (c.sum != 0.0f) {
            EXPECT_EQ(c.sum, bus->Left()[0]) << c.flags;
            EXPECT_EQ(c.sum, bus->Right()[63]) << c.flags;
        }
        i.Detach(), f.Detach(), a.Detach();
    }
}

TEST(RateBus, FloatMixingSkipsTheConversion) {
    Params params;
    Bus bus(44100, params.p);
    bus->SetFloatMixing(1);
    TestVoice f("f", NULL, 0.25f);
    Attach(bus.bus, f, 0, 1);
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
    // Had the conversion run, the bits of 0.25f would have been taken for the integer 1048576000.
    EXPECT_EQ(0.25f, bus->Left()[5]);
    f.Detach();
}

TEST(RateBus, AVoiceThatDetachesItselfDuringProcessBreaksNothing) {
    Params params;
    Bus bus(48000, params.p);
    bus->SetFloatMixing(1);
    std::vector<std::string> log;
    TestVoice first("a", &log, 1.0f), middle("b", &log, 2.0f), last("c", &log, 4.0f);
    // Attached in reverse, since the newest link is called first and the log should read a, b, c.
    Attach(bus.bus, last);
    Attach(bus.bus, middle);
    Attach(bus.bus, first);
    middle.detachInRender = TRUE;
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 256);
    EXPECT_EQ((std::vector<std::string>{"a:1:1", "b:1:1", "c:1:1"}), log);
    // 1 + 2 + 4: the middle voice still counts in the block in which it detaches, and the voice
    // after it is not skipped.
    EXPECT_EQ(7.0f, bus->Left()[255]);
    EXPECT_EQ(2u, bus->LinkCount());
    log.clear();
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 256);
    EXPECT_EQ((std::vector<std::string>{"a:1:1", "c:1:1"}), log);
    first.Detach(), last.Detach();
    EXPECT_EQ(0u, bus->LinkCount());
}

TEST(RateBus, ReadOutClearsOnTransitions) {
    Params params;
    Bus bus(44100, params.p);
    bus->SetFloatMixing(1);
    TestVoice v("v", NULL, 1.0f);
    Attach(bus.bus, v);
    FLOAT l[128], r[128];

    // No enabled link: inactive, zeros.
    v.link->Stop(0);
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
    // Filled with a value other than zero, so that the check below proves ReadOut writes silence
    // instead of leaving the caller's buffer alone.
    std::fill(l, l + 128, 9.0f);
    bus->ReadOut(l, r);
    EXPECT_FALSE(bus->IsActive());
    EXPECT_EQ(0.0f, l[0]);
    EXPECT_EQ(0.0f, r[127]);

    // Inactive -> active: only the history is cleared.
    bus->Left()[-1] = 7.0f;
    v.Enable();
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
    bus->ReadOut(l, r);
    EXPECT_EQ(0.0f, bus->Left()[-1]);
    EXPECT_EQ(1.0f, l[0]);
    EXPECT_EQ(1.0f, bus->Left()[127]);

    // Active -> inactive: buffers and histories cleared.
    bus->Left()[-72] = 3.0f;
    v.link->Stop(0);
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
    ULONG flag = 0;
    // An inactive bus writes nothing here and leaves the flag at 0, unlike ReadOut, which writes
    // zeros. The change to inactive still clears the bus's own buffers and history.
    bus->MixOut(l, r, &flag);
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(0.0f, bus->Left()[-72]);
    EXPECT_EQ(0.0f, bus->Left()[127]);
    EXPECT_EQ(0.0f, bus->Right()[0]);
    v.Detach();
}

TEST(RateBus, MixOutAddsWhenTheFlagIsSet) {
    Params params;
    Bus bus(11025, params.p);
    bus->SetFloatMixing(1);
    TestVoice v("v", NULL, 2.0f);
    Attach(bus.bus, v);
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 32);
    FLOAT l[32], r[32];
    std::fill(l, l + 32, 1.0f), std::fill(r, r + 32, 1.0f);
    ULONG flag = 1;
    EXPECT_EQ(32u, bus->MixOut(l, r, &flag));
    EXPECT_EQ(3.0f, l[31]);
    // The buffer holds 1 + 2 = 3 by now. With the flag at 0 it is overwritten with 2, where adding
    // would give 5, and the flag is then set.
    flag = 0;
    bus->MixOut(l, r, &flag);
    EXPECT_EQ(2.0f, r[0]);
    EXPECT_EQ(1u, flag);
    v.Detach();
}

TEST(RateBus, CrossfeedModeFollowsTheOutputAndThePanFlag) {
    Params params;
    // Modes 2, 6, 7, 19 and 20 switch the crossfeed on and mode 1 switches it off, while 0 and 8
    // keep the earlier state. A set pan flag forces it off, even for mode 0.
    const struct {
        ULONG panFlag, before;
        UCHAR mode;
        ULONG after;
    } cases[] = {
        {0, 1, 1, 0}, {0, 0, 2, 1}, {0, 0, 6, 1},  {0, 0, 7, 1}, {0, 0, 19, 1}, {0, 0, 20, 1},
        {0, 1, 0, 1}, {0, 1, 8, 1}, {0, 0, 21, 0}, {1, 0, 6, 0}, {1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        params.p->SpeakerPanFlag = c.panFlag;
        Bus bus(48000, params.p);
        // The pan flag must be clear while the crossfeed is switched on, because mode 6 has no
        // effect with it set.
        if (c.before) {
            params.p->SpeakerPanFlag = 0;
            bus->SetCrossfeedMode(6);
            params.p->SpeakerPanFlag = c.panFlag;
        }
        bus->SetCrossfeedMode(c.mode);
        EXPECT_EQ(c.after, bus->CrossfeedOn()) << int(c.mode) << " pan " << c.panFlag;
    }
}

TEST(RateBus, CrossfeedFeedsTheOtherChannelAndRunsOneTailBlock) {
    Params params;
    params.p->SpeakerPanFlag = 0;
    Bus bus(48000, params.p);
    bus->SetFloatMixing(1);
    bus->SetCrossfeedMode(FX_CONFIG_STEREO);
    TestVoice v("v", NULL, 0.0f);
    Attach(bus.bus, v);
    // A left-only impulse at n = 0.
    class Impulse : public TestVoice {
    public:
        Impulse() : TestVoice("i", NULL, 0.0f) {}
        // The impulse comes at frame 0 of every call, not just once, so the link is stopped before
        // the tail blocks are run.
        STDMETHODIMP_(NTSTATUS) MixPair(FLOAT* L, FLOAT* R, PULONG F, ULONG Frames, ULONG) override {
            for (ULONG n = 0; n < Frames; ++n) {
                L[n] = (*F ? L[n] : 0.0f) + (n == 0 ? 1.0f : 0.0f);
                R[n] = *F ? R[n] : 0.0f;
            }
            *F = 1;
            return 0;
        }
    } impulse;
    v.Detach();
    Attach(bus.bus, impulse);
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
    // The right channel receives the left, 10 samples later, through the
    // negative gain and the one-pole smoothing.
    const FLOAT g = -0.066162109375f;
    EXPECT_EQ(0.0f, bus->Right()[9]);
    EXPECT_FLOAT_EQ(g, bus->Right()[10]);
    // Each further sample keeps 0.9140625 of the one before: -0.0662 becomes about -0.0605.
    EXPECT_FLOAT_EQ(g * (1 - 0.0859375f), bus->Right()[11]);
    EXPECT_EQ(1.0f, bus->Left()[0]);

    // No voice renders: the tail block still runs and marks the bus active;
    // the block after that is silent.
    impulse.link->Stop(0);
    FLOAT l[256], r[256];
    bus->ReadOut(l, r);
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
    EXPECT_TRUE(bus->IsActive());
    bus->ReadOut(l, r);
    bus->Process(FX_BUS_BEGIN | FX_BUS_MIX, 128);
    EXPECT_FALSE(bus->IsActive());
    impulse.Detach();
}

// The two failure stubs answer in different code families: 0x80004001 is E_NOTIMPL and 0xC0000002
// is STATUS_NOT_IMPLEMENTED.
TEST(SharedStubs, AnswerTheirFixedValues) {
    EXPECT_EQ(0u, FxReturnZero());
    EXPECT_EQ(TRUE, FxReturnTrue());
    EXPECT_EQ(HRESULT(0x80004001L), FxReturnNotImpl());
    EXPECT_EQ(NTSTATUS(0xC0000002L), FxReturnNotImplemented());
    FxNop();
}

}  // namespace
