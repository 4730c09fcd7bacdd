// The registry: keys and values through the Zw calls, and the persisted store.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ntddk.h"
#include "wdk/sim.h"

namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wdk-registry-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        store_ = (dir_ / "registry.store").string();
        wdk::SetMachineRoots({dir_.string(), dir_.string(), store_});
    }
    void TearDown() override { fs::remove_all(dir_); }

    static NTSTATUS Create(PCWSTR path, HANDLE* key, ULONG* disposition = nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
    }

    static NTSTATUS Open(PCWSTR path, HANDLE* key) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwOpenKey(key, KEY_READ, &attributes);
    }

    static NTSTATUS SetDword(HANDLE key, PCWSTR valueName, ULONG value) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        return ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
    }

    static NTSTATUS QueryDword(HANDLE key, PCWSTR valueName, ULONG* value) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
        ULONG length = 0;
        NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
        if (NT_SUCCESS(status)) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            EXPECT_EQ(info->Type, ULONG(REG_DWORD));
            EXPECT_EQ(info->DataLength, sizeof(ULONG));
            std::memcpy(value, info->Data, sizeof(ULONG));
        }
        return status;
    }

    fs::path dir_;
    std::string store_;
};

TEST_F(Registry, ValuesSurviveAReopenWithCaseInsensitiveNames) {
    HANDLE key;
    ULONG disposition = 0;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_EQ(SetDword(key, WSTR("Volume"), 42), STATUS_SUCCESS);
    const WCHAR multi[] = {'a', 0, 'b', 'c', 0, 0};
    UNICODE_STRING multiName;
    RtlInitUnicodeString(&multiName, WSTR("Names"));
    EXPECT_EQ(ZwSetValueKey(key, &multiName, 0, REG_MULTI_SZ, const_cast<WCHAR*>(multi), sizeof(multi)),
              STATUS_SUCCESS);
    ZwClose(key);

    wdk::ReloadRegistry();

    ASSERT_EQ(Open(WSTR("\\REGISTRY\\machine\\SOFTWARE\\tiveox"), &key), STATUS_SUCCESS);
    ULONG volume = 0;
    EXPECT_EQ(QueryDword(key, WSTR("VOLUME"), &volume), STATUS_SUCCESS);
    EXPECT_EQ(volume, 42u);
    UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &multiName, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, ULONG(REG_MULTI_SZ));
    ASSERT_EQ(info->DataLength, sizeof(multi));
    EXPECT_EQ(std::memcmp(info->Data, multi, sizeof(multi)), 0);
    ZwClose(key);
}

TEST_F(Registry, ACrashDuringAWriteLeavesTheOldContent) {
    HANDLE key;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, WSTR("Volume"), 1), STATUS_SUCCESS);
    std::ifstream before(store_);
    std::stringstream content;
    content << before.rdbuf();

    // The crash hits at several points of the write: each time, the store on
    // disk and the store after the restart hold the old value.
    for (SIZE_T cut : {SIZE_T(0), SIZE_T(10), SIZE_T(content.str().size() / 2), content.str().size() + 100}) {
        wdk::SimulateCrashDuringNextRegistryWrite(cut);
        EXPECT_EQ(SetDword(key, WSTR("Volume"), 2), STATUS_IO_DEVICE_ERROR) << "cut at " << cut;
        wdk::ReloadRegistry();
        ULONG volume = 0;
        EXPECT_EQ(QueryDword(key, WSTR("Volume"), &volume), STATUS_SUCCESS);
        EXPECT_EQ(volume, 1u) << "cut at " << cut;
    }
    EXPECT_FALSE(fs::exists(store_ + ".tmp"));

    EXPECT_EQ(SetDword(key, WSTR("Volume"), 3), STATUS_SUCCESS);
    wdk::ReloadRegistry();
    ULONG volume = 0;
    EXPECT_EQ(QueryDword(key, WSTR("Volume"), &volume), STATUS_SUCCESS);
    EXPECT_EQ(volume, 3u);
    ZwClose(key);
}

