// Listener records and the source geometry of the DirectSound 3D model.
#include "FxDs3d.h"

#include <cmath>
#include <cstring>

#include "FxEngine.h"

const FX_DS3D_LISTENER g_FxDs3dListenerDefaults = {
    sizeof(FX_DS3D_LISTENER), {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 1.0f, 1.0f, 1.0f};
const FX_DS3D_BUFFER g_FxDs3dBufferDefaults = {
    sizeof(FX_DS3D_BUFFER), {0, 0, 0}, {0, 0, 0}, 360, 360, {0, 0, 1}, 0, 1.0f, 1e9f, FX_DS3D_MODE_NORMAL};

namespace {

// Add 0.5, truncate, one less when negative.
LONG Round(DOUBLE Value) {
    LONG r = LONG(Value + 0.5);
    if (r < 0) {
        r -= 1;
    }
    return r;
}

BOOL Differs(const FLOAT* A, const FLOAT* B, ULONG Count) {
    return memcmp(A, B, Count * sizeof(FLOAT)) != 0;
}

DOUBLE Dot(const FLOAT* A, const FLOAT* B) {
    return DOUBLE(A[0]) * B[0] + DOUBLE(A[1]) * B[1] + DOUBLE(A[2]) * B[2];
}

DOUBLE Length(const DOUBLE* V) {
    return sqrt(V[0] * V[0] + V[1] * V[1] + V[2] * V[2]);
}

// Rounds Value away from zero by Offset (then the 0.5 rounding) and keeps
// the multiple of Step toward zero.
LONG Quantise(FLOAT Value, DOUBLE Offset, LONG Step) {
    const LONG r = Round(Value >= 0 ? Value + Offset : Value - Offset);
    return r - r % Step;
}

}  // namespace

// ---------------------------------------------------------------- listener

CFx3DListener::CFx3DListener(CFxEngine* Owner, ULONG ListenerId)
    : CFxSourceRecord(ListenerId),
      Current(g_FxDs3dListenerDefaults),
      Applied(g_FxDs3dListenerDefaults),
      Batch(0),
      PreviousBatch(0),
      ChangeBits(0),
      Engine(Owner) {
    Right[0] = 1.0f;
    Right[1] = Right[2] = 0.0f;
}

VOID CFx3DListener::Update(BOOL All) {
    ULONG bits = All ? 0x1EF : 0;
    FX_DS3D_LISTENER& c = Current;
    FX_DS3D_LISTENER& a = Applied;
    if (Differs(c.Position, a.Position, 3)) {
        bits |= 0x1EE;
        memcpy(a.Position, c.Position, sizeof(a.Position));
    }
    if (Differs(c.Velocity, a.Velocity, 3)) {
        bits |= FX_DS3D_DOPPLER;
        memcpy(a.Velocity, c.Velocity, sizeof(a.Velocity));
    }
    if (Differs(c.Front, a.Front, 3)) {
        bits |= 0x8D;
        memcpy(a.Front, c.Front, sizeof(a.Front));
    }
    if (Differs(c.Top, a.Top, 3)) {
        bits |= 0x8D;
        memcpy(a.Top, c.Top, sizeof(a.Top));
    }
    if (c.DistanceFactor != a.DistanceFactor) {
        bits |= FX_DS3D_DOPPLER;
        a.DistanceFactor = c.DistanceFactor;
    }
    if (c.RolloffFactor != a.RolloffFactor) {
        bits |= 0x88;
        a.RolloffFactor = c.RolloffFactor;
    }
    if (c.DopplerFactor != a.DopplerFactor) {
        bits |= FX_DS3D_DOPPLER;
        a.DopplerFactor = c.DopplerFactor;
    }
    if (bits & FX_DS3D_BASIS) {
        const FLOAT* f = a.Front;
        const FLOAT* t = a.Top;
        Right[0] = f[2] * t[1] - f[1] * t[2];
        Right[1] = f[0] * t[2] - t[0] * f[2];
        Right[2] = t[0] * f[1] - f[0] * t[1];
    }
    ChangeBits |= bits;
}

VOID CFx3DListener::Propagate() {
    Update(FALSE);
    if (Engine != NULL) {
        Engine->RefreshVoicesForSource(Id);
    }
    ChangeBits = 0;
}

VOID CFx3DListener::Commit() {
    if (Batch == 0) {
        Propagate();
    }
}

VOID CFx3DListener::SetBatch(ULONG Value) {
    Batch = Value;
    if (PreviousBatch != 0 && Value == 0) {
        Propagate();
        PreviousBatch = 0;
    } else {
        PreviousBatch = Value;
    }
}

CFxSourceRecord* FxCreateSourceRecord(CFxEngine* Engine, ULONG Id) {
    return new CFx3DListener(Engine, Id);
}

const CFx3DListener* FxHeadRelativeListener() {
    static const CFx3DListener head(NULL, 0);
    return &head;
}

// ---------------------------------------------------------------- helpers

VOID FxQuantiseDirection(FLOAT Azimuth, FLOAT Elevation, PLONG AzimuthStep, PLONG ElevationStep) {
    const LONG e = Quantise(Elevation, 3.0, 6);
    *ElevationStep = e;
    if (e == 90 || e == -90) {
        *AzimuthStep = 0;
        return;
    }
    const LONG magnitude = e < 0 ? -e : e;
    LONG a;
    if (magnitude > 60) {
        a = Quantise(Azimuth, 6.0, 12);
    } else if (magnitude > 30) {
        a = Quantise(Azimuth, 3.0, 6);
    } else {
        a = Quantise(Azimuth, 1.5, 3);
    }
    *AzimuthStep = a < -177 ? a + 360 : a;
}

VOID FxFrontRearWeights(FLOAT Azimuth, FLOAT Elevation, FLOAT ScaledDistance, PULONG Front, PULONG Rear) {
    DOUBLE w = ((1.0 - fabs(Elevation) / 90.0) * (fabs(Azimuth) / 90.0 - 1.0) + 1.0) * 0.5;
    w = w < 0.25 ? 0.25 : w > 0.75 ? 0.75 : w;
    if (ScaledDistance < 0.5f) {
        w = (w - 0.5) * ScaledDistance * 2.0 + 0.5;
    }
    const LONG front = Round((0.75 - w) * 131072.0);
    *Front = ULONG(front);
    *Rear = ULONG(65536 - front);
}

VOID FxNormalizeIfLonger(FLOAT* Vector) {
    const DOUBLE length = sqrt(Dot(Vector, Vector));
    if (length > 1.0) {
        for (ULONG i = 0; i < 3; ++i) {
            Vector[i] = FLOAT(Vector[i] / length);
        }
    }
}

// ---------------------------------------------------------------- source

CFx3DSourceParams::CFx3DSourceParams()
    : Applied(g_FxDs3dBufferDefaults),
      Requested(g_FxDs3dBufferDefaults),
      ChangeBits(0),
      Distance(0.0),
      Azimuth(0.0f),
      Elevation(0.0f),
      DistanceAttenuation(0.0f),
      ConeAttenuation(0.0f),
      Gain(1.0f),
      ConeAngle(0.0f),
      AzimuthStep(0),
      ElevationStep(0),
      GainQ16(65535),
      DopplerRatio(65536),
      FrontWeight(65536),
      RearWeight(0),
      AppliedRolloffScale(1.0f) {
    // The first update sees a changed mode and computes everything.
    Applied.Mode = FX_DS3D_MODE_HEADRELATIVE;
    memset(Direction, 0, sizeof(Direction));
    memset(Projected, 0, sizeof(Projected));
}

BOOL CFx3DSourceParams::Update(const CFx3DListener* Listener, FLOAT RolloffScale) {
    FX_DS3D_BUFFER& a = Applied;
    const FX_DS3D_BUFFER& r = Requested;
    const CFx3DListener* l = Listener;
    ULONG bits = 0;
    if (Differs(r.Position, a.Position, 3)) {
        bits = 0x1EE;
        memcpy(a.Position, r.Position, sizeof(a.Position));
    }
    if (r.Mode == a.Mode) {
        if (a.Mode == FX_DS3D_MODE_DISABLE) {
            return FALSE;
        }
        if (a.Mode == FX_DS3D_MODE_HEADRELATIVE) {
            l = FxHeadRelativeListener();
        }
    } else {
        switch (r.Mode) {
        case FX_DS3D_MODE_NORMAL:
            bits |= 0x1EF;
            break;
        case FX_DS3D_MODE_HEADRELATIVE:
            bits |= 0x1EE;
            l = FxHeadRelativeListener();
            break;
        case FX_DS3D_MODE_DISABLE:
            memcpy(a.Position, l->Current.Position, sizeof(a.Position));
            memcpy(a.Velocity, l->Current.Velocity, sizeof(a.Velocity));
            bits |= 0x1EE;
            break;
        default:
            break;
        }
        a.Mode = r.Mode;
    }
    if (Differs(r.Velocity, a.Velocity, 3)) {
        bits |= FX_DS3D_DOPPLER;
        memcpy(a.Velocity, r.Velocity, sizeof(a.Velocity));
    }
    if (RolloffScale != AppliedRolloffScale) {
        bits |= FX_DS3D_DISTANCE | FX_DS3D_GAIN;
        AppliedRolloffScale = RolloffScale;
    }
    if (r.InsideConeAngle != a.InsideConeAngle) {
        bits |= 0xC0;
        a.InsideConeAngle = r.InsideConeAngle;
    }
    if (r.OutsideConeAngle != a.OutsideConeAngle) {
        bits |= 0xC0;
        a.OutsideConeAngle = r.OutsideConeAngle;
    }
    if (Differs(r.ConeOrientation, a.ConeOrientation, 3)) {
        bits |= 0xE0;
        memcpy(a.ConeOrientation, r.ConeOrientation, sizeof(a.ConeOrientation));
    }
    if (r.ConeOutsideVolume != a.ConeOutsideVolume) {
        bits |= 0xC0;
        a.ConeOutsideVolume = r.ConeOutsideVolume;
    }
    if (r.MinDistance != a.MinDistance || r.MaxDistance != a.MaxDistance) {
        bits |= 0x88;
        a.MinDistance = r.MinDistance;
        a.MaxDistance = r.MaxDistance;
    }
    bits |= l->ChangeBits;
    ChangeBits = bits;
    if (bits == 0) {
        return FALSE;
    }
    const FX_DS3D_LISTENER& lb = l->Applied;
    BOOL result = FALSE;

    if (bits & FX_DS3D_DIRECTION) {
        DOUBLE d[3];
        for (ULONG i = 0; i < 3; ++i) {
            d[i] = DOUBLE(a.Position[i]) - lb.Position[i];
        }
        Distance = Length(d);
        for (ULONG i = 0; i < 3; ++i) {
            Direction[i] = Distance > 0.0 ? FLOAT(d[i] / Distance) : 0.0f;
        }
    }
    if (bits & FX_DS3D_ANGLES) {
        const DOUBLE front = Dot(Direction, lb.Front);
        const DOUBLE right = Dot(Direction, l->Right);
        const DOUBLE up = Dot(Direction, lb.Top);
        Projected[0] = FLOAT(right);
        Projected[1] = 0.0f;
        Projected[2] = FLOAT(front);
        if (Distance == 0.0) {
            Elevation = 0.0f;
            Azimuth = 0.0f;
        } else {
            const DOUBLE h = sqrt(front * front + right * right);
            const DOUBLE v = fabs(up);
            // A listener whose axes are zero leaves the direction no component
            // at all: level, as straight ahead.
            DOUBLE e = h <= v ? (v == 0.0 ? 0.0 : 90.0 - 45.0 * h / v) : 45.0 * v / h;
            Elevation = FLOAT(up < 0 ? -e : e);
            const DOUBLE fa = fabs(front);
            const DOUBLE rb = fabs(right);
            DOUBLE az = fa <= rb ? (rb == 0.0 ? 0.0 : 90.0 - 45.0 * fa / rb) : 45.0 * rb / fa;
            if (front < 0) {
                az = 180.0 - az;
            }
            if (right < 0) {
                az = -az;
            }
            Azimuth = FLOAT(az == -180.0 ? 180.0 : az);
        }
        result = TRUE;
    }
    if (bits & (FX_DS3D_DISTANCE | FX_DS3D_GAIN)) {
        result = TRUE;
    }
    if (bits & FX_DS3D_CONE_ANGLE) {
        DOUBLE p = 0.0, q = 0.0;
        for (ULONG i = 0; i < 3; ++i) {
            p += (DOUBLE(a.ConeOrientation[i]) - Direction[i]) * (DOUBLE(a.ConeOrientation[i]) - Direction[i]);
            q += (DOUBLE(a.ConeOrientation[i]) + Direction[i]) * (DOUBLE(a.ConeOrientation[i]) + Direction[i]);
        }
        p = sqrt(p);
        q = sqrt(q);
        ConeAngle = p <= q ? (q == 0.0 ? 0.0f : FLOAT(4.0 * (90.0 - 45.0 * p / q))) : FLOAT(4.0 * 45.0 * q / p);
    }
    if (bits & FX_DS3D_CONE_ATTEN) {
        const FLOAT inside = FLOAT(a.InsideConeAngle);
        const FLOAT outside = FLOAT(a.OutsideConeAngle);
        if (ConeAngle <= inside) {
            ConeAttenuation = 0.0f;
        } else if (ConeAngle < outside) {
            ConeAttenuation = (ConeAngle - inside) / (outside - inside) * FLOAT(a.ConeOutsideVolume);
        } else {
            ConeAttenuation = FLOAT(a.ConeOutsideVolume);
        }
    }
    if (bits & FX_DS3D_DOPPLER) {
        DOUBLE relative = 0.0;
        for (ULONG i = 0; i < 3; ++i) {
            relative += (DOUBLE(a.Velocity[i]) - lb.Velocity[i]) * Direction[i];
        }
        DOUBLE ratio = 1.0 - relative * lb.DopplerFactor * lb.DistanceFactor / 342.0;
        // As fast as the ceiling allows, and no slower than a tenth: a
        // source receding at the speed of sound has no pitch to render.
        ratio = ratio > 10.0 ? 10.0 : ratio < 0.1 ? 0.1 : ratio;
        DopplerRatio = Round(ratio * 65536.0);
        result = TRUE;
    }
    if (!result) {
        return FALSE;
    }
    const FLOAT scaled = FLOAT(Distance * lb.DistanceFactor);
    FxQuantiseDirection(Azimuth, Elevation, &AzimuthStep, &ElevationStep);
    FxFrontRearWeights(Azimuth, Elevation, scaled, &FrontWeight, &RearWeight);
    if (bits & FX_DS3D_DISTANCE) {
        if (a.MinDistance < 0.01f) {
            a.MinDistance = 0.01f;
        }
        const DOUBLE minimum = a.MinDistance;
        const DOUBLE maximum = a.MaxDistance;
        if (Distance <= minimum || maximum <= minimum) {
            DistanceAttenuation = 0.0f;
        } else {
            const DOUBLE rolloff = DOUBLE(RolloffScale) * lb.RolloffFactor;
            const DOUBLE d = Distance < maximum ? Distance : maximum;
            DistanceAttenuation = FLOAT(-2000.0 * log10((d / minimum - 1.0) * rolloff + 1.0));
        }
    }
    if (bits & FX_DS3D_GAIN) {
        DOUBLE gain = pow(10.0, (DOUBLE(ConeAttenuation) + DistanceAttenuation) / 2000.0);
        Gain = FLOAT(gain < 0.0 ? 0.0 : gain);
        const LONG q16 = Round(DOUBLE(Gain) * 65535.0);
        GainQ16 = q16 > 65535 ? 65535 : ULONG(q16);
        return TRUE;
    }
    return result;
}
