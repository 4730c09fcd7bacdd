// Driver entry, device add, device start on the simulated card, removal and
// unload, and the private request dispatch.
#include "startdevice.h"

#include <algorithm>
#include <vector>

#include "driver_fixture.h"
#include "machine.h"
#include "pooltag.h"
#include "wdk/testing.h"

namespace {

std::string PairLabels(const MiniportPair* order, ULONG count) {
    static const char* const kLabels[] = {"CP", "WI", "AB", "AA"};
    std::string text;
    for (ULONG i = 0; i < count; ++i) {
        text += (i ? " " : "");
        text += kLabels[order[i]];
    }
    return text;
}

TEST(PairOrder, FollowsTheOrderFlags) {
    struct Case {
        bool Conv, WaveIn, Digital;
        ULONG BoardType;
        const char* Expected;
    } const cases[] = {
        {true, true, true, 2, "CP WI AB AA"},     // WDM 6.0 defaults
        {true, true, false, 2, "CP WI AA AB"},    // "DigitalPortFirst" = 0
        {false, false, false, 2, "AA AB CP WI"},  // earlier systems
        {false, true, true, 2, "WI AB AA CP"},   {true, false, false, 2, "CP AA AB WI"},
        {true, true, true, 1, "CP WI AA"},  // no digital pair on other board types
    };
    for (const Case& c : cases) {
        MiniportPair order[MiniportPairCount];
        ULONG count = ChoosePairOrder(c.Conv, c.WaveIn, c.Digital, c.BoardType, order);
        EXPECT_EQ(PairLabels(order, count), c.Expected)
            << "conv " << c.Conv << " wave-in " << c.WaveIn << " digital " << c.Digital;
    }
}

class StartTest : public DriverTest {};

TEST_F(StartTest, LoadsAddsAndStartsWithTheCardsResources) {
    AddCard();
    PDeviceContext context = Context();
    EXPECT_EQ(context->PhysicalDevice, pdo);
    EXPECT_NE(context->LowerDevice, nullptr);
    EXPECT_EQ(context->AdapterCommon, nullptr);

    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(context->AdapterCommon, nullptr);
    EXPECT_NE(context->NotificationList, nullptr);
    EXPECT_NE(context->PeriodicTimer, nullptr);
    for (PUNKNOWN timer : context->OneShotTimers) {
        EXPECT_NE(timer, nullptr);
    }

    DEVICE_INFO_RECORD info = {};
    ASSERT_EQ(context->AdapterCommon->GetDeviceInfo(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.Ids.VendorId, 0x1B00);
    EXPECT_EQ(info.Ids.DeviceId, 0x7319);
    EXPECT_EQ(info.Ids.SubsystemVendorId, 0x5E27);
    EXPECT_EQ(info.Ids.SubsystemId, 0xA101);
    EXPECT_EQ(info.ChipModel, 7319u);

    PHALPORTINFO portInfo = nullptr;
    ASSERT_EQ(context->AdapterCommon->QueryInterface(IID_IHalPortInfo, reinterpret_cast<PVOID*>(&portInfo)),
              STATUS_SUCCESS);
    ULONG uart = 0;
    EXPECT_EQ(portInfo->GetPortAddress(HAL_PORT_UART, &uart), STATUS_SUCCESS);
    EXPECT_EQ(uart, kPortBase + 0xA0);
    portInfo->Release();
}

TEST_F(StartTest, RemovalReleasesEverythingAndUnloadLeavesNoPool) {
    StartCard();
    PDeviceContext context = Context();
    ASSERT_NE(context->AdapterCommon, nullptr);

    ASSERT_EQ(wdk::iomgr::RemoveDevice(pdo), STATUS_SUCCESS);
    pdo = nullptr;
    wdk::iomgr::UnloadDriver(driver);
    driver = nullptr;
    wdk::iomgr::Reset();  // the bus driver goes too
    for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
        ADD_FAILURE() << "pool left: " << wdk::testing::TagText(leak.tag) << " " << leak.blocks << " blocks";
    }
    EXPECT_EQ(wdk::OutstandingTimerResolutionRequests(), 0u);
    EXPECT_EQ(card->Interrupts().Enable(), 0) << "every source masked";
}

// Each of the four pairs names its two subdevices and maps its bridge pins
// through its own pin maps.
TEST_F(StartTest, EveryPairNamesItsSubdevicesAndBridgePins) {
    AddCard();
    WriteSetting(WSTR("ConvMiniport"), 1);
    WriteSetting(WSTR("WaveInMiniport"), 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    constexpr ULONG kNone = MAXULONG;
    struct Case {
        ULONG Slot;
        const char16_t* Wave;
        const char16_t* Topology;
        bool CheckPins;
        ULONG Pins[6];
    } const cases[] = {
        {PAIR_SLOT_ANALOG, u"AA_Wave", u"AA_Topology", false, {}},
        {PAIR_SLOT_DIGITAL, u"ab_wave", u"ab_topology", false, {}},
        {PAIR_SLOT_WAVEIN, u"wi_wave", u"wi_topology", true, {kNone, 1, kNone, kNone, 0, kNone}},
        {PAIR_SLOT_CONVERTER, u"cp_wave", u"cp_topology", true, {1, kNone, kNone, 0, kNone, kNone}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.Slot);
        PMINIPORTEXT ext = Context()->MiniportExts[c.Slot];
        ASSERT_NE(ext, nullptr);
        WCHAR wave[32], topology[32];
        std::fill(std::begin(wave), std::end(wave), 0xFFFF);
        std::fill(std::begin(topology), std::end(topology), 0xFFFF);
        ASSERT_EQ(ext->GetSubdeviceNames(wave, topology), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wave)), c.Wave);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(topology)), c.Topology);
        EXPECT_EQ(ext->GetSubdeviceNames(nullptr, nullptr), STATUS_SUCCESS);

        ULONG pins[6];
        ASSERT_EQ(ext->GetBridgePins(&pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]), STATUS_SUCCESS);
        if (c.CheckPins) {
            EXPECT_EQ(std::vector<ULONG>(pins, pins + 6), std::vector<ULONG>(c.Pins, c.Pins + 6));
        }
    }
}

