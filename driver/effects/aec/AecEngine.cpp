// CAecEngine: allocation, configuration, the 48 kHz frame path with its
// resamplers and high-pass, the 16 kHz adaptive filter and the double-talk
// detector.
#include "AecEngine.h"

#include <cmath>

#include <ipp/kit.h>

#include "pooltag.h"

namespace {

constexpr ULONG kAecTag = PoolTag("AEC ");
constexpr ULONG kCarried = 2;
constexpr ULONG kDecimatedMax = 2732;               // (AEC_MAX_FRAMES + 2) / 3, rounded up
constexpr ULONG kDelayMax = 16 * AEC_MAX_DELAY_MS;  // 16 kHz samples
constexpr ULONG kHighPassHistory = AEC_HIGHPASS_TAPS - 1;
// The reference line: a pass's samples and, behind them, the longest window
// and two more samples.
constexpr LONG kRefLineFloats = AEC_MAX_TAPS + 2 + kDecimatedMax;
constexpr LONG kDtdRefCapacity = 912;
constexpr LONG kDtdCapacity = 512;
constexpr FLOAT kPowerFloor = 9.1552734e-05f;
// Rows of the per-sample values that do not depend on the filter: the
// pre-emphasised reference and microphone, both band-passed, and the far-end
// flag.
constexpr ULONG kStepRows = 5;

// The third-band low-pass of the 3:1 resamplers: taps 0..35, the rest mirror.
constexpr FLOAT kHalfTaps[36] = {
    -0.0002891397f, -0.0004120172f, 0.0f, 0.0007338144f, 0.0009383466f, 0.0f, -0.001450066f, -0.001764038f, 0.0f,
    0.002527139f,   0.002984833f,   0.0f, -0.004077304f, -0.004723817f, 0.0f, 0.006253308f,  0.007154346f,  0.0f,
    -0.009288155f,  -0.01055282f,   0.0f, 0.01359038f,   0.01542896f,   0.0f, -0.0199997f,   -0.02289492f,  0.0f,
    0.03062137f,    0.03598652f,    0.0f, -0.05266555f,  -0.06692917f,  0.0f, 0.13683f,      0.2751622f,    0.3333333f};

constexpr FLOAT kBandPass[11] = {-0.88430506f, 1.7661256f,   1.0f, -1.3143854f, 1.0f, -0.95528173f,
                                 1.9387305f,   0.060329344f, 1.0f, -1.9973409f, 1.0f};

// Taps of the decimators' phase p: those k = 3m + p.
constexpr ULONG kDecimatorPhaseTaps[3] = {24, 24, 23};
constexpr ULONG kPhaseWorkStride = kDecimatedMax + 24;

// The taps of one phase that are not zero at either end: First is the
// index of the first kept tap, Count how many are kept.
struct PhaseSpan {
    ULONG First;
    ULONG Count;
};

constexpr PhaseSpan Trim(const FLOAT* Taps, ULONG Count) {
    ULONG first = 0;
    while (first < Count && Taps[first] == 0.0f) {
        ++first;
    }
    ULONG last = Count;
    while (last > first && Taps[last - 1] == 0.0f) {
        --last;
    }
    return PhaseSpan{first, last - first};
}

// All 71 taps, split by decimator phase, and per interpolator phase its 23
// taps. The third phase of each holds only the centre tap: the spans let the
// filters skip its zeros.
struct ResamplerTaps {
    FLOAT All[AEC_RESAMPLER_TAPS];
    FLOAT Decimator[3][24];
    FLOAT Phase[3][23];
    FLOAT Reversed[3][23];  // oldest sample first
    PhaseSpan DecimatorSpan[3];
    PhaseSpan ReversedSpan[3];
    constexpr ResamplerTaps() : All{}, Decimator{}, Phase{}, Reversed{}, DecimatorSpan{}, ReversedSpan{} {
        for (ULONG k = 0; k < AEC_RESAMPLER_TAPS; ++k) {
            All[k] = kHalfTaps[k < 36 ? k : AEC_RESAMPLER_TAPS - 1 - k];
            Decimator[k % 3][k / 3] = All[k];
        }
        for (ULONG p = 0; p < 3; ++p) {
            for (ULONG k = 0; k < 23; ++k) {
                Phase[p][k] = 3.0f * All[p + 3 * k];
                Reversed[p][22 - k] = Phase[p][k];
            }
            DecimatorSpan[p] = Trim(Decimator[p], kDecimatorPhaseTaps[p]);
            ReversedSpan[p] = Trim(Reversed[p], 23);
        }
    }
};
constexpr ResamplerTaps kResampler;

PVOID Take(ULONG Floats) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Floats * sizeof(FLOAT), kAecTag);
    if (block != NULL) {
        RtlZeroMemory(block, Floats * sizeof(FLOAT));
    }
    return block;
}

