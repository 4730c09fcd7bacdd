// Installation INI import: copies the board's default settings from the plain
// installation INI file, or from the same text kept scrambled inside a second
// file, into the device's "Settings" key when that source's version is newer
// than the one the last import recorded.
#pragma once

#include <ntddk.h>

#include "interfaces.h"
#include "pooltag.h"

#define INI_READER_POOL_TAG PoolTag("PINI")
#define INI_LINE_POOL_TAG   PoolTag(" INI")

// Lines are at most this long; the buffer also holds the CR LF ending each line.
#define INI_LINE_BYTES        4096
#define INI_LINE_BUFFER_BYTES (INI_LINE_BYTES + 2)
#define INI_SECTION_CHARS     51
#define INI_KEY_CHARS         127
#define INI_SUBKEY_CHARS      80
#define INI_VALUE_BYTES       1024

// The two sources, as kernel paths.
#define INI_PLAIN_SOURCE     WSTR("\\SystemRoot\\voroziza_TiveoX.ini")
#define INI_SCRAMBLED_SOURCE WSTR("\\SystemRoot\\system32\\voroziza_TiveoX.dll")

// Runs at PASSIVE_LEVEL before any setting is read; reports nothing (a failure
// only means less is imported) and frees everything it allocated.
VOID ImportInstallationIni(PDEVICE_OBJECT DeviceObject, const HardwareIds* Ids);

// The number rule of the INI values: "0x"/"0X" and at least one more character
// is hexadecimal, a leading digit decimal, anything else 0; kept to 32 bits.
ULONG IniParseNumber(const CHAR* Token, ULONG Length);
