// CDtsEncoder: the real-time DTS encoder of the digital output. It turns 512
// frames of 6-channel 48 kHz PCM into one 2031-byte coherent-acoustics core
// frame (5 channels and LFE, 32 subbands, one subframe of two subsubframes)
// and wraps it in a 2048-byte IEC 61937 burst.
#pragma once

#include <ntddk.h>

#include "DtsTables.h"
#include "NeoDecoder.h"

#define DTS_FRAME_SAMPLES        512
#define DTS_INPUT_CHANNELS       6  // FL, FR, FC, LFE, BL, BR
#define DTS_PRIMARY_CHANNELS     5  // C, L, R, SL, SR
#define DTS_SUBBANDS             32
#define DTS_CODED_SUBBANDS       30  // from 30 on, high-frequency vector indexes
#define DTS_SUBBAND_SAMPLES      16  // two subsubframes of 8
#define DTS_PREDICTED_SUBBANDS   15  // subbands that may use the ADPCM predictor
#define DTS_CODEBOOK_GROUPS      64  // codebook searched by group: 64 of 64 vectors
#define DTS_GROUP_VECTORS        64
#define DTS_LFE_SAMPLES          8
#define DTS_FRAME_BYTES          2031
#define DTS_BURST_BYTES          2048
#define DTS_BURST_WORDS          510  // 32-bit frame words a burst carries
#define DTS_ALLOCATION_LIMIT     16233
#define DTS_MAX_ALLOCATION_STEPS 1000
#define DTS_SYNC_WORD            0x7FFE8001u
// Input gain of the analysis, 4 sqrt(2): with the shared prototype a
// full-scale input decodes at full scale.
#define DTS_ANALYSIS_GAIN 5.656854
// A false sync word left after a re-encode switches a further subband, up
// to this many re-encodes in all.
#define DTS_MAX_REENCODES 8

// Called after each writing of a frame's audio part, before the false-sync
// search; Pass counts the writings from 0. Lets a test plant a pattern.
typedef VOID (*DTS_FRAME_PROBE)(ULONG* Words, ULONG Pass, PVOID Context);

class CDtsEncoder {
public:
    // Allocates the zeroed encoder block (non-paged, tag "DTSE") and
    // constructs it for 16-bit or wider input samples.
    static NTSTATUS Create(ULONG InputBits, CDtsEncoder** Encoder);
    void Free();

    // Encodes 512 interleaved frames (FL, FR, FC, LFE, BL, BR; 32-bit
    // samples when the input is wider than 16 bits, else 16-bit) into one
    // 2048-byte burst.
    void EncodeFrame(const VOID* Input, UCHAR* Burst);

    void SetFrameProbe(DTS_FRAME_PROBE Probe, PVOID Context) {
        m_pProbe = Probe;
        m_pProbeContext = Context;
    }

    // What the last frame decided, in the frame's channel order (C, L, R,
    // SL, SR).
    const double* Subband(ULONG Channel, ULONG Band) const { return m_Subband[Channel][Band]; }
    UCHAR TransientMode(ULONG Channel, ULONG Band) const { return m_Tmode[Channel][Band]; }
    UCHAR ScaleIndex(ULONG Channel, ULONG Band, ULONG Which) const { return m_ScaleIndex[Channel][Band][Which]; }
    UCHAR Allocation(ULONG Channel, ULONG Band) const { return m_Abits[Channel][Band]; }
    BOOLEAN Predicted(ULONG Channel, ULONG Band) const { return m_Predicted[Channel][Band]; }
    USHORT CodebookIndex(ULONG Channel, ULONG Band) const { return m_CodebookIndex[Channel][Band]; }
    ULONG PredictedSubbands() const { return m_PredictedCount; }
    // The last four reconstructed samples of a subband below 15, oldest
    // first: what the next frame predicts from.
    const double* AdpcmHistory(ULONG Channel, ULONG Band) const { return m_AdpcmHistory[Channel][Band]; }