VOID Give(FLOAT*& Block) {
    if (Block != NULL) {
        ExFreePoolWithTag(Block, kAecTag);
        Block = NULL;
    }
}

VOID RingResize(PAEC_RING Ring, LONG Length) {
    Ring->Length = Length;
    Ring->Write = 0;
    RtlZeroMemory(Ring->Data, Ring->Capacity * sizeof(FLOAT));
}

VOID RingPush(PAEC_RING Ring, FLOAT Value) {
    Ring->Data[Ring->Write] = Value;
    Ring->Write = Ring->Write + 1 == Ring->Length ? 0 : Ring->Write + 1;
}

// A ring kept twice over, newest first, so that its samples by age are
// contiguous: Data[Write + age] for ages below Length. Write holds the newest.
VOID LinePush(PAEC_RING Line, FLOAT Value) {
    Line->Write = Line->Write == 0 ? Line->Length - 1 : Line->Write - 1;
    Line->Data[Line->Write] = Value;
    Line->Data[Line->Write + Line->Length] = Value;
}

// Age 0 is the newest sample, Length - 1 the oldest.
FLOAT RingAt(const AEC_RING* Ring, LONG Age) {
    LONG index = Ring->Write - 1 - Age;
    while (index < 0) {
        index += Ring->Length;
    }
    return Ring->Data[index];
}

// Selects rather than branches, so that the output loop runs in vectors; a
// NaN becomes 0.
SHORT Saturate(FLOAT Value) {
    FLOAT bounded = Value > 32767.0f ? 32767.0f : Value;
    bounded = bounded < -32768.0f ? -32768.0f : bounded;
    bounded = bounded == bounded ? bounded : 0.0f;
    return SHORT(LONG(bounded));
}

// The powers are smoothed in double precision and kept as floats.
FLOAT Smooth(FLOAT Power, FLOAT Sample) {
    return FLOAT(double(Sample) * double(Sample) / 128.0 + double(Power) * 127.0 / 128.0);
}

}  // namespace

// ---------------------------------------------------------------- life cycle

LONG CAecEngine::Init(CAecEngine* Engine, ULONG SampleRate) {
    UNREFERENCED_PARAMETER(SampleRate);
    struct Block {
        FLOAT** Field;
        ULONG Floats;
    };
    const Block blocks[] = {
        {&Engine->LeftBuf, kCarried + AEC_MAX_FRAMES},
        {&Engine->RightBuf, kCarried + AEC_MAX_FRAMES},
        {&Engine->FiltRef, kDecimatedMax + kDelayMax},
        {&Engine->FiltMic, kDecimatedMax},
        {&Engine->Output, kDecimatedMax},
        {&Engine->DecimRef, kDecimatedMax + kDelayMax},
        {&Engine->DecimMic, kDecimatedMax},
        {&Engine->HpRefHistory, 256},
        {&Engine->HpMicHistory, 256},
        {&Engine->HpWork, kHighPassHistory + kDecimatedMax},
        {&Engine->WeightsData, AEC_MAX_TAPS},
        {&Engine->RefLine, kRefLineFloats},
        {&Engine->DtdRef.Data, 2 * kDtdRefCapacity},
        {&Engine->DtdMic.Data, kDtdCapacity},
        {&Engine->DtdErr.Data, kDtdCapacity},
        {&Engine->CorrMic, 2 * AEC_MAX_LAGS},
        {&Engine->CorrErr, 2 * AEC_MAX_LAGS},
        {&Engine->ResampleWork, AEC_RESAMPLER_TAPS + AEC_MAX_FRAMES + kCarried},
        {&Engine->PhaseWork, 3 * kPhaseWorkStride},
        {&Engine->StepWork, kStepRows * kDecimatedMax},
    };
    for (const Block& block : blocks) {
        *block.Field = static_cast<FLOAT*>(Take(block.Floats));
        if (*block.Field == NULL) {
            return AEC_NO_MEMORY;
        }
    }
    Engine->DtdRef.Capacity = 2 * kDtdRefCapacity;
    Engine->DtdRef.Length = kDtdRefCapacity;
    Engine->DtdMic.Capacity = Engine->DtdMic.Length = kDtdCapacity;
    Engine->DtdErr.Capacity = Engine->DtdErr.Length = kDtdCapacity;
    Engine->LagCount_ = 1;
    // The kit's choice holds; on top of AVX2 the widest loops the processor runs.
    if (GetCpuVariant() != KIT_CPU_AVX2) {
        Engine->Kernels = AecKernelsSse2();
    } else if (__builtin_cpu_supports("avx512f")) {
        Engine->Kernels = AecKernelsAvx512();
    } else {
        Engine->Kernels = AecKernelsAvx2();
    }
    return AEC_OK;
}

