// The engine's graph with recording mixer nodes: which nodes each
// configuration builds and where they attach, where voices are placed and
// in which mixing format, the per-block node controls, unwinding a failed
// build, and the room processor's kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wdk/sim.h>

#include "FakeRenderHub.h"
#include "FxEngine.h"

namespace {

struct NodeLog;
NodeLog* g_Log = NULL;

// A mixer node that records what the engine does with it. As the primary
// node it renders silence through its sink up to the latency.
class FakeNode final : public IFxMixerNode, public IFxAudioElement {
public:
    FakeNode(ULONG Rate, ULONG Channels, ULONG Flag, ULONG Kind)
        : rate(Rate), channels(Channels), flag(Flag), kind(Kind) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Id, PVOID* Interface) override {
        if (IsEqualGUIDAligned(Id, IID_IFxAudioElement)) {
            *Interface = static_cast<IFxAudioElement*>(this);
        } else if (IsEqualGUIDAligned(Id, IID_IFxMixerNode) || IsEqualGUIDAligned(Id, IID_IUnknown)) {
            *Interface = static_cast<IFxMixerNode*>(this);
        } else {
            *Interface = NULL;
            return E_NOINTERFACE;
        }
        ++refs;
        return 0;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Sink) override {
        if (Sink != NULL) {
            Sink->AddRef();
        }
        if (sink != NULL) {
            sink->Release();
        }
        sink = Sink;
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) MixChannels(FLOAT** Buffers, ULONG Frames) override {
        for (ULONG c = 0; c < channels; ++c) {
            std::memset(Buffers[c], 0, Frames * sizeof(FLOAT));
        }
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) MixSixChannels(FLOAT** Buffers, ULONG Frames) override {
        return MixChannels(Buffers, Frames);
    }
    STDMETHODIMP_(NTSTATUS) Prepare() override {
        ++prepared;
        return 0;
    }
    STDMETHODIMP_(HRESULT) AttachChild(PUNKNOWN Element, ULONG Rate, ULONG FlagA, ULONG FlagB) override {
        Element->AddRef();
        children.push_back({Element, Rate, FlagA * 2 + FlagB});
        return 0;
    }
    STDMETHODIMP_(HRESULT) AttachVoice(PUNKNOWN Voice, PWAVEFORMATEX Format, ULONG Is3D, ULONG Code) override {
        if (refuseVoices) {
            return FXERR_RENDERER_REFUSED;
        }
        voices.push_back(*Format);
        return 0;
    }
    STDMETHODIMP_(HRESULT) Start() override {
        started = true;
        return sink != NULL || kind != FX_NODE_PRIMARY ? 0 : E_OUTOFMEMORY;
    }
    STDMETHODIMP_(HRESULT) Stop() override {
        started = false;
        return 0;
    }
    STDMETHODIMP_(HRESULT) SetLatency(ULONG Frames) override {
        latency = Frames;
        return 0;
    }
    STDMETHODIMP_(ULONG) Render(ULONG Frames) override {
        ULONG queued = 0;
        sink->GetQueued(&queued);
        return queued < latency && NT_SUCCESS(sink->Write()) ? 1 : 0;
    }
    STDMETHODIMP_(VOID) SetParameter(ULONG Id, ULONG Value) override { parameters.push_back(Id * 1000 + Value); }
    STDMETHODIMP_(VOID) GetBlockHints(ULONG Frames, PULONG Frames44k, PULONG FramesOther) override {
        *Frames44k = Frames / 2 + 1;  // distinct values show which hint went where
        *FramesOther = Frames + 12;
    }

    struct Child {
        PUNKNOWN element;
        ULONG rate, flags;
    };
    ULONG rate, channels, flag, kind;
    ULONG refs = 0;
    ULONG prepared = 0;
    ULONG latency = 0;
    bool started = false;
    bool refuseVoices = false;
    IFxAudioSink* sink = NULL;
    std::vector<Child> children;
    std::vector<WAVEFORMATEX> voices;
    std::vector<ULONG> parameters;
};