    // The codebook vector nearest Target (coefficients in units of 2^-13):
    // the nearest group's representative first, then that group's nearest
    // vector; ties keep the earlier.
    ULONG NearestVector(const double Target[DTS_PREDICTOR_ORDER]) const;
    const SHORT* GroupRepresentative(ULONG Group) const { return m_GroupMeans[Group]; }
    ULONG Reencodes() const { return m_Reencodes; }
    ULONG HeaderBits() const { return m_HeaderBits; }
    ULONG AllocatedBits() const { return m_AllocatedBits; }
    ULONG AudioEndBit() const { return m_AudioEndBit; }

private:
    explicit CDtsEncoder(ULONG InputBits);

    void ReadInput(const VOID* Input);
    void Analyse(ULONG Channel);
    void ChooseScales(ULONG Channel);
    BOOLEAN Predict(ULONG Channel, ULONG Band, double* Power);
    static double Prediction(const SHORT* Vector, const double* Sample);
    void EncodeLfe();
    UCHAR ScaleIndexOf(double Scale) const;

    void WriteHeader();
    void Allocate();
    void Quantise();
    void WriteAudio();
    BOOLEAN HasFalseSync() const;
    BOOLEAN MakeExtraTransient();
    void WriteBurst(UCHAR* Burst) const;
    ULONG NextVqIndex();

    void ResetWriter();
    void PutBits(ULONG Value, ULONG Bits);

    // Header record.
    ULONG m_Pcmr;
    ULONG m_HeaderBits = 0;
    ULONG m_HeaderWord = 0;  // writer position after the header
    ULONG m_HeaderFree = 0;

    // Input, planar 24-bit: C, L, R, SL, SR, LFE.
    BOOLEAN m_bWide;
    LONG m_Input[DTS_INPUT_CHANNELS][DTS_FRAME_SAMPLES];

    // Analysis.
    CNeoTransform m_Transform;
    double m_History[DTS_PRIMARY_CHANNELS][NEO_PROTOTYPE_TAPS];
    double m_Subband[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][DTS_SUBBAND_SAMPLES];
    double m_Thresholds[DTS_SCALE_ENTRIES - 4];

    // Per channel and subband.
    UCHAR m_Tmode[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    UCHAR m_ScaleIndex[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][2];
    double m_Scale[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][2];
    double m_Weight[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    UCHAR m_Abits[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    LONG m_Quantised[DTS_PRIMARY_CHANNELS][DTS_CODED_SUBBANDS][DTS_SUBBAND_SAMPLES];
    ULONG m_Transients = 0;

    // ADPCM: the decision and vector per subband, the reconstructed history
    // carried across frames and the one this frame's quantisation leaves.
    UCHAR m_Predicted[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    USHORT m_CodebookIndex[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    ULONG m_PredictedCount = 0;
    double m_AdpcmHistory[DTS_PRIMARY_CHANNELS][DTS_PREDICTED_SUBBANDS][DTS_PREDICTOR_ORDER];
    double m_NextHistory[DTS_PRIMARY_CHANNELS][DTS_PREDICTED_SUBBANDS][DTS_PREDICTOR_ORDER];
    // Each codebook group's mean vector, rounded: the search's first stage.
    SHORT m_GroupMeans[DTS_CODEBOOK_GROUPS][DTS_PREDICTOR_ORDER];

    // LFE: three filter sections, the decimated samples and their scale.
    double m_LfeState[3][2];
    LONG m_LfeSamples[DTS_LFE_SAMPLES];
    UCHAR m_LfeScaleIndex = 0;

    // Frame buffer and its writer.
    ULONG m_Frame[DTS_BURST_BYTES / 4];
    ULONG m_WordIndex = 0;
    ULONG m_FreeBits = 32;
    ULONG m_AllocatedBits = 0;
    ULONG m_AudioEndBit = 0;
    ULONG m_Reencodes = 0;
    USHORT m_VqIndexes[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS - DTS_CODED_SUBBANDS];

    ULONG m_Random;
    DTS_FRAME_PROBE m_pProbe = nullptr;
    PVOID m_pProbeContext = nullptr;
};
