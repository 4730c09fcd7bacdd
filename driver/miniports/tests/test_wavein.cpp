// The wave-in device: registered only when asked for, its capture source
// feeding sinks with the first two channels of what is pushed or with
// silence on the clock, fed by the engine's output stream, its stream's gain,
// mute, ring and recording, the volume node's range and the private set's
// shared handlers.
#include <cmath>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "analog.h"
#include "board_fixture.h"
#include "ks.h"
#include "pcm_format.h"
#include "rendercore.h"
#include "wavein.h"
#include "wdk/portcls_sim.h"

namespace {

using wdk::iomgr::FileHandle;

// Two client numbers stand for two processes, to show that the private set keeps their selections
// apart.
constexpr ULONG kClientA = 31;
constexpr ULONG kClientB = 32;
// One decibel in the 1/65536 dB steps of the KS volume property, so -6 dB is -393216.
constexpr LONG kDb = 65536;

// A sink that keeps what it is handed.
class RecordingSink : public ICaptureSink {
public:
    // Copies the bytes, so a test can look at them after the call has returned. One entry per call
    // is kept too, since tests check how the data was cut up.
    VOID OnData(PUCHAR Data, ULONG Bytes) override {
        deliveries.push_back(Bytes);
        bytes.insert(bytes.end(), Data, Data + Bytes);
    }
    // Keeps a copy of each announced format and accepts it; tests read the newest one with back().
    NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) override {
        formats.push_back(*Format);
        return STATUS_SUCCESS;
    }
    // Sums the delivery sizes and not the size of bytes, so a test that starts counting afresh
    // clears both lists.
    ULONG Total() const {
        ULONG total = 0;
        for (ULONG d : deliveries) {
            total += d;
        }
        return total;
    }
    std::vector<ULONG> deliveries;
    std::vector<UCHAR> bytes;
    std::vector<WAVEFORMATEX> formats;
};

// The byte rate is filled in afterwards because it depends on the block size. Six channels of 16
// bits at 48000 Hz give a block of 12 and 576000 bytes per second.
WAVEFORMATEX Pcm(ULONG rate, USHORT channels, USHORT bits) {
    WAVEFORMATEX format{WAVE_FORMAT_PCM, channels, rate, 0, USHORT(channels * bits / 8), bits, 0};
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// Builds the stereo PCM format handed to the capture pin. FormatSize covers the KSDATAFORMAT
// header and the WAVEFORMATEX behind it.
KSDATAFORMAT_WAVEFORMATEX CaptureFormat(ULONG rate, USHORT bits) {
    KSDATAFORMAT_WAVEFORMATEX wave{};
    wave.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    wave.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    wave.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wave.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    wave.WaveFormatEx = Pcm(rate, 2, bits);
    return wave;
}

class WaveInTest : public BoardTest {
protected:
    void TearDown() override {
        // Closes filters and pins that were left to the fixture before the base class takes the
        // card down. This also covers a test that an ASSERT ended early.
        for (FileHandle handle : opened) {
            wdk::iomgr::CloseFile(handle);
        }
        BoardTest::TearDown();
    }

    // The WaveInMiniport setting has to be written before Start, because the start decides whether
    // the pair is registered. The default revision is the one a plain CardConfig carries.
    void StartBoard(ULONG waveIn = 1, UCHAR chipRevision = card::CardConfig().RevisionCode) {
        InstallFirmwareFiles();
        card::CardConfig config = Board(0x5E27, 0xA101);
        config.RevisionCode = chipRevision;
        AddCard(config);
        WriteSetting(WSTR("WaveInMiniport"), waveIn);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    // Opens the interface anew on each call, so two clients can hold their own handles to the same
    // filter. Returns 0 if no interface has that reference string, which is how a test sees that
    // the pair is absent.
    FileHandle Open(const std::u16string& reference, ULONG client = kClientA) {
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == reference) {
                FileHandle handle = 0;
                EXPECT_EQ(wdk::iomgr::OpenFile(client, entry.path, &handle), STATUS_SUCCESS);
                opened.push_back(handle);
                return handle;
            }
        }
        return 0;
    }

    // Valid after a start with the setting at 1; with 0 the slot is null, and Source() would then
    // call through a null pointer.
    CWaveInMiniport* Miniport() { return static_cast<CWaveInMiniport*>(Context()->MiniportExts[PAIR_SLOT_WAVEIN]); }
    CWaveInCaptureSource* Source() { return static_cast<CWaveInCaptureSource*>(Miniport()->CaptureSource()); }
    // The analog miniport's mutex, which holds off the capture source's clock ticks while another
    // thread owns it.
    PKMUTEX AnalogMutex() { return static_cast<CAnalogMiniport*>(Context()->MiniportExts[PAIR_SLOT_ANALOG])->Mutex(); }

    // Sends a property to the filter itself when node is MAXULONG, and otherwise to that node and
    // channel with the topology flag added. A channel of MAXULONG becomes -1 in the request, which
    // the volume test uses to set left and right in one call.
    NTSTATUS Property(FileHandle handle, const GUID& set, ULONG id, ULONG flags, ULONG node, ULONG channel, PVOID value,
                      ULONG bytes, ULONG* returned = nullptr) {
        // A byte buffer, because the two request structures differ in size and the size sent must
        // match the one used.
        std::vector<UCHAR> request;
        if (node == MAXULONG) {
            KSPROPERTY property{set, id, flags};
            request.resize(sizeof(property));
            std::memcpy(request.data(), &property, sizeof(property));
        } else {
            KSNODEPROPERTY_AUDIO_CHANNEL property{};
            property.NodeProperty.Property = {set, id, flags | KSPROPERTY_TYPE_TOPOLOGY};
            property.NodeProperty.NodeId = node;
            property.Channel = LONG(channel);
            request.resize(sizeof(property));
            std::memcpy(request.data(), &property, sizeof(property));
        }
        ULONG got = 0;
        NTSTATUS status = wdk::iomgr::DeviceIoControl(handle, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
                                                      value, bytes, &got);
        if (returned != nullptr) {
            *returned = got;
        }
        return status;
    }

    std::vector<FileHandle> opened;
};