struct NodeLog {
    std::vector<FakeNode*> live;  // in creation order
    ULONG created = 0;
    int failKind = -1;
    HRESULT adapterResult = 0;  // what the adapter factory answers
    LONG liveAdapters = 0;
    FakeNode* Find(ULONG Kind) {
        for (FakeNode* n : live) {
            if (n->kind == Kind) {
                return n;
            }
        }
        return NULL;
    }
};

ULONG FakeNode::Release() {
    const ULONG left = --refs;
    if (left == 0) {
        for (const Child& c : children) {
            c.element->Release();
        }
        SetSink(NULL);
        auto& live = g_Log->live;
        live.erase(std::find(live.begin(), live.end(), this));
        delete this;
    }
    return left;
}

HRESULT CreateFakeNode(CFxEngine*, ULONG Rate, ULONG Channels, ULONG Flag, ULONG Kind, PFXMIXERNODE* Node) {
    if (int(Kind) == g_Log->failKind) {
        return E_OUTOFMEMORY;
    }
    FakeNode* node = new FakeNode(Rate, Channels, Flag, Kind);
    node->refs = 1;
    g_Log->live.push_back(node);
    ++g_Log->created;
    *Node = node;
    return 0;
}

// A decoder that is its node: the node itself hangs on the primary node.
HRESULT CreatePassThroughDecoder(CFxEngineCore*, PFXMIXERNODE Node, ULONG, ULONG, ULONG, ULONG, PUNKNOWN* Decoder) {
    Node->AddRef();
    *Decoder = Node;
    return 0;
}

// A voice adapter that only counts its references.
class FakeAdapter final : public IFxVoiceSplit {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Id, PVOID* Interface) override {
        if (!IsEqualGUIDAligned(Id, IID_IFxVoiceSplit)) {
            *Interface = NULL;
            return E_NOINTERFACE;
        }
        *Interface = this;
        ++refs;
        return 0;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs;
        if (left == 0) {
            --g_Log->liveAdapters;
            delete this;
        }
        return left;
    }
    STDMETHODIMP_(NTSTATUS) FetchOthers(PVOID*, ULONG) override { return 0; }
    STDMETHODIMP_(NTSTATUS) SetSink(IFxVoice*) override { return 0; }
    STDMETHODIMP_(NTSTATUS) FetchFront(PVOID, PVOID, PVOID, ULONG) override { return 0; }
    ULONG refs = 1;
};

HRESULT CreateFakeAdapter(CFxEngine*, PUNKNOWN, ULONG, ULONG, ULONG, ULONG, PUNKNOWN* Adapter) {
    *Adapter = NULL;
    if (g_Log->adapterResult != 0) {
        return g_Log->adapterResult;
    }
    ++g_Log->liveAdapters;
    *Adapter = new FakeAdapter();
    return 0;
}

// A high-rate sink that adds 1000 to the two outputs it is given.
class FakeHighRateSink final : public IFxHighRateSink {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs;
        if (left == 0) {
            --g_LiveSinks;
            delete this;
        }
        return left;
    }
    STDMETHODIMP_(NTSTATUS) Start() override { return 0; }
    STDMETHODIMP_(NTSTATUS) Stop(ULONG) override { return 0; }
    STDMETHODIMP_(NTSTATUS) Write() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override {
        *Frames = 0;
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG) override { return 0; }
    STDMETHODIMP_(BOOL) HasRoom(ULONG) override { return TRUE; }
    STDMETHODIMP_(VOID) MixInto(FLOAT* Left, FLOAT* Right, ULONG Frames, ULONG) override {
        for (ULONG n = 0; n < Frames; ++n) {
            Left[n] += 1000.0f;
            Right[n] += 1000.0f;
        }
    }
    ULONG refs = 1;
    static inline LONG g_LiveSinks = 0;
};

HRESULT CreateFakeHighRateSink(PFXMIXERNODE, IFxHighRateSink** Sink) {
    ++FakeHighRateSink::g_LiveSinks;
    *Sink = new FakeHighRateSink();
    return 0;
}

