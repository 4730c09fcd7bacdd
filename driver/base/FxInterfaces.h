// The effect engine's interfaces: the primary IFxEngine, the fifteen effect
// group interfaces, the graph element and sink interfaces shared by mixer
// nodes, voices, taps, the output stage and the output streams, and the
// engine host's render-hub interface. Every slot keeps its table position:
// objects built apart meet through these pointers.
#pragma once

#include <ntddk.h>
#include <unknown.h>
#include <ksmedia.h>

#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001L)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005L)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
// The renderer refuses a format or has no resource for it.
#define FXERR_RENDERER_REFUSED ((HRESULT)0x8878000AL)
// A playing voice cannot change its format.
#define FXERR_VOICE_PLAYING ((HRESULT)0x88780032L)

struct IFxAudioSink;
struct IFxVoice;

// ---------------------------------------------------------------- interface ids

// {DD8CF725-08D5-45E4-A2E5-36AF3AEA85E4}
DEFINE_GUID(IID_IFxEngine, 0xDD8CF725, 0x08D5, 0x45E4, 0xA2, 0xE5, 0x36, 0xAF, 0x3A, 0xEA, 0x85, 0xE4);
// {3628B958-AEBA-4C5D-A8C2-5F55A41CB84C}
DEFINE_GUID(IID_IFxSpeakerSetup, 0x3628B958, 0xAEBA, 0x4C5D, 0xA8, 0xC2, 0x5F, 0x55, 0xA4, 0x1C, 0xB8, 0x4C);
// {D95152C0-5C0E-4B06-94E1-6E70C176FABF}
DEFINE_GUID(IID_IFxEqualizer, 0xD95152C0, 0x5C0E, 0x4B06, 0x94, 0xE1, 0x6E, 0x70, 0xC1, 0x76, 0xFA, 0xBF);
// {06CCCE43-2B65-4D5E-A80D-C05A7E75F175}
DEFINE_GUID(IID_IFxKaraoke, 0x06CCCE43, 0x2B65, 0x4D5E, 0xA8, 0x0D, 0xC0, 0x5A, 0x7E, 0x75, 0xF1, 0x75);
// {4FECDFA5-E409-47D4-B2FA-C06B987490A5}
DEFINE_GUID(IID_IFxProLogic2x, 0x4FECDFA5, 0xE409, 0x47D4, 0xB2, 0xFA, 0xC0, 0x6B, 0x98, 0x74, 0x90, 0xA5);
// {394D33A4-746B-461D-81DA-B6A5BD0354C6}
DEFINE_GUID(IID_IFxDolbyHeadphone, 0x394D33A4, 0x746B, 0x461D, 0x81, 0xDA, 0xB6, 0xA5, 0xBD, 0x03, 0x54, 0xC6);
// {3C648A02-B230-4619-81A7-A27BB7E3BF79}
DEFINE_GUID(IID_IFxDolbyVirtualSpeaker, 0x3C648A02, 0xB230, 0x4619, 0x81, 0xA7, 0xA2, 0x7B, 0xB7, 0xE3, 0xBF, 0x79);
// {0678CE9B-400A-40FD-909E-FEBFD996708B}
DEFINE_GUID(IID_IFxNeo, 0x0678CE9B, 0x400A, 0x40FD, 0x90, 0x9E, 0xFE, 0xBF, 0xD9, 0x96, 0x70, 0x8B);
// {B8BD6E95-4A72-4EE4-BBFD-B694D186BBCB}
DEFINE_GUID(IID_IFxBassManagement, 0xB8BD6E95, 0x4A72, 0x4EE4, 0xBB, 0xFD, 0xB6, 0x94, 0xD1, 0x86, 0xBB, 0xCB);
// {ECEB3483-6F32-4ED9-B0D6-8ECF4AD614DD}
DEFINE_GUID(IID_IFxChannelVolume, 0xECEB3483, 0x6F32, 0x4ED9, 0xB0, 0xD6, 0x8E, 0xCF, 0x4A, 0xD6, 0x14, 0xDD);
// {43455288-5BDF-4DB6-A87C-91D773FC3185}
DEFINE_GUID(IID_IFxSpectralA, 0x43455288, 0x5BDF, 0x4DB6, 0xA8, 0x7C, 0x91, 0xD7, 0x73, 0xFC, 0x31, 0x85);
// {41FC17DA-09EA-4523-B757-AEC753FDEF99}
DEFINE_GUID(IID_IFxSpectralB, 0x41FC17DA, 0x09EA, 0x4523, 0xB7, 0x57, 0xAE, 0xC7, 0x53, 0xFD, 0xEF, 0x99);
// {A335D157-AC39-4B76-A465-7C7BAA17E7FC}
DEFINE_GUID(IID_IFxAuxParams, 0xA335D157, 0xAC39, 0x4B76, 0xA4, 0x65, 0x7C, 0x7B, 0xAA, 0x17, 0xE7, 0xFC);
// {D5D02360-CC29-11D4-AF01-0050044F07BE}; the output flags answer a second id too.
DEFINE_GUID(IID_IFxOutputFlags, 0xD5D02360, 0xCC29, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {681CE8B0-1798-4463-B036-EA39489D2998}
DEFINE_GUID(IID_IFxOutputFlags2, 0x681CE8B0, 0x1798, 0x4463, 0xB0, 0x36, 0xEA, 0x39, 0x48, 0x9D, 0x29, 0x98);
// {D5D02361-CC29-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_IFxGlobalReverb, 0xD5D02361, 0xCC29, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {432B19AE-C5E0-4FF1-B6C9-481A02F44A34}
DEFINE_GUID(IID_IFxRunState, 0x432B19AE, 0xC5E0, 0x4FF1, 0xB6, 0xC9, 0x48, 0x1A, 0x02, 0xF4, 0x4A, 0x34);

// {08806A00-5E38-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_IFxAudioElement, 0x08806A00, 0x5E38, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {B9FF62A2-C1BC-11D2-8E38-00A0C99CFEB4}
DEFINE_GUID(IID_IFxAudioSink, 0xB9FF62A2, 0xC1BC, 0x11D2, 0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4);
// {C42F8E00-6C63-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_IFxVoice, 0xC42F8E00, 0x6C63, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {302EFA20-2112-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_IFxMixerNode, 0x302EFA20, 0x2112, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {F289CF21-C5D5-11D3-AF00-0050044F07BE}
DEFINE_GUID(IID_IFxVoiceFormat, 0xF289CF21, 0xC5D5, 0x11D3, 0xAF, 0x00, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {F6F2E8E0-D842-11D0-8F75-00C04FC28ACA}
DEFINE_GUID(IID_IFxVoiceProperties, 0xF6F2E8E0, 0xD842, 0x11D0, 0x8F, 0x75, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA);
// {53B9525F-4312-4206-898B-4D52AE0CD543}
DEFINE_GUID(IID_IFxVoiceSplit, 0x53B9525F, 0x4312, 0x4206, 0x89, 0x8B, 0x4D, 0x52, 0xAE, 0x0C, 0xD5, 0x43);
// {697A90F8-D285-49B6-BF65-1944F2B39709}
DEFINE_GUID(IID_IFxEaxListener, 0x697A90F8, 0xD285, 0x49B6, 0xBF, 0x65, 0x19, 0x44, 0xF2, 0xB3, 0x97, 0x09);
// {F0D71141-33B5-11D3-8120-0050046069C0}
DEFINE_GUID(IID_IRenderHub, 0xF0D71141, 0x33B5, 0x11D3, 0x81, 0x20, 0x00, 0x50, 0x04, 0x60, 0x69, 0xC0);

// ---------------------------------------------------------------- records

// A reverb environment: the twelve I3DL2 fields in their order (48 bytes).
typedef struct _FX_ENVIRONMENT {
    LONG Room;    // millibels
    LONG RoomHF;  // millibels
    FLOAT RoomRolloffFactor;
    FLOAT DecayTime;  // seconds
    FLOAT DecayHFRatio;
    LONG Reflections;        // millibels
    FLOAT ReflectionsDelay;  // seconds
    LONG Reverb;             // millibels
    FLOAT ReverbDelay;       // seconds
    FLOAT Diffusion;         // percent
    FLOAT Density;           // percent
    FLOAT HFReference;       // Hz
} FX_ENVIRONMENT, *PFX_ENVIRONMENT;
static_assert(sizeof(FX_ENVIRONMENT) == 48, "an environment record is 48 bytes");

// Speaker configuration codes (low byte of a speaker configuration).
#define FX_CONFIG_HEADPHONE 1
#define FX_CONFIG_MONO      2
#define FX_CONFIG_QUAD      3
#define FX_CONFIG_STEREO    4
#define FX_CONFIG_SURROUND  5
#define FX_CONFIG_5POINT1   6
#define FX_CONFIG_7POINT1   7
#define FX_CONFIG_SIX_B     19
#define FX_CONFIG_SIX_C     20

// ---------------------------------------------------------------- graph elements

// What a voice pulls its samples from: the render stream's pull interface.
DECLARE_INTERFACE_(IRenderPullSource, IUnknown) {
    STDMETHOD_(NTSTATUS, ReadFrames)(THIS_ PVOID Destination, ULONG Frames) PURE;
    STDMETHOD_(NTSTATUS, SetConsumer)(THIS_ IFxVoice * Consumer) PURE;
    STDMETHOD_(NTSTATUS, Reserved5)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved6)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved7)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved8)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved9)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved10)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
};

