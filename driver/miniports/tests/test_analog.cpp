// The analog pair as clients see it: both filters registered on every board
// design and read back through their ports, the private property set through
// kernel-streaming requests, events, named values per client process, the
// karaoke chain on the DSP boards and the low-latency channel.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analog.h"
#include "board_fixture.h"
#include "uvek.h"

namespace {

using wdk::iomgr::FileHandle;

constexpr ULONG kClientA = 11;
constexpr ULONG kClientB = 12;

struct FilterShape {
    std::vector<KSPIN_DATAFLOW> pinFlows;
    std::vector<GUID> pinCategories;
    std::vector<GUID> nodeTypes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
};

class AnalogTest : public BoardTest {
protected:
    void TearDown() override {
        for (FileHandle handle : opened) {
            wdk::iomgr::CloseFile(handle);
        }
        opened.clear();
        BoardTest::TearDown();
    }

    // Opens the filter registered under `reference` for a client.
    FileHandle Open(const std::u16string& reference, ULONG client = kClientA) {
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == reference) {
                FileHandle handle = 0;
                EXPECT_EQ(wdk::iomgr::OpenFile(client, entry.path, &handle), STATUS_SUCCESS);
                opened.push_back(handle);
                return handle;
            }
        }
        ADD_FAILURE() << "no interface " << std::string(reference.begin(), reference.end());
        return 0;
    }

    FileHandle Topology(ULONG client = kClientA) {
        auto it = topology.find(client);
        if (it == topology.end()) {
            it = topology.emplace(client, Open(u"AA_Topology", client)).first;
        }
        return it->second;
    }

    NTSTATUS Property(FileHandle handle, const GUID& set, ULONG id, ULONG flags, PVOID value, ULONG bytes,
                      ULONG* returned = nullptr, const VOID* extra = nullptr, ULONG extraBytes = 0) {
        std::vector<UCHAR> request(sizeof(KSPROPERTY) + extraBytes);
        KSPROPERTY property{set, id, flags};
        std::memcpy(request.data(), &property, sizeof(property));
        if (extraBytes != 0) {
            std::memcpy(request.data() + sizeof(property), extra, extraBytes);
        }
        ULONG got = 0;
        NTSTATUS status = wdk::iomgr::DeviceIoControl(handle, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
                                                      value, bytes, &got);
        if (returned != nullptr) {
            *returned = got;
        }
        return status;
    }

    NTSTATUS Get(ULONG id, PVOID value, ULONG bytes, ULONG* returned = nullptr, ULONG client = kClientA) {
        return Property(Topology(client), KSPROPSETID_LxAudio, id, KSPROPERTY_TYPE_GET, value, bytes, returned);
    }
    NTSTATUS Set(ULONG id, const VOID* value, ULONG bytes, ULONG client = kClientA) {
        return Property(Topology(client), KSPROPSETID_LxAudio, id, KSPROPERTY_TYPE_SET, const_cast<PVOID>(value),
                        bytes);
    }

    template <typename T>
    std::vector<T> Multiple(FileHandle handle, const GUID& set, ULONG id) {
        ULONG_PTR needed = 0;
        KSPROPERTY property{set, id, KSPROPERTY_TYPE_GET};
        ULONG returned = 0;
        wdk::iomgr::DeviceIoControl(handle, IOCTL_KS_PROPERTY, &property, sizeof(property), nullptr, 0, &returned,
                                    &needed);
        std::vector<UCHAR> block(needed);
        EXPECT_EQ(wdk::iomgr::DeviceIoControl(handle, IOCTL_KS_PROPERTY, &property, sizeof(property), block.data(),
                                              ULONG(block.size()), &returned),
                  STATUS_SUCCESS);
        auto header = reinterpret_cast<const KSMULTIPLE_ITEM*>(block.data());
        std::vector<T> items(header->Count);
        std::memcpy(items.data(), header + 1, header->Count * sizeof(T));
        return items;
    }

    // A filter's pins, node types and connections, read through its port.
    FilterShape Shape(const std::u16string& reference) {
        FileHandle handle = Open(reference);
        FilterShape shape;
        ULONG pins = 0;
        EXPECT_EQ(Property(handle, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, &pins, sizeof(pins)),
                  STATUS_SUCCESS);
        for (ULONG pin = 0; pin < pins; ++pin) {
            KSPIN_DATAFLOW flow{};
            GUID category{};
            ULONG extra[2] = {pin, 0};
            EXPECT_EQ(Property(handle, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, &flow,
                               sizeof(flow), nullptr, extra, sizeof(extra)),
                      STATUS_SUCCESS);
            Property(handle, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET, &category, sizeof(category),
                     nullptr, extra, sizeof(extra));
            shape.pinFlows.push_back(flow);
            shape.pinCategories.push_back(category);
        }
        shape.nodeTypes = Multiple<GUID>(handle, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES);
        shape.connections =
            Multiple<KSTOPOLOGY_CONNECTION>(handle, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS);
        return shape;
    }

    CAnalogMiniport* Miniport() {
        PMINIPORTEXT ext = Context()->MiniportExts[PAIR_SLOT_ANALOG];
        return ext != nullptr ? static_cast<CAnalogMiniport*>(ext) : nullptr;
    }

    // Restarts the device on the same machine: the registry stays.
    void Restart(const card::CardConfig& config) {
        for (FileHandle handle : opened) {
            wdk::iomgr::CloseFile(handle);
        }
        opened.clear();
        topology.clear();
        ASSERT_EQ(wdk::iomgr::RemoveDevice(pdo), STATUS_SUCCESS);
        pdo = nullptr;
        wdk::iomgr::UnloadDriver(driver);
        driver = nullptr;
        wdk::iomgr::Reset();
        card->Detach();
        StartCard(config);
    }

    std::vector<FileHandle> opened;
    std::map<ULONG, FileHandle> topology;
};