// A voice with room and slot hooks recorded; it places itself through the
// engine like the renderer's voice.
class RoomVoice : public CFxVoiceEntry {
public:
    RoomVoice(CFxEngine* Engine, BOOL Voice3D) : m_Engine(Engine), m_3D(Voice3D) {}
    BOOL Is3D() const override { return m_3D; }
    ULONG PlayState() const override { return FX_VOICE_PLAYING; }
    ULONG StealRank() const override { return 0; }
    ULONG ListenerId() const override { return 0; }
    ULONG ResourcesHeld() const override { return m_Held; }
    VOID SetResourcesHeld(ULONG Count) override { m_Held = Count; }
    HRESULT Prepare(ULONG) override {
        if (m_Held != 0) {
            return 0;
        }
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
        ULONG placed = 0;
        const HRESULT result = m_Engine->PlaceVoice(m_Engine->GetNonDelegatingUnknown(), &format, m_3D, &placed, 0, 0);
        if (result == 0) {
            m_Engine->UpdateSlotUse(this, 1, TRUE);
        }
        return result;
    }
    VOID Close() override {
        ++closes;
        if (m_Held != 0) {
            m_Engine->UpdateSlotUse(this, m_Held, FALSE);
        }
    }
    ULONG PriorityLevel() const override { return 1; }
    VOID ForceStop() override {}
    VOID DropSendObject() override { ++drops; }
    HRESULT AttachToRoom(ULONG Kind) override {
        rooms.push_back(Kind);
        return 0;
    }

    CFxEngine* m_Engine;
    BOOL m_3D;
    ULONG m_Held = 0;
    ULONG closes = 0;
    ULONG drops = 0;
    std::vector<ULONG> rooms;
};

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        wdk::ResetMachine();
        g_Log = &m_Log;
        ASSERT_EQ(0, CreateFxEngine(&m_Engine, &m_Hub, NULL));
        Object()->SetMixerNodeFactory(CreateFakeNode);
        Object()->SetMatrixDecoderFactory(CreatePassThroughDecoder);
        m_Engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    }
    void TearDown() override {
        m_Engine->Stop();
        for (auto& v : m_Voices) {
            Object()->RemoveVoice(v.get());
        }
        EXPECT_EQ(0u, m_Engine->Release());
        EXPECT_TRUE(m_Log.live.empty()) << "nodes left: " << m_Log.live.size();
        g_Log = NULL;
    }
    CFxEngine* Object() { return static_cast<CFxEngine*>(m_Engine); }
    // Kind and (rate, channels, flag) of every live node, in creation order.
    std::string Nodes() {
        std::string s;
        for (FakeNode* n : m_Log.live) {
            s += std::to_string(n->kind) + ":" + std::to_string(n->rate) + "/" + std::to_string(n->channels) +
                 (n->flag ? "f" : "") + (n->started ? "" : "-stopped") + " ";
        }
        return s;
    }
    // What hangs on the primary node: kind@rate(flags).
    std::string Children() {
        std::string s;
        for (const FakeNode::Child& c : m_Log.Find(FX_NODE_PRIMARY)->children) {
            FakeNode* child = static_cast<FakeNode*>(reinterpret_cast<IFxMixerNode*>(c.element));
            s += std::to_string(child->kind) + "@" + std::to_string(c.rate) + "(" + std::to_string(c.flags) + ") ";
        }
        return s;
    }
    RoomVoice* AddVoice(BOOL Is3D) {
        m_Voices.push_back(std::make_unique<RoomVoice>(Object(), Is3D));
        Object()->AddVoice(m_Voices.back().get());
        return m_Voices.back().get();
    }
    void Tick() {
        m_Hub.Stream()->Drain(96);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        m_Engine->ProcessTick();
        KeLowerIrql(irql);
    }

    NodeLog m_Log;
    FakeRenderHub m_Hub;
    PFXENGINE m_Engine = NULL;
    std::vector<std::unique_ptr<RoomVoice>> m_Voices;
};