// The sink side of a graph element, and the main interface of every voice:
// Start/Stop/Write are the three notifications an element sends its sink,
// GetQueued its fill state, SetWritePosition its latency and HasRoom the
// render query. A voice reads the same slots as Play, Stop, Refresh,
// SetFrequency, SetValuePair, GetPosition, Resync, Hold, EndHold and
// IsConnected. Slots an object leaves out answer STATUS_NOT_IMPLEMENTED.
DECLARE_INTERFACE_(IFxAudioSink, IUnknown) {
    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;                       // 3
    STDMETHOD_(NTSTATUS, Stop)(THIS_ ULONG Flags) PURE;           // 4
    STDMETHOD_(NTSTATUS, Write)(THIS) PURE;                       // 5
    STDMETHOD_(NTSTATUS, SetFrequency)(THIS_ ULONG SampleRate) {  // 6
        UNREFERENCED_PARAMETER(SampleRate);
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, SetValuePair)(THIS_ const ULONG* Pair) {  // 7
        UNREFERENCED_PARAMETER(Pair);
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, GetQueued)(THIS_ PULONG Frames) PURE;        // 8
    STDMETHOD_(NTSTATUS, SetWritePosition)(THIS_ ULONG Frames) PURE;  // 9
    STDMETHOD_(NTSTATUS, Hold)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }                                                            // 10
    STDMETHOD_(NTSTATUS, EndHold)(THIS_ IFxAudioSink * Other) {  // 11
        UNREFERENCED_PARAMETER(Other);
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(BOOL, HasRoom)(THIS_ ULONG Frames) PURE;  // 12
};
typedef IFxAudioSink* PFXAUDIOSINK;

