// The lossless packing of 16-bit interleaved blocks that the wireless stream
// sends for stereo: per channel the first two samples, then the second
// differences in groups of eight, each group stored in as few bits as its
// largest value needs. Plain C++, no Windows headers: the device library, the
// receivers and the benchmark all link it.
#pragma once

#include <cstddef>
#include <cstdint>

// What one stream's packer keeps between blocks.
struct LosslessPackState {
    int channels = 0;
    int frames = 0;  // frames per block
    int groups = 0;  // whole groups of eight second differences per channel
    int bound = 0;   // the packed size the stream allows for a block
};

// LosslessPack's answer when the packed block would not fit the output:
// the caller sends the block raw.
constexpr int LOSSLESS_PACK_LARGER = -1;

// The block end marker after each channel.
constexpr uint8_t LOSSLESS_CHANNEL_END = 0xE2;

// Bits a 16-bit two's-complement value needs beside its sign.
int SignificantBits(int16_t value);

// The two-byte block descriptor (as the number sent big-endian).
uint16_t LosslessDescriptor(int channels, int frames);

// Prepares a packer for blocks of the given shape; false for fewer than two
// or more than eight channels, or fewer than ten frames (no whole group).
bool LosslessPackInit(int channels, int frames, LosslessPackState* state);

// The packed size of a block whose every group needs the widest class.
size_t LosslessPackMaxBytes(int channels, int frames);

// Packs one block of state->frames interleaved frames into output, which
// holds capacity bytes. Returns the bytes written, or LOSSLESS_PACK_LARGER
// when the packed block would not fit (the output then holds a partial
// block that must not be sent).
int LosslessPack(const LosslessPackState* state, const int16_t* samples, uint8_t* output, size_t capacity);
