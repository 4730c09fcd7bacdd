// The interrupt path: service routine, DPCs and work items, from a jack or
// headphone plug on the card to a user event, and the DMA sources.
#include <map>
#include <thread>

#include "board_fixture.h"

// Puts engines in the adapter's slots and sets the DMA modes a stream request
// would have chosen.
class CHalTestAccess {
public:
    static PSTREAMENGINE SwapEngine(CHAL7319* Adapter, ULONG Slot, PSTREAMENGINE Engine) {
        PSTREAMENGINE previous = Adapter->m_pEngines[Slot];
        Adapter->m_pEngines[Slot] = Engine;
        return previous;
    }
    static VOID SetDmaModes(CHAL7319* Adapter, UCHAR Playback, UCHAR Capture) {
        Adapter->m_ucPlaybackDmaMode = Playback;
        Adapter->m_ucCaptureDmaMode = Capture;
    }
};

namespace {

// An engine that counts the work item's service calls and answers them as
// the adapter's own engines do.
class CCountingEngine : public IStreamEngine {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Init(PPORTWAVECYCLIC) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX*, BOOLEAN, BOOLEAN, PSTREAM_ENGINE_CALLBACK) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Close() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ServiceInterrupt() override {
        ++serviced;
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Reserved9() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved10() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEX*) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(ULONG) GetPosition() override { return 0; }
    STDMETHODIMP_(NTSTATUS) SetAsioRunState(ULONG) override { return STATUS_NOT_IMPLEMENTED; }

    int serviced = 0;
};

class InterruptTest : public BoardTest {
protected:
    void SetUp() override {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        wdk::EventHandleBinding binding;
        binding.resolve = [this](HANDLE handle, ULONG) -> PKEVENT {
            return reinterpret_cast<ULONGLONG>(handle) == kHandle ? &event : nullptr;
        };
        binding.release = [](PKEVENT) {};
        binding.signalled = [](PKEVENT) {};
        wdk::SetEventHandleBinding(binding);
    }

    // Registers the test's event for (class, code) in the device's list.
    void Watch(ULONG eventClass, ULONG code) {
        EVENT_REGISTRATION record = {kHandle, 1, 0, code, eventClass};
        ASSERT_EQ(Context()->NotificationList->HandleEventRequest(&record, sizeof(record)), STATUS_SUCCESS);
    }

    bool Signalled() {
        bool set = KeReadStateEvent(&event) != 0;
        KeClearEvent(&event);
        return set;
    }

    USHORT Enabled() { return card->Interrupts().Enable(); }

    static constexpr ULONGLONG kHandle = 0x64;
    KEVENT event;
};

