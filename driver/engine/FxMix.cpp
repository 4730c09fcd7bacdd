// Vocal cancel, the four downmix folds and the direct-output addition.
#include "FxMix.h"

#include <cstring>

#include "FxParams.h"

namespace {

const FLOAT kG = 0.70795f;  // -3 dB
const FLOAT kA = 0.87096f;  // -1.2 dB
const FLOAT kB = 0.48978f;  // -6.2 dB
const FLOAT kTiny = 1e-12f;

BOOL IsTwoChannelUnvirtualized(const FxFoldContext& C) {
    return (C.Mode == 1 || C.Mode == 4) && !C.VirtualizerWanted;
}

// Mode 6, or headphone/stereo with a virtualizer wanted, at eight outputs.
BOOL FoldsSidesIntoRears(const FxFoldContext& C) {
    return C.Mode == 6 || ((C.Mode == 1 || C.Mode == 4) && C.VirtualizerWanted);
}

VOID Clear(FLOAT* Buffer, ULONG Frames) {
    std::memset(Buffer, 0, Frames * sizeof(FLOAT));
}

}  // namespace

VOID FxVocalCancel(FLOAT* const* Channels, ULONG MixChannels, ULONG Frames, ULONG Level) {
    const FLOAT k = FLOAT(Level) / 100.0f;
    const ULONG pairs[3][2] = {{FX_CH_SL, FX_CH_SR}, {FX_CH_RL, FX_CH_RR}, {FX_CH_FL, FX_CH_FR}};
    for (const auto& pair : pairs) {
        if ((pair[0] == FX_CH_SL && MixChannels < 8) || (pair[0] == FX_CH_RL && MixChannels < 4)) {
            continue;
        }
        FLOAT* left = Channels[pair[0]];
        FLOAT* right = Channels[pair[1]];
        if (Level != 0) {
            for (ULONG n = 0; n < Frames; ++n) {
                const FLOAT x = left[n];
                const FLOAT y = right[n];
                left[n] = (1.0f - 2.0f * k) * x + k * y;
                right[n] = y - k * x;
            }
        }
        // Keeps the buffers out of denormals.
        left[0] += kTiny;
        right[0] += kTiny;
    }
    FLOAT* center = Channels[FX_CH_C];
    for (ULONG n = 0; n < Frames; ++n) {
        center[n] *= 1.0f - k;
    }
    center[0] += kTiny;
    Channels[FX_CH_LFE][0] += kTiny;
}

VOID FxFoldA(FLOAT* const* Ch, const FxFoldContext& Context, ULONG Frames) {
    FLOAT *fl = Ch[FX_CH_FL], *fr = Ch[FX_CH_FR], *rl = Ch[FX_CH_RL], *rr = Ch[FX_CH_RR];
    FLOAT *c = Ch[FX_CH_C], *lfe = Ch[FX_CH_LFE], *sl = Ch[FX_CH_SL], *sr = Ch[FX_CH_SR];
    const ULONG mode = Context.Mode;
    const ULONG out = Context.OutputChannels;
    if (IsTwoChannelUnvirtualized(Context)) {
        const BOOL sides = out != 6;
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT center = kG * (c[n] + lfe[n]);
            fl[n] += center + rl[n] + (sides ? sl[n] : 0.0f);
            fr[n] += center + rr[n] + (sides ? sr[n] : 0.0f);
        }
    } else if (mode == 3 || mode == 5) {
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT center = kG * (c[n] + lfe[n]);
            fl[n] += center;
            fr[n] += center;
            if (out == 8) {
                rl[n] += sl[n];
                rr[n] += sr[n];
            }
        }
    } else if (mode == 20) {
        const BOOL sides = out != 6;
        for (ULONG n = 0; n < Frames; ++n) {
            fl[n] += kG * c[n] + rl[n] + (sides ? sl[n] : 0.0f);
            fr[n] += kG * c[n] + rr[n] + (sides ? sr[n] : 0.0f);
        }
        Clear(rl, Frames);
        Clear(rr, Frames);
        Clear(c, Frames);
    } else if (mode == 19) {
        for (ULONG n = 0; n < Frames; ++n) {
            fl[n] += kG * c[n];
            fr[n] += kG * c[n];
            if (out == 8) {
                rl[n] += sl[n];
                rr[n] += sr[n];
            }
        }
        Clear(c, Frames);
    } else if (FoldsSidesIntoRears(Context) && out == 8) {
        for (ULONG n = 0; n < Frames; ++n) {
            rl[n] += sl[n];
            rr[n] += sr[n];
        }
    }
}

