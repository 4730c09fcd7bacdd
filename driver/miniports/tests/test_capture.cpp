// The analog capture pin on the simulated card: the router pulls what the
// chip records into its ring and the capture stream converts it into the
// pin's format; one capture pin at a time, 32 router clients at most, the
// largest block a stream converts at once, and positions outside RUN.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "analog.h"
#include "board_fixture.h"
#include "ks.h"
#include "pcm_format.h"
#include "pooltag.h"
#include "wdk/portcls_sim.h"

namespace {

using wdk::iomgr::FileHandle;

// A client of the router that keeps what it is handed.
class Collector : public ICaptureSink {
public:
    // Appends, so a test that wants only what comes after some point has to clear the bytes or
    // remember their size.
    VOID OnData(PUCHAR Data, ULONG Bytes) override { bytes.insert(bytes.end(), Data, Data + Bytes); }
    NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) override {
        ++changes;
        return STATUS_SUCCESS;
    }
    std::vector<UCHAR> bytes;
    int changes = 0;
};

class CaptureTest : public BoardTest {
protected:
    // Pins are closed before the filter they were opened on. A test that closes a pin itself has
    // to take it out of the list, or it would be closed twice.
    void TearDown() override {
        for (FileHandle pin : pins) {
            wdk::iomgr::CloseFile(pin);
        }
        if (filter != 0) {
            wdk::iomgr::CloseFile(filter);
        }
        BoardTest::TearDown();
    }

    void StartBoard(USHORT subsystem) {
        InstallFirmwareFiles();
        StartCard(Board(0x5E27, subsystem));
        // Selecting the start's recording source arms the recording anti-pop,
        // whose 600 ms record silence: the cases record after it.
        wdk::clock::AdvanceMilliseconds(600);
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Wave") {
                ASSERT_EQ(wdk::iomgr::OpenFile(1, entry.path, &filter), STATUS_SUCCESS);
            }
        }
    }

    // Looks for the pin that sends data out of the filter and that a client can connect to. Ids
    // the filter refuses are skipped, and MAXULONG comes back when none of the first eight fits.
    ULONG CapturePin() {
        for (ULONG id = 0; id < 8; ++id) {
            KSP_PIN request{};
            request.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET};
            request.PinId = id;
            KSPIN_DATAFLOW flow{};
            ULONG returned = 0;
            if (NT_SUCCESS(wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &flow,
                                                       sizeof(flow), &returned)) &&
                flow == KSPIN_DATAFLOW_OUT) {
                KSP_PIN category = request;
                category.Property.Id = KSPROPERTY_PIN_COMMUNICATION;
                KSPIN_COMMUNICATION communication{};
                // The status is not needed: a failed query leaves the value at zero, which is
                // KSPIN_COMMUNICATION_NONE, and the pin is passed over.
                wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &category, sizeof(category), &communication,
                                            sizeof(communication), &returned);
                if (communication != KSPIN_COMMUNICATION_NONE) {
                    return id;
                }
            }
        }
        return MAXULONG;
    }

    // Asks for a standard streaming connection; the interface and medium ids stay at zero from the
    // initialiser. Only a pin that opened is put on the list for TearDown, and the status goes
    // back so that tests can expect a refusal.
    NTSTATUS OpenCapture(const KSDATAFORMAT_WAVEFORMATEX& format, FileHandle* pin) {
        KSPIN_CONNECT connect{};
        connect.Interface.Set = KSINTERFACESETID_Standard;
        connect.Medium.Set = KSMEDIUMSETID_Standard;
        connect.PinId = CapturePin();
        connect.Priority = {KSPRIORITY_NORMAL, 1};
        const NTSTATUS status = wdk::portcls::CreatePin(filter, &connect, &format.DataFormat, pin);
        if (NT_SUCCESS(status)) {
            pins.push_back(*pin);
        }
        return status;
    }

    // Sends the state as a client would, through the connection property of the pin, and returns
    // what the driver answers.
    NTSTATUS SetState(FileHandle pin, KSSTATE state) {
        KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ULONG returned = 0;
        return wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &state, sizeof(state),
                                           &returned);
    }

    // The default recording source records through capture channel 6.
    void SetTone() { ASSERT_TRUE(card->Dma().SetTone(6, 1000.0, 0.5)); }

    CAnalogMiniport* Miniport() { return static_cast<CAnalogMiniport*>(Context()->MiniportExts[PAIR_SLOT_ANALOG]); }
    // The query takes a reference, so each caller has to release the router it gets.
    PCAPTUREROUTER Router() {
        PCAPTUREROUTER router = nullptr;
        EXPECT_EQ(Miniport()->NonDelegatingQueryInterface(IID_ICaptureRouter, reinterpret_cast<PVOID*>(&router)),
                  STATUS_SUCCESS);
        return router;
    }

    FileHandle filter = 0;
    std::vector<FileHandle> pins;
};

