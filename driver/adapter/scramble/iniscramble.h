// The byte that every byte of an installation INI block kept inside another
// file is combined with by XOR. It is part of the file format, not a secret:
// the driver's importer and the tool that writes such files share it.
#pragma once

constexpr unsigned char kIniScrambleByte = 0xA7;

// The marker that opens the embedded block (before scrambling), and the widths
// of the fields that follow it: the length field and the line end after it.
constexpr char kIniBlockMarker[] = "IniLength=";
constexpr unsigned kIniBlockMarkerBytes = 10;
constexpr unsigned kIniBlockLengthBytes = 10;
constexpr unsigned kIniBlockHeaderBytes = kIniBlockMarkerBytes + kIniBlockLengthBytes + 2;