TEST_F(WaveInTest, ThePairExistsOnlyWhenAskedFor) {
    StartBoard(0);
    EXPECT_EQ(Context()->MiniportExts[PAIR_SLOT_WAVEIN], nullptr);
    EXPECT_EQ(Open(u"WI_Wave"), 0u);
}

// The capture pin's ranges stop at the highest rate the chip records: the
// first chip revision has no 192 kHz.
struct ChipCaptureRates {
    // Becomes the last part of the test's name, so it has to consist of letters, digits or
    // underscores.
    const char* Name;
    UCHAR Revision;
    ULONG HighestRate;
};

// Joins the wave-in fixture with gtest's parameter interface, so the same test body runs for each
// chip revision.
class WaveInChipTest : public WaveInTest, public ::testing::WithParamInterface<ChipCaptureRates> {};

TEST_P(WaveInChipTest, CaptureRangesStopAtTheRatesTheChipRecords) {
    StartBoard(1, GetParam().Revision);
    const ULONG highest = GetParam().HighestRate;
    // Pin 0 must report two ranges, both ending at the same rate.
    EXPECT_EQ(MaximumRatesOfPin(Open(u"WI_Wave"), 0), (std::vector<ULONG>{highest, highest}));
}

INSTANTIATE_TEST_SUITE_P(ChipRevisions, WaveInChipTest,
                         ::testing::Values(ChipCaptureRates{"Revision15", 15, 192000},
                                           ChipCaptureRates{"Revision12", 12, 96000}),
                         [](const ::testing::TestParamInfo<ChipCaptureRates>& info) {
                             return std::string(info.param.Name);
                         });