// Registration order of the pairs for each setting; the pairs whose miniports
// are built register in this order, the others are skipped in place.
struct OrderCase {
    ULONG Major, Minor;
    LONG ConvFirst, WaveInFirst, DigitalFirst;  // -1: not set
    const char* Expected;
};

class PairOrderStartTest : public DriverTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(PairOrderStartTest, RegistersPairsInTheOrderTheSettingsChoose) {
    const OrderCase& c = GetParam();
    wdk::KernelVersion version;
    version.major = c.Major;
    version.minor = c.Minor;
    wdk::SetKernelVersion(version);
    AddCard();
    if (c.ConvFirst >= 0)
        WriteSetting(WSTR("ConvPortFirst"), c.ConvFirst);
    if (c.WaveInFirst >= 0)
        WriteSetting(WSTR("WaveInPortFirst"), c.WaveInFirst);
    if (c.DigitalFirst >= 0)
        WriteSetting(WSTR("DigitalPortFirst"), c.DigitalFirst);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_TRUE(LogContains(std::string("[StartDevice] pair order: ") + c.Expected));
}

INSTANTIATE_TEST_SUITE_P(Settings, PairOrderStartTest,
                         ::testing::Values(OrderCase{6, 1, -1, -1, -1, "CP WI AB AA"},
                                           OrderCase{6, 1, -1, -1, 0, "CP WI AA AB"},
                                           OrderCase{5, 1, -1, -1, -1, "AA AB CP WI"},
                                           OrderCase{5, 1, 1, -1, 1, "CP AB AA WI"}));