VOID FxFoldB(FLOAT* const* Ch, const FxFoldContext& Context, ULONG Frames) {
    FLOAT *fl = Ch[FX_CH_FL], *fr = Ch[FX_CH_FR], *rl = Ch[FX_CH_RL], *rr = Ch[FX_CH_RR];
    FLOAT *c = Ch[FX_CH_C], *lfe = Ch[FX_CH_LFE], *sl = Ch[FX_CH_SL], *sr = Ch[FX_CH_SR];
    const ULONG mode = Context.Mode;
    const ULONG out = Context.OutputChannels;
    if (IsTwoChannelUnvirtualized(Context)) {
        const BOOL sides = out != 6;
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT center = kG * (c[n] + lfe[n]);
            const FLOAT left = rl[n] + (sides ? sl[n] : 0.0f);
            const FLOAT right = rr[n] + (sides ? sr[n] : 0.0f);
            fl[n] += center + kA * left + kB * right;
            fr[n] += center + kA * right + kB * left;
        }
    } else if (mode == 3 || mode == 5 || mode == 19) {
        // Quad, surround and layout 19 fold as in the additive fold.
        FxFoldA(Ch, Context, Frames);
    } else if (mode == 20) {
        const BOOL sides = out != 6;
        for (ULONG n = 0; n < Frames; ++n) {
            fl[n] += kG * (rl[n] + (sides ? sl[n] : 0.0f) + c[n]);
            fr[n] += kG * (rr[n] + (sides ? sr[n] : 0.0f) + c[n]);
        }
        Clear(rl, Frames);
        Clear(rr, Frames);
        Clear(c, Frames);
    } else if (FoldsSidesIntoRears(Context) && out == 8) {
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT left = sl[n];
            const FLOAT right = sr[n];
            rl[n] += kA * left + kB * right;
            rr[n] += kA * right + kB * left;
        }
    }
}

VOID FxFoldC(FLOAT* const* Ch, const FxFoldContext& Context, ULONG Frames) {
    FLOAT *fl = Ch[FX_CH_FL], *fr = Ch[FX_CH_FR], *rl = Ch[FX_CH_RL], *rr = Ch[FX_CH_RR];
    FLOAT *c = Ch[FX_CH_C], *lfe = Ch[FX_CH_LFE], *sl = Ch[FX_CH_SL], *sr = Ch[FX_CH_SR];
    const ULONG mode = Context.Mode;
    if (IsTwoChannelUnvirtualized(Context)) {
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT l = fl[n], r = fr[n], bl = rl[n], br = rr[n], m = c[n], s1 = sl[n], s2 = sr[n];
            fl[n] =
                0.376f * l - 0.1388583f * bl - 0.07811776f * br + 0.265832f * m - 0.15922329f * s1 - 0.13608114f * s2;
            fr[n] =
                0.376f * r + 0.07811776f * bl + 0.1388583f * br + 0.265832f * m + 0.13608114f * s1 + 0.15922329f * s2;
        }
    } else if (mode == 3 || mode == 5) {
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT m = c[n], s1 = sl[n], s2 = sr[n];
            fl[n] = 0.586f * fl[n] + 0.414302f * m;
            fr[n] = 0.586f * fr[n] + 0.414302f * m;
            rl[n] = 0.248464f * rl[n] + 0.21641214f * s1 + 0.12174736f * s2;
            rr[n] = 0.248464f * rr[n] + 0.12174736f * s1 + 0.21641214f * s2;
            lfe[n] = 0.586f * lfe[n];
        }
    } else if (FoldsSidesIntoRears(Context)) {
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT s1 = sl[n], s2 = sr[n];
            rl[n] = 0.424f * rl[n] + 0.369304f * s1 + 0.20776f * s2;
            rr[n] = 0.424f * rr[n] + 0.20776f * s1 + 0.369304f * s2;
        }
    }
}