TEST_F(GraphTest, EachConfigurationBuildsItsNodes) {
    struct Case {
        ULONG rate, config, outputChannels, highRatePath;
        const char* nodes;
        const char* children;
        ULONG latency;
    };
    const Case cases[] = {
        {48000, 4, 8, 0, "0:48000/8 1:44100/8 2:48000/2 3:48000/8 ", "1@44100(3) 2@48000(3) 3@48000(3) ", 960},
        {44100, 6, 6, 0, "0:44100/6 1:44100/6 2:44100/2 ", "1@44100(3) 2@44100(3) ", 882},
        {96000, 7, 8, 0, "0:48000/8 1:44100/8 2:48000/2 3:48000/8 4:96000/8 ", "1@44100(3) 2@48000(3) 3@48000(3) ",
         1920},
        {48000, 4, 4, 1, "0:48000/4 1:44100/4 2:48000/2 4:48000/4 ", "1@44100(3) 2@48000(3) ", 960},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, m_Engine->SetOutputChannels(c.outputChannels));
        m_Engine->SetHighRatePath(c.highRatePath);
        ASSERT_EQ(0, m_Engine->Start(c.rate, c.config, 0));
        EXPECT_EQ(c.nodes, Nodes()) << c.rate << " " << c.config;
        EXPECT_EQ(c.children, Children()) << c.rate << " " << c.config;
        EXPECT_EQ(c.latency, m_Log.Find(FX_NODE_PRIMARY)->latency);
        for (FakeNode* n : m_Log.live) {
            EXPECT_EQ(1u, n->prepared) << n->kind;
        }
        m_Engine->Stop();
        EXPECT_TRUE(m_Log.live.empty());
    }
}

TEST_F(GraphTest, AFailedNodeUnwindsTheWholeBuild) {
    m_Engine->SetHighRatePath(1);
    for (int kind : {FX_NODE_PRIMARY, FX_NODE_3D, FX_NODE_STEREO, FX_NODE_MULTICHANNEL, FX_NODE_HIGH_RATE}) {
        m_Log.failKind = kind;
        EXPECT_EQ(E_OUTOFMEMORY, m_Engine->Start(48000, 4, 0)) << kind;
        EXPECT_TRUE(m_Log.live.empty()) << kind;
        EXPECT_EQ(nullptr, m_Hub.Stream()) << kind;
        EXPECT_FALSE(Object()->IsRunning());
    }
    m_Log.failKind = -1;
    EXPECT_EQ(0, m_Engine->Start(48000, 4, 0));
    m_Engine->Stop();
    // A rebuild that fails leaves no graph behind for the tick.
    ASSERT_EQ(0, m_Engine->SetSpeakerConfig(4));
    ASSERT_TRUE(Object()->IsRunning());
    m_Log.failKind = FX_NODE_STEREO;
    EXPECT_EQ(E_OUTOFMEMORY, m_Engine->SetOutputChannels(6));
    EXPECT_TRUE(m_Log.live.empty());
    EXPECT_EQ(nullptr, Object()->OutputStage());
    m_Engine->ProcessTick();
}

