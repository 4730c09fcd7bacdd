// The block table, filter block parsing, coefficient stream decoding, lookup
// and coverage.
#include "FilterBlock.h"

#include "VirtualizerTables.h"

namespace {

// Offsets of the header fields.
constexpr ULONG kLengthOffset = 1;
constexpr ULONG kModeOffset = 9;
constexpr ULONG kLabelCountOffset = 69;
constexpr ULONG kNoLabel = 0xFF;
constexpr LONG kMaxTailBins = 256;

// Reads fields of a block through its length: past it every byte is 0.
class CBlockBytes {
public:
    CBlockBytes(const UCHAR* Block, ULONG Length) : m_pBlock(Block), m_ulLength(Length) {}
    UCHAR Byte(ULONG Offset) const { return Offset < m_ulLength ? m_pBlock[Offset] : 0; }
    SHORT Short(ULONG Offset) const { return SHORT(USHORT(Byte(Offset) | (Byte(Offset + 1) << 8))); }

private:
    const UCHAR* m_pBlock;
    ULONG m_ulLength;
};

LONG RateFromCode(CHAR Code) {
    switch (Code) {
    case 0:
        return 48000;
    case 1:
        return 44100;
    case 2:
        return 32000;
    case 3:
        return 22050;
    case 16:
        return 192000;
    case 17:
        return 96000;
    case -1:
        return FILTER_RATE_ANY;
    default:
        return 0;
    }
}

}  // namespace

VOID ClearFilterBlockTable(FILTER_BLOCK_TABLE* Table) {
    RtlZeroMemory(Table->Blocks, sizeof(Table->Blocks));
}

ULONG CopyFilterBlockTable(const FILTER_BLOCK_TABLE* Table, PUCHAR* Destination) {
    if (!IsFilterBlockTableLoaded(Table)) {
        RtlZeroMemory(Destination, FILTER_BLOCK_COUNT * sizeof(PUCHAR));
        return 0;
    }
    RtlCopyMemory(Destination, Table->Blocks, FILTER_BLOCK_COUNT * sizeof(PUCHAR));
    return FILTER_BLOCK_COUNT;
}

FILTER_BLOCK_STATUS ParseFilterBlock(const UCHAR* Block, ULONG Available, FILTER_BLOCK_INFO* Info) {
    RtlZeroMemory(Info, sizeof(*Info));
    if (Block == NULL || Available < FILTER_BLOCK_HEADER_BYTES) {
        return FilterBlockShort;
    }
    if (Block[0] != FILTER_BLOCK_TYPE) {
        return FilterBlockBadType;
    }
    const ULONG length = ULONG(Block[kLengthOffset]) | (ULONG(Block[kLengthOffset + 1]) << 8) |
                         (ULONG(Block[kLengthOffset + 2]) << 16) | (ULONG(Block[kLengthOffset + 3]) << 24);
    if (length < FILTER_BLOCK_HEADER_BYTES || length > Available) {
        return FilterBlockShort;
    }
    const CBlockBytes bytes(Block, length);
    Info->Length = length;
    Info->ModeId = CHAR(bytes.Byte(kModeOffset));
    Info->Rate = RateFromCode(CHAR(bytes.Byte(kModeOffset + 1)));
    if (Info->Rate == 0) {
        return FilterBlockBadRate;
    }
    Info->Flags = bytes.Byte(11);
    Info->MaxWidth = bytes.Byte(12);
    Info->ScaleExponent = bytes.Byte(13);
    if (Info->ScaleExponent < 1 || Info->ScaleExponent > 31) {
        return FilterBlockBadScale;
    }
    // 1 / 2^(e - 1) with the shift taken modulo 32.
    Info->Scale = 1.0f / float(1ull << ((ULONG(Info->ScaleExponent) - 1) & 31));
    for (ULONG i = 0; i < FILTER_INPUTS; ++i) {
        Info->TailFeed[i] = bytes.Short(14 + 2 * i);
    }
    for (ULONG p = 0; p < FILTER_TAIL_PARTITIONS; ++p) {
        Info->TailLimit[p] = bytes.Short(24 + 2 * p);
        // Beyond half the bins a limit would count a bin and its mirror twice.
        if (Info->TailLimit[p] < 0 || Info->TailLimit[p] > kMaxTailBins) {
            return FilterBlockBadLimit;
        }
    }
    for (ULONG m = 0; m < FILTER_INPUTS * FILTER_OUTPUTS; ++m) {
        Info->Matrix[m] = bytes.Short(48 + 2 * m);
    }
    const ULONG labelCount = bytes.Byte(kLabelCountOffset);
    if (labelCount == kNoLabel) {
        Info->StreamOffset = kLabelCountOffset + 1;
    } else if (labelCount < 0x80) {
        Info->StreamOffset = kLabelCountOffset + 1 + labelCount + 1;
    } else {
        return FilterBlockBadLabel;
    }
    return FilterBlockOk;
}

