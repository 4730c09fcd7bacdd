// One fixed-ratio sub-stage of the rate converter: factor 2, 4 or 6 up or
// down, or 160/147 up or 147/160 down. It converts both channels of a block
// of 16-bit-scale floats from its own input buffers (preceded by the history
// its filter needs) into output buffers given at set-up, and carries its
// fractional position into the next block.
#pragma once

#include <ntddk.h>

#include "SrcKernels.h"

enum SRC_STAGE_FAMILY {
    SrcStageX2,
    SrcStageX4,
    SrcStageX6,
    SrcStage147,
};

#define SRC_DIRECTION_DOWN 0
#define SRC_DIRECTION_UP   1

class CSrcStage {
public:
    // A zero-filled record from non-paged pool with the family's tag; NULL
    // when the pool is exhausted. Delete frees its buffers and the record.
    static CSrcStage* Create(SRC_STAGE_FAMILY Family);
    static VOID Delete(CSrcStage* Stage);

    // Sizes the input for MaxOut output frames and allocates it; FALSE when an
    // allocation fails. Frees the buffers of an earlier Init first.
    BOOLEAN Init(ULONG Direction, ULONG MaxOut, FLOAT* OutLeft, FLOAT* OutRight);
    // Converts the Count frames now in InLeft/InRight (Count <= MaxIn); returns
    // the frames written to the outputs.
    ULONG Run(ULONG Count);
    VOID Reset();

    FLOAT* InLeft() const { return m_pInLeft; }
    FLOAT* InRight() const { return m_pInRight; }
    ULONG MaxIn() const { return m_ulMaxIn; }
    ULONG MaxOut() const { return m_ulMaxOut; }
    LONG ReadPos() const { return m_lReadPos; }
    ULONG Phase() const { return m_ulPhase; }

private:
    ULONG History() const;
    SIZE_T BufferFloats() const;
    VOID FreeBuffers();
    BOOLEAN BuildPhaseTaps(const float* h, ULONG taps, ULONG factor);
    BOOLEAN BuildWalkRows(const float* table, ULONG phases, ULONG taps);
    BOOLEAN BuildStreams(ULONG taps, ULONG factor);
    ULONG Interpolate(ULONG factor, LONG* readPos);
    ULONG Decimate(const float* h, ULONG taps, ULONG factor, LONG* readPos);
    ULONG Walk(ULONG step, ULONG advance, LONG* readPos, ULONG* phase);

    FLOAT* m_pInLeft;
    FLOAT* m_pInRight;
    FLOAT* m_pBufLeft;
    FLOAT* m_pBufRight;
    FLOAT* m_pOutLeft;
    FLOAT* m_pOutRight;
    // The kernels of the processor variant current at Init.
    const SRC_KERNELS* m_pKernels;
    // Up stages by 2, 4 or 6: the polyphase rows of the low-pass, each
    // reversed and scaled by the factor, so that a row meets the input in
    // memory order; every tap stored four times for the vector kernels.
    // 160/147 stages: the table's rows reversed and padded.
    FLOAT* m_pPhaseTaps;
    ULONG m_ulPhaseLength;
    // Down stages by 2, 4 or 6: scratch for the input split into its phases.
    FLOAT* m_pStreams;
    ULONG m_ulStreamStride;
    ULONG m_ulMaxIn;
    ULONG m_ulMaxOut;
    LONG m_lReadPos;
    ULONG m_ulCount;
    ULONG m_ulDirection;
    ULONG m_ulPhase;
    ULONG m_ulFamily;
};
