// Resource ids of the speaker test's WAVE clips, by speaker index, and of
// the noise clip.
#pragma once

#define IDR_WAVE_FRONTLEFT  5068
#define IDR_WAVE_FRONTRIGHT 5069
#define IDR_WAVE_REARLEFT   5070
#define IDR_WAVE_REARRIGHT  5071
#define IDR_WAVE_CENTER     5072
#define IDR_WAVE_BASS       5073
#define IDR_WAVE_BACKLEFT   5165
#define IDR_WAVE_BACKRIGHT  5166
#define IDR_WAVE_NOISE      6026