TEST_F(WaveInTest, TheSourceHandsSinksTwoChannelsOrSilenceOnTheClock) {
    StartBoard();
    ASSERT_NE(Source(), nullptr);
    RecordingSink sink;
    WAVEFORMATEX format{};
    // With no source yet, the returned format is tagged as such but still carries a rate and a
    // block size, which the silence needs for its pace.
    ASSERT_EQ(Source()->RegisterStream(&sink, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_NO_SOURCE);
    EXPECT_EQ(format.nSamplesPerSec, 48000u);
    EXPECT_EQ(format.nBlockAlign, 4);
    EXPECT_EQ(Source()->RegisterStream(&sink, &format), STATUS_INVALID_PARAMETER) << "twice";
    // Fills the remaining places. The vector has its full size from the beginning because the
    // source is given the elements' addresses, which must not move.
    std::vector<RecordingSink> others(CAPTURE_SOURCE_SINKS - 1);
    for (RecordingSink& other : others) {
        ASSERT_EQ(Source()->RegisterStream(&other, &format), STATUS_SUCCESS);
    }
    RecordingSink extra;
    EXPECT_EQ(Source()->RegisterStream(&extra, &format), STATUS_INVALID_PARAMETER) << "the 33rd";
    // Frees the places again and leaves one sink registered for the rest of the test.
    for (RecordingSink& other : others) {
        Source()->UnregisterStream(&other);
    }

    // Silence on the clock, every tick a whole number of frames; a tick held
    // off by the analog mutex delivers all the time it missed afterwards.
    ASSERT_EQ(Source()->StreamStarted(&sink), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(20);
    const ULONG first = sink.Total();
    // 48 frames of 4 bytes make 192 bytes per millisecond, so 20 ms should give 3840. The
    // tolerance of 768 bytes is 4 ms of sound.
    EXPECT_NEAR(double(first), 20 * 192.0, 2 * 384.0);
    for (ULONG bytes : sink.deliveries) {
        EXPECT_EQ(bytes % 4, 0u);
    }
    KeWaitForSingleObject(AnalogMutex(), Executive, KernelMode, FALSE, nullptr);
    // A kernel mutex can be taken again by the thread that owns it. The clock therefore runs on
    // another thread, where the ticks find the mutex held; join makes sure they are over before it
    // is released.
    std::thread([] { wdk::clock::AdvanceMilliseconds(50); }).join();
    KeReleaseMutex(AnalogMutex(), FALSE);
    EXPECT_EQ(sink.Total(), first) << "nothing while the mutex is held";
    wdk::clock::AdvanceMilliseconds(2);
    // 20, 50 and 2 ms make 72 ms, or 13824 bytes. If the missed 9600 bytes were reduced modulo
    // 8192, 1408 of them would remain and the total would be near 5632, far outside the tolerance.
    EXPECT_NEAR(double(sink.Total()), 72 * 192.0, 2 * 384.0) << "all 50 ms, not 9600 modulo 8192";

    // A source: the clock stops, pushes lose all but the first two channels.
    const WAVEFORMATEX six = Pcm(48000, 6, 16);
    ASSERT_EQ(Source()->SetSourceFormat(&six), STATUS_SUCCESS);
    // The sink must be told of the reduced format, not of the six channels: a block of 2 * 2 = 4
    // bytes and a byte rate to match.
    ASSERT_FALSE(sink.formats.empty());
    EXPECT_EQ(sink.formats.back().nChannels, 2);
    EXPECT_EQ(sink.formats.back().nBlockAlign, 4);
    EXPECT_EQ(sink.formats.back().nAvgBytesPerSec, 48000u * 4);
    // Forgets the silence received so far, so the totals below count pushed data alone.
    sink.bytes.clear();
    sink.deliveries.clear();
    // 100 frames of six samples are 1200 bytes; keeping two samples per frame leaves 400.
    std::vector<SHORT> frames(100 * 6);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i] = SHORT(i);
    }
    ASSERT_EQ(Source()->PushData(frames.data(), ULONG(frames.size() * 2)), STATUS_SUCCESS);
    ASSERT_EQ(sink.Total(), 400u);
    const auto* got = reinterpret_cast<const SHORT*>(sink.bytes.data());
    // Samples carry their own index, so the second frame starts with 6 and 7. Values of 2 and 3
    // would mean that channels were copied on without skipping the other four.
    EXPECT_EQ(got[2], 6);
    EXPECT_EQ(got[3], 7);
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(sink.Total(), 400u) << "no silence beside a source";

    // A push larger than the work buffer arrives whole, in pieces.
    sink.deliveries.clear();
    sink.bytes.clear();
    // 480000 bytes go in and 160000 must come out. The samples are all zero, since this part
    // checks sizes and not content.
    std::vector<SHORT> big(40000 * 6);
    ASSERT_EQ(Source()->PushData(big.data(), ULONG(big.size() * 2)), STATUS_SUCCESS);
    EXPECT_EQ(sink.Total(), 40000u * 4);
    for (ULONG bytes : sink.deliveries) {
        EXPECT_LE(bytes, ULONG(CAPTURE_WORK_BYTES));
    }

    // Sources without two channels or a block are refused.
    WAVEFORMATEX mono = Pcm(48000, 1, 16);
    EXPECT_EQ(Source()->SetSourceFormat(&mono), STATUS_INVALID_PARAMETER);
    WAVEFORMATEX noBlock = Pcm(48000, 2, 16);
    // Leaves the rest of the format valid, so the refusal can be put down to the block size.
    noBlock.nBlockAlign = 0;
    EXPECT_EQ(Source()->SetSourceFormat(&noBlock), STATUS_INVALID_PARAMETER);

    // Setting a source had already stopped the silence clock, so there is none to stop here. The
    // sink is still registered and has to be taken out before it goes out of scope.
    EXPECT_EQ(Source()->StreamStopped(&sink), STATUS_UNSUCCESSFUL) << "no clock ran beside the source";
    Source()->UnregisterStream(&sink);
}

