// Interfaces between the 3D renderer's voices and their panners: the pull
// interface a panner reads a voice's blocks through, and the panner's 3D
// positioning operation.
#pragma once

#include <ntddk.h>
#include <unknown.h>

#include "FxInterfaces.h"

// {B9FF62A3-C1BC-11D2-8E38-00A0C99CFEB4}
DEFINE_GUID(IID_IFx3DPanner, 0xB9FF62A3, 0xC1BC, 0x11D2, 0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4);

// Planes record of ProcessBlock: one float buffer per output plane (front
// left, front right, surround left, surround right, centre, LFE, second
// surround left, second surround right). A null entry is a plane the sink
// does not have.
#define FX_VOICE_PLANES 8

// A voice's pull side. ProcessBlock takes the planes record, or one float
// buffer for a mono voice; ProcessStereoBlock serves two-channel voices.
// Connect registers (or with NULL unregisters) the sink that pulls.
DECLARE_INTERFACE_(IFxSourceNode, IUnknown) {
    STDMETHOD_(NTSTATUS, ProcessBlock)(THIS_ PVOID Planes, ULONG Frames, PVOID Reserved) PURE;  // 3
    STDMETHOD_(NTSTATUS, Connect)(THIS_ IFxVoice * Sink) PURE;                                  // 4
    STDMETHOD_(NTSTATUS, Reserved5)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved6)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved7)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, ProcessStereoBlock)(THIS_ FLOAT * Mid, FLOAT * Left, FLOAT * Right, ULONG Frames) PURE;  // 8
    STDMETHOD_(NTSTATUS, Reserved9)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved10)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
};

// A delay-mode panner's position: azimuth and elevation in degrees, the
// per-ear delays in samples, the per-ear gains and the front/rear split
// (Q16).
DECLARE_INTERFACE_(IFx3DPanner, IUnknown) {
    STDMETHOD_(HRESULT, SetPosition3D)
    (THIS_ LONG Azimuth, LONG Elevation, USHORT DelayLeft, USHORT DelayRight, ULONG GainLeft, ULONG GainRight,
     ULONG Front, ULONG Rear) PURE;
};
