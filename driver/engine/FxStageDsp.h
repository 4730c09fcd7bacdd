// The output stage's small per-block stages: the level table, 16-bit
// rounding, the 2x and 4x up-samplers, the /6 decimator, the dither and the
// ten-band equalizer with its band meters.
#pragma once

#include <ntddk.h>

#include "FxParams.h"
#include "kernels/FxStageKernels.h"

// Level in dB (signed 16.16) to a Q10 gain (1024 = 0 dB).
ULONG FxDbToGain(LONG Level);
// Half away from zero, saturated to -32768..32767. Written without branches:
// the clamped value moved half a step away from zero, truncated.
inline SHORT FxRoundToInt16(FLOAT X) {
    const FLOAT low = X < -32768.0f ? -32768.0f : X;
    const FLOAT clamped = low > 32767.0f ? 32767.0f : low;
    return SHORT(LONG(clamped + __builtin_copysignf(0.5f, clamped)));
}

#define FX_UPSAMPLE2X_HISTORY 36

// Twice the odd taps of the 36-tap half-band low-pass, outermost first; the
// 3D renderer's factor-of-two bus stages share it.
extern const FLOAT g_FxHalfBand[18];

// Interpolates Frames input samples (preceded by FX_UPSAMPLE2X_HISTORY
// samples of history) into 2 * Frames outputs with the given kernels, then
// moves the last input samples into the history.
VOID FxUpsample2x(const FX_STAGE_KERNELS* Kernels, FLOAT* Input, ULONG Frames, FLOAT* Output);

// The 4x interpolator's three phases of 32 taps, applied oldest input first.
const FLOAT* FxUpsampler4xTaps();

// 4x polyphase interpolator, 128 samples in, 512 out, 16 input samples late.
class CFxUpsampler4x {
public:
    CFxUpsampler4x();
    VOID Process(const FLOAT* Input, FLOAT* Output);

    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

private:
    FLOAT m_State[159];
    const FX_STAGE_KERNELS* m_pKernels;
};

// Floats of one of the decimator's phase streams: 96 frames of eight
// channels (more of fewer), and what its kernel reads past the last.
#define FX_DECIMATOR6_ROW (FX_CHANNELS * 96 + FX_DECIMATOR6_OVERREAD)

// 48000 -> 8000 Hz: a 71-tap low-pass keeping every sixth output, for all
// the channels of a frame at once. Each input frame goes once into the one of
// six phase streams its position picks, where it stays for the outputs that
// reach back to it, so a call only adds its frames and runs the filter.
class CFxDecimator6 {
public:
    explicit CFxDecimator6(ULONG Channels);
    // Count frames of Inputs[c] in; returns the number of outputs written
    // to each Outputs[c] (21 or 22 for 128 inputs).
    ULONG Process(const FLOAT* const* Inputs, FLOAT* const* Outputs, ULONG Count);
    ULONG Phase() const { return m_Phase; }

    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

private:
    // Moves the elements later outputs reach back to to the streams' start.
    VOID Rewind();

    const FX_STAGE_KERNELS* m_pKernels;
    ULONG m_Channels;
    // The frames each stream holds before it must rewind.
    ULONG m_Capacity;
    // The stream and element the next input frame goes to; the next output
    // ends with that element of stream 5.
    ULONG m_Phase;
    ULONG m_Element;
    // Stream r, element e: the frame's channels side by side at e * m_Channels.
    FLOAT m_Streams[FX_DECIMATOR6_FACTOR][FX_DECIMATOR6_ROW];
};

// The stage's uniform 0..32767 generator for the dither (one per stage):
// eight xorshift lanes, stepped side by side.
#define FX_DITHER_LANES 8