// The engine's output stage as the output stream sees it: renders 16-bit
// frames whose samples count up, a chosen number of frames per block.
class CountingStage : public IFxAudioElement {
public:
    explicit CountingStage(USHORT Channels) : channels(Channels) {}
    // Answers any interface id with the stage itself.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = PVOID(static_cast<PFXAUDIOELEMENT>(this));
        return STATUS_SUCCESS;
    }
    // The stage lives on the test's stack, so the reference calls return a fixed 1 and nothing is
    // ever deleted by them.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Holds one reference on the current sink: the old one is released and the new one counted.
    // Passing null therefore gives up the output stream, which the test uses to end it.
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Sink) override {
        if (sink != nullptr) {
            sink->Release();
        }
        sink = Sink;
        if (sink != nullptr) {
            sink->AddRef();
        }
        return STATUS_SUCCESS;
    }
    // Writes sample by sample from *Position and leaves the new position there for the caller. The
    // position wraps at RingSize, so a block may end at the start of the ring: in 24576 bytes, the
    // sample at 24574 is followed by one at 0.
    STDMETHODIMP_(NTSTATUS) FillBlock(PUCHAR Ring, ULONG RingSize, PULONG Position) override {
        for (ULONG n = 0; n < framesPerBlock * channels; ++n) {
            const SHORT sample = SHORT(rendered++);
            std::memcpy(Ring + *Position, &sample, 2);
            *Position = (*Position + 2) % RingSize;
        }
        return STATUS_SUCCESS;
    }
    USHORT channels;
    // With six channels of 16 bits this makes 12000 bytes a block.
    ULONG framesPerBlock = 1000;
    // Counts samples, not frames, and runs on across blocks, so a lost or reordered span shows up
    // as a jump in the values.
    ULONG rendered = 0;
    IFxAudioSink* sink = nullptr;
};

