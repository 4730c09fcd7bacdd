// The adapter's file helpers that the DSP firmware loader reads its files with.
#include "hal7319.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "wdk/sim.h"

namespace {

// Gives each test a machine root of its own on disk, so that the helpers open real files through
// kernel-style paths.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("tiveox-adapter-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "windows" / "TiveoX");
        // The second root is the folder that \SystemRoot stands for, so it must be set before a
        // file is opened.
        wdk::SetMachineRoots({root.string(), (root / "windows").string(), ""});
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::filesystem::path root;
};

TEST_F(FileTest, ReadsAWholeFile) {
    const std::string text = "0x00F0 0x1234\r\n0x00F1 0x5678\r\n";
    // The temporary stream closes at the end of the statement, so all 30 bytes are on disk before
    // the open. Binary mode keeps the \r\n pairs as written.
    std::ofstream(root / "windows" / "TiveoX" / "uldOS.txt", std::ios::binary) << text;

    HANDLE file = NULL;
    CHAL7319::OpenFileForRead(WSTR("\\SystemRoot\\TiveoX\\uldOS.txt"), &file);
    ASSERT_NE(file, nullptr);
    PVOID block = NULL;
    ULONG bytes = CHAL7319::ReadWholeFile(file, &block);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(bytes, text.size());
    EXPECT_EQ(std::string(static_cast<const char*>(block), bytes), text);
    // The block belongs to the caller, who frees it.
    ExFreePool(block);
    CHAL7319::CloseFile(&file);
    EXPECT_EQ(file, nullptr);
}

TEST_F(FileTest, AMissingFileGivesNoHandleAndNothingToRead) {
    // A non-null start value proves that the helper itself clears the handle on failure.
    HANDLE file = reinterpret_cast<HANDLE>(1);
    CHAL7319::OpenFileForRead(WSTR("\\SystemRoot\\TiveoX\\absent.cfg"), &file);
    EXPECT_EQ(file, nullptr);
    PVOID block = reinterpret_cast<PVOID>(1);
    // A null handle is accepted: the result is 0 and the block pointer is cleared.
    EXPECT_EQ(CHAL7319::ReadWholeFile(file, &block), 0u);
    EXPECT_EQ(block, nullptr);
    CHAL7319::CloseFile(&file);
}

}  // namespace
