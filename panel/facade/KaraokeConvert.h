// Conversions between the karaoke dialogs' units (decibels, ratios,
// milliseconds) and the DSP's 32-bit fixed-point words. Each returns FALSE
// and leaves its out-value alone when the input has no word (a time of 0 ms
// or less, a ratio of 0 or less) or the result is not a finite number that
// fits 32 bits; the facade's wrappers then send or report nothing.
#pragma once

#include <windows.h>

BOOL Tiveo_GainDb_UIVal_To_SDKVal(double dB, int fractionBits, LONG* pValue);
BOOL Tiveo_GainDb_SDKVal_To_UIVal(LONG value, int fractionBits, double* pDb);
BOOL Tiveo_Ratio_UIVal_To_SDKVal(double ratio, LONG* pValue);
BOOL Tiveo_Ratio_SDKVal_To_UIVal(LONG value, double* pRatio);
BOOL Tiveo_AttackTime_UIVal_To_SDKVal(int ms, LONG* pValue);
BOOL Tiveo_AttackTime_SDKVal_To_UIVal(LONG value, int* pMs);
BOOL Tiveo_ReleaseTime_UIVal_To_SDKVal(int ms, LONG* pValue);
BOOL Tiveo_ReleaseTime_SDKVal_To_UIVal(LONG value, int* pMs);
BOOL Tiveo_PEQ_Gain_UIVal_To_SDKVal(double dB, LONG* pValue);
BOOL Tiveo_PEQ_Gain_SDKVal_To_UIVal(LONG value, double* pDb);
BOOL Tiveo_Dynamic_Threshold_UIVal_To_SDKVal(int dB, LONG* pValue);
BOOL Tiveo_Dynamic_Threshold_SDKVal_To_UIVal(LONG value, int* pDb);
BOOL Tiveo_Compressor_Threshold_UIVal_To_SDKVal(int dB, LONG* pValue);
BOOL Tiveo_Compressor_Threshold_SDKVal_To_UIVal(LONG value, int* pDb);
