// Files: kernel paths mapped into the machine's folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "ntddk.h"
#include "wdk/sim.h"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("wdk-files-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        driveC_ = base_ / "drive_c";
        fs::create_directories(driveC_ / "windows" / "System32");
        wdk::SetMachineRoots({driveC_.string(), (driveC_ / "windows").string(), ""});
    }
    void TearDown() override { fs::remove_all(base_); }

    static NTSTATUS CreateFile(PCWSTR path, ACCESS_MASK access, ULONG disposition, HANDLE* file,
                               IO_STATUS_BLOCK* iosb) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwCreateFile(file, access, &attributes, iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                            disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    }

    fs::path base_;
    fs::path driveC_;
};

TEST_F(Files, WritesAndReadsThroughEveryPrefixCaseInsensitively) {
    HANDLE file;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(CreateFile(WSTR("\\SystemRoot\\System32\\tiveox.dat"), GENERIC_WRITE, FILE_OVERWRITE_IF, &file, &iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, ULONG_PTR(FILE_CREATED));
    char hello[] = "hello ";
    char world[] = "world";
    ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, hello, 6, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, world, 5, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    ZwClose(file);
    std::ifstream onDisk(driveC_ / "windows" / "System32" / "tiveox.dat");
    std::string content((std::istreambuf_iterator<char>(onDisk)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "hello world");

    for (PCWSTR path : {WSTR("\\DosDevices\\C:\\WINDOWS\\system32\\TIVEOX.DAT"),
                        WSTR("\\??\\c:\\Windows\\System32\\tiveox.dat"), WSTR("\\systemroot\\SYSTEM32\\Tiveox.Dat")}) {
        ASSERT_EQ(CreateFile(path, GENERIC_READ, FILE_OPEN, &file, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, ULONG_PTR(FILE_OPENED));
        FILE_STANDARD_INFORMATION info;
        ASSERT_EQ(ZwQueryInformationFile(file, &iosb, &info, sizeof(info), FileStandardInformation), STATUS_SUCCESS);
        EXPECT_EQ(info.EndOfFile.QuadPart, 11);
        EXPECT_FALSE(info.Directory);
        char buffer[16] = {};
        LARGE_INTEGER offset;
        offset.QuadPart = 6;
        ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, 16, &offset, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 5u);
        EXPECT_EQ(std::string(buffer, 5), "world");
        EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, 16, nullptr, nullptr), STATUS_END_OF_FILE);
        ZwClose(file);
    }
}

TEST_F(Files, DispositionsFollowWindows) {
    HANDLE file;
    IO_STATUS_BLOCK iosb;
    EXPECT_EQ(CreateFile(WSTR("\\SystemRoot\\new.bin"), GENERIC_READ, FILE_OPEN, &file, &iosb),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(CreateFile(WSTR("\\SystemRoot\\new.bin"), GENERIC_WRITE, FILE_CREATE, &file, &iosb), STATUS_SUCCESS);
    ZwClose(file);
    EXPECT_EQ(CreateFile(WSTR("\\SystemRoot\\NEW.bin"), GENERIC_WRITE, FILE_CREATE, &file, &iosb),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(CreateFile(WSTR("\\SystemRoot\\missing\\new.bin"), GENERIC_WRITE, FILE_OPEN_IF, &file, &iosb),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // A file opened for reading only refuses writes.
    ASSERT_EQ(CreateFile(WSTR("\\SystemRoot\\new.bin"), GENERIC_READ, FILE_OPEN, &file, &iosb), STATUS_SUCCESS);
    char byte = 1;
    EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, &byte, 1, nullptr, nullptr), STATUS_ACCESS_DENIED);
    ZwClose(file);
}

TEST_F(Files, PathsLeavingTheMachineFoldersAreRefused) {
    std::ofstream(base_ / "secret.txt") << "outside";
    fs::create_symlink(base_, driveC_ / "link");
    struct Case {
        PCWSTR path;
        NTSTATUS status;
    };
    const Case cases[] = {
        {WSTR("\\SystemRoot\\..\\..\\secret.txt"), STATUS_OBJECT_PATH_SYNTAX_BAD},
        {WSTR("\\DosDevices\\C:\\..\\secret.txt"), STATUS_OBJECT_PATH_SYNTAX_BAD},
        {WSTR("\\??\\C:\\windows\\.\\..\\..\\secret.txt"), STATUS_OBJECT_PATH_SYNTAX_BAD},
        {WSTR("\\??\\C:\\link\\secret.txt"), STATUS_ACCESS_DENIED},
        {WSTR("\\??\\C:\\link"), STATUS_ACCESS_DENIED},
        {WSTR("\\??\\C:\\windows/../../secret.txt"), STATUS_OBJECT_NAME_INVALID},
        {WSTR("\\??\\C:\\CON"), STATUS_ACCESS_DENIED},
        {WSTR("\\??\\C:\\windows\\nul.txt"), STATUS_ACCESS_DENIED},
        {WSTR("\\??\\D:\\secret.txt"), STATUS_ACCESS_DENIED},
        {WSTR("\\Device\\HarddiskVolume1\\secret.txt"), STATUS_ACCESS_DENIED},
        {WSTR("secret.txt"), STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    for (size_t i = 0; i < RTL_NUMBER_OF(cases); ++i) {
        HANDLE file = nullptr;
        IO_STATUS_BLOCK iosb;
        EXPECT_EQ(CreateFile(cases[i].path, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, &file, &iosb), cases[i].status)
            << "case " << i;
        EXPECT_EQ(file, nullptr) << "case " << i;
    }
    // Nothing was created or changed outside.
    std::ifstream secret(base_ / "secret.txt");
    std::string content((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "outside");
    EXPECT_TRUE(wdk::OpenHandles().empty());
}

TEST_F(Files, AWriteHookDelaysOrFailsWritesToItsPath) {
    HANDLE file;
    HANDLE other;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(CreateFile(WSTR("\\SystemRoot\\dump.wav"), GENERIC_WRITE, FILE_OVERWRITE_IF, &file, &iosb),
              STATUS_SUCCESS);
    ASSERT_EQ(CreateFile(WSTR("\\SystemRoot\\other.wav"), GENERIC_WRITE, FILE_OVERWRITE_IF, &other, &iosb),
              STATUS_SUCCESS);
    std::vector<ULONG> lengths;
    wdk::SetFileWriteHook("dump.wav", [&](ULONG length) {
        lengths.push_back(length);
        LARGE_INTEGER delay;
        delay.QuadPart = -10000;  // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        return length == 3 ? STATUS_DISK_FULL : STATUS_SUCCESS;
    });
    char data[] = "abcd";
    const LONGLONG before = wdk::clock::Now();
    EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, data, 4, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(wdk::clock::Now() - before, 10000);
    EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, data, 3, nullptr, nullptr), STATUS_DISK_FULL);
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_EQ(ZwWriteFile(other, nullptr, nullptr, nullptr, &iosb, data, 3, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(lengths, (std::vector<ULONG>{4, 3}));
    EXPECT_EQ(fs::file_size(driveC_ / "windows" / "dump.wav"), 4u);
    wdk::SetFileWriteHook("", nullptr);
    ZwClose(file);
    ZwClose(other);
}

}  // namespace
