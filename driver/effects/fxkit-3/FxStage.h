// IFxStage: the interface of the stream stages (rate converter, volume, DC
// cancel) and their factories. Stages are port-class style objects in
// non-paged pool with interlocked reference counts.
#pragma once

#include <ntddk.h>
#include <unknown.h>

// {346027D6-2F77-493C-BBF6-5D40301AFD6F}. Only the stage factories ask for
// it; the effect parameter nodes answer IID_IFxParamNode instead.
DEFINE_GUID(IID_IFxStage, 0x346027D6, 0x2F77, 0x493C, 0xBB, 0xF6, 0x5D, 0x40, 0x30, 0x1A, 0xFD, 0x6F);

// The first 16 bytes of a WAVEFORMATEX.
typedef struct _FX_WAVE_FORMAT {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
} FX_WAVE_FORMAT, *PFX_WAVE_FORMAT;
static_assert(sizeof(FX_WAVE_FORMAT) == 16, "a wave format's first 16 bytes");

// Operations a stage does not serve answer STATUS_NOT_IMPLEMENTED.
DECLARE_INTERFACE_(IFxStage, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ const void* Format, ULONG Size) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ const LONG* Left, const LONG* Right, ULONG Id) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ PVOID Buffer, ULONG Size) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Process)(THIS_ PVOID Samples, ULONG Frames) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reset)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }

protected:
    ~IFxStage() = default;
};
typedef IFxStage* PFXSTAGE;

// The rate converter's output: a ring the calling stream owns and reads.
typedef struct _SRC_OUTPUT_RING {
    PUCHAR Buffer;
    LONG Size;      // bytes, a whole number of output frames
    LONG WritePos;  // byte offset of the next frame; the converter advances it
    FX_WAVE_FORMAT Format;
} SRC_OUTPUT_RING, *PSRC_OUTPUT_RING;
static_assert(sizeof(SRC_OUTPUT_RING) == 32, "ring descriptor layout");

// The rate converter's SetFormat record.
typedef struct _SRC_FORMAT_RECORD {
    PSRC_OUTPUT_RING Ring;
    FX_WAVE_FORMAT ClientFormat;
} SRC_FORMAT_RECORD, *PSRC_FORMAT_RECORD;
static_assert(sizeof(SRC_FORMAT_RECORD) == 24, "format record layout");

NTSTATUS CreateSampleRateConverter(PFXSTAGE* Stage, PUNKNOWN UnknownOuter);
NTSTATUS CreateVolumeControl(PFXSTAGE* Stage, ULONG BitsPerSample, PUNKNOWN UnknownOuter);
NTSTATUS CreateDcCancel(PFXSTAGE* Stage, PUNKNOWN UnknownOuter);