VOID CAecEngine::Free(CAecEngine* Engine) {
    FLOAT** fields[] = {&Engine->LeftBuf,      &Engine->RightBuf,     &Engine->FiltRef,     &Engine->FiltMic,
                        &Engine->Output,       &Engine->DecimRef,     &Engine->DecimMic,    &Engine->HpRefHistory,
                        &Engine->HpMicHistory, &Engine->HpWork,       &Engine->WeightsData, &Engine->RefLine,
                        &Engine->DtdRef.Data,  &Engine->DtdMic.Data,  &Engine->DtdErr.Data, &Engine->CorrMic,
                        &Engine->CorrErr,      &Engine->ResampleWork, &Engine->PhaseWork,   &Engine->StepWork};
    for (FLOAT** field : fields) {
        Give(*field);
    }
    Engine->Configured = FALSE;
}

VOID CAecEngine::ResetResampler(PAEC_RESAMPLER Resampler) {
    RtlZeroMemory(Resampler->History, sizeof(Resampler->History));
    Resampler->Position = 0;
    Resampler->TapCount = AEC_RESAMPLER_TAPS;
}

BOOLEAN CAecEngine::ConfigurationValid(FLOAT Reserved, FLOAT DelayAllowanceMs, FLOAT TailMs, FLOAT LagAllowanceMs,
                                       FLOAT WindowMs) {
    // Written so that a NaN fails every test.
    return Reserved >= 0.0f && Reserved <= 50.0f && DelayAllowanceMs >= 0.0f && DelayAllowanceMs <= 50.0f &&
           TailMs > 0.0f && TailMs <= 256.0f && LagAllowanceMs >= 0.0f && LagAllowanceMs <= 100.0f && WindowMs > 0.0f &&
           WindowMs <= 256.0f;
}

