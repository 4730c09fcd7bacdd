// The engine voice's FIFO as its render kernels read it: the bytes of a
// frame and each sample kind's straight and interpolated values. Shared by
// the voice's control and rendering files.
#pragma once

#include "FxVoice.h"

namespace fxvoice {

inline constexpr FLOAT kInv65536 = 1.5258789e-5f;

// Frames the interpolating kernels read past a block's last step.
inline constexpr ULONG kInterpolationFrames = 4;

inline ULONG ChannelMask(const WAVEFORMATEXTENSIBLE& Format) {
    return Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? Format.dwChannelMask : 0;
}

// The FIFO's bytes per frame: the source's own samples up to 16 bits,
// 4-byte float slots above.
inline ULONG FifoFrameBytes(ULONG Channels, ULONG Bits) {
    return Bits <= 16 ? Channels * Bits / 8 : Channels * 4;
}

// Reading one channel of the FIFO: the straight value, the interpolated
// value between two frames, and the shifted forms of the remapped 16-bit
// kernel (Shift 16 full level, 17 half level).
template <FX_VOICE_SAMPLE Kind>
struct FifoSample;

template <>
struct FifoSample<FxSample16> {
    typedef SHORT T;
    static FLOAT Straight(const T* S) { return FLOAT(*S); }
    static FLOAT Lerp(const T* S0, const T* S1, LONG F) {
        return FLOAT((LONG(*S1) * F + LONG(*S0) * (65536 - F)) / 65536);
    }
    static FLOAT StraightShifted(const T* S, ULONG Shift) { return FLOAT(LONG(*S) >> (Shift - 16)); }
    static FLOAT LerpShifted(const T* S0, const T* S1, LONG F, ULONG Shift) {
        return FLOAT((LONG(*S1) * F + LONG(*S0) * (65536 - F)) >> Shift);
    }
};

template <>
struct FifoSample<FxSample8> {
    typedef UCHAR T;
    static FLOAT Straight(const T* S) { return FLOAT((LONG(*S) - 128) * 256); }
    static FLOAT Lerp(const T* S0, const T* S1, LONG F) {
        return FLOAT((((LONG(*S0) - 128) * (65536 - F) + (LONG(*S1) - 128) * F) * 256) / 65536);
    }
};

template <>
struct FifoSample<FxSampleFloat> {
    typedef FLOAT T;
    static FLOAT Straight(const T* S) { return *S; }
    static FLOAT Lerp(const T* S0, const T* S1, LONG F) {
        return (FLOAT(F) * *S1 + FLOAT(65536 - F) * *S0) * kInv65536;
    }
    static FLOAT StraightShifted(const T* S, ULONG Shift) { return Shift == 16 ? *S : *S * 0.5f; }
    static FLOAT LerpShifted(const T* S0, const T* S1, LONG F, ULONG Shift) {
        const FLOAT v = Lerp(S0, S1, F);
        return Shift == 16 ? v : v * 0.5f;
    }
};

// Every channel of one output frame, as the kernel of its layout reads it.
template <FX_VOICE_SAMPLE Kind>
inline VOID FetchFrame(const typename FifoSample<Kind>::T* Fifo, ULONG Channels, BOOL Straight, ULONG N, ULONG Phase,
                       BOOL Mapped, FLOAT* Value, FLOAT* Half) {
    typedef FifoSample<Kind> S;
    const ULONG i = Straight ? N : (Phase >> 16);
    const LONG f = LONG(Phase & 0xFFFF);
    const typename S::T* s0 = Fifo + i * Channels;
    for (ULONG c = 0; c < Channels; ++c) {
        if constexpr (Kind == FxSample8) {
            Value[c] = Straight ? S::Straight(s0 + c) : S::Lerp(s0 + c, s0 + c + Channels, f);
        } else if (!Mapped) {
            Value[c] = Straight ? S::Straight(s0 + c) : S::Lerp(s0 + c, s0 + c + Channels, f);
        } else {
            Value[c] = Straight ? S::StraightShifted(s0 + c, 16) : S::LerpShifted(s0 + c, s0 + c + Channels, f, 16);
            Half[c] = Straight ? S::StraightShifted(s0 + c, 17) : S::LerpShifted(s0 + c, s0 + c + Channels, f, 17);
        }
    }
}

}  // namespace fxvoice
