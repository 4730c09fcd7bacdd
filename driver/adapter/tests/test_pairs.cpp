// Registration of a wave/topology pair: both filters from one miniport object,
// the pair's slot in the device context, and its release at removal.
#include "topowavepair.h"

#include <stdunk.h>

#include "driver_fixture.h"

namespace {

struct PairRecord {
    int Instances = 0;
    int TopologyInits = 0;
    int WaveInits = 0;
    int StartCompletes = 0;
    int EndpointNames = 0;
    BOOLEAN FailTopologyInit = FALSE;
    PDEVICE_OBJECT CreatedOn = nullptr;
};
PairRecord g_Pair;

const KSDATARANGE kBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kBridgeRanges[] = {PKSDATARANGE(&kBridgeRange)};

PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW Flow) {
    PCPIN_DESCRIPTOR pin{};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kBridgeRanges;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

const PCPIN_DESCRIPTOR kPins[] = {BridgePin(KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT)};
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
PCFILTER_DESCRIPTOR g_Filter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR),    RTL_NUMBER_OF(kPins), kPins, sizeof(PCNODE_DESCRIPTOR),
    0, nullptr, RTL_NUMBER_OF(kConnections), kConnections,         0,     nullptr};

// One object behind both filters of a pair, as the driver's miniports are.
class CFakePairMiniport : public IMiniportTopology,
                          public IMiniportWaveCyclic,
                          public IMiniportExt,
                          public IEndpointNaming,
                          public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFakePairMiniport(PUNKNOWN Outer) : CUnknown(Outer) { ++g_Pair.Instances; }
    ~CFakePairMiniport() { --g_Pair.Instances; }

    static NTSTATUS Create(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN Outer, POOL_TYPE PoolType) {
        STD_CREATE_BODY(CFakePairMiniport, Unknown, Outer, PoolType);
    }
    static NTSTATUS CreateOnDevice(PUNKNOWN* Unknown, PDEVICE_OBJECT DeviceObject) {
        g_Pair.CreatedOn = DeviceObject;
        return Create(Unknown, IID_IUnknown, nullptr, NonPagedPool);
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &g_Filter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override {
        ++g_Pair.TopologyInits;
        return g_Pair.FailTopologyInit ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC) override {
        ++g_Pair.WaveInits;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT, PDMACHANNEL*,
              PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    STDMETHODIMP_(NTSTATUS) GetBridgePins(PULONG P1, PULONG P2, PULONG P3, PULONG P4, PULONG P5, PULONG P6) override {
        *P1 = 1;  // wave output bridge to topology input 0
        *P2 = *P3 = MAXULONG;
        *P4 = 0;
        *P5 = *P6 = MAXULONG;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AttachNodeObject(ULONG, PUNKNOWN, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetEffectEngine(PVOID*) override { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(NTSTATUS) ValidateFormat(BOOLEAN, PKSDATAFORMAT, PWAVEFORMATEX*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) OnStartComplete() override {
        ++g_Pair.StartCompletes;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN*, PDMACHANNEL*, PSERVICEGROUP*, PWAVEFORMATEX, BOOLEAN, ULONG, ULONG_PTR) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NotifyServiceGroup(PSERVICEGROUP) override { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(NTSTATUS) GetSubdeviceNames(PWSTR, PWSTR) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetStreamState(PULONG, PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }

    STDMETHODIMP_(NTSTATUS) ApplyEndpointNames() override {
        ++g_Pair.EndpointNames;
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP_(NTSTATUS) CFakePairMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniport) ||
        IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclic)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLIC>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportTopology)) {
        *Object = PVOID(static_cast<PMINIPORTTOPOLOGY>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportExt)) {
        *Object = PVOID(static_cast<PMINIPORTEXT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IEndpointNaming)) {
        *Object = PVOID(static_cast<PENDPOINTNAMING>(this));
    } else {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// Slot 2 is never filled by start.
constexpr ULONG kFreeSlot = 2;

class PairTest : public DriverTest {
protected:
    void SetUp() override {
        g_Pair = {};
        StartCard();
    }
};

TEST_F(PairTest, OneMiniportServesBothFiltersAndFillsThePairsSlot) {
    // A slot start leaves free: the real pairs fill the others.
    const TOPO_WAVE_PAIR pair = {WSTR("XY_Topology"),       WSTR("XY_Wave"), kFreeSlot, 0,
                                 CFakePairMiniport::Create, nullptr,         nullptr,   0};
    ASSERT_EQ(RegisterTopoWavePair(fdo, nullptr, Context()->AdapterCommon, &pair), STATUS_SUCCESS);

    EXPECT_EQ(g_Pair.Instances, 1);
    EXPECT_EQ(g_Pair.TopologyInits, 1);
    EXPECT_EQ(g_Pair.WaveInits, 1);
    EXPECT_NE(Context()->WavePorts[kFreeSlot], nullptr);
    EXPECT_NE(Context()->MiniportExts[kFreeSlot], nullptr);

    std::vector<std::u16string> names;
    for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
        names.push_back(entry.referenceString);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), u"XY_Topology"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), u"XY_Wave"), names.end());

    ASSERT_EQ(wdk::iomgr::RemoveDevice(pdo), STATUS_SUCCESS);
    pdo = nullptr;
    EXPECT_EQ(g_Pair.Instances, 0) << "removal released the pair";
}

