// The smart-volume loudness weighting tables; the filter taps are twice these.
#pragma once

#define WEIGHTING_TAPS 101

// For 48000 Hz.
extern const float g_WeightingTable48[WEIGHTING_TAPS];
// For every other rate.
extern const float g_WeightingTable44[WEIGHTING_TAPS];
