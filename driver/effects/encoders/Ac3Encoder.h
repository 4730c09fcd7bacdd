// CAc3Encoder: the real-time AC-3 encoder of the digital output. It turns
// 256-sample blocks of up to six channels of 48 kHz PCM (doubles in [-1, 1))
// into 640 kbit/s sync frames, one frame of 1280 16-bit words per six blocks,
// written into one half of its IEC 61937 burst ring.
#pragma once

#include <ntddk.h>

#include <ipp/kit.h>

#include "Ac3Tables.h"

#define AC3_BLOCK_SAMPLES     256
#define AC3_BLOCKS_PER_FRAME  6
#define AC3_ENCODER_CHANNELS  6  // left, centre, right, left surround, right surround, LFE
#define AC3_FULL_CHANNELS_MAX 5
#define AC3_FRAME_WORDS       1280
#define AC3_BURST_HALF_BYTES  6144
#define AC3_BURST_RING_BYTES  (2 * AC3_BURST_HALF_BYTES)
#define AC3_END_MANTISSA_MAX  253
#define AC3_LFE_END_MANTISSA  7
#define AC3_GROUP_SLOTS       192  // a channel's exponent groups, padded for whole vectors
#define AC3_RUN_SLOTS         256  // a channel's runs of bins, padded to vectors of eight

// The parameter words the stream always passes: acmod 7 (3/2) with LFE at
// 48 kHz; dialnorm 31, dsurmod 0, bandwidth code 9.
#define AC3_MODE_3_2_LFE_48K      0x000F
#define AC3_BSI_DIALNORM31_BW9    0x049F
#define AC3_ENCODE_PARAMS_VERSION 10

// Configuration status of the result record.
#define AC3_STATUS_OK                 0
#define AC3_STATUS_BAD_ACMOD          1
#define AC3_STATUS_BAD_FSCOD          2
#define AC3_STATUS_BUDGET_TOO_SMALL   3
#define AC3_STATUS_BAD_DIALNORM       5
#define AC3_STATUS_BAD_BANDWIDTH_CODE 6

typedef struct _AC3_ENCODER_INPUT {
    const double* pSamples;  // first sample of the block; NULL or stride 0 means silence
    ULONG Stride;            // in doubles
} AC3_ENCODER_INPUT;

// Filled by the caller before each block.
typedef struct _AC3_ENCODE_PARAMS {
    ULONG Version;  // AC3_ENCODE_PARAMS_VERSION
    AC3_ENCODER_INPUT Channels[AC3_ENCODER_CHANNELS];
    ULONG ModeWord;    // bits 0-2 acmod, bit 3 LFE on, bits 12-13 fscod
    USHORT* pOutput;   // where the frame starts (taken at block 0)
    ULONG FrameWords;  // words of the frame written so far
    ULONG BsiWord;     // bits 0-4 dialnorm, 5-6 dsurmod, 7-10 bandwidth code
    ULONG BlockIndex;  // 0-5
} AC3_ENCODE_PARAMS;

typedef struct _AC3_ENCODE_RESULT {
    ULONG Status;      // AC3_STATUS_*
    ULONG FrameWords;  // whole 16-bit words of the frame written so far
} AC3_ENCODE_RESULT;

// What the last block decided for one channel (for diagnostics and tests).
typedef struct _AC3_CHANNEL_STATE {
    UCHAR ShortBlock;
    UCHAR Dither;
    UCHAR MildTransient;
    UCHAR ExponentStrategy;  // 1 D15, 2 D25, 3 D45
    UCHAR Exponents[AC3_END_MANTISSA_MAX];
} AC3_CHANNEL_STATE;

class CAc3Encoder {
public:
    // Allocates the encoder in non-paged pool (tag "PcNw") and creates its
    // transforms. STATUS_INSUFFICIENT_RESOURCES when either fails.
    static NTSTATUS Create(CAc3Encoder** Encoder);
    // Releases the transforms and the encoder's own block.
    void Free();

    // Encodes the next block of every channel. A nonzero status leaves the
    // output untouched for the whole frame and reports 0 words, so a caller
    // never sends a partial frame.
    AC3_ENCODE_RESULT EncodeAudioBlock(AC3_ENCODE_PARAMS* Params);

    // Six interleaved channels of one block, for the caller to fill.
    double* InputBuffer() { return m_Input; }
    UCHAR* BurstRing() { return m_BurstRing; }
    UCHAR* FillHalf() const { return m_pFillHalf; }
    void SwitchHalf() { m_pFillHalf = m_pFillHalf == m_BurstRing ? m_BurstRing + AC3_BURST_HALF_BYTES : m_BurstRing; }

    // Encoder channel 0-5 (left, centre, right, left surround, right
    // surround, LFE) as the last block left it.
    const AC3_CHANNEL_STATE& ChannelState(ULONG Channel) const { return m_State[Channel]; }
    // The combined SNR offset the last block chose (-240..15), or INT_MIN for
    // the zero allocation.
    LONG SnrOffset() const { return m_lSnrOffset; }

    // The block transform: 512 windowed samples to 256 coefficients, one
    // long transform or, for a short block, two 256-point transforms whose
    // outputs interleave (first in the even, second in the odd coefficients).
    void Transform(const double* Windowed, BOOLEAN ShortBlock, double* Coefficients);

private:
    CAc3Encoder() = default;
    NTSTATUS Init();

