// Phantom-centre gains for 3D voices on six- and eight-channel outputs.
#include "FxPan.h"

const ULONG g_FxPanCenterGain[FX_PAN_TABLE_SIZE] = {
    55109, 55075, 54975, 54807, 54573, 54272, 53905, 53472, 52974, 52412, 51786, 51096, 50345, 49532, 48658,
    47726, 46735, 45687, 44584, 43426, 42216, 40954, 39642, 38282, 36875, 35423, 33928, 32392, 30817, 29203,
    27554, 25872, 24158, 22415, 20644, 18848, 17030, 15190, 13332, 11458, 9570,  7670,  5760,  3844,  1923,
};

const ULONG g_FxPanAttenuation[FX_PAN_TABLE_SIZE] = {
    46341, 46285, 46115, 45835, 45443, 44944, 44338, 43629, 42820, 41916, 40920, 39838, 38675, 37436, 36127,
    34756, 33328, 31850, 30331, 28776, 27194, 25592, 23979, 22362, 20749, 19147, 17565, 16010, 14491, 13013,
    11585, 10214, 8905,  7666,  6503,  5421,  4425,  3521,  2712,  2003,  1397,  898,   506,   225,   56,
};

namespace {

// |v| without overflow at the most negative value.
ULONG Magnitude(LONG v) {
    return v < 0 ? 0u - ULONG(v) : ULONG(v);
}

ULONG Larger(ULONG a, ULONG b) {
    return a > b ? a : b;
}

ULONG AtMost32767(ULONG v) {
    return v > 32767 ? 32767 : v;
}

// Takes the centre share out of a left/right pair at table index `angle` and
// elevation index `elevation`; `shift` is 16 for the front and 17 for the rear.
ULONG ExtractCentre(ULONG angle, ULONG elevation, PULONG Left, PULONG Right, ULONG shift) {
    const ULONG centre =
        ((g_FxPanCenterGain[angle] * Larger(*Left, *Right)) >> 16) * g_FxPanCenterGain[elevation] >> shift;
    const ULONG keep = 65536 - ((g_FxPanAttenuation[angle] * g_FxPanAttenuation[elevation]) >> 16);
    *Left = (keep * *Left) >> 16;
    *Right = (keep * *Right) >> 16;
    return centre;
}

}  // namespace

VOID FxPanCenterFront(LONG Azimuth, LONG Elevation, PULONG Left, PULONG Right, PULONG Centre) {
    const ULONG az = Magnitude(Azimuth);
    const ULONG el = Magnitude(Elevation);
    ULONG centre = 0;
    if (az < 45 && el < 45) {
        centre = ExtractCentre(az, el, Left, Right, 16);
    }
    *Centre = AtMost32767((centre * 100) >> 7);
}

VOID FxPanCenterFrontRear(LONG Azimuth, LONG Elevation, PULONG Left, PULONG Right, PULONG Centre, PULONG RearLeft,
                          PULONG RearRight, PULONG RearCentreA, PULONG RearCentreB) {
    const ULONG az = Magnitude(Azimuth);
    const ULONG el = Magnitude(Elevation);
    ULONG centre = 0;
    ULONG rear = 0;
    if (az < 45 && el < 45) {
        centre = ExtractCentre(az, el, Left, Right, 16);
    } else if (az >= 136 && az <= 180 && el < 45) {
        // Azimuths beyond +-180 would index past the table; they get no centre.
        rear = ExtractCentre(180 - az, el, RearLeft, RearRight, 17);
    }
    *Centre = AtMost32767((centre * 100) >> 7);
    *RearCentreA = AtMost32767(rear >> 1);
    *RearCentreB = AtMost32767(rear >> 1);
}
