// CAecEngine: the acoustic echo canceller. It takes interleaved 16-bit
// stereo at 48 kHz (left the far-end reference, right the microphone), works
// at 16 kHz with a normalised-LMS filter of up to 2048 taps guarded by a
// far-end detector and a correlation double-talk detector, and writes back
// the echo-cancelled microphone on the left and the band-limited microphone
// on the right.
#pragma once

#include <ntddk.h>

#define AEC_MAX_TAPS        2048
#define AEC_MAX_FRAMES      8192  // 48 kHz frames one pass can take
#define AEC_MAX_DELAY_MS    50    // reference delay the buffers can hold
#define AEC_MAX_LAGS        401
#define AEC_HIGHPASS_TAPS   201
#define AEC_RESAMPLER_TAPS  71
#define AEC_RESAMPLER_SLOTS 256

// Configure's result for an out-of-range value; Init's for a failed
// allocation; Process's before a successful Configure.
#define AEC_OK           0
#define AEC_NO_MEMORY    (-1)
#define AEC_BAD_VALUE    (-2)
#define AEC_UNCONFIGURED (-3)

extern const FLOAT g_AecHighPass[AEC_HIGHPASS_TAPS];

// A 3:1 decimator's or 1:3 interpolator's history.
typedef struct _AEC_RESAMPLER {
    FLOAT History[AEC_RESAMPLER_SLOTS];
    UCHAR Position;
    ULONG TapCount;
} AEC_RESAMPLER, *PAEC_RESAMPLER;

// A fixed-capacity ring of the latest Length samples.
typedef struct _AEC_RING {
    FLOAT* Data;
    LONG Length;
    LONG Capacity;
    LONG Write;  // where the next sample goes; the oldest sits there
} AEC_RING, *PAEC_RING;

// The vector loops, chosen for the processor once at Init.
typedef struct _AEC_KERNELS {
    FLOAT (*Dot)(const FLOAT* A, const FLOAT* B, ULONG Count);
    VOID (*Axpy)(FLOAT* Y, FLOAT Scale, const FLOAT* X, ULONG Count);
    // W[j] += Scale * Older[j], then the sum of W[j] * X[j]: a step's tap
    // update and a later sample's estimate in one pass.
    FLOAT (*UpdateDot)(FLOAT* W, FLOAT Scale, const FLOAT* Older, const FLOAT* X, ULONG Count);
    // Out[i * Stride] = (or +=, when Accumulate) the sum over k of
    // C[k] * X[i + k], for i below Count.
    VOID (*Fir)(const FLOAT* C, ULONG Taps, const FLOAT* X, FLOAT* Out, ULONG Count, ULONG Stride, BOOLEAN Accumulate);
} AEC_KERNELS;

const AEC_KERNELS* AecKernelsSse2();
const AEC_KERNELS* AecKernelsAvx2();
const AEC_KERNELS* AecKernelsAvx512();

class CAecEngine {
public:
    // Allocates every buffer (pool tag "AEC "); AEC_NO_MEMORY at the first
    // failure, the blocks already taken staying for Free. SampleRate is not
    // read: the engine works at 48 kHz.
    static LONG Init(CAecEngine* Engine, ULONG SampleRate);
    // Checks and applies a configuration; AEC_BAD_VALUE with nothing changed
    // when a value is out of range. BlockHint is not read.
    static LONG Configure(CAecEngine* Engine, ULONG Rate, FLOAT Reserved, FLOAT DelayAllowanceMs, FLOAT TailMs,
                          FLOAT LagAllowanceMs, FLOAT WindowMs, ULONG Options, ULONG BlockHint);
    // True when Configure's values would be accepted.
    static BOOLEAN ConfigurationValid(FLOAT Reserved, FLOAT DelayAllowanceMs, FLOAT TailMs, FLOAT LagAllowanceMs,
                                      FLOAT WindowMs);
    // Cancels the echo in Frames interleaved stereo frames; In and Out may be
    // the same buffer. Longer blocks are taken in passes of AEC_MAX_FRAMES and
    // a reference delay above AEC_MAX_DELAY_MS counts as that maximum.
    // AEC_UNCONFIGURED, with Out untouched, before a successful Configure.
    static LONG Process(CAecEngine* Engine, const SHORT* In, SHORT* Out, ULONG Frames, ULONG BytesPerFrame,
                        ULONG RefDelayMs, ULONG Flags);
    static VOID Free(CAecEngine* Engine);
    static VOID ResetResampler(PAEC_RESAMPLER Resampler);

    // Decimators left and right, then interpolators left and right.
    PAEC_RESAMPLER ResamplerState(ULONG Index) { return &Resamplers[Index]; }

