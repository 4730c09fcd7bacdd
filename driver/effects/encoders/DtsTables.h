// The coherent-acoustics core format's fixed tables that the DTS encoder
// quantises against: the 7-bit scale-factor table, the lossy step sizes by
// allocation index and the block-code level counts.
#pragma once

#include <ntddk.h>

#define DTS_SCALE_ENTRIES 128
#define DTS_ABITS_MAX     26
#define DTS_BLOCK_ABITS   7  // allocation indexes 1-7 use block codes

// Scale-factor values of the 7-bit indexes (24-bit sample units).
extern const LONG g_DtsScaleFactors[DTS_SCALE_ENTRIES];
// Step size of each allocation index 0-26 in units of 2^-22 of the scale.
extern const LONG g_DtsStepSizes[DTS_ABITS_MAX + 1];
// Levels and code width of the block codes of allocation indexes 1-7.
extern const UCHAR g_DtsBlockLevels[DTS_BLOCK_ABITS + 1];
extern const UCHAR g_DtsBlockBits[DTS_BLOCK_ABITS + 1];
