// The coherent-acoustics core format's fixed tables that the DTS encoder
// quantises against: the 7-bit scale-factor table, the lossy step sizes by
// allocation index, the block-code level counts and the ADPCM codebook.
#pragma once

#include <ntddk.h>

#define DTS_SCALE_ENTRIES    128
#define DTS_ABITS_MAX        26
#define DTS_BLOCK_ABITS      7  // allocation indexes 1-7 use block codes
#define DTS_CODEBOOK_VECTORS 4096
#define DTS_PREDICTOR_ORDER  4

// Scale-factor values of the 7-bit indexes (24-bit sample units).
extern const LONG g_DtsScaleFactors[DTS_SCALE_ENTRIES];
// Step size of each allocation index 0-26 in units of 2^-22 of the scale.
extern const LONG g_DtsStepSizes[DTS_ABITS_MAX + 1];
// Levels and code width of the block codes of allocation indexes 1-7.
extern const UCHAR g_DtsBlockLevels[DTS_BLOCK_ABITS + 1];
extern const UCHAR g_DtsBlockBits[DTS_BLOCK_ABITS + 1];
// The ADPCM predictor codebook: four coefficients per vector, in units of
// 2^-13, the first weighting the latest sample.
extern const SHORT g_DtsAdpcmCodebook[DTS_CODEBOOK_VECTORS][DTS_PREDICTOR_ORDER];
