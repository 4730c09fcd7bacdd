// Formatting with the kernel's printf conventions (LLP64 sizes, %ws, %wZ,
// %I64x, ...) for DbgPrint and the safe string functions.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "internal.h"
#include "wdk/rtl.h"

namespace wdk::detail {
namespace {

// Where formatted text goes: narrow bytes and UTF-16 code units are kept or
// converted as the destination needs.
class Sink {
public:
    // Wide keeps UTF-16 units in wide_. Log and Ansi both fill narrow_, Log as UTF-8 and Ansi as
    // one byte per code unit. The kind is fixed at construction, so a caller must read back the
    // buffer that matches it; the other one stays empty.
    enum class Kind { Log, Ansi, Wide };
    explicit Sink(Kind kind) : kind_(kind) {}

    void Narrow(char c) {
        if (kind_ == Kind::Wide) {
            // The step through UCHAR zero-extends. Where char is signed, byte 0xE9 would otherwise
            // be sign-extended to 0xFFE9 instead of 0x00E9.
            wide_.push_back(WCHAR(UCHAR(c)));
        } else {
            narrow_.push_back(c);
        }
    }

    void Wide(const WCHAR* text, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            WCHAR c = text[i];
            if (kind_ == Kind::Wide) {
                wide_.push_back(c);
            } else if (kind_ == Kind::Ansi) {
                // Units up to 0xFF keep their value as a single byte. Anything above becomes '?',
                // so the output has exactly one byte per input unit.
                narrow_.push_back(c <= 0xFF ? char(c) : '?');
            } else {
                char32_t cp = c;
                // A high surrogate followed by a low one forms a single code point. D83D DE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the low half
                // so that it is not written a second time, and the i + 1 < count test keeps the
                // look-ahead inside the text.
                if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
                    cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
                    ++i;
                }
                AppendUtf8(cp);
            }
        }
    }

    void Text(const std::string& ascii) {
        for (char c : ascii)
            Narrow(c);
    }

    std::string& NarrowText() { return narrow_; }
    std::u16string& WideText() { return wide_; }

private:
    // Writes one code point as one to four UTF-8 bytes: the lead byte carries the top bits and
    // each following byte six more. 0x20AC takes the three-byte branch and becomes E2 82 AC.
    void AppendUtf8(char32_t cp) {
        if (cp < 0x80) {
            narrow_.push_back(char(cp));
        } else if (cp < 0x800) {
            narrow_.push_back(char(0xC0 | (cp >> 6)));
            narrow_.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            narrow_.push_back(char(0xE0 | (cp >> 12)));
            narrow_.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            narrow_.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            narrow_.push_back(char(0xF0 | (cp >> 18)));
            narrow_.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            narrow_.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            narrow_.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    Kind kind_;
    std::string narrow_;
    std::u16string wide_;
};

// One conversion as written: flags, width, precision and the argument's size.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: a precision of 0 cuts a string to
    // nothing, and prints no digits for the integer zero.
    int precision = -1;
    int size = 0;         // 0 default (32-bit int), 1 char, 2 short, 8 64-bit
    int stringWidth = 0;  // -1 narrow, +1 wide, 0 by the conversion and the format
};

// The variable arguments, shared by the helpers so that each one reads on
// where the last one stopped.
struct Arguments {
    va_list list;
};

void Pad(Sink& sink, int count, char c) {
    for (int i = 0; i < count; ++i)
        sink.Narrow(c);
}

// Builds the digits and the prefix separately, because zero padding has to go between them. The
// caller passes the sign apart from the magnitude, so the digit loop works on unsigned values
// only.
void Integer(Sink& sink, const Spec& spec, ULONGLONG magnitude, bool negative, unsigned base, bool upper,
             bool isSigned) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string body;
    // Digits come out lowest first and are inserted at the front. Zero leaves the body empty here;
    // the minimum digit count below turns it into "0", unless the precision is 0.
    while (magnitude != 0) {
        body.insert(body.begin(), digits[magnitude % base]);
        magnitude /= base;
    }
    // Precision sets the least number of digits: %.3d of 7 gives 007. Without one, at least one
    // digit is printed.
    int minimum = spec.precision < 0 ? 1 : spec.precision;
    while (int(body.size()) < minimum)
        body.insert(body.begin(), '0');
    std::string prefix;
    if (negative) {
        prefix = "-";
    } else if (isSigned && spec.plus) {
        prefix = "+";
    } else if (isSigned && spec.space) {
        prefix = " ";
    }
    // Zero gets no 0x prefix, nor does an empty body.
    if (spec.alternate && base == 16 && !body.empty() && body != "0")
        prefix += upper ? "0X" : "0x";
    // Octal adds a zero only when the digits do not already start with one. An empty body passes
    // the test too, since index 0 of an empty std::string reads as the terminating null, so %#.0o
    // of 0 still prints 0.
    if (spec.alternate && base == 8 && body[0] != '0')
        prefix += "0";
    int length = int(prefix.size() + body.size());
    int padding = std::max(0, spec.width - length);
    if (spec.left) {
        sink.Text(prefix + body);
        // Left alignment is tested before the zero flag and wins over it, because zeros added on
        // the right would change the number.
        Pad(sink, padding, ' ');
    } else if (spec.zero && spec.precision < 0) {
        // The sign or 0x goes out before the zeros: %05d of -42 has length 3 and padding 2, and
        // prints -0042. An explicit precision turns zero padding off and spaces are used instead.
        sink.Text(prefix);
        Pad(sink, padding, '0');
        sink.Text(body);
    } else {
        Pad(sink, padding, ' ');
        sink.Text(prefix + body);
    }
}