// The analog engine's output stream feeds the wave-in device: its format is
// announced reduced to two channels, every span (also both halves of a
// wrapping ring, in order) reaches the sinks, and when the stream goes the
// sinks are told there is no source and silence runs on the clock again.
TEST_F(WaveInTest, WhatTheEnginePlaysReachesTheSinks) {
    StartBoard();
    RecordingSink sink;
    WAVEFORMATEX format{};
    ASSERT_EQ(Source()->RegisterStream(&sink, &format), STATUS_SUCCESS);
    ASSERT_EQ(Source()->StreamStarted(&sink), STATUS_SUCCESS);

    PRENDERHUB hub = nullptr;
    // The hub is asked for through the analog miniport and is a reference of its own, released at
    // the end of the test.
    ASSERT_EQ(Context()->MiniportExts[PAIR_SLOT_ANALOG]->QueryInterface(IID_IRenderHub, reinterpret_cast<PVOID*>(&hub)),
              STATUS_SUCCESS);
    CountingStage stage(6);
    WAVEFORMATEX six = Pcm(48000, 6, 16);
    IFxAudioSink* output = nullptr;
    // Creates the output stream between the stage and the ring. The sink hears of the new source
    // during this call, before anything has been written.
    ASSERT_EQ(hub->HandleEngineRequest(1, &output, &stage, &six), STATUS_SUCCESS);
    ASSERT_FALSE(sink.formats.empty());
    EXPECT_EQ(sink.formats.back().wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(sink.formats.back().nChannels, 2);
    EXPECT_EQ(sink.formats.back().nBlockAlign, 4);
    // Silence may have been delivered before the engine came, so counting starts again here.
    sink.bytes.clear();
    sink.deliveries.clear();

    // 24,576-byte ring: the third block of 12,000 bytes wraps.
    for (int block = 0; block < 3; ++block) {
        ASSERT_EQ(output->Write(), STATUS_SUCCESS);
    }
    // Two blocks fill 24000 bytes of the ring and leave 576, or 48 frames, which become 192 bytes
    // of stereo. The other 952 frames of the third block follow from the ring's start as 3808
    // bytes.
    EXPECT_EQ(sink.deliveries, (std::vector<ULONG>{4000, 4000, 576 * 4 / 12, 4000 - 576 * 4 / 12}));
    ASSERT_EQ(sink.Total(), 3u * 1000 * 4);
    const auto* got = reinterpret_cast<const SHORT*>(sink.bytes.data());
    // The stage numbers its samples, so stereo frame n must hold 6n and 6n + 1. The largest value
    // is 17995, which still fits in a SHORT.
    for (ULONG frame = 0; frame < 3000; ++frame) {
        ASSERT_EQ(got[2 * frame], SHORT(frame * 6)) << frame;
        ASSERT_EQ(got[2 * frame + 1], SHORT(frame * 6 + 1)) << frame;
    }
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(sink.Total(), 3u * 1000 * 4) << "no silence beside the engine";

    stage.SetSink(nullptr);  // the graph drops its output stream
    EXPECT_EQ(sink.formats.back().wFormatTag, WAVE_FORMAT_NO_SOURCE);
    EXPECT_EQ(sink.formats.back().nChannels, 2);
    // The sink was started before the engine arrived and is not started again; the clock has to
    // resume for it without a new StreamStarted.
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_GT(sink.Total(), 3u * 1000 * 4) << "silence again";
    hub->Release();
    Source()->UnregisterStream(&sink);
}

// One capture stream at a time, its ring sized by its format; what the
// source is handed reaches the ring through gain and mute.
TEST_F(WaveInTest, TheRingNeverClaimsMoreThanItsAllocation) {
    StartBoard();
    KSDATAFORMAT_WAVEFORMATEX format = CaptureFormat(48000, 16);
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL channel = nullptr;
    PSERVICEGROUP group = nullptr;
    // Calls the miniport directly instead of creating a pin, because the DMA channel it returns is
    // what this test examines.
    ASSERT_EQ(Miniport()->NewStream(&stream, nullptr, NonPagedPool, 0, TRUE, &format.DataFormat, &channel, &group),
              STATUS_SUCCESS);
    const ULONG allocated = channel->AllocatedBufferSize();
    ASSERT_NE(allocated, 0u);
    EXPECT_EQ(channel->MaximumBufferSize(), allocated);
    // A smaller size is taken as given; the allocation is just the upper limit.
    channel->SetBufferSize(allocated / 2);
    EXPECT_EQ(channel->BufferSize(), allocated / 2);
    // The port's copies and positions would run past the ring.
    channel->SetBufferSize(allocated * 2);
    // Asking for twice the allocation must end at the allocation and not keep the earlier half
    // size.
    EXPECT_EQ(channel->BufferSize(), allocated);
    // NewStream handed out three separate references, and each is given back.
    channel->Release();
    stream->Release();
    group->Release();
}

TEST_F(WaveInTest, TheStreamRecordsThroughGainAndMute) {
    StartBoard();
    FileHandle wave = Open(u"WI_Wave");
    FileHandle topology = Open(u"WI_Topology");
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    // Pin 0 is the capture pin, and this connection request is reused for every pin the test
    // creates.
    connect.PinId = 0;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    struct RingCase {
        ULONG rate;
        USHORT bits;
    } rings[] = {{48000, 16}, {96000, 24}, {192000, 24}};
    // Goes through formats of different byte rates, because the ring is sized anew for the format
    // of each stream.
    for (const RingCase& c : rings) {
        const KSDATAFORMAT_WAVEFORMATEX format = CaptureFormat(c.rate, c.bits);
        FileHandle pin = 0;
        ASSERT_EQ(wdk::portcls::CreatePin(wave, &connect, &format.DataFormat, &pin), STATUS_SUCCESS) << c.rate;
        FileHandle second = 0;
        // The first pin is still open, so a second one must be refused even with the same format.
        EXPECT_NE(wdk::portcls::CreatePin(wave, &connect, &format.DataFormat, &second), STATUS_SUCCESS);
        ULONG state[3] = {};
        Miniport()->GetStreamState(&state[0], &state[1], &state[2]);
        EXPECT_EQ(state[1], 1u);
        // Closed here and not left to TearDown, since the next round could not create its pin
        // otherwise.
        wdk::iomgr::CloseFile(pin);
    }

    // Left at -6 dB, right muted.
    LONG level = -6 * kDb;
    ASSERT_EQ(Property(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 0, &level,
                       sizeof(level)),
              STATUS_SUCCESS);
    ULONG on = 1;
    ASSERT_EQ(Property(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 1, 1, &on, sizeof(on)),
              STATUS_SUCCESS);
    const KSDATAFORMAT_WAVEFORMATEX format = CaptureFormat(48000, 16);
    FileHandle pin = 0;
    ASSERT_EQ(wdk::portcls::CreatePin(wave, &connect, &format.DataFormat, &pin), STATUS_SUCCESS);
    // Handed to the fixture so that it is closed even if one of the checks below ends the test.
    opened.push_back(pin);
    KSPROPERTY stateProperty{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    KSSTATE run = KSSTATE_RUN;
    ULONG returned = 0;
    // The pin has to be running before data is pushed, or the pushed frames would not be recorded.
    ASSERT_EQ(wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &stateProperty, sizeof(stateProperty), &run,
                                          sizeof(run), &returned),
              STATUS_SUCCESS);
    const WAVEFORMATEX stereo = Pcm(48000, 2, 16);
    ASSERT_EQ(Source()->SetSourceFormat(&stereo), STATUS_SUCCESS);
    std::vector<SHORT> data(480 * 2);
    for (size_t i = 0; i < data.size(); ++i) {
        // The values climb by 37 and pass 32767 at index 859, where the cast makes them negative,
        // so the gain is tried on both signs.
        data[i] = SHORT(1000 + i * 37);
    }
    ASSERT_EQ(Source()->PushData(data.data(), ULONG(data.size() * 2)), STATUS_SUCCESS);
    std::vector<SHORT> recorded(data.size());
    ULONG got = wdk::portcls::ReadPinData(pin, recorded.data(), ULONG(recorded.size() * 2));
    // The read must return as many bytes as were pushed, so no frame is lost or added on the way
    // through the ring.
    ASSERT_EQ(got, recorded.size() * 2);
    const float gain = DbToLinearFloat(-6 * kDb);
    for (size_t frame = 0; frame < 480; ++frame) {
        // The expected value is cut toward zero, as the cast does: the first left sample, 1000,
        // times about 0.501 gives 501. A stream that rounded would fail on some frames.
        ASSERT_EQ(recorded[frame * 2], SHORT(data[frame * 2] * gain)) << frame;
        ASSERT_EQ(recorded[frame * 2 + 1], 0) << frame;
    }
    // Stops the stream before TearDown closes the pin.
    KSSTATE stop = KSSTATE_STOP;
    wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &stateProperty, sizeof(stateProperty), &stop, sizeof(stop),
                                &returned);
}