TEST_F(CaptureTest, APinRecordsTheChipsSourceAtItsOwnRate) {
    StartBoard(0xA104);
    SetTone();
    for (ULONG rate : {48000u, 44100u}) {
        FileHandle pin = 0;
        ASSERT_EQ(OpenCapture(PcmFormat(rate, 2, 16), &pin), STATUS_SUCCESS) << rate;
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<SHORT> recorded;
        // The 200 ms are read in steps of 2 ms, so the pin's buffer is emptied long before it
        // could fill. A step at 48000 Hz is 384 bytes, well within the block.
        for (int step = 0; step < 100; ++step) {
            wdk::clock::AdvanceMilliseconds(2);
            SHORT block[4096];
            const ULONG got = wdk::portcls::ReadPinData(pin, block, sizeof(block));
            // The read counts bytes and the vector holds 16-bit samples, hence the half.
            recorded.insert(recorded.end(), block, block + got / 2);
        }
        ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        // 200 ms at the pin's rate, give or take the last tick's buffer.
        EXPECT_GE(recorded.size(), size_t(rate / 5 * 2 * 8 / 10)) << rate;
        SHORT peak = 0;
        for (SHORT sample : recorded) {
            peak = std::max<SHORT>(peak, SHORT(std::abs(sample)));
        }
        // The tone has half of full scale, a peak near 16384, so the limit leaves ample room for
        // the way through the converter.
        EXPECT_GT(peak, 8000) << "the tone reaches the pin at " << rate;
        // Only one capture pin may be open, so this one has to close before the next rate opens
        // its own.
        wdk::iomgr::CloseFile(pin);
        pins.pop_back();
    }
}