PCSTR FilterBlockStatusText(FILTER_BLOCK_STATUS Status) {
    switch (Status) {
    case FilterBlockOk:
        return "ok";
    case FilterBlockShort:
        return "length out of range";
    case FilterBlockBadType:
        return "type is not 2";
    case FilterBlockBadRate:
        return "unknown rate code";
    case FilterBlockBadLabel:
        return "label count 0x80..0xFE";
    case FilterBlockBadLimit:
        return "tail band limit outside 0..256";
    case FilterBlockBadScale:
        return "scale exponent outside 1..31";
    }
    return "unknown";
}

UCHAR FilterInputFlag(ULONG Input) {
    static const UCHAR kFlags[FILTER_INPUTS] = {0x02, 0x04, 0x02, 0x08, 0x10};
    return kFlags[Input];
}

CFilterBitReader::CFilterBitReader(const UCHAR* Block, const FILTER_BLOCK_INFO& Info)
    : m_pNext(Block + Info.StreamOffset),
      m_ulBytesLeft(Info.StreamOffset < Info.Length ? Info.Length - Info.StreamOffset : 0),
      m_ullPending(0),
      m_ulPendingBits(0) {}

ULONG CFilterBitReader::Read(ULONG Bits) {
    while (m_ulPendingBits < Bits) {
        ULONGLONG next = 0;
        if (m_ulBytesLeft != 0) {
            next = *m_pNext++;
            --m_ulBytesLeft;
        }
        m_ullPending |= next << m_ulPendingBits;
        m_ulPendingBits += 8;
    }
    const ULONG value = ULONG(m_ullPending & ((1ull << Bits) - 1));
    m_ullPending >>= Bits;
    m_ulPendingBits -= Bits;
    return value;
}

VOID DecodeFilterPartition(CFilterBitReader* Reader, const FILTER_BLOCK_INFO& Info, float* x) {
    for (ULONG group = 0; group < 32; ++group) {
        const ULONG width = Reader->Read(5);
        const ULONG stored = width > Info.MaxWidth ? Info.MaxWidth : width;
        // The stored value's bits scale by 2^(width - stored) once decoded.
        const float step = float(1u << (width - stored)) * Info.Scale;
        for (ULONG i = 0; i < 16; ++i) {
            LONG value = 0;
            if (stored != 0) {
                const ULONG raw = Reader->Read(stored);
                const ULONG sign = 1u << (stored - 1);
                value = LONG(raw ^ sign) - LONG(sign);
            }
            x[16 * group + i] = float(value) * step;
        }
    }
}

VOID PreTwiddlePartition(const float* x, Complex32f* X) {
    // 1 / sqrt(32768)
    const float kNorm = 0.00552427173f;
    for (ULONG k = 0; k < FILTER_PARTITION_POINTS; ++k) {
        const float v = x[k] * kNorm;
        X[k].re = v * g_VirtualizerSine[FILTER_PARTITION_POINTS - k];
        X[k].im = v * g_VirtualizerSine[k];
    }
}

LONG FindFilterBlock(const FILTER_BLOCK_KEY* Keys, LONG ModeId, LONG Rate) {
    for (LONG b = 0; b < FILTER_BLOCK_COUNT; ++b) {
        if (Keys[b].ModeId == ModeId && (Keys[b].Rate == Rate || Keys[b].Rate == FILTER_RATE_ANY)) {
            return b;
        }
    }
    return -1;
}

VOID BuildTailCoverage(const SHORT* Limits, ULONG* Count) {
    RtlZeroMemory(Count, FILTER_PARTITION_POINTS * sizeof(ULONG));
    for (ULONG p = 0; p < FILTER_TAIL_PARTITIONS; ++p) {
        const LONG limit = Limits[p] > kMaxTailBins ? kMaxTailBins : Limits[p];
        for (LONG j = 0; j < limit; ++j) {
            ++Count[j];
            ++Count[FILTER_PARTITION_POINTS - 1 - j];
        }
    }
}