LONG CAecEngine::Configure(CAecEngine* Engine, ULONG Rate, FLOAT Reserved, FLOAT DelayAllowanceMs, FLOAT TailMs,
                           FLOAT LagAllowanceMs, FLOAT WindowMs, ULONG Options, ULONG BlockHint) {
    UNREFERENCED_PARAMETER(BlockHint);
    Engine->Rate = 48000;
    if (!ConfigurationValid(Reserved, DelayAllowanceMs, TailMs, LagAllowanceMs, WindowMs)) {
        return AEC_BAD_VALUE;
    }
    Engine->Rate = Rate;
    Engine->Carry = kCarried;
    Engine->D = 8;
    RtlCopyMemory(Engine->BandCoeffs, kBandPass, sizeof(kBandPass));

    LONG taps = LONG((2.0f * DelayAllowanceMs + TailMs) * 16000.0f / 1000.0f);
    Engine->L = taps > AEC_MAX_TAPS ? AEC_MAX_TAPS : (taps < 1 ? 1 : taps);
    Engine->Mu0 = FLOAT(0.58 / Engine->L);
    RtlZeroMemory(Engine->RefLine, kRefLineFloats * sizeof(FLOAT));
    Engine->RefPos = kRefLineFloats - (AEC_MAX_TAPS + 2);
    Engine->WindowEnergy = Engine->NeighbourProduct = 0.0;
    Engine->PendingMu = 0.0f;
    Engine->AheadValid = FALSE;

    Engine->W = LONG(WindowMs * 2.0f);
    if (Engine->W < 1) {
        Engine->W = 1;
    }
    const LONG lags = LONG((2.0f * DelayAllowanceMs + LagAllowanceMs) * 2.0f);
    RingResize(&Engine->DtdRef, lags + Engine->W);
    RingResize(&Engine->DtdMic, Engine->W);
    RingResize(&Engine->DtdErr, Engine->W);
    Engine->LagCount_ = lags + 1;
    RtlZeroMemory(Engine->CorrMic, 2 * AEC_MAX_LAGS * sizeof(FLOAT));
    RtlZeroMemory(Engine->CorrErr, 2 * AEC_MAX_LAGS * sizeof(FLOAT));

    Engine->Converging = 1;
    Engine->ConvergenceCount = Engine->AdaptCount = Engine->DecimCount = Engine->CheckCount = 0;
    Engine->EnvFast = 0.0f;
    Engine->EnvMed = Engine->EnvFloor = 0.1f;
    Engine->Px = Engine->Pd = Engine->Pe = Engine->Norm = kPowerFloor;
    Engine->RhoMic_ = Engine->RhoErr = Engine->SumDE = Engine->SumAbsDE = Engine->Zeta_ = 0.0f;
    Engine->Alpha = 0.03125f;
    Engine->TalkFlag = 0;
    Engine->PreRef = Engine->PreMic = Engine->Deemph = 0.0f;
    RtlZeroMemory(Engine->BandState, sizeof(Engine->BandState));

    Engine->Posteriori = USHORT(Options & 1);
    Engine->Incoherence = USHORT((Options >> 1) & 1);
    Engine->ResidualCorrelation = USHORT((Options >> 2) & 1);
    Engine->RefPowerMode = USHORT((Options >> 4) & 3);
    Engine->MicPowerMode = USHORT((Options >> 6) & 3);
    Engine->Limiter = USHORT((Options >> 3) & 1);
    if (Engine->Limiter) {
        Engine->LimitThreshold_ = SHORT(USHORT(Options >> 16));
    }
    Engine->OutGain = FLOAT((Options >> 8) & 0x3F) * 0.125f + 1.0f;
    Engine->RefLevel = 1.0e-4f;
    Engine->Configured = TRUE;
    return AEC_OK;
}

// ---------------------------------------------------------------- 48 kHz path

LONG CAecEngine::Process(CAecEngine* Engine, const SHORT* In, SHORT* Out, ULONG Frames, ULONG BytesPerFrame,
                         ULONG RefDelayMs, ULONG Flags) {
    UNREFERENCED_PARAMETER(BytesPerFrame);
    UNREFERENCED_PARAMETER(Flags);
    if (!Engine->Configured) {
        return AEC_UNCONFIGURED;
    }
    const ULONG delay = RefDelayMs > AEC_MAX_DELAY_MS ? AEC_MAX_DELAY_MS : RefDelayMs;
    while (Frames > 0) {
        const ULONG pass = Frames > AEC_MAX_FRAMES ? AEC_MAX_FRAMES : Frames;
        Engine->ProcessPass(In, Out, pass, delay);
        In += 2 * pass;
        Out += 2 * pass;
        Frames -= pass;
    }
    return AEC_OK;
}

