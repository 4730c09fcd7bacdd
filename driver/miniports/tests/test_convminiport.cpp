// The converter device on a started card: its registration, a stream played
// through the converter connection, the connection protocol with its
// per-process ownership, and the properties of its two filters.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "convmanager.h"
#include "convminiport.h"
#include "convring.h"
#include "ks.h"
#include "pcm_format.h"
#include "wdk/portcls_sim.h"

namespace {

using wdk::iomgr::FileHandle;

constexpr ULONG kClientA = 1;
constexpr ULONG kClientB = 2;

std::vector<BYTE> Ramp16(ULONG frames) {
    std::vector<BYTE> bytes;
    for (ULONG i = 0; i < frames * 2; ++i) {
        const USHORT value = USHORT(0x0101 * (i % 200 + 1) + 0x55);
        bytes.push_back(BYTE(value));
        bytes.push_back(BYTE(value >> 8));
    }
    return bytes;
}

// A stream request: the 16-byte header and a payload.
struct StreamRequest {
    CONV_STREAM_REQUEST header{};
    BYTE payload[24]{};
};

class ConverterTest : public BoardTest {
protected:
    void TearDown() override {
        if (pin != 0) {
            SetState(KSSTATE_STOP);
            wdk::iomgr::CloseFile(pin);
        }
        for (FileHandle handle : handles) {
            wdk::iomgr::CloseFile(handle);
        }
        BoardTest::TearDown();
    }

    void StartConverter(ULONG enabled = 1) {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, 0xA101));
        if (enabled != 0) {
            WriteSetting(WSTR("ConvMiniport"), enabled);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    FileHandle Open(const std::u16string& reference, ULONG client = kClientA) {
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == reference) {
                FileHandle handle = 0;
                EXPECT_EQ(wdk::iomgr::OpenFile(client, entry.path, &handle), STATUS_SUCCESS);
                handles.push_back(handle);
                return handle;
            }
        }
        return 0;
    }

    NTSTATUS Request(ULONG client, ULONG command, ULONG direction, StreamRequest* request, ULONG payload = 8,
                     ULONG* returned = nullptr) {
        request->header.Command = command;
        request->header.Direction = direction;
        request->header.PayloadLength = payload;
        FileHandle handle = Open(u"CP_Topology", client);
        ULONG got = 0;
        const ULONG bytes = sizeof(CONV_STREAM_REQUEST) + payload;
        NTSTATUS status =
            wdk::iomgr::DeviceIoControl(handle, IOCTL_LX_STREAM_REQUEST, request, bytes, request, bytes, &got);
        if (returned != nullptr) {
            *returned = got;
        }
        return status;
    }

    USHORT Connect(ULONG client = kClientA) {
        StreamRequest request;
        EXPECT_EQ(Request(client, CONV_CMD_OPEN, 1, &request), STATUS_SUCCESS);
        auto payload = reinterpret_cast<const USHORT*>(request.payload);
        EXPECT_EQ(payload[0], 2u) << "two converters";
        EXPECT_EQ(payload[2], request.header.ConnectionId);
        return request.header.ConnectionId;
    }

    NTSTATUS OpenPin(const KSDATAFORMAT_WAVEFORMATEX& format) {
        FileHandle filter = Open(u"CP_Wave");
        KSPIN_CONNECT connect{};
        connect.Interface.Set = KSINTERFACESETID_Standard;
        connect.Medium.Set = KSMEDIUMSETID_Standard;
        connect.PinId = 0;
        connect.Priority = {KSPRIORITY_NORMAL, 1};
        NTSTATUS status = wdk::portcls::CreatePin(filter, &connect, &format.DataFormat, &pin);
        if (!NT_SUCCESS(status)) {
            pin = 0;
        }
        return status;
    }

    NTSTATUS SetState(KSSTATE state) {
        KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ULONG returned = 0;
        return wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &state, sizeof(state),
                                           &returned);
    }

    NTSTATUS TopoProperty(const GUID& set, ULONG id, ULONG flags, PVOID value, ULONG bytes, ULONG* returned = nullptr,
                          ULONG node = MAXULONG, LONG channel = 0) {
        FileHandle handle = Open(u"CP_Topology");
        KSNODEPROPERTY_AUDIO_CHANNEL request{};
        request.NodeProperty.Property = {set, id, flags | (node != MAXULONG ? KSPROPERTY_TYPE_TOPOLOGY : 0)};
        request.NodeProperty.NodeId = node;
        request.Channel = channel;
        const ULONG size = node != MAXULONG ? sizeof(request) : sizeof(KSPROPERTY);
        ULONG got = 0;
        NTSTATUS status = wdk::iomgr::DeviceIoControl(handle, IOCTL_KS_PROPERTY, &request, size, value, bytes, &got);
        if (returned != nullptr) {
            *returned = got;
        }
        return status;
    }

    NTSTATUS Intersect(const GUID& specifier, std::vector<UCHAR>* result, ULONG_PTR* needed) {
        struct {
            KSP_PIN pin;
            KSMULTIPLE_ITEM items;
            KSDATARANGE_AUDIO range;
        } request{};
        request.pin.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET};
        request.pin.PinId = 0;
        request.items = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
        request.range.DataRange = {
            {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier}};
        request.range.MaximumChannels = 8;
        request.range.MinimumBitsPerSample = 8;
        request.range.MaximumBitsPerSample = 24;
        request.range.MinimumSampleFrequency = 8000;
        request.range.MaximumSampleFrequency = 192000;
        ULONG returned = 0;
        return wdk::iomgr::DeviceIoControl(Open(u"CP_Wave"), IOCTL_KS_PROPERTY, &request, sizeof(request),
                                           result->empty() ? nullptr : result->data(), ULONG(result->size()), &returned,
                                           needed);
    }

    CConvManager* Manager() {
        auto miniport = static_cast<CConvMiniport*>(Context()->MiniportExts[PAIR_SLOT_CONVERTER]);
        return static_cast<CConvManager*>(miniport->Manager());
    }

    std::vector<FileHandle> handles;
    FileHandle pin = 0;
};

