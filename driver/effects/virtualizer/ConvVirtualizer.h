// CConvVirtualizer: the binaural virtualizer core. Five channels (left, centre,
// right, left surround, right surround) become two by partitioned fast
// convolution with the filters of one filter block, or by the block's 5-by-2
// matrix for mode ids 0 and 4. Every instance has its own spectra and
// histories, so any number may run at once.
#pragma once

#include <ntddk.h>

#include <ipp/kit.h>

#include "FilterBlock.h"

#define VIRTUALIZER_BLOCK_FRAMES 512
#define VIRTUALIZER_POOL_TAG     0x5F707344u  // "Dsp_"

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
    VOID ExpandPartition(CFilterBitReader* Reader, const FILTER_BLOCK_INFO& Info, Complex32f* Spectrum);
    VOID Transform(Complex32f* Buffer);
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
    Complex32f m_Work[VIRTUALIZER_BLOCK_FRAMES];
    Complex32f m_FftScratch[VIRTUALIZER_BLOCK_FRAMES];
    Complex32f m_Y[FILTER_OUTPUTS][VIRTUALIZER_BLOCK_FRAMES];
    FftSpecC32f* m_pFft;

    // The selected block's filters and the convolution histories.
    FILTER_BLOCK_KEY m_Keys[FILTER_BLOCK_COUNT];
    float m_TailFeed[FILTER_INPUTS];
    float m_Matrix[FILTER_INPUTS * FILTER_OUTPUTS];
    ULONG m_Coverage[VIRTUALIZER_BLOCK_FRAMES];
    // Per input and bin: (out 0, part 0), (out 1, part 0), (out 0, part 1), (out 1, part 1).
    Complex32f m_Direct[FILTER_INPUTS][VIRTUALIZER_BLOCK_FRAMES][4];
    Complex32f m_DirectHistory[FILTER_INPUTS][VIRTUALIZER_BLOCK_FRAMES][2];
    ULONG m_ulDirectIndex;
    Complex32f m_TailInput[VIRTUALIZER_BLOCK_FRAMES];
    // Per bin: partition p output o at 2 p + o.
    Complex32f m_Tail[VIRTUALIZER_BLOCK_FRAMES][2 * FILTER_TAIL_PARTITIONS];
    Complex32f m_TailHistory[VIRTUALIZER_BLOCK_FRAMES][FILTER_TAIL_PARTITIONS];
    ULONG m_ulTailIndex;
    float m_Decoded[FILTER_PARTITION_POINTS];
};
