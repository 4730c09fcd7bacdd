// The WAV dump writer: the file layout, the queued blocks' order under delayed
// and concurrent writes, a full ring, a drain that times out, failed writes,
// refused formats and the read mode.
#include "wavedump.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

// Builds 16-bit stereo at 48 kHz: 2 channels of 2 bytes give a 4-byte frame, and 48000 * 4 gives
// 192000 bytes per second. cbSize 22 is the extensible part beyond the 18-byte WAVEFORMATEX, for
// 40 bytes in all.
WAVEFORMATEXTENSIBLE PcmFormat(bool extensible) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 16;
    format.Format.nBlockAlign = 4;
    format.Format.nAvgBytesPerSec = 192000;
    format.Format.cbSize = extensible ? 22 : 0;
    if (extensible) {
        format.Samples.wValidBitsPerSample = 16;
        format.dwChannelMask = 3;
    }
    return format;
}

// Copies through memcpy because the offset need not be aligned for a ULONG.
ULONG U32At(const std::string& bytes, size_t offset) {
    ULONG value = 0;
    memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The pattern depends on both position and seed, so blocks that were swapped, shifted or repeated
// in the file would show up in a comparison.
std::string Block(size_t bytes, int seed) {
    std::string block(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) {
        block[i] = char((i * 7 + seed * 31 + 1) & 0xFF);
    }
    return block;
}

// Each test gets a writer and a temporary directory of its own, with \SystemRoot mapped to the
// windows directory below it. What the writer stores through the kernel calls can then be read
// back by FileBytes as an ordinary host file.
class WaveDumpTest : public DriverTest {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories.
        root =
            std::filesystem::temp_directory_path() / ("tiveox-wav-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "windows");
        wdk::SetMachineRoots({root.string(), (root / "windows").string(), ""});
        AddCard();
        RtlInitUnicodeString(&path, WSTR("\\SystemRoot\\dump.wav"));
        writer = new (NonPagedPool, WAVE_DUMP_POOL_TAG) CWaveFileWriter(fdo);
        ASSERT_NE(writer, nullptr);
    }
    void TearDown() override {
        // The writer queues its work items on fdo, so it is deleted before the base fixture is
        // torn down.
        if (writer != nullptr) {
            delete writer;
        }
        wdk::SetFileWriteHook("", nullptr);
        DriverTest::TearDown();
        std::filesystem::remove_all(root);
    }

    // Hands a block over at DISPATCH_LEVEL, as the render path does.
    NTSTATUS WriteBlockAtDispatch(const std::string& block) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = writer->WriteBlock(block.data(), ULONG(block.size()));
        KeLowerIrql(old);
        return status;
    }

    std::string FileBytes() {
        std::ifstream in(root / "windows" / "dump.wav", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path root;
    UNICODE_STRING path;
    CWaveFileWriter* writer = nullptr;
};

// One writer runs through all the cases, which also checks that it can be opened again after
// Close. The file size is the data offset plus the data plus a 44-byte trailer, as in 46 + 1000 +
// 44 = 1090, and the RIFF size is 8 less.
TEST_F(WaveDumpTest, TheFileCarriesHeaderDataAndMakerTrailer) {
    struct Case {
        bool extensible;
        size_t dataBytes;
        size_t fileBytes;
        ULONG riffSize;
        size_t dataOffset;
    } cases[] = {
        {false, 1000, 1090, 1082, 46},
        {true, 1000, 1112, 1104, 68},
        {false, 0, 90, 82, 46},
        {true, 48000, 48112, 48104, 68},  // two blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.extensible) + " " + std::to_string(c.dataBytes));
        WAVEFORMATEXTENSIBLE format = PcmFormat(c.extensible);
        ASSERT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_SUCCESS);
        std::string data;
        // 48000 bytes go out as two blocks of 24000, and 0 bytes mean no WriteBlock call at all,
        // leaving just header and trailer.
        for (size_t done = 0; done < c.dataBytes; done += 24000) {
            const std::string block = Block(std::min<size_t>(24000, c.dataBytes - done), int(done));
            ASSERT_EQ(WriteBlockAtDispatch(block), STATUS_SUCCESS);
            data += block;
        }
        // Runs the queued work items before Close, so that its drain finds the slots idle.
        wdk::clock::RunPending();
        writer->Close();

        const std::string file = FileBytes();
        ASSERT_EQ(file.size(), c.fileBytes);
        EXPECT_EQ(file.substr(0, 4), "RIFF");
        EXPECT_EQ(U32At(file, 4), c.riffSize);
        EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
        // The header takes 28 bytes besides the format, so the format size is 18 for offset 46 and
        // 40 for offset 68.
        EXPECT_EQ(U32At(file, 16), c.dataOffset - 28);
        // The format is stored as the raw bytes of the structure. The plain case compares the
        // first 18 of them, which are the WAVEFORMATEX.
        EXPECT_EQ(file.compare(20, c.dataOffset - 28, reinterpret_cast<const char*>(&format), c.dataOffset - 28), 0);
        EXPECT_EQ(file.substr(c.dataOffset - 8, 4), "data");
        EXPECT_EQ(U32At(file, c.dataOffset - 4), c.dataBytes);
        EXPECT_EQ(file.substr(c.dataOffset, c.dataBytes), data);
        const std::string trailer = file.substr(c.dataOffset + c.dataBytes);
        EXPECT_EQ(trailer.substr(0, 4), "LIST");
        // The list holds INFO (4), the ICOP chunk header (8) and 24 bytes of text, 36 together.
        EXPECT_EQ(U32At(trailer, 4), 36u);
        EXPECT_EQ(trailer.substr(8, 8), "INFOICOP");
        EXPECT_EQ(U32At(trailer, 16), 24u);
        EXPECT_EQ(trailer.substr(20), WAVE_DUMP_MAKER);
    }
}

TEST_F(WaveDumpTest, DelayedConcurrentWritesLandInTheOrderHandedOver) {
    // Later blocks are written sooner than earlier ones would be.
    std::atomic<int> writes{0};
    wdk::SetFileWriteHook("dump.wav", [&](ULONG length) {
        LARGE_INTEGER delay;
        // The delay is 1 to 5 ms by length. Block 3 has 584 bytes and waits 5 ms, while block 4
        // has 580 bytes and waits 1 ms.
        delay.QuadPart = -10000LL * (1 + (length % 5));
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        ++writes;
        return STATUS_SUCCESS;
    });
    WAVEFORMATEXTENSIBLE format = PcmFormat(false);
    ASSERT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_SUCCESS);
    std::string data;
    for (int i = 0; i < 24; ++i) {
        // The lengths fall from 596 to 504 bytes, so a block written at another block's offset
        // would leave a gap or an overlap.
        const std::string block = Block(500 + 4 * (24 - i), i);
        ASSERT_EQ(WriteBlockAtDispatch(block), STATUS_SUCCESS);
        data += block;
    }
    wdk::clock::AdvanceMilliseconds(200);
    writer->Close();
    const std::string file = FileBytes();
    ASSERT_EQ(file.size(), 46 + data.size() + 44);
    EXPECT_EQ(file.substr(46, data.size()), data);
    // The floor counts 24 blocks, 4 header pieces and 3 trailer pieces. The header is written
    // again when the file is closed, which adds more.
    EXPECT_GE(writes.load(), 24 + 4 + 3);
}