class CFxDitherRandom {
public:
    explicit CFxDitherRandom(ULONG Seed = 1) : m_Next(0) {
        for (ULONG l = 0; l < FX_DITHER_LANES; ++l) {
            ULONG x = (Seed + l) * 0x9E3779B9u;
            x ^= x >> 16;
            x *= 0x7FEB352Du;
            x ^= x >> 15;
            m_State[l] = x != 0 ? x : 0x6D2B79F5u;
        }
    }
    ULONG Next() {
        ULONG& x = m_State[m_Next];
        m_Next = (m_Next + 1) % FX_DITHER_LANES;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x & 0x7FFF;
    }
    // Count triangular dither values (r1 + r2 - 32767) >> 8 of two draws
    // (bits 0-14 and 15-29 of one step); Count is a multiple of the lanes.
    VOID Fill(PLONG Dither, ULONG Count);
    // Lanes 4 * Group onwards: four channels take one group, eight both.
    ULONG* Lanes(ULONG Group) { return &m_State[4 * Group]; }
    // Leaves Count lanes (a multiple of four) from Lanes on as Steps steps
    // (at most FX_DITHER_SAMPLES) of each would, without taking the steps.
    static VOID Advance(ULONG* Lanes, ULONG Count, ULONG Steps);
    // The triangular dither value of a lane's state after its step.
    static LONG Triangular(ULONG State) { return (LONG(State & 0x7FFF) + LONG((State >> 15) & 0x7FFF) - 32767) >> 8; }

private:
    alignas(16) ULONG m_State[FX_DITHER_LANES];
    ULONG m_Next;
};

#define FX_DITHER_SAMPLES 512
// Frames of one equalizer pass; longer blocks run in passes.
#define FX_EQ_PASS_FRAMES 512

// Triangular dither with first-order error feedback to the 16-bit grid.
class CFxDither {
public:
    CFxDither() : m_Error(0) {}
    // Always FX_DITHER_SAMPLES samples; returns the last error.
    LONG Process(const FLOAT* Input, FLOAT* Output, CFxDitherRandom* Random);
    // One sample with a given dither value d (-128..127).
    FLOAT Quantize(FLOAT X, LONG Dither);
    LONG Error() const { return m_Error; }
    // The dither of Channels buffers of FX_DITHER_SAMPLES samples at once, in
    // place, with Work holding Channels * FX_DITHER_SAMPLES values. Only the
    // first Frames samples carry the block; the rest, which nothing reads,
    // must hold whole numbers (silence or earlier dither output): they are
    // left alone, and the generator and the errors still end as if they had
    // been dithered, which over whole numbers does not depend on them.
    static VOID ProcessChannels(const FX_STAGE_KERNELS* Kernels, CFxDither* const* Dithers, FLOAT* const* Buffers,
                                ULONG Channels, ULONG Frames, CFxDitherRandom* Random, PLONG Work);

    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

private:
    // The error after whole-number samples, the last with dither value
    // LastDither: 256 x takes nothing from the low eight bits, so they stay
    // and the rest follows from the last value alone.
    static LONG ErrorPastWholeNumbers(LONG Error, LONG LastDither) {
        const LONG low = Error & 0xFF;
        return low + ((LastDither - low) & ~0xFF);
    }

    LONG m_Error;
};

class CFxEngine;

// Ten-band graphic equalizer over the processing buffers; also measures one
// level per band for the meters.
class CFxEqualizer {
public:
    CFxEqualizer() = default;
    VOID Init(FLOAT* const* Buffers, ULONG Channels, CFxParams* Params, ULONG ProcessingRate);
    VOID ResetMeters();
    VOID Run(ULONG Frames) { Process(Frames); }
    VOID Process(ULONG Frames);
    FLOAT BandGain(ULONG Channel, ULONG Band) const { return m_BandGain[Channel][Band]; }

    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

private:
    // One channel's ten bands side by side, its peaks merged into Peak.
    VOID EqualizeBands(ULONG Channel, ULONG Enable, ULONG Frames, FLOAT* Peak, PULONG PeakChannel);

    const FX_STAGE_KERNELS* m_pKernels;
    ULONG m_Channels;
    FLOAT m_BandGain[FX_CHANNELS][FX_EQ_BANDS];
    FLOAT m_State1[FX_CHANNELS][FX_EQ_BANDS];
    FLOAT m_State2[FX_CHANNELS][FX_EQ_BANDS];
    FLOAT* m_Buffers[FX_CHANNELS];
    LONG m_History[FX_EQ_BANDS][20];
    LONG m_BandLevel[FX_EQ_BANDS];
    LONG m_Position;
    const FLOAT* m_A;
    const FLOAT* m_B;
    const FLOAT* m_C;
    CFxParams* m_Params;
    // The channel of a pass's unused lanes: zeros in, zeros out.
    FLOAT m_Silence[FX_EQ_PASS_FRAMES];
};
