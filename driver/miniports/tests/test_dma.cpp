// The driver's DMA channel and the adapter's stream engines on a started card:
// buffer bounds, the registers an engine programs, 24-bit expansion, the
// priority engine parking a playing one (also after both opened and closed
// on two threads at once), the ASIO variant and the choice of engine per
// request.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "card/uart_hdmi.h"
#include "dmachannel.h"
#include "pooltag.h"
#include "streamengine.h"

namespace {

// Derives block and byte rate from the three arguments, so a format is consistent by construction:
// 2 channels of 24 bits give 6-byte frames and 288000 bytes a second at 48 kHz. Tests that need
// another kind of stream change the tag afterwards.
WAVEFORMATEX Pcm(ULONG rate, USHORT channels, USHORT bits) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = USHORT(channels * bits / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * rate;
    return format;
}

// 100-ns units that move the chip exactly `frames` frames at `rate`.
LONGLONG UnitsFor(ULONG frames, ULONG rate) {
    // Rounds up, as a rounded-down time would leave the chip one frame short. 500 frames at 48000
    // Hz are 104166.67 units, so 104167 is returned.
    return (LONGLONG(frames) * 10'000'000 + rate - 1) / rate;
}

class DmaChannelTest : public ::testing::Test {};

TEST_F(DmaChannelTest, PoolBufferKeepsCopiesAndSizesInsideTheAllocation) {
    PDMACHANNEL channel = nullptr;
    // No adapter is passed, so the buffer comes from pool memory and the channel can be tested
    // without a card.
    ASSERT_EQ(CDmaChannelBuffer::Create(nullptr, &channel), STATUS_SUCCESS);
    // The size reported before anything is allocated is a default; AllocateBuffer replaces it with
    // the real one.
    EXPECT_EQ(channel->BufferSize(), 16384u);
    ASSERT_EQ(channel->AllocateBuffer(4000, nullptr), STATUS_SUCCESS);
    auto base = static_cast<PUCHAR>(channel->SystemAddress());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(std::vector<UCHAR>(base, base + 4000), std::vector<UCHAR>(4000, 0));

    channel->SetBufferSize(2000);
    // Two sizes are kept apart: the one in use, which SetBufferSize may change, and the allocated
    // one, which stays at 4000 and caps the other.
    EXPECT_EQ(channel->BufferSize(), 2000u);
    EXPECT_EQ(channel->AllocatedBufferSize(), 4000u);
    channel->SetBufferSize(5000);  // past the allocation: held to it
    EXPECT_EQ(channel->BufferSize(), 4000u);

    std::vector<UCHAR> source(100, 0xAB);
    // The rows sit on both sides of the bound: 3900 + 100 ends exactly at 4000 and is copied, 3901
    // + 100 ends one byte past it and is not. An empty copy at the very end is allowed, and a
    // count above the whole buffer is dropped.
    struct Case {
        ULONG offset;
        ULONG count;
        bool copied;
    } cases[] = {{3900, 100, true}, {3901, 100, false}, {4000, 0, true}, {0, 4001, false}};
    for (const Case& c : cases) {
        std::memset(base, 0, 4000);
        // Source and target are made as long as the count, so even the 4001-byte row never asks
        // for more than the test's own memory holds.
        std::vector<UCHAR> big(c.count, 0xCD);
        channel->CopyTo(base + c.offset, big.data(), c.count);
        // The offset is tested before base is read, because the row at offset 4000 has no byte to
        // look at.
        const bool wrote = c.count != 0 && c.offset < 4000 && base[c.offset] == 0xCD;
        EXPECT_EQ(wrote, c.copied && c.count != 0) << c.offset << "+" << c.count;
        std::vector<UCHAR> out(c.count, 0x11);
        channel->CopyFrom(out.data(), base + c.offset, c.count);
        // A refused read must leave the target alone, so the 0x11 put there beforehand survives.
        // For the empty row there is no byte to check, and the left side is true by the count
        // alone.
        EXPECT_EQ(c.count == 0 || out[0] != 0x11, c.copied) << c.offset << "+" << c.count;
    }

    channel->FreeBuffer();
    EXPECT_EQ(channel->SystemAddress(), nullptr);
    channel->Release();
}

// A stream's channel: a header in front, silence of its own, and a lock it
// shares with the code that reads the buffer.
class StreamChannel : public CDmaChannelBuffer {
public:
    // A snapshot of one BufferChanged call: the buffer and size as the stream would see them, and
    // the IRQL, which tells whether the lock was held.
    struct Seen {
        PUCHAR data;
        ULONG size;
        KIRQL irql;
    };