TEST_F(WaveInTest, VolumeIsClampedAndPersistedAndMuteReachesTheStreamsPair) {
    StartBoard();
    FileHandle topology = Open(u"WI_Topology");
    // Lies below the range on purpose. The request names channel MAXULONG, so both the left and
    // the right setting must hold the lower limit of -45 dB.
    LONG level = -60 * kDb;
    ASSERT_EQ(Property(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, MAXULONG,
                       &level, sizeof(level)),
              STATUS_SUCCESS);
    LONG stored = 0;
    EXPECT_TRUE(ReadSetting(WSTR("InputLineInVol3L"), &stored));
    EXPECT_EQ(stored, -45 * kDb);
    EXPECT_TRUE(ReadSetting(WSTR("InputLineInVol3R"), &stored));
    EXPECT_EQ(stored, -45 * kDb);
    // The stream multiplies by a linear factor, so the clamped level must arrive as 10^(-45/20),
    // about 0.0056.
    EXPECT_NEAR(Miniport()->Gain()[0], std::pow(10.0, -45.0 / 20), 1e-4);
    // Lies above the range; the read below must give 0 dB, the upper limit.
    level = 3 * kDb;
    ASSERT_EQ(Property(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 1, &level,
                       sizeof(level)),
              STATUS_SUCCESS);
    // Preset to a value other than 0, because 0 is the answer expected from the get.
    LONG read = -1;
    ASSERT_EQ(Property(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, 1, &read,
                       sizeof(read)),
              STATUS_SUCCESS);
    EXPECT_EQ(read, 0);
    // Eight bytes are refused as well: the level has to be a single LONG.
    LONGLONG wide = 0;
    EXPECT_EQ(Property(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 0, &wide,
                       sizeof(wide)),
              STATUS_INVALID_PARAMETER);

    ULONG on = 1;
    ASSERT_EQ(Property(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 1, 1, &on, sizeof(on)),
              STATUS_SUCCESS);
    // The mute was set on channel 1 alone, and channel 0 must not follow it.
    EXPECT_EQ(Miniport()->Mute()[0], 0u);
    EXPECT_EQ(Miniport()->Mute()[1], 1u);
}

