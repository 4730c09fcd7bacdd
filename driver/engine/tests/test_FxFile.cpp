// Kernel file access against files in the machine's folders.
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "FxFile.h"

namespace {

namespace fs = std::filesystem;

class FxFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("fxfile-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "windows" / "System");
        wdk::SetMachineRoots({root_.string(), (root_ / "windows").string(), ""});
    }
    void TearDown() override { fs::remove_all(root_); }

    std::vector<UCHAR> WriteFile(const fs::path& path, size_t size) {
        std::vector<UCHAR> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = UCHAR(i * 7 + 3);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return bytes;
    }

    fs::path root_;
};

TEST_F(FxFileTest, ReadsUnderTheSystemRootFromASeekPosition) {
    const auto bytes = WriteFile(root_ / "windows" / "System" / "filters.bin", 24800);
    CFxFile file;
    ASSERT_TRUE(file.Open("System\\filters.bin", TRUE, TRUE));
    EXPECT_EQ(24752u, file.Seek(24752, 0));
    UCHAR buffer[11] = {};
    ULONG read = 0;
    ASSERT_TRUE(file.Read(buffer, sizeof(buffer), &read));
    EXPECT_EQ(11u, read);
    EXPECT_EQ(0, std::memcmp(buffer, bytes.data() + 24752, 11));
    EXPECT_EQ(24763u, file.Seek(0, 1));
    EXPECT_EQ(24760u, file.Seek(-3, 1));
    EXPECT_EQ(24760u, file.Seek(5, 3));  // unknown origin: unchanged
    EXPECT_TRUE(file.Close());
}

TEST_F(FxFileTest, SeekFromTheEnd) {
    WriteFile(root_ / "hundred.bin", 100);
    CFxFile file;
    ASSERT_TRUE(file.Open("\\DosDevices\\C:\\hundred.bin", FALSE, TRUE));
    EXPECT_EQ(96u, file.Seek(-4, 2));
    UCHAR buffer[16];
    ULONG read = 0;
    ASSERT_TRUE(file.Read(buffer, sizeof(buffer), &read));
    EXPECT_EQ(4u, read);
    EXPECT_EQ(100u, file.Seek(0, 1));
    // At the end the read fails and reports nothing read.
    EXPECT_FALSE(file.Read(buffer, sizeof(buffer), &read));
    EXPECT_EQ(0u, read);
    EXPECT_EQ(100u, file.Seek(0, 1));
}

TEST_F(FxFileTest, WriteModeCreatesOrReplaces) {
    WriteFile(root_ / "out.bin", 50);
    CFxFile file;
    ASSERT_TRUE(file.Open("\\DosDevices\\C:\\out.bin", FALSE, FALSE));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(0u, fs::file_size(root_ / "out.bin"));
}

TEST_F(FxFileTest, FailuresAndClosedObjects) {
    CFxFile file;
    EXPECT_TRUE(file.Close());  // never opened
    EXPECT_FALSE(file.Open("System\\missing.bin", TRUE, TRUE));
    EXPECT_TRUE(file.Close());

    // The path buffer holds 272 bytes with the prefix and the NUL.
    const std::string folders = std::string(100, 'd') + "\\" + std::string(100, 'e') + "\\";
    const std::string leaf(272 - 1 - 12 - folders.size(), 'f');
    fs::create_directories(root_ / "windows" / std::string(100, 'd') / std::string(100, 'e'));
    WriteFile(root_ / "windows" / std::string(100, 'd') / std::string(100, 'e') / leaf, 1);
    EXPECT_TRUE(file.Open((folders + leaf).c_str(), TRUE, TRUE));
    EXPECT_FALSE(file.Open((folders + leaf + "f").c_str(), TRUE, TRUE));
}

TEST_F(FxFileTest, DestructorClosesAnOpenFile) {
    WriteFile(root_ / "hundred.bin", 100);
    CFxFile* file = new CFxFile;
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(file->Open("\\DosDevices\\C:\\hundred.bin", FALSE, TRUE));
    // Reopening releases the first handle instead of losing it.
    ASSERT_TRUE(file->Open("\\DosDevices\\C:\\hundred.bin", FALSE, TRUE));
    delete file;  // the per-test check fails on a handle left open
}

}  // namespace
