// The digital pair as the port and clients see it: its formats and their
// intersections, streams on the digital engine, the mute node with its
// persisted values, the optical jack, and the naming of its render endpoint
// in the system's endpoint store.
#include <cstring>
#include <string>
#include <vector>

#include "analog.h"
#include "board_fixture.h"
#include "digital.h"
#include "endpointnaming.h"
#include "ks.h"
#include "pcm_format.h"
#include "wdk/portcls_sim.h"

namespace {

using wdk::iomgr::FileHandle;

// Each subkey of this key is one render endpoint, named by its id. The enumeration and all
// endpoint paths in these tests are built from this text.
const std::u16string kRenderRoot =
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";

// One endpoint as RenderEndpoints finds it: id is the subkey's name, and path is the device path
// text kept under its Properties key, empty when that value can't be read.
struct Endpoint {
    std::u16string id;
    std::u16string path;
};

// Opens a key for reading and gives back nullptr on failure instead of a status, so callers test
// the handle and must close it with ZwClose. UNICODE_STRING counts bytes, hence the doubled size;
// the path needs no terminator.
HANDLE OpenKey(const std::u16string& path) {
    UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2),
                        reinterpret_cast<PWSTR>(const_cast<char16_t*>(path.data()))};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)) ? key : nullptr;
}

// A value of an endpoint key as text ("" when absent) or as a number.
std::u16string ReadText(const std::u16string& key, const char16_t* value) {
    HANDLE handle = OpenKey(key);
    if (handle == nullptr) {
        return u"";
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(value));
    // The buffer starts zeroed and the query is told it is two bytes shorter than it is. A value
    // stored without its terminator therefore still ends in a zero character for the string built
    // below.
    UCHAR data[1200] = {};
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(handle, &name, KeyValuePartialInformation, data, sizeof(data) - 2, &length);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        return u"";
    }
    // Building the string from a bare pointer stops at the first zero character, so the value's
    // type and length are not looked at. ReadNumber has to live with that cut.
    return std::u16string(
        reinterpret_cast<const char16_t*>(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(data)->Data));
}

// Reads a number through ReadText by copying back up to four bytes of the text. The DWORD 4
// arrives as one character 0x0004, two bytes are copied and the result is 4. A value whose low 16
// bits are zero, such as 0x10000, reads as 0, just like an absent one.
ULONG ReadNumber(const std::u16string& key, const char16_t* value) {
    std::u16string text = ReadText(key, value);
    ULONG number = 0;
    std::memcpy(&number, text.data(), std::min<size_t>(4, text.size() * 2));
    return number;
}

std::vector<Endpoint> RenderEndpoints() {
    std::vector<Endpoint> endpoints;
    HANDLE root = OpenKey(kRenderRoot);
    // A root key that can't be opened skips the loop and gives an empty list. Otherwise the index
    // rises until ZwEnumerateKey fails, which is how the end of the subkeys shows.
    for (ULONG index = 0; root != nullptr; ++index) {
        UCHAR info[600] = {};
        ULONG length = 0;
        if (!NT_SUCCESS(ZwEnumerateKey(root, index, KeyBasicInformation, info, sizeof(info), &length))) {
            break;
        }
        auto basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(info);
        Endpoint endpoint;
        // NameLength is in bytes and Name carries no terminator, so the length must be halved and
        // passed along with the pointer.
        endpoint.id.assign(reinterpret_cast<const char16_t*>(basic->Name), basic->NameLength / 2);
        endpoint.path =
            ReadText(kRenderRoot + u"\\" + endpoint.id + u"\\Properties", u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1");
        endpoints.push_back(endpoint);
    }
    if (root != nullptr) {
        ZwClose(root);
    }
    return endpoints;
}

std::u16string Properties(const Endpoint& endpoint) {
    return kRenderRoot + u"\\" + endpoint.id + u"\\Properties";
}

// Builds a client format whose derived fields agree with each other: 2 channels of 16 bits give a
// block of 4 bytes and, at 48000 Hz, 192000 bytes a second. FormatSize is the sum of the two
// parts, so padding at the end of the combined struct is not counted.
KSDATAFORMAT_WAVEFORMATEX Format(const GUID& subFormat, USHORT tag, ULONG rate, USHORT channels, USHORT bits) {
    KSDATAFORMAT_WAVEFORMATEX wave{};
    wave.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    wave.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    wave.DataFormat.SubFormat = subFormat;
    wave.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    wave.WaveFormatEx.wFormatTag = tag;
    wave.WaveFormatEx.nChannels = channels;
    wave.WaveFormatEx.nSamplesPerSec = rate;
    wave.WaveFormatEx.wBitsPerSample = bits;
    wave.WaveFormatEx.nBlockAlign = USHORT(channels * bits / 8);
    wave.WaveFormatEx.nAvgBytesPerSec = rate * wave.WaveFormatEx.nBlockAlign;
    return wave;
}

// The range is a single point: bits and rate are each used as both minimum and maximum. An
// intersection of such a range with itself can therefore only come out at exactly these numbers.
KSDATARANGE_AUDIO Range(const GUID& subFormat, ULONG channels, ULONG bits, ULONG rate,
                        const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, subFormat, specifier},
            channels,
            bits,
            bits,
            rate,
            rate};
}

