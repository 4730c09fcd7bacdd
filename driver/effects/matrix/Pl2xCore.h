// The Pro Logic IIx steering core: adaptive matrix decoding of a left/right
// pair into up to eight output slots, in groups of eight frames, in double
// precision on samples scaled to +-1.0. Both the converter's decoder and the
// engine's decoder run it.
#pragma once

#include <ntddk.h>

#define PL2X_SLOTS        8
#define PL2X_GROUP_FRAMES 8
#define PL2X_RING_VALUES  2048
#define PL2X_RESET_MARKER 2097

// Slots of a frame; slot k is written to output k.
enum PL2X_SLOT {
    Pl2xSlotLeft = 0,
    Pl2xSlotCentre = 1,
    Pl2xSlotRight = 2,
    Pl2xSlotLeftSurround = 3,
    Pl2xSlotRightSurround = 4,
    Pl2xSlotUnused = 5,
    Pl2xSlotLeftBack = 6,
    Pl2xSlotRightBack = 7,
};

// Filter coefficients and time constants of one processing rate.
struct PL2X_RATE_ROW {
    double LowPass[5];  // surround low-pass biquad: a1, a2, b0, b1, b2
    double BandA[5];    // detector band filters
    double BandB[5];
    double Shelf[3];     // first-order surround shelf: a1, b0, b1
    double Envelope[2];  // one-pole (b, a)
    double Steering[2];
    double BalanceStep;
    ULONG Hold;       // automatic-balance hold, in groups
    ULONG Lookahead;  // interleaved values: twice 5 ms of frames
};

struct PL2X_BIQUAD_STATE {
    double y1, y2, x1, x2;
};

struct PL2X_FIRST_ORDER_STATE {
    double y1, x1;
};

struct PL2X_CORE {
    USHORT ResetMarker;

    // Input read pointers (left, right) and the slots' write pointers, with
    // their strides in values.
    const double* InputL;
    const double* InputR;
    USHORT StrideL, StrideR;
    double* Output[PL2X_SLOTS];
    USHORT OutputStride[PL2X_SLOTS];

    // Configuration, from the control words.
    SHORT VariantCode, Mode, RateCode, OutCode;
    double OutputGain;
    SHORT AutoBalanceOff, ShelfMode, Invert, Panorama, Fixed;
    SHORT MatrixSet;
    SHORT CentreWidthIndex;  // 0..7
    SHORT Dimension;         // 0..14, 7 neutral
    SHORT RotationIndex;     // 0..6, 3 = no rotation
    double DimensionWeight;
    double CentreSin, CentreCos;

    // Working copies of one group.
    double Group[2 * PL2X_GROUP_FRAMES];
    double DetL[PL2X_GROUP_FRAMES], DetR[PL2X_GROUP_FRAMES];
    double DetSum[PL2X_GROUP_FRAMES], DetDiff[PL2X_GROUP_FRAMES];
    double Slots[PL2X_GROUP_FRAMES][PL2X_SLOTS];

    // Lookahead delay of the interleaved input.
    double Ring[PL2X_RING_VALUES];
    USHORT ReadIndex, WriteIndex;

    // Steering state.
    double GainL, GainR;     // automatic input balance
    double DetectorGain[4];  // g0..g3: left, right, sum, difference
    double G4, G5;           // cross terms
    double Dominance, SurroundScale, BackScale;
    double Coeff[10];
    double Inc[10];
    PL2X_BIQUAD_STATE Band[4];  // left A, left B, right A, right B
    PL2X_BIQUAD_STATE LowPass;
    PL2X_FIRST_ORDER_STATE ShelfState[4];  // slots 3, 4, 6, 7
    double Env[4];                         // left, right, sum, difference
    double SteerLR, SteerCS;
    ULONG HoldCounter;

    const double (*Matrix)[10];  // M0..M6 of the chosen set
    const PL2X_RATE_ROW* Rate;
};

// Clears the steering state and sets the resting gains; marks the core reset.
VOID Pl2xReset(PL2X_CORE* Core);

// Settings a mode may leave as they were start as mode 0's.
VOID Pl2xInitModeSettings(PL2X_CORE* Core);

// Unpacks the two control words (word A: rate << 12 | mode << 5 | variant;
// word B: fixed << 12 | dimension << 8 | centre width << 4 | panorama << 3 |
// invert << 2 | shelf << 1 | auto-balance off) and applies the per-mode
// settings. Resets the core first when it has not been reset since Init.
VOID Pl2xApplyControlWords(PL2X_CORE* Core, ULONG WordA, ULONG WordB, double OutputGain);

// One group of eight frames: input, rotation, detector, lookahead, matrix,
// surround filters, write.
VOID Pl2xGroupStep(PL2X_CORE* Core);

// New matrix targets from the detector's envelopes, and the automatic balance.
VOID Pl2xSteeringUpdate(PL2X_CORE* Core);

// Clears the lookahead ring and the shelf states (dimension 14).
VOID Pl2xClearRingAndShelves(PL2X_CORE* Core);

// log2(x)/16 on [-1, 0] and its inverse, as quadratic approximations.
double Pl2xLog2(double x);
double Pl2xExp2(double v);

double Pl2xBiquad(const double* Coefficients, PL2X_BIQUAD_STATE* State, double x);
double Pl2xFirstOrder(const double* Coefficients, PL2X_FIRST_ORDER_STATE* State, double x);

// The output slots each variant code writes (bit 15 = slot 0).
extern const USHORT g_Pl2xChannelMask[16];