TEST_F(StartTest, UnknownChipRevisionFailsTheStartAndKeepsNothing) {
    card::CardConfig config;
    config.RevisionCode = 13;
    AddCard(config);
    ASSERT_EQ(Start(), STATUS_NOT_SUPPORTED);

    PDeviceContext context = Context();
    EXPECT_EQ(context->AdapterCommon, nullptr);
    EXPECT_EQ(context->NotificationList, nullptr);
    EXPECT_EQ(context->PeriodicTimer, nullptr);
    for (PUNKNOWN timer : context->OneShotTimers) {
        EXPECT_EQ(timer, nullptr);
    }
    for (PMINIPORTEXT ext : context->MiniportExts) {
        EXPECT_EQ(ext, nullptr);
    }
    EXPECT_TRUE(wdk::iomgr::EnumerateInterfaces().empty()) << "no subdevice was registered";
    EXPECT_TRUE(LogContains("unknown chip revision 13"));
    EXPECT_EQ(wdk::OutstandingTimerResolutionRequests(), 0u);
}

TEST_F(StartTest, ATimerThatCannotBeMadeFailsTheStartAndFreesTheOthers) {
    AddCard();
    int timers = 0;
    wdk::SetPoolAllocationFilter([&timers](POOL_TYPE, SIZE_T, ULONG tag) {
        return tag != PoolTag("TIME") || ++timers < 3;  // the second one-shot timer fails
    });
    EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
    wdk::SetPoolAllocationFilter(nullptr);

    PDeviceContext context = Context();
    EXPECT_EQ(context->AdapterCommon, nullptr);
    EXPECT_EQ(context->PeriodicTimer, nullptr);
    for (PUNKNOWN timer : context->OneShotTimers) {
        EXPECT_EQ(timer, nullptr);
    }
    EXPECT_EQ(wdk::OutstandingTimerResolutionRequests(), 0u);
}

struct HardwareIdCase {
    const char16_t* Id;
    USHORT Vendor, Device, SubVendor, Sub;
};

class HardwareIdTest : public DriverTest, public ::testing::WithParamInterface<HardwareIdCase> {};

TEST_P(HardwareIdTest, IsParsedWithinTheString) {
    const HardwareIdCase& c = GetParam();
    std::u16string id = c.Id;
    AddCard({}, &id);
    HardwareIds ids = {0x5B2A, 0x4980, 0, 0};
    EXPECT_EQ(ReadHardwareIds(fdo, &ids), STATUS_SUCCESS);
    EXPECT_EQ(ids.VendorId, c.Vendor);
    EXPECT_EQ(ids.DeviceId, c.Device);
    EXPECT_EQ(ids.SubsystemVendorId, c.SubVendor);
    EXPECT_EQ(ids.SubsystemId, c.Sub);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, HardwareIdTest,
    ::testing::Values(HardwareIdCase{u"PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00", 0x1B00, 0x7319, 0x5E27, 0xA101},
                      HardwareIdCase{u"PCI\\DEV_7319&SUBSYS_A1015E27", 0x5B2A, 0x4980, 0, 0},  // no "VEN_"
                      HardwareIdCase{u"PCI\\VEN_1B00&DEV_73", 0x1B00, 0x4980, 0, 0},  // ends inside the device id
                      HardwareIdCase{u"PCI\\VEN_1B00&DEV_7319&SUBSYS_A101", 0x1B00, 0x7319, 0, 0}));

// ---------------------------------------------------------------- MIDI UART

bool HasUartSubdevice() {
    for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
        if (entry.referenceString == u"Uart") {
            return true;
        }
    }
    return false;
}

TEST_F(StartTest, UartSubdeviceUsesTheChipsUartPorts) {
    AddCard();
    card->Registers().SetTracing(true);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_TRUE(HasUartSubdevice()) << "EnableMpuPort defaults to 1, EnableUartPort to 0";

    // The UART miniport talks to the two ports at base + 0xA0 it was given.
    bool commandPortWritten = false;
    for (const auto& access : card->Registers().Trace()) {
        commandPortWritten |= access.Write && access.Offset == 0xA1;
    }
    EXPECT_TRUE(commandPortWritten);
}

