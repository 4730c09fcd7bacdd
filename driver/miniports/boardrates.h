// The sample rates a board plays and records, as the capability block's rate
// word gives them, and the data ranges narrowed to them. The digital and
// wave-in pairs keep a const wave filter for each set of rates and pick one
// at Init.
#pragma once

#include <ksmedia.h>

#define BOARD_RATE_192K 0x80
#define BOARD_RATE_96K  0x40
#define BOARD_RATE_48K  0x20
// The sets of rates the three bits can name; a rate word's set is
// BoardRateSet(word).
#define BOARD_RATE_SETS 8

constexpr ULONG BoardRateSet(ULONG RateWord) {
    return (RateWord & (BOARD_RATE_192K | BOARD_RATE_96K | BOARD_RATE_48K)) / BOARD_RATE_48K;
}

// A rate the board lacks steps down to the next one below it, down to
// 44.1 kHz, which every board has.
constexpr ULONG BoardRate(ULONG Rate, ULONG RateSet) {
    const ULONG bits = RateSet * BOARD_RATE_48K;
    if (!(bits & BOARD_RATE_192K) && Rate == 192000) {
        Rate = 96000;
    }
    if (!(bits & BOARD_RATE_96K) && Rate == 96000) {
        Rate = 48000;
    }
    if (!(bits & BOARD_RATE_48K) && Rate == 48000) {
        Rate = 44100;
    }
    return Rate;
}

constexpr KSDATARANGE_AUDIO BoardRange(KSDATARANGE_AUDIO Range, ULONG RateSet) {
    Range.MinimumSampleFrequency = BoardRate(Range.MinimumSampleFrequency, RateSet);
    Range.MaximumSampleFrequency = BoardRate(Range.MaximumSampleFrequency, RateSet);
    return Range;
}