    // The 0x1000 is the channel's largest allowed buffer. The 8 header bytes make room for two
    // ULONGs in front of the data, and the lock belongs to the caller and must outlive the
    // channel.
    explicit StreamChannel(PKSPIN_LOCK Lock) : CDmaChannelBuffer(nullptr, PoolTag("TsCh"), 0x1000) {
        SetHeaderBytes(8);
        SetBufferLock(Lock);
    }

    // Calls in the order they came; the test checks their number as well as their content.
    std::vector<Seen> seen;

protected:
    // A fill value other than zero shows that the channel asks the derived class for its silence
    // and does not simply clear the memory.
    UCHAR FillByte() override { return 0x80; }
    // Runs while the channel holds the buffer lock, so an override must not take that lock again.
    VOID BufferChanged() override { seen.push_back({Data(), Allocated(), KeGetCurrentIrql()}); }
};

// Stands in for a stream's mappable buffer: counts the references left.
struct CountedHolder : public IUnknown {
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    // Doesn't delete the object at zero, because the test keeps it on the stack and reads the
    // count afterwards.
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    // Starts at 1 for the reference its creator holds, which AdoptBuffer later takes over.
    ULONG references = 1;
};

TEST_F(DmaChannelTest, StreamBufferFillsBehindItsHeaderAndTellsTheStreamUnderItsLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    StreamChannel channel(&lock);
    EXPECT_EQ(channel.MaximumBufferSize(), 0x1000u);
    // A size of zero is refused like a failed allocation, and the stream is not told, since no
    // buffer has changed.
    EXPECT_EQ(channel.AllocateBuffer(0, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(channel.seen.empty());

    ASSERT_EQ(channel.AllocateBuffer(100, nullptr), STATUS_SUCCESS);
    auto data = static_cast<PUCHAR>(channel.SystemAddress());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<UCHAR>(data, data + 100), std::vector<UCHAR>(100, 0x80));
    ASSERT_NE(channel.Header(), nullptr);
    // The header lies directly in front of the data, in the same block: 8 bytes back from
    // SystemAddress.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(channel.Header()) + 8, data);
    // The first word holds the size of the buffer and the second starts at zero.
    EXPECT_EQ(channel.Header()[0], 100u);
    EXPECT_EQ(channel.Header()[1], 0u);
    // Leaves a mark in the second word, so the next allocation can prove that it starts a new
    // header and doesn't carry the old one over.
    channel.Header()[1] = 55;

    // A new buffer starts a new header; the stream sees each change at the
    // lock's level, already pointing at the new data.
    ASSERT_EQ(channel.AllocateBuffer(200, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(channel.Header()[0], 200u);
    EXPECT_EQ(channel.Header()[1], 0u);

    // An adopted buffer has no pool header; its holder's reference is the
    // channel's until the buffer goes.
    CountedHolder holder;
    UCHAR outside[64] = {};
    channel.AdoptBuffer(&holder, outside, sizeof(outside));
    EXPECT_EQ(channel.SystemAddress(), outside);
    EXPECT_EQ(channel.Header(), nullptr);
    EXPECT_EQ(channel.Holder(), &holder);
    // The count is still 1 after the adoption: the channel took over the caller's reference
    // without adding its own. FreeBuffer then drops it to 0, so the caller must not release it as
    // well.
    EXPECT_EQ(holder.references, 1u);
    channel.FreeBuffer();
    EXPECT_EQ(holder.references, 0u);
    EXPECT_EQ(channel.SystemAddress(), nullptr);

    // Four calls for two allocations, one adoption and one free. Replacing a buffer is reported
    // once, with the new data, and there is no extra call for the old buffer going away.
    ASSERT_EQ(channel.seen.size(), 4u);
    const ULONG sizes[] = {100, 200, 64, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(channel.seen[i].size, sizes[i]) << i;
        EXPECT_EQ(channel.seen[i].irql, DISPATCH_LEVEL) << i;
    }
    // Only the address is compared. That buffer was replaced long ago, so data must not be read
    // through any more.
    EXPECT_EQ(channel.seen[0].data, data);
    EXPECT_EQ(channel.seen[2].data, outside);
    EXPECT_EQ(channel.seen[3].data, nullptr);
    // The lock has been given back, so the caller is at the level it came with.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Runs the adapter's engines on a simulated card. Open gets an engine from the adapter, Play
// brings it to a running state, and the chip's own registers and channels then show what was
// programmed.
class EngineTest : public BoardTest {
protected:
    void StartBoard(USHORT subsystem = 0xA104) {
        InstallFirmwareFiles();
        StartCard(Board(0x5E27, subsystem));
    }

    // Asks the adapter for an engine and checks the status; expected defaults to 0, which is
    // STATUS_SUCCESS. The adapter may rewrite the request, so it is kept in lastRequest, and a
    // refused request yields nullptr.
    PSTREAMENGINE Open(ULONG kind, const WAVEFORMATEX& format, bool capture = false, NTSTATUS expected = 0) {
        STREAM_ENGINE_REQUEST request{};
        request.Kind = kind;
        request.Capture = capture;
        request.Format = format;
        PSTREAMENGINE engine = nullptr;
        EXPECT_EQ(Adapter()->NewStreamEngine(&request, &engine), expected);
        lastRequest = request;
        return engine;
    }

    // Sizes the engine's buffer, gives it its format and starts it.
    PDMACHANNEL Play(PSTREAMENGINE engine, const WAVEFORMATEX& format, ULONG bytes) {
        PDMACHANNEL channel = nullptr;
        EXPECT_EQ(engine->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel)), STATUS_SUCCESS);
        EXPECT_EQ(channel->AllocateBuffer(bytes, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(engine->SetFormat(&format), STATUS_SUCCESS);
        EXPECT_EQ(engine->Start(), STATUS_SUCCESS);
        // The reference is given back here and the pointer still returned, so callers only borrow
        // the channel: they must not release it and may use it only as long as the engine keeps
        // it.
        channel->Release();
        return channel;
    }

    // Reads the chip through its I/O ports as the driver would. Any width other than 4 reads a
    // single byte.
    ULONG Reg(UCHAR offset, ULONG width) {
        auto port = reinterpret_cast<PUCHAR>(kPortBase + offset);
        return width == 4 ? READ_PORT_ULONG(reinterpret_cast<PULONG>(port)) : READ_PORT_UCHAR(port);
    }

    // The request of the latest Open, after the adapter has had its hands on it.
    STREAM_ENGINE_REQUEST lastRequest{};
};

TEST_F(EngineTest, RenderBufferProgramsSizeAndHalfFragments) {
    StartBoard();
    const WAVEFORMATEX format = Pcm(48000, 2, 16);
    PSTREAMENGINE engine = Open(STREAM_ENGINE_KIND_ANALOG, format);
    ASSERT_NE(engine, nullptr);
    PDMACHANNEL channel = Play(engine, format, 9600);
    // The register holds the number of 4-byte units less one: 9600 / 4 - 1 = 2399. A fragment is
    // half the buffer, so 4800 / 4 - 1 = 1199.
    EXPECT_EQ(Reg(REG_DMA_PLAYBACK_SIZE, 4), 2399u);
    EXPECT_EQ(Reg(REG_DMA_PLAYBACK_FRAGMENT, 4), 1199u);
    EXPECT_TRUE(card->Dma().Channel(0)->IsRunning());

    // A second start touches no register.
    // The observer outlives the test's frame: it counts into shared storage.
    auto writes = std::make_shared<ULONG>(0);
    // Counts writes across the whole register block from here on, so the second Start has to leave
    // the count at zero.
    card->Registers().Observe(0, 0x100, [writes](ULONG, ULONG, ULONG) { ++*writes; });
    EXPECT_EQ(engine->Start(), STATUS_SUCCESS);
    EXPECT_EQ(*writes, 0u);

    // A span that runs past the buffer's end is dropped whole.
    auto base = static_cast<PUCHAR>(channel->SystemAddress());
    UCHAR data[4] = {1, 2, 3, 4};
    // 9598 + 4 is two bytes past the 9600-byte buffer. Not even the two bytes that would fit are
    // written, whereas 9596 + 4 ends exactly at the edge and is taken.
    channel->CopyTo(base + 9598, data, 4);
    EXPECT_EQ(base[9598], 0);
    channel->CopyTo(base + 9596, data, 4);
    EXPECT_EQ(base[9599], 4);
    EXPECT_EQ(engine->Close(), STATUS_SUCCESS);
}

TEST_F(EngineTest, WideSamplesPlayFromThirtyTwoBitWords) {
    StartBoard();
    const WAVEFORMATEX format = Pcm(48000, 2, 24);
    PSTREAMENGINE engine = Open(STREAM_ENGINE_KIND_ANALOG, format);
    ASSERT_NE(engine, nullptr);
    PDMACHANNEL channel = Play(engine, format, 9600);
    // The chip gets 4 bytes for each 3-byte sample, so the client's 9600 bytes become 12800 for
    // the chip, and the register reads 3199.
    EXPECT_EQ(Reg(REG_DMA_PLAYBACK_SIZE, 4), 12800u / 4 - 1);

    // Two frames written as 5 + 7 bytes: the split frame waits in the carry.
    const UCHAR frames[12] = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33, 0x41, 0x42, 0x43};
    auto base = static_cast<PUCHAR>(channel->SystemAddress());
    // Five bytes are one whole sample and two bytes of the next, so the cut falls inside a sample
    // as well as inside a frame. The client's offsets go on counting in its own packed bytes.
    channel->CopyTo(base, const_cast<PUCHAR>(frames), 5);
    channel->CopyTo(base + 5, const_cast<PUCHAR>(frames) + 5, 7);
    // Then 99 whole frames at once, every byte its own value.
    std::vector<UCHAR> more(99 * 6);
    for (size_t i = 0; i < more.size(); ++i) {
        more[i] = UCHAR(i * 7 + 1);
    }
    // Offset 12 is right behind the two frames already written; the copy is long enough to go
    // through many frames in one call.
    channel->CopyTo(base + 12, more.data(), ULONG(more.size()));
    // 500 frames of 8 bytes move the current address 4000 bytes on.
    wdk::clock::Advance(UnitsFor(500, 48000));
    // The position is given in the client's bytes, not the chip's: 500 frames are 4000 bytes for
    // the chip and 500 * 6 = 3000 for the client.
    EXPECT_EQ(engine->GetPosition(), 3000u);
    card::PlayedSignal played = card->Dma().TakePlayed(0);
    ASSERT_GE(played.bytes.size(), 16u + 99 * 8);
    // Each sample fills the upper three bytes of a little-endian 32-bit word and leaves the lowest
    // byte zero, so it keeps its level at the greater width.
    const UCHAR expected[16] = {0, 0x11, 0x12, 0x13, 0, 0x21, 0x22, 0x23, 0, 0x31, 0x32, 0x33, 0, 0x41, 0x42, 0x43};
    EXPECT_EQ(std::memcmp(played.bytes.data(), expected, 16), 0);
    // Checks all 198 samples one by one; the first 16 bytes of the recording are the two frames
    // compared above.
    for (size_t sample = 0; sample < 99 * 2; ++sample) {
        const UCHAR* word = played.bytes.data() + 16 + 4 * sample;
        const UCHAR want[4] = {0, more[3 * sample], more[3 * sample + 1], more[3 * sample + 2]};
        ASSERT_EQ(std::memcmp(word, want, 4), 0) << "sample " << sample;
    }
    engine->Close();
}

TEST_F(EngineTest, PriorityEngineParksThePlayingOneAndGivesTheChannelBack) {
    StartBoard();
    const WAVEFORMATEX normalFormat = Pcm(48000, 2, 16);
    PSTREAMENGINE normal = Open(STREAM_ENGINE_KIND_ANALOG, normalFormat);
    ASSERT_NE(normal, nullptr);
    PDMACHANNEL normalChannel = Play(normal, normalFormat, 9600);

    const WAVEFORMATEX priorityFormat = Pcm(44100, 2, 16);
    PSTREAMENGINE priority = Open(STREAM_ENGINE_KIND_PRIORITY, priorityFormat);
    ASSERT_NE(priority, nullptr);
    ASSERT_NE(priority, normal);
    // Opening the priority engine is enough to stop the chip; it has neither a buffer nor a start
    // yet.
    EXPECT_FALSE(card->Dma().Channel(0)->IsRunning());

    // Parked: the position runs on time and the data go nowhere.
    wdk::clock::Advance(10'000 * 20);  // 20 ms
    // A parked engine works its position out from the time passed: 20 ms at 192000 bytes a second
    // are 3840 bytes. A client that waits on the position thus keeps moving.
    EXPECT_EQ(normal->GetPosition(), 48000u * 4 / 50);
    Play(priority, priorityFormat, 8820);
    auto base = static_cast<PUCHAR>(normalChannel->SystemAddress());
    const UCHAR before = base[0];
    UCHAR data[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    normalChannel->CopyTo(base, data, 4);
    // The copy is dropped without an error while the engine is parked, so the byte must still have
    // the value read just before.
    EXPECT_EQ(base[0], before);
    EXPECT_EQ(card->Dma().Channel(0)->Format().sampleRate, 44100u);

    priority->Close();
    const card::DmaChannel* chip = card->Dma().Channel(0);
    ASSERT_TRUE(chip->IsRunning());
    EXPECT_EQ(chip->Format().sampleRate, 48000u);
    // After the channel is given back the chip runs on 8192 bytes, not on the 9600 that Play
    // allocated for this engine.
    EXPECT_EQ(chip->BufferBytes(), 512u * 2 * 2 * 4);
    normal->Close();
}

// The normal and the priority engine of the playback channel are opened and
// closed by streams on threads that share no lock: many rounds of both at
// once leave the pair's open count and flags whole, so the pair parks and
// gives back the channel afterwards as it did before.
TEST_F(EngineTest, ThePairOpenedAndClosedFromTwoThreadsAtOnceStaysWhole) {
    StartBoard();
    const WAVEFORMATEX normalFormat = Pcm(48000, 2, 16);
    const WAVEFORMATEX priorityFormat = Pcm(44100, 2, 16);
    // The adapter is asked once for each engine to get the two objects. They are closed again at
    // once, and the threads then work on the same objects directly.
    PSTREAMENGINE normal = Open(STREAM_ENGINE_KIND_ANALOG, normalFormat);
    PSTREAMENGINE priority = Open(STREAM_ENGINE_KIND_PRIORITY, priorityFormat);
    ASSERT_NE(normal, nullptr);
    ASSERT_NE(priority, nullptr);
    normal->Close();
    priority->Close();

    std::atomic<int> ready{0};
    // The counter is captured by reference and shared by both threads, so it has to outlive them;
    // the joins below see to that.
    const auto churn = [&ready](PSTREAMENGINE engine, const WAVEFORMATEX* format) {
        // Both threads start their rounds together.
        ready.fetch_add(1);
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
        for (int round = 0; round < 5000; ++round) {
            // Calls the engine itself and not the adapter, so nothing above the pair puts the two
            // threads in order.
            EXPECT_EQ(engine->Open(format, FALSE, FALSE, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(engine->Close(), STATUS_SUCCESS);
        }
    };
    std::thread first(churn, normal, &normalFormat);
    std::thread second(churn, priority, &priorityFormat);
    first.join();
    second.join();

    // The same object must come back. If the churn had left the pair's state marked open, the
    // adapter would refuse this request.
    ASSERT_EQ(Open(STREAM_ENGINE_KIND_ANALOG, normalFormat), normal);
    Play(normal, normalFormat, 9600);
    const card::DmaChannel* chip = card->Dma().Channel(0);
    ASSERT_TRUE(chip->IsRunning());
    ASSERT_EQ(Open(STREAM_ENGINE_KIND_PRIORITY, priorityFormat), priority);
    EXPECT_FALSE(chip->IsRunning()) << "the priority engine parks the normal one";
    Play(priority, priorityFormat, 8820);
    EXPECT_EQ(chip->Format().sampleRate, 44100u);
    priority->Close();
    ASSERT_TRUE(chip->IsRunning()) << "the channel goes back to the normal engine";
    EXPECT_EQ(chip->Format().sampleRate, 48000u);
    normal->Close();
    // With both engines closed nothing is left to take over the channel, so the chip stands still.
    EXPECT_FALSE(chip->IsRunning());
}

TEST_F(EngineTest, ParkedEngineWithoutAFormatStandsAtZero) {
    StartBoard();
    // The priority engine is opened first this time, so the normal one is parked from its first
    // moment and never has the chip.
    PSTREAMENGINE priority = Open(STREAM_ENGINE_KIND_PRIORITY, Pcm(48000, 2, 16));
    PSTREAMENGINE normal = Open(STREAM_ENGINE_KIND_ANALOG, Pcm(48000, 2, 16));
    ASSERT_NE(normal, nullptr);
    ASSERT_EQ(normal->Start(), STATUS_SUCCESS);
    wdk::clock::Advance(10'000 * 5);
    // Five milliseconds have passed, but without a format there is no byte rate to turn time into
    // a position. The answer must be 0 and not a division by an unset value.
    EXPECT_EQ(normal->GetPosition(), 0u);
    normal->Close();
    priority->Close();
}

TEST_F(EngineTest, AsioDmaCarriesAHeaderAndClosesWithItsLastReference) {
    StartBoard();
    ASIO_DMA_REQUEST request{};
    request.Format = Pcm(48000, 2, 32);  // block align 8
    PUNKNOWN dma = nullptr;
    ASSERT_EQ(static_cast<PHALASIO>(Adapter())->NewAsioDma(&request, &dma), STATUS_SUCCESS);
    ASSERT_NE(dma, nullptr);
    PASIODMA asio = static_cast<PASIODMA>(dma);
    PVOID header = nullptr;
    ASSERT_EQ(asio->GetBuffer(&header), STATUS_SUCCESS);
    // The first word of the header carries the buffer's size in bytes: 19200 are 2400 frames of 8
    // bytes, which is 50 ms at 48 kHz.
    EXPECT_EQ(static_cast<PULONG>(header)[0], 19200u);
    WAVEFORMATEX actual{};
    asio->GetFormat(&actual);
    // The request came in as PCM; the adapter has marked the stream as ASIO DMA with the tag.
    EXPECT_EQ(actual.wFormatTag, WAVE_FORMAT_ASIO_DMA);

    PVOID other = nullptr;
    // The object doesn't hand out the engine behind it, so its client can reach the stream through
    // the ASIO interface alone.
    EXPECT_EQ(dma->QueryInterface(IID_IStreamEngine, &other), STATUS_UNSUCCESSFUL);
    dma->Release();

    // Released, the engine is closed and opens again.
    request.Format = Pcm(48000, 2, 32);
    // An engine that was still open would be refused here, so this success shows that the last
    // Release closed it.
    ASSERT_EQ(static_cast<PHALASIO>(Adapter())->NewAsioDma(&request, &dma), STATUS_SUCCESS);
    dma->Release();

    // A frame size of zero can't be turned into a buffer, so the request is rejected before an
    // object is made.
    request.Format.nBlockAlign = 0;
    EXPECT_EQ(static_cast<PHALASIO>(Adapter())->NewAsioDma(&request, &dma), STATUS_INVALID_PARAMETER);
}

TEST_F(EngineTest, AsioOpenWithoutItsObjectLeavesNoFlagAndOpensAgain) {
    StartBoard();
    WAVEFORMATEX format = Pcm(48000, 2, 32);
    format.wFormatTag = WAVE_FORMAT_ASIO_DMA;
    // Fails allocations with this one tag and lets all others through, so the open gets as far as
    // creating its ASIO object and breaks off there.
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG tag) { return tag != PoolTag("ADma"); });
    EXPECT_EQ(Open(STREAM_ENGINE_KIND_ANALOG, format, false, STATUS_INSUFFICIENT_RESOURCES), nullptr);
    // The flag must be back at 0 after the failed open; left set, it would report an ASIO render
    // stream that doesn't exist.
    EXPECT_EQ(Adapter()->EngineFlags()->AsioRender, 0);

    // The filter acts on the whole simulated pool, so it has to be lifted before the second try
    // can succeed.
    wdk::SetPoolAllocationFilter(nullptr);
    PSTREAMENGINE engine = Open(STREAM_ENGINE_KIND_ANALOG, format);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(Adapter()->EngineFlags()->AsioRender, 1);
    engine->Close();
    EXPECT_EQ(Adapter()->EngineFlags()->AsioRender, 0);
}

TEST_F(EngineTest, AnAsioEngineSetsItsChannelsModeBitInTheInterruptEnableWord) {
    StartBoard();
    // The enable word as the adapter keeps it: this machine's interrupt is
    // not connected, so its bits wait in the register shadow.
    const auto modeBit = [&] { return Adapter()->EngineReadByte(REG_INT_ENABLE) & 0x10; };
    const WAVEFORMATEX pcm = Pcm(48000, 2, 32);
    PSTREAMENGINE plain = Open(STREAM_ENGINE_KIND_ANALOG, pcm);
    ASSERT_NE(plain, nullptr);
    Play(plain, pcm, 19200);
    // The same rate, channels and width are used for both engines in this test, so only the format
    // tag can make the bit differ.
    EXPECT_EQ(modeBit(), 0) << "a PCM stream sets no mode bit";
    plain->Stop();
    plain->Close();

    WAVEFORMATEX asio = pcm;
    asio.wFormatTag = WAVE_FORMAT_ASIO_DMA;
    PSTREAMENGINE engine = Open(STREAM_ENGINE_KIND_ANALOG, asio);
    ASSERT_NE(engine, nullptr);
    Play(engine, asio, 19200);
    EXPECT_EQ(modeBit(), 0x10) << "the playback channel's mode bit";
    engine->Close();
}

TEST_F(EngineTest, CaptureReadsGiveSilenceWhileMutedOrDuringTheRecordingAntiPop) {
    StartBoard(0xA104);  // recording anti-pop of 600 ms
    const WAVEFORMATEX format = Pcm(48000, 2, 16);
    PSTREAMENGINE engine = Open(STREAM_ENGINE_KIND_ANALOG, format, true);
    ASSERT_NE(engine, nullptr);
    PDMACHANNEL channel = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel)), STATUS_SUCCESS);
    // The engine is never started: reading through the channel needs just a buffer and a format,
    // so no card signal gets into the comparison.
    ASSERT_EQ(channel->AllocateBuffer(4096, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(engine->SetFormat(&format), STATUS_SUCCESS);
    auto base = static_cast<PUCHAR>(channel->SystemAddress());
    ASSERT_NE(base, nullptr);
    // Writes the recording straight into the buffer, so anything other than 0x5A in a read was put
    // there by CopyFrom.
    std::memset(base, 0x5A, 64);
    auto read = [&] {
        // The fill value differs from both the recording and silence, so a read that copied
        // nothing would match neither.
        std::vector<UCHAR> out(64, 0x11);
        channel->CopyFrom(out.data(), base, ULONG(out.size()));
        return out;
    };
    const std::vector<UCHAR> recorded(64, 0x5A);
    const std::vector<UCHAR> silence(64, 0);
    // Opening the capture armed the anti-pop: its span reads silence.
    ASSERT_EQ(Adapter()->RecordSilenceActive(), 1u);
    EXPECT_EQ(read(), silence) << "the anti-pop span";
    wdk::clock::AdvanceMilliseconds(600);
    // The same buffer reads as recorded again, so during the span the silence went to the caller's
    // copy and the captured data were left alone.
    EXPECT_EQ(read(), recorded) << "after the span";

    ASSERT_EQ(Adapter()->Control(CONTROL_ARM_RECORD_ANTIPOP, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(read(), silence) << "armed again";
    wdk::clock::AdvanceMilliseconds(600);
    EXPECT_EQ(read(), recorded);

    // Set directly in the flags the engines share; the very next read obeys, with no call to the
    // engine in between.
    Adapter()->EngineFlags()->CaptureMute = TRUE;
    EXPECT_EQ(read(), silence) << "muted";
    Adapter()->EngineFlags()->CaptureMute = FALSE;
    EXPECT_EQ(read(), recorded);
    // This test holds its own reference from QueryInterface, unlike those that borrow the channel
    // from Play, and gives it back before closing the engine.
    channel->Release();
    engine->Close();
}

TEST_F(EngineTest, RequestsChooseTheirEngineAndMode) {
    StartBoard();
    // A 0x8888 capture comes back as 48 kHz, 16-bit.
    WAVEFORMATEX fixed = Pcm(96000, 2, 24);
    // The tag overrides the numbers next to it: 96000 Hz and 24 bits go in, 48000 and 16 come back
    // in the request.
    fixed.wFormatTag = WAVE_FORMAT_CAPTURE_4816;
    PSTREAMENGINE capture = Open(STREAM_ENGINE_KIND_ANALOG, fixed, true);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(lastRequest.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(lastRequest.Format.wBitsPerSample, 16);
    // The same engine is not handed out twice.
    Open(STREAM_ENGINE_KIND_ANALOG, Pcm(48000, 2, 16), true, STATUS_UNSUCCESSFUL);
    capture->Close();

    PSTREAMENGINE digital = Open(STREAM_ENGINE_KIND_DIGITAL, Pcm(48000, 2, 16));
    ASSERT_NE(digital, nullptr);
    // The digital engine leaves the playback DMA mode at 1; in the HDMI test below the same kind
    // of request leaves it at 0.
    EXPECT_EQ(Adapter()->GetPlaybackDmaMode(), 1);
    digital->Close();
}

TEST_F(EngineTest, DigitalRequestInHdmiModeTakesThePlaybackChannel) {
    InstallFirmwareFiles();
    AddCard(Board(0x5E27, 0xA108));
    // Written between adding the card and starting it, so that the start already finds the HDMI
    // mode.
    WriteSetting(WSTR("HDMIMode"), 2);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PSTREAMENGINE routed = Open(STREAM_ENGINE_KIND_DIGITAL, Pcm(48000, 2, 16));
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(Adapter()->GetPlaybackDmaMode(), 0);
    // Routed through the playback channel's priority engine.
    PSTREAMENGINE priority = Open(STREAM_ENGINE_KIND_PRIORITY, Pcm(48000, 2, 16), false, STATUS_UNSUCCESSFUL);
    // The routed stream already holds the priority engine, so a request for that engine must come
    // back empty-handed.
    EXPECT_EQ(priority, nullptr);
    routed->Close();
}

TEST_F(EngineTest, MultichannelFormatProgramsRateWidthAndRouting) {
    StartBoard(0xA101);
    const WAVEFORMATEX format = Pcm(96000, 6, 32);
    PSTREAMENGINE engine = Open(STREAM_ENGINE_KIND_ANALOG, format);
    ASSERT_NE(engine, nullptr);
    Play(engine, format, 57600);
    // Each check masks out the bits it is about, because the rest of the byte belongs to other
    // settings.
    EXPECT_EQ(card->Registers().Byte(REG_PLAYBACK_CHANNELS) & 3, 2);
    EXPECT_EQ(card->Registers().Byte(REG_PLAYBACK_FORMAT) >> 6, 2);  // W = 2 on this board
    EXPECT_EQ(card->Registers().Byte(REG_PLAYBACK_FORMAT) & 7, 5);
    EXPECT_EQ(card->Registers().Byte(REG_OUTPUT_ROUTING + 1), 0xD8);
    EXPECT_EQ((card->Registers().Byte(REG_PLAYBACK_WIDTH) >> 2) & 3, 2);
    // The chip model's own reading of the registers: six channels at 96000 Hz must come out,
    // whatever the single fields say.
    const card::DmaChannel* chip = card->Dma().Channel(0);
    EXPECT_EQ(chip->Format().channels, 6);
    EXPECT_EQ(chip->Format().sampleRate, 96000u);
    engine->Close();
}

TEST_F(EngineTest, RenderFormatsReachTheHdmiControllerAndCaptureFormatsDoNot) {
    InstallFirmwareFiles();
    AddCard(Board(0x5E27, 0xA108));
    // The controller must be answering before the start, because the driver begins talking to it
    // while the device comes up.
    card->UartPort().SetAcknowledge(true);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(20);  // the controller's power-on reply

    const WAVEFORMATEX capture = Pcm(44100, 2, 16);
    PSTREAMENGINE recorder = Open(STREAM_ENGINE_KIND_ANALOG, capture, true);
    ASSERT_NE(recorder, nullptr);
    // The start has already sent bytes, so the test compares against this count and not against
    // zero.
    const size_t before = card->UartPort().Transmitted().size();
    ASSERT_EQ(recorder->SetFormat(&lastRequest.Format), STATUS_SUCCESS);
    // The same wait as in the render half below, where the message does arrive, so an unchanged
    // count here means that nothing was sent.
    wdk::clock::AdvanceMilliseconds(20);
    EXPECT_EQ(card->UartPort().Transmitted().size(), before);
    recorder->Close();

    const WAVEFORMATEX format = Pcm(96000, 6, 24);
    PSTREAMENGINE engine = Open(STREAM_ENGINE_KIND_ANALOG, format);
    ASSERT_NE(engine, nullptr);
    // Setting the format is enough to inform the controller; the engine is neither given a buffer
    // nor started.
    ASSERT_EQ(engine->SetFormat(&format), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(20);
    const card::HdmiController::AudioFormat& told = card->UartPort().Controller().Format();
    EXPECT_EQ(told.sampleRate, 96000u);
    EXPECT_EQ(told.channels, 6);
    engine->Close();
}

}  // namespace
