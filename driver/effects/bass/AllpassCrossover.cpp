// All-pass crossover design and filtering.
#include "AllpassCrossover.h"

#include <ipp/kit.h>

static_assert(sizeof(ALLPASS_CROSSOVER_STATE) == 160, "the crossover state keeps its size");

namespace {

// Keeps the recursions away from denormal numbers on silence.
constexpr double kOffset = 1e-5;
constexpr float kPi = 3.14159265358979f;

// Rings written at a position that moves back one place per sample, so that
// entry k after the write is the value k samples old.
inline ULONG StepBack(ULONG Position, ULONG Size) {
    return Position == 0 ? Size - 1 : Position - 1;
}
inline double Ago(const double* Ring, ULONG Position, ULONG Size, ULONG Age) {
    ULONG at = Position + Age;
    return Ring[at >= Size ? at - Size : at];
}

}  // namespace

VOID AllpassCrossoverDesign(ALLPASS_CROSSOVER_COEFFICIENTS* Coefficients, float Frequency, float SampleRate) {
    const float w = Frequency / SampleRate;
    const float angles[2] = {(0.25f - w) * kPi, (0.25f + w) * kPi};
    float sines[2];
    VectorSin32f(angles, sines, 2);
    const double a = sines[0] / sines[1];  // single precision, as the sines
    const double a2 = a * a;
    Coefficients->a = a;
    Coefficients->c1 = (a2 + 0.12) / (0.12 * a2 + 1);
    Coefficients->c2 = -2 * 1.12 * a / (0.12 * a2 + 1);
    Coefficients->c3 = -(a2 + 0.5545) * a / (0.5545 * a2 + 1);
    Coefficients->c4 = (4.109 * a2 + 0.5545) / (0.5545 * a2 + 1);
    Coefficients->c5 = -(0.5545 * a2 + 4.109) * a / (0.5545 * a2 + 1);
}

ALLPASS_CROSSOVER_STATE* AllpassCrossoverInit(ALLPASS_CROSSOVER_STATE* State, float Frequency, float SampleRate) {
    RtlZeroMemory(State, sizeof(*State));
    AllpassCrossoverDesign(&State->Coefficients, Frequency, SampleRate);
    return State;
}

VOID AllpassCrossoverProcess(ALLPASS_CROSSOVER_STATE* State, const float* In, float* High, float* Low, ULONG Count) {
    const ALLPASS_CROSSOVER_COEFFICIENTS& c = State->Coefficients;
    ULONG* pos = State->Position;
    for (ULONG n = 0; n < Count; ++n) {
        const double x = double(In[n]) + kOffset;

        pos[0] = StepBack(pos[0], 3);
        State->Input2[pos[0]] = x;
        const double* x2 = State->Input2;
        const double a = c.c1 * x + c.c2 * Ago(x2, pos[0], 3, 1) + Ago(x2, pos[0], 3, 2) -
                         c.c2 * Ago(State->Output2, pos[2], 2, 0) - c.c1 * Ago(State->Output2, pos[2], 2, 1);
        pos[2] = StepBack(pos[2], 2);
        State->Output2[pos[2]] = a;

        pos[1] = StepBack(pos[1], 4);
        State->Input3[pos[1]] = x;
        const double* x3 = State->Input3;
        const double* y3 = State->Output3;
        const double b = c.c3 * x + c.c4 * Ago(x3, pos[1], 4, 1) + c.c5 * Ago(x3, pos[1], 4, 2) +
                         Ago(x3, pos[1], 4, 3) - c.c5 * Ago(y3, pos[3], 3, 0) - c.c4 * Ago(y3, pos[3], 3, 1) -
                         c.c3 * Ago(y3, pos[3], 3, 2);
        pos[3] = StepBack(pos[3], 3);
        State->Output3[pos[3]] = b;

        High[n] = float((a - b) * 0.5);
        Low[n] = float((a + b) * 0.5);
    }
}