// A voice: the sink slots plus its channel volume (channel or -1 for all,
// linear 0..0xFFFF).
DECLARE_INTERFACE_(IFxVoice, IFxAudioSink) {
    STDMETHOD_(NTSTATUS, SetChannelVolume)(THIS_ LONG Channel, ULONG Value) PURE;  // 13
};

// A voice's format: SetFormat answers FXERR_VOICE_PLAYING while the voice
// plays, else re-formats it.
DECLARE_INTERFACE_(IFxVoiceFormat, IUnknown) {
    STDMETHOD_(HRESULT, SetFormat)(THIS_ PWAVEFORMATEX Format) PURE;
};

// The sets a 3D voice serves, and the 3D engine's own set.
// {6D047B41-7AF9-11D0-9294-444553540000}
DEFINE_GUID(DSPROPSETID_DirectSound3DBuffer, 0x6D047B41, 0x7AF9, 0x11D0, 0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00,
            0x00);
// {6D047B40-7AF9-11D0-9294-444553540000}
DEFINE_GUID(DSPROPSETID_DirectSound3DListener, 0x6D047B40, 0x7AF9, 0x11D0, 0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00,
            0x00);
// {24A4A6C0-900D-11D1-B9D1-D9D09BDE7E20}
DEFINE_GUID(PROPSETID_Fx3DEngine, 0x24A4A6C0, 0x900D, 0x11D1, 0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20);

// What a 3D voice is asked about its DirectSound 3D buffer and listener
// properties: the set, the id, the request's flags and its first instance word.
typedef struct _FX_VOICE_PROPERTY_REQUEST {
    GUID Set;
    ULONG Id;
    ULONG Flags;
    ULONG Instance;
    ULONG Reserved;
} FX_VOICE_PROPERTY_REQUEST, *PFX_VOICE_PROPERTY_REQUEST;
static_assert(sizeof(FX_VOICE_PROPERTY_REQUEST) == 32, "a voice property request is 32 bytes");

// Support bits of QuerySupport.
#define FX_VOICE_PROPERTY_GET 0x1
#define FX_VOICE_PROPERTY_SET 0x2

// A 3D voice's property interface (only 3D voices answer it).
DECLARE_INTERFACE_(IFxVoiceProperties, IUnknown) {
    STDMETHOD_(HRESULT, Get)
    (THIS_ const FX_VOICE_PROPERTY_REQUEST* Request, PVOID Instance, ULONG InstanceSize, PVOID Value, ULONG ValueSize,
     PULONG Returned) PURE;
    STDMETHOD_(HRESULT, Set)
    (THIS_ const FX_VOICE_PROPERTY_REQUEST* Request, PVOID Instance, ULONG InstanceSize, PVOID Value, ULONG ValueSize)
        PURE;
    STDMETHOD_(HRESULT, QuerySupport)(THIS_ REFGUID Set, ULONG Id, PULONG Support) PURE;
};