TEST_F(InterruptTest, AJackPlugOnADspBoardReachesTheUserEvent) {
    StartCard(DspBoard());
    Watch(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    ASSERT_EQ(Enabled() & 0x0800, 0x0800);

    ASSERT_TRUE(card->PlugJack(0, true));
    EXPECT_EQ(Enabled() & 0x0800, 0) << "masked until the work item has run";
    EXPECT_FALSE(Signalled());
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(Enabled() & 0x0800, 0x0800);
    EXPECT_FALSE(wdk::IsInterruptLineAsserted(kVector));

    ULONG jacks[5] = {};
    ASSERT_EQ(HalControl()->Control(39, jacks, sizeof(jacks)), STATUS_SUCCESS);
    EXPECT_EQ(jacks[3], 0x01u);

    // The line jack on 0xA6 bit 1.
    ASSERT_TRUE(card->PlugJack(4, true));
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_TRUE(Signalled());
    ASSERT_EQ(HalControl()->Control(39, jacks, sizeof(jacks)), STATUS_SUCCESS);
    EXPECT_EQ(jacks[3], 0x21u);
}

TEST_F(InterruptTest, AnUnchangedDspBoardJackIsNotSignalled) {
    StartCard(DspBoard());
    Watch(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    {
        card::Card::Guard guard(*card);
        card->Interrupts().Raise(0x0800);
    }
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_FALSE(Signalled());
    EXPECT_EQ(Enabled() & 0x0800, 0x0800);
}

TEST_F(InterruptTest, TwoQuickPlugsAreSeenByOneWorkItemAndTheSecondAfterTheUnmask) {
    StartCard(DspBoard());
    ASSERT_TRUE(card->PlugJack(0, true));
    ASSERT_TRUE(card->PlugJack(1, true));
    wdk::clock::AdvanceMilliseconds(1);
    ULONG jacks[5] = {};
    ASSERT_EQ(HalControl()->Control(39, jacks, sizeof(jacks)), STATUS_SUCCESS);
    EXPECT_EQ(jacks[3], 0x03u);
    EXPECT_FALSE(wdk::IsInterruptLineAsserted(kVector));
    EXPECT_EQ(Enabled() & 0x0800, 0x0800);
}

TEST_F(InterruptTest, EveryJackInterruptOfASingleJackBoardIsSignalled) {
    StartCard(Board(0x5E27, 0xA103));
    Watch(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    ASSERT_TRUE(card->PlugJack(0, true));
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_TRUE(Signalled());
    ULONG jacks[5] = {};
    ASSERT_EQ(HalControl()->Control(39, jacks, sizeof(jacks)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(jacks, jacks + 5), (std::vector<ULONG>{0, 0xFFFF, 0, 0, 0}));
    {
        card::Card::Guard guard(*card);
        card->Interrupts().Raise(0x0800);
    }
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_TRUE(Signalled());
}

TEST_F(InterruptTest, AHeadphonePlugIsSensedAndSignalled) {
    StartCard(Board(0x5E27, 0xA10B));
    Watch(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_HEADPHONE);
    ULONG plugged = 7;
    ASSERT_EQ(HalControl()->Control(24, &plugged, sizeof(plugged)), STATUS_SUCCESS);
    EXPECT_EQ(plugged, 0u);
    ASSERT_TRUE(card->PlugHeadphone(true));
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_TRUE(Signalled());
    ASSERT_EQ(HalControl()->Control(24, &plugged, sizeof(plugged)), STATUS_SUCCESS);
    EXPECT_EQ(plugged, 1u);
    EXPECT_EQ(Enabled() & 0x0800, 0x0800);
}

// Every DMA source the chip raises is claimed and masked: none can hold the
// level-triggered line up.
TEST_F(InterruptTest, DmaSourcesAreClaimedAndServicedByTheWorkItem) {
    StartCard(DspBoard());
    Watch(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_DMA);
    struct Case {
        USHORT source;
        bool playback;
    };
    const Case cases[] = {{0x01, false}, {0x02, false}, {0x04, false}, {0x08, true}, {0x10, true}, {0x20, true}};
    LONG playback = 0;
    LONG capture = 0;
    LONG work = Adapter()->DmaWorkItems();
    for (const Case& c : cases) {
        Adapter()->UnmaskSources(c.source);
        {
            card::Card::Guard guard(*card);
            card->Interrupts().Raise(c.source);
        }
        EXPECT_FALSE(wdk::IsInterruptLineAsserted(kVector)) << "source 0x" << std::hex << c.source;
        (c.playback ? playback : capture) += 1;
        wdk::clock::AdvanceMilliseconds(1);
        EXPECT_TRUE(Signalled()) << "source 0x" << std::hex << c.source;
        EXPECT_EQ(Adapter()->DmaWorkItems(), ++work);
    }
    EXPECT_EQ(Adapter()->PlaybackInterrupts(), playback);
    EXPECT_EQ(Adapter()->CaptureInterrupts(), capture);
    // No engine has chosen a playback mode; the recording routing chose the
    // capture mode at start: the work item re-enables those two channels.
    EXPECT_EQ(Enabled() & 0x3F, 0x12);
}

// A work item's unmask writes the enable register's shadow under the
// interrupt-sync lock while an engine writes a neighbouring register under
// the register lock; one byte of the written map covers both. The thread
// checker sees any race, and the shadow ends as the chip.
TEST_F(InterruptTest, AnUnmaskAndAnEnginesWriteShareTheShadowSafely) {
    StartCard();
    constexpr int kRounds = 5000;
    CHAL7319* adapter = Adapter();
    UCHAR channels = 0;
    ASSERT_EQ(adapter->ReadRegByte(REG_PLAYBACK_CHANNELS, &channels), STATUS_SUCCESS);
    std::thread workItem([adapter] {
        for (int i = 0; i < kRounds; ++i) {
            i % 2 == 0 ? adapter->UnmaskSources(INT_PLAYBACK_DMA) : adapter->MaskSources(INT_PLAYBACK_DMA);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        adapter->WriteRegByte(REG_PLAYBACK_CHANNELS, channels, 0x03);
    }
    workItem.join();
    USHORT enable = 0;
    ASSERT_EQ(adapter->ReadRegWord(REG_INT_ENABLE, &enable), STATUS_SUCCESS);
    EXPECT_EQ(enable & INT_PLAYBACK_DMA, 0);
    EXPECT_EQ(adapter->ShadowByte(REG_INT_ENABLE), UCHAR(enable));
    EXPECT_TRUE(adapter->ShadowWritten(REG_INT_ENABLE));
    EXPECT_TRUE(adapter->ShadowWritten(REG_PLAYBACK_CHANNELS));
}

// The work item services the bus master behind the chosen mode (playback
// mode 0, capture modes 4, 6 and 7) and only that one, then re-enables the
// modes' sources whatever the engine answered, or with no engine at all.
TEST_F(InterruptTest, TheDmaWorkItemServicesTheEngineOfEachMode) {
    StartCard(DspBoard());
    struct Case {
        UCHAR playbackMode;
        UCHAR captureMode;
        bool engines;
        int playbackCalls;
        int captureCalls;
        USHORT enabled;
    };
    const Case cases[] = {
        {0, 0xFF, true, 1, 0, 0x10}, {1, 0xFF, true, 0, 0, 0x08}, {3, 0xFF, true, 0, 0, 0x20},
        {2, 4, true, 0, 1, 0x01},    {2, 6, true, 0, 1, 0x02},    {2, 7, true, 0, 1, 0x02},
        {2, 8, true, 0, 0, 0x04},    {0, 4, true, 1, 1, 0x11},    {0, 6, false, 0, 0, 0x12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "modes " << int(c.playbackMode) << "/" << int(c.captureMode));
        CCountingEngine engines[ENGINE_COUNT];
        PSTREAMENGINE saved[ENGINE_COUNT];
        for (ULONG slot = 0; slot < ENGINE_COUNT; ++slot) {
            saved[slot] = CHalTestAccess::SwapEngine(Adapter(), slot, c.engines ? &engines[slot] : nullptr);
        }
        CHalTestAccess::SetDmaModes(Adapter(), c.playbackMode, c.captureMode);
        Adapter()->MaskSources(0x3F);
        Adapter()->UnmaskSources(INT_PLAYBACK_DMA);
        {
            card::Card::Guard guard(*card);
            card->Interrupts().Raise(INT_PLAYBACK_DMA);
        }
        wdk::clock::AdvanceMilliseconds(1);
        for (ULONG slot = 0; slot < ENGINE_COUNT; ++slot) {
            CHalTestAccess::SwapEngine(Adapter(), slot, saved[slot]);
        }
        EXPECT_EQ(engines[BusMasterPlayback].serviced, c.playbackCalls);
        EXPECT_EQ(engines[BusMasterCapture].serviced, c.captureCalls);
        for (ULONG slot = BusMasterDigital; slot < ENGINE_COUNT; ++slot) {
            EXPECT_EQ(engines[slot].serviced, 0) << "slot " << slot;
        }
        EXPECT_EQ(Enabled() & 0x3F, c.enabled);
    }
}

TEST_F(InterruptTest, AnInterruptWhileNotInD0IsNotClaimedAndTouchesNoRegister) {
    StartCard(DspBoard());
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    static_cast<PADAPTERPOWERMANAGEMENT>(Adapter())->PowerChangeState(state);
    card->Registers().ClearTrace();
    card->Registers().SetTracing(true);
    EXPECT_EQ(CHAL7319::InterruptService(nullptr, Adapter()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(card->Registers().Trace().empty());
    state.DeviceState = PowerDeviceD0;
    static_cast<PADAPTERPOWERMANAGEMENT>(Adapter())->PowerChangeState(state);
}

TEST_F(InterruptTest, TeardownWaitsForAQueuedWorkItem) {
    StartCard(DspBoard());
    ASSERT_TRUE(card->PlugJack(2, true));
    // Removal with the DPC still queued: nothing of the adapter runs afterwards.
}

}  // namespace