TEST_F(WaveInTest, ThePrivateSetAnswersPerProcess) {
    StartBoard();
    // Both handles lead to the same filter; what differs is the client, and the private set must
    // keep its selections by that.
    FileHandle a = Open(u"WI_Topology", kClientA);
    FileHandle b = Open(u"WI_Topology", kClientB);
    // Laid out as four 16-bit words followed by a 32-bit value at offset 8.
    UCHAR info[12] = {};
    ULONG returned = 0;
    ASSERT_EQ(Property(a, KSPROPSETID_LxWaveIn, 1, KSPROPERTY_TYPE_GET, MAXULONG, 0, info, sizeof(info), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 12u);
    const USHORT expected[4] = {0x1B00, 0x3333, 0x1B00, 0x3333};
    EXPECT_EQ(std::memcmp(info, expected, 8), 0);
    ULONG chip = 0;
    std::memcpy(&chip, info + 8, 4);
    // This is decimal 3333, unlike the hexadecimal 0x3333 among the words before it.
    EXPECT_EQ(chip, 3333u);
    // Eight bytes would hold the four words but not the value behind them, and the request is
    // refused, not cut short.
    EXPECT_EQ(Property(a, KSPROPSETID_LxWaveIn, 1, KSPROPERTY_TYPE_GET, MAXULONG, 0, info, 8),
              STATUS_INVALID_PARAMETER);
    UCHAR node[32] = {};
    EXPECT_EQ(Property(a, KSPROPSETID_LxWaveIn, 29, KSPROPERTY_TYPE_GET, MAXULONG, 0, node, sizeof(node)),
              STATUS_INVALID_PARAMETER);

    // Version selectors: each process its own.
    UCHAR version[68] = {};
    ULONG selector = 10;
    std::memcpy(version, &selector, 4);
    ASSERT_EQ(Property(a, KSPROPSETID_LxWaveIn, 48, KSPROPERTY_TYPE_SET, MAXULONG, 0, version, sizeof(version)),
              STATUS_SUCCESS);
    // The second process makes its choice between the first one's set and get, so a selector
    // shared by both would spoil the text read next.
    selector = 3;
    std::memcpy(version, &selector, 4);
    ASSERT_EQ(Property(b, KSPROPSETID_LxWaveIn, 48, KSPROPERTY_TYPE_SET, MAXULONG, 0, version, sizeof(version)),
              STATUS_SUCCESS);
    ASSERT_EQ(
        Property(a, KSPROPSETID_LxWaveIn, 48, KSPROPERTY_TYPE_GET, MAXULONG, 0, version, sizeof(version), &returned),
        STATUS_SUCCESS);
    EXPECT_EQ(returned, 68u);
    EXPECT_STREQ(reinterpret_cast<const char*>(version + 4), "Quorvel Audio WDM Driver");
    // The set above accepted this selector; the refusal comes with the get.
    EXPECT_EQ(Property(b, KSPROPSETID_LxWaveIn, 48, KSPROPERTY_TYPE_GET, MAXULONG, 0, version, sizeof(version)),
              STATUS_INVALID_PARAMETER)
        << "selector 3 needs a feature this pair has not";

    // Named values: one selection per process serves both ids.
    UCHAR record[260] = {};
    std::strcpy(reinterpret_cast<char*>(record), "Volume");
    ULONG value = 5;
    std::memcpy(record + 256, &value, 4);
    // Setting a record stores the value and also selects its name for this process.
    ASSERT_EQ(Property(a, KSPROPSETID_LxWaveIn, 106, KSPROPERTY_TYPE_SET, MAXULONG, 0, record, sizeof(record)),
              STATUS_SUCCESS);
    UCHAR readBack[260] = {};
    // The buffer sent is empty, so the 5 that comes back must have been found through the name
    // selected under the other id.
    ASSERT_EQ(
        Property(a, KSPROPSETID_LxWaveIn, 37, KSPROPERTY_TYPE_GET, MAXULONG, 0, readBack, sizeof(readBack), &returned),
        STATUS_SUCCESS);
    std::memcpy(&value, readBack + 256, 4);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(Property(b, KSPROPSETID_LxWaveIn, 106, KSPROPERTY_TYPE_GET, MAXULONG, 0, readBack, sizeof(readBack)),
              STATUS_INVALID_PARAMETER)
        << "the other process selected nothing";
    // A record without a name is refused.
    UCHAR empty[260] = {};
    EXPECT_EQ(Property(a, KSPROPSETID_LxWaveIn, 37, KSPROPERTY_TYPE_SET, MAXULONG, 0, empty, sizeof(empty)),
              STATUS_INVALID_PARAMETER);
    UCHAR longName[260] = {};
    // 255 characters leave the last byte of the name field as its terminator, which makes this the
    // longest name accepted.
    std::memset(longName, 'a', 255);
    EXPECT_EQ(Property(a, KSPROPSETID_LxWaveIn, 106, KSPROPERTY_TYPE_SET, MAXULONG, 0, longName, sizeof(longName)),
              STATUS_SUCCESS);
    // With 256 characters the name field has no terminator left, and the text would run on into
    // the value.
    std::memset(longName, 'a', 256);
    EXPECT_EQ(Property(a, KSPROPSETID_LxWaveIn, 106, KSPROPERTY_TYPE_SET, MAXULONG, 0, longName, sizeof(longName)),
              STATUS_INVALID_PARAMETER);
}

}  // namespace

