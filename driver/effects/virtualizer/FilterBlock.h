// One block of the filter-parameter file: its header fields, the packed
// coefficient stream, block lookup by (mode id, rate), tail band coverage and
// the expansion of a coded partition into a filter spectrum.
#pragma once

#include <ntddk.h>

#include <ipp/kit.h>

#define FILTER_BLOCK_COUNT        13
#define FILTER_BLOCK_HEADER_BYTES 11
#define FILTER_PARTITION_POINTS   512
#define FILTER_TAIL_PARTITIONS    12
#define FILTER_INPUTS             5
#define FILTER_OUTPUTS            2
#define FILTER_BLOCK_TYPE         2
#define FILTER_RATE_ANY           (-1)

// Flags byte: bit 0 the shared tail, then the direct filters of each input.
#define FILTER_FLAG_TAIL 0x01

enum FILTER_BLOCK_STATUS {
    FilterBlockOk = 0,
    FilterBlockShort,     // fewer bytes than the header or the length needs
    FilterBlockBadType,   // type other than 2
    FilterBlockBadRate,   // rate code off the list
    FilterBlockBadLabel,  // label count 0x80..0xFE
    FilterBlockBadLimit,  // a tail band limit outside 0..256 bins
    FilterBlockBadScale,  // a scale exponent outside 1..31
};

struct FILTER_BLOCK_INFO {
    ULONG Length;
    LONG ModeId;
    LONG Rate;  // Hz, or FILTER_RATE_ANY
    UCHAR Flags;
    UCHAR MaxWidth;
    UCHAR ScaleExponent;
    float Scale;  // 1 / 2^(e - 1), the shift taken modulo 32
    SHORT TailFeed[FILTER_INPUTS];
    SHORT TailLimit[FILTER_TAIL_PARTITIONS];
    SHORT Matrix[FILTER_INPUTS * FILTER_OUTPUTS];  // input i to output o at 2 i + o
    ULONG StreamOffset;                            // first byte of the coefficient stream
};

// The 13 blocks of a loaded file, in file order; the engines own them.
struct FILTER_BLOCK_TABLE {
    PUCHAR Blocks[FILTER_BLOCK_COUNT];
};

VOID ClearFilterBlockTable(FILTER_BLOCK_TABLE* Table);
inline BOOLEAN IsFilterBlockTableLoaded(const FILTER_BLOCK_TABLE* Table) {
    return Table->Blocks[0] != NULL;
}
// Copies the 13 pointers (the table keeps the blocks) and returns 13; a table
// that is not loaded zeroes the destination and gives 0.
ULONG CopyFilterBlockTable(const FILTER_BLOCK_TABLE* Table, PUCHAR* Destination);

// Parses the fields of a block of `Available` bytes. The block's own length
// bounds every read; a length above `Available` or below the header is refused.
FILTER_BLOCK_STATUS ParseFilterBlock(const UCHAR* Block, ULONG Available, FILTER_BLOCK_INFO* Info);
PCSTR FilterBlockStatusText(FILTER_BLOCK_STATUS Status);

// The flag bit that carries input i's direct filters (inputs 0 and 2 share one).
UCHAR FilterInputFlag(ULONG Input);
// Whether the block holds only a mixing matrix (mode ids 0 and 4).
inline BOOLEAN IsMatrixMode(LONG ModeId) {
    return ModeId == 0 || ModeId == 4;
}

// Reads the coefficient stream least significant bit first; bytes past the
// block's end read as 0.
class CFilterBitReader {
public:
    CFilterBitReader(const UCHAR* Block, const FILTER_BLOCK_INFO& Info);
    // Up to 32 bits, the first bit read being the value's least significant.
    ULONG Read(ULONG Bits);

private:
    const UCHAR* m_pNext;
    ULONG m_ulBytesLeft;
    ULONGLONG m_ullPending;
    ULONG m_ulPendingBits;
};

// Decodes the next 512 coefficients (32 groups of 16) into x.
VOID DecodeFilterPartition(CFilterBitReader* Reader, const FILTER_BLOCK_INFO& Info, float* x);
// X[k] = x[k] / sqrt(32768) * (C[k] + j S[k]).
VOID PreTwiddlePartition(const float* x, Complex32f* X);

// First block whose mode id matches and whose rate matches or is "any"; -1 for none.
struct FILTER_BLOCK_KEY {
    LONG Rate;
    LONG ModeId;
};
LONG FindFilterBlock(const FILTER_BLOCK_KEY* Keys, LONG ModeId, LONG Rate);

// count[k]: how many tail partitions reach bin k (at most 12).
VOID BuildTailCoverage(const SHORT* Limits, ULONG* Count);
