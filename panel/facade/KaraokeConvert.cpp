/*
 * Maps dialog units to DSP words and back with stateless formulas that can be called in any order.
 * Integer results pass through Truncate, which refuses what 32 bits cannot hold, and computed
 * ratios and decibels through Finite, so a division by zero or the logarithm of zero ends as
 * FALSE. Ratios and times are scaled by 2 to the 31st, equalizer gains by 2 to the 26th.
 */
#include "KaraokeConvert.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr double kTwo31 = 2147483648.0;
constexpr double kAttackConstant = 0.0003333333333;
constexpr double kReleaseConstant = 0.000333333315;

// Cuts towards zero; a value with no 32-bit word is refused rather than
// wrapped to the other sign.
BOOL Truncate(double x, LONG* pValue) {
    if (!std::isfinite(x)) {
        return FALSE;
    }
    // Truncating before the range test lets a value such as 2147483647.5 through as 2147483647.
    double t = std::trunc(x);
    if (t < static_cast<double>(INT32_MIN) || t > static_cast<double>(INT32_MAX)) {
        return FALSE;
    }
    *pValue = static_cast<LONG>(t);
    return TRUE;
}

BOOL TruncateInt(double x, int* pValue) {
    LONG v = 0;
    if (!Truncate(x, &v)) {
        return FALSE;
    }
    *pValue = static_cast<int>(v);
    return TRUE;
}

BOOL Finite(double x, double* pValue) {
    if (!std::isfinite(x)) {
        return FALSE;
    }
    *pValue = x;
    return TRUE;
}

}  // namespace

// 20 dB with 23 fraction bits is 10 * 8388608 = 83886080. 0 dB with 31 bits is one above the
// largest LONG and is refused.
BOOL Tiveo_GainDb_UIVal_To_SDKVal(double dB, int fractionBits, LONG* pValue) {
    return Truncate(std::pow(10.0, dB / 20.0) * std::ldexp(1.0, fractionBits), pValue);
}

BOOL Tiveo_GainDb_SDKVal_To_UIVal(LONG value, int fractionBits, double* pDb) {
    // Taken as unsigned, so a word with its top bit set is still a positive gain. Word 0 gives
    // minus infinity and is refused.
    double u = static_cast<double>(static_cast<uint32_t>(value));
    return Finite(20.0 * std::log10(u / std::ldexp(1.0, fractionBits)), pDb);
}

BOOL Tiveo_Ratio_UIVal_To_SDKVal(double ratio, LONG* pValue) {
    // Written as a negated test so that NaN is refused too.
    if (!(ratio > 0.0)) {
        return FALSE;
    }
    // A ratio of 4 gives (0.25 - 1) * 2^31 = -1610612736, and a ratio of 1 gives 0.
    return Truncate((1.0 / ratio - 1.0) * kTwo31, pValue);
}

BOOL Tiveo_Ratio_SDKVal_To_UIVal(LONG value, double* pRatio) {
    return Finite(1.0 / (1.0 + value / kTwo31), pRatio);
}

BOOL Tiveo_AttackTime_UIVal_To_SDKVal(int ms, LONG* pValue) {
    if (ms <= 0) {
        return FALSE;
    }
    return Truncate((1.0 - std::exp(-(1000.0 / ms) * kAttackConstant)) * kTwo31, pValue);
}

BOOL Tiveo_AttackTime_SDKVal_To_UIVal(LONG value, int* pMs) {
    // Solves the attack formula for the time; the added 0.5 makes the cut round to the nearest
    // millisecond. Word 0 divides by zero and is refused.
    return TruncateInt(1000.0 * (-kAttackConstant / std::log(1.0 - value / kTwo31)) + 0.5, pMs);
}

BOOL Tiveo_ReleaseTime_UIVal_To_SDKVal(int ms, LONG* pValue) {
    if (ms <= 0) {
        return FALSE;
    }
    // Release uses base ten where attack uses e, so its inverse needs log10.
    return Truncate((1.0 - std::pow(10.0, -(1000.0 / ms) * kReleaseConstant)) * kTwo31, pValue);
}

BOOL Tiveo_ReleaseTime_SDKVal_To_UIVal(LONG value, int* pMs) {
    return TruncateInt(1000.0 * (-kReleaseConstant / std::log10(1.0 - value / kTwo31)) + 0.5, pMs);
}

BOOL Tiveo_PEQ_Gain_UIVal_To_SDKVal(double dB, LONG* pValue) {
    // Gains from files reach either end: +32 dB has no word and -32 dB would
    // be the lowest one, so a gain of 32 dB or more either way is refused.
    if (!(std::fabs(dB) < 32.0)) {
        return FALSE;
    }
    // 1.5 dB gives 1.5 * 67108864 = 100663296.
    return Truncate(dB * std::ldexp(1.0, 26), pValue);
}

BOOL Tiveo_PEQ_Gain_SDKVal_To_UIVal(LONG value, double* pDb) {
    *pDb = value * std::ldexp(1.0, -26);
    return TRUE;
}

BOOL Tiveo_Dynamic_Threshold_UIVal_To_SDKVal(int dB, LONG* pValue) {
    return Truncate(dB * std::ldexp(1.0, 22), pValue);
}

BOOL Tiveo_Dynamic_Threshold_SDKVal_To_UIVal(LONG value, int* pDb) {
    return TruncateInt(value * std::ldexp(1.0, -22) - 20.0, pDb);
}

BOOL Tiveo_Compressor_Threshold_UIVal_To_SDKVal(int dB, LONG* pValue) {
    return Truncate(dB * std::ldexp(1.0, 23), pValue);
}

BOOL Tiveo_Compressor_Threshold_SDKVal_To_UIVal(LONG value, int* pDb) {
    // The fraction is cut towards zero, so -20.5 dB reads as -20.
    return TruncateInt(value * std::ldexp(1.0, -23), pDb);
}