VOID CAecEngine::ProcessPass(const SHORT* In, SHORT* Out, ULONG Frames, ULONG RefDelayMs) {
    const ULONG h = 16 * RefDelayMs;
    // One channel a loop, through pointers that name the only way to their
    // buffers, so that the loops run in vectors.
    FLOAT* __restrict left = LeftBuf;
    FLOAT* __restrict right = RightBuf;
    for (SIZE_T i = 0; i < Frames; ++i) {
        left[kCarried + i] = FLOAT(In[2 * i]) + 1.0e-12f;
    }
    for (SIZE_T i = 0; i < Frames; ++i) {
        right[kCarried + i] = FLOAT(In[2 * i + 1]) + 1.0e-12f;
    }
    const ULONG n = (Frames - Carry + kCarried) / 3;
    Decimate(&Resamplers[0], LeftBuf + Carry, DecimRef + h, n);
    Decimate(&Resamplers[1], RightBuf + Carry, DecimMic, n);
    HighPass(HpRefHistory, HpWork, DecimRef + h, FiltRef + h, n);
    HighPass(HpMicHistory, HpWork, DecimMic, FiltMic, n);
    // The reference lags the microphone by h samples.
    Prepare(FiltRef, FiltMic, n);
    for (ULONG i = 0; i < n; ++i) {
        Output[i] = Step(i, n);
    }
    RefPos -= LONG(n);
    ApplyPendingUpdate(RefLine + RefPos);
    Interpolate(&Resamplers[2], Output, LeftBuf + Carry, n);
    Interpolate(&Resamplers[3], FiltMic, RightBuf + Carry, n);
    for (SIZE_T i = 0; i < Frames; ++i) {
        Out[2 * i] = Saturate(left[i]);
        Out[2 * i + 1] = Saturate(right[i]);
    }
    // What lies past the written frames (interpolated output not yet due, or
    // input not yet decimated) starts the next pass.
    for (ULONG i = 0; i < kCarried; ++i) {
        LeftBuf[i] = LeftBuf[Frames + i];
        RightBuf[i] = RightBuf[Frames + i];
    }
    Carry = LONG(Carry + 3 * n - Frames);
    if (h > 0) {
        RtlMoveMemory(DecimRef, DecimRef + n, h * sizeof(FLOAT));
        RtlMoveMemory(FiltRef, FiltRef + n, h * sizeof(FLOAT));
    }
}

// The resamplers work on a straight copy of their history followed by the
// new input, then keep the newest samples in their circular history.
ULONG CAecEngine::Unroll(PAEC_RESAMPLER State, ULONG Keep, const FLOAT* In, ULONG Count) {
    for (ULONG k = 0; k < Keep; ++k) {
        ResampleWork[k] = State->History[UCHAR(State->Position - (Keep - 1) + k)];
    }
    RtlCopyMemory(ResampleWork + Keep, In, Count * sizeof(FLOAT));
    for (ULONG k = 0; k < Count; ++k) {
        State->Position = UCHAR(State->Position + 1);
        State->History[State->Position] = In[k];
    }
    return Keep;
}

VOID CAecEngine::Decimate(PAEC_RESAMPLER State, const FLOAT* In, FLOAT* Out, ULONG Outputs) {
    const ULONG keep = Unroll(State, AEC_RESAMPLER_TAPS - 1, In, 3 * Outputs);
    // Output i weighs the inputs up to the third of its group; the taps are
    // symmetric, so they pair with the samples in time order: tap k meets
    // sample 3i + 2 + k. Split by k mod 3, each phase is a plain filter over
    // every third sample.
    const FLOAT* work = ResampleWork + 2 + keep - (AEC_RESAMPLER_TAPS - 1);
    for (ULONG phase = 0; phase < 3; ++phase) {
        const PhaseSpan taps = kResampler.DecimatorSpan[phase];
        FLOAT* samples = PhaseWork + phase * kPhaseWorkStride;
        const ULONG span = Outputs + taps.Count - 1;
        for (ULONG j = 0; j < span; ++j) {
            samples[j] = work[3 * (j + taps.First) + phase];
        }
        Kernels->Fir(kResampler.Decimator[phase] + taps.First, taps.Count, samples, Out, Outputs, 1, phase != 0);
    }
}

VOID CAecEngine::Interpolate(PAEC_RESAMPLER State, const FLOAT* In, FLOAT* Out, ULONG Inputs) {
    const ULONG keep = Unroll(State, 22, In, Inputs);
    // Each phase is a 23-tap filter over the same windows; output 3i + p
    // is phase p's i-th.
    for (ULONG phase = 0; phase < 3; ++phase) {
        const PhaseSpan taps = kResampler.ReversedSpan[phase];
        Kernels->Fir(kResampler.Reversed[phase] + taps.First, taps.Count, ResampleWork + keep - 22 + taps.First,
                     Out + phase, Inputs, 3, FALSE);
    }
}

