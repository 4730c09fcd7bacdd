// In-circuit programming of the board controller's flash through control code
// 40 on the board that carries the controller: erase, program and verify
// against the simulated controller, the size settings, and refused requests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "card/gpio.h"
#include "pooltag.h"

namespace {

struct FlashRequest {
    WCHAR Path[FLASH_REQUEST_PATH_BYTES / sizeof(WCHAR)];
    ULONG Operation;
};
// Fails the build if padding or a changed path length makes the struct differ from the size the
// control code expects.
static_assert(sizeof(FlashRequest) == FLASH_REQUEST_BYTES);

// i * 13 alone repeats every 256 bytes. The i >> 7 term adds 2 for each further 256, so byte 256
// differs from byte 0 and data written to the wrong page shows up. The seed shifts the whole
// pattern.
std::vector<BYTE> Image(size_t bytes, int seed) {
    std::vector<BYTE> image(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        image[i] = BYTE((i * 13 + seed * 101 + (i >> 7)) & 0xFF);
    }
    return image;
}

// Each test gets a folder named after the process and the test. It is emptied first, so an image
// left by an earlier run cannot be found by mistake.
class FlashTest : public BoardTest {
protected:
    void SetUp() override {
        machineRoot =
            std::filesystem::temp_directory_path() / ("tiveox-flash-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(machineRoot);
        std::filesystem::create_directories(machineRoot / "windows");
        wdk::SetMachineRoots({machineRoot.string(), (machineRoot / "windows").string(), ""});
    }

    // The settings are written before the start, so they are in place when the driver comes up.
    void StartA108(const std::vector<std::pair<PCWSTR, ULONG>>& settings = {}) {
        AddCard(Board(0x5E27, 0xA108));
        for (const auto& [name, value] : settings) {
            WriteSetting(name, value);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    void WriteImage(const std::vector<BYTE>& image, const char* name = "flash.bin") {
        std::ofstream(machineRoot / "windows" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }

    // The zeroed request supplies the terminator behind the path. The copy has no length check, so
    // a path must be shorter than the Path array.
    NTSTATUS Request(ULONG operation, const std::u16string& path = u"\\SystemRoot\\flash.bin") {
        FlashRequest request = {};
        std::copy(path.begin(), path.end(), reinterpret_cast<char16_t*>(request.Path));
        request.Operation = operation;
        return Send(request);
    }
    NTSTATUS Send(const FlashRequest& request) {
        FlashRequest copy = request;
        // The driver gets a copy, so the caller's request stays as it was. The check below runs
        // for every request, refused ones included: bit 0x20 must be low again whatever the
        // outcome.
        NTSTATUS status = Adapter()->Control(CONTROL_FLASH_PROGRAM, &copy, sizeof(copy));
        EXPECT_EQ(card->Gpio().OutputLatch() & 0x20, 0) << "the programming enable ends low";
        return status;
    }

    // A reference into the simulated flash, so a test can change bytes behind the driver's back.
    std::vector<BYTE>& Flash() { return card->Flash().Image(); }
};

TEST_F(FlashTest, EraseProgramAndVerifyAFullImage) {
    StartA108();
    const std::vector<BYTE> image = Image(16384, 1);
    WriteImage(image);
    // Fills the flash with a value that is neither erased nor part of a plan, so that the erase
    // has something to clear.
    Flash().assign(Flash().size(), 0x5A);

    EXPECT_EQ(Request(FLASH_OP_ERASE), STATUS_SUCCESS);
    EXPECT_EQ(card->Flash().EraseCount(), 1u);
    EXPECT_EQ(Flash(), std::vector<BYTE>(Flash().size(), 0xFF));

    EXPECT_EQ(Request(FLASH_OP_PROGRAM), STATUS_SUCCESS);
    EXPECT_EQ(Flash(), image);
    EXPECT_EQ(Request(FLASH_OP_VERIFY), STATUS_SUCCESS);

    // A single flipped bit beyond the middle of the 16384 bytes must be enough to fail the verify.
    Flash()[9000] ^= 0x04;
    EXPECT_EQ(Request(FLASH_OP_VERIFY), STATUS_UNSUCCESSFUL);
}

// MaxRomSize limits how much of the file is sent and VerifyRomSize how much is compared. With 100
// set, a changed byte at 200 goes unnoticed; with 20000, which is out of range, all 300 bytes
// count and the change at 299 is found.
TEST_F(FlashTest, SizeSettingsBoundWhatIsSentAndCompared) {
    struct Case {
        ULONG maxRomSize;     // 0: not set
        ULONG verifyRomSize;  // 0: not set
        size_t imageBytes;
        size_t corruptAt;  // flash byte changed after programming; SIZE_MAX none
        ULONG programmed;
        NTSTATUS verify;
    } cases[] = {
        {1024, 0, 2000, SIZE_MAX, 1024, STATUS_SUCCESS},          // cut at MaxRomSize
        {0, 20000, 300, 299, 300, STATUS_UNSUCCESSFUL},           // out of range: all bytes read
        {0, 100, 300, 200, 300, STATUS_SUCCESS},                  // narrowed
        {512, 4000, 300, SIZE_MAX, 300, STATUS_SUCCESS},          // never past the buffer
        {0x7FFFFFFF, 0, 16500, SIZE_MAX, 16384, STATUS_SUCCESS},  // an unbounded size falls back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxRomSize) + " " + std::to_string(c.verifyRomSize));
        std::vector<std::pair<PCWSTR, ULONG>> settings;
        // A zero leaves the setting unwritten, so the driver runs on its default.
        if (c.maxRomSize != 0) {
            settings.push_back({WSTR("MaxRomSize"), c.maxRomSize});
        }
        if (c.verifyRomSize != 0) {
            settings.push_back({WSTR("VerifyRomSize"), c.verifyRomSize});
        }
        StartA108(settings);
        const std::vector<BYTE> image = Image(c.imageBytes, int(c.imageBytes));
        WriteImage(image);
        ASSERT_EQ(Request(FLASH_OP_PROGRAM), STATUS_SUCCESS);
        EXPECT_EQ(card->Flash().BytesProgrammed(), c.programmed);
        if (c.corruptAt != SIZE_MAX) {
            Flash()[c.corruptAt] ^= 0x01;
        }
        EXPECT_EQ(Request(FLASH_OP_VERIFY), c.verify);
        // Ends this round's card so that the next case starts with a new one and its own settings.
        // The next image goes into the same machineRoot, so the folder has to outlast this call.
        DriverTest::TearDown();
    }
}

TEST_F(FlashTest, RefusedRequestsTouchNothing) {
    StartA108();
    WriteImage(Image(64, 2));
    // Lies one level above the windows folder. The last two cases try to reach it, one by climbing
    // with .. and one by an absolute path.
    std::ofstream(machineRoot / "outside.bin") << "outside the machine folders";

    FlashRequest unterminated;
    // Every character of the path is filled, so there is no terminator and the request must be
    // rejected as a bad parameter.
    std::fill(std::begin(unterminated.Path), std::end(unterminated.Path), WCHAR('a'));
    unterminated.Operation = FLASH_OP_PROGRAM;
    EXPECT_EQ(Send(unterminated), STATUS_INVALID_PARAMETER);

    struct Case {
        // Programming needs its image before the controller is touched, so a missing file means no
        // restart. Erase and verify restart the controller first and fail afterwards.
        ULONG operation;
        std::u16string path;
        NTSTATUS status;
        bool restart;  // the controller is restarted: two 50 ms holds
    } cases[] = {
        {2, u"\\SystemRoot\\flash.bin", STATUS_NOT_IMPLEMENTED, false},
        {0, u"\\SystemRoot\\flash.bin", STATUS_NOT_IMPLEMENTED, false},
        {FLASH_OP_PROGRAM, u"\\SystemRoot\\missing.bin", STATUS_NOT_IMPLEMENTED, false},
        {FLASH_OP_ERASE, u"\\SystemRoot\\missing.bin", STATUS_NOT_IMPLEMENTED, true},
        {FLASH_OP_VERIFY, u"\\SystemRoot\\missing.bin", STATUS_OBJECT_NAME_NOT_FOUND, true},
        {FLASH_OP_PROGRAM, u"\\SystemRoot\\..\\..\\outside.bin", STATUS_NOT_IMPLEMENTED, false},
        {FLASH_OP_PROGRAM, u"\\??\\" + std::u16string(machineRoot.u16string()) + u"/outside.bin",
         STATUS_NOT_IMPLEMENTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.operation));
        const LONGLONG start = wdk::clock::Now();
        const NTSTATUS status = Request(c.operation, c.path);
        // For a verify any failure status will do; the other operations must return the exact
        // code.
        if (c.operation == FLASH_OP_VERIFY) {
            EXPECT_FALSE(NT_SUCCESS(status));
        } else {
            EXPECT_EQ(status, c.status);
        }
        const LONGLONG elapsed = wdk::clock::Now() - start;
        if (c.restart) {
            // In 100 ns units this is 100 ms, the two 50 ms holds together. Without a restart the
            // request must end within 10 ms.
            EXPECT_GE(elapsed, 100 * 10000);
        } else {
            EXPECT_LT(elapsed, 10 * 10000) << "no restart pulse";
        }
    }
    EXPECT_EQ(card->Flash().BytesProgrammed(), 0u);
    // Holds even for the erase with a missing image, which restarted the controller but must not
    // have erased it.
    EXPECT_EQ(card->Flash().EraseCount(), 0u);
    EXPECT_TRUE(wdk::OpenHandles().empty());
}

TEST_F(FlashTest, NoImageBufferOrNoFeatureFailsCleanly) {
    StartA108();
    WriteImage(Image(64, 3));
    // Only the allocation with this tag fails, so the request gets as far as the image buffer.
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG tag) { return tag != PoolTag(" BIN"); });
    EXPECT_EQ(Request(FLASH_OP_PROGRAM), STATUS_INSUFFICIENT_RESOURCES);
    // Removed before the next request, whose failure must come from the null buffer and not from a
    // refused allocation.
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(Adapter()->Control(CONTROL_FLASH_PROGRAM, NULL, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(card->Flash().BytesProgrammed(), 0u);
    DriverTest::TearDown();

    // With the feature off, the null buffer gives STATUS_NOT_IMPLEMENTED where it gave
    // STATUS_INVALID_PARAMETER before, so the feature has to be checked ahead of the buffer.
    StartA108({{WSTR("EnableFlashICP"), 0}});
    EXPECT_EQ(Request(FLASH_OP_PROGRAM), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Adapter()->Control(CONTROL_FLASH_PROGRAM, NULL, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(card->Flash().BytesProgrammed(), 0u);
}

}  // namespace