// The recording is the source as the chip delivers it (24 bits in 32-bit
// words), through the router's level at 0 dB and the stream's converter run
// here on the same data, sample for sample.
TEST_F(CaptureTest, TheRecordingIsTheSourceThroughTheConverterRunOffline) {
    StartBoard(0xA104);
    // One second of stereo noise from a fixed seed, the same on each run. It is far more than the
    // 200 ms the pin records.
    std::vector<INT32> noise(48000 * 2);
    ULONG seed = 12345;
    for (INT32& sample : noise) {
        seed = seed * 1103515245 + 12345;
        sample = INT32(seed & 0xFFFFFF00u) / 4;  // about -12 dB
    }
    for (ULONG rate : {48000u, 44100u}) {
        // Set again for each rate, so that every recording starts at the first sample of the
        // noise.
        ASSERT_TRUE(card->Dma().SetSamples(6, noise, 2, false));
        FileHandle pin = 0;
        ASSERT_EQ(OpenCapture(PcmFormat(rate, 2, 16), &pin), STATUS_SUCCESS);
        // The router answers its format to any client.
        PCAPTUREROUTER router = Router();
        // This client is registered only to have its zeroed format filled in with the one the
        // router delivers, and it leaves before anything runs.
        Collector probe;
        WAVEFORMATEX delivered{};
        ASSERT_EQ(router->RegisterStream(&probe, &delivered), STATUS_SUCCESS);
        router->UnregisterStream(&probe);
        router->Release();
        // The offline converter below is fed 32-bit words, so the comparison makes sense only if
        // the router delivers them as well.
        ASSERT_EQ(delivered.wBitsPerSample, 32);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<UCHAR> recorded;
        for (int step = 0; step < 100; ++step) {
            wdk::clock::AdvanceMilliseconds(2);
            UCHAR block[8192];
            const ULONG got = wdk::portcls::ReadPinData(pin, block, sizeof(block));
            recorded.insert(recorded.end(), block, block + got);
        }
        ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        wdk::iomgr::CloseFile(pin);
        pins.pop_back();

        // The router's data: 24 significant bits in 32-bit words.
        std::vector<INT32> source(noise.size());
        for (size_t i = 0; i < noise.size(); ++i) {
            // Dividing by 4 brought bits back into the low byte, so they are masked once more:
            // 0x100 became 0x40, which is below the 24 bits and turns into 0 here.
            source[i] = INT32(ULONG(noise[i]) & 0xFFFFFF00u);
        }
        // One second of output is at most about 192000 bytes, so a ring of 1 MiB does not wrap.
        // The output lies in order from the start and WritePos is its length.
        std::vector<UCHAR> ring(1 << 20);
        SRC_OUTPUT_RING output = {ring.data(), LONG(ring.size()), 0, {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16}};
        PFXSTAGE converter = nullptr;
        ASSERT_EQ(CreateSampleRateConverter(&converter, nullptr), STATUS_SUCCESS);
        const ULONG from = delivered.nSamplesPerSec;
        // The input side has the router's rate and 8 bytes a frame, two channels of 32 bits; the
        // output side is the format the pin was opened with.
        SRC_FORMAT_RECORD record = {&output, {WAVE_FORMAT_PCM, 2, from, from * 8, 8, 32}};
        ASSERT_EQ(converter->SetFormat(&record, sizeof(record)), STATUS_SUCCESS);
        // The 48000 frames divide into 100 blocks of 480 with no rest. The recording need not have
        // been converted in such blocks, so the comparison relies on the converter giving the same
        // output however its input is split.
        for (size_t frame = 0; frame < source.size() / 2; frame += 480) {
            converter->Process(&source[frame * 2], 480);
        }
        converter->Release();
        // 80 percent of 200 ms at 4 bytes a frame: 30720 bytes at 48000 Hz. Without this an empty
        // recording would pass the comparison.
        ASSERT_GE(recorded.size(), size_t(rate / 5 * 4 * 8 / 10)) << rate;
        // Keeps the comparison within what the offline run wrote. The recording is shorter than
        // the noise, so only the first part of the ring is compared.
        ASSERT_LE(recorded.size(), size_t(output.WritePos)) << rate;
        EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), ring.begin())) << rate;
    }
}

TEST_F(CaptureTest, OneCapturePinAtATimeAndThirtyTwoRouterClients) {
    StartBoard(0xA104);
    FileHandle first = 0;
    FileHandle second = 0;
    ASSERT_EQ(OpenCapture(PcmFormat(48000, 2, 16), &first), STATUS_SUCCESS);
    EXPECT_NE(OpenCapture(PcmFormat(48000, 2, 16), &second), STATUS_SUCCESS);
    // Refused formats never reach the router.
    EXPECT_NE(OpenCapture(PcmFormat(32000, 2, 16), &second), STATUS_SUCCESS);
    EXPECT_NE(OpenCapture(PcmFormat(48000, 6, 16), &second), STATUS_SUCCESS);

    // The pin holds one of slots 1-31: 30 more clients fit there, an
    // all-zero record takes slot 0, and the 33rd client is refused.
    PCAPTUREROUTER router = Router();
    std::vector<Collector> clients(33);
    for (size_t i = 0; i < clients.size(); ++i) {
        // Built anew on each pass, because registering writes the router's own format into the
        // record.
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        if (i >= 31) {
            format = {};
        }
        // Clients 0 to 29 fill the slots the pin left, so client 30 is refused. Client 31 has the
        // all-zero record and gets slot 0, and client 32 finds that taken as well.
        const bool fits = i < 30 || i == 31;
        EXPECT_EQ(router->RegisterStream(&clients[i], &format), fits ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES)
            << i;
    }
    // The two clients that were refused are unregistered too, so the result is not checked here;
    // the line after the loop shows that a client no longer registered is refused.
    for (Collector& client : clients) {
        router->UnregisterStream(&client);
    }
    EXPECT_EQ(router->UnregisterStream(&clients[0]), STATUS_UNSUCCESSFUL);
    router->Release();

    // After the first closes, a new capture pin opens.
    wdk::iomgr::CloseFile(first);
    // The first pin is closed already, so it has to leave the list before TearDown walks it.
    pins.erase(pins.begin());
    EXPECT_EQ(OpenCapture(PcmFormat(48000, 2, 16), &second), STATUS_SUCCESS);
}