TEST_F(ConverterTest, RegistersOnlyWhenTheSettingAsks) {
    StartConverter(0);
    for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
        EXPECT_NE(entry.referenceString, u"CP_Wave");
        EXPECT_NE(entry.referenceString, u"CP_Topology");
    }
    EXPECT_EQ(Context()->MiniportExts[PAIR_SLOT_CONVERTER], nullptr);
}

TEST_F(ConverterTest, StreamRunsOnlyWithAConnectionAndPlaysLateByTheLeadAndOneBlock) {
    StartConverter();
    ASSERT_NE(Manager(), nullptr) << "the converter found the analog device";
    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(48000, 2, 16);
    ASSERT_EQ(OpenPin(format), STATUS_SUCCESS);
    const std::vector<BYTE> data = Ramp16(9600);
    size_t written = 0;
    written += wdk::portcls::WritePinData(pin, data.data(), ULONG(data.size()));
    EXPECT_EQ(SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL) << "no connection is open";

    Connect();
    wdk::clock::AdvanceMicroseconds(300);
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int t = 0; t < 200; t += 2) {
        wdk::clock::AdvanceMilliseconds(2);
        while (written < data.size()) {
            const ULONG n = wdk::portcls::WritePinData(pin, data.data() + written, ULONG(data.size() - written));
            if (n == 0) {
                break;
            }
            written += n;
        }
    }
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const card::PlayedSignal played = card->Dma().TakePlayed(0);
    EXPECT_EQ(played.format.sampleRate, 96000u) << "48 kHz at the default speed 2";
    size_t first = 0;
    while (first < played.bytes.size() && played.bytes[first] == 0) {
        ++first;
    }
    EXPECT_EQ(first / 4, 2880u + 128u);
    ASSERT_GE(played.bytes.size(), first + data.size());
    EXPECT_EQ(std::memcmp(played.bytes.data() + first, data.data(), data.size()), 0);
}

