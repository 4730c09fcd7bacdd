// The user's preferred playback and recording devices (the Sound Mapper
// values) and the friendly name of a device interface.
#pragma once

#include "transport/kstransport.h"

// HKEY_CURRENT_USER key of the preferred-device values.
inline constexpr char kSoundMapperKey[] = "Software\\Microsoft\\Multimedia\\Sound Mapper";

// Writes the largest "SetupPreferredAudioDevicesCount" the machine's audio
// class keys hold (0 when none) into the Sound Mapper key, when it exists.
BOOL UpdatePreferredDeviceCount();
// Creates the Sound Mapper key with the given devices only when it is
// missing; then updates the count.
BOOL EnsureSoundMapperKey(const char* playback, const char* record);
// Reads or writes "Playback" (playback TRUE) or "Record"; a read fills at
// most 260 bytes of `text`, terminated.
BOOL AccessPreferredDevice(BOOL write, BOOL playback, char* text);

// The "FriendlyName" of the interface a path record names, from its
// interface key; at most 256 bytes, else FALSE.
BOOL GetInterfaceFriendlyName(const LxDevicePathRecord* record, char* buffer);