TEST_F(CaptureTest, WithoutATimerSlotTheRouterDoesNotRunAndThePinStaysStopped) {
    StartBoard(0xA104);
    ITimerPeriodic* timer = nullptr;
    ASSERT_EQ(Context()->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&timer)),
              STATUS_SUCCESS);
    // The callback does nothing: it is there to occupy a slot.
    TIMER_CALLBACK_RECORD record{0, nullptr, [](PVOID, PVOID, ULONG) {}};
    std::vector<ULONG> slots;
    ULONG slot = 0;
    // Takes slots until none is left, however many the timer has, and remembers them so they can
    // be given back.
    while (NT_SUCCESS(timer->AddCallback(&record, &slot))) {
        slots.push_back(slot);
    }
    FileHandle pin = 0;
    // Opening needs no timer slot; only the change to RUN does.
    ASSERT_EQ(OpenCapture(PcmFormat(48000, 2, 16), &pin), STATUS_SUCCESS);
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    // A start that fails must not leave the recording channel running behind a stopped pin.
    EXPECT_FALSE(card->Dma().Channel(6)->IsRunning());
    // One free slot is enough for the same pin to run, so the failed attempt left nothing behind
    // that blocks a second.
    ASSERT_EQ(timer->RemoveCallback(slots.back()), STATUS_SUCCESS);
    slots.pop_back();
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(card->Dma().Channel(6)->IsRunning());
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    for (ULONG taken : slots) {
        timer->RemoveCallback(taken);
    }
    timer->Release();
}

TEST_F(CaptureTest, ThePrimaryClientAloneHearsTheDataAndAHeldMiniportDelaysNothing) {
    StartBoard(0xA104);
    SetTone();
    PCAPTUREROUTER router = Router();
    PCAPTURECONTROL control = nullptr;
    ASSERT_EQ(router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&control)), STATUS_SUCCESS);
    Collector plain;
    Collector primary;
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    ASSERT_EQ(router->RegisterStream(&plain, &format), STATUS_SUCCESS);
    // Registering alone does not start the recording; the router runs once a client says it has
    // started.
    ASSERT_EQ(control->StreamStarted(&plain), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(20);
    ASSERT_FALSE(plain.bytes.empty());
    EXPECT_NE(std::count(plain.bytes.begin(), plain.bytes.end(), 0), ptrdiff_t(plain.bytes.size()));

    // Held by a property handler, the miniport lets no tick deliver; the next
    // tick delivers both periods.
    std::atomic<int> phase{0};  // 1: held, 2: let go
    // A kernel mutex lets its owner take it again, so it is held by a thread other than the one
    // that moves the clock. The same thread has to release it.
    std::thread holder([&] {
        KeWaitForSingleObject(Miniport()->Mutex(), Executive, KernelMode, FALSE, nullptr);
        phase = 1;
        while (phase != 2) {
            std::this_thread::yield();
        }
        KeReleaseMutex(Miniport()->Mutex(), FALSE);
    });
    // The clock may move only once the mutex is held, or a tick could still deliver.
    while (phase != 1) {
        std::this_thread::yield();
    }
    const size_t before = plain.bytes.size();
    // The holder lets go only after this call has returned, so a tick that waited for the mutex
    // would hang the test.
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(plain.bytes.size(), before);
    phase = 2;
    // Once the thread has ended the mutex is free, so the tick below is sure to get it.
    holder.join();
    wdk::clock::AdvanceMilliseconds(2);
    // Ten milliseconds at 48000 Hz and 4 bytes a frame are 1920 bytes. It is a lower limit, as the
    // router may deliver wider samples.
    EXPECT_GE(plain.bytes.size() - before, size_t(48000 * 4 * 10 / 1000));

    WAVEFORMATEX marked{CAPTURE_TAG_PRIMARY, 2, 48000, 192000, 4, 16, 0};
    // The tag asks for the primary role and is replaced by the plain PCM tag when granted. This
    // client never reports a start: the router is already running for the plain one.
    ASSERT_EQ(router->RegisterStream(&primary, &marked), STATUS_SUCCESS);
    EXPECT_EQ(marked.wFormatTag, WAVE_FORMAT_PCM);
    Collector other;
    WAVEFORMATEX again{CAPTURE_TAG_PRIMARY, 2, 48000, 192000, 4, 16, 0};
    EXPECT_EQ(router->RegisterStream(&other, &again), STATUS_INSUFFICIENT_RESOURCES) << "one primary client";
    // Drops the tone heard so far, so that the check for silence covers only the time with a
    // primary client.
    plain.bytes.clear();
    wdk::clock::AdvanceMilliseconds(20);
    EXPECT_FALSE(primary.bytes.empty());
    ASSERT_FALSE(plain.bytes.empty());
    EXPECT_EQ(std::count(plain.bytes.begin(), plain.bytes.end(), 0), ptrdiff_t(plain.bytes.size()))
        << "the others hear silence";

    router->UnregisterStream(&primary);
    router->UnregisterStream(&plain);
    control->Release();
    router->Release();
}