// Drives the digital pair in two ways: directly through its miniport object (Ext, Miniport,
// Intersect) and as a client through opened filters (Open, TopologyProperty).
class DigitalTest : public BoardTest {
protected:
    // Files are closed before the base class takes the machine down, while the device behind the
    // handles still exists.
    void TearDown() override {
        for (FileHandle handle : opened) {
            wdk::iomgr::CloseFile(handle);
        }
        BoardTest::TearDown();
    }

    // The default revision is whatever a default CardConfig carries, so passing nothing leaves the
    // card as Board describes it. Firmware files and card must both be in place before Start.
    void StartBoard(UCHAR chipRevision = card::CardConfig().RevisionCode) {
        InstallFirmwareFiles();
        card::CardConfig config = Board(0x5E27, 0xA101);
        config.RevisionCode = chipRevision;
        AddCard(config);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    // Looks through the registered interfaces for the reference string and opens the first match.
    // The handle goes into opened, so tests must not close it themselves. With no match the test
    // is marked failed and 0 comes back, but the test runs on.
    FileHandle Open(const std::u16string& reference) {
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == reference) {
                FileHandle handle = 0;
                EXPECT_EQ(wdk::iomgr::OpenFile(1, entry.path, &handle), STATUS_SUCCESS);
                opened.push_back(handle);
                return handle;
            }
        }
        ADD_FAILURE() << "no filter " << std::string(reference.begin(), reference.end());
        return 0;
    }

    // The slot is read anew on each call, so after a restart the caller gets the new object and
    // not one kept from the earlier start.
    PMINIPORTEXT Ext() { return Context()->MiniportExts[PAIR_SLOT_DIGITAL]; }
    // An unchecked downcast: it holds as long as the digital slot contains a CDigitalMiniport.
    CDigitalMiniport* Miniport() { return static_cast<CDigitalMiniport*>(Ext()); }

    // Asks the miniport itself for an intersection, without a port or filter handle. On success
    // result is cut to the size the miniport reported, and on failure it is emptied, so its size
    // can be tested as the answer's size.
    NTSTATUS Intersect(ULONG pin, const KSDATARANGE_AUDIO& client, const KSDATARANGE_AUDIO& mine,
                       std::vector<UCHAR>* result) {
        PMINIPORTWAVECYCLIC wave = nullptr;
        EXPECT_EQ(Ext()->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&wave)), STATUS_SUCCESS);
        // 112 bytes leave room to spare over the longest answer expected here, which is 104 bytes,
        // so the reported size comes from the format and not from the buffer's end.
        result->assign(112, 0);
        ULONG size = 0;
        NTSTATUS status = wave->DataRangeIntersection(pin, PKSDATARANGE(&client), PKSDATARANGE(&mine),
                                                      ULONG(result->size()), result->data(), &size);
        result->resize(NT_SUCCESS(status) ? size : 0);
        // Balances the reference that QueryInterface gave; without it each call would leave the
        // miniport with one reference too many.
        wave->Release();
        return status;
    }

    // A node or pin property on the topology filter.
    NTSTATUS TopologyProperty(const GUID& set, ULONG id, ULONG flags, ULONG node, ULONG instance, PVOID value,
                              ULONG bytes, ULONG* returned) {
        // The instance value sits right behind the property header: a channel for the mute node, a
        // pin number for the jack. A node of MAXULONG means the request goes to the filter and not
        // to a node.
        std::vector<UCHAR> request(sizeof(KSNODEPROPERTY) + sizeof(ULONG));
        auto header = reinterpret_cast<PKSNODEPROPERTY>(request.data());
        // The topology flag tells the receiver that a node id follows the KSPROPERTY, so it is
        // added just for node requests.
        header->Property = {set, id, flags | (node != MAXULONG ? KSPROPERTY_TYPE_TOPOLOGY : 0)};
        header->NodeId = node;
        std::memcpy(request.data() + sizeof(KSNODEPROPERTY), &instance, sizeof(instance));
        if (node == MAXULONG) {
            // A filter property: the instance follows the KSPROPERTY.
            std::vector<UCHAR> plain(sizeof(KSPROPERTY) + sizeof(ULONG));
            // Drops the node id from the layout. A KSPROPERTY is 24 bytes, so the instance lands
            // at offset 24, where the longer KSNODEPROPERTY would put it at 32.
            std::memcpy(plain.data(), &header->Property, sizeof(KSPROPERTY));
            std::memcpy(plain.data() + sizeof(KSPROPERTY), &instance, sizeof(instance));
            request = plain;
        }
        return wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()), value,
                                           bytes, returned);
    }

    // Handles in the order they were opened, pins as well as filters; TearDown closes them.
    std::vector<FileHandle> opened;
    // TopologyProperty sends its requests to this handle, so a test must assign it from Open
    // before the first property call.
    FileHandle topology = 0;
};

