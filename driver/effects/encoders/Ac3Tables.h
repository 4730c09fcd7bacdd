// Fixed tables of the AC-3 bitstream's parametric bit allocation (48 kHz),
// and the two that are computed: the log-addition table and the KBD window.
#pragma once

#include <ntddk.h>

#define AC3_BANDS 50

// First bin of each of the 50 allocation bands, and one past the last band:
// bands 0-27 are one bin wide, then 7 of 3 bins, 6 of 6, 4 of 12 and 5 of 24.
inline constexpr UCHAR g_Ac3BandStart[AC3_BANDS + 1] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,  18,  19,  20,  21,  22,  23,  24, 25,
    26, 27, 28, 31, 34, 37, 40, 43, 46, 49, 55, 61, 67, 73, 79, 85, 97, 109, 121, 133, 157, 181, 205, 229, 253};

// Band of each of the 256 bins.
struct AC3_BIN_BANDS {
    UCHAR Band[256];
};

constexpr AC3_BIN_BANDS Ac3MakeBinBands() {
    AC3_BIN_BANDS t{};
    int k = 0;
    for (int bin = 0; bin < 256; ++bin) {
        while (k < AC3_BANDS - 1 && bin >= g_Ac3BandStart[k + 1]) {
            ++k;
        }
        t.Band[bin] = UCHAR(k);
    }
    return t;
}

inline constexpr AC3_BIN_BANDS g_Ac3BinBands = Ac3MakeBinBands();

// Absolute hearing threshold per band at 48 kHz.
extern const SHORT g_Ac3HearingThreshold[AC3_BANDS];
// Bit-allocation pointer for each (psd - mask) >> 5 address 0..63.
inline constexpr UCHAR g_Ac3PointerTable[64] = {0,  1,  1,  1,  1,  1,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,
                                                6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10,
                                                10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14,
                                                14, 14, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15, 15};

// The log-addition table: what adding a band PSD lower by 2i units adds to
// the higher one, in PSD units of 6/128 dB, truncated.
void Ac3BuildLogAddTable(SHORT (&Table)[256]);
// The first half of the 512-point Kaiser-Bessel-derived window, alpha 5.
void Ac3BuildWindow(double (&Half)[256]);