// The chip applies the record volume of its inputs; the wave mix is recorded
// from what the engine plays, so its record volume (node 24) is the router's
// recording level while it is the source, and no other source's.
TEST_F(CaptureTest, TheRecordingLevelIsTheWaveMixsRecordVolumeWhileItIsTheSource) {
    StartBoard(0xA104);
    // Each channel gets the tone, so there is a signal whichever one the selected source records
    // through.
    for (ULONG channel = 0; channel < 16; ++channel) {
        card->Dma().SetTone(channel, 1000.0, 0.5);
    }
    PCAPTUREROUTER router = Router();
    PCAPTURECONTROL control = nullptr;
    ASSERT_EQ(router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&control)), STATUS_SUCCESS);
    Collector client;
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    ASSERT_EQ(router->RegisterStream(&client, &format), STATUS_SUCCESS);
    ASSERT_EQ(control->StreamStarted(&client), STATUS_SUCCESS);
    // The RMS of what the client receives over 60 ms, after 20 ms to settle.
    auto level = [&] {
        wdk::clock::AdvanceMilliseconds(20);
        client.bytes.clear();
        wdk::clock::AdvanceMilliseconds(60);
        // The sample size comes from the format the router filled in at registration, not from the
        // 16 bits asked for.
        const ULONG bytes = format.wBitsPerSample / 8;
        double sum = 0;
        size_t count = 0;
        for (size_t i = 0; i + bytes <= client.bytes.size(); i += bytes) {
            INT32 sample = 0;
            // The bytes go to the top end of the 32-bit value, so the sign is right and all widths
            // share one scale: a 16-bit 0x4000 becomes 0x40000000.
            std::memcpy(reinterpret_cast<PUCHAR>(&sample) + 4 - bytes, &client.bytes[i], bytes);
            sum += double(sample) * sample;
            ++count;
        }
        // With no data the level is 0, which the check on the full level catches before anything
        // is divided by it.
        return count != 0 ? std::sqrt(sum / count) : 0.0;
    };
    NodeValueRecord* selector = nullptr;
    NodeValueRecord* waveVolume = nullptr;
    ASSERT_EQ(FindTopologyNode(Miniport()->NodeStore(), 23, &selector), STATUS_SUCCESS);
    ASSERT_EQ(FindTopologyNode(Miniport()->NodeStore(), 24, &waveVolume), STATUS_SUCCESS);
    auto select = [&](ULONG source) {
        for (ULONG i = 0; i < Miniport()->RecordSourceCount(); ++i) {
            if (Miniport()->RecordSources()[i] == source) {
                // The selector counts from 1, so the source at index 0 of the list is chosen with
                // 1.
                ASSERT_EQ(Miniport()->SetRecordSource(selector, i + 1), STATUS_SUCCESS);
                return;
            }
        }
        FAIL() << "no source " << source;
    };
    auto setWaveVolume = [&](LONG value) {
        // Both channels are set, since the level is measured over left and right together.
        waveVolume->SetValue(ULONG(value), 0);
        waveVolume->SetValue(ULONG(value), 1);
    };
    for (ULONG source : {1u, 2u}) {
        select(source);
        // Back to 0 dB first, because the pass before left the volume at -6 dB.
        setWaveVolume(0);
        const double full = level();
        ASSERT_GT(full, 0.0) << source;
        // Volumes count in 1/65536 dB, so this is -6 dB or -393216.
        setWaveVolume(-6 * 65536);
        const double ratio = level() / full;
        // Source 1 is the wave mix and drops to 10^(-6/20), about 0.501 of its full level. Source
        // 2 must stay at 1.0. A ratio makes the check independent of how loud either one is.
        const double expected = source == 1 ? std::pow(10.0, -6.0 / 20) : 1.0;
        EXPECT_NEAR(ratio, expected, 0.01) << "source " << source;
    }
    router->UnregisterStream(&client);
    control->Release();
    router->Release();
}