TEST_F(DigitalTest, IntersectionsAnswerPcmAsExtensibleAndAc3OnlyOnTheRenderPin) {
    StartBoard();
    std::vector<UCHAR> result;
    const KSDATARANGE_AUDIO pcm = Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 24, 48000);
    ASSERT_EQ(Intersect(0, pcm, pcm, &result), STATUS_SUCCESS);
    // 104 bytes are a 64-byte KSDATAFORMAT followed by a 40-byte WAVEFORMATEXTENSIBLE; a plain
    // WAVEFORMATEX would have given 82.
    ASSERT_EQ(result.size(), 104u);
    auto wave = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(result.data() + sizeof(KSDATAFORMAT));
    EXPECT_EQ(wave->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    // Two channels of 24 bits are packed into 6 bytes, not padded to 8, and 48000 times 6 gives
    // the 288000 bytes a second below.
    EXPECT_EQ(wave->Format.nBlockAlign, 6);
    EXPECT_EQ(wave->Format.nAvgBytesPerSec, 288000u);
    EXPECT_EQ(wave->dwChannelMask, 0x3u);
    EXPECT_EQ(wave->Samples.wValidBitsPerSample, 24);

    // A wildcard sub-format is answered as PCM, every field filled.
    ASSERT_EQ(Intersect(0, Range(KSDATAFORMAT_SUBTYPE_WILDCARD, 2, 16, 48000), pcm, &result), STATUS_SUCCESS);
    // The pointer is taken again because Intersect has refilled the vector it points into.
    wave = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(result.data() + sizeof(KSDATAFORMAT));
    EXPECT_TRUE(IsEqualGUIDAligned(wave->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    // The sub-format appears twice in an answer, in the KSDATAFORMAT in front and in the
    // extensible part. Both must have lost the wildcard, or a client would see two different
    // formats.
    EXPECT_TRUE(
        IsEqualGUIDAligned(reinterpret_cast<const KSDATAFORMAT*>(result.data())->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(wave->Format.wBitsPerSample, 16);

    // AC-3: the render pin gives its one format; the bridge pin and WMA none.
    const KSDATARANGE_AUDIO ac3 = Range(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, 2, 16, 48000);
    ASSERT_EQ(Intersect(0, ac3, ac3, &result), STATUS_SUCCESS);
    // Unlike PCM, AC-3 is answered with a plain WAVEFORMATEX: 64 plus 18 bytes.
    ASSERT_EQ(result.size(), sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    auto plain = reinterpret_cast<const WAVEFORMATEX*>(result.data() + sizeof(KSDATAFORMAT));
    EXPECT_EQ(plain->wFormatTag, 0x0092);
    EXPECT_EQ(plain->nChannels, 2);
    EXPECT_EQ(plain->nSamplesPerSec, 48000u);
    EXPECT_EQ(plain->nBlockAlign, 4);
    // The ranges are the same ones that just matched on pin 0, so it is the pin number that turns
    // the request down.
    EXPECT_EQ(Intersect(1, ac3, ac3, &result), STATUS_NO_MATCH);
    // Both sides name the same WMA range, and the render pin still refuses: equal ranges alone
    // don't make a match.
    const KSDATARANGE_AUDIO wma = Range(KSDATAFORMAT_SUBTYPE_WMA_SPDIF, 2, 16, 48000);
    EXPECT_EQ(Intersect(0, wma, wma, &result), STATUS_NO_MATCH);
}

TEST_F(DigitalTest, ValidateFormatKeepsToTheRanges) {
    StartBoard();
    // Most rows change one property of an accepted format, so a failure points at the rule that
    // moved. For AC-3 the 48 kHz stereo row passes, while 44.1 kHz or six channels fail. The 100
    // Hz row shows how far down the render range reaches, and capture already refuses 32 kHz.
    struct Case {
        const char* what;
        BOOLEAN capture;
        KSDATAFORMAT_WAVEFORMATEX format;
        bool accepted;
    } cases[] = {
        {"AC-3 at 48 kHz", FALSE, Format(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, 0x92, 48000, 2, 16), true},
        {"AC-3 at 44.1 kHz", FALSE, Format(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, 0x92, 44100, 2, 16), false},
        {"AC-3 with six channels", FALSE, Format(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, 0x92, 48000, 6, 16), false},
        {"WMA pass-through", FALSE, Format(KSDATAFORMAT_SUBTYPE_WMA_SPDIF, 0x164, 48000, 2, 16), false},
        {"8-bit six-channel render", FALSE, Format(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 6, 8), false},
        {"render at 100 Hz", FALSE, Format(KSDATAFORMAT_SUBTYPE_PCM, 1, 100, 2, 16), true},
        {"96 kHz 24-bit render", FALSE, Format(KSDATAFORMAT_SUBTYPE_PCM, 1, 96000, 2, 24), true},
        {"capture at 32 kHz", TRUE, Format(KSDATAFORMAT_SUBTYPE_PCM, 1, 32000, 2, 16), false},
        {"one-channel capture", TRUE, Format(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 1, 16), false},
    };
    for (Case& c : cases) {
        PWAVEFORMATEX wave = nullptr;
        const NTSTATUS status = Ext()->ValidateFormat(c.capture, &c.format.DataFormat, &wave);
        EXPECT_EQ(status, c.accepted ? STATUS_SUCCESS : STATUS_NO_MATCH) << c.what;
        if (c.accepted) {
            // The returned pointer must lie inside the caller's own format, so ValidateFormat
            // hands out no copy and the result lives only as long as the format passed in.
            EXPECT_EQ(wave, &c.format.WaveFormatEx) << c.what;
        }
    }
    // Both descriptors went to their ports; a third request finds none.
    PMINIPORTWAVECYCLIC miniport = nullptr;
    ASSERT_EQ(Ext()->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&miniport)), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_DEVICE_CONFIGURATION_ERROR);
    miniport->Release();
}

// The render pin offers only the rates the chip plays: the first chip
// revision has no 192 kHz, and its 192 kHz range stops at 96 kHz.
struct ChipRates {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ between the rows.
    const char* Name;
    UCHAR Revision;
    std::vector<ULONG> Rates;  // the highest rate of each render range
};

// Adds the parameter to the digital fixture, so each chip revision runs as a test of its own with
// a freshly started board.
class DigitalChipTest : public DigitalTest, public ::testing::WithParamInterface<ChipRates> {};

TEST_P(DigitalChipTest, RenderRangesStopAtTheRatesTheChipPlays) {
    StartBoard(GetParam().Revision);
    // The vectors are compared element by element, so the order of the pin's ranges counts too.
    // The two revisions differ in the fourth entry alone, 192000 against 96000.
    EXPECT_EQ(MaximumRatesOfPin(Open(u"AB_Wave"), 0), GetParam().Rates);
}

INSTANTIATE_TEST_SUITE_P(ChipRevisions, DigitalChipTest,
                         ::testing::Values(ChipRates{"Revision15", 15, {44100, 48000, 96000, 192000, 48000, 48000}},
                                           ChipRates{"Revision12", 12, {44100, 48000, 96000, 96000, 48000, 48000}}),
                         [](const ::testing::TestParamInfo<ChipRates>& info) { return std::string(info.param.Name); });

TEST_F(DigitalTest, OneRenderStreamAtATimePlaysOnTheDigitalChannelAndTheMuteNodeMutesIt) {
    StartBoard();
    FileHandle wave = Open(u"AB_Wave");
    topology = Open(u"AB_Topology");
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = 0;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    const KSDATAFORMAT_WAVEFORMATEX format = Format(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 2, 16);
    FileHandle pin = 0;
    ASSERT_EQ(wdk::portcls::CreatePin(wave, &connect, &format.DataFormat, &pin), STATUS_SUCCESS);
    opened.push_back(pin);
    FileHandle second = 0;
    // The first pin is still open here. Any failure status will do, as the test fixes only that a
    // second render stream is refused.
    EXPECT_NE(wdk::portcls::CreatePin(wave, &connect, &format.DataFormat, &second), STATUS_SUCCESS);
    ULONG streams[3] = {};
    ASSERT_EQ(Ext()->GetStreamState(&streams[0], &streams[1], &streams[2]), STATUS_SUCCESS);
    // One stream is counted although two pins were asked for: the refused one has left no trace in
    // the count.
    EXPECT_EQ(streams[2], 1u);

    // Mute on both channels: the combined mute is set and persisted.
    ULONG on = 1;
    ULONG returned = 0;
    // A channel of MAXULONG addresses both channels with one request, which is why the left and
    // the right setting are both looked up afterwards.
    ASSERT_EQ(TopologyProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, MAXULONG, &on,
                               sizeof(on), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(Miniport()->CombinedMute(), 1u);
    ULONG stored = 0;
    EXPECT_TRUE(ReadSetting(WSTR("Ac3Mute1L"), &stored));
    EXPECT_EQ(stored, 1u);
    EXPECT_TRUE(ReadSetting(WSTR("Ac3Mute1R"), &stored));
    EXPECT_EQ(stored, 1u);
    BOOL muted = FALSE;
    // Reading channel 1 alone shows that the write to both channels reached each channel's own
    // state.
    ASSERT_EQ(TopologyProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, 1, &muted,
                               sizeof(muted), &returned),
              STATUS_SUCCESS);
    EXPECT_TRUE(muted);
    // The node has channels 0 and 1, so 2 is the first number past the end and must be refused.
    EXPECT_EQ(TopologyProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, 2, &on, sizeof(on),
                               &returned),
              STATUS_INVALID_PARAMETER);

    // The analog pair's digital output mode 0 mutes the digital pair; the
    // node mute cleared leaves that mute in force until mode 1.
    auto analog = static_cast<CAnalogMiniport*>(Context()->MiniportExts[PAIR_SLOT_ANALOG]);
    // The mode array is twelve bytes long, and just its first byte differs between the two modes
    // used here.
    const UCHAR modeOff[12] = {0};
    ASSERT_EQ(analog->ApplyDigitalOutputMode(modeOff, 0), STATUS_SUCCESS);
    ULONG off = 0;
    ASSERT_EQ(TopologyProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, MAXULONG, &off,
                               sizeof(off), &returned),
              STATUS_SUCCESS);
    // The combined mute joins two sources, the node and the output mode. The node is now clear and
    // the mode still mutes, so the result stays 1 until mode 1 is applied below.
    EXPECT_EQ(Miniport()->CombinedMute(), 1u);
    const UCHAR modePcm[12] = {1};
    ASSERT_EQ(analog->ApplyDigitalOutputMode(modePcm, 0), STATUS_SUCCESS);
    EXPECT_EQ(Miniport()->CombinedMute(), 0u);

    // A tenth of a second of 48 kHz stereo at 16 bits: 4800 frames of 4 bytes, 19200 bytes in all.
    std::vector<UCHAR> data(48000 / 10 * 4);
    for (size_t i = 0; i < data.size(); ++i) {
        // The first byte is 1, so the start of the data can be told from the silence before it.
        // Stepping by 7 runs through all 256 byte values before repeating, so a shifted or swapped
        // block shows up.
        data[i] = UCHAR(i * 7 + 1);
    }
    size_t written = 0;
    // Hands over as much as the pin takes and stops when it takes nothing. The count in written
    // lives outside the lambda, so each later call goes on where the last one ended.
    auto feed = [&] {
        while (written < data.size()) {
            const ULONG n = wdk::portcls::WritePinData(pin, data.data() + written, ULONG(data.size() - written));
            if (n == 0) {
                break;
            }
            written += n;
        }
    };
    // Data are queued before the pin runs, so that the stream has something to play from its first
    // moment.
    feed();
    KSPROPERTY state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    KSSTATE run = KSSTATE_RUN;
    ASSERT_EQ(wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &state, sizeof(state), &run, sizeof(run), &returned),
              STATUS_SUCCESS);
    // 100 steps of 2 ms are 200 ms, twice the length of the data. Feeding after each step refills
    // what has been played, and the surplus time lets the end of the data get out.
    for (int step = 0; step < 100; ++step) {
        wdk::clock::AdvanceMilliseconds(2);
        feed();
    }
    KSSTATE stop = KSSTATE_STOP;
    wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &state, sizeof(state), &stop, sizeof(stop), &returned);
    // Index 1 is the digital channel. Sound that had gone to the playback channel, index 0, would
    // not turn up here.
    const card::PlayedSignal played = card->Dma().TakePlayed(1);
    EXPECT_EQ(played.format.sampleRate, 48000u);
    // Skips the silence played ahead of the data. Zero bytes also occur inside the pattern, at
    // index 73 for example (73 * 7 + 1 = 512), so only the leading ones may be dropped.
    size_t start = 0;
    while (start < played.bytes.size() && played.bytes[start] == 0) {
        ++start;
    }
    // Must come before the comparison: std::equal reads data.size() bytes from start and would run
    // past the end of a shorter recording.
    ASSERT_GE(played.bytes.size() - start, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), played.bytes.begin() + ptrdiff_t(start)));
}