// The block interface of a graph element (24 slots). MixPair..MixEight add
// one to four channel pairs (each with its written flag) into buffers;
// FillBlock, FillQuad and FillSixChannel render into a cyclic buffer at a
// write position that they advance; MixSixChannels and MixChannels fill a
// table of float channel buffers. Slots an element leaves out answer
// STATUS_NOT_IMPLEMENTED.
DECLARE_INTERFACE_(IFxAudioElement, IUnknown) {
#define FX_ELEMENT_RESERVED(n)                \
    STDMETHOD_(NTSTATUS, Reserved##n)(THIS) { \
        return STATUS_NOT_IMPLEMENTED;        \
    }
    STDMETHOD_(NTSTATUS, Prepare)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }                                                               // 3
    STDMETHOD_(NTSTATUS, SetSink)(THIS_ IFxAudioSink * Sink) PURE;  // 4
    FX_ELEMENT_RESERVED(5)
    FX_ELEMENT_RESERVED(6)
    FX_ELEMENT_RESERVED(7)
    FX_ELEMENT_RESERVED(8)
    STDMETHOD_(NTSTATUS, MixPair)(THIS_ FLOAT * Left, FLOAT * Right, PULONG Flag, ULONG Frames, ULONG Pass) {  // 9
        UNREFERENCED_PARAMETER(Left);
        UNREFERENCED_PARAMETER(Right);
        UNREFERENCED_PARAMETER(Flag);
        UNREFERENCED_PARAMETER(Frames);
        UNREFERENCED_PARAMETER(Pass);
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, MixQuad)  // 10
    (THIS_ FLOAT * Left, FLOAT * Right, PULONG Flag, FLOAT * Left2, FLOAT * Right2, PULONG Flag2, ULONG Frames,
     ULONG Pass) {
        UNREFERENCED_PARAMETER(Left);
        UNREFERENCED_PARAMETER(Right);
        UNREFERENCED_PARAMETER(Flag);
        UNREFERENCED_PARAMETER(Left2);
        UNREFERENCED_PARAMETER(Right2);
        UNREFERENCED_PARAMETER(Flag2);
        UNREFERENCED_PARAMETER(Frames);
        UNREFERENCED_PARAMETER(Pass);
        return STATUS_NOT_IMPLEMENTED;
    }
    FX_ELEMENT_RESERVED(11)
    FX_ELEMENT_RESERVED(12)
    STDMETHOD_(NTSTATUS, FillBlock)(THIS_ PUCHAR Ring, ULONG RingSize, PULONG Position) {  // 13
        UNREFERENCED_PARAMETER(Ring);
        UNREFERENCED_PARAMETER(RingSize);
        UNREFERENCED_PARAMETER(Position);
        return STATUS_NOT_IMPLEMENTED;
    }
    FX_ELEMENT_RESERVED(14)
    FX_ELEMENT_RESERVED(15)
    STDMETHOD_(NTSTATUS, FillQuad)(THIS_ PUCHAR Ring, ULONG RingSize, PULONG Position) {  // 16
        UNREFERENCED_PARAMETER(Ring);
        UNREFERENCED_PARAMETER(RingSize);
        UNREFERENCED_PARAMETER(Position);
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, FillSixChannel)(THIS_ PUCHAR Ring, ULONG RingSize, PULONG Position) {  // 17
        UNREFERENCED_PARAMETER(Ring);
        UNREFERENCED_PARAMETER(RingSize);
        UNREFERENCED_PARAMETER(Position);
        return STATUS_NOT_IMPLEMENTED;
    }
    FX_ELEMENT_RESERVED(18)
    FX_ELEMENT_RESERVED(19)
    // Three pairs; the second pair given is the third output pair's.
    STDMETHOD_(NTSTATUS, MixSix)  // 20
    (THIS_ FLOAT * Left, FLOAT * Right, PULONG Flag, FLOAT * Left2, FLOAT * Right2, PULONG Flag2, FLOAT * Left3,
     FLOAT * Right3, PULONG Flag3, ULONG Frames, ULONG Pass) {
        UNREFERENCED_PARAMETER(Left);
        UNREFERENCED_PARAMETER(Right);
        UNREFERENCED_PARAMETER(Flag);
        UNREFERENCED_PARAMETER(Left2);
        UNREFERENCED_PARAMETER(Right2);
        UNREFERENCED_PARAMETER(Flag2);
        UNREFERENCED_PARAMETER(Left3);
        UNREFERENCED_PARAMETER(Right3);
        UNREFERENCED_PARAMETER(Flag3);
        UNREFERENCED_PARAMETER(Frames);
        UNREFERENCED_PARAMETER(Pass);
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, MixEight)  // 21
    (THIS_ FLOAT * Left, FLOAT * Right, PULONG Flag, FLOAT * Left2, FLOAT * Right2, PULONG Flag2, FLOAT * Left3,
     FLOAT * Right3, PULONG Flag3, FLOAT * Left4, FLOAT * Right4, PULONG Flag4, ULONG Frames, ULONG Pass) {
        UNREFERENCED_PARAMETER(Left);
        UNREFERENCED_PARAMETER(Right);
        UNREFERENCED_PARAMETER(Flag);
        UNREFERENCED_PARAMETER(Left2);
        UNREFERENCED_PARAMETER(Right2);
        UNREFERENCED_PARAMETER(Flag2);
        UNREFERENCED_PARAMETER(Left3);
        UNREFERENCED_PARAMETER(Right3);
        UNREFERENCED_PARAMETER(Flag3);
        UNREFERENCED_PARAMETER(Left4);
        UNREFERENCED_PARAMETER(Right4);
        UNREFERENCED_PARAMETER(Flag4);
        UNREFERENCED_PARAMETER(Frames);
        UNREFERENCED_PARAMETER(Pass);
        return STATUS_NOT_IMPLEMENTED;
    }
    // Six channel buffers (three pairs), and every channel of the element.
    STDMETHOD_(NTSTATUS, MixSixChannels)(THIS_ FLOAT * *Buffers, ULONG Frames) {  // 22
        UNREFERENCED_PARAMETER(Buffers);
        UNREFERENCED_PARAMETER(Frames);
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, MixChannels)(THIS_ FLOAT * *Buffers, ULONG Frames) {  // 23
        UNREFERENCED_PARAMETER(Buffers);
        UNREFERENCED_PARAMETER(Frames);
        return STATUS_NOT_IMPLEMENTED;
    }