TEST_F(WaveDumpTest, ABlockHandedOverWhileTheRingIsFullIsRefused) {
    WAVEFORMATEXTENSIBLE format = PcmFormat(false);
    ASSERT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_SUCCESS);
    // The work items have not run: every slot and buffer is still queued.
    std::string data;
    for (int i = 0; i < QUEUED_FILE_SLOTS; ++i) {
        const std::string block = Block(100, i);
        ASSERT_EQ(WriteBlockAtDispatch(block), STATUS_SUCCESS);
        data += block;
    }
    // The ring index has wrapped to buffer 0, whose transfer is still queued. The refused block
    // takes no place in the file, so the bytes compared below have no hole for it.
    EXPECT_EQ(WriteBlockAtDispatch(Block(100, 99)), STATUS_UNSUCCESSFUL);
    wdk::clock::RunPending();
    // The ring moved on: the next block follows the first 32.
    const std::string last = Block(60, 100);
    ASSERT_EQ(WriteBlockAtDispatch(last), STATUS_SUCCESS);
    data += last;
    wdk::clock::RunPending();
    writer->Close();
    const std::string file = FileBytes();
    ASSERT_EQ(file.size(), 46 + data.size() + 44);
    EXPECT_EQ(file.substr(46, data.size()), data);
}

// Each write is held for 5 ms, while Drain gives up after 1000 polls of 1 us. Close must then wait
// for the writes still running and do the finalizing that the timed-out drain skipped.
TEST_F(WaveDumpTest, CloseAfterADrainTimeOutWaitsForTheTransfersInFlight) {
    std::atomic<int> running{0};
    wdk::SetFileWriteHook("dump.wav", [&](ULONG length) {
        ++running;
        LARGE_INTEGER delay;
        delay.QuadPart = -10000LL * 5;  // 5 ms, far past the drain's polls
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        --running;
        return STATUS_SUCCESS;
    });
    WAVEFORMATEXTENSIBLE format = PcmFormat(false);
    ASSERT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_SUCCESS);
    std::string data;
    for (int i = 0; i < 4; ++i) {
        const std::string block = Block(800, i);
        ASSERT_EQ(WriteBlockAtDispatch(block), STATUS_SUCCESS);
        data += block;
    }
    EXPECT_EQ(writer->Drain(), STATUS_TIMEOUT);
    writer->Close();
    // Zero here means that no write was still inside the hook when Close returned.
    EXPECT_EQ(running.load(), 0);
    const std::string file = FileBytes();
    ASSERT_EQ(file.size(), 46 + data.size() + 44);
    EXPECT_EQ(file.substr(46, data.size()), data);
    // The data size field is the last 4 bytes of the 46-byte header. It was 0 at open, so the
    // right value proves that the header was rewritten.
    EXPECT_EQ(U32At(file, 42), data.size());
}