TEST_F(PairTest, AFailingMiniportLeavesTheSlotEmpty) {
    const TOPO_WAVE_PAIR pair = {
        WSTR("XY_Topology"),
        WSTR("XY_Wave"),
        kFreeSlot,
        1,
        [](PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE) -> NTSTATUS { return STATUS_INSUFFICIENT_RESOURCES; },
        nullptr,
        nullptr,
        0};
    EXPECT_EQ(RegisterTopoWavePair(fdo, nullptr, Context()->AdapterCommon, &pair), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Context()->WavePorts[kFreeSlot], nullptr);
    EXPECT_EQ(Context()->MiniportExts[kFreeSlot], nullptr);
    EXPECT_EQ(InstallSubdevice(fdo, nullptr, WSTR("Nothing"), CLSID_PortTopology, nullptr, nullptr,
                               Context()->AdapterCommon, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

// A row's setting decides whether the pair exists, its creator keeps the
// device object, and an optional pair's failure leaves it out without
// failing the caller.
TEST_F(PairTest, ARowsSettingCreatorAndFlagsDecideItsRegistration) {
    struct Case {
        const char* Name;
        LONG Setting;  // -1: the row names no setting
        BOOLEAN Fail;
        ULONG Flags;
        BOOLEAN Succeeds;
        BOOLEAN Registered;
    } const cases[] = {
        {"always", -1, FALSE, 0, TRUE, TRUE},
        {"setting off", 0, FALSE, 0, TRUE, FALSE},
        {"setting on", 1, FALSE, 0, TRUE, TRUE},
        {"failing", -1, TRUE, 0, FALSE, FALSE},
        {"failing optional", -1, TRUE, PAIR_OPTIONAL, TRUE, FALSE},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const int instances = g_Pair.Instances;
        g_Pair.CreatedOn = nullptr;
        g_Pair.FailTopologyInit = c.Fail;
        if (c.Setting >= 0) {
            WriteSetting(WSTR("TestPairMiniport"), static_cast<ULONG>(c.Setting));
        }
        // Names of their own: a registered filter stays until removal.
        const std::u16string topology = u"T" + std::u16string(1, u'0' + number) + u"_Topology";
        const std::u16string wave = u"T" + std::u16string(1, u'0' + number++) + u"_Wave";
        const TOPO_WAVE_PAIR pair = {reinterpret_cast<PCWSTR>(topology.c_str()),
                                     reinterpret_cast<PCWSTR>(wave.c_str()),
                                     kFreeSlot,
                                     PAIR_NO_TOPO_HELPER,
                                     nullptr,
                                     CFakePairMiniport::CreateOnDevice,
                                     c.Setting >= 0 ? WSTR("TestPairMiniport") : nullptr,
                                     c.Flags};
        const NTSTATUS status = RegisterTopoWavePair(fdo, nullptr, Context()->AdapterCommon, &pair);

        EXPECT_EQ(NT_SUCCESS(status), c.Succeeds) << std::hex << status;
        EXPECT_EQ(g_Pair.CreatedOn, c.Setting == 0 ? nullptr : fdo) << "the creator is given the device object";
        EXPECT_EQ(Context()->MiniportExts[kFreeSlot] != nullptr, c.Registered);
        EXPECT_EQ(Context()->WavePorts[kFreeSlot] != nullptr, c.Registered);
        EXPECT_EQ(g_Pair.Instances - instances, c.Registered ? 1 : 0) << "a pair left out keeps no miniport";
        if (Context()->MiniportExts[kFreeSlot] != nullptr) {
            Context()->MiniportExts[kFreeSlot]->Release();
            Context()->MiniportExts[kFreeSlot] = nullptr;
        }
        if (Context()->WavePorts[kFreeSlot] != nullptr) {
            Context()->WavePorts[kFreeSlot]->Release();
            Context()->WavePorts[kFreeSlot] = nullptr;
        }
    }
}

// A proposed data format first lets the converter and wave-in pairs apply
// their endpoint names; short requests and other properties do not.
TEST_F(PairTest, ProposedFormatRequestsApplyEndpointNamesFirst) {
    const TOPO_WAVE_PAIR pair = {
        WSTR("CP_Topology"), WSTR("CP_Wave"), PAIR_SLOT_CONVERTER, 0, CFakePairMiniport::Create, nullptr, nullptr, 0};
    ASSERT_EQ(RegisterTopoWavePair(fdo, nullptr, Context()->AdapterCommon, &pair), STATUS_SUCCESS);
    ASSERT_EQ(GetOsVersionLevel(), 1u);

    std::u16string path;
    for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
        if (entry.referenceString == u"CP_Wave") {
            path = entry.path;
        }
    }
    ASSERT_FALSE(path.empty());
    wdk::iomgr::FileHandle file = 0;
    ASSERT_EQ(wdk::iomgr::OpenFile(1, path, &file), STATUS_SUCCESS);

    struct Case {
        ULONG Id;
        ULONG InputBytes;
        int Applied;
    } const cases[] = {{KSPROPERTY_PIN_PROPOSEDATAFORMAT, sizeof(KSP_PIN), 1},
                       {KSPROPERTY_PIN_PROPOSEDATAFORMAT, sizeof(KSPROPERTY) + 4, 0},
                       {KSPROPERTY_PIN_CTYPES, sizeof(KSP_PIN), 0}};
    for (const Case& c : cases) {
        g_Pair.EndpointNames = 0;
        KSP_PIN request = {};
        request.Property.Set = KSPROPSETID_Pin;
        request.Property.Id = c.Id;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        UCHAR answer[64] = {};
        ULONG returned = 0;
        wdk::iomgr::DeviceIoControl(file, IOCTL_KS_PROPERTY, &request, c.InputBytes, answer, sizeof(answer), &returned);
        EXPECT_EQ(g_Pair.EndpointNames, c.Applied) << "id " << c.Id << ", " << c.InputBytes << " bytes";
    }
    EXPECT_EQ(wdk::iomgr::CloseFile(file), STATUS_SUCCESS);
}

// Cleanup of an ASIO client's file resets the four user-buffer records; the
// name must carry "ASIO" after its first character.
TEST_F(PairTest, AsioCleanupResetsTheUserBufferRecords) {
    const TOPO_WAVE_PAIR pair = {WSTR("XY_Topology"),       WSTR("XY_Wave"), kFreeSlot, 0,
                                 CFakePairMiniport::Create, nullptr,         nullptr,   0};
    ASSERT_EQ(RegisterTopoWavePair(fdo, nullptr, Context()->AdapterCommon, &pair), STATUS_SUCCESS);
    std::u16string path;
    for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
        if (entry.referenceString == u"XY_Wave") {
            path = entry.path;
        }
    }
    ASSERT_FALSE(path.empty());

    static std::vector<ULONG> resets;
    resets.clear();
    int map = 0;
    Context()->UserBufferMap = &map;
    Context()->UserBufferReset = [](PVOID, ULONG record) { resets.push_back(record); };

    struct Case {
        const char16_t* Suffix;
        size_t Resets;
    } const cases[] = {{u"\\ASIO", 4}, {u"", 0}};
    for (const Case& c : cases) {
        resets.clear();
        wdk::iomgr::FileHandle file = 0;
        ASSERT_EQ(wdk::iomgr::OpenFile(1, path + c.Suffix, &file), STATUS_SUCCESS);
        EXPECT_EQ(wdk::iomgr::CloseFile(file), STATUS_SUCCESS);
        EXPECT_EQ(resets.size(), c.Resets);
        if (c.Resets != 0) {
            EXPECT_EQ(resets, std::vector<ULONG>({0, 1, 2, 3})) << "in record order";
        }
    }
    Context()->UserBufferReset = nullptr;
    Context()->UserBufferMap = nullptr;
}

}  // namespace