#undef FX_ELEMENT_RESERVED
};
typedef IFxAudioElement* PFXAUDIOELEMENT;

// A mixer node of the engine's graph: it mixes the voices and child
// elements attached to it at their rates into its output (its
// IFxAudioElement side), and renders through its sink. Kinds: 0 primary,
// 1 3D voices, 2 stereo, 3 multichannel, 4 high-rate, 5 room.
DECLARE_INTERFACE_(IFxMixerNode, IUnknown) {
    // After initialisation (the element's prepare call).
    STDMETHOD_(NTSTATUS, Prepare)(THIS) PURE;
    // Rate 11025, 22050, 44100, 48000, 96000 or 192000 selects the slot.
    STDMETHOD_(HRESULT, AttachChild)(THIS_ PUNKNOWN Element, ULONG Rate, ULONG FlagA, ULONG FlagB) PURE;
    // A voice's source node (or a voice adapter); FXERR_RENDERER_REFUSED
    // for a format the node cannot mix.
    STDMETHOD_(HRESULT, AttachVoice)(THIS_ PUNKNOWN Voice, PWAVEFORMATEX Format, ULONG Is3D, ULONG Code) PURE;
    // Forwarded to the sink; E_OUTOFMEMORY without one.
    STDMETHOD_(HRESULT, Start)(THIS) PURE;
    STDMETHOD_(HRESULT, Stop)(THIS) PURE;
    STDMETHOD_(HRESULT, SetLatency)(THIS_ ULONG Frames) PURE;
    // Nonzero while it rendered and the sink holds less than the latency.
    STDMETHOD_(ULONG, Render)(THIS_ ULONG Frames) PURE;
    // Period parameters 3, 5, 8 and 9 (the block flags of the node's buses).
    STDMETHOD_(VOID, SetParameter)(THIS_ ULONG Id, ULONG Value) PURE;
    // Frames to render per period in a 44100 Hz child and in the others.
    STDMETHOD_(VOID, GetBlockHints)(THIS_ ULONG Frames, PULONG Frames44k, PULONG FramesOther) PURE;
};
typedef IFxMixerNode* PFXMIXERNODE;

// The high-rate node's sink: what the node renders, the output stage mixes
// into its first two output buffers.
DECLARE_INTERFACE_(IFxHighRateSink, IFxAudioSink) {
    STDMETHOD_(VOID, MixInto)(THIS_ FLOAT * Left, FLOAT * Right, ULONG Frames, ULONG Flags) PURE;  // 13
};

// A voice split between two mixer nodes: the front pair goes one way, the
// other channels the other.
DECLARE_INTERFACE_(IFxVoiceSplit, IUnknown) {
    STDMETHOD_(NTSTATUS, FetchOthers)(THIS_ PVOID * Buffers, ULONG Frames) PURE;
    STDMETHOD_(NTSTATUS, SetSink)(THIS_ IFxVoice * Sink) PURE;
    STDMETHOD_(NTSTATUS, Reserved5)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved6)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved7)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, FetchFront)(THIS_ PVOID First, PVOID Left, PVOID Right, ULONG Frames) PURE;
    STDMETHOD_(NTSTATUS, Reserved9)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved10)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
};

// ---------------------------------------------------------------- engine host

// The engine's host (the analog device's render hub). Request 1 opens the
// engine output for Format and returns the output's sink through Sink;
// Element is the output stage. NotifyConfiguration tells the host of a new
// configuration code; ProcessTick lets the engine process one period.
DECLARE_INTERFACE_(IRenderHub, IUnknown) {
    STDMETHOD_(NTSTATUS, HandleEngineRequest)
    (THIS_ ULONG Request, IFxAudioSink * *Sink, PUNKNOWN Element, PWAVEFORMATEX Format) PURE;  // 3
    STDMETHOD_(NTSTATUS, NotifyConfiguration)(THIS_ ULONG Code) PURE;                          // 4
    STDMETHOD_(NTSTATUS, ProcessTick)(THIS) PURE;                                              // 5
    STDMETHOD_(NTSTATUS, Reserved6)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(NTSTATUS, Reserved7)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(VOID, Reserved8)(THIS) {}
    STDMETHOD_(VOID, Reserved9)(THIS) {}
    STDMETHOD_(NTSTATUS, Reserved10)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHOD_(VOID, Reserved11)(THIS) {}
    STDMETHOD_(VOID, Reserved12)(THIS) {}
    STDMETHOD_(VOID, Reserved13)(THIS) {}
    STDMETHOD_(NTSTATUS, Reserved14)(THIS) {
        return STATUS_SUCCESS;
    }
};
typedef IRenderHub* PRENDERHUB;

