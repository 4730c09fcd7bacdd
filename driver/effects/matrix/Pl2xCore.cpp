// The Pro Logic IIx steering core: control words, the group step, the steering
// update, the matrix sets and the rate rows.
#include "Pl2xCore.h"

namespace {

constexpr double kSqrtHalf = 0.707106781;
constexpr double kRestingDetectorGain = 0.0707106781;
constexpr double kNeutralGain = 0.06961370028;   // Pl2xExp2(-0.24)
constexpr double kLogFloor = 1.52587890625e-05;  // 2^-16
constexpr double kTop = 0.999969;

// Matrix sets: M0 (passive) and the rows scaled by g0..g5, one column per
// coefficient (L->left, R->left, L->centre, R->centre, L->right, R->right,
// L->surround A, R->surround A, L->surround B, R->surround B).
const double kMatrixSets[4][7][10] = {
    // 0: mode 0, no cross-term rows
    {{0.37, 0, 0.262, 0.262, 0, 0.37, 0.2685, -0.2685, 0.2685, -0.2685},
     {0.16, 0, -0.27, 0, 0, 0, -0.273, 0, -0.273, 0},
     {0, 0, 0, -0.27, 0, 0.16, 0, 0.273, 0, 0.273},
     {-0.19055, -0.19055, 0.1125, 0.1125, -0.19055, -0.19055, 0, 0, 0, 0},
     {-0.19055, 0.19055, 0, 0, 0.19055, -0.19055, 0, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // 1: most modes
    {{0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
     {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0},
     {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386},
     {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
     {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
     {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
     {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755}},
    // 2: panorama; set 1 with the surround rows of M1 and M2 opened
    {{0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
     {0.16, 0, -0.27, 0, 0, 0, 0.127, 0, 0.096, 0},
     {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, 0.127},
     {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
     {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
     {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
     {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755}},
    // 3: fixed
    {{0.37, 0, 0.262, -0.262, 0, 0.37, 0.38, 0.085, 0.085, 0.38},
     {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, -0.096, 0},
     {0, 0, 0, 0.27, 0, 0.16, 0, -0.096, 0, -0.386},
     {-0.19245, -0.19245, 0, 0, -0.19245, -0.19245, 0.03485, 0.03485, 0.03485, 0.03485},
     {-0.19065, 0.19065, 0.112, -0.112, 0.19065, -0.19065, -0.1465, 0.1465, 0.1465, -0.1465},
     {-0.1425, -0.1425, 0, 0, 0, 0, 0.1755, 0.1755, -0.185, -0.185},
     {0, 0, 0, 0, -0.1425, -0.1425, -0.185, -0.185, 0.1755, 0.1755}},
};

// Rate code 1 (44.1 kHz) and 2 (48 kHz); the owners derive no other code.
const PL2X_RATE_ROW kRateRows[2] = {
    {{-0.680740702, 0.254714569, 0.143493467, 0.286986934, 0.143493467},
     {0.411880695, 0.208514226, 0.202549365, 0.40509873, 0.202549365},
     {-1.752862449, 0.755497064, 0.917156803, -1.754179756, 0.837022953},
     {-0.594419751, 0.662874807, -0.257294558},
     {2.8344e-05, 0.999971656},
     {0.069992249, 0.930007751},
     2.9121072834467e-06,
     330750,
     440},
    {{-0.779970626, 0.28124186, 0.125317809, 0.250635617, 0.125317809},
     {0.226534312, 0.187758256, 0.176786571, 0.353573142, 0.176786571},
     {-1.770839276, 0.773085703, 0.923165903, -1.771962489, 0.848796586},
     {-0.622688391, 0.656897666, -0.279586058},
     {2.6041e-05, 0.999973959},
     {0.064493015, 0.935506985},
     2.6754985666667e-06,
     360000,
     480},
};

const double kRotDiag[7] = {0.8125, 0.875, 0.9375, 0.999969, 0.9375, 0.875, 0.8125};
const double kRotCross[7] = {-0.1875, -0.125, -0.0625, 0, 0.0625, 0.125, 0.1875};
const double kCentreWidth[8] = {0, 0.35511, 0.46947, 0.58779, 0.80902, 0.88295, 0.93483, 0.999969};

// Decaying states are cut to 0 far below hearing (-600 dB), before they reach
// the subnormal range, where every operation on them is many times slower.
inline double Flush(double v) {
    return v < 1e-30 && v > -1e-30 ? 0.0 : v;
}

inline double Magnitude(double v) {
    return v < 0 ? -v : v;
}

inline double Larger(double a, double b) {
    return a > b ? a : b;
}

inline double Smaller(double a, double b) {
    return a < b ? a : b;
}

}  // namespace

const USHORT g_Pl2xChannelMask[16] = {0xA000, 0x4000, 0xA000, 0xE000, 0xB000, 0xF000, 0xB800, 0xF800,
                                      0xFA00, 0xFB00, 0,      0,      0,      0,      0,      0};

double Pl2xBiquad(const double* c, PL2X_BIQUAD_STATE* s, double x) {
    const double y = Flush(c[2] * x + c[3] * s->x1 + c[4] * s->x2 - c[0] * s->y1 - c[1] * s->y2);
    s->x2 = s->x1;
    s->x1 = x;
    s->y2 = s->y1;
    s->y1 = y;
    return y;
}

double Pl2xFirstOrder(const double* c, PL2X_FIRST_ORDER_STATE* s, double x) {
    const double y = Flush(c[1] * x + c[2] * s->x1 - c[0] * s->y1);
    s->x1 = x;
    s->y1 = y;
    return y;
}

double Pl2xLog2(double x) {
    if (x >= kTop) {
        return 0;
    }
    if (x <= kLogFloor) {
        return -1;
    }
    double m = x;
    ULONG n = 0;
    while (m < 0.5) {
        m *= 2;
        ++n;
    }
    return (-0.6654749 + 0.99642469 * m - 0.3309498 * m * m) * 0.25 - 0.0625 * n;
}

double Pl2xExp2(double v) {
    if (v <= -1) {
        return kLogFloor;
    }
    if (v >= 0) {
        return kTop;
    }
    const double scaled = -16 * v;
    LONG n = LONG(scaled);
    if (double(n) == scaled) {
        --n;
    }
    const double f = n + 16 * v;
    double r = kTop + 0.6715729 * f + 0.1715729 * f * f;
    for (LONG i = 0; i < n; ++i) {
        r *= 0.5;
    }
    return r;
}

VOID Pl2xReset(PL2X_CORE* Core) {
    Core->ResetMarker = PL2X_RESET_MARKER;
    for (double& g : Core->DetectorGain) {
        g = kRestingDetectorGain;
    }
    Core->GainL = Core->GainR = kSqrtHalf;
    RtlZeroMemory(Core->Band, sizeof(Core->Band));
    RtlZeroMemory(&Core->LowPass, sizeof(Core->LowPass));
    RtlZeroMemory(Core->ShelfState, sizeof(Core->ShelfState));
    RtlZeroMemory(Core->Env, sizeof(Core->Env));
    Core->SteerLR = Core->SteerCS = 0;
    Core->G4 = Core->G5 = 0;
    Core->Dominance = Core->SurroundScale = Core->BackScale = 0;
    RtlZeroMemory(Core->Coeff, sizeof(Core->Coeff));
    RtlZeroMemory(Core->Inc, sizeof(Core->Inc));
    RtlZeroMemory(Core->Ring, sizeof(Core->Ring));
    Core->ReadIndex = Core->WriteIndex = 0;
    Core->HoldCounter = 0;
}

VOID Pl2xInitModeSettings(PL2X_CORE* Core) {
    Core->AutoBalanceOff = 0;
    Core->ShelfMode = 2;
    Core->MatrixSet = 0;
    Core->ResetMarker = 0;
}

VOID Pl2xClearRingAndShelves(PL2X_CORE* Core) {
    RtlZeroMemory(Core->Ring, sizeof(Core->Ring));
    RtlZeroMemory(Core->ShelfState, sizeof(Core->ShelfState));
}

VOID Pl2xApplyControlWords(PL2X_CORE* Core, ULONG WordA, ULONG WordB, double OutputGain) {
    if (Core->ResetMarker != PL2X_RESET_MARKER) {
        Pl2xReset(Core);
    }
    Core->VariantCode = SHORT(WordA & 15);
    Core->Mode = SHORT((WordA >> 5) & 15);
    Core->RateCode = SHORT((WordA >> 12) & 7);
    Core->OutputGain = OutputGain;
    Core->Invert = 0;
    Core->Panorama = 0;
    Core->CentreWidthIndex = 0;
    Core->Fixed = 0;
    Core->Dimension = 7;
    Core->RotationIndex = 3;

    const SHORT b0 = SHORT(WordB & 1), b1 = SHORT((WordB >> 1) & 1), b2 = SHORT((WordB >> 2) & 1);
    const SHORT b3 = SHORT((WordB >> 3) & 1), fixed = SHORT((WordB >> 12) & 1);
    // A packed dimension above 14 is read as 14, the widest.
    const ULONG packedDimension = (WordB >> 8) & 15;
    const SHORT dimension = SHORT(packedDimension < 14 ? packedDimension : 14);
    const SHORT centreWidth = SHORT((WordB >> 4) & 7);
    switch (Core->Mode) {
    case 0:
        Core->AutoBalanceOff = 0;
        Core->ShelfMode = 2;
        Core->MatrixSet = 0;
        break;
    case 1:
        Core->AutoBalanceOff = 0;
        Core->ShelfMode = 0;
        Core->MatrixSet = 1;
        break;
    case 2:
        Core->AutoBalanceOff = 1;
        Core->ShelfMode = b1;
        Core->MatrixSet = 1;
        Core->Panorama = b3;
        Core->CentreWidthIndex = centreWidth;
        Core->Dimension = dimension;
        Core->Fixed = fixed;
        Core->Invert = b2;
        break;
    case 3:
        Core->AutoBalanceOff = b0;
        Core->ShelfMode = 0;
        Core->MatrixSet = 1;
        Core->Fixed = fixed;
        Core->Invert = b2;
        break;
    case 4:
        Core->AutoBalanceOff = 1;
        Core->ShelfMode = 1;
        Core->MatrixSet = 1;
        Core->OutputGain *= 0.79;
        break;
    case 5:
        Core->AutoBalanceOff = 1;
        Core->ShelfMode = 0;
        Core->MatrixSet = 1;
        Core->VariantCode = 3;
        break;
    case 7:
        Core->AutoBalanceOff = b0;
        Core->ShelfMode = b1;
        Core->MatrixSet = 1;
        Core->Invert = b2;
        Core->Panorama = b3;
        Core->CentreWidthIndex = centreWidth;
        Core->Dimension = dimension;
        Core->Fixed = fixed;
        break;
    case 8:
        Core->VariantCode = 3;
        Core->Fixed = 1;
        break;
    case 9:
        Core->AutoBalanceOff = 1;
        Core->ShelfMode = 0;
        Core->MatrixSet = 1;
        Core->VariantCode = 6;
        break;
    case 10:
        Core->VariantCode = 7;
        Core->Fixed = 1;
        break;
    default:  // 6: the settings stay as the last mode left them
        break;
    }
    if (Core->Fixed) {
        Core->MatrixSet = 3;
        Core->Panorama = 0;
        Core->Dimension = 7;
    }
    const SHORT d = Core->Dimension;
    if (d < 4) {
        Core->ShelfMode = 0;
        Core->RotationIndex = SHORT(3 - d);
        Core->DimensionWeight = d * 0.25;
    } else if (d <= 10) {
        Core->RotationIndex = SHORT(d - 4);
    } else {
        Core->RotationIndex = SHORT(17 - d);
        Core->DimensionWeight = (d - 10) * 0.25;
    }
    Core->CentreSin = kCentreWidth[Core->CentreWidthIndex];
    Core->CentreCos = kCentreWidth[7 - Core->CentreWidthIndex];
    Core->OutCode = Core->VariantCode == 8 ? 7 : (Core->VariantCode == 9 ? 8 : 6);
    if (Core->AutoBalanceOff) {
        Core->GainL = Core->GainR = kSqrtHalf;
    }
    if (Core->ShelfMode != 1) {
        RtlZeroMemory(Core->ShelfState, sizeof(Core->ShelfState));
    }
    if (Core->ShelfMode != 2) {
        RtlZeroMemory(&Core->LowPass, sizeof(Core->LowPass));
    }
    if (Core->Panorama) {
        Core->MatrixSet = 2;
    }
    Core->Matrix = kMatrixSets[Core->MatrixSet];
    Core->Rate = &kRateRows[Core->RateCode == 1 ? 0 : 1];
}

VOID Pl2xGroupStep(PL2X_CORE* Core) {
    const PL2X_RATE_ROW& rate = *Core->Rate;
    double* group = Core->Group;

    // Input, balance and rotation.
    for (ULONG i = 0; i < PL2X_GROUP_FRAMES; ++i) {
        double l = *Core->InputL * Core->GainL;
        double r = *Core->InputR * Core->GainR;
        Core->InputL += Core->StrideL;
        Core->InputR += Core->StrideR;
        if (Core->RotationIndex != 3) {
            const double diag = kRotDiag[Core->RotationIndex], cross = kRotCross[Core->RotationIndex];
            const double rotated = diag * l + cross * r;
            r = diag * r + cross * l;
            l = rotated;
        }
        group[2 * i] = l;
        group[2 * i + 1] = r;
    }

    // Band-limited detector with feedback cancellation.
    for (ULONG i = 0; i < PL2X_GROUP_FRAMES; ++i) {
        Core->DetL[i] = Pl2xBiquad(rate.BandB, &Core->Band[1], Pl2xBiquad(rate.BandA, &Core->Band[0], group[2 * i]));
        Core->DetR[i] =
            Pl2xBiquad(rate.BandB, &Core->Band[3], Pl2xBiquad(rate.BandA, &Core->Band[2], group[2 * i + 1]));
    }
    const double* g = Core->DetectorGain;
    const double envB = rate.Envelope[0], envA = rate.Envelope[1];
    for (ULONG i = 0; i < PL2X_GROUP_FRAMES; ++i) {
        double values[4];
        values[2] = Core->DetSum[i] = 0.5 * Core->DetR[i] + 0.5 * Core->DetL[i];
        values[3] = Core->DetDiff[i] = 0.5 * Core->DetR[i] - 0.5 * Core->DetL[i];
        values[0] = Core->DetL[i];
        values[1] = Core->DetR[i];
        for (ULONG k = 0; k < 4; ++k) {
            const double x = values[k] - values[k] * g[k];
            Core->Env[k] = Flush(envA * Core->Env[k] + envB * Magnitude(x));
        }
    }

    // Lookahead: the matrix sees the input half the lookahead in frames late.
    for (double& x : Core->Group) {
        Core->WriteIndex = USHORT((Core->ReadIndex + rate.Lookahead) & (PL2X_RING_VALUES - 1));
        Core->Ring[Core->WriteIndex] = x;
        x = Core->Ring[Core->ReadIndex];
        Core->ReadIndex = USHORT((Core->ReadIndex + 1) & (PL2X_RING_VALUES - 1));
    }

    // Matrix, gliding by the increments.
    double* c = Core->Coeff;
    for (ULONG i = 0; i < PL2X_GROUP_FRAMES; ++i) {
        const double l = group[2 * i], r = group[2 * i + 1];
        double* s = Core->Slots[i];
        s[0] = 2 * (c[0] * l + c[1] * r);
        s[1] = 2 * (c[2] * l + c[3] * r);
        s[2] = 2 * (c[4] * l + c[5] * r);
        if (Core->OutCode == 6) {
            s[3] = 2 * (c[6] * l + c[7] * r);
            const double b = 2 * (c[8] * l + c[9] * r);
            s[4] = Core->Invert ? -b : b;
            s[5] = s[6] = s[7] = 0;
        } else {
            double a = c[6] * l + c[7] * r;
            double b = c[8] * l + c[9] * r;
            double back, back2;
            if (Core->OutCode == 7) {
                back = (a - b) * 0.51582216507231;
                back2 = 0;
                if (Core->Invert) {
                    b = -b;
                }
            } else {
                if (Core->Invert) {
                    b = -b;
                }
                back = 0.74989420933246 * a;
                back2 = 0.74989420933246 * b;
                a = 0.81752303794365 * a;
                b = 0.81752303794365 * b;
            }
            if (Core->Dominance > 0) {
                a *= Core->SurroundScale;
                b *= Core->SurroundScale;
                back *= Core->BackScale;
                back2 *= Core->BackScale;
            }
            s[3] = 2 * a;
            s[4] = 2 * b;
            s[5] = 0;
            s[6] = 2 * back;
            s[7] = 2 * back2;
        }
        for (ULONG k = 0; k < 10; ++k) {
            c[k] += Core->Inc[k];
        }
    }

    // Surround filters.
    if (Core->ShelfMode == 2) {
        for (ULONG i = 0; i < PL2X_GROUP_FRAMES; ++i) {
            double* s = Core->Slots[i];
            s[3] = Pl2xBiquad(rate.LowPass, &Core->LowPass, s[3]);
            s[4] = s[3];
            if (Core->OutCode == 7) {
                s[6] = 0;
            } else if (Core->OutCode == 8) {
                s[6] = s[7] = 0;
            }
        }
    } else if (Core->ShelfMode == 1 && !Core->Panorama) {
        const ULONG slots[4] = {3, 4, 6, 7};
        for (ULONG i = 0; i < PL2X_GROUP_FRAMES; ++i) {
            for (ULONG k = 0; k < 4; ++k) {
                double& v = Core->Slots[i][slots[k]];
                v = Pl2xFirstOrder(rate.Shelf, &Core->ShelfState[k], v);
            }
        }
    }

    // Write the variant's slots.
    const USHORT mask = g_Pl2xChannelMask[Core->VariantCode & 15];
    for (ULONG k = 0; k < PL2X_SLOTS; ++k) {
        if ((mask & (1u << (15 - k))) == 0) {
            continue;
        }
        double* out = Core->Output[k];
        for (ULONG i = 0; i < PL2X_GROUP_FRAMES; ++i) {
            *out = Core->Slots[i][k] * Core->OutputGain;
            out += Core->OutputStride[k];
        }
        Core->Output[k] = out;
    }
}

VOID Pl2xSteeringUpdate(PL2X_CORE* Core) {
    const PL2X_RATE_ROW& rate = *Core->Rate;
    const double e = 1.5556349182e-05;
    auto clampSteer = [](double v) { return v < -1 ? -1 : (v > kTop ? kTop : v); };
    auto shape = [](double v) {
        if (Magnitude(v) < 0.240714) {
            return v * 2.871432;
        }
        return v > 0 ? v * 0.406707 + 0.593293 : v * 0.406707 - 0.593293;
    };
    const double logL = Pl2xLog2(Core->Env[0] + e), logR = Pl2xLog2(Core->Env[1] + e);
    const double logSum = Pl2xLog2(Core->Env[2] + e), logDiff = Pl2xLog2(Core->Env[3] + e);
    const double lr = shape(clampSteer((logL - logR) * 0.795683 * 128));
    const double cs = shape(clampSteer((logSum - logDiff) * 0.795683 * 128));
    const double b = rate.Steering[0], a = rate.Steering[1];
    Core->SteerLR = Flush(a * Core->SteerLR + b * lr);
    Core->SteerCS = Flush(a * Core->SteerCS + b * cs);
    const double steerLR = Core->SteerLR, steerCS = Core->SteerCS;

    // The detector keeps these; the targets below may weight them.
    double* dg = Core->DetectorGain;
    dg[0] = Pl2xExp2(-0.24 + 0.2375 * steerLR);
    dg[1] = Pl2xExp2(-0.24 - 0.2375 * steerLR);
    dg[2] = Pl2xExp2(-0.24 + 0.2375 * steerCS);
    dg[3] = Pl2xExp2(-0.24 - 0.2375 * steerCS);

    double dominance = 0;
    if (steerCS < 0 && Core->Mode != 0) {
        dominance = Larger(0, Magnitude(steerCS) - Magnitude(0.75 * steerLR));
    }
    Core->Dominance = dominance;
    Core->SurroundScale = 1 + 0.27321725755621 * dominance * dominance - 0.87511008700272 * dominance;
    Core->BackScale = 1 + 0.02977700638048 * dominance * dominance + 0.22914840541369 * dominance;

    const double cPrime = Core->Fixed ? -(0.79 * steerCS) : 0.79 * steerCS;
    double p = Larger(cPrime, -steerLR) * 0.7255;
    double q = Larger(cPrime, steerLR) * 0.7255;
    p = p < 0 ? p : 0;
    q = q < 0 ? q : 0;
    Core->G4 = (Pl2xExp2(2 * -0.15415 * p - 0.15415) - 0.1798371156511683) * 1.21927;
    Core->G5 = (Pl2xExp2(2 * -0.15415 * q - 0.15415) - 0.1798371156511683) * 1.21927;
    if (Core->Panorama) {
        Core->G4 = Core->G5 = 0;
    }
    double g0 = dg[0], g1 = dg[1], g2 = dg[2], g3 = dg[3];
    if (Core->Mode == 4) {
        g0 = g1 = g2 = g3 = 0;
        Core->G4 = Core->G5 = 0;
    }

    const SHORT d = Core->Dimension;
    const double w = Core->DimensionWeight;
    if (d < 4) {
        g3 *= w * w;
        g2 *= w * w;
        Core->G5 *= w;
        Core->G4 *= w;
    } else if (d > 10) {
        Core->G5 *= 1 - w;
        g3 *= 1 - w;
        Core->G4 *= 1 - w;
    }
    double held = 0;  // the variant-3 gain before its limit
    if (Core->VariantCode == 3) {
        if (Core->Fixed) {
            held = g2;
            g2 = Smaller(g2, kNeutralGain);
        } else {
            held = g3;
            g3 = Smaller(g3, kNeutralGain);
        }
        Core->G4 = Core->G5 = 0;
    }

    const double(*m)[10] = Core->Matrix;
    const double factors[6] = {g0, g1, g2, g3, Core->G4, Core->G5};
    double t[10];
    for (ULONG k = 0; k < 10; ++k) {
        double sum = m[0][k];
        for (ULONG row = 0; row < 6; ++row) {
            sum += factors[row] * m[row + 1][k];
        }
        t[k] = sum;
    }
    if (Core->VariantCode == 3) {
        const double x = held - 0.20884110084;
        if (x > 0) {
            t[5] += 0.185 * x;
            t[0] += 0.185 * x;
        }
    }
    if ((g_Pl2xChannelMask[Core->VariantCode & 15] & 0x4000) == 0) {
        // No centre output: fold the centre into left and right.
        const double h2 = kSqrtHalf * t[2], h3 = kSqrtHalf * t[3];
        t[0] += h2;
        t[1] += h3;
        if (Core->Fixed) {
            t[4] -= h2;
            t[5] -= h3;
        } else {
            t[4] += h2;
            t[5] += h3;
        }
        t[2] = t[3] = 0;
    }
    if (Core->CentreWidthIndex != 0 || d < 4 || d > 10) {
        if (!(Core->Fixed && Core->VariantCode == 6)) {
            if (d < 4) {
                t[6] = 0.941559724 * t[0] - 0.871668312 * t[2] + t[6];
                t[8] *= w;
                t[7] *= w;
                t[9] = 0.941559724 * t[5] - 0.871668312 * t[3] + t[9];
            }
            const double z = (g2 - kNeutralGain) * 0.271240572 * Core->CentreSin;
            t[0] += z;
            t[1] += z;
            t[4] += z;
            t[5] += z;
            t[2] *= Core->CentreCos;
            t[3] *= Core->CentreCos;
            if (d < 4) {
                t[0] *= w * w;
                t[5] *= w * w;
                t[1] *= w;
                t[4] *= w;
                t[2] *= (2 - w) * w;
                t[3] *= (2 - w) * w;
            }
            if (d > 10) {
                t[0] += w * t[6] / 3;
                t[4] += w * t[8] / 3;
                t[1] += w * t[7] / 3;
                t[5] += w * t[9] / 3;
                for (ULONG k = 6; k < 10; ++k) {
                    t[k] *= 1 - w * w;
                }
            }
        } else {
            const double sn = Core->CentreSin;
            t[0] += sn * t[6];
            t[1] += sn * t[7];
            t[4] += sn * t[8];
            t[5] += sn * t[9];
            for (ULONG k = 6; k < 10; ++k) {
                t[k] *= Core->CentreCos;
            }
        }
    }
    if (Core->VariantCode == 3) {
        t[6] = t[7] = t[8] = t[9] = 0;
    }
    for (ULONG k = 0; k < 10; ++k) {
        Core->Inc[k] = (t[k] - Core->Coeff[k]) * 0.125;
    }

    // Automatic input balance.
    if (!Core->AutoBalanceOff) {
        const double step = rate.BalanceStep;
        if (steerCS < 0.87515) {
            if (Core->HoldCounter == 0) {
                if (Core->GainL > Core->GainR) {
                    Core->GainL -= step;
                    Core->GainR += step;
                } else if (Core->GainR > Core->GainL) {
                    Core->GainR -= step;
                    Core->GainL += step;
                }
            } else {
                Core->HoldCounter -= 1;
            }
        } else {
            if (steerLR > 0.00084 && Core->GainL > 0.546576867) {
                Core->GainR += step;
                Core->GainL -= step;
            } else if (steerLR < -0.00084 && Core->GainR > 0.546576867) {
                Core->GainR -= step;
                Core->GainL += step;
            }
            Core->HoldCounter = rate.Hold;
        }
    }
}
