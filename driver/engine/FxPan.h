// Phantom-centre gains for 3D voices on six- and eight-channel outputs. All
// gains are unsigned Q16 (65536 = 1.0); angles are whole degrees.
#pragma once

#include <ntddk.h>

#define FX_PAN_TABLE_SIZE 45

// G[i] = round(65536 * 2^(-1/4) * cos(2i degrees)) and
// A[i] = round(65536 * 2^(-1/2) * cos^2(2i degrees)).
extern const ULONG g_FxPanCenterGain[FX_PAN_TABLE_SIZE];
extern const ULONG g_FxPanAttenuation[FX_PAN_TABLE_SIZE];

VOID FxPanCenterFront(LONG Azimuth, LONG Elevation, PULONG Left, PULONG Right, PULONG Centre);

VOID FxPanCenterFrontRear(LONG Azimuth, LONG Elevation, PULONG Left, PULONG Right, PULONG Centre, PULONG RearLeft,
                          PULONG RearRight, PULONG RearCentreA, PULONG RearCentreB);
