// The all-pass crossover: two all-pass branches (orders 2 and 3) in parallel;
// half their difference is the high band, half their sum the low band, and
// the bands add up to an all-pass copy of the input.
#pragma once

#include <ntddk.h>

struct ALLPASS_CROSSOVER_COEFFICIENTS {
    double a;  // warp factor
    double c1, c2;
    double c3, c4, c5;
};

// 160 bytes; the owner allocates it.
struct ALLPASS_CROSSOVER_STATE {
    ALLPASS_CROSSOVER_COEFFICIENTS Coefficients;
    double Input2[3];
    double Input3[4];
    double Output2[2];
    double Output3[3];
    ULONG Position[4];  // ring positions of Input2, Input3, Output2, Output3
};

ALLPASS_CROSSOVER_STATE* AllpassCrossoverInit(ALLPASS_CROSSOVER_STATE* State, float Frequency, float SampleRate);
VOID AllpassCrossoverDesign(ALLPASS_CROSSOVER_COEFFICIENTS* Coefficients, float Frequency, float SampleRate);
// Filters Count samples; High may be In itself.
VOID AllpassCrossoverProcess(ALLPASS_CROSSOVER_STATE* State, const float* In, float* High, float* Low, ULONG Count);