void NarrowString(Sink& sink, const Spec& spec, const char* text, size_t length) {
    if (spec.precision >= 0)
        length = std::min(length, size_t(spec.precision));
    int padding = std::max(0, spec.width - int(length));
    if (!spec.left)
        Pad(sink, padding, ' ');
    for (size_t i = 0; i < length; ++i)
        sink.Narrow(text[i]);
    if (spec.left)
        Pad(sink, padding, ' ');
}

void WideString(Sink& sink, const Spec& spec, const WCHAR* text, size_t length) {
    if (spec.precision >= 0)
        length = std::min(length, size_t(spec.precision));
    // Width is counted in UTF-16 units, not in the bytes written. In a Log sink a character that
    // takes several UTF-8 bytes but one unit still fills one column of the padding.
    int padding = std::max(0, spec.width - int(length));
    if (!spec.left)
        Pad(sink, padding, ' ');
    sink.Wide(text, length);
    if (spec.left)
        Pad(sink, padding, ' ');
}

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Copies one character of the format string itself. The character size picks the path at compile
// time, so wide format text gets the same conversion as wide arguments.
template <typename CharT>
void Literal(Sink& sink, CharT c) {
    if constexpr (sizeof(CharT) == 2) {
        WCHAR wide = WCHAR(c);
        sink.Wide(&wide, 1);
    } else {
        sink.Narrow(char(c));
    }
}

// Reads the optional size prefix and returns the position after it, or p unchanged when there is
// none. Integer size and string width are recorded in separate fields, because a prefix such as h
// affects both and the conversion character has not been read yet.
template <typename CharT>
const CharT* ReadSize(const CharT* p, Spec& spec) {
    if (*p == 'h') {
        ++p;
        if (*p == 'h') {
            spec.size = 1;
            ++p;
        } else {
            spec.size = 2;
        }
        spec.stringWidth = -1;
    } else if (*p == 'l') {
        ++p;
        if (*p == 'l') {
            // Only the doubled l makes an integer 64 bits wide. %lu leaves size at 0 and reads 32
            // bits, as LONG and ULONG have under LLP64.
            spec.size = 8;
            ++p;
        } else {
            spec.stringWidth = 1;  // %ld is 32 bits (LONG); %ls wide
        }
    } else if (*p == 'L' || *p == 'j' || *p == 'z' || *p == 't') {
        spec.size = 8;
        ++p;
    } else if (*p == 'w') {
        spec.stringWidth = 1;
        ++p;
    } else if (*p == 'I') {
        ++p;
        if (p[0] == '6' && p[1] == '4') {
            spec.size = 8;
            p += 2;
        } else if (p[0] == '3' && p[1] == '2') {
            spec.size = 0;
            p += 2;
        } else {
            spec.size = 8;  // pointer sized
        }
    }
    return p;
}