TEST_F(ConverterTest, ConnectionBelongsToItsProcess) {
    StartConverter();
    const USHORT id = Connect(kClientA);
    EXPECT_EQ(Manager()->CountFreeConverters(), 1u);

    StreamRequest request;
    EXPECT_EQ(Request(kClientA, CONV_CMD_OPEN, 1, &request), STATUS_INVALID_PARAMETER) << "one at a time";
    EXPECT_EQ(Request(kClientB, CONV_CMD_OPEN, 1, &request), STATUS_INVALID_PARAMETER);
    // Another process's map, unmap and close with the right id are refused.
    for (ULONG command : {CONV_CMD_MAP, CONV_CMD_UNMAP}) {
        request = {};
        request.header.ConnectionId = id;
        EXPECT_EQ(Request(kClientB, command, 1, &request, 24), STATUS_INVALID_PARAMETER) << command;
    }
    request = {};
    request.header.ConnectionId = id;
    EXPECT_EQ(Request(kClientB, CONV_CMD_CLOSE, 2, &request, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(kClientB, CONV_CMD_CLOSE_ALL, 2, &request, 0), STATUS_SUCCESS);
    EXPECT_EQ(Manager()->ConnectionId(), id) << "another process's close-all leaves it";

    // The owner maps converter 0's ring with an event.
    request = {};
    request.header.ConnectionId = id;
    ULONG returned = 0;
    ASSERT_EQ(Request(kClientA, CONV_CMD_MAP, 1, &request, 24, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u + 24u);
    EXPECT_EQ(reinterpret_cast<const CONV_MAP_PAYLOAD*>(request.payload)->BlockSize, 0x50000u);

    // The owner vanishing closes the connection; the other process then opens.
    wdk::iomgr::DisconnectClient(kClientA);
    handles.erase(std::remove_if(handles.begin(), handles.end(),
                                 [](FileHandle h) { return wdk::iomgr::FileObjectOf(h) == nullptr; }),
                  handles.end());
    EXPECT_EQ(Manager()->ConnectionId(), 0u);
    Connect(kClientB);
}

TEST_F(ConverterTest, StreamRequestsAreCheckedAgainstBothLengths) {
    StartConverter();
    FileHandle handle = Open(u"CP_Topology");
    StreamRequest request;
    request.header.Command = CONV_CMD_OPEN;
    request.header.Direction = 1;
    ULONG returned = 0;
    const struct {
        ULONG payload;
        ULONG in;
        ULONG out;
    } cases[] = {{0xFFFFFFF8u, 40, 40}, {24, 40, 20}, {24, 20, 40}, {8, 15, 40}};
    for (const auto& c : cases) {
        request.header.PayloadLength = c.payload;
        EXPECT_EQ(
            wdk::iomgr::DeviceIoControl(handle, IOCTL_LX_STREAM_REQUEST, &request, c.in, &request, c.out, &returned),
            STATUS_INVALID_PARAMETER)
            << c.payload << " " << c.in << " " << c.out;
    }
    EXPECT_EQ(Manager()->ConnectionId(), 0u);

    // A 4-byte payload gets the count only.
    request = {};
    EXPECT_EQ(Request(kClientA, CONV_CMD_OPEN, 1, &request, 4, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 20u);
    EXPECT_EQ(reinterpret_cast<const USHORT*>(request.payload)[0], 2u);
    EXPECT_EQ(reinterpret_cast<const USHORT*>(request.payload)[2], 0u);
    request.header.ConnectionId ^= 1;
    EXPECT_EQ(Request(kClientA, CONV_CMD_CLOSE, 2, &request, 0), STATUS_INVALID_PARAMETER) << "wrong id";
    EXPECT_NE(Manager()->ConnectionId(), 0u);
    EXPECT_EQ(Request(kClientA, CONV_CMD_CLOSE_ALL, 2, &request, 0), STATUS_SUCCESS);
    EXPECT_EQ(Manager()->ConnectionId(), 0u);
}

TEST_F(ConverterTest, SpeedCommandChecksSetsAndPersists) {
    StartConverter();
    StreamRequest request;
    auto value = reinterpret_cast<PULONG>(request.payload);
    *value = 3;
    EXPECT_EQ(Request(kClientA, CONV_CMD_SPEED, 2, &request, 4), STATUS_INVALID_PARAMETER);
    *value = 2;
    EXPECT_EQ(Request(kClientA, CONV_CMD_SPEED, 3, &request, 4), STATUS_SUCCESS);
    *value = 1;
    EXPECT_EQ(Request(kClientA, CONV_CMD_SPEED, 2, &request, 4), STATUS_SUCCESS);
    *value = 0;
    EXPECT_EQ(Request(kClientA, CONV_CMD_SPEED, 1, &request, 4), STATUS_SUCCESS);
    EXPECT_EQ(*value, 1u);
    ULONG stored = 0;
    EXPECT_EQ(RegAccessDeviceSetting(fdo, REGACCESS_READ, WSTR("Conv"), WSTR("ConvSpeed"), REG_BINARY, &stored,
                                     sizeof(stored)),
              STATUS_SUCCESS);
    EXPECT_EQ(stored, 1u);
}

TEST_F(ConverterTest, TopologyAndPrivateProperties) {
    StartConverter();
    // Version: selector 10 answers, selector 4 needs an effect bit the
    // default capabilities leave clear.
    BYTE version[68] = {};
    *reinterpret_cast<PULONG>(version) = 10;
    ASSERT_EQ(TopoProperty(KSPROPSETID_LxConverter, 48, KSPROPERTY_TYPE_SET, version, sizeof(version)), STATUS_SUCCESS);
    ULONG returned = 0;
    ASSERT_EQ(TopoProperty(KSPROPSETID_LxConverter, 48, KSPROPERTY_TYPE_GET, version, sizeof(version), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 68u);
    EXPECT_STREQ(reinterpret_cast<const char*>(version + 4), "Quorvel PCIX Audio Convert Driver");
    *reinterpret_cast<PULONG>(version) = 4;
    TopoProperty(KSPROPSETID_LxConverter, 48, KSPROPERTY_TYPE_SET, version, sizeof(version));
    EXPECT_EQ(TopoProperty(KSPROPSETID_LxConverter, 48, KSPROPERTY_TYPE_GET, version, sizeof(version)),
              STATUS_INVALID_PARAMETER);

    // The headphone room is checked by the manager.
    ULONG headphone[2] = {1, 4};
    EXPECT_EQ(TopoProperty(KSPROPSETID_LxConverter, 30, KSPROPERTY_TYPE_SET, headphone, sizeof(headphone)),
              STATUS_INVALID_PARAMETER);
    headphone[1] = 2;
    EXPECT_EQ(TopoProperty(KSPROPSETID_LxConverter, 30, KSPROPERTY_TYPE_SET, headphone, sizeof(headphone)),
              STATUS_SUCCESS);
    EXPECT_EQ(Manager()->Speaker(), 1u);

    // Master volume on both channels: right, then left; the listener turns it
    // into the converter's output levels. OS level 1 has no wave nodes.
    const ULONG master =
        static_cast<CConvMiniport*>(Context()->MiniportExts[PAIR_SLOT_CONVERTER])->OsLevel() == 1 ? 1 : 3;
    LONG level = -6 * 65536;
    ASSERT_EQ(TopoProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, &level, sizeof(level),
                           nullptr, master, -1),
              STATUS_SUCCESS);
    for (LONG channel : {0, 1}) {
        LONG got = 0;
        EXPECT_EQ(TopoProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, &got, sizeof(got),
                               nullptr, master, channel),
                  STATUS_SUCCESS);
        EXPECT_EQ(got, level);
    }
    ConvLevelBlock levels{};
    levels.Selector = 0;
    ASSERT_EQ(static_cast<IConvDspControl*>(Manager())->ChannelLevels(CONV_OP_GET, &levels), STATUS_SUCCESS);
    EXPECT_NEAR(levels.Gain[0], 0.501, 0.002);
    EXPECT_NEAR(levels.Gain[1], 0.501, 0.002);
    levels.Selector = 7;
    EXPECT_EQ(static_cast<IConvDspControl*>(Manager())->ChannelLevels(CONV_OP_SET, &levels), STATUS_INVALID_PARAMETER);

    // Basic support of the volume: -45 dB to 0 in 3 dB steps, or the flags.
    BYTE support[72] = {};
    ASSERT_EQ(TopoProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, support,
                           sizeof(support), &returned, master, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 72u);
    auto range = reinterpret_cast<const KSPROPERTY_STEPPING_LONG*>(support + 56);
    EXPECT_EQ(range->SteppingDelta, 0x30000u);
    EXPECT_EQ(range->Bounds.SignedMinimum, -45 * 65536);
    ULONG access = 0;
    ASSERT_EQ(TopoProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_BASICSUPPORT, &access,
                           sizeof(access), &returned, master, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(access, 0x201u);
}

TEST_F(ConverterTest, TheRingReceivesWhatChannelZeroPlaysThroughTheRecordOverride) {
    StartConverter();
    // The record override records through the second capture channel.
    card->Dma().SetLoopback(6, 0);
    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(48000, 2, 16);
    ASSERT_EQ(OpenPin(format), STATUS_SUCCESS);
    const std::vector<BYTE> data = Ramp16(9600);
    size_t written = wdk::portcls::WritePinData(pin, data.data(), ULONG(data.size()));
    const USHORT id = Connect();
    StreamRequest map;
    map.header.ConnectionId = id;
    ASSERT_EQ(Request(kClientA, CONV_CMD_MAP, 1, &map, 24), STATUS_SUCCESS);
    auto header = static_cast<const CONV_RING_HEADER*>(Manager()->RingBlock(0));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->DataLength, 327600u);

    wdk::clock::AdvanceMicroseconds(300);
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(header->SampleRate, 48000u);
    EXPECT_EQ(header->BitsPerSample, 16u);
    EXPECT_EQ(header->Running, 1u);
    ULONG last = header->WriteOffset;
    int advances = 0;
    for (int t = 0; t < 200; t += 2) {
        wdk::clock::AdvanceMilliseconds(2);
        while (written < data.size()) {
            const ULONG n = wdk::portcls::WritePinData(pin, data.data() + written, ULONG(data.size() - written));
            if (n == 0) {
                break;
            }
            written += n;
        }
        advances += header->WriteOffset != last ? 1 : 0;
        last = header->WriteOffset;
    }
    EXPECT_GT(advances, 50) << "the write offset follows the router's ticks";
    const auto* samples = reinterpret_cast<const SHORT*>(reinterpret_cast<const UCHAR*>(header) + 32);
    bool heard = false;
    for (ULONG i = 0; i < last / 2 && !heard; ++i) {
        heard = samples[i] != 0;
    }
    EXPECT_TRUE(heard) << "the ring holds what channel 0 played";
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(header->Changed, 1u);
    EXPECT_EQ(header->Running, 0u);
    ASSERT_EQ(Request(kClientA, CONV_CMD_UNMAP, 2, &map, 0), STATUS_SUCCESS);
}

// Below OS level 1: the full wave filter, and the DSOUND intersection's
// 90-byte result that holds a plain PCM format.
// A named value: 256 bytes of name, then the value.
struct NamedValue {
    char name[256];
    ULONG value;
};

TEST_F(ConverterTest, NamedValuesFollowEachProcesssSelection) {
    StartConverter();
    NamedValue record{"Boost", 5};
    ASSERT_EQ(TopoProperty(KSPROPSETID_LxConverter, 106, KSPROPERTY_TYPE_SET, &record, sizeof(record)), STATUS_SUCCESS);
    ULONG stored = 0;
    ASSERT_TRUE(ReadSetting(WSTR("User_Boost"), &stored));
    EXPECT_EQ(stored, 5u);
    NamedValue read{"", 0};
    ASSERT_EQ(TopoProperty(KSPROPSETID_LxConverter, 37, KSPROPERTY_TYPE_GET, &read, sizeof(read)), STATUS_SUCCESS);
    EXPECT_EQ(read.value, 5u) << "the selection's value";

    // Another process has made no selection.
    FileHandle other = Open(u"CP_Topology", kClientB);
    KSPROPERTY request{KSPROPSETID_LxConverter, 37, KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    EXPECT_EQ(wdk::iomgr::DeviceIoControl(other, IOCTL_KS_PROPERTY, &request, sizeof(request), &read, sizeof(read),
                                          &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TopoProperty(KSPROPSETID_LxConverter, 106, KSPROPERTY_TYPE_SET, &record, sizeof(record) - 1),
              STATUS_INVALID_PARAMETER)
        << "a short record";
}

// The converter's render endpoint is named at the first intersection on OS
// level 1, unless streams are redirected to the analog device.
TEST_F(ConverterTest, TheEndpointGetsItsPortNameAtTheFirstIntersection) {
    const std::u16string root =
        u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
    auto read = [](const std::u16string& path, const char16_t* value) {
        UNICODE_STRING keyName{USHORT(path.size() * 2), USHORT(path.size() * 2),
                               reinterpret_cast<PWSTR>(const_cast<char16_t*>(path.data()))};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
            return std::u16string();
        }
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(value));
        UCHAR data[1200] = {};
        ULONG length = 0;
        NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, data, sizeof(data) - 2, &length);
        ZwClose(key);
        if (!NT_SUCCESS(status)) {
            return std::u16string();
        }
        auto info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(data);
        std::u16string text(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
        while (!text.empty() && text.back() == 0) {
            text.pop_back();
        }
        return text;
    };
    // The Properties key of the endpoint whose device path names cp_wave.
    auto converterProperties = [&]() {
        UNICODE_STRING rootName{USHORT(root.size() * 2), USHORT(root.size() * 2),
                                reinterpret_cast<PWSTR>(const_cast<char16_t*>(root.data()))};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &rootName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        std::u16string found;
        for (ULONG index = 0; found.empty() && NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)); ++index) {
            UCHAR info[600] = {};
            ULONG length = 0;
            const NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, info, sizeof(info), &length);
            ZwClose(key);
            if (!NT_SUCCESS(status)) {
                break;
            }
            auto basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(info);
            const std::u16string properties =
                root + u"\\" + std::u16string(reinterpret_cast<const char16_t*>(basic->Name), basic->NameLength / 2) +
                u"\\Properties";
            if (read(properties, u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1").find(u"\\cp_wave") !=
                std::u16string::npos) {
                found = properties;
            }
        }
        return found;
    };
    const char16_t* portName = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
    for (ULONG redirect : {0u, 1u}) {
        SCOPED_TRACE(redirect);
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, 0xA101));
        WriteSetting(WSTR("ConvMiniport"), 1);
        ASSERT_EQ(RegAccessDeviceSetting(fdo, REGACCESS_WRITE, WSTR("Conv"), WSTR("RedirectMainPort"), REG_BINARY,
                                         &redirect, sizeof(redirect)),
                  STATUS_SUCCESS);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const std::u16string properties = converterProperties();
        ASSERT_FALSE(properties.empty()) << "no endpoint of the converter";
        EXPECT_NE(read(properties, portName), u"Quorvel Lumeth HD Converter");
        std::vector<UCHAR> result(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE));
        ULONG_PTR needed = 0;
        ASSERT_EQ(Intersect(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &result, &needed), STATUS_SUCCESS);
        if (redirect == 0) {
            EXPECT_EQ(read(properties, portName), u"Quorvel Lumeth HD Converter");
        } else {
            EXPECT_NE(read(properties, portName), u"Quorvel Lumeth HD Converter") << "redirected streams name nothing";
        }
        TearDown();
        handles.clear();
    }
}