    ULONG Configure(ULONG ModeWord, ULONG BsiWord);
    void ResetHistory();
    void Analyse(const AC3_ENCODE_PARAMS& Params, ULONG Block);
    // DC removal, the LFE's low-pass and the transient detector's peaks.
    void Condition(const AC3_ENCODE_PARAMS& Params, double (&Peaks)[AC3_ENCODER_CHANNELS][4]);
    void DecideBlock(ULONG Channel, ULONG Block, const double (&Segments)[4]);
    void ComputeExponents(ULONG Channel);
    // The band PSDs of channels that share an end mantissa index.
    void IntegrateBands(const UCHAR* Channels, ULONG Count, ULONG End);
    void ComputeMask(ULONG Channel);
    ULONG SideInformationBits(ULONG Block) const;
    // The mantissa bits of all channels at a trial offset, from the runs.
    ULONG CountMantissaBits(LONG Offset);
    // Sets every run's pointer for the chosen offset; returns their bits.
    ULONG ApplyPointers(LONG Offset);
    LONG SearchSnrOffset(LONG Budget);
    void WriteHeader();
    void WriteBlock(ULONG Block, LONG Budget);
    void WriteMantissas();
    void FinishFrame();
    void SetCrc1();

    void Mdct(const double* Input, ULONG Points, LONG Alpha, double* Output);
    void PutBits(ULONG Value, ULONG Bits);

    // Tables computed once per encoder.
    double m_Window[512];
    SHORT m_LogAdd[256];
    USHORT m_CrcTable[256];

    // Transforms.
    FftSpecC64f* m_pFftLong = nullptr;   // 128 points
    FftSpecC64f* m_pFftShort = nullptr;  // 64 points
    Complex64f m_FftWork[128];
    Complex64f m_FftOut[128];
    Complex64f m_TwiddleLongPre[128];
    Complex64f m_TwiddleLongPost[128];
    Complex64f m_TwiddleShortPre[64];
    Complex64f m_TwiddleShortPost[64];
    double m_Shifted[512];
    double m_Short[2][128];
    double m_Windowed[512];

    // Configuration.
    ULONG m_ulStatus = 0;
    ULONG m_Acmod = 7;
    BOOLEAN m_bLfeOn = TRUE;
    ULONG m_FullChannels = 5;
    UCHAR m_FullChannelMap[AC3_FULL_CHANNELS_MAX] = {};  // encoder channel of each coded full channel
    ULONG m_Dialnorm = 31;
    ULONG m_Dsurmod = 0;
    ULONG m_ChannelBandwidthCode = 36;
    ULONG m_EndMantissa = 181;
    BOOLEAN m_bInitialised = FALSE;
    ULONG m_BlockIndex = 0;

    // Per encoder channel (the LFE is channel 5).
    double m_Input[AC3_ENCODER_CHANNELS * AC3_BLOCK_SAMPLES];
    double m_Block[AC3_ENCODER_CHANNELS][AC3_BLOCK_SAMPLES];
    double m_Previous[AC3_ENCODER_CHANNELS][AC3_BLOCK_SAMPLES];
    double m_DcState[AC3_ENCODER_CHANNELS];
    double m_LfeFilter[4][2];
    double m_HighPass[2][2][AC3_ENCODER_CHANNELS];  // section, state, channel (the LFE's unused)
    double m_PeakHistory[AC3_FULL_CHANNELS_MAX][3];
    double m_PreviousEnergy[AC3_FULL_CHANNELS_MAX];
    UCHAR m_PreviousShortForDither[AC3_FULL_CHANNELS_MAX];
    UCHAR m_PreviousShortForStrategy[AC3_FULL_CHANNELS_MAX];
    double m_Coefficients[AC3_ENCODER_CHANNELS][256];
    UCHAR m_GroupCount[AC3_ENCODER_CHANNELS];
    UCHAR m_Differences[AC3_ENCODER_CHANNELS][90];
    SHORT m_Psd[AC3_ENCODER_CHANNELS][256];
    int m_BandPsd[AC3_ENCODER_CHANNELS][AC3_BANDS];
    // Runs of bins sharing band and exponent (hence PSD), which every trial
    // of the bit allocation gives one pointer: each run's PSD / 32, its
    // band's mask, its bins (0 in the padding) and the chosen pointer.
    SHORT m_RunPsd[AC3_ENCODER_CHANNELS][AC3_RUN_SLOTS];
    SHORT m_RunMask[AC3_ENCODER_CHANNELS][AC3_RUN_SLOTS];
    SHORT m_RunBins[AC3_ENCODER_CHANNELS][AC3_RUN_SLOTS];
    UCHAR m_RunPointer[AC3_ENCODER_CHANNELS][AC3_RUN_SLOTS];
    ULONG m_RunCount[AC3_ENCODER_CHANNELS];
    // The block's mantissa codes in transmission order, each with its width
    // in bits 16 and up.
    ULONG m_Codes[AC3_ENCODER_CHANNELS * AC3_END_MANTISSA_MAX];
    // One run's quantiser levels, a pair at a time.
    SHORT m_Levels[AC3_END_MANTISSA_MAX + 1];
    AC3_CHANNEL_STATE m_State[AC3_ENCODER_CHANNELS];

    // Bit allocation of the frame.
    LONG m_BlockBudget[AC3_BLOCKS_PER_FRAME];
    LONG m_Carry = 0;
    ULONG m_HeaderBits = 0;
    LONG m_lSnrOffset = 0;

    // Bit writer over the frame.
    USHORT* m_pFrame = nullptr;
    ULONG m_BitPosition = 0;
    ULONGLONG m_Accumulator = 0;  // the bits not yet stored, lowest last
    ULONG m_AccumulatedBits = 0;  // under 16 between calls

    // Burst ring of two halves; the first frame goes into the second half.
    UCHAR m_BurstRing[AC3_BURST_RING_BYTES];
    UCHAR* m_pFillHalf = nullptr;
};
