// The receivers' side of the wireless stream's lossless packing.
#pragma once

#include <cstddef>
#include <cstdint>

// Unpacks one block of the given shape into interleaved samples: true when
// the block is well formed and takes exactly length bytes. Frames past the
// last whole group of eight are not carried and come back as 0.
bool LosslessUnpack(const uint8_t* block, size_t length, int channels, int frames, int16_t* samples);
