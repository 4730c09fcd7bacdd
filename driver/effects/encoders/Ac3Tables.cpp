// The AC-3 bit-allocation tables and the generators of the computed ones.
#include "Ac3Tables.h"

#include <math.h>

namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double BesselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) {
            break;
        }
    }
    return sum;
}

}  // namespace

const SHORT g_Ac3HearingThreshold[AC3_BANDS] = {
    0x04D0, 0x04D0, 0x0440, 0x0400, 0x03E0, 0x03C0, 0x03B0, 0x03B0, 0x03A0, 0x03A0, 0x03A0, 0x03A0, 0x03A0,
    0x0390, 0x0390, 0x0390, 0x0380, 0x0380, 0x0370, 0x0370, 0x0360, 0x0360, 0x0350, 0x0350, 0x0340, 0x0340,
    0x0330, 0x0320, 0x0310, 0x0300, 0x02F0, 0x02F0, 0x02F0, 0x02F0, 0x0300, 0x0310, 0x0340, 0x0390, 0x03E0,
    0x0420, 0x0460, 0x0490, 0x04A0, 0x0460, 0x0440, 0x0440, 0x0520, 0x0800, 0x0840, 0x0840};

void Ac3BuildLogAddTable(SHORT (&Table)[256]) {
    // One PSD unit is 6/128 dB (an exponent step counted as 6 dB) and the
    // table steps by two units; entries are truncated, as the bitstream's
    // table is.
    for (int i = 0; i < 256; ++i) {
        const double differenceDb = 2.0 * i * 6.0 / 128.0;
        Table[i] = SHORT(floor(128.0 / 6.0 * 10.0 * log10(1.0 + pow(10.0, -differenceDb / 10.0))));
    }
}

void Ac3BuildWindow(double (&Half)[256]) {
    const double pi = 3.14159265358979323846;
    double kaiser[257];
    double total = 0.0;
    for (int j = 0; j <= 256; ++j) {
        const double r = (j - 128) / 128.0;
        kaiser[j] = BesselI0(pi * 5.0 * sqrt(1.0 - r * r));
        total += kaiser[j];
    }
    double running = 0.0;
    for (int n = 0; n < 256; ++n) {
        running += kaiser[n];
        Half[n] = sqrt(running / total);
    }
}