VOID CAecEngine::HighPass(FLOAT* History, FLOAT* Work, const FLOAT* In, FLOAT* Out, ULONG Count) {
    RtlCopyMemory(Work, History, kHighPassHistory * sizeof(FLOAT));
    RtlCopyMemory(Work + kHighPassHistory, In, Count * sizeof(FLOAT));
    // The taps are symmetric: each output is a straight product with the
    // samples that end at its input.
    Kernels->Fir(g_AecHighPass, AEC_HIGHPASS_TAPS, Work, Out, Count, 1, FALSE);
    RtlCopyMemory(History, Work + Count, kHighPassHistory * sizeof(FLOAT));
}

// ---------------------------------------------------------------- 16 kHz step

// Window is the one the pending step was taken with.
VOID CAecEngine::ApplyPendingUpdate(const FLOAT* Window) {
    if (PendingMu != 0.0f) {
        Kernels->Axpy(WeightsData, PendingMu, Window, ULONG(L));
        PendingMu = 0.0f;
    }
}

FLOAT CAecEngine::BandPass(const FLOAT* C, FLOAT* S, FLOAT X) {
    const FLOAT w1 = X + C[0] * S[0] + C[1] * S[1];
    const FLOAT y1 = C[4] * w1 + C[3] * S[1] + C[2] * S[0];
    const FLOAT w2 = C[7] * y1 + C[5] * S[2] + C[6] * S[3];
    const FLOAT out = C[10] * w2 + C[9] * S[3] + C[8] * S[2];
    S[0] = S[1];
    S[1] = w1;
    S[2] = S[3];
    S[3] = w2;
    return out;
}

// What the step needs and the filter does not change, for a pass at once:
// the recursions stay in registers and run ahead of the filter's.
VOID CAecEngine::Prepare(const FLOAT* Reference, const FLOAT* Microphone, ULONG Count) {
    FLOAT* const x = StepWork;
    FLOAT* const d = x + kDecimatedMax;
    FLOAT* const xb = d + kDecimatedMax;
    FLOAT* const db = xb + kDecimatedMax;
    FLOAT* const farEnd = db + kDecimatedMax;
    FLOAT refState[4], micState[4];
    RtlCopyMemory(refState, BandState[0], sizeof(refState));
    RtlCopyMemory(micState, BandState[1], sizeof(micState));
    FLOAT preRef = PreRef, preMic = PreMic;
    FLOAT envFast = EnvFast, envMed = EnvMed, envFloor = EnvFloor;
    ULONG far = FarEndFlag;
    for (ULONG i = 0; i < Count; ++i) {
        const FLOAT xs = Reference[i] / 32768.0f;
        const FLOAT ds = Microphone[i] / 32768.0f;
        x[i] = xs - 0.95f * preRef;
        d[i] = ds - 0.95f * preMic;
        preRef = xs;
        preMic = ds;
        xb[i] = BandPass(BandCoeffs, refState, x[i]);
        db[i] = BandPass(BandCoeffs, micState, d[i]);

        const FLOAT ax = std::fabs(x[i]);
        envFast = ax > envFast ? ax : 0.998f * envFast + 0.0019999743f * ax;
        envMed = ax > envMed ? ax : 0.9922f * envMed + 0.0077999830f * ax;
        envFloor = envMed < envFloor ? envMed : 0.99990797f * envFloor + 9.2029572e-05f * envMed;
        if (envFast > 2.0f * envFloor + 0.01f) {
            far = 1;
        } else if (1.414f * envFloor + 0.01f > envFast) {
            far = 0;
        }
        farEnd[i] = FLOAT(far);
    }
    RtlCopyMemory(BandState[0], refState, sizeof(refState));
    RtlCopyMemory(BandState[1], micState, sizeof(micState));
    // The pass's reference joins the line newest first, in front of the
    // window and the two samples behind it, which move to the line's end
    // when the front has no room left.
    if (RefPos < LONG(Count)) {
        const LONG keep = L + 2;
        RtlMoveMemory(RefLine + kRefLineFloats - keep, RefLine + RefPos, keep * sizeof(FLOAT));
        RefPos = kRefLineFloats - keep;
    }
    for (ULONG i = 0; i < Count; ++i) {
        RefLine[RefPos - 1 - LONG(i)] = x[i];
    }
    PreRef = preRef;
    PreMic = preMic;
    EnvFast = envFast;
    EnvMed = envMed;
    EnvFloor = envFloor;
    FarEndFlag = far;
}