TEST_F(DigitalTest, AStoredModeOffMutesThePairFromTheStart) {
    // The digital pair registers after the analog one has loaded its mode.
    for (const auto& [mode, mute] : {std::pair<ULONG, ULONG>{0, 1}, {64, 0}}) {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, 0xA101));
        // The setting goes in after the card is added and before Start, as the mode is picked up
        // while the device starts.
        WriteSetting(WSTR("SpDigitalOut"), mode);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(Miniport()->CombinedMute(), mute) << mode;
        // Takes the machine down so that the second mode meets a fresh start. The test framework
        // calls TearDown once more after the loop, so it has to bear a call with nothing left
        // running.
        TearDown();
    }
}

TEST_F(DigitalTest, TheOpticalJackIsOnTheOutputPinOnly) {
    StartBoard();
    topology = Open(u"AB_Topology");
    UCHAR value[64] = {};
    ULONG returned = 0;
    // The instance is the pin number. Pin 0 has no jack to describe and the request is refused;
    // the same request for pin 1 succeeds below.
    EXPECT_EQ(TopologyProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, MAXULONG, 0, value,
                               sizeof(value), &returned),
              STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(TopologyProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, MAXULONG, 1, value,
                               sizeof(value), &returned),
              STATUS_SUCCESS);
    // An 8-byte KSMULTIPLE_ITEM plus one KSJACK_DESCRIPTION of 28 bytes, which is why the jack is
    // read from just behind the header.
    EXPECT_EQ(returned, 36u);
    auto header = reinterpret_cast<const KSMULTIPLE_ITEM*>(value);
    EXPECT_EQ(header->Count, 1u);
    auto jack = reinterpret_cast<const KSJACK_DESCRIPTION*>(header + 1);
    EXPECT_EQ(jack->ConnectionType, eConnTypeOptical);
    EXPECT_EQ(jack->GeoLocation, eGeoLocRear);
    EXPECT_EQ(jack->ChannelMapping, 0x3u);
    EXPECT_TRUE(jack->IsConnected);
    // 8 bytes hold the KSMULTIPLE_ITEM header but no item after it, so the request must fail and
    // not return a header alone.
    EXPECT_EQ(TopologyProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET, MAXULONG, 1, value,
                               8, &returned),
              STATUS_BUFFER_TOO_SMALL);
}

