// Fixed tables of the binaural virtualizer.
#pragma once

#define VIRTUALIZER_SINE_POINTS 513

// S[k] = sin(pi k / 1024) / sqrt(2) to six decimals, k = 0..512; the cosine
// side of the modulation is S[512 - k].
extern const float g_VirtualizerSine[VIRTUALIZER_SINE_POINTS];