// The filter's pass over the taps runs a sample ahead: while this sample's
// step size is worked out, the previous step moves the taps and the next
// sample's estimate is taken with them. The estimate then only lacks this
// sample's step, mu times its window, which meets the next window in the
// product of neighbouring samples over the window.
FLOAT CAecEngine::Step(ULONG Index, ULONG Count) {
    const FLOAT x = StepWork[Index];
    const FLOAT d = StepWork[kDecimatedMax + Index];
    const FLOAT xb = StepWork[2 * kDecimatedMax + Index];
    const FLOAT db = StepWork[3 * kDecimatedMax + Index];
    const BOOLEAN farEnd = StepWork[4 * kDecimatedMax + Index] != 0.0f;

    // RefLine[RefPos - 1 - Index + j] is x'(n - j).
    const FLOAT* window = RefLine + RefPos - 1 - LONG(Index);
    const double leaving = window[L];
    WindowEnergy += double(x) * x - leaving * leaving;
    NeighbourProduct += double(x) * window[1] - leaving * window[L + 1];
    FLOAT y;
    if (AheadValid) {
        y = FLOAT(double(Ahead) + double(PendingMu) * NeighbourProduct);
    } else {
        ApplyPendingUpdate(window + 1);
        y = Kernels->Dot(WeightsData, window, ULONG(L));
    }
    FLOAT e = d - y;
    const FLOAT eb = BandPass(BandCoeffs, BandState[2], e);

    if (++DecimCount == ULONG(D)) {
        DecimCount = 0;
        DoubleTalk(xb, db, eb);
    }

    if (farEnd) {
        Px = Smooth(Px, x);
        Pd = Smooth(Pd, d);
    }
    Pe = Smooth(Pe, e);

    const BOOLEAN adapt = TalkFlag && farEnd;
    FLOAT mu = 0.0f;
    if (adapt) {
        FLOAT scale;
        if (Converging) {
            scale = 1.0f;
            if (++ConvergenceCount >= 8192) {
                Converging = 0;
            }
        } else {
            scale = Px >= Pd ? 16.0f : 16.0f * Px / Pd;
        }
        const double norm = double(Pe) * scale + double(Px) + 2.9802322e-06;
        Norm = FLOAT(norm);
        if (AdaptCount < 0xFFFF) {
            ++AdaptCount;
        }
        if (!(norm >= 0.0)) {
            Px = Pd = Pe = Norm = kPowerFloor;
        } else {
            mu = FLOAT(double(RhoErr) * Mu0 * e / norm);
        }
    }

    // The previous step joins the taps; the next estimate is taken with them.
    const FLOAT previous = PendingMu;
    PendingMu = mu;
    if (Index + 1 < Count) {
        const FLOAT* next = window - 1;
        Ahead = previous != 0.0f ? Kernels->UpdateDot(WeightsData, previous, next + 2, next, ULONG(L))
                                 : Kernels->Dot(WeightsData, next, ULONG(L));
        AheadValid = TRUE;
    } else {
        if (previous != 0.0f) {
            Kernels->Axpy(WeightsData, previous, window + 1, ULONG(L));
        }
        AheadValid = FALSE;
    }

    if (++CheckCount == 256) {
        CheckCount = 0;
        ApplyPendingUpdate(window);
        AheadValid = FALSE;
        if (AdaptCount > 512) {
            const LONG half = L / 2;
            double first = 0.0;
            double last = 0.0;
            for (LONG j = 0; j < half; ++j) {
                first += std::fabs(WeightsData[j]);
                last += std::fabs(WeightsData[L - 1 - j]);
            }
            if (last >= first) {
                // The energy moved to the far end of the filter: start over.
                RtlZeroMemory(WeightsData, L * sizeof(FLOAT));
                AdaptCount = 0;
                ConvergenceCount = 0;
                Converging = 1;
            }
        }
        if (AdaptCount > 1024) {
            AdaptCount = 512;
        }
    }

    if (Posteriori && adapt) {
        // The updated taps moved by mu times the window, so the error with
        // them is the earlier one less mu times the window's energy.
        e = FLOAT(double(e) - double(mu) * WindowEnergy);
    }

    FLOAT r = e;
    if (ResidualCorrelation) {
        r *= Zeta_;
    }
    if (Incoherence) {
        r *= 1.0f - RhoErr;
    }
    if (Limiter) {
        if (x >= RefLevel) {
            RefLevel = x;
        } else {
            RefLevel = FLOAT(0.997 * RefLevel + 0.003 * x);
        }
        const FLOAT theta = FLOAT(LimitThreshold_) / 32768.0f;
        if (!(theta >= RefLevel)) {
            r *= theta / RefLevel;
        }
    }
    if (MicPowerMode != 0 && ((Converging && farEnd) || MicPowerMode == 2) && !(Pe > Pd)) {
        r *= Pe / Pd;
    }
    if (RefPowerMode != 0 && ((Converging && farEnd) || RefPowerMode == 2) && !(Pe > Px)) {
        r *= Pe / Px;
    }
    Deemph = r * OutGain + 0.95f * Deemph;
    return Deemph * 32768.0f;
}

