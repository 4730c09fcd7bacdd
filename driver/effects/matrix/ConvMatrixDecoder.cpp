// The converter's Pro Logic IIx decoder: block framing around the steering
// core, the surround delay and the 80 Hz surround high-pass.
#include "ConvMatrixDecoder.h"

namespace {

constexpr ULONG kSteps = 16;
constexpr double kInputScale = 3.0517578125e-5;  // 1 / 32768
constexpr ULONG kOutputConfiguration = 9;        // every channel but the LFE, backs included

// Engine channel buffers.
constexpr ULONG kEngineLeft = 0, kEngineRight = 1, kEngineLs = 2, kEngineRs = 3, kEngineCentre = 4, kEngineLfe = 5;
// Decoder buffers.
constexpr ULONG kL = 0, kC = 1, kR = 2, kLs = 3, kRs = 4, kLb = 6, kRb = 7;

}  // namespace

// No constructor runs on this pool memory; the zero fill stands in for it. Init and Free both rely
// on the null pointers it leaves.
CConvMatrixDecoder* CConvMatrixDecoder::Create() {
    auto* self = static_cast<CConvMatrixDecoder*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CConvMatrixDecoder), MATRIX_DECODER_POOL_TAG));
    if (self != NULL) {
        RtlZeroMemory(self, sizeof(*self));
    }
    return self;
}

// Also takes a decoder whose Init failed halfway, as pointers still null are skipped. The decoder
// goes last because it holds the other pointers, and each tag matches the one used to allocate.
VOID CConvMatrixDecoder::Free(CConvMatrixDecoder* Decoder) {
    if (Decoder == NULL) {
        return;
    }
    for (ALLPASS_CROSSOVER_STATE*& crossover : Decoder->m_pCrossovers) {
        if (crossover != NULL) {
            ExFreePoolWithTag(crossover, MATRIX_CROSSOVER_POOL_TAG);
            crossover = NULL;
        }
    }
    if (Decoder->m_pScratch != NULL) {
        ExFreePoolWithTag(Decoder->m_pScratch, MATRIX_CROSSOVER_POOL_TAG);
    }
    for (double* line : Decoder->m_pSurroundDelay) {
        if (line != NULL) {
            ExFreePoolWithTag(line, MATRIX_DECODER_POOL_TAG);
        }
    }
    ExFreePoolWithTag(Decoder, MATRIX_DECODER_POOL_TAG);
}

BOOLEAN CConvMatrixDecoder::Init(ULONG SampleRate, BOOLEAN Boost) {
    PAGED_CODE();
    m_ulSampleRate = SampleRate;
    m_bBoost = Boost;
    m_ulMode = 3;
    m_ulCentreWidth = 7;
    m_ulDimension = 3;
    Pl2xInitModeSettings(&m_Core);

    // The 10 ms surround delay plus one block, whatever the rate.
    m_ulSurroundDelayFrames = ULONG(ULONGLONG(SampleRate) * 10 / 1000);
    // A line holds the past delay frames first, then room for the block that WriteOutputs appends.
    // At 48000 Hz that is 480 + 128 = 608 doubles, 4864 bytes.
    const SIZE_T lineBytes = (SIZE_T(m_ulSurroundDelayFrames) + MATRIX_BLOCK_FRAMES) * sizeof(double);
    for (double*& line : m_pSurroundDelay) {
        if (line == NULL) {
            line = static_cast<double*>(ExAllocatePoolWithTag(NonPagedPool, lineBytes, MATRIX_DECODER_POOL_TAG));
            if (line == NULL) {
                // What was allocated so far stays attached to the decoder and is released by Free.
                return FALSE;
            }
        }
    }
    ClearOutputs();

    // m_ulTwoCrossovers is read here and not in Process, so it has to be set before Init. With
    // four crossovers, Process also filters Out[6] and Out[7], so the caller must supply those
    // buffers.
    const ULONG crossovers = m_ulTwoCrossovers ? 2 : 4;
    for (ULONG i = 0; i < crossovers; ++i) {
        if (m_pCrossovers[i] == NULL) {
            m_pCrossovers[i] = static_cast<ALLPASS_CROSSOVER_STATE*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(ALLPASS_CROSSOVER_STATE), MATRIX_CROSSOVER_POOL_TAG));
            if (m_pCrossovers[i] == NULL) {
                return FALSE;
            }
        }
        AllpassCrossoverInit(m_pCrossovers[i], 80.0f, float(SampleRate));
    }
    if (m_pScratch == NULL) {
        // Allocated last, so a non-null scratch buffer tells Process that the delay lines exist
        // too.
        m_pScratch = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, 2048, MATRIX_CROSSOVER_POOL_TAG));
        if (m_pScratch == NULL) {
            return FALSE;
        }
    }
    return TRUE;
}

// Sizes the lines by m_ulSurroundDelayFrames, so that must be set first, as Init does. The
// settings are left alone.
VOID CConvMatrixDecoder::ClearOutputs() {
    RtlZeroMemory(m_Buffers, sizeof(m_Buffers));
    RtlZeroMemory(m_Core.Ring, sizeof(m_Core.Ring));
    const SIZE_T lineBytes = (SIZE_T(m_ulSurroundDelayFrames) + MATRIX_BLOCK_FRAMES) * sizeof(double);
    for (double* line : m_pSurroundDelay) {
        if (line != NULL) {
            RtlZeroMemory(line, lineBytes);
        }
    }
}

