// The analog pair as clients see it: both filters registered on every board
// design and read back through their ports, the private property set through
// kernel-streaming requests, events, named values per client process, the
// karaoke chain on the DSP boards and the low-latency channel.
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FxEngine.h"
#include "analog.h"
#include "board_fixture.h"
#include "pooltag.h"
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

// ---------------------------------------------------------------- formats

KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG bits, ULONG rate, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = bits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = rate;
    return range;
}

TEST_F(AnalogTest, IntersectionsAnswerExtensibleFormatsAndRefuseShortRanges) {
    StartCard();
    KSDATARANGE_AUDIO mine = AudioRange(8, 32, 48000);
    UCHAR result[112] = {};
    ULONG size = 0;
    KSDATARANGE_AUDIO six = AudioRange(6, 32, 96000);
    EXPECT_EQ(Miniport()->DataRangeIntersection(2, &six.DataRange, &mine.DataRange, 0, nullptr, &size),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 104u);
    ASSERT_EQ(Miniport()->DataRangeIntersection(2, &six.DataRange, &mine.DataRange, sizeof(result), result, &size),
              STATUS_SUCCESS);
    auto wave = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(result + sizeof(KSDATAFORMAT));
    EXPECT_EQ(wave->Format.nSamplesPerSec, 48000u) << "the smaller maximum";
    EXPECT_EQ(wave->Format.nChannels, 6);
    EXPECT_EQ(wave->Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(wave->dwChannelMask, GetOsVersionLevel() == 1 ? 0x60Fu : 0x3Fu);
    EXPECT_EQ(Miniport()->DataRangeIntersection(0, &six.DataRange, &mine.DataRange, sizeof(result), result, &size),
              STATUS_NO_MATCH)
        << "the capture pin takes two channels at most";

    // A client range too short for an audio range is no match, not a read
    // past its end.
    KSDATARANGE_AUDIO shortRange = AudioRange(2, 16, 48000);
    shortRange.DataRange.FormatSize = sizeof(KSDATARANGE);
    EXPECT_EQ(
        Miniport()->DataRangeIntersection(2, &shortRange.DataRange, &mine.DataRange, sizeof(result), result, &size),
        STATUS_NO_MATCH);
}

TEST_F(AnalogTest, DirectSoundAndPassThroughRangesGetTheirOwnAnswers) {
    StartCard();
    KSDATARANGE_AUDIO mine = AudioRange(8, 32, 48000);
    UCHAR result[112];
    ULONG size = 0;

    // A DirectSound range is answered with its specifier and 8 more bytes
    // before the format.
    KSDATARANGE_AUDIO stereo = AudioRange(2, 16, 44100);
    stereo.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    memset(result, 0xCD, sizeof(result));
    ASSERT_EQ(Miniport()->DataRangeIntersection(2, &stereo.DataRange, &mine.DataRange, sizeof(result), result, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(size, 112u);
    auto header = reinterpret_cast<const KSDATAFORMAT*>(result);
    EXPECT_EQ(header->FormatSize, 112u);
    EXPECT_TRUE(IsEqualGUIDAligned(header->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
    EXPECT_TRUE(IsEqualGUIDAligned(header->MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_EQ(result[sizeof(KSDATAFORMAT)], 0) << "the 8 bytes before the format are cleared";
    auto wave = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(result + sizeof(KSDATAFORMAT) + 8);
    EXPECT_EQ(wave->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(wave->Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(wave->Format.nBlockAlign, 4);
    EXPECT_EQ(wave->Format.nAvgBytesPerSec, 44100u * 4);
    EXPECT_EQ(wave->Format.cbSize, 22);
    EXPECT_EQ(wave->dwChannelMask, 0x3u);
    EXPECT_EQ(header->SampleSize, 4u);
    EXPECT_EQ(Miniport()->DataRangeIntersection(2, &stereo.DataRange, &mine.DataRange, 104, result, &size),
              STATUS_BUFFER_TOO_SMALL);

    // A pass-through range plays 16-bit frames tagged with its own format
    // and no speaker mask, on the pass-through pins only.
    KSDATARANGE_AUDIO coded = AudioRange(2, 32, 48000, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
    EXPECT_EQ(Miniport()->DataRangeIntersection(2, &coded.DataRange, &mine.DataRange, sizeof(result), result, &size),
              STATUS_NO_MATCH);
    ASSERT_EQ(Miniport()->DataRangeIntersection(4, &coded.DataRange, &mine.DataRange, sizeof(result), result, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(size, 104u);
    wave = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(result + sizeof(KSDATAFORMAT));
    EXPECT_EQ(wave->Format.wBitsPerSample, 16);
    EXPECT_EQ(wave->Format.nBlockAlign, 4);
    EXPECT_EQ(wave->dwChannelMask, 0u);
    EXPECT_EQ(wave->SubFormat.Data1, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF.Data1);
    EXPECT_TRUE(IsEqualGUIDAligned(header->SubFormat, wave->SubFormat));
}

TEST_F(AnalogTest, FormatsAreCheckedWithinTheirOwnSize) {
    StartCard();
    auto format = [](ULONG formatSize, USHORT tag, USHORT channels, USHORT bits, ULONG rate) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
        f.DataFormat.FormatSize = formatSize;
        f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        f.WaveFormatExt.Format = {tag, channels, rate, 0, 0, bits, USHORT(tag == 0xFFFE ? 22 : 0)};
        f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        return f;
    };
    struct Case {
        const char* What;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format;
        BOOLEAN Capture;
        bool Accepted;
    } const cases[] = {
        {"render at 100 Hz", format(82, 1, 2, 16, 100), FALSE, true},
        {"render at 99 Hz", format(82, 1, 2, 16, 99), FALSE, false},
        {"render at 192 kHz", format(104, 0xFFFE, 8, 24, 192000), FALSE, true},
        {"8-bit 6-channel render", format(82, 1, 6, 8, 48000), FALSE, false},
        {"1-channel capture", format(82, 1, 1, 16, 48000), TRUE, false},
        {"capture at 32 kHz", format(82, 1, 2, 16, 32000), TRUE, false},
        {"extensible without room for its tail", format(82, 0xFFFE, 2, 16, 48000), FALSE, false},
        {"an odd format size", format(88, 1, 2, 16, 48000), FALSE, false},
    };
    for (const Case& c : cases) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE copy = c.Format;
        PWAVEFORMATEX wave = nullptr;
        const NTSTATUS status = Miniport()->ValidateFormat(c.Capture, &copy.DataFormat, &wave);
        EXPECT_EQ(NT_SUCCESS(status), c.Accepted) << c.What;
    }
}

// ---------------------------------------------------------------- the private set

// Engine interfaces as the groups call them; they only record.
struct FakeEqualizer : IFxEqualizer {
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(HRESULT) SetEqEnable(ULONG Enable) override {
        enable = Enable;
        return 0;
    }
    STDMETHODIMP_(HRESULT) SetBandGain(ULONG Band, LONG Gain) override {
        gains[Band] = Gain;
        return 0;
    }
    STDMETHODIMP_(HRESULT) SetChannelBandGain(ULONG, ULONG, LONG) override { return 0; }
    ULONG enable = 0;
    std::map<ULONG, LONG> gains;
};

struct FakeReverb : IFxGlobalReverb {
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(HRESULT) SetEnvironment(const FX_ENVIRONMENT* Record, ULONG Flags) override {
        calls.push_back({Record != nullptr ? Record->DecayTime : -1.0f, Flags});
        return 0;
    }
    STDMETHODIMP_(HRESULT) SetReverbValues(ULONG, ULONG) override { return 0; }
    std::vector<std::pair<FLOAT, ULONG>> calls;
};

// A parameter node that records what reaches it.
struct FakeNode : IFxParamNode {
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        if (IsEqualGUIDAligned(Iid, IID_IFxParamNode) || IsEqualGUIDAligned(Iid, IID_IUnknown)) {
            *Object = static_cast<IFxParamNode*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID, ULONG ValueSize, PPCPROPERTY_REQUEST) override {
        sets.push_back(ValueSize);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG*, const ULONG*, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID, ULONG ValueSize, PPCPROPERTY_REQUEST) override {
        gets.push_back(ValueSize);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_SUCCESS; }
    LONG references = 1;
    std::vector<ULONG> sets;
    std::vector<ULONG> gets;
};

NAMED_VALUE_RECORD NamedValue(const std::string& name, ULONG value) {
    NAMED_VALUE_RECORD record{};
    std::memcpy(record.Name, name.data(), name.size() < sizeof(record.Name) ? name.size() : sizeof(record.Name));
    record.Value = value;
    return record;
}

TEST_F(AnalogTest, IdentityRecordsAnswerOnA101) {
    StartCard(Board(0x5E27, 0xA101));
    UCHAR info[12] = {};
    ULONG returned = 0;
    ASSERT_EQ(Get(1, info, sizeof(info), &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 12u);
    USHORT subsystem = 0;
    std::memcpy(&subsystem, info + 6, sizeof(subsystem));
    EXPECT_EQ(subsystem, 0xA101);

    ULONG version[2] = {};
    ASSERT_EQ(Get(11, version, sizeof(version), &returned), STATUS_SUCCESS);
    EXPECT_EQ(version[0], 6u);
    EXPECT_EQ(version[1], 9u);

    UCHAR text[68] = {};
    ULONG selector = 9;
    std::memcpy(text, &selector, sizeof(selector));
    ASSERT_EQ(Set(48, text, sizeof(text)), STATUS_SUCCESS);
    ASSERT_EQ(Get(48, text, sizeof(text), &returned), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(text + 4), "TiveoX.SYS");
    selector = 10;
    std::memcpy(text, &selector, sizeof(selector));
    ASSERT_EQ(Set(48, text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_EQ(Get(48, text, sizeof(text), &returned), STATUS_INVALID_PARAMETER);
}

// Every handler refuses a missing value, a short one and a verb other than
// get or set before it looks at anything else.
TEST_F(AnalogTest, HandlersRefuseMalformedRequests) {
    StartCard();
    const ULONG ids[] = {1, 4, 9, 10, 16, 35, 37, 38, 51, 106, 1200, 1400, 1501};
    for (ULONG id : ids) {
        const PCPROPERTY_ITEM* item = nullptr;
        for (ULONG i = 0; i < g_LxAudioAutomation.PropertyCount; ++i) {
            if (g_LxAudioAutomation.Properties[i].Id == id &&
                IsEqualGUIDAligned(*g_LxAudioAutomation.Properties[i].Set, KSPROPSETID_LxAudio)) {
                item = &g_LxAudioAutomation.Properties[i];
            }
        }
        ASSERT_NE(item, nullptr) << id;
        UCHAR value[300] = {};
        struct Case {
            const char* What;
            ULONG Verb;
            ULONG Size;
            PVOID Value;
        } const cases[] = {{"null value", KSPROPERTY_TYPE_GET, sizeof(value), nullptr},
                           {"short value", KSPROPERTY_TYPE_SET, 3, value},
                           {"basic support", KSPROPERTY_TYPE_BASICSUPPORT, sizeof(value), value}};
        for (const Case& c : cases) {
            PCPROPERTY_REQUEST request{};
            request.MajorTarget = static_cast<PMINIPORTTOPOLOGY>(Miniport());
            request.PropertyItem = item;
            request.Verb = c.Verb;
            request.Value = c.Value;
            request.ValueSize = c.Size;
            EXPECT_EQ(item->Handler(&request), STATUS_INVALID_PARAMETER) << "id " << id << ": " << c.What;
        }
    }
}

TEST_F(AnalogTest, DefaultsWithAnEmptyRegistryAndWhatPersistsAcrossARestart) {
    StartCard(Board(0x5E27, 0xA101));
    SPEAKER_RECORD speaker{};
    UCHAR swap[6] = {};
    FLOAT rolloff = -5.0f;
    ASSERT_EQ(Get(4, &speaker, sizeof(speaker)), STATUS_SUCCESS);
    EXPECT_EQ(speaker.ListenerMode, 1u);
    EXPECT_EQ(speaker.SpeakerConfig, 4u);
    EXPECT_EQ(speaker.FrontRearXchg, 255);
    ASSERT_EQ(Get(35, swap, sizeof(swap)), STATUS_SUCCESS);
    EXPECT_EQ(swap[3], 1) << "HeadphoneMuteRear defaults on";
    ASSERT_EQ(Get(51, &rolloff, sizeof(rolloff)), STATUS_SUCCESS);
    EXPECT_EQ(rolloff, 1.0f) << "a never stored roll-off reads as the default";

    // A configuration the device has no layout for is refused, storing nothing.
    SPEAKER_RECORD odd = {1, 2, 0, 0, 0, 0};
    EXPECT_EQ(Set(4, &odd, sizeof(odd)), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Get(4, &speaker, sizeof(speaker)), STATUS_SUCCESS);
    EXPECT_EQ(speaker.SpeakerConfig, 4u);

    // The check before applying takes the layout from the low byte, so the
    // system's stereo value with its wide geometry passes; it stores nothing.
    const struct {
        ULONG config;
        NTSTATUS status;
    } checks[] = {{4, STATUS_SUCCESS},
                  {0x140004, STATUS_SUCCESS},
                  {0x050006, STATUS_SUCCESS},
                  {0x140002, STATUS_INVALID_PARAMETER},
                  {0x104, STATUS_INVALID_PARAMETER},
                  {0x1000004, STATUS_INVALID_PARAMETER}};
    for (const auto& check : checks) {
        SPEAKER_RECORD apply = {1, check.config, 0, 0, 0, 0};
        EXPECT_EQ(Set(6, &apply, sizeof(apply)), check.status) << std::hex << check.config;
    }
    ASSERT_EQ(Get(4, &speaker, sizeof(speaker)), STATUS_SUCCESS);
    EXPECT_EQ(speaker.SpeakerConfig, 4u);

    SPEAKER_RECORD six = {1, 6, 1, 0, 0, 0};
    ASSERT_EQ(Set(4, &six, sizeof(six)), STATUS_SUCCESS);
    const UCHAR flags[6] = {1, 0, 1, 0, 1, 0};
    ASSERT_EQ(Set(35, flags, sizeof(flags)), STATUS_SUCCESS);

    Restart(Board(0x5E27, 0xA101));
    ASSERT_EQ(Get(4, &speaker, sizeof(speaker)), STATUS_SUCCESS);
    EXPECT_EQ(speaker.SpeakerConfig, 6u);
    EXPECT_EQ(speaker.CenterBassXchg, 1);
    ASSERT_EQ(Get(35, swap, sizeof(swap)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(swap, swap + 5), std::vector<UCHAR>(flags, flags + 5));
}

// What the private set stores reaches the engine: the bass group, the roll-off,
// the channel swaps (map, Dual2D, subwoofer mute) and what the loader applies
// at the next start.
TEST_F(AnalogTest, SettingsReachTheEngine) {
    StartCard(Board(0x5E27, 0xA101));
    auto engine = [this] { return static_cast<CFxEngine*>(Miniport()->OwnerEngine()); };
    ASSERT_NE(engine(), nullptr);
    EXPECT_EQ(engine()->Params()->DolbyBoost3dB, 1u) << "the loader's default";

    const ULONG bass[5] = {2, 0, 80, 0, 0};
    ASSERT_EQ(Set(32, bass, sizeof(bass)), STATUS_SUCCESS);
    EXPECT_EQ(engine()->Params()->BassCornerFrequency, 80u);
    EXPECT_EQ(engine()->Params()->BassManagement, 2u);
    const ULONG bassOff[5] = {0, 0, 80, 0, 0};
    ASSERT_EQ(Set(32, bassOff, sizeof(bassOff)), STATUS_SUCCESS);
    EXPECT_EQ(engine()->Params()->BassManagement, 0u);

    const FLOAT rolloff = 2.5f;
    ASSERT_EQ(Set(51, &rolloff, sizeof(rolloff)), STATUS_SUCCESS);
    EXPECT_EQ(engine()->Params()->RolloffFactor, 2.5f);

    // Dual2D, the subwoofer muted, the side and back pairs exchanged.
    const UCHAR swap[6] = {0, 1, 1, 1, 1, 0};
    ASSERT_EQ(Set(35, swap, sizeof(swap)), STATUS_SUCCESS);
    EXPECT_EQ(engine()->Params()->MuteSubwoofer, 1u);
    EXPECT_NE(engine()->EngineFlags() & 0x80, 0u) << "Dual2D";
    const ULONG exchanged[8] = {0, 1, 4, 5, 6, 7, 2, 3};
    EXPECT_EQ(std::vector<ULONG>(engine()->ChannelMap(), engine()->ChannelMap() + 8),
              std::vector<ULONG>(exchanged, exchanged + 8));

    Restart(Board(0x5E27, 0xA101));
    EXPECT_EQ(engine()->Params()->MuteSubwoofer, 1u);
    EXPECT_NE(engine()->EngineFlags() & 0x80, 0u);
    EXPECT_EQ(engine()->Params()->BassCornerFrequency, 80u);
}

// A roll-off that is no number, infinite or below zero, and a bass corner the
// bass manager cannot split at, are refused: the stored settings and the
// engine keep what they had. The bass group's second word reads 1, whatever
// a set wrote there.
TEST_F(AnalogTest, RollOffsAndBassCornersOutsideTheirRangesAreRefused) {
    StartCard(Board(0x5E27, 0xA101));
    auto engine = [this] { return static_cast<CFxEngine*>(Miniport()->OwnerEngine()); };
    ASSERT_NE(engine(), nullptr);
    const struct {
        const char* what;
        FLOAT rolloff;
        NTSTATUS status;
    } rolloffs[] = {
        {"2.5", 2.5f, STATUS_SUCCESS},
        {"NaN", std::numeric_limits<FLOAT>::quiet_NaN(), STATUS_INVALID_PARAMETER},
        {"infinity", std::numeric_limits<FLOAT>::infinity(), STATUS_INVALID_PARAMETER},
        {"minus infinity", -std::numeric_limits<FLOAT>::infinity(), STATUS_INVALID_PARAMETER},
        {"-0.5", -0.5f, STATUS_INVALID_PARAMETER},
        {"0", 0.0f, STATUS_SUCCESS},
        {"1000", 1000.0f, STATUS_SUCCESS},
    };
    FLOAT held = 1.0f;
    for (const auto& c : rolloffs) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Set(51, &c.rolloff, sizeof(c.rolloff)), c.status);
        if (NT_SUCCESS(c.status)) {
            held = c.rolloff;
        }
        FLOAT stored = -1.0f;
        ASSERT_EQ(Get(51, &stored, sizeof(stored)), STATUS_SUCCESS);
        EXPECT_EQ(stored, held);
        EXPECT_EQ(engine()->Params()->RolloffFactor, held);
    }

    const struct {
        ULONG corner;
        NTSTATUS status;
    } corners[] = {{80, STATUS_SUCCESS},           {0, STATUS_INVALID_PARAMETER},
                   {39, STATUS_INVALID_PARAMETER}, {40, STATUS_SUCCESS},
                   {1000, STATUS_SUCCESS},         {1001, STATUS_INVALID_PARAMETER},
                   {250, STATUS_SUCCESS},          {0xFFFFFFFF, STATUS_INVALID_PARAMETER}};
    ULONG corner = 120;
    for (const auto& c : corners) {
        SCOPED_TRACE(c.corner);
        const ULONG bass[5] = {1, 7, c.corner, 9, 3};
        EXPECT_EQ(Set(32, bass, sizeof(bass)), c.status);
        if (NT_SUCCESS(c.status)) {
            corner = c.corner;
        }
        ULONG group[5] = {};
        ULONG returned = 0;
        ASSERT_EQ(Get(32, group, sizeof(group), &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, sizeof(group));
        EXPECT_EQ(group[1], 1u);
        EXPECT_EQ(group[2], corner);
        EXPECT_EQ(engine()->Params()->BassCornerFrequency, corner);
        ULONG persisted = 0;
        ASSERT_TRUE(ReadSetting(WSTR("BassCornerFrequency"), &persisted));
        EXPECT_EQ(persisted, corner);
    }
}

// The engine's component versions answer behind their feature bits.
TEST_F(AnalogTest, VersionSelectorsOfTheEngineAnswerItsVersions) {
    StartCard(Board(0x5E27, 0xA101));
    const ULONG features = Miniport()->FeatureBlock();
    const struct {
        ULONG selector;
        ULONG feature;
        const char* text;
    } cases[] = {{2, 8, "1.1.3"}, {3, 4, "1.1.3"}, {5, 2, "1.1.4"}, {7, 64, "1.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        UCHAR value[68] = {};
        std::memcpy(value, &c.selector, sizeof(ULONG));
        ASSERT_EQ(Set(48, value, sizeof(value)), STATUS_SUCCESS);
        ULONG returned = 0;
        const NTSTATUS status = Get(48, value, sizeof(value), &returned);
        if ((features & c.feature) == 0) {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(returned, 68u);
        EXPECT_STREQ(reinterpret_cast<const char*>(value + 4), c.text);
    }
    // Each of the four answers on some board: this one has at least one.
    EXPECT_NE(features & (8 | 4 | 2 | 64), 0u);
    UCHAR value[68] = {10};
    ASSERT_EQ(Set(48, value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(Get(48, value, sizeof(value)), STATUS_INVALID_PARAMETER);
}

// A capture router that cannot be made fails the wave Init, and with it the
// device's start.
TEST_F(AnalogTest, AWaveInitWithoutItsCaptureRouterFails) {
    // The router's ring: 16 KB of its tag.
    auto refused = std::make_shared<bool>(false);
    wdk::SetPoolAllocationFilter([refused](POOL_TYPE, SIZE_T bytes, ULONG tag) {
        if (tag != PoolTag("PHCP") || bytes != CAPTURE_RING_BYTES) {
            return true;
        }
        *refused = true;
        return false;
    });
    AddCard(Board(0x5E27, 0xA101));
    EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_TRUE(*refused);
    for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
        EXPECT_NE(entry.referenceString, u"AA_Wave");
    }
}

TEST_F(AnalogTest, SelectedReadsBelongToTheSelectingClient) {
    StartCard();
    FakeEqualizer equalizer;
    IFxEqualizer* engineEqualizer = Miniport()->m_pEqualizer;
    Miniport()->m_pEqualizer = &equalizer;

    ULONG request[2] = {0, 0};
    ULONG returned = 99;
    // Without a selector (and the engine absent for id 10) both ids fail.
    EXPECT_EQ(Get(9, request, sizeof(request), &returned), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    ULONG spatial[5] = {};
    EXPECT_EQ(Get(10, spatial, sizeof(spatial), &returned), STATUS_INVALID_PARAMETER);

    const ULONG gain[2] = {3, 0x120000};
    ASSERT_EQ(Set(9, gain, sizeof(gain)), STATUS_SUCCESS);
    EXPECT_EQ(equalizer.gains[3], 0x120000);

    const ULONG select[2] = {0x80000003, 0};
    ASSERT_EQ(Set(9, select, sizeof(select), kClientA), STATUS_SUCCESS);
    EXPECT_EQ(Get(9, request, sizeof(request), &returned, kClientB), STATUS_INVALID_PARAMETER)
        << "client B selected nothing";
    ASSERT_EQ(Get(9, request, sizeof(request), &returned, kClientA), STATUS_SUCCESS);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(request[0], 3u);
    EXPECT_EQ(request[1], 0x120000u);
    EXPECT_EQ(Get(9, request, sizeof(request), &returned, kClientA), STATUS_INVALID_PARAMETER)
        << "a selection serves one get";

    const ULONG band11[2] = {11, 0};
    EXPECT_EQ(Set(9, band11, sizeof(band11)), STATUS_INVALID_PARAMETER);
    Miniport()->m_pEqualizer = engineEqualizer;
}

TEST_F(AnalogTest, NamedValuesAreSelectedPerClient) {
    StartCard();
    NAMED_VALUE_RECORD record = NamedValue("Volume", 0);
    ULONG returned = 0;
    EXPECT_NE(Get(106, &record, sizeof(record), &returned), STATUS_SUCCESS) << "nothing selected yet";

    NAMED_VALUE_RECORD volume = NamedValue("Volume", 5);
    ASSERT_EQ(Set(106, &volume, sizeof(volume), kClientA), STATUS_SUCCESS);
    ULONG stored = 0;
    ASSERT_TRUE(ReadSetting(WSTR("User_Volume"), &stored));
    EXPECT_EQ(stored, 5u);

    // Client B's selection does not redirect client A's read.
    NAMED_VALUE_RECORD other = NamedValue("Other", 7);
    ASSERT_EQ(Set(106, &other, sizeof(other), kClientB), STATUS_SUCCESS);
    ASSERT_EQ(Get(106, &record, sizeof(record), &returned, kClientA), STATUS_SUCCESS);
    EXPECT_EQ(returned, 260u);
    EXPECT_EQ(record.Value, 5u);

    // Id 37 only selects: its value is not written.
    NAMED_VALUE_RECORD readOnly = NamedValue("Volume", 7);
    ASSERT_EQ(Set(37, &readOnly, sizeof(readOnly), kClientB), STATUS_SUCCESS);
    ASSERT_EQ(Get(37, &record, sizeof(record), &returned, kClientB), STATUS_SUCCESS);
    EXPECT_EQ(record.Value, 5u);

    // A select-only set writes nothing.
    NAMED_VALUE_RECORD select = NamedValue("Fresh", 0xFFFFFFFF);
    ASSERT_EQ(Set(106, &select, sizeof(select)), STATUS_SUCCESS);
    EXPECT_FALSE(ReadSetting(WSTR("User_Fresh"), &stored));

    struct Case {
        const char* What;
        NAMED_VALUE_RECORD Record;
    } cases[] = {{"251 characters", NamedValue(std::string(251, 'n'), 1)},
                 {"no terminator", NamedValue(std::string(256, 'n'), 1)}};
    for (Case& c : cases) {
        EXPECT_EQ(Set(106, &c.Record, sizeof(c.Record)), STATUS_INVALID_PARAMETER) << c.What;
    }
    NAMED_VALUE_RECORD longest = NamedValue(std::string(250, 'n'), 3);
    EXPECT_EQ(Set(106, &longest, sizeof(longest)), STATUS_SUCCESS);
}

TEST_F(AnalogTest, ReverbRoomSizesOutsideTheTablesAreRefused) {
    StartCard();
    // The engine's reverb is taken with its other interfaces; a fake stands
    // in for it here and it goes back for the miniport to release.
    IFxGlobalReverb* engineReverb = Miniport()->m_pGlobalReverb;
    ASSERT_NE(engineReverb, nullptr) << "the engine's global reverb was not taken";
    Miniport()->m_pGlobalReverb = nullptr;
    ULONG pair[2] = {};
    EXPECT_EQ(Get(5, pair, sizeof(pair)), STATUS_INVALID_PARAMETER) << "no reverb without the engine's";

    FakeReverb reverb;
    Miniport()->m_pGlobalReverb = &reverb;
    const ULONG tooLarge[2] = {5, 3};
    EXPECT_EQ(Set(5, tooLarge, sizeof(tooLarge)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reverb.calls.empty());
    ASSERT_EQ(Get(5, pair, sizeof(pair)), STATUS_SUCCESS);
    EXPECT_EQ(pair[0], 28u);
    EXPECT_EQ(pair[1], 1u);

    const ULONG large[2] = {1, 2};
    ASSERT_EQ(Set(5, large, sizeof(large)), STATUS_SUCCESS);
    ASSERT_EQ(reverb.calls.size(), 1u);
    EXPECT_EQ(reverb.calls[0].second, 2u) << "a preset record";
    EXPECT_GT(reverb.calls[0].first, 1.49f) << "the large room decays longer";
    const ULONG off[2] = {28, 2};
    ASSERT_EQ(Set(5, off, sizeof(off)), STATUS_SUCCESS);
    ASSERT_EQ(Set(5, off, sizeof(off)), STATUS_SUCCESS);
    EXPECT_EQ(reverb.calls.size(), 2u) << "an unchanged set does not reach the engine";
    Miniport()->m_pGlobalReverb = engineReverb;
}

TEST_F(AnalogTest, EffectParametersReachTheirNodeOnlyWithAWholeValue) {
    StartCard();
    // The miniport releases its nodes when the device goes, after this body.
    static FakeNode neo;
    static FakeNode first;
    static FakeNode second;
    // A repeated run starts from empty records.
    for (FakeNode* node : {&neo, &first, &second}) {
        node->sets.clear();
        node->gets.clear();
    }
    ASSERT_EQ(Miniport()->AttachNodeObject(38, &neo, 1), STATUS_SUCCESS);
    UCHAR value[16] = {};
    EXPECT_EQ(Set(38, value, 16), STATUS_SUCCESS);
    EXPECT_EQ(neo.sets, std::vector<ULONG>{16});
    EXPECT_EQ(Set(38, value, 8), STATUS_SUCCESS);
    EXPECT_EQ(neo.sets, (std::vector<ULONG>{16, 8})) << "the node judges its own size";
    EXPECT_EQ(Set(38, value, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(neo.sets.size(), 2u) << "less than a word stops before the node";
    EXPECT_EQ(Get(25, value, sizeof(value)), STATUS_INVALID_PARAMETER) << "nothing registered";

    ASSERT_EQ(Miniport()->AttachNodeObject(64, &first, 1), STATUS_SUCCESS);
    ASSERT_EQ(Miniport()->AttachNodeObject(64, &second, 1), STATUS_SUCCESS);
    EXPECT_EQ(Get(64, value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_TRUE(first.gets.empty());
    EXPECT_EQ(second.gets, std::vector<ULONG>{16}) << "the newest registration answers";
    EXPECT_EQ(Miniport()->AttachNodeObject(64, nullptr, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Miniport()->AttachNodeObject(19, &first, 0), STATUS_UNSUCCESSFUL) << "no record 19";
}

TEST_F(AnalogTest, ParameterNodesRoundTripAndKeepTheirValuesAcrossARestart) {
    StartCard(Board(0x5E27, 0xA101));
    const LONG volumes[10] = {-0x10000, -0x20000, -0x30000, -0x40000, -0x50000, -0x60000, -0x70000, -0x80000, 0, 0};
    const ULONG neo[4] = {1, 2, 0x3F000000, 5};
    const ULONG level = 3;
    const ULONG size[4] = {2, 0, 1, 0};
    ASSERT_EQ(Set(3, volumes, sizeof(volumes)), STATUS_SUCCESS);
    ASSERT_EQ(Set(38, neo, sizeof(neo)), STATUS_SUCCESS);
    ASSERT_EQ(Set(64, &level, sizeof(level)), STATUS_SUCCESS);
    ASSERT_EQ(Set(36, size, sizeof(size)), STATUS_SUCCESS);
    EXPECT_EQ(Set(64, &level, sizeof(level)), STATUS_UNSUCCESSFUL) << "the same level again";
    EXPECT_EQ(Set(3, volumes, 39), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Set(38, neo, 15), STATUS_UNSUCCESSFUL);

    Restart(Board(0x5E27, 0xA101));
    LONG gotVolumes[10] = {};
    ULONG gotNeo[4] = {};
    ULONG gotLevel = 0;
    ASSERT_EQ(Get(3, gotVolumes, sizeof(gotVolumes)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<LONG>(gotVolumes, gotVolumes + 8), std::vector<LONG>(volumes, volumes + 8));
    ASSERT_EQ(Get(38, gotNeo, sizeof(gotNeo)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(gotNeo, gotNeo + 4), std::vector<ULONG>(neo, neo + 4));
    ASSERT_EQ(Get(64, &gotLevel, sizeof(gotLevel)), STATUS_SUCCESS);
    EXPECT_EQ(gotLevel, level);

    // The two-step GET: a selection, one answer, then nothing.
    ULONG bass[4] = {0x80000002, 0, 0, 0};
    ASSERT_EQ(Set(36, bass, sizeof(bass)), STATUS_SUCCESS);
    ASSERT_EQ(Get(36, bass, sizeof(bass)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(bass, bass + 4), (std::vector<ULONG>{2, 0, 1, 0}));
    const ULONG compensation[4] = {0x80000008, 1, 0, 0};
    ASSERT_EQ(Set(36, compensation, sizeof(compensation)), STATUS_SUCCESS);
    ASSERT_EQ(Get(36, bass, sizeof(bass)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(bass, bass + 4), (std::vector<ULONG>{8, 1, 1, 0}));
    EXPECT_EQ(Get(36, bass, sizeof(bass)), STATUS_UNSUCCESSFUL);
}

TEST_F(AnalogTest, DisableFlexBassLeavesNoBassNode) {
    AddCard(Board(0x5E27, 0xA101));
    WriteSetting(WSTR("DisableFlexBass"), 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG select[4] = {0x80000008, 1, 0, 0};
    EXPECT_EQ(Set(36, select, sizeof(select)), STATUS_INVALID_PARAMETER);
    ULONG level = 0;
    EXPECT_EQ(Get(64, &level, sizeof(level)), STATUS_SUCCESS) << "the other nodes are there";
}

// ---------------------------------------------------------------- karaoke chain

TEST_F(AnalogTest, ABandWriteReachesBothDspSlotsAndPersists) {
    StartCard(DspBoard());
    const ULONG write[3] = {2, 9, 0x1234};
    ASSERT_EQ(Set(1405, write, sizeof(write)), STATUS_SUCCESS);
    EXPECT_EQ(card->Dsp()->Parameter(0x15), std::optional<ULONG>(0x1234));
    EXPECT_EQ(card->Dsp()->Parameter(0x68), std::optional<ULONG>(0x1234));
    ULONG gains[10] = {};
    ASSERT_TRUE(ReadSetting(WSTR("EQ_Gain"), &gains));
    EXPECT_EQ(gains[9], 0x1234u);
    EXPECT_EQ(Get(1405, gains, sizeof(write)), STATUS_INVALID_PARAMETER);

    // A field set keeps the other fields of the record.
    ULONG boost[6] = {};
    ASSERT_EQ(Get(1500, boost, sizeof(boost)), STATUS_SUCCESS);
    const ULONG ratio = 0x777;
    ASSERT_EQ(Set(1503, &ratio, sizeof(ratio)), STATUS_SUCCESS);
    ULONG after[6] = {};
    ASSERT_EQ(Get(1500, after, sizeof(after)), STATUS_SUCCESS);
    boost[2] = ratio;
    EXPECT_EQ(std::vector<ULONG>(after, after + 6), std::vector<ULONG>(boost, boost + 6));

    Restart(DspBoard());
    ULONG stored[10] = {};
    ASSERT_EQ(Get(1403, stored, sizeof(stored)), STATUS_SUCCESS);
    EXPECT_EQ(stored[9], 0x1234u);
}

// Two clients set their own field of the compressor record at once. The first
// is held inside its write to the DSP, after it read the record, until the
// second is held at a lock: without the chain's lock the second then reads
// the record the first is about to replace, and one field is lost.
TEST_F(AnalogTest, AFieldSetDuringAnotherClientsSetKeepsBothFields) {
    StartCard(DspBoard());
    Topology(kClientA);
    Topology(kClientB);
    std::mutex lock;
    std::condition_variable changed;
    bool secondHeld = false;
    wdk::clock::SetWaitHook([&] {
        if (wdk::CurrentClient() == kClientB) {
            std::lock_guard<std::mutex> held(lock);
            secondHeld = true;
            changed.notify_all();
        }
    });
    const ULONG threshold = 5;
    const ULONG release = 7;
    std::thread second;
    card->Dsp()->AfterFrameWord(1, 0, [&] {
        second = std::thread([&] { EXPECT_EQ(Set(1605, &release, sizeof(release), kClientB), STATUS_SUCCESS); });
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return secondHeld; });
    });
    EXPECT_EQ(Set(1601, &threshold, sizeof(threshold), kClientA), STATUS_SUCCESS);
    second.join();

    ULONG record[6] = {};
    ASSERT_EQ(Get(1600, record, sizeof(record)), STATUS_SUCCESS);
    EXPECT_EQ(record[0], threshold);
    EXPECT_EQ(record[4], release);
}

TEST_F(AnalogTest, ABoardWithoutTheDspAnswersTheChainAsAbsent) {
    StartCard(Board(0x5E27, 0xA104));
    ULONG filter[2] = {0, 100};
    EXPECT_EQ(Set(1200, filter, sizeof(filter)), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Get(1300, filter, sizeof(filter)), STATUS_NOT_IMPLEMENTED);
    UCHAR eq[124] = {};
    EXPECT_EQ(Get(1400, eq, sizeof(eq)), STATUS_INVALID_PARAMETER);
    const ULONG write[3] = {2, 9, 1};
    EXPECT_EQ(Set(1405, write, sizeof(write)), STATUS_INVALID_PARAMETER);
    ULONG field = 1;
    EXPECT_EQ(Set(1501, &field, sizeof(field)), STATUS_INVALID_PARAMETER);
    if (card->Dsp() != nullptr) {
        EXPECT_TRUE(card->Dsp()->Parameters().empty());
    }
    ULONG gains[10] = {};
    EXPECT_FALSE(ReadSetting(WSTR("EQ_Gain"), &gains));
}

// ---------------------------------------------------------------- events

class AnalogEventTest : public AnalogTest {
protected:
    void SetUp() override {
        for (auto& event : events) {
            KeInitializeEvent(&event, NotificationEvent, FALSE);
        }
        // The same handle value names a different event in each client.
        wdk::EventHandleBinding binding;
        binding.resolve = [this](HANDLE handle, ULONG client) -> PKEVENT {
            if (reinterpret_cast<ULONGLONG>(handle) != kHandle) {
                return nullptr;
            }
            return client == kClientA ? &events[0] : (client == kClientB ? &events[1] : nullptr);
        };
        binding.release = [](PKEVENT) {};
        binding.signalled = [](PKEVENT) {};
        wdk::SetEventHandleBinding(binding);
    }

    NTSTATUS Registration(ULONG client, ULONG operation) {
        EVENT_REGISTRATION record = {kHandle, operation, 0, NOTIFY_CODE_JACK, NOTIFY_CLASS_HARDWARE};
        return Set(109, &record, sizeof(record), client);
    }

    bool Signalled(ULONG index) {
        bool set = KeReadStateEvent(&events[index]) != 0;
        KeClearEvent(&events[index]);
        return set;
    }

    void PlugJack(ULONG jack, bool plugged) {
        ASSERT_TRUE(card->PlugJack(jack, plugged));
        wdk::clock::AdvanceMilliseconds(1);
    }

    static constexpr ULONGLONG kHandle = 0x1C4;
    KEVENT events[2];
};

TEST_F(AnalogEventTest, AJackPlugSetsTheRegisteredEventUntilItsClientGoes) {
    StartCard(DspBoard());
    ASSERT_EQ(Registration(kClientA, 1), STATUS_SUCCESS);
    PlugJack(0, true);
    EXPECT_TRUE(Signalled(0));
    UCHAR jacks[20] = {};
    ULONG returned = 0;
    ASSERT_EQ(Get(45, jacks, sizeof(jacks), &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 20u);
    EXPECT_EQ(jacks[12], 0x01) << "the first jack is in";

    // Another client removing the same handle value removes only its own.
    ASSERT_EQ(Registration(kClientB, 1), STATUS_SUCCESS);
    ASSERT_EQ(Registration(kClientB, 0), STATUS_SUCCESS);
    PlugJack(0, false);
    EXPECT_TRUE(Signalled(0));
    EXPECT_FALSE(Signalled(1));

    // A get, or an operation other than register and remove, is refused.
    EVENT_REGISTRATION record = {kHandle, 1, 0, NOTIFY_CODE_JACK, NOTIFY_CLASS_HARDWARE};
    EXPECT_EQ(Get(109, &record, sizeof(record)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Registration(kClientA, 2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Set(109, &record, 16), STATUS_UNSUCCESSFUL);

    // The client's connection ends: its registration and selections go.
    NAMED_VALUE_RECORD volume = NamedValue("Volume", 5);
    ASSERT_EQ(Set(106, &volume, sizeof(volume), kClientA), STATUS_SUCCESS);
    wdk::iomgr::DisconnectClient(kClientA);
    topology.erase(kClientA);
    PlugJack(0, true);
    EXPECT_FALSE(Signalled(0));
    NAMED_VALUE_RECORD read = NamedValue("", 0);
    EXPECT_NE(Get(106, &read, sizeof(read), nullptr, kClientA), STATUS_SUCCESS) << "a new process selected nothing";
}

// ---------------------------------------------------------------- low-latency channel

class UvekTest : public AnalogTest {
protected:
    void StartWithUvekSys(ULONG enabled = 1) {
        AddCard(Board(0x5E27, 0xA101));
        WriteSetting(WSTR("UvekSys"), enabled);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    // A group-0 request: header, payload header and data.
    static std::vector<UCHAR> Request(ULONG command, ULONG version, std::vector<UCHAR> data,
                                      ULONG dataLength = MAXULONG, ULONG payloadLength = MAXULONG, ULONG group = 0) {
        std::vector<UCHAR> buffer(UVEK_HEADER_BYTES + UVEK_PAYLOAD_BYTES + data.size());
        UVEK_HEADER header = {group, 0, 0, 2,
                              payloadLength != MAXULONG ? payloadLength : ULONG(UVEK_PAYLOAD_BYTES + data.size())};
        std::memcpy(buffer.data(), &header, sizeof(header));
        const ULONG payload[3] = {command, version, dataLength != MAXULONG ? dataLength : ULONG(data.size())};
        std::memcpy(buffer.data() + UVEK_HEADER_BYTES, payload, sizeof(payload));
        std::memcpy(buffer.data() + UVEK_HEADER_BYTES + UVEK_PAYLOAD_BYTES, data.data(), data.size());
        return buffer;
    }

    static std::vector<UCHAR> Hello() {
        std::vector<UCHAR> data(24, 0);
        std::memcpy(data.data(), "UVEK", 4);
        return data;
    }

    static std::vector<UCHAR> Token(LONGLONG age, ULONGLONG key = UVEK_DEFAULT_CHECK_KEY) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        const ULONGLONG stamp = ULONGLONG(now.QuadPart - age);
        const ULONGLONG check = stamp ^ key;
        std::vector<UCHAR> data(16);
        std::memcpy(data.data(), &stamp, 8);
        std::memcpy(data.data() + 8, &check, 8);
        return data;
    }

    NTSTATUS Dispatch(std::vector<UCHAR>& buffer) {
        return Context()->UvekChannel->Dispatch(buffer.data(), ULONG(buffer.size()));
    }
};

TEST_F(UvekTest, HelloAnswersTheVersionAndTheSetsIdentityThroughTheControlCode) {
    StartWithUvekSys();
    std::vector<UCHAR> request = Request(1, 1, Hello());
    std::vector<UCHAR> answer(request.size());
    ULONG returned = 0;
    ASSERT_EQ(wdk::iomgr::DeviceIoControl(Topology(), IOCTL_UVEK_REQUEST, request.data(), ULONG(request.size()),
                                          answer.data(), ULONG(answer.size()), &returned),
              STATUS_SUCCESS);
    ASSERT_EQ(returned, request.size());
    const UCHAR* data = answer.data() + UVEK_HEADER_BYTES + UVEK_PAYLOAD_BYTES;
    EXPECT_EQ(std::vector<UCHAR>(data + 4, data + 8), (std::vector<UCHAR>{1, 0, 0, 5}));
    EXPECT_EQ(std::memcmp(data + 8, &KSPROPSETID_LxAudio, sizeof(GUID)), 0);

    std::vector<UCHAR> latency = Request(3, 1, std::vector<UCHAR>(4, 0xEE));
    ASSERT_EQ(Dispatch(latency), STATUS_SUCCESS);
    ULONG total = 1;
    std::memcpy(&total, latency.data() + UVEK_HEADER_BYTES + UVEK_PAYLOAD_BYTES, sizeof(total));
    EXPECT_EQ(total, 0u) << "no streams are open";
}

TEST_F(UvekTest, MalformedRequestsAreRefusedWithTheBufferUnchanged) {
    StartWithUvekSys();
    std::vector<UCHAR> wrongTag = Hello();
    wrongTag[0] = 'X';
    struct Case {
        const char* What;
        std::vector<UCHAR> Buffer;
        NTSTATUS Status;
    } cases[] = {
        {"group 7", Request(1, 1, Hello(), MAXULONG, MAXULONG, 7), STATUS_UNSUCCESSFUL},
        {"an empty group", Request(1, 1, Hello(), MAXULONG, MAXULONG, 2), STATUS_UNSUCCESSFUL},
        {"a wrong tag", Request(1, 1, wrongTag), STATUS_INVALID_PARAMETER},
        {"a data length past the payload", Request(1, 1, Hello(), 1000), STATUS_INVALID_PARAMETER},
        {"a payload length that wraps", Request(1, 1, Hello(), MAXULONG, 0xFFFFFFF0), STATUS_UNSUCCESSFUL},
        {"command 3 version 3", Request(3, 3, std::vector<UCHAR>(4)), STATUS_INVALID_PARAMETER},
        {"a short hello", Request(1, 1, std::vector<UCHAR>(20)), STATUS_INVALID_PARAMETER},
    };
    for (Case& c : cases) {
        const std::vector<UCHAR> before = c.Buffer;
        EXPECT_EQ(Dispatch(c.Buffer), c.Status) << c.What;
        EXPECT_EQ(c.Buffer, before) << c.What;
    }
    std::vector<UCHAR> header(UVEK_HEADER_BYTES - 1);
    EXPECT_EQ(Context()->UvekChannel->Dispatch(header.data(), ULONG(header.size())), STATUS_UNSUCCESSFUL);
}

TEST_F(UvekTest, FreshnessTokensLiveFiveMilliseconds) {
    StartWithUvekSys();
    wdk::clock::AdvanceMilliseconds(100);
    struct Case {
        LONGLONG Age;
        NTSTATUS Status;
    } const cases[] = {{0, STATUS_SUCCESS},
                       {50000, STATUS_SUCCESS},
                       {50001, STATUS_INVALID_PARAMETER},
                       {-1, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        std::vector<UCHAR> request = Request(2, 2, Token(c.Age));
        EXPECT_EQ(Dispatch(request), c.Status) << "age " << c.Age;
    }
    std::vector<UCHAR> forged = Request(2, 2, Token(0, UVEK_DEFAULT_CHECK_KEY ^ 1));
    EXPECT_EQ(Dispatch(forged), STATUS_INVALID_PARAMETER);
}

TEST_F(UvekTest, TheCheckKeyIsASettingAndGroupZeroNeedsUvekSys) {
    AddCard(Board(0x5E27, 0xA101));
    WriteSetting(WSTR("UvekSys"), 1);
    const ULONGLONG key = 0x0123456789ABCDEFull;
    ASSERT_EQ(RegAccessDeviceSettingBinary(fdo, REGACCESS_WRITE, const_cast<ULONGLONG*>(&key), sizeof(key),
                                           WSTR("UvekCheckKey")),
              STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<UCHAR> ours = Request(2, 2, Token(0, key));
    std::vector<UCHAR> shipped = Request(2, 2, Token(0));
    EXPECT_EQ(Dispatch(ours), STATUS_SUCCESS);
    EXPECT_EQ(Dispatch(shipped), STATUS_INVALID_PARAMETER);

    Restart(Board(0x5E27, 0xA101));
    WriteSetting(WSTR("UvekSys"), 0);
    Restart(Board(0x5E27, 0xA101));
    std::vector<UCHAR> hello = Request(1, 1, Hello());
    EXPECT_EQ(Dispatch(hello), STATUS_UNSUCCESSFUL) << "without UvekSys group 0 has no handler";
}

}  // namespace