namespace {

// The two node handlers the converter and analog wave filters share read
// and write one u32: shorter values are refused before they are touched.
TEST(SharedNodeHandlers, CpuResourcesAndSpeakerConfigNeedFourBytes) {
    // The handler entry is null because the test calls the handlers itself and uses the items for
    // their set, id and flags.
    const PCPROPERTY_ITEM cpu = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET, nullptr};
    const PCPROPERTY_ITEM config = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET,
                                    nullptr};
    // Shared by all the cases, so the configuration stored by the successful set is still there in
    // the cases after it.
    LX_SHARED_STATE state{};
    ULONG value = 0xCCCCCCCC;
    // Each row changes one thing against the accepted request: the size, the node or the verb.
    struct Case {
        const PCPROPERTY_ITEM* item;
        ULONG verb;
        ULONG node;
        ULONG size;
        NTSTATUS status;
    } cases[] = {
        {&cpu, KSPROPERTY_TYPE_GET, 0, 4, STATUS_SUCCESS},
        {&cpu, KSPROPERTY_TYPE_GET, 0, 3, STATUS_INVALID_PARAMETER},
        {&cpu, KSPROPERTY_TYPE_GET, MAXULONG, 4, STATUS_INVALID_PARAMETER},
        {&cpu, KSPROPERTY_TYPE_SET, 0, 4, STATUS_INVALID_PARAMETER},
        {&config, KSPROPERTY_TYPE_SET, 0, 4, STATUS_SUCCESS},
        {&config, KSPROPERTY_TYPE_SET, 0, 2, STATUS_INVALID_PARAMETER},
        {&config, KSPROPERTY_TYPE_GET, 0, 4, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Set again for every case, because a successful CPU query overwrites it with 0.
        value = 0x3F;
        PCPROPERTY_REQUEST request{};
        request.Node = c.node;
        request.PropertyItem = c.item;
        request.Verb = c.verb;
        request.ValueSize = c.size;
        request.Value = &value;
        // The handlers differ in signature: the speaker configuration is written into the shared
        // state, while the CPU query needs nothing beside the request.
        const NTSTATUS status =
            c.item == &cpu ? LxCpuResourcesHandler(&request) : LxSpeakerConfigHandler(&request, &state);
        EXPECT_EQ(status, c.status) << c.item->Id << " size " << c.size;
        if (c.item == &cpu) {
            // A refused request must leave the caller's value at 0x3F; an accepted one reports 0.
            EXPECT_EQ(value, NT_SUCCESS(status) ? 0u : 0x3Fu);
        } else {
            EXPECT_EQ(state.ChannelConfig, NT_SUCCESS(status) ? 0x3Fu : state.ChannelConfig);
        }
    }
}

}  // namespace
