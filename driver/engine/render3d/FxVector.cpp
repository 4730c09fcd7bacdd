// Small helpers of the 3D renderer.
#include "FxVector.h"

#include <cmath>

LARGE_INTEGER g_FxSystemTime;

DOUBLE FxNormalize3(FLOAT Out[3], DOUBLE X, DOUBLE Y, DOUBLE Z) {
    if (X == 0.0 && Y == 0.0 && Z == 0.0) {
        Out[0] = Out[1] = Out[2] = 0.0f;
        return 0.0;
    }
    const DOUBLE length = sqrt(X * X + Y * Y + Z * Z);
    Out[0] = static_cast<FLOAT>(X / length);
    Out[1] = static_cast<FLOAT>(Y / length);
    Out[2] = static_cast<FLOAT>(Z / length);
    return length;
}

VOID FxSampleSystemTime() {
    KeQuerySystemTime(&g_FxSystemTime);
}