    // Read by the tests and the benchmark.
    LONG TapCount() const { return L; }
    LONG LagCount() const { return LagCount_; }
    LONG Window() const { return W; }
    FLOAT OutputGain() const { return OutGain; }
    SHORT LimitThreshold() const { return LimitThreshold_; }
    const FLOAT* Weights() const { return WeightsData; }
    BOOLEAN Talk() const { return TalkFlag != 0; }
    BOOLEAN FarEnd() const { return FarEndFlag != 0; }
    FLOAT RhoMic() const { return RhoMic_; }
    FLOAT Zeta() const { return Zeta_; }

private:
    VOID ProcessPass(const SHORT* In, SHORT* Out, ULONG Frames, ULONG RefDelayMs);
    VOID Prepare(const FLOAT* Reference, const FLOAT* Microphone, ULONG Count);
    FLOAT Step(ULONG Index, ULONG Count);
    // Applies the latest step, which Step leaves for the next sample's pass
    // over the taps, before anything else reads the taps.
    VOID ApplyPendingUpdate(const FLOAT* Window);
    VOID DoubleTalk(FLOAT Xb, FLOAT Db, FLOAT Eb);
    static FLOAT BandPass(const FLOAT* C, FLOAT* State, FLOAT X);
    static FLOAT Peak(const FLOAT* Sums, const FLOAT* Magnitudes, LONG Lags);
    ULONG Unroll(PAEC_RESAMPLER State, ULONG Keep, const FLOAT* In, ULONG Count);
    VOID Decimate(PAEC_RESAMPLER State, const FLOAT* In, FLOAT* Out, ULONG Outputs);
    VOID Interpolate(PAEC_RESAMPLER State, const FLOAT* In, FLOAT* Out, ULONG Inputs);
    VOID HighPass(FLOAT* History, FLOAT* Work, const FLOAT* In, FLOAT* Out, ULONG Count);

    LONG L;          // filter taps
    LONG LagCount_;  // double-talk lags, K + 1
    LONG W;          // double-talk window
    LONG D;          // double-talk decimation
    FLOAT BandCoeffs[11];
    FLOAT BandState[3][4];  // reference, microphone, error
    ULONG Converging;
    ULONG ConvergenceCount;
    ULONG AdaptCount;
    ULONG DecimCount;
    ULONG CheckCount;
    ULONG FarEndFlag;
    FLOAT EnvFast, EnvMed, EnvFloor;
    FLOAT* WeightsData;
    // The pre-emphasised reference newest first, in one straight block:
    // between passes RefLine[RefPos + j] is x'(n - j) for j up to L + 1.
    FLOAT* RefLine;
    LONG RefPos;
    double WindowEnergy;      // sum of the squares of the latest L samples
    double NeighbourProduct;  // sum of x'(n - j) x'(n - j - 1) over the same
    FLOAT PendingMu;          // step of a tap update not yet applied
    FLOAT Ahead;              // the next sample's estimate without PendingMu's step
    BOOLEAN AheadValid;
    FLOAT Px, Pd, Pe;
    FLOAT Norm;
    FLOAT Mu0;
    AEC_RING DtdRef;  // kept twice over, newest first
    AEC_RING DtdMic, DtdErr;
    FLOAT* CorrMic;  // the sums of products by lag, then the sums of their magnitudes
    FLOAT* CorrErr;
    FLOAT RhoMic_, RhoErr;
    FLOAT SumDE, SumAbsDE;
    FLOAT Zeta_;
    FLOAT Alpha;
    ULONG TalkFlag;
    FLOAT PreRef, PreMic, Deemph;
    FLOAT* LeftBuf;  // 2 carried samples + up to AEC_MAX_FRAMES
    FLOAT* RightBuf;
    FLOAT* FiltRef;
    FLOAT* FiltMic;
    FLOAT* Output;
    FLOAT* DecimRef;
    FLOAT* DecimMic;
    FLOAT* HpRefHistory;
    FLOAT* HpMicHistory;
    FLOAT* HpWork;
    FLOAT* ResampleWork;
    FLOAT* PhaseWork;  // the decimators' input split by phase
    FLOAT* StepWork;   // Prepare's rows for Step
    ULONG Rate;
    AEC_RESAMPLER Resamplers[4];  // decimator L, decimator R, interpolator L, interpolator R
    LONG Carry;
    USHORT Posteriori, Incoherence, ResidualCorrelation, RefPowerMode, MicPowerMode, Limiter;
    SHORT LimitThreshold_;
    FLOAT OutGain;
    FLOAT RefLevel;
    BOOLEAN Configured;
    const AEC_KERNELS* Kernels;
};