TEST_F(CaptureTest, LargeBlocksAreConvertedInPiecesAndPositionsOutsideRunAreTheWriteOffset) {
    StartBoard(0xA104);
    // The stream is made directly, without a pin, so that the test can hand it a block of its own
    // choosing.
    auto stream = new (NonPagedPool, PoolTag("PcNw")) CCaptureStream(nullptr);
    // A new object starts with a count of zero; this takes the reference that the release at the
    // end gives up.
    stream->NonDelegatingAddRef();
    CAPTURE_STREAM_OWNER owner = {Context()->MiniportExts[PAIR_SLOT_ANALOG], nullptr, fdo, Router(), nullptr};
    const WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    ASSERT_EQ(stream->Init(&owner, &format), STATUS_SUCCESS);
    // Gives back the reference that Router() took for the owner record.
    owner.Router->Release();
    PDMACHANNEL channel = nullptr;
    ASSERT_EQ(stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel)), STATUS_SUCCESS);
    // 50 ms at 44100 Hz and 4 bytes a frame.
    EXPECT_EQ(channel->AllocatedBufferSize(), 8820u);
    channel->Release();

    // Router-format frames of a block above the largest a pass takes.
    PCAPTUREROUTER router = Router();
    Collector probe;
    WAVEFORMATEX source{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    ASSERT_EQ(router->RegisterStream(&probe, &source), STATUS_SUCCESS);
    router->UnregisterStream(&probe);
    router->Release();
    const ULONG frame = source.wBitsPerSample / 8 * 2;
    // The limit is rounded down to whole frames and 40 are added, so the block is above it and
    // takes more than one pass.
    std::vector<UCHAR> block((stream->LargestBlock() / frame + 40) * frame, 0x11);
    // An arbitrary start value, so that a call which left it untouched would not pass for position
    // 0.
    ULONG position = 12345;
    ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0u) << "stopped, the position is the write offset";
    // Calls the stream as the router would, while it is stopped.
    stream->OnData(block.data(), ULONG(block.size()));
    ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    // Input frames scaled to the stream's rate, at 4 bytes each. The 64 bytes of tolerance are 16
    // frames for what the converter holds back; the lost 40 frames of a dropped rest would be more
    // than that unless the source rate is far higher.
    const double expected = double(block.size()) / frame * 44100.0 / source.nSamplesPerSec * 4;  // stream bytes
    EXPECT_NEAR(double(position), expected, 64.0) << "the whole block was converted";
    stream->NonDelegatingRelease();
}

}  // namespace