// Undoes kInputScale; with boost the factor 46286 / 32768 = 1.4125 adds 3 dB. Nothing is clipped
// here, so outputs can exceed the 16-bit range.
VOID CConvMatrixDecoder::WriteOutputs(float* const* Out, ULONG DelayMs) {
    const double scale = m_bBoost ? 46286.0 : 32768.0;
    for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
        Out[kEngineLeft][n] = float(scale * m_Buffers[kL][n]);
        Out[kEngineRight][n] = float(scale * m_Buffers[kR][n]);
        Out[kEngineCentre][n] = float(scale * m_Buffers[kC][n]);
        Out[kEngineLfe][n] = 0.0f;
    }
    // DelayMs only chooses between delay and no delay. The length itself is
    // m_ulSurroundDelayFrames, fixed in Init.
    if (DelayMs == 0) {
        for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
            Out[kEngineLs][n] = float(scale * m_Buffers[kLs][n]);
            Out[kEngineRs][n] = float(scale * m_Buffers[kRs][n]);
        }
        return;
    }
    const ULONG delay = m_ulSurroundDelayFrames;
    const ULONG sources[2] = {kLs, kRs};
    const ULONG targets[2] = {kEngineLs, kEngineRs};
    for (ULONG side = 0; side < 2; ++side) {
        double* line = m_pSurroundDelay[side];
        // The new block goes in behind the stored frames while the output is read from the front,
        // so a sample comes out m_ulSurroundDelayFrames later (441 at 44100 Hz).
        RtlCopyMemory(line + delay, m_Buffers[sources[side]], MATRIX_BLOCK_FRAMES * sizeof(double));
        for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
            Out[targets[side]][n] = float(scale * line[n]);
        }
        // Drops the 128 frames just sent. Source and target overlap whenever the delay is longer
        // than a block, so a plain copy would not do.
        RtlMoveMemory(line, line + MATRIX_BLOCK_FRAMES, delay * sizeof(double));
    }
}

// Any other block length returns with Out untouched. The input is copied before Out is written, so
// both may name the same buffers.
VOID CConvMatrixDecoder::Process(float* const* In, float* const* Out, ULONG Frames) {
    if (Frames != MATRIX_BLOCK_FRAMES || m_pScratch == NULL) {
        return;
    }
    for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
        m_Buffers[kL][n] = In[kEngineLeft][n] * kInputScale;
        m_Buffers[kR][n] = In[kEngineRight][n] * kInputScale;
    }
    // Every rate other than 44100 takes index 2.
    const ULONG rateIndex = m_ulSampleRate == 44100 ? 1 : 2;
    // The settings are packed anew for each block, which is how a change takes effect. Mode 3 at
    // 48000 Hz gives 9 + 0x60 + 0x2000 = 0x2069.
    const ULONG word0 = kOutputConfiguration | ((m_ulMode & 0xF) << 5) | (rateIndex << 12);
    // The masks stop an oversized setting from spilling into the next field. The defaults from
    // Init give 0x30 for the dimension and 0x700 for the centre width, together 0x730.
    const ULONG word1 = (m_ulBalanceHold ? 0x1 : 0) | (m_ulShelfAllowed ? 0x2 : 0) | (m_ulSurroundPolarity ? 0x4 : 0) |
                        (m_ulPanorama ? 0x8 : 0) | ((m_ulDimension & 0x7) << 4) | ((m_ulCentreWidth & 0xF) << 8) |
                        (m_ulAlternateMatrix ? 0x1000 : 0);
    PL2X_CORE* core = &m_Core;
    Pl2xApplyControlWords(core, word0, word1, 1.0);
    // Here the widest dimension also switches the surround shelf off.
    if (core->Dimension == 14 && core->ShelfMode == 1) {
        core->ShelfMode = 0;
    }
    // Decoding is in place: outputs 0 and 2 are the same buffers as the two inputs, so the decoded
    // left and right replace the stereo pair.
    core->InputL = m_Buffers[kL];
    core->InputR = m_Buffers[kR];
    core->StrideL = core->StrideR = 1;
    for (ULONG k = 0; k < MATRIX_OUTPUTS; ++k) {
        core->Output[k] = m_Buffers[k];
        core->OutputStride[k] = 1;
    }
    for (ULONG step = 0; step < kSteps; ++step) {
        Pl2xGroupStep(core);
        Pl2xSteeringUpdate(core);
    }
    // In other modes the core still runs and keeps its state current, but WriteOutputs is skipped
    // and Out keeps what the caller had in it.
    if (m_ulMode == 2 || m_ulMode == 3 || m_ulMode == 7) {
        WriteOutputs(Out, m_ulMode == 2 ? 0 : 10);
    }
    // The surrounds lose their bass; the low band is dropped.
    const ULONG channels[4] = {kEngineLs, kEngineRs, 6, 7};
    // Stops at the first missing crossover, so with two only Ls and Rs are filtered. The filter
    // works in place on Out, after any delay, and runs in every mode.
    for (ULONG i = 0; i < 4 && m_pCrossovers[i] != NULL; ++i) {
        AllpassCrossoverProcess(m_pCrossovers[i], Out[channels[i]], Out[channels[i]], m_pScratch, MATRIX_BLOCK_FRAMES);
    }
}
