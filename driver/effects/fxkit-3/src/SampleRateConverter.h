// CSampleRateConverter: converts interleaved stereo PCM from a client's rate
// and depth to the rate and depth of a ring the calling stream owns, through a
// chain of at most two fixed-ratio sub-stages on 16-bit-scale floats.
#pragma once

#include "../FxStageObject.h"
#include "SrcStage.h"

#define SRC_MAX_CHAIN 2

class CSampleRateConverter : public CFxStageObject {
public:
    explicit CSampleRateConverter(PUNKNOWN UnknownOuter);
    ~CSampleRateConverter() override;

    STDMETHODIMP_(NTSTATUS) SetFormat(const void* Format, ULONG Size) override;
    STDMETHODIMP_(NTSTATUS) Process(PVOID Samples, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

    // Input frames one Process pass converts at most; longer blocks are
    // converted in passes of this size.
    ULONG PassFrames() const { return m_ulPassFrames; }

private:
    NTSTATUS BuildChain(ULONG InRate, ULONG OutRate, ULONG RingFrames);
    NTSTATUS AddStage(CSrcStage** Slot, SRC_STAGE_FAMILY Family);
    VOID FreeChain();
    VOID LoadInput(const UCHAR* Samples, ULONG Frames);
    VOID StoreOutput(ULONG Frames);
    VOID CopyThrough(const UCHAR* Samples, ULONG Frames);
    VOID ConvertDepth(const UCHAR* Samples, ULONG Frames);
    ULONG RunChain(ULONG Frames);
    ULONG RingPosition() const;

    PSRC_OUTPUT_RING m_pOutputBuf = NULL;
    CSrcStage* m_pX2 = NULL;
    CSrcStage* m_pX4 = NULL;
    CSrcStage* m_pX6 = NULL;
    CSrcStage* m_p147 = NULL;
    FX_WAVE_FORMAT m_InputFormat = {};
    KMUTEX m_Mutex = {};
    FLOAT* m_pFirstInLeft = NULL;
    FLOAT* m_pFirstInRight = NULL;
    FLOAT* m_pWorkLeft = NULL;
    FLOAT* m_pWorkRight = NULL;
    ULONG m_ulFirstMaxIn = 0;
    // The chain in processing order, and the rates at each stage's output.
    CSrcStage* m_Chain[SRC_MAX_CHAIN] = {};
    ULONG m_ChainOutRate[SRC_MAX_CHAIN] = {};
    ULONG m_ulChainLength = 0;
    ULONG m_ulPassFrames = 0;
    ULONG m_ulRingSize = 0;
    ULONG m_ulOutBits = 0;
    ULONG m_ulOutRate = 0;
    BOOLEAN m_bConfigured = FALSE;
};