// ---------------------------------------------------------------- endpoint naming

TEST(EndpointPaths, MatchNeedsHardwareIdInstanceAndSubdeviceInOrder) {
    const PCWSTR hardware = WSTR("pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00");
    const PCWSTR instance = WSTR("00e0");
    // The rows after the first each spoil one part: the instance ends in 00e1, the subdevice is
    // aa_wave, or the instance text follows the hardware id directly with nothing in front of it.
    // An empty path must simply not match.
    struct Case {
        const char16_t* path;
        bool match;
    } cases[] = {
        {u"{2}.\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1a2b3c4d&0&00e0#{6994ad04}\\ab_wave", true},
        {u"{2}.\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1a2b3c4d&0&00e1#{6994ad04}\\ab_wave", false},
        {u"{2}.\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1a2b3c4d&0&00e0#{6994ad04}\\aa_wave", false},
        {u"{2}.\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#00e0#{6994ad04}\\ab_wave", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchEndpointPath(reinterpret_cast<PCWSTR>(c.path), hardware, instance, WSTR("ab_wave")),
                  c.match ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL)
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    }
}

// Adds what the endpoint tests need: a restart that leaves the registry as it is, and a lookup of
// an endpoint by its subdevice.
class DigitalNamingTest : public DigitalTest {
protected:
    // Removes the device and unloads the driver before adding a card with the same ids, so the
    // driver comes up anew and knows the earlier run only from what it stored. The old pointers
    // are cleared because their objects are gone.
    void Restart() {
        ASSERT_EQ(wdk::iomgr::RemoveDevice(pdo), STATUS_SUCCESS);
        pdo = nullptr;
        wdk::iomgr::UnloadDriver(driver);
        driver = nullptr;
        AddCard(Board(0x5E27, 0xA101));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    // Enumerates afresh on each call and takes the first endpoint whose path contains the
    // subdevice text, so it is of use only after the board has started.
    Endpoint EndpointOf(const char16_t* subdevice) {
        for (const Endpoint& endpoint : RenderEndpoints()) {
            if (endpoint.path.find(subdevice) != std::u16string::npos) {
                return endpoint;
            }
        }
        ADD_FAILURE() << "no endpoint";
        return {};
    }
};

TEST_F(DigitalNamingTest, TwoSecondsAfterStartTheJackNameIsWrittenOnceAndKept) {
    StartBoard();
    const Endpoint digital = EndpointOf(u"\\ab_wave");
    const Endpoint analog = EndpointOf(u"\\aa_wave");
    // Kept from before the two seconds are over, so that the later comparison shows whether the
    // driver touched the analog endpoint as well.
    const std::u16string analogName = ReadText(Properties(analog), u"{a45c254e-df1c-4efd-8020-67d146a850e0},2");

    // 1990 ms is just short of the two seconds and the next 20 ms carry the clock to 2010, so the
    // two checks together pin the delay down to that window.
    wdk::clock::AdvanceMilliseconds(1990);
    EXPECT_NE(ReadText(Properties(digital), u"{a45c254e-df1c-4efd-8020-67d146a850e0},2"), u"S/PDIF Pass-through Device")
        << "nothing before 2 s";
    wdk::clock::AdvanceMilliseconds(20);
    wdk::clock::RunPending();
    EXPECT_EQ(ReadText(Properties(digital), u"{a45c254e-df1c-4efd-8020-67d146a850e0},2"),
              u"S/PDIF Pass-through Device");
    ULONG done = 0;
    // The driver records in its own settings that the naming is done; this is what lets the next
    // start leave the endpoint alone.
    EXPECT_TRUE(ReadSetting(WSTR("DigitalChangeMMDevDone"), &done));
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(ReadText(Properties(analog), u"{a45c254e-df1c-4efd-8020-67d146a850e0},2"), analogName)
        << "another subdevice's endpoint is untouched";
    EXPECT_NE(ReadText(Properties(digital), u"{b3f8fa53-0004-438e-9003-51a46e139bfc},6"),
              u"Quorvel Lumeth Digital Output")
        << "mask 8 writes the jack name only";

    // The next start reads no mask; the name the driver wrote stays.
    WriteSetting(WSTR("DigitalJackName"), 0);
    Restart();
    // Well past the two seconds of the second start, so a renewed write would have happened by
    // now. The name found must be the one from the first run.
    wdk::clock::AdvanceMilliseconds(2100);
    wdk::clock::RunPending();
    EXPECT_EQ(ReadText(Properties(EndpointOf(u"\\ab_wave")), u"{a45c254e-df1c-4efd-8020-67d146a850e0},2"),
              u"S/PDIF Pass-through Device");
}

TEST_F(DigitalNamingTest, AMaskOfThreeWritesStateAndPortNameAtTheFirstIntersection) {
    InstallFirmwareFiles();
    AddCard(Board(0x5E27, 0xA101));
    // 3 is the sum of the bits 1 and 2, which cover the device state and the port name. The jack
    // name belongs to bit 8 and is left out.
    WriteSetting(WSTR("DigitalChangeMMDev"), 3);
    // The driver is expected to copy this stored number into the endpoint unchanged, so the same 4
    // is looked for after the intersection.
    ULONG state = 4;
    ASSERT_EQ(RegAccessDeviceSetting(fdo, REGACCESS_WRITE, nullptr, WSTR("DigitalDeviceState"), REG_DWORD, &state,
                                     sizeof(state)),
              STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const Endpoint digital = EndpointOf(u"\\ab_wave");
    std::vector<UCHAR> result;
    const KSDATARANGE_AUDIO pcm = Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 48000);
    // The clock has not been moved since the start, so it is the intersection itself that sets off
    // the writing here, not the two-second delay.
    ASSERT_EQ(Intersect(0, pcm, pcm, &result), STATUS_SUCCESS);
    // DeviceState lies on the endpoint's own key, while the names lie one level down under
    // Properties.
    EXPECT_EQ(ReadNumber(kRenderRoot + u"\\" + digital.id, u"DeviceState"), 4u);
    EXPECT_EQ(ReadText(Properties(digital), u"{b3f8fa53-0004-438e-9003-51a46e139bfc},6"),
              u"Quorvel Lumeth Digital Output");
    EXPECT_NE(ReadText(Properties(digital), u"{a45c254e-df1c-4efd-8020-67d146a850e0},2"),
              u"S/PDIF Pass-through Device");
}

TEST_F(DigitalNamingTest, BeforeWdmSixNothingIsScheduledOrWritten) {
    wdk::KernelVersion version = wdk::GetKernelVersion();
    // Version 5.1 has to be set before the board starts, since the driver decides during its start
    // whether to schedule the naming.
    version.major = 5;
    version.minor = 1;
    wdk::SetKernelVersion(version);
    StartBoard();
    wdk::clock::AdvanceMilliseconds(2100);
    wdk::clock::RunPending();
    ULONG done = 0;
    // The done setting must not even exist, which shows that the naming never ran, not merely that
    // it found nothing to change.
    EXPECT_FALSE(ReadSetting(WSTR("DigitalChangeMMDevDone"), &done));
}

}  // namespace
