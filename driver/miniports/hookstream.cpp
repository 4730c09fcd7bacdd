// Hooked streams: their creation and what the three kinds share. Each kind
// has its own file (hookrenderstream, hook3dstream, hookcapturestream).
#include "hookstream.h"

#include "ksmedia.h"
#include "pooltag.h"

#define HOOK_RENDER_TAG  PoolTag("HukR")
#define HOOK_CAPTURE_TAG PoolTag("HukC")

BOOLEAN HookBufferBytes(ULONG BlockAlign, ULONG Frames, PULONG Bytes) {
    const ULONGLONG bytes = static_cast<ULONGLONG>(BlockAlign) * Frames;
    if (bytes == 0 || bytes > MAXULONG) {
        return FALSE;
    }
    *Bytes = static_cast<ULONG>(bytes);
    return TRUE;
}

NTSTATUS BuildHookDataFormat(const UVEK_STREAM_DESCRIPTION* Description, PHOOK_DATA_FORMAT Format) {
    if (Description == NULL || Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(Format, sizeof(*Format));
    const USHORT tag = static_cast<USHORT>(Description->FormatTag);
    Format->DataFormat.FormatSize = sizeof(HOOK_DATA_FORMAT);
    Format->DataFormat.SampleSize = Description->BlockAlign;
    Format->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    Format->DataFormat.SubFormat = tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_EXTENSIBLE
                                       ? KSDATAFORMAT_SUBTYPE_PCM
                                       : KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    Format->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    Format->WaveFormat.wFormatTag = tag;
    Format->WaveFormat.nChannels = static_cast<USHORT>(Description->Channels);
    Format->WaveFormat.nSamplesPerSec = Description->SampleRate;
    Format->WaveFormat.nAvgBytesPerSec = Description->BlockAlign * Description->SampleRate;
    Format->WaveFormat.nBlockAlign = static_cast<USHORT>(Description->BlockAlign);
    Format->WaveFormat.wBitsPerSample = static_cast<USHORT>(Description->BitsPerSample);
    Format->WaveFormat.cbSize = 0;
    return STATUS_SUCCESS;
}

LONG HundredthsDbToFixed(LONG Value) {
    return static_cast<LONG>(static_cast<double>(static_cast<float>(Value)) * 655.36);
}

// ---------------------------------------------------------------- creation

namespace {

template <typename T, typename... Args>
NTSTATUS CreateStream(PSHAREDBUFFERUSER* Stream, ULONG Tag, Args... InitArgs) {
    PAGED_CODE();
    if (Stream == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Stream = NULL;
    auto stream = new (NonPagedPool, Tag) T(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    NTSTATUS status = stream->Init(InitArgs...);
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_ISharedBufferUser, reinterpret_cast<PVOID*>(Stream));
    }
    stream->NonDelegatingRelease();
    return status;
}

}  // namespace

NTSTATUS CreateHookRenderStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                                PMINIPORTEXT Target, const HOOK_CONFIG* Config, const ULONG* Volume,
                                const ULONG* Mute) {
    return CreateStream<CHookRenderStream>(Stream, HOOK_RENDER_TAG, Description, Frames, Target, Config, Volume, Mute);
}

NTSTATUS CreateHook3dStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                            PMINIPORTEXT Target, const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute,
                            PUNKNOWN Partner) {
    return CreateStream<CHook3dStream>(Stream, HOOK_3D_TAG, Description, Frames, Target, Config, Volume, Mute, Partner);
}

NTSTATUS CreateHookCaptureStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                                 PMINIPORTEXT Target, const HOOK_CONFIG* Config) {
    return CreateStream<CHookCaptureStream>(Stream, HOOK_CAPTURE_TAG, Description, Frames, Target, Config);
}