// ---------------------------------------------------------------- output chain

// The objects between the engine's output stage and the playback DMA
// buffer (the engine output stream, the S/PDIF encoder streams, the output
// writer) open, chain and feed one another through these.

// {8E37B365-9801-487D-824A-45A64ECA04BE}
DEFINE_GUID(IID_IAnalogOutput, 0x8E37B365, 0x9801, 0x487D, 0x82, 0x4A, 0x45, 0xA6, 0x4E, 0xCA, 0x04, 0xBE);
// {4896880A-4973-409C-8D63-9FCCBD9683B5}
DEFINE_GUID(IID_IOutputInfo, 0x4896880A, 0x4973, 0x409C, 0x8D, 0x63, 0x9F, 0xCC, 0xBD, 0x96, 0x83, 0xB5);
// {57F44E55-E64A-475D-BDDC-C58A29CCE72F}
DEFINE_GUID(IID_IOutputSourceSlot, 0x57F44E55, 0xE64A, 0x475D, 0xBD, 0xDC, 0xC5, 0x8A, 0x29, 0xCC, 0xE7, 0x2F);
// {6F80FF3E-6A30-4409-8456-E46C2CB4BEDD}
DEFINE_GUID(IID_IRingSource, 0x6F80FF3E, 0x6A30, 0x4409, 0x84, 0x56, 0xE4, 0x6C, 0x2C, 0xB4, 0xBE, 0xDD);

// The power-change kind that carries a device power state.
#define OUTPUT_POWER_DEVICE 1

// What renders into a ring offers its new output as up to two spans.
DECLARE_INTERFACE_(IRingSource, IUnknown) {
    STDMETHOD_(NTSTATUS, GetBuffers)(THIS_ PUCHAR * First, PULONG FirstBytes, PUCHAR * Second, PULONG SecondBytes) PURE;
};
typedef IRingSource* PRINGSOURCE;

// The output objects' primary interface: the writer, an encoder stream in
// front of it, or the engine output stream in front of either.
DECLARE_INTERFACE_(IAnalogOutput, IUnknown) {
    STDMETHOD_(NTSTATUS, Open)(THIS_ const WAVEFORMATEX* Format) PURE;
    STDMETHOD_(NTSTATUS, Close)(THIS) PURE;
    // Only IID_IFxAudioElement; a null source detaches the attached one.
    STDMETHOD_(NTSTATUS, AttachSource)(THIS_ REFIID Iid, PUNKNOWN Source) PURE;
    STDMETHOD_(VOID, PowerChange)(THIS_ ULONG Kind, ULONG NewState) PURE;
};
typedef IAnalogOutput* PANALOGOUTPUT;

DECLARE_INTERFACE_(IOutputInfo, IUnknown) {
    STDMETHOD_(NTSTATUS, GetInfo)(THIS_ PVOID * Buffer, PULONG Size, PWAVEFORMATEX Format) PURE;
    STDMETHOD_(NTSTATUS, GetWriteOffset)(THIS_ PULONG Bytes) PURE;
};
typedef IOutputInfo* POUTPUTINFO;

DECLARE_INTERFACE_(IOutputSourceSlot, IUnknown) {
    // No reference is taken.
    STDMETHOD_(NTSTATUS, SetSource)(THIS_ PRINGSOURCE Source) PURE;
};
typedef IOutputSourceSlot* POUTPUTSOURCESLOT;

// ---------------------------------------------------------------- IFxEngine

