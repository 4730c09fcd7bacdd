// CConvVirtualizer: the binaural virtualizer core. Five channels (left, centre,
// right, left surround, right surround) become two by partitioned fast
// convolution with the filters of one filter block, or by the block's 5-by-2
// matrix for mode ids 0 and 4. Every instance has its own spectra and
// histories, so any number may run at once.
#pragma once

#include <ntddk.h>

#include <ipp/kit.h>

#include "FilterBlock.h"
#include "pooltag.h"

#define VIRTUALIZER_BLOCK_FRAMES 512
#define VIRTUALIZER_POOL_TAG     PoolTag("Dsp_")

class CConvVirtualizer {
public:
    // Allocates a cleared instance and plans its transform; null on failure.
    // PASSIVE_LEVEL.
    static CConvVirtualizer* Create(PVOID BlockTable);
    static VOID Free(CConvVirtualizer* Virtualizer);

    // The 13 block pointers; the owner of the blocks fills them in
    // (CopyFilterBlockTable) before LoadFilters. Blocks are already validated.
    PUCHAR* BlockPointers() { return m_Blocks; }
    PVOID BlockTable() const { return m_pBlockTable; }

    // Reads every block's (rate, mode id) and selects mode id 1 at 48000 Hz.
    // True only when that block exists and all 13 blocks parse.
    BOOLEAN LoadFilters();
    // Selects the filters of (mode id, rate) now; 0 when no block matches, and
    // then nothing changes.
    ULONG SelectFilter(LONG ModeId, LONG Rate);

    // The next Process applies the new request.
    VOID RequestFilter(ULONG ModeId, ULONG Rate);
    VOID SetFilterChange(BOOLEAN Change) { m_bFilterChange = Change; }
    VOID SetBoost(BOOLEAN Boost) { m_bBoost = Boost; }
    // Clears the stored previous input block of each channel.
    VOID ClearInputHistory();
    LONG CurrentModeId() const { return m_lCurrentModeId; }

    // Consumes Frames of channel buffers 0..5 (engine order: L, R, Ls, Rs, C,
    // LFE) and writes as many frames to output buffers 0 and 1. Calls must add
    // up to exactly 512 frames per block (128 each from the converter engine);
    // a count that would overrun the block is ignored.
    VOID Process(float* const* In, float* const* Out, ULONG Frames, BOOLEAN Headphone);

    // One 512-frame block: Input holds 512 interleaved frames of the five
    // inputs (scaled to +-1), Output receives 512 interleaved stereo frames.
    VOID ConvolveBlock(const float* Input, float* Output);

private:
    CConvVirtualizer() = default;
    // Decodes, modulates and transforms the next partition into m_Spectrum.
    VOID ExpandPartition(CFilterBitReader* Reader, const FILTER_BLOCK_INFO& Info);
    VOID AccumulateInput(ULONG Input);
    VOID AccumulateTail();

    // Per-call block framing.
    float m_Input[VIRTUALIZER_BLOCK_FRAMES * FILTER_INPUTS];
    float m_Output[VIRTUALIZER_BLOCK_FRAMES * FILTER_OUTPUTS];
    ULONG m_ulPosition;
    ULONG m_ulRequestedModeId;
    ULONG m_ulRequestedRate;
    BOOLEAN m_bBoost;
    BOOLEAN m_bFilterChange;
    PUCHAR m_Blocks[FILTER_BLOCK_COUNT];
    PVOID m_pBlockTable;
    LONG m_lCurrentModeId;
    float m_Previous[FILTER_INPUTS][VIRTUALIZER_BLOCK_FRAMES];
    // Aligned as pool blocks are, so the transform runs its vector code.
    DECLSPEC_ALIGN(16) Complex32f m_Work[VIRTUALIZER_BLOCK_FRAMES];
    DECLSPEC_ALIGN(16) Complex32f m_Spectrum[VIRTUALIZER_BLOCK_FRAMES];
    FftSpecC32f* m_pFft;

    // The selected block's filters and the convolution histories. Spectra are
    // kept as separate real and imaginary rows so the per-bin products vectorise.
    FILTER_BLOCK_KEY m_Keys[FILTER_BLOCK_COUNT];
    float m_TailFeed[FILTER_INPUTS];
    float m_Matrix[FILTER_INPUTS * FILTER_OUTPUTS];
    ULONG m_Coverage[VIRTUALIZER_BLOCK_FRAMES];
    // Tail partition p reaches bins [0, L) and [512 - L, 512), L = m_TailBins[p]:
    // the coverage count falls as the bin rises towards the middle.
    ULONG m_TailBins[FILTER_TAIL_PARTITIONS];
    // Direct filters per input: (out 0, part 0), (out 1, part 0), (out 0, part 1), (out 1, part 1).
    float m_DirectRe[FILTER_INPUTS][4][VIRTUALIZER_BLOCK_FRAMES];
    float m_DirectIm[FILTER_INPUTS][4][VIRTUALIZER_BLOCK_FRAMES];
    // Input spectra of the last two blocks per input, a ring of two slots.
    float m_HistoryRe[FILTER_INPUTS][2][VIRTUALIZER_BLOCK_FRAMES];
    float m_HistoryIm[FILTER_INPUTS][2][VIRTUALIZER_BLOCK_FRAMES];
    ULONG m_ulDirectIndex;
    float m_TailInputRe[VIRTUALIZER_BLOCK_FRAMES];
    float m_TailInputIm[VIRTUALIZER_BLOCK_FRAMES];
    // Tail filters: partition p output o at row 2 p + o.
    float m_TailRe[2 * FILTER_TAIL_PARTITIONS][VIRTUALIZER_BLOCK_FRAMES];
    float m_TailIm[2 * FILTER_TAIL_PARTITIONS][VIRTUALIZER_BLOCK_FRAMES];
    // Tail inputs of the last 12 blocks, a ring.
    float m_TailHistoryRe[FILTER_TAIL_PARTITIONS][VIRTUALIZER_BLOCK_FRAMES];
    float m_TailHistoryIm[FILTER_TAIL_PARTITIONS][VIRTUALIZER_BLOCK_FRAMES];
    ULONG m_ulTailIndex;
    float m_YRe[FILTER_OUTPUTS][VIRTUALIZER_BLOCK_FRAMES];
    float m_YIm[FILTER_OUTPUTS][VIRTUALIZER_BLOCK_FRAMES];
    float m_Decoded[FILTER_PARTITION_POINTS];
};