TEST_F(GraphTest, VoicesGoToTheNodeOfTheirKindInTheMixingFormat) {
    struct Case {
        ULONG device, outputChannels, highRatePath;
        ULONG is3D, channels, bits, rate, flagB;
        int kind;  // -1: refused
        USHORT mixChannels;
    };
    const Case cases[] = {
        {48000, 8, 0, 0, 2, 16, 44100, 0, FX_NODE_STEREO, 2},
        {48000, 8, 0, 0, 1, 8, 22050, 0, FX_NODE_STEREO, 1},
        {48000, 8, 0, 1, 1, 16, 48000, 0, FX_NODE_3D, 1},
        {48000, 8, 0, 0, 6, 24, 48000, 0, FX_NODE_MULTICHANNEL, 6},
        {48000, 8, 0, 0, 8, 16, 48000, 0, FX_NODE_PRIMARY, 8},
        {48000, 6, 0, 0, 8, 16, 48000, 0, FX_NODE_PRIMARY, 6},  // limited to the output's channels
        {48000, 6, 0, 0, 6, 16, 48000, 0, FX_NODE_PRIMARY, 6},  // no multichannel node at 6 outputs
        {96000, 8, 0, 0, 2, 16, 96000, 0, FX_NODE_STEREO, 2},   // the high-rate path is off
        {96000, 8, 1, 0, 2, 16, 96000, 0, FX_NODE_HIGH_RATE, 2},
        {96000, 8, 1, 0, 2, 16, 48000, 0, FX_NODE_STEREO, 2},
        {96000, 8, 0, 1, 1, 16, 44100, 1, FX_NODE_HIGH_RATE, 1},  // flag B takes any voice
        {48000, 8, 0, 1, 1, 16, 44100, 1, FX_NODE_3D, 1},         // ... when there is a high-rate node
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, m_Engine->SetOutputChannels(c.outputChannels));
        m_Engine->SetHighRatePath(c.highRatePath);
        ASSERT_EQ(0, m_Engine->Start(c.device, 7, 0));
        WAVEFORMATEXTENSIBLE format = {};
        format.Format = {WAVE_FORMAT_EXTENSIBLE, USHORT(c.channels), c.rate, 0, 0, USHORT(c.bits), 22};
        format.dwChannelMask = 0x3F;
        ULONG placed = 0;
        const HRESULT result =
            Object()->PlaceVoice(Object()->GetNonDelegatingUnknown(), &format.Format, c.is3D, &placed, 0, c.flagB);
        std::string where = "refused";
        for (FakeNode* n : m_Log.live) {
            if (!n->voices.empty()) {
                where = std::to_string(n->kind);
                EXPECT_EQ(32, n->voices[0].wBitsPerSample);  // the engine mixes wide
            }
        }
        EXPECT_EQ(c.kind < 0 ? "refused" : std::to_string(c.kind), where) << c.channels << " " << c.rate;
        EXPECT_EQ(c.kind < 0 ? FXERR_RENDERER_REFUSED : 0, result);
        EXPECT_EQ(c.kind < 0 ? 0u : 1u, placed);
        EXPECT_EQ(c.mixChannels, format.Format.nChannels);
        EXPECT_EQ(32, format.Format.wBitsPerSample);
        EXPECT_EQ(c.mixChannels * 4u, format.Format.nBlockAlign);
        EXPECT_EQ(c.mixChannels * 4u * c.rate, format.Format.nAvgBytesPerSec);
        EXPECT_EQ(22, format.Format.cbSize);
        EXPECT_EQ(0x3Fu, format.dwChannelMask);
        m_Engine->Stop();
    }
}

TEST_F(GraphTest, AMultichannelVoiceIsSplitWithItsFrontPairOnTheStereoNode) {
    Object()->SetVoiceAdapterFactory(CreateFakeAdapter);
    struct Case {
        ULONG outputChannels, is3D;
        HRESULT adapter;
        bool stereoRefuses;
        HRESULT result;
        const char* where;  // kind:channels of what each node got
    };
    const Case cases[] = {
        {8, 0, 0, false, 0, "2:2 3:6 "},
        {6, 0, 0, false, 0, "0:6 2:2 "},
        {8, 0, 0, true, E_OUTOFMEMORY, "3:6 "},
        {8, 0, E_OUTOFMEMORY, false, E_OUTOFMEMORY, ""},
        {8, 1, 0, false, 0, "1:6 "},  // 3D voices are never split
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, m_Engine->SetOutputChannels(c.outputChannels));
        ASSERT_EQ(0, m_Engine->Start(48000, 7, 0));
        m_Log.adapterResult = c.adapter;
        m_Log.Find(FX_NODE_STEREO)->refuseVoices = c.stereoRefuses;
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 6, 48000, 48000 * 18, 18, 24, 0};
        ULONG placed = 0;
        EXPECT_EQ(c.result, Object()->PlaceVoice(NULL, &format, c.is3D, &placed, 1, 0)) << c.where;
        std::string where;
        for (FakeNode* n : m_Log.live) {
            for (const WAVEFORMATEX& f : n->voices) {
                where += std::to_string(n->kind) + ":" + std::to_string(f.nChannels) + " ";
                EXPECT_EQ(f.nChannels * 4u, f.nBlockAlign);
            }
        }
        EXPECT_EQ(c.where, where);
        EXPECT_EQ(c.result == 0 ? 1u : 0u, placed);
        EXPECT_EQ(c.result == 0 ? 32 : 24, format.wBitsPerSample);
        EXPECT_EQ(0, m_Log.liveAdapters);  // the engine keeps no reference
        m_Engine->Stop();
    }
}