DECLARE_INTERFACE_(IFxEngine, IUnknown) {
    STDMETHOD_(HRESULT, Start)(THIS_ ULONG SampleRate, ULONG SpeakerConfig, ULONG ProcessingRate) PURE;
    STDMETHOD_(HRESULT, Stop)(THIS) PURE;
    STDMETHOD_(HRESULT, Configure)
    (THIS_ ULONG MaxVoices, ULONG Max3dVoices, ULONG FlagA, ULONG FlagB, ULONG RendererValue, ULONG Dual2D,
     ULONG AllowStealing2D, ULONG SecondRate, ULONG SampleRate, ULONG LatencyMs) PURE;
    STDMETHOD_(HRESULT, CreateVoice)
    (THIS_ PUNKNOWN * Voice, IRenderPullSource * Source, PWAVEFORMATEX Format, ULONG Is3D, ULONG_PTR Argument) PURE;
    STDMETHOD_(HRESULT, ProcessTick)(THIS) PURE;
    STDMETHOD_(HRESULT, SetSpeakerConfig)(THIS_ ULONG SpeakerConfig) PURE;
    STDMETHOD_(HRESULT, SetSampleRate)(THIS_ ULONG SpeakerConfig, ULONG SampleRate) PURE;
    // Eight levels in dB, 16.16 fixed point, internal channel order.
    STDMETHOD_(HRESULT, SetChannelLevels)(THIS_ const LONG* Levels) PURE;
    // One entry per output channel.
    STDMETHOD_(HRESULT, SetChannelMap)(THIS_ const ULONG* Map) PURE;
    STDMETHOD_(HRESULT, Reserved12)(THIS) PURE;
    STDMETHOD_(HRESULT, SetBassManagement)(THIS_ ULONG Enable, ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetBassCornerFrequency)(THIS_ ULONG Frequency) PURE;
    STDMETHOD_(HRESULT, SetLowPassFlag)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, CreateMixTap)(THIS_ PUNKNOWN * Tap, IRenderPullSource * Source, PWAVEFORMATEX Format) PURE;
    STDMETHOD_(HRESULT, GetPeakLevels)(THIS_ PUSHORT Levels, ULONG Count) PURE;
    STDMETHOD_(HRESULT, SetOutputChannels)(THIS_ ULONG Count) PURE;
    STDMETHOD_(HRESULT, CreateMicEffect)(THIS_ PUNKNOWN * MicEffect) PURE;
    STDMETHOD_(HRESULT, SetDual2D)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetDecoderParams)(THIS_ const ULONG* Params) PURE;  // three words
    STDMETHOD_(HRESULT, SetStageValue)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetBitDepthMode)(THIS_ ULONG Mode) PURE;
    STDMETHOD_(HRESULT, EnableLevelMeters)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, GetLevelMeters)(THIS_ PLONG Meters) PURE;  // ten levels, 40 bytes
    STDMETHOD_(HRESULT, SetMuteSubwoofer)(THIS_ ULONG Mute) PURE;
    STDMETHOD_(HRESULT, SetBassBypass)(THIS_ ULONG Bypass) PURE;
    STDMETHOD_(HRESULT, CreateMultichannelVoice)
    (THIS_ PUNKNOWN * Voice, IRenderPullSource * Source, PWAVEFORMATEX Format, ULONG_PTR Argument) PURE;
    STDMETHOD_(HRESULT, SetDither)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, GetVersionInfo)(THIS_ PUCHAR Block) PURE;  // 128 bytes
    STDMETHOD_(HRESULT, SetDolbyBoost3dB)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetDownmixVariant)(THIS_ ULONG Variant) PURE;
    STDMETHOD_(HRESULT, SetVirtualizerFlags)(THIS_ ULONG Flags) PURE;
    STDMETHOD_(HRESULT, SetHighRatePath)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetRolloffFactor)(THIS_ FLOAT Factor) PURE;
    STDMETHOD_(HRESULT, CreateStereoVoice)
    (THIS_ PUNKNOWN * Voice, IRenderPullSource * Source, PWAVEFORMATEX Format, ULONG_PTR Argument) PURE;
    STDMETHOD_(HRESULT, CreateDirectOutput)
    (THIS_ PUNKNOWN * Output, IRenderPullSource * Source, PWAVEFORMATEX Format) PURE;
    STDMETHOD_(HRESULT, CreateVocalFx)(THIS_ PUNKNOWN * VocalFx) PURE;
    STDMETHOD_(HRESULT, SetMasterGain)(THIS_ LONG Level) PURE;  // dB, 16.16
};
typedef IFxEngine* PFXENGINE;

// The most source frames one engine period pulls from a voice of SourceRate
// playing at its own rate: a source whose buffer holds fewer is refused every
// period and never plays. DeviceRate 0 when the engine's rate is not known.
ULONG FxVoiceLargestPull(ULONG SourceRate, ULONG DeviceRate);

// ---------------------------------------------------------------- effect groups

DECLARE_INTERFACE_(IFxOutputFlags, IUnknown) {
    STDMETHOD_(HRESULT, SetOutputFlagA)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetOutputFlagB)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetOutputFlagC)(THIS_ ULONG Value) PURE;
};

// Flags of SetEnvironment.
#define FX_REVERB_ENABLE        0x1
#define FX_REVERB_CUSTOM_RECORD 0x2

DECLARE_INTERFACE_(IFxGlobalReverb, IUnknown) {
    STDMETHOD_(HRESULT, SetEnvironment)(THIS_ const FX_ENVIRONMENT* Record, ULONG Flags) PURE;
    STDMETHOD_(HRESULT, SetReverbValues)(THIS_ ULONG ValueA, ULONG ValueB) PURE;
};

DECLARE_INTERFACE_(IFxRunState, IUnknown) {
    STDMETHOD_(HRESULT, SetRunState)(THIS_ ULONG Value) PURE;
};

// Speaker position indexes 0..7.
DECLARE_INTERFACE_(IFxSpeakerSetup, IUnknown) {
    STDMETHOD_(HRESULT, SetSpeakerSetupWord)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetSpeakerPosition)(THIS_ ULONG Index, FLOAT X, FLOAT Y, FLOAT Z) PURE;
    STDMETHOD_(HRESULT, SetDistanceScale)(THIS_ FLOAT Scale) PURE;
    STDMETHOD_(HRESULT, GetSpeakerLevel)(THIS_ ULONG Index, PULONG Level) PURE;
    STDMETHOD_(HRESULT, Reserved7)(THIS) PURE;
    STDMETHOD_(HRESULT, Reserved8)(THIS) PURE;
};