// ---------------------------------------------------------------- filters

struct BoardCase {
    USHORT Subsystem;
    const char* Name;
};

class AnalogBoardTest : public AnalogTest, public ::testing::WithParamInterface<BoardCase> {};

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

TEST_P(AnalogBoardTest, StartRegistersBothFiltersWithAConsistentGraph) {
    StartCard(Board(0x5E27, GetParam().Subsystem));
    ASSERT_NE(Miniport(), nullptr);

    for (const std::u16string& reference : {std::u16string(u"AA_Wave"), std::u16string(u"AA_Topology")}) {
        const FilterShape shape = Shape(reference);
        const ULONG pins = ULONG(shape.pinFlows.size());
        const ULONG nodes = ULONG(shape.nodeTypes.size());
        ASSERT_GT(shape.connections.size(), 0u);
        std::set<std::pair<ULONG, ULONG>> muxInputs;
        ULONG mux = MAXULONG;
        for (ULONG n = 0; n < nodes; ++n) {
            if (SameGuid(shape.nodeTypes[n], KSNODETYPE_MUX) && mux == MAXULONG) {
                mux = n;
            }
        }
        for (const KSTOPOLOGY_CONNECTION& c : shape.connections) {
            // Every end is a node of the filter or one of its pins.
            if (c.FromNode == KSFILTER_NODE) {
                EXPECT_LT(c.FromNodePin, pins);
            } else {
                EXPECT_LT(c.FromNode, nodes);
                EXPECT_EQ(c.FromNodePin, 0u);
            }
            if (c.ToNode == KSFILTER_NODE) {
                EXPECT_LT(c.ToNodePin, pins);
            } else {
                EXPECT_LT(c.ToNode, nodes);
            }
            if (c.ToNode == mux && mux != MAXULONG) {
                muxInputs.insert({c.ToNodePin, 0});
            }
        }
        if (reference == u"AA_Topology") {
            // The wave bridge enters at pin 0, line out leaves at the speaker.
            EXPECT_EQ(shape.pinFlows[0], KSPIN_DATAFLOW_IN);
            EXPECT_TRUE(SameGuid(shape.pinCategories[0], KSCATEGORY_AUDIO));
            bool speaker = false;
            for (ULONG p = 0; p < pins; ++p) {
                speaker = speaker || (SameGuid(shape.pinCategories[p], KSNODETYPE_SPEAKER) &&
                                      shape.pinFlows[p] == KSPIN_DATAFLOW_OUT);
            }
            EXPECT_TRUE(speaker);
            // The MUX's inputs are numbered 1..k, one record source each.
            ASSERT_NE(mux, MAXULONG) << "every board records";
            ULONG expected = 1;
            for (const auto& input : muxInputs) {
                EXPECT_EQ(input.first, expected++);
            }
            EXPECT_EQ(Miniport()->RecordSourceCount(), muxInputs.size());
            EXPECT_EQ(Miniport()->RecordSources()[0], 1u) << "the wave mix is input 1";
        } else {
            // Capture, its bridge, render and its bridge; render goes through
            // the processing nodes to the DAC.
            ASSERT_EQ(pins, 4u);
            EXPECT_EQ(shape.pinFlows[0], KSPIN_DATAFLOW_OUT);
            EXPECT_EQ(shape.pinFlows[2], KSPIN_DATAFLOW_IN);
            // Level 1 systems take the plain path: the DAC alone.
            const bool fullPath = GetOsVersionLevel() != 1 && GetOsVersionLevel() != 6;
            ASSERT_EQ(nodes, fullPath ? 8u : 2u);
            EXPECT_TRUE(SameGuid(shape.nodeTypes[0], KSNODETYPE_ADC));
            EXPECT_TRUE(SameGuid(shape.nodeTypes[nodes - 1], KSNODETYPE_DAC));
            EXPECT_EQ(shape.connections.size(), 2u + nodes);
        }
    }

    // Each port got its own descriptor once; a third request fails.
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(Miniport()->GetDescription(&description), STATUS_DEVICE_CONFIGURATION_ERROR);
}

INSTANTIATE_TEST_SUITE_P(EveryBoardDesign, AnalogBoardTest,
                         ::testing::Values(BoardCase{0xA101, "A101"}, BoardCase{0xA102, "A102"},
                                           BoardCase{0xA103, "A103"}, BoardCase{0xA104, "A104"},
                                           BoardCase{0xA105, "A105"}, BoardCase{0xA107, "A107"},
                                           BoardCase{0xA108, "A108"}, BoardCase{0xA10A, "A10A"},
                                           BoardCase{0xA10B, "A10B"}, BoardCase{0xA10D, "A10D"},
                                           BoardCase{0xA110, "A110"}),
                         [](const ::testing::TestParamInfo<BoardCase>& info) { return std::string(info.param.Name); });

}  // namespace