TEST_F(GraphTest, VoicesAreRefusedWithoutSlotsOrANodeThatTakesThem) {
    m_Engine->Configure(2, 1, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    RoomVoice* first3D = AddVoice(TRUE);
    EXPECT_EQ(0, Object()->AcquireVoiceSlot(first3D, 0));
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    ULONG placed = 0;
    // The one 3D slot is taken; the 2D slots remain.
    EXPECT_EQ(FXERR_RENDERER_REFUSED, Object()->PlaceVoice(NULL, &format, 1, &placed, 0, 0));
    EXPECT_EQ(16, format.wBitsPerSample);  // nothing written back
    EXPECT_EQ(0u, placed);
    RoomVoice* second2D = AddVoice(FALSE);
    EXPECT_EQ(0, Object()->AcquireVoiceSlot(second2D, 0));
    // Two slots in all are in use.
    EXPECT_EQ(FXERR_RENDERER_REFUSED, Object()->PlaceVoice(NULL, &format, 0, &placed, 0, 0));
    second2D->Close();
    m_Log.Find(FX_NODE_STEREO)->refuseVoices = true;
    EXPECT_EQ(FXERR_RENDERER_REFUSED, Object()->PlaceVoice(NULL, &format, 0, &placed, 0, 0));
    EXPECT_EQ(0u, placed);
}

TEST_F(GraphTest, TheHighRateNodeRendersIntoTheConvertedBlock) {
    Object()->SetHighRateSinkFactory(CreateFakeHighRateSink);
    ASSERT_EQ(0, m_Engine->Start(96000, 4, 0));
    FakeNode* node = m_Log.Find(FX_NODE_HIGH_RATE);
    ASSERT_NE(nullptr, node);
    ASSERT_NE(nullptr, node->sink);  // the sink renders what the node mixes
    m_Hub.Stream()->Drain(192);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    m_Engine->ProcessTick();
    KeLowerIrql(irql);
    const auto& bytes = m_Hub.Stream()->m_Played;
    ASSERT_GE(bytes.size(), 256u * 4);  // a converted block: 256 stereo frames
    std::vector<SHORT> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    ULONG off = 0;
    for (SHORT v : samples) {
        off += v != 1000;
    }
    EXPECT_EQ(0u, off);
    m_Engine->Stop();
    EXPECT_EQ(0, FakeHighRateSink::g_LiveSinks);
}

TEST_F(GraphTest, EveryBlockSetsTheNodesPeriod) {
    m_Engine->SetHighRatePath(1);
    ASSERT_EQ(0, m_Engine->Start(48000, 7, 0));
    ASSERT_EQ(0, Object()->SetRoomKind(4));
    // While a voice starts or stops its sink the period is skipped.
    InterlockedIncrement(Object()->UpdateCounter());
    Tick();
    EXPECT_TRUE(m_Log.Find(FX_NODE_PRIMARY)->parameters.empty());
    InterlockedDecrement(Object()->UpdateCounter());
    Tick();
    // Hints for 128 frames: 65 for a 44100 Hz child, 140 for the others.
    const std::vector<ULONG> blocks = m_Log.Find(FX_NODE_PRIMARY)->parameters;
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(5128u, blocks[0]);
    EXPECT_EQ(8128u, blocks[1]);
    EXPECT_EQ(3065u, m_Log.Find(FX_NODE_3D)->parameters.at(0));
    EXPECT_EQ(9140u, m_Log.Find(FX_NODE_STEREO)->parameters.at(0));
    EXPECT_EQ(9140u, m_Log.Find(FX_NODE_MULTICHANNEL)->parameters.at(0));
    EXPECT_EQ(9128u, m_Log.Find(FX_NODE_HIGH_RATE)->parameters.at(0));
    EXPECT_EQ(9065u, m_Log.Find(FX_NODE_ROOM)->parameters.at(0));
    // Each rendered block sets them once.
    EXPECT_EQ(blocks.size() / 2, m_Log.Find(FX_NODE_3D)->parameters.size());
}

TEST_F(GraphTest, RoomKindsBuildTheRoomNodeAndHookTheVoices) {
    RoomVoice* flat = AddVoice(FALSE);
    RoomVoice* placed = AddVoice(TRUE);
    EXPECT_EQ(E_NOTIMPL, Object()->SetRoomKind(2));  // no graph yet
    Object()->SetRoomRateOverride(48000);
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    ASSERT_EQ(1u, placed->m_Held);
    const ULONG built = m_Log.created;
    EXPECT_EQ(E_NOTIMPL, Object()->SetRoomKind(3));
    EXPECT_EQ(built, m_Log.created);
    EXPECT_EQ(nullptr, Object()->GetRoomProcessorIfKind(1));

    // The first kind rebuilds the graph with the room node at the room rate.
    ASSERT_EQ(0, Object()->SetRoomKind(2));
    ASSERT_NE(nullptr, m_Log.Find(FX_NODE_ROOM));
    EXPECT_EQ(44100u, m_Log.Find(FX_NODE_ROOM)->rate);
    EXPECT_EQ(1u, m_Log.Find(FX_NODE_ROOM)->flag);
    EXPECT_GT(m_Log.created, built + 1);
    EXPECT_EQ((std::vector<ULONG>{2}), placed->rooms);
    EXPECT_TRUE(flat->rooms.empty());
    EXPECT_EQ(1u, placed->m_Held);  // placed again on the new graph
    EXPECT_NE(nullptr, Object()->GetRoomProcessorIfKind(2));
    EXPECT_EQ(nullptr, Object()->GetRoomProcessorIfKind(4));

    // Later kinds keep the graph; kind 4 hooks the 2D voices too.
    const ULONG rebuilt = m_Log.created;
    const ULONG closes = placed->closes;
    ASSERT_EQ(0, Object()->SetRoomKind(4));
    EXPECT_EQ(rebuilt, m_Log.created);
    EXPECT_EQ(closes + 1, placed->closes);
    EXPECT_EQ(1u, placed->m_Held);
    EXPECT_EQ((std::vector<ULONG>{4}), flat->rooms);
    EXPECT_EQ(4u, Object()->GetRoomKind());

    Object()->SelectRoomKindEight();
    EXPECT_EQ(8u, Object()->GetRoomKind());
    const size_t hooks = placed->rooms.size();
    Object()->SelectRoomKindEight();  // already that kind
    EXPECT_EQ(hooks, placed->rooms.size());

    // Stop detaches every voice from the room and drops the processor.
    m_Engine->Stop();
    EXPECT_EQ(1u, flat->drops);
    EXPECT_EQ(1u, placed->drops);
    EXPECT_EQ(nullptr, Object()->GetRoomProcessorIfKind(1));
}

TEST_F(GraphTest, ACustomEnvironmentMakesTheGlobalRoom) {
    const FX_ENVIRONMENT record = {-1000,  -100, 0.0f,   1.49f,  0.83f,  -2602,
                                   0.007f, 200,  0.011f, 100.0f, 100.0f, 5000.0f};
    // Stopped: kept for the start.
    EXPECT_EQ(E_NOTIMPL, Object()->SetEnvironment(&record, FX_REVERB_CUSTOM_RECORD));
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    ASSERT_NE(nullptr, Object()->GetRoomProcessorIfKind(4));
    EXPECT_NE(nullptr, m_Log.Find(FX_NODE_ROOM));
    EXPECT_EQ(E_INVALIDARG, Object()->SetEnvironment(NULL, FX_REVERB_CUSTOM_RECORD));
    EXPECT_EQ(0, Object()->SetEnvironment(NULL, FX_REVERB_ENABLE));
    // With reverb on, new kinds leave the voices alone.
    RoomVoice* placed = AddVoice(TRUE);
    ASSERT_EQ(0, Object()->SetRoomKind(2));
    EXPECT_TRUE(placed->rooms.empty());
}

}  // namespace