TEST_F(StartTest, UartSettingsSuppressTheSubdevice) {
    struct Case {
        ULONG EnableMpuPort, EnableUartPort;
    } const cases[] = {{1, 1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "EnableMpuPort " << c.EnableMpuPort << " EnableUartPort "
                                        << c.EnableUartPort);
        AddCard();
        WriteSetting(WSTR("EnableMpuPort"), c.EnableMpuPort);
        WriteSetting(WSTR("EnableUartPort"), c.EnableUartPort);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_FALSE(HasUartSubdevice());
        TearDown();
    }
}

// ---------------------------------------------------------------- private requests

struct HandlerCall {
    ULONG InputLength = 0;
    ULONG OutputLength = 0;
    int Calls = 0;
};

NTSTATUS WriteFourBytes(PVOID Context, PVOID SystemBuffer, ULONG InputLength, ULONG OutputLength,
                        PULONG BytesReturned) {
    auto call = static_cast<HandlerCall*>(Context);
    call->InputLength = InputLength;
    call->OutputLength = OutputLength;
    ++call->Calls;
    std::memcpy(SystemBuffer, "LXOK", 4);
    *BytesReturned = 4;
    return STATUS_SUCCESS;
}

class DispatchTest : public DriverTest {
protected:
    NTSTATUS Send(ULONG code, ULONG inputLength, ULONG outputLength, ULONG_PTR* returned) {
        input.assign(inputLength, 0x11);
        output.assign(outputLength, 0);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus = {};
        PIRP irp = IoBuildDeviceIoControlRequest(code, fdo, input.data(), inputLength, output.data(), outputLength,
                                                 FALSE, &event, &ioStatus);
        EXPECT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(fdo, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
        *returned = ioStatus.Information;
        return status;
    }

    std::vector<UCHAR> input;
    std::vector<UCHAR> output;
};

TEST_F(DispatchTest, EmptyHandlerPairsAreRefusedWithNothingReturned) {
    StartCard();
    // The analog pair's low-latency channel exists; its group 0 is empty
    // without the "UvekSys" setting.
    const std::pair<ULONG, NTSTATUS> codes[] = {{IOCTL_LX_CHANNEL_0, STATUS_INVALID_PARAMETER},
                                                {IOCTL_LX_CHANNEL_1, STATUS_INVALID_PARAMETER},
                                                {IOCTL_LX_STREAM_REQUEST, STATUS_INVALID_PARAMETER},
                                                {IOCTL_UVEK_REQUEST, STATUS_UNSUCCESSFUL}};
    for (const auto& [code, answer] : codes) {
        ULONG_PTR returned = 99;
        EXPECT_EQ(Send(code, 24, 64, &returned), answer) << std::hex << code;
        EXPECT_EQ(returned, 0u);
    }
}

TEST_F(DispatchTest, HandlersSeeTheRealLengthsAndOnlyWrittenBytesReturn) {
    StartCard();
    HandlerCall call;
    Context()->StreamRequestContext = &call;
    Context()->StreamRequestHandler = WriteFourBytes;

    ULONG_PTR returned = 0;
    ASSERT_EQ(Send(IOCTL_LX_STREAM_REQUEST, 12, 64, &returned), STATUS_SUCCESS);
    EXPECT_EQ(call.Calls, 1);
    EXPECT_EQ(call.InputLength, 12u);
    EXPECT_EQ(call.OutputLength, 64u);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(output.data()), 4), "LXOK");

    ASSERT_EQ(Send(IOCTL_LX_STREAM_REQUEST, 12, 2, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 2u) << "never more than the output buffer";

    Context()->StreamRequestHandler = nullptr;
    Context()->StreamRequestContext = nullptr;
}

}  // namespace
