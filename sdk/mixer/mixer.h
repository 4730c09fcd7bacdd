// The library's WinMM mixer routines: master, line, microphone and recording
// levels and the recording source, on the card's mixers (platform/win).
// Each returns TRUE on success and FALSE at the first failing mixer call;
// every routine but the open fails at once for a null mixer.
#pragma once

#include <windows.h>
#include <mmsystem.h>

// Opens the first mixer whose product name contains `name` (mixer 0 when no
// name is given or none matches), with CALLBACK_WINDOW when `callback` is set.
BOOL OpenMixerByName(HMIXER* mixer, HWND callback, const char* name);
// Closes and clears the handle; always TRUE.
BOOL CloseMixerHandle(HMIXER* mixer);

// The first destination of `destinationType`, then its first source of
// `sourceType` (0: the destination itself).
BOOL FindMixerLine(HMIXER mixer, DWORD destinationType, DWORD sourceType, MIXERLINEA* line);

// Two channels from a value and a balance (0-100, 50 the centre), and back;
// the balance of a one-channel line is -1.
void VolumeFromBalance(DWORD value, LONG balance, DWORD* left, DWORD* right);
void BalanceFromVolume(DWORD left, DWORD right, DWORD* value, LONG* balance);

// The speakers destination's volume (with balance) and mute.
BOOL AccessMasterVolume(HMIXER mixer, BOOL write, DWORD* value, LONG* balance);
BOOL AccessMasterMute(HMIXER mixer, BOOL write, BOOL* mute);
// A line's volume on the 0-25 scale, with balance, and its mute.
BOOL AccessLineVolume(HMIXER mixer, DWORD destinationType, DWORD sourceType, BOOL write, DWORD* value, LONG* balance);
BOOL AccessLineMute(HMIXER mixer, DWORD destinationType, DWORD sourceType, BOOL write, BOOL* mute);
// The mute of a source of the speakers destination, by its line id.
BOOL AccessLineMuteById(HMIXER mixer, DWORD lineId, BOOL write, BOOL* mute);
// The control named "Monitoring" among the line's controls.
BOOL AccessMonitoring(HMIXER mixer, const MIXERLINEA* line, BOOL write, DWORD* value);
// The sources of the first destination of a type: their number, and one's name, id and type.
BOOL GetConnectionCount(HMIXER mixer, DWORD destinationType, DWORD* count);
BOOL GetSourceLineInfo(HMIXER mixer, DWORD destinationType, DWORD index, char* shortName, DWORD* lineId,
                       DWORD* componentType);
// The microphone source under the speakers destination: its on/off, mute and loudness (boost).
BOOL AccessMicSwitch(HMIXER mixer, BOOL write, BOOL* on);
BOOL AccessMicMute(HMIXER mixer, BOOL write, BOOL* mute);
BOOL AccessMicBoost(HMIXER mixer, BOOL write, BOOL* boost);
// The volume of a source under the wave-in destination.
BOOL AccessRecordingVolume(HMIXER mixer, DWORD lineId, BOOL write, DWORD* value);
// The wave-in multiplexer: the selected source line, or select one.
BOOL SelectRecordSourceLine(HMIXER mixer, BOOL write, DWORD* lineId);
// Write: make the microphone the recording source; read: TRUE when it is.
BOOL AccessRecordMicrophone(HMIXER mixer, BOOL write);

// Moves the user's preferred playback (or recording) device to mixer `index`,
// or with `restore` away from it to the lowest-indexed other mixer when it is
// the preferred one; nothing changes on a machine with fewer than two mixers.
BOOL SetPreferredWaveDevice(UINT index, BOOL restore, BOOL playback);

// Makes the microphone the recording source of mixer 0 (the card's first
// mixer), opened without a callback for the call.
BOOL SelectMicrophoneRecordSource();