VOID FxFoldD(FLOAT* const* Ch, const FxFoldContext& Context, ULONG Frames) {
    FLOAT *fl = Ch[FX_CH_FL], *fr = Ch[FX_CH_FR], *rl = Ch[FX_CH_RL], *rr = Ch[FX_CH_RR];
    FLOAT *c = Ch[FX_CH_C], *lfe = Ch[FX_CH_LFE], *sl = Ch[FX_CH_SL], *sr = Ch[FX_CH_SR];
    const ULONG mode = Context.Mode;
    if (mode != 1 && mode != 4 && mode != 20) {
        return;
    }
    const ULONG out = Context.OutputChannels;
    if (!Context.VirtualizerWanted && out != 8) {
        for (ULONG n = 0; n < Frames; ++n) {
            fl[n] = 0.5f * (fl[n] + rl[n] + lfe[n] + 0.707107f * c[n]);
            fr[n] = 0.5f * (fr[n] + rr[n] + lfe[n] + 0.707107f * c[n]);
        }
    } else if (!Context.VirtualizerWanted) {
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT s1 = sl[n], s2 = sr[n];
            fl[n] = 0.5f * (fl[n] + rl[n] + 0.707107f * c[n] + lfe[n] + 0.871f * s1 + 0.49f * s2);
            fr[n] = 0.5f * (fr[n] + rr[n] + 0.707107f * c[n] + lfe[n] + 0.871f * s2 + 0.49f * s1);
        }
    } else if (out == 8) {
        for (ULONG n = 0; n < Frames; ++n) {
            const FLOAT s1 = sl[n], s2 = sr[n];
            rl[n] += 0.871f * s1 + 0.49f * s2;
            rr[n] += 0.871f * s2 + 0.49f * s1;
        }
    }
}

VOID FxMixDirect(PUCHAR Ring, ULONG Frames, ULONG MixChannels, ULONG BitDepthMode, const LONG* Left,
                 const LONG* Right) {
    for (ULONG n = 0; n < Frames; ++n) {
        const LONG add[2] = {Left[n], Right[n]};
        for (ULONG ch = 0; ch < 2; ++ch) {
            switch (BitDepthMode) {
            case 0: {
                PUCHAR at = Ring + (n * MixChannels + ch) * 2;
                SHORT sample;
                std::memcpy(&sample, at, 2);
                LONG sum = LONG(sample) + add[ch];
                sum = sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum);
                sample = SHORT(sum);
                std::memcpy(at, &sample, 2);
                break;
            }
            case 1: {
                PUCHAR at = Ring + (n * MixChannels + ch) * 3;
                LONG sample = LONG(ULONG(at[0]) | ULONG(at[1]) << 8 | ULONG(at[2]) << 16);
                sample = (sample << 8) >> 8;  // sign-extend
                LONG sum = sample + add[ch];
                sum = sum > 8388607 ? 8388607 : (sum < -8388608 ? -8388608 : sum);
                at[0] = UCHAR(sum);
                at[1] = UCHAR(sum >> 8);
                at[2] = UCHAR(sum >> 16);
                break;
            }
            case 2:
            case 3: {
                PUCHAR at = Ring + (n * MixChannels + ch) * 4;
                LONG sample;
                std::memcpy(&sample, at, 4);
                const double sum = double(sample) + double(add[ch]);
                // The negative limit is -2147483647, as the positive one.
                const LONG result = sum > 2147483647.0 ? 2147483647 : sum < -2147483647.0 ? -2147483647 : LONG(sum);
                std::memcpy(at, &result, 4);
                break;
            }
            default:
                return;
            }
        }
    }
}