// Gains in dB, 16.16 fixed point; channels 0..7, bands 0..9.
DECLARE_INTERFACE_(IFxEqualizer, IUnknown) {
    STDMETHOD_(HRESULT, SetEqEnable)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetBandGain)(THIS_ ULONG Band, LONG Gain) PURE;
    STDMETHOD_(HRESULT, SetChannelBandGain)(THIS_ ULONG Channel, ULONG Band, LONG Gain) PURE;
};

DECLARE_INTERFACE_(IFxKaraoke, IUnknown) {
    STDMETHOD_(HRESULT, SetKaraokeEnable)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetKeyShiftEnable)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetKeyShiftLevel)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetVocalCancelEnable)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetVocalCancelLevel)(THIS_ ULONG Value) PURE;
};

// Five words: Enable, Mode, CenterWidth, Dimension, Panorama. SetPl2xParams
// marks the caller's array (top bit of the last three) by mode.
DECLARE_INTERFACE_(IFxProLogic2x, IUnknown) {
    STDMETHOD_(HRESULT, SetPl2xParams)(THIS_ PULONG Params) PURE;
    STDMETHOD_(HRESULT, GetPl2xParams)(THIS_ PULONG Params) PURE;
    STDMETHOD_(HRESULT, Reserved5)(THIS) PURE;
};

DECLARE_INTERFACE_(IFxDolbyHeadphone, IUnknown) {
    STDMETHOD_(HRESULT, SetDHEnable)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetDHRoom)(THIS_ ULONG Room) PURE;
};

DECLARE_INTERFACE_(IFxDolbyVirtualSpeaker, IUnknown) {
    STDMETHOD_(HRESULT, SetDVSEnable)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetDVSMode)(THIS_ ULONG Mode) PURE;
};

// Four words: Enable, Mode, CenterGain (f32), Dimension.
DECLARE_INTERFACE_(IFxNeo, IUnknown) {
    STDMETHOD_(HRESULT, SetNeoParams)(THIS_ const ULONG* Params) PURE;
    STDMETHOD_(HRESULT, SetNeoDecodeMode)(THIS_ ULONG Mode) PURE;
};

DECLARE_INTERFACE_(IFxBassManagement, IUnknown) {
    STDMETHOD_(HRESULT, SetBassManagement)(THIS_ ULONG Enable, ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetBassCornerFrequency)(THIS_ ULONG Frequency) PURE;
    STDMETHOD_(HRESULT, SetSpeakerSize)(THIS_ ULONG Channel, ULONG Large) PURE;
    STDMETHOD_(HRESULT, SetSpeakerCompensation)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetSpeakerLevelDelay)(THIS_ ULONG Index, FLOAT Level, FLOAT Delay) PURE;
    STDMETHOD_(HRESULT, SetBassDelays)(THIS_ ULONG Center, ULONG SidePair, ULONG BackPair) PURE;
};

DECLARE_INTERFACE_(IFxChannelVolume, IUnknown) {
    STDMETHOD_(HRESULT, SetSmartVolume)(THIS_ ULONG Level) PURE;
    STDMETHOD_(HRESULT, SetChannelVolumeValue)(THIS_ ULONG Value) PURE;
};

DECLARE_INTERFACE_(IFxSpectralA, IUnknown) {
    STDMETHOD_(HRESULT, Enable)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetInt1)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetFloat1)(THIS_ FLOAT Value) PURE;
    STDMETHOD_(HRESULT, SetInt2)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetFloat2)(THIS_ FLOAT Value) PURE;
};

DECLARE_INTERFACE_(IFxSpectralB, IUnknown) {
    STDMETHOD_(HRESULT, Enable)(THIS_ ULONG Enable) PURE;
    STDMETHOD_(HRESULT, SetStrength)(THIS_ FLOAT Strength) PURE;  // 0.0 .. 10.0
    STDMETHOD_(HRESULT, SetInt1)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetFloat1)(THIS_ FLOAT Value) PURE;
    STDMETHOD_(HRESULT, SetInt2)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetFloat2)(THIS_ FLOAT Value) PURE;
};

DECLARE_INTERFACE_(IFxAuxParams, IUnknown) {
    STDMETHOD_(HRESULT, SetAuxParam1)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetAuxParam2)(THIS_ ULONG Value) PURE;
};

// ---------------------------------------------------------------- creation

// Replaces the filter-data file name (127 characters at most); E_INVALIDARG
// for null or a longer name.
HRESULT SetFxFilterFileName(PCSTR Name);
// Creates the engine for its host; returns its IFxEngine with one reference.
HRESULT CreateFxEngine(PFXENGINE* Engine, PRENDERHUB Host, PUNKNOWN UnknownOuter);
