// Counted strings, conversions, safe formatting and DbgPrint.
#include <gtest/gtest.h>

#include <functional>

#include "ntddk.h"
#include "ntstrsafe.h"
#include "wdk/sim.h"

namespace {

std::u16string Text(const UNICODE_STRING& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / sizeof(WCHAR));
}

std::string LastLogLine() {
    auto lines = wdk::LogLines();
    return lines.empty() ? std::string() : lines.back();
}

TEST(DbgPrint, FormatsTheKernelSpecifiersIntoTheLog) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WSTR("Wave"));
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "midi");
    struct Case {
        std::string expected;
        std::function<void()> print;
    };
    const Case cases[] = {
        {"-5 4294967291", [] { DbgPrint("%ld %lu", LONG(-5), ULONG(-5)); }},
        {"0000BEEF beef DEAD", [] { DbgPrint("%08lX %lx %X", 0xBEEFu, 0xBEEFu, 0xDEADu); }},
        {"1122334455667788 -9", [] { DbgPrint("%I64X %I64d", 0x1122334455667788ull, -9ll); }},
        {"00000000DEADBEEF", [] { DbgPrint("%p", reinterpret_cast<void*>(0xDEADBEEF)); }},
        {"[  abc] [abc  ] [ab]", [] { DbgPrint("[%5s] [%-5s] [%.2s]", "abc", "abc", "abc"); }},
        {"wide WIDE Wave midi", [&] { DbgPrint("%ws %S %wZ %Z", WSTR("wide"), WSTR("WIDE"), &name, &ansi); }},
        {"x=7 c=Q 100% (null)", [] { DbgPrint("x=%d c=%c 100%% %s", 7, 'Q', static_cast<char*>(nullptr)); }},
        {"   42|42   |00042|+42", [] { DbgPrint("%5u|%-5d|%05d|%+d", 42u, 42, 42, 42); }},
        {"0x1f 017 65535", [] { DbgPrint("%#x %#o %hu", 0x1Fu, 15u, 0xFFFFFFFFu); }},
        {"caf\xc3\xa9", [] { DbgPrint("%ws", WSTR("caf\u00e9")); }},
    };
    for (size_t i = 0; i < RTL_NUMBER_OF(cases); ++i) {
        wdk::ClearLog();
        cases[i].print();
        EXPECT_EQ(LastLogLine(), cases[i].expected) << "case " << i;
    }
}

TEST(DbgPrint, SplitsTheLogIntoLines) {
    DbgPrint("[Adapter::Start] one\n[Adapter::Start] ");
    KdPrint(("two %d\n", 2));
    EXPECT_EQ(wdk::LogLines(), (std::vector<std::string>{"[Adapter::Start] one", "[Adapter::Start] two 2"}));
}

TEST(SafeString, PrintfTruncatesAndTerminates) {
    WCHAR wide[8];
    EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof(wide), WSTR("%s-%d"), WSTR("ab"), 12), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"ab-12");
    EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof(wide), WSTR("%S %04x"), "narrow", 0xAu), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"narrow ");
    char narrow[6];
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "%ws%d", WSTR("abc"), 123), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "abc12");
    EXPECT_EQ(RtlStringCbPrintfA(narrow, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbCopyW(wide, sizeof(wide), WSTR("0123456789")), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"0123456");
    size_t length = 0;
    EXPECT_EQ(RtlStringCbLengthW(wide, sizeof(wide), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 14u);
}

TEST(UnicodeString, CopyAppendCompareAndConvertIntegers) {
    WCHAR storage[16];
    UNICODE_STRING s{0, sizeof(storage), storage};
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, WSTR("Speaker"));
    EXPECT_EQ(source.Length, 14);
    EXPECT_EQ(source.MaximumLength, 16);
    RtlCopyUnicodeString(&s, &source);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, WSTR("Out")), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"SpeakerOut");
    EXPECT_EQ(RtlAppendUnicodeToString(&s, WSTR("TooLongToFit")), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(s), u"SpeakerOut");

    UNICODE_STRING upper = RTL_CONSTANT_STRING(u"SPEAKEROUT");
    EXPECT_EQ(upper.Length, 20);
    EXPECT_EQ(upper.MaximumLength, 22);
    EXPECT_EQ(RtlCompareUnicodeString(&s, &upper, TRUE), 0);
    EXPECT_GT(RtlCompareUnicodeString(&s, &upper, FALSE), 0);
    EXPECT_TRUE(RtlEqualUnicodeString(&s, &upper, TRUE));

    struct Case {
        PCWSTR text;
        ULONG base;
        ULONG value;
    };
    for (Case c : {Case{WSTR("1234"), 10, 1234}, Case{WSTR("0x1F"), 0, 31}, Case{WSTR("ff"), 16, 255},
                   Case{WSTR(" -2"), 10, ULONG(-2)}, Case{WSTR("12ab"), 10, 12}}) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, c.text);
        ULONG value = 0;
        EXPECT_EQ(RtlUnicodeStringToInteger(&text, c.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.value);
    }
    UNICODE_STRING number{0, sizeof(storage), storage};
    EXPECT_EQ(RtlIntegerToUnicodeString(48000, 10, &number), STATUS_SUCCESS);
    EXPECT_EQ(Text(number), u"48000");
    EXPECT_EQ(RtlIntegerToUnicodeString(0xBEEF, 16, &number), STATUS_SUCCESS);
    EXPECT_EQ(Text(number), u"BEEF");
    UNICODE_STRING tiny{0, 4, storage};
    EXPECT_EQ(RtlIntegerToUnicodeString(12345, 10, &tiny), STATUS_BUFFER_OVERFLOW);
}

TEST(UnicodeString, AnsiConversionsAllocateFromPoolAndAreFreed) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Line \xe9");
    UNICODE_STRING wide;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(wide), u"Line \u00e9");
    EXPECT_EQ(wdk::OutstandingPool().size(), 1u);

    ANSI_STRING back;
    UNICODE_STRING withWide;
    RtlInitUnicodeString(&withWide, WSTR("a\u20acb"));
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &withWide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "a?b");

    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    EXPECT_TRUE(wdk::OutstandingPool().empty());
}

TEST(Guid, RoundTripsThroughItsString) {
    const GUID guid = DEFINE_GUID_VALUE(0xF5D1A4B0, 0x6283, 0x435E, 0xA6, 0x9D, 0x15, 0x30, 0x1A, 0x84, 0xE8, 0x32);
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(text), u"{F5D1A4B0-6283-435E-A69D-15301A84E832}");
    GUID parsed{};
    EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(parsed, guid));
    RtlFreeUnicodeString(&text);
}

}  // namespace