TEST_F(WaveDumpTest, AFailedWriteStopsAllFurtherFileIo) {
    std::atomic<int> calls{0};
    wdk::SetFileWriteHook("dump.wav", [&](ULONG length) {
        // The third header write, the format bytes, fails, and OpenWave passes that status on.
        return ++calls == 3 ? STATUS_DISK_FULL : STATUS_SUCCESS;  // header is 4 writes
    });
    WAVEFORMATEXTENSIBLE format = PcmFormat(false);
    EXPECT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_DISK_FULL);
    EXPECT_EQ(WriteBlockAtDispatch(Block(10, 0)), STATUS_UNSUCCESSFUL);

    // A start of -100 lets the second open's header writes pass without reaching 3. Setting 2
    // afterwards makes the first block the failing call.
    calls = -100;
    ASSERT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_SUCCESS);
    calls = 2;
    ASSERT_EQ(WriteBlockAtDispatch(Block(10, 1)), STATUS_SUCCESS);
    // Both blocks are accepted because WriteBlock only queues them. The failure happens later, in
    // the work item.
    ASSERT_EQ(WriteBlockAtDispatch(Block(10, 2)), STATUS_SUCCESS);
    wdk::clock::RunPending();
    EXPECT_EQ(calls.load(), 3) << "the second block is not tried after the first failed";
    EXPECT_EQ(writer->Drain(), STATUS_UNSUCCESSFUL);  // the trailer write fails too
    writer->Close();
    // Close leaves the count alone, as the drain has already completed and is not repeated.
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(WaveDumpTest, AFormatLargerThanItsFieldIsRefused) {
    WAVEFORMATEXTENSIBLE format = PcmFormat(true);
    // 23 is one more than the 22 extra bytes a WAVEFORMATEXTENSIBLE can carry. The check comes
    // before the file is created, so no file appears.
    format.Format.cbSize = 23;
    EXPECT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(std::filesystem::exists(root / "windows" / "dump.wav"));
    EXPECT_EQ(writer->OpenWave(&path, TRUE, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WriteBlockAtDispatch(Block(10, 0)), STATUS_UNSUCCESSFUL);
}

TEST_F(WaveDumpTest, ADumpReadsBackThroughTheReadMode) {
    WAVEFORMATEXTENSIBLE format = PcmFormat(true);
    format.Format.nAvgBytesPerSec = 4000;  // 1,000-byte buffers
    ASSERT_EQ(writer->OpenWave(&path, TRUE, &format.Format), STATUS_SUCCESS);
    std::string data;
    for (int i = 0; i < 3; ++i) {
        const std::string block = Block(1500, i);
        ASSERT_EQ(WriteBlockAtDispatch(block), STATUS_SUCCESS);
        data += block;
    }
    wdk::clock::RunPending();
    writer->Close();

    WAVEFORMATEXTENSIBLE read = {};
    ASSERT_EQ(writer->OpenWave(&path, FALSE, &read.Format), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&read, &format, sizeof(WAVEFORMATEX)), 0);
    EXPECT_EQ(read.dwChannelMask, 0u) << "only the WAVEFORMATEX part is taken";
    std::string back(data.size(), '\0');
    // 4500 bytes are read as six pieces of 700 and one of 300, so the pieces do not line up with
    // the 1500-byte blocks that were written.
    for (size_t done = 0; done < data.size(); done += 700) {
        const size_t piece = std::min<size_t>(700, data.size() - done);
        ASSERT_EQ(writer->ReadBytes(&back[done], ULONG(piece)), STATUS_SUCCESS);
        wdk::clock::RunPending();
    }
    EXPECT_EQ(back, data);
    writer->Close();
}

// The file ends 16 bytes after the format chunk's header, at byte 36, so both claimed sizes run
// past its end.
TEST_F(WaveDumpTest, AFormatChunkRunningPastTheFileIsRefused) {
    // A size of 0xFFFFFFFF would wrap the chunk's allocation to nothing.
    for (const ULONG size : {0xFFFFFFFFu, 40u}) {
        std::string bytes = "RIFF";
        // The explicit length of 4 keeps the zero bytes, at which a plain C string would stop.
        bytes += std::string("\x24\0\0\0", 4) + "WAVEfmt ";
        bytes.append(reinterpret_cast<const char*>(&size), 4);
        const WAVEFORMATEXTENSIBLE format = PcmFormat(false);
        bytes.append(reinterpret_cast<const char*>(&format), 16);
        std::ofstream(root / "windows" / "dump.wav", std::ios::binary) << bytes;
        WAVEFORMATEXTENSIBLE read = {};
        EXPECT_EQ(writer->OpenWave(&path, FALSE, &read.Format), STATUS_DATA_ERROR) << size;
    }
}

}  // namespace
