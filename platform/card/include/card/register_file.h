// The chip's I/O register space: 256 byte-wide registers behind the card's port
// range. Registers no block claims latch what is written and read it back; a block
// that claims a range decodes its accesses itself (see card.h for how blocks plug in).
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "reg7319.h"
#include "wdk/ntdef.h"

namespace card {

// A register block: the decoder of one or more claimed register ranges.
class RegisterBlock {
public:
    virtual ~RegisterBlock() = default;
    // `offset` is the register offset from the port base, `width` 1, 2 or 4.
    // Accesses that lie inside one claimed range arrive whole; accesses that
    // straddle ranges arrive byte by byte.
    virtual ULONG ReadRegister(ULONG offset, ULONG width) = 0;
    virtual void WriteRegister(ULONG offset, ULONG width, ULONG value) = 0;
};

// Merges the bytes of an access (accessOffset, accessWidth, value) into a
// register of `regWidth` bytes at `regOffset`; bytes outside the register are
// ignored. Returns true when the access touched the register.
bool MergeAccess(ULONG regOffset, ULONG regWidth, ULONG accessOffset, ULONG accessWidth, ULONG value, ULONG& reg);
// The same for a register kept in a narrower field.
template <typename Field>
bool MergeAccess(ULONG regOffset, ULONG regWidth, ULONG accessOffset, ULONG accessWidth, ULONG value, Field& field) {
    ULONG reg = field;
    bool touched = MergeAccess(regOffset, regWidth, accessOffset, accessWidth, value, reg);
    field = static_cast<Field>(reg);
    return touched;
}
// The bytes of a register of `regWidth` bytes at `regOffset` that an access at
// (accessOffset, accessWidth) reads, in their place within the access.
ULONG ExtractAccess(ULONG regOffset, ULONG regWidth, ULONG reg, ULONG accessOffset, ULONG accessWidth);

inline ULONG WidthMask(ULONG width) {
    return width >= 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1);
}

class RegisterFile {
public:
    static constexpr ULONG kSize = REGISTER_SPACE;

    struct Access {
        LONGLONG Time;  // interrupt time of the access
        ULONG Offset;
        ULONG Width;
        ULONG Value;
        bool Write;
    };
    using WriteObserver = std::function<void(ULONG offset, ULONG width, ULONG value)>;

    RegisterFile();

    // Gives the accesses of [first, first + count) to `block`. A register is
    // claimed at most once.
    void Claim(ULONG first, ULONG count, RegisterBlock* block);
    // Calls `observer` after every write that touches [first, first + count),
    // with the write as the driver issued it. Works on claimed and plain registers.
    void Observe(ULONG first, ULONG count, WriteObserver observer);

    ULONG Read(ULONG offset, ULONG width);
    void Write(ULONG offset, ULONG width, ULONG value);

    // Latched contents of plain (unclaimed) registers, without side effects.
    UCHAR Byte(ULONG offset) const;
    // Power loss: every plain register reads zero again.
    void ClearLatched() { m_Latched.fill(0); }
    USHORT Word(ULONG offset) const;
    ULONG Dword(ULONG offset) const;

    // Every port access in order, while tracing is on (for golden traces).
    void SetTracing(bool on) { m_bTracing = on; }
    const std::vector<Access>& Trace() const { return m_Trace; }
    void ClearTrace() { m_Trace.clear(); }

private:
    struct Claimed {
        RegisterBlock* Block = nullptr;
        ULONG First = 0;
        ULONG Count = 0;
    };
    struct Observer {
        ULONG First;
        ULONG Count;
        WriteObserver Callback;
    };

    bool WholeClaim(ULONG offset, ULONG width) const;
    UCHAR ReadByte(ULONG offset);
    void WriteByte(ULONG offset, UCHAR value);

    std::array<UCHAR, kSize> m_Latched{};
    std::array<Claimed, kSize> m_Claims{};
    std::vector<Observer> m_Observers;
    std::vector<Access> m_Trace;
    bool m_bTracing = false;
};

}  // namespace card