// ---------------------------------------------------------------- double talk

FLOAT CAecEngine::Peak(const FLOAT* Sums, const FLOAT* Magnitudes, LONG Lags) {
    FLOAT bestSum = 0.0f;
    FLOAT bestMagnitude = 100000.0f;
    for (LONG lag = 0; lag < Lags; ++lag) {
        const FLOAT sum = Sums[lag];
        const FLOAT magnitude = Magnitudes[lag];
        // Selects rather than branches: which lag wins is data, not a pattern.
        const bool better = (sum >= 0.0f) & (magnitude >= 0.0f) & (sum * bestMagnitude > bestSum * magnitude);
        bestSum = better ? sum : bestSum;
        bestMagnitude = better ? magnitude : bestMagnitude;
    }
    return bestMagnitude < 1.0e-5f ? 0.0f : bestSum / bestMagnitude;
}

VOID CAecEngine::DoubleTalk(FLOAT Xb, FLOAT Db, FLOAT Eb) {
    LinePush(&DtdRef, Xb);
    RingPush(&DtdMic, Db);
    RingPush(&DtdErr, Eb);
    // The sums of products lie in the first AEC_MAX_LAGS floats, the sums of
    // their magnitudes after them; the reference by lag is contiguous.
    FLOAT* const micSums = CorrMic;
    FLOAT* const micMagnitudes = CorrMic + AEC_MAX_LAGS;
    FLOAT* const errSums = CorrErr;
    FLOAT* const errMagnitudes = CorrErr + AEC_MAX_LAGS;
    const LONG lags = LagCount_;
    const FLOAT* ref = DtdRef.Data + DtdRef.Write;
    for (LONG lag = 0; lag < lags; ++lag) {
        const FLOAT mic = Db * ref[lag];
        const FLOAT err = Eb * ref[lag];
        micSums[lag] += mic;
        micMagnitudes[lag] += std::fabs(mic);
        errSums[lag] += err;
        errMagnitudes[lag] += std::fabs(err);
    }
    RhoMic_ = Peak(micSums, micMagnitudes, lags);
    RhoErr = Peak(errSums, errMagnitudes, lags);
    TalkFlag = RhoMic_ >= 0.5f ? 1 : 0;

    const FLOAT de = Db * Eb;
    SumDE += de;
    SumAbsDE += std::fabs(de);
    Zeta_ = (1.0f - Alpha) * Zeta_;
    if (SumAbsDE > 1.0e-5f) {
        Zeta_ += Alpha * std::fabs(SumDE / SumAbsDE);
    }

    // The oldest entries leave the window.
    const FLOAT mic0 = RingAt(&DtdMic, W - 1);
    const FLOAT err0 = RingAt(&DtdErr, W - 1);
    const FLOAT* ref0 = ref + (W - 1);
    for (LONG lag = 0; lag < lags; ++lag) {
        const FLOAT mic = mic0 * ref0[lag];
        const FLOAT err = err0 * ref0[lag];
        micSums[lag] -= mic;
        micMagnitudes[lag] -= std::fabs(mic);
        errSums[lag] -= err;
        errMagnitudes[lag] -= std::fabs(err);
    }
    SumDE -= mic0 * err0;
    SumAbsDE -= std::fabs(mic0 * err0);
}
