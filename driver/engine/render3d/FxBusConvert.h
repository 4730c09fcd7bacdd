// Rate conversion between the 3D renderer's buses: factor-of-two stages on
// the shared half-band set, and 147/160 polyphase stages between 44.1 and
// 48 kHz whose output passes through the source bus's queue.
#pragma once

#include "FxRateBus.h"

#define BUS_147_UP_PHASES 160
#define BUS_147_UP_TAPS   20

// 44.1 -> 48 kHz: row = phase, tap k weights the sample k positions back.
extern const float g_BusSrc147UpTable[BUS_147_UP_PHASES][BUS_147_UP_TAPS];

#define FX_CONVERT_UP   0
#define FX_CONVERT_DOWN 1

ULONG ConvertByTwo(CFxRateBus* Destination, CFxRateBus* Source, ULONG Direction);
ULONG ConvertUp147(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames);
ULONG ConvertDown147(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames);
VOID MixFifo(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames);
