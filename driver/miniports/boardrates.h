// The sample rates a board plays and records, as the capability block's rate
// word gives them, and the data ranges narrowed to them. The digital and
// wave-in pairs keep a const wave filter for each set of rates
// (BoardWaveFilters) and pick one at Init.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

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

// A table a constexpr function can return.
template <typename T, ULONG Count>
struct BoardArray {
    T Items[Count];
};

template <ULONG Count>
constexpr BoardArray<KSDATARANGE_AUDIO, Count> BoardRanges(const KSDATARANGE_AUDIO (&Ranges)[Count], ULONG RateSet) {
    BoardArray<KSDATARANGE_AUDIO, Count> narrowed{};
    for (ULONG i = 0; i < Count; i++) {
        narrowed.Items[i] = BoardRange(Ranges[i], RateSet);
    }
    return narrowed;
}

template <ULONG Count>
constexpr BoardArray<PKSDATARANGE, Count> BoardRangeList(const BoardArray<KSDATARANGE_AUDIO, Count>& Ranges) {
    BoardArray<PKSDATARANGE, Count> list{};
    for (ULONG i = 0; i < Count; i++) {
        list.Items[i] = const_cast<PKSDATARANGE>(&Ranges.Items[i].DataRange);
    }
    return list;
}

template <ULONG Count>
constexpr BoardArray<PCPIN_DESCRIPTOR, Count> BoardPins(const PCPIN_DESCRIPTOR (&Pins)[Count],
                                                        const PKSDATARANGE* Ranges, ULONG RangeCount) {
    BoardArray<PCPIN_DESCRIPTOR, Count> pins{};
    for (ULONG i = 0; i < Count; i++) {
        pins.Items[i] = Pins[i];
    }
    pins.Items[0].KsPinDescriptor.DataRangesCount = RangeCount;
    pins.Items[0].KsPinDescriptor.DataRanges = Ranges;
    return pins;
}

// A pair's wave filter for one set of rates. Wave gives its parts: kRanges,
// the streaming pin's ranges before they are narrowed; kPins, the filter's
// pins with the streaming pin first (its ranges are put in here); kNodes and
// kConnections.
template <typename Wave, ULONG RateSet>
struct BoardWaveFilter {
    static constexpr auto Ranges = BoardRanges(Wave::kRanges, RateSet);
    static constexpr auto RangeList = BoardRangeList(Ranges);
    static constexpr auto Pins = BoardPins(Wave::kPins, RangeList.Items, RTL_NUMBER_OF(Wave::kRanges));
    static constexpr PCFILTER_DESCRIPTOR Filter = {0,
                                                   NULL,
                                                   sizeof(PCPIN_DESCRIPTOR),
                                                   RTL_NUMBER_OF(Wave::kPins),
                                                   Pins.Items,
                                                   sizeof(PCNODE_DESCRIPTOR),
                                                   RTL_NUMBER_OF(Wave::kNodes),
                                                   Wave::kNodes,
                                                   RTL_NUMBER_OF(Wave::kConnections),
                                                   Wave::kConnections,
                                                   0,
                                                   NULL};
};

// The pair's wave filters by BoardRateSet().
template <typename Wave>
constexpr const PCFILTER_DESCRIPTOR* BoardWaveFilters[BOARD_RATE_SETS] = {
    &BoardWaveFilter<Wave, 0>::Filter, &BoardWaveFilter<Wave, 1>::Filter, &BoardWaveFilter<Wave, 2>::Filter,
    &BoardWaveFilter<Wave, 3>::Filter, &BoardWaveFilter<Wave, 4>::Filter, &BoardWaveFilter<Wave, 5>::Filter,
    &BoardWaveFilter<Wave, 6>::Filter, &BoardWaveFilter<Wave, 7>::Filter};
