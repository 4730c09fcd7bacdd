// The DirectSound 3D model of the renderer: listener records (the engine's
// source records, keyed by listener id) and each 3D voice's source block,
// turned into direction, distance, angles, front/rear weights, Doppler pitch
// and the cone and distance gain the voice renders with.
#pragma once

#include <ntddk.h>

#include "FxRenderer.h"

// The 64-byte listener block: size word, position, velocity, front and top
// orientation, distance, rolloff and Doppler factors.
typedef struct _FX_DS3D_LISTENER {
    ULONG Size;
    FLOAT Position[3];
    FLOAT Velocity[3];
    FLOAT Front[3];
    FLOAT Top[3];
    FLOAT DistanceFactor;
    FLOAT RolloffFactor;
    FLOAT DopplerFactor;
} FX_DS3D_LISTENER, *PFX_DS3D_LISTENER;
static_assert(sizeof(FX_DS3D_LISTENER) == 64, "a listener block is 64 bytes");

// The 64-byte buffer block: size word, position, velocity, cone angles,
// cone orientation, cone outside volume, distances and mode.
typedef struct _FX_DS3D_BUFFER {
    ULONG Size;
    FLOAT Position[3];
    FLOAT Velocity[3];
    ULONG InsideConeAngle;
    ULONG OutsideConeAngle;
    FLOAT ConeOrientation[3];
    LONG ConeOutsideVolume;
    FLOAT MinDistance;
    FLOAT MaxDistance;
    ULONG Mode;
} FX_DS3D_BUFFER, *PFX_DS3D_BUFFER;
static_assert(sizeof(FX_DS3D_BUFFER) == 64, "a buffer block is 64 bytes");

#define FX_DS3D_MODE_NORMAL       0
#define FX_DS3D_MODE_HEADRELATIVE 1
#define FX_DS3D_MODE_DISABLE      2

// Change bits shared by listeners and sources.
#define FX_DS3D_BASIS      0x1
#define FX_DS3D_DIRECTION  0x2
#define FX_DS3D_ANGLES     0x4
#define FX_DS3D_DISTANCE   0x8
#define FX_DS3D_CONE_ANGLE 0x20
#define FX_DS3D_CONE_ATTEN 0x40
#define FX_DS3D_GAIN       0x80
#define FX_DS3D_DOPPLER    0x100

extern const FX_DS3D_LISTENER g_FxDs3dListenerDefaults;
extern const FX_DS3D_BUFFER g_FxDs3dBufferDefaults;

// Doppler pitch limits (Q16): ten times either way.
#define FX_DS3D_MAX_PITCH 0xA0000
#define FX_DS3D_MIN_PITCH 0x199A

class CFx3DListener : public CFxSourceRecord {
public:
    // Engine NULL: the fixed head-relative reference.
    CFx3DListener(CFxEngine* Engine, ULONG Id);

    // The engine links a new record and enables it: everything changed.
    VOID Enable() override { Update(TRUE); }
    // The change bits from the current block against the applied one; the
    // current block becomes the applied one.
    VOID Update(BOOL All);
    // Unless batched: the change goes to every voice bound to this listener.
    VOID Commit();
    VOID SetBatch(ULONG Batch);

    FX_DS3D_LISTENER Current;
    FX_DS3D_LISTENER Applied;
    ULONG Batch;
    ULONG PreviousBatch;
    FLOAT Right[3];
    ULONG ChangeBits;
    CFxEngine* Engine;

private:
    VOID Propagate();
};

// The head-relative reference: the default listener, never changing.
const CFx3DListener* FxHeadRelativeListener();

class CFx3DSourceParams {
public:
    CFx3DSourceParams();

    // TRUE when the voice must hand new 3D values to its panner.
    BOOL Update(const CFx3DListener* Listener, FLOAT RolloffScale);

    FX_DS3D_BUFFER Applied;
    FX_DS3D_BUFFER Requested;
    ULONG ChangeBits;
    FLOAT Direction[3];
    FLOAT Projected[3];  // right component, 0, front component
    DOUBLE Distance;
    FLOAT Azimuth;
    FLOAT Elevation;
    FLOAT DistanceAttenuation;
    FLOAT ConeAttenuation;
    FLOAT Gain;
    FLOAT ConeAngle;
    LONG AzimuthStep;
    LONG ElevationStep;
    ULONG GainQ16;
    LONG DopplerRatio;
    ULONG FrontWeight;
    ULONG RearWeight;
    FLOAT AppliedRolloffScale;  // the engine's roll-off factor the distance gain has
};

VOID FxQuantiseDirection(FLOAT Azimuth, FLOAT Elevation, PLONG AzimuthStep, PLONG ElevationStep);
VOID FxFrontRearWeights(FLOAT Azimuth, FLOAT Elevation, FLOAT ScaledDistance, PULONG Front, PULONG Rear);
VOID FxNormalizeIfLonger(FLOAT* Vector);