class ConverterOlderKernelTest : public ConverterTest {
protected:
    void SetUp() override {
        wdk::KernelVersion version;
        version.major = 5;
        version.minor = 1;
        wdk::SetKernelVersion(version);
    }
    void TearDown() override {
        ConverterTest::TearDown();
        wdk::SetKernelVersion(wdk::KernelVersion{});
    }
};

TEST_F(ConverterOlderKernelTest, IntersectionsKeepTheirSizes) {
    StartConverter();
    ASSERT_NE(Manager(), nullptr) << "registered after the analog pair";
    const struct {
        const GUID* specifier;
        ULONG size;
    } cases[] = {{&KSDATAFORMAT_SPECIFIER_DSOUND, 90}, {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 104}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<UCHAR> none;
        ULONG_PTR needed = 0;
        EXPECT_EQ(Intersect(*c.specifier, &none, &needed), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(needed, c.size);
        // Exactly the size: nothing may be written past it.
        std::vector<UCHAR> result(c.size);
        ASSERT_EQ(Intersect(*c.specifier, &result, &needed), STATUS_SUCCESS);
        const auto* format = reinterpret_cast<const KSDATAFORMAT*>(result.data());
        EXPECT_EQ(format->FormatSize, c.size);
        const size_t at = sizeof(KSDATAFORMAT) + (c.size == 90 ? 8 : 0);
        WAVEFORMATEX wave;
        std::memcpy(&wave, result.data() + at, sizeof(wave));
        EXPECT_EQ(ULONG(wave.wFormatTag), c.size == 90 ? 1u : 0xFFFEu);
        EXPECT_EQ(ULONG(wave.nChannels), 2u);
        EXPECT_EQ(ULONG(wave.nSamplesPerSec), 192000u);
        EXPECT_EQ(ULONG(wave.wBitsPerSample), 24u);
        EXPECT_EQ(ULONG(wave.nBlockAlign), 6u);
        if (c.size == 104) {
            USHORT valid = 0;
            std::memcpy(&valid, result.data() + at + sizeof(WAVEFORMATEX), 2);
            EXPECT_EQ(ULONG(valid), 16u) << "16 valid bits below OS level 1";
        }
    }
}

TEST_F(ConverterOlderKernelTest, WaveVolumeRefusesShortBuffersAndChannelsOutOfRange) {
    StartConverter();
    ASSERT_EQ(OpenPin(PcmFormat(48000, 2, 16)), STATUS_SUCCESS);
    struct {
        KSNODEPROPERTY node;
        LONG channel;
    } request{};
    request.node.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                             KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY};
    request.node.NodeId = 0;  // the stream's volume
    LONG level = -6 * 65536;
    ULONG returned = 0;
    const struct {
        LONG channel;
        ULONG instanceBytes;
        ULONG valueBytes;
        NTSTATUS status;
    } cases[] = {{0, 4, 4, STATUS_SUCCESS},
                 {7, 4, 4, STATUS_INVALID_PARAMETER},
                 {0, 2, 4, STATUS_INVALID_PARAMETER},
                 {0, 4, 2, STATUS_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        request.channel = c.channel;
        EXPECT_EQ(
            wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(KSNODEPROPERTY) + c.instanceBytes,
                                        &level, c.valueBytes, &returned),
            c.status)
            << c.channel << " " << c.instanceBytes << " " << c.valueBytes;
    }
}

}  // namespace