// Reads flags, width, precision and size after the '%'; returns the
// conversion character's position.
template <typename CharT>
const CharT* ReadSpec(const CharT* p, Arguments& args, Spec& spec) {
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so %08x
    // yields zero padding and a width of 8.
    for (;; ++p) {
        if (*p == '-')
            spec.left = true;
        else if (*p == '+')
            spec.plus = true;
        else if (*p == ' ')
            spec.space = true;
        else if (*p == '#')
            spec.alternate = true;
        else if (*p == '0')
            spec.zero = true;
        else
            break;
    }
    if (*p == '*') {
        // The stars take their arguments here, width first and then precision, before Convert
        // reads the value. This must follow the order in which the caller passed them, or every
        // later argument is misread.
        spec.width = va_arg(args.list, int);
        if (spec.width < 0) {
            // A negative width argument means left alignment with the absolute value: -8 acts like
            // %-8.
            spec.left = true;
            spec.width = -spec.width;
        }
        ++p;
    } else {
        while (*p >= '0' && *p <= '9')
            spec.width = spec.width * 10 + int(*p++ - '0');
    }
    if (*p == '.') {
        ++p;
        // A dot without digits means precision 0, so %.s prints nothing. A negative value taken
        // through the star stays negative and then counts as no precision.
        spec.precision = 0;
        if (*p == '*') {
            spec.precision = va_arg(args.list, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                spec.precision = spec.precision * 10 + int(*p++ - '0');
        }
    }
    return ReadSize(p, spec);
}

// Variable arguments narrower than int arrive promoted to int, so they are read as 32 bits and cut
// down afterwards: %hhx of 0x1FF prints ff. Reading the wrong size here would also shift the
// arguments that follow.
ULONGLONG ReadUnsigned(Arguments& args, const Spec& spec) {
    if (spec.size == 8)
        return va_arg(args.list, ULONGLONG);
    unsigned v = va_arg(args.list, unsigned);
    if (spec.size == 2)
        return USHORT(v);
    if (spec.size == 1)
        return UCHAR(v);
    return v;
}

// Like ReadUnsigned, but the narrowing keeps the sign: %hd of 0xFFFF prints -1.
LONGLONG ReadSigned(Arguments& args, const Spec& spec) {
    if (spec.size == 8)
        return va_arg(args.list, LONGLONG);
    int v = va_arg(args.list, int);
    if (spec.size == 2)
        return SHORT(v);
    if (spec.size == 1)
        return static_cast<signed char>(v);
    return v;
}

// %c, %s and their wide forms: the width comes from the size prefix, else
// from the conversion's case against the format's own width.
void Character(Sink& sink, const Spec& spec, bool wide, Arguments& args) {
    int v = va_arg(args.list, int);
    if (wide) {
        WCHAR c = WCHAR(v);
        WideString(sink, spec, &c, 1);
    } else {
        char c = char(v);
        NarrowString(sink, spec, &c, 1);
    }
}

void String(Sink& sink, const Spec& spec, bool wide, Arguments& args) {
    if (wide) {
        const WCHAR* text = va_arg(args.list, const WCHAR*);
        if (text == nullptr) {
            // The placeholder is narrow text even for a wide argument; the sink widens it if
            // needed. Precision applies to it as well, so %.3ws of a null pointer prints (nu.
            NarrowString(sink, spec, "(null)", 6);
        } else {
            WideString(sink, spec, text, WideLength(text));
        }
    } else {
        const char* text = va_arg(args.list, const char*);
        if (text == nullptr)
            text = "(null)";
        NarrowString(sink, spec, text, std::strlen(text));
    }
}

// %wZ takes a UNICODE_STRING, %Z an ANSI_STRING.
void CountedString(Sink& sink, const Spec& spec, Arguments& args) {
    if (spec.stringWidth > 0) {
        auto* s = va_arg(args.list, const UNICODE_STRING*);
        if (s == nullptr || s->Buffer == nullptr) {
            NarrowString(sink, spec, "(null)", 6);
        } else {
            // Length counts bytes and is halved to get code units: a Length of 10 gives 5. The
            // text needs no terminator, and embedded nulls do not end it.
            WideString(sink, spec, s->Buffer, s->Length / sizeof(WCHAR));
        }
    } else {
        auto* s = va_arg(args.list, const ANSI_STRING*);
        if (s == nullptr || s->Buffer == nullptr) {
            NarrowString(sink, spec, "(null)", 6);
        } else {
            NarrowString(sink, spec, s->Buffer, s->Length);
        }
    }
}

// Rebuilds a conversion for the C library from the parsed fields and lets snprintf produce the
// digits. The argument is read as a double whatever size prefix was written.
void Floating(Sink& sink, const Spec& spec, char type, Arguments& args) {
    double v = va_arg(args.list, double);
    std::string conversion = "%";
    if (spec.left)
        conversion += '-';
    if (spec.plus)
        conversion += '+';
    if (spec.zero)
        conversion += '0';
    // The width is written even when it is 0. The library then reads that 0 as a flag without a
    // width, which adds no padding.
    conversion += std::to_string(spec.width);
    if (spec.precision >= 0) {
        conversion += '.';
        conversion += std::to_string(spec.precision);
    }
    conversion += type;
    char buffer[512];
    // snprintf never writes beyond the buffer, so a result longer than 511 characters, for
    // instance from a very large width, is cut there.
    std::snprintf(buffer, sizeof(buffer), conversion.c_str(), v);
    sink.Text(buffer);
}

template <typename CharT>
void Convert(Sink& sink, const Spec& spec, CharT type, Arguments& args) {
    constexpr bool wideFormat = sizeof(CharT) == 2;
    // In a narrow format %s is narrow and %S wide; in a wide format the two swap. A size prefix
    // overrides this, so %ws is wide and %hs narrow in both.
    const bool upperWide = (type == 'C' || type == 'S') != wideFormat;
    const bool wide = spec.stringWidth != 0 ? spec.stringWidth > 0 : upperWide;
    switch (type) {
    case 'd':
    case 'i': {
        LONGLONG v = ReadSigned(args, spec);
        // Subtracting in unsigned arithmetic also covers the smallest 64-bit value, whose negation
        // would overflow as a signed number: it gives 2^63.
        ULONGLONG magnitude = v < 0 ? ULONGLONG(0) - ULONGLONG(v) : ULONGLONG(v);
        Integer(sink, spec, magnitude, v < 0, 10, false, true);
        break;
    }
    case 'u':
        Integer(sink, spec, ReadUnsigned(args, spec), false, 10, false, false);
        break;
    case 'x':
    case 'X':
        Integer(sink, spec, ReadUnsigned(args, spec), false, 16, type == 'X', false);
        break;
    case 'o':
        Integer(sink, spec, ReadUnsigned(args, spec), false, 8, false, false);
        break;
    case 'p': {
        // Pointers start from a fresh Spec that takes over only width and alignment. They print as
        // 16 upper-case hex digits with leading zeros and no 0x: 0x1A2B becomes 0000000000001A2B.
        Spec pointer;
        pointer.precision = 16;
        pointer.width = spec.width;
        pointer.left = spec.left;
        Integer(sink, pointer, ULONG_PTR(va_arg(args.list, void*)), false, 16, true, false);
        break;
    }
    case 'c':
    case 'C':
        Character(sink, spec, wide, args);
        break;
    case 's':
    case 'S':
        String(sink, spec, wide, args);
        break;
    case 'Z':
        CountedString(sink, spec, args);
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        Floating(sink, spec, char(type), args);
        break;
    default:
        // Unknown conversion: shown as written.
        sink.Narrow('%');
        // No value argument is read for an unknown conversion. %n ends up here too, so it prints
        // as text and stores nothing through its pointer.
        Literal(sink, type);
        break;
    }
}

// Walks the format once, copying literal text and passing each conversion through ReadSpec and
// Convert. These move p and the argument list forward together.
template <typename CharT>
void Format(Sink& sink, const CharT* format, va_list list) {
    Arguments args;
    // Works on a copy so that the caller's list is not advanced; the caller still has to end its
    // own list.
    va_copy(args.list, list);
    for (const CharT* p = format; *p != 0; ++p) {
        if (*p != '%') {
            Literal(sink, *p);
            continue;
        }
        ++p;
        if (*p == '%') {
            sink.Narrow('%');
            continue;
        }
        Spec spec;
        p = ReadSpec(p, args, spec);
        // The format ended inside a conversion. Stopping here matters, because the loop's ++p
        // would step over the terminator. "100%" prints 100.
        if (*p == 0)
            break;
        Convert(sink, spec, *p, args);
    }
    va_end(args.list);
}

// Capacity is in characters and includes the terminator. Text that does not fit is cut but still
// terminated: "hello" into 4 characters stores hel and returns STATUS_BUFFER_OVERFLOW.
template <typename CharT>
NTSTATUS CopyOut(CharT* destination, size_t capacity, const std::basic_string<CharT>& text) {
    if (destination == nullptr || capacity == 0 || capacity > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    size_t count = std::min(text.size(), capacity - 1);
    std::memcpy(destination, text.data(), count * sizeof(CharT));
    destination[count] = 0;
    return count < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS PrintNarrow(char* destination, size_t cch, const char* format, va_list args) {
    // Bad destinations are refused before formatting, so no argument is read for them.
    if (destination == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    Sink sink(Sink::Kind::Ansi);
    Format(sink, format, args);
    return CopyOut(destination, cch, sink.NarrowText());
}

NTSTATUS PrintWide(WCHAR* destination, size_t cch, const WCHAR* format, va_list args) {
    if (destination == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    Sink sink(Sink::Kind::Wide);
    Format(sink, format, args);
    // CopyOut deduces one character type from both the destination and the text, so the UTF-16
    // result is copied into a string of WCHAR first.
    std::basic_string<WCHAR> text(sink.WideText().begin(), sink.WideText().end());
    return CopyOut(destination, cch, text);
}

}  // namespace
}  // namespace wdk::detail

using namespace wdk::detail;

// ComponentId and Level do not filter anything: every message is formatted as UTF-8 and handed to
// LogWrite.
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist) {
    Sink sink(Sink::Kind::Log);
    // The qualified name is needed because the parameter called Format hides the function.
    wdk::detail::Format(sink, Format, arglist);
    LogWrite(sink.NarrowText());
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG result = vDbgPrintEx(0, 0, Format, args);
    va_end(args);
    return result;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG result = vDbgPrintEx(ComponentId, Level, Format, args);
    va_end(args);
    return result;
}

NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, va_list argList) {
    return PrintNarrow(pszDest, cbDest, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList) {
    // The size is in bytes here and PrintWide wants characters. An odd byte is dropped: 7 bytes
    // hold 3 characters, and 1 byte holds none and is refused.
    return PrintWide(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintNarrow(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintWide(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

// Cch sizes already count characters, so they are passed on without division.
NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintNarrow(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintWide(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

// Formats into a sink first and copies afterwards, so the destination may itself be one of the
// arguments. Unlike the RtlStringXxx functions it adds no terminator: the whole buffer can hold
// text, and Length tells where it ends.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, ...) {
    if (DestinationString == nullptr || DestinationString->Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, pszFormat);
    Sink sink(Sink::Kind::Wide);
    wdk::detail::Format(sink, pszFormat, args);
    va_end(args);
    const std::u16string& text = sink.WideText();
    // MaximumLength is in bytes. With 10 there is room for 5 units, so "driver" is stored as drive
    // with Length 10 and STATUS_BUFFER_OVERFLOW. The count never exceeds MaximumLength, so the new
    // Length fits in a USHORT.
    size_t capacity = DestinationString->MaximumLength / sizeof(WCHAR);
    size_t count = std::min(text.size(), capacity);
    std::memcpy(DestinationString->Buffer, text.data(), count * sizeof(WCHAR));
    DestinationString->Length = USHORT(count * sizeof(WCHAR));
    return count < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
