// The chip's register space: plain latches and the blocks that claim ranges of it.
#include "card/register_file.h"

#include "wdk/sim.h"

namespace card {

bool MergeAccess(ULONG regOffset, ULONG regWidth, ULONG accessOffset, ULONG accessWidth, ULONG value, ULONG& reg) {
    bool touched = false;
    for (ULONG i = 0; i < accessWidth; ++i) {
        ULONG at = accessOffset + i;
        if (at < regOffset || at >= regOffset + regWidth) {
            continue;
        }
        ULONG shift = (at - regOffset) * 8;
        reg = (reg & ~(0xFFu << shift)) | (((value >> (i * 8)) & 0xFF) << shift);
        touched = true;
    }
    return touched;
}

ULONG ExtractAccess(ULONG regOffset, ULONG regWidth, ULONG reg, ULONG accessOffset, ULONG accessWidth) {
    ULONG result = 0;
    for (ULONG i = 0; i < accessWidth; ++i) {
        ULONG at = accessOffset + i;
        if (at < regOffset || at >= regOffset + regWidth) {
            continue;
        }
        result |= ((reg >> ((at - regOffset) * 8)) & 0xFF) << (i * 8);
    }
    return result;
}

RegisterFile::RegisterFile() = default;

void RegisterFile::Claim(ULONG first, ULONG count, RegisterBlock* block) {
    for (ULONG at = first; at < first + count && at < kSize; ++at) {
        m_Claims[at] = {block, first, count};
    }
}

void RegisterFile::Observe(ULONG first, ULONG count, WriteObserver observer) {
    m_Observers.push_back({first, count, std::move(observer)});
}

bool RegisterFile::WholeClaim(ULONG offset, ULONG width) const {
    const Claimed& claim = m_Claims[offset];
    return claim.Block != nullptr && offset + width <= claim.First + claim.Count;
}

UCHAR RegisterFile::ReadByte(ULONG offset) {
    if (offset >= kSize) {
        return 0xFF;
    }
    if (m_Claims[offset].Block != nullptr) {
        return static_cast<UCHAR>(m_Claims[offset].Block->ReadRegister(offset, 1));
    }
    return m_Latched[offset];
}

void RegisterFile::WriteByte(ULONG offset, UCHAR value) {
    if (offset >= kSize) {
        return;
    }
    if (m_Claims[offset].Block != nullptr) {
        m_Claims[offset].Block->WriteRegister(offset, 1, value);
    } else {
        m_Latched[offset] = value;
    }
}

ULONG RegisterFile::Read(ULONG offset, ULONG width) {
    ULONG value = 0;
    if (offset < kSize && WholeClaim(offset, width)) {
        value = m_Claims[offset].Block->ReadRegister(offset, width) & WidthMask(width);
    } else {
        for (ULONG i = 0; i < width; ++i) {
            value |= static_cast<ULONG>(ReadByte(offset + i)) << (i * 8);
        }
    }
    if (m_bTracing) {
        m_Trace.push_back({wdk::clock::Now(), offset, width, value, false});
    }
    return value;
}

void RegisterFile::Write(ULONG offset, ULONG width, ULONG value) {
    value &= WidthMask(width);
    if (m_bTracing) {
        m_Trace.push_back({wdk::clock::Now(), offset, width, value, true});
    }
    if (offset < kSize && WholeClaim(offset, width)) {
        m_Claims[offset].Block->WriteRegister(offset, width, value);
    } else {
        for (ULONG i = 0; i < width; ++i) {
            WriteByte(offset + i, static_cast<UCHAR>(value >> (i * 8)));
        }
    }
    // Observers may add observers; walk by index.
    for (size_t i = 0; i < m_Observers.size(); ++i) {
        const Observer& observer = m_Observers[i];
        if (offset < observer.First + observer.Count && observer.First < offset + width) {
            WriteObserver callback = observer.Callback;
            callback(offset, width, value);
        }
    }
}

UCHAR RegisterFile::Byte(ULONG offset) const {
    return offset < kSize ? m_Latched[offset] : 0xFF;
}

USHORT RegisterFile::Word(ULONG offset) const {
    return static_cast<USHORT>(Byte(offset) | (Byte(offset + 1) << 8));
}

ULONG RegisterFile::Dword(ULONG offset) const {
    return static_cast<ULONG>(Word(offset)) | (static_cast<ULONG>(Word(offset + 2)) << 16);
}

}  // namespace card
