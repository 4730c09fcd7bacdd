// Low-pass tables of the rate converter's sub-stages (16-bit-scale floats,
// every table and polyphase row normalised to unity gain at DC). The values are
// generated; see SrcTables.cpp for the command.
#pragma once

#define SRC_X2_TAPS         66
#define SRC_X4_TAPS         132
#define SRC_X6_TAPS         72  // 71 taps and a trailing zero
#define SRC_147_UP_PHASES   160
#define SRC_147_UP_TAPS     20
#define SRC_147_DOWN_PHASES 147
#define SRC_147_DOWN_TAPS   24

extern const float g_SrcX2Taps[SRC_X2_TAPS];
extern const float g_SrcX4Taps[SRC_X4_TAPS];
extern const float g_SrcX6Taps[SRC_X6_TAPS];
extern const float g_Src147UpTable[SRC_147_UP_PHASES][SRC_147_UP_TAPS];
extern const float g_Src147DownTable[SRC_147_DOWN_PHASES][SRC_147_DOWN_TAPS];