TEST_F(Registry, ACorruptStoreIsSetAsideAndReported) {
    HANDLE key;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, WSTR("Volume"), 7), STATUS_SUCCESS);
    ZwClose(key);
    {
        std::fstream f(store_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(30);
        f.put('#');
    }
    std::ifstream corrupted(store_, std::ios::binary);
    std::stringstream corruptContent;
    corruptContent << corrupted.rdbuf();

    wdk::ReloadRegistry();

    EXPECT_EQ(Open(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &key), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_TRUE(fs::exists(store_ + ".corrupt-1"));
    std::ifstream aside(store_ + ".corrupt-1", std::ios::binary);
    std::stringstream asideContent;
    asideContent << aside.rdbuf();
    EXPECT_EQ(asideContent.str(), corruptContent.str());
    bool reported = false;
    for (const auto& line : wdk::LogLines())
        reported |= line.find("corrupt") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(Registry, QueryWithAShortBufferFailsAsWindowsDoes) {
    HANDLE key;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, WSTR("Volume"), 0x11223344), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WSTR("Volume"));
    const ULONG needed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG);

    struct Case {
        ULONG length;
        NTSTATUS status;
    };
    for (Case c : {Case{0, STATUS_BUFFER_TOO_SMALL}, Case{11, STATUS_BUFFER_TOO_SMALL},
                   Case{12, STATUS_BUFFER_OVERFLOW}, Case{15, STATUS_BUFFER_OVERFLOW}, Case{16, STATUS_SUCCESS}}) {
        UCHAR buffer[32];
        std::memset(buffer, 0xAA, sizeof(buffer));
        ULONG length = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, c.length, &length), c.status)
            << "length " << c.length;
        EXPECT_EQ(length, needed) << "length " << c.length;
        // Nothing is written beyond the caller's length.
        EXPECT_EQ(buffer[c.length], 0xAA) << "length " << c.length;
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            EXPECT_EQ(info->DataLength, sizeof(ULONG));
        }
    }
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, WSTR("Missing"));
    UCHAR buffer[32];
    ULONG length;
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(Registry, EnumeratesSubkeysAndValuesAndDeletesValues) {
    HANDLE root, child;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &root), STATUS_SUCCESS);
    // A key whose parent is missing is not created.
    EXPECT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX\\A\\B"), &child), STATUS_OBJECT_NAME_NOT_FOUND);
    for (PCWSTR name : {WSTR("\\Registry\\Machine\\Software\\TiveoX\\First"),
                        WSTR("\\Registry\\Machine\\Software\\TiveoX\\Second")}) {
        ASSERT_EQ(Create(name, &child), STATUS_SUCCESS);
        ZwClose(child);
    }
    ULONG disposition = 0;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX\\FIRST"), &child, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ZwClose(child);

    std::vector<std::u16string> names;
    UCHAR buffer[256];
    ULONG length;
    for (ULONG i = 0;; ++i) {
        NTSTATUS status = ZwEnumerateKey(root, i, KeyBasicInformation, buffer, sizeof(buffer), &length);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        names.emplace_back(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / sizeof(WCHAR));
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"First", u"Second"}));

    ASSERT_EQ(SetDword(root, WSTR("One"), 1), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(root, WSTR("Two"), 2), STATUS_SUCCESS);
    ASSERT_EQ(ZwEnumerateValueKey(root, 1, KeyValueFullInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(full->Name), full->NameLength / 2), u"Two");
    ULONG two;
    std::memcpy(&two, buffer + full->DataOffset, sizeof(two));
    EXPECT_EQ(two, 2u);
    EXPECT_EQ(ZwEnumerateValueKey(root, 2, KeyValueBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_NO_MORE_ENTRIES);

    UNICODE_STRING one;
    RtlInitUnicodeString(&one, WSTR("ONE"));
    EXPECT_EQ(ZwDeleteValueKey(root, &one), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(root, &one), STATUS_OBJECT_NAME_NOT_FOUND);
    wdk::ReloadRegistry();
    ULONG value;
    EXPECT_EQ(QueryDword(root, WSTR("One"), &value), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(root);
}

TEST_F(Registry, CallsAbovePassiveAreVerifierFindings) {
    HANDLE key;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &key), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_NONFATAL_FAILURE(SetDword(key, WSTR("Volume"), 1), "ZwSetValueKey: called at IRQL 2");
    KeLowerIrql(old);
    ZwClose(key);
}

TEST_F(Registry, AnUnclosedKeyFailsTheUnloadCheck) {
    HANDLE key;
    ASSERT_EQ(Create(WSTR("\\Registry\\Machine\\Software\\TiveoX"), &key), STATUS_SUCCESS);
    auto failures = wdk::OpenHandles();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("\\Registry\\Machine\\Software\\TiveoX"), std::string::npos);
    ZwClose(key);
    EXPECT_TRUE(wdk::OpenHandles().empty());
    EXPECT_NONFATAL_FAILURE(ZwClose(key), "ZwClose");
}

}  // namespace
