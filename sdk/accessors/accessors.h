// One accessor per driver property field: each knows its record's size and
// layout, reads or writes one field and converts units where the interface's
// differ from the driver's. Each returns 1 on success and 0 on failure; a
// write by read-modify-write sends nothing when its GET fails.
#pragma once

#include "transport/kswrappers.h"

constexpr ULONG KSPROPERTY_LXAUDIO_SPDIF_OUT = 2;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_3 = 3;
constexpr ULONG KSPROPERTY_LXAUDIO_SPEAKER = 4;
constexpr ULONG KSPROPERTY_LXAUDIO_REVERB = 5;
constexpr ULONG KSPROPERTY_LXAUDIO_SPEAKER_APPLY = 6;
constexpr ULONG KSPROPERTY_LXAUDIO_EQ = 9;
constexpr ULONG KSPROPERTY_LXAUDIO_3D = 10;
constexpr ULONG KSPROPERTY_LXAUDIO_BASS_MANAGEMENT = 32;
constexpr ULONG KSPROPERTY_LXAUDIO_3D_ENGINE = 33;
constexpr ULONG KSPROPERTY_LXAUDIO_CHANNEL_SWAP = 35;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_64 = 64;
constexpr ULONG KSPROPERTY_LXAUDIO_OUTPUT_FORMAT = 105;

// The environment that turns the room effect off.
constexpr ULONG kReverbOff = 28;
constexpr int kEqBands = 10;
constexpr int kEqPresets = 12;
constexpr ULONG kEqCustomPreset = 12;

// Property 5: the room effect.
BOOL AccessReverbEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, BOOL* enable);
BOOL AccessReverbEnvironment(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG* environment);
BOOL AccessReverbRoomSize(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG* roomSize);

// Property 9: the equalizer.
BOOL AccessEqEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable);
BOOL ApplyEqPreset(REFGUID set, const LxDevicePathRecord* record, ULONG row);
BOOL AccessEqBands(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG bands[kEqBands]);
BOOL GetEqPreset(REFGUID set, const LxDevicePathRecord* record, ULONG* row);
// The preset table's gain of a band in 16.16 fixed point.
LONG EqPresetGain(ULONG row, int band);

// Property 33: the first value; a write sends the record last read from
// this device with the new first value, so the other fields keep theirs.
BOOL Access3DEngineFirstValue(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value);
BOOL Get3DEngineRecord(REFGUID set, const LxDevicePathRecord* record, BYTE out[40]);

// Property 2: S/PDIF output and input codes.
BOOL IsSpdifOutputSupported(REFGUID set, const LxDevicePathRecord* record, ULONG mask);
BOOL IsSpdifInputSupported(REFGUID set, const LxDevicePathRecord* record, ULONG mask);
BOOL AccessSpdifOutput(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* code);
BOOL AccessSpdifInput(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* code);
// Properties 2 and 4: pass-through flag, sample rate and channels.
BOOL GetDigitalOutState(REFGUID set, const LxDevicePathRecord* record, BOOL* passThrough, ULONG* rate, ULONG* channels);

// Property 105: the output sample rate.
BOOL AccessOutputFormat(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* rate);

// Property 3: channel level n in whole units (the driver keeps 16.16).
BOOL AccessChannelLevel(REFGUID set, const LxDevicePathRecord* record, int channel, BOOL write, LONG* level);

// Properties 4 and 6: the speaker configuration.
BOOL ApplySpeakerConfig(REFGUID set, const LxDevicePathRecord* record, ULONG config);
BOOL GetSpeakerConfig(REFGUID set, const LxDevicePathRecord* record, ULONG* config);
BOOL SetSpeakerConfig(REFGUID set, const LxDevicePathRecord* record, ULONG config);
BOOL AccessSpeakerSwitch(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value);

// Property 35: a byte of the channel-swap record (0 headphone swap, 4 side/rear swap).
BOOL AccessChannelSwapByte(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* value);

// Property 10: speaker n (0-7) or the head position (9), each coordinate within [-1, 1].
BOOL AccessSpeakerPosition(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, float xyz[3]);

// Property 32: the u32 at offset 0 or 16.
BOOL AccessBassEnhancement(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* value);

// Property 64: the smart-volume value.
BOOL AccessSmartVolume(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value);

// Property 36 (16 bytes): a selector's value at offset 8 or 12 (selector 8
// holds the global bass values).
BOOL AccessBassNodeValue(REFGUID set, const LxDevicePathRecord* record, ULONG selector, ULONG offset, BOOL write,
                         ULONG* value);

// Property 10, selector 8 (global) and speakers 0-7.
BOOL AccessSpeakerParameter(REFGUID set, const LxDevicePathRecord* record, ULONG speaker, BOOL write, ULONG* value);
BOOL AccessVirtualDistance(REFGUID set, const LxDevicePathRecord* record, BOOL write, float* distance);
BOOL AccessVirtualSpeakerMode(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* mode);
// The enable byte; a write also mirrors it into byte 1 of property 35.
BOOL AccessVirtualSpeakerEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable);

// Properties 62 and 63: the KernLib headphone and virtual speaker records.
BOOL AccessKernLibHeadphoneEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable);
BOOL AccessKernLibHeadphoneMode(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG* mode);
BOOL AccessKernLibVirtualSpeaker(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* value);

// Property 100 (echo cancellation), 103 (microphone array) and the
// microphone-processing switch 111 that follows both.
BOOL AccessEchoCancellation(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable);
BOOL AccessMicrophoneArray(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable);
BOOL SetMicrophoneProcessing(REFGUID set, const LxDevicePathRecord* record, ULONG value);

// Property 108: the Hi-Fi mode.
BOOL AccessHifiMode(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* mode);

// The stereo configuration as sent with the wide geometry.
ULONG SpeakerConfigForApply(ULONG config);
