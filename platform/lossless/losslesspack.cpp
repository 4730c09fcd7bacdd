// The lossless packer of the wireless stream's stereo blocks.
#include "losslesspack.h"

namespace {

// Frames of a block in the descriptor's block code, by block size step.
constexpr int kStep48 = 48;
constexpr int kStep64 = 64;
constexpr int kMaxClass = 15;

// The 16-bit second difference of frame k of one channel.
inline int16_t SecondDifference(const int16_t* samples, int channels, int k) {
    const int a = samples[(k - 2) * channels];
    const int b = samples[(k - 1) * channels];
    const int c = samples[k * channels];
    return int16_t(uint16_t((c - b) - (b - a)));
}

// Packs eight values into width bits each, most significant bit first:
// exactly width bytes (width is 1 to 8).
inline uint8_t* PackGroup(const uint8_t* values, int width, uint8_t* out) {
    const uint64_t mask = (uint64_t(1) << width) - 1;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << width) | (values[i] & mask);
    }
    for (int b = width - 1; b >= 0; --b) {
        *out++ = uint8_t(bits >> (8 * b));
    }
    return out;
}

inline uint8_t* PutBig16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
    return out + 2;
}

}  // namespace

int SignificantBits(int16_t value) {
    uint32_t v = uint16_t(value);
    if (v & 0x8000) {
        v = ~v & 0xFFFF;
    }
    return v == 0 ? 0 : 32 - __builtin_clz(v);
}

uint16_t LosslessDescriptor(int channels, int frames) {
    const unsigned shifted = ((unsigned(2 | (8 * channels - 16)) * 8) | 3) << 7;
    const int e = frames - 2;
    unsigned value;
    if (e % kStep48 == 0 && e / kStep48 < 32) {
        value = shifted | unsigned(e / kStep48 - 1);
    } else if (e % kStep64 == 0 && e / kStep64 < 32) {
        value = shifted | 0x20 | unsigned(e / kStep64 - 1);
    } else {
        value = shifted + 64;
    }
    return uint16_t(value);
}

bool LosslessPackInit(int channels, int frames, LosslessPackState* state) {
    if (state == nullptr || channels < 2 || channels > 8 || frames < 10) {
        return false;
    }
    state->channels = channels;
    state->frames = frames;
    state->groups = (frames - 2) / 8;
    state->bound = channels * frames * 18 / 10;
    return true;
}

size_t LosslessPackMaxBytes(int channels, int frames) {
    const size_t groups = size_t(frames - 2) / 8;
    return 2 + size_t(channels) * (4 + (groups + 1) / 2 + groups * (kMaxClass + 1) + 1);
}

int LosslessPack(const LosslessPackState* state, const int16_t* samples, uint8_t* output, size_t capacity) {
    const int channels = state->channels;
    const int groups = state->groups;
    // An odd group count still gets its last class nibble.
    const size_t classBytes = size_t(groups + 1) / 2;
    const uint8_t* const end = output + capacity;
    if (capacity < 2) {
        return LOSSLESS_PACK_LARGER;
    }
    uint8_t* out = PutBig16(output, LosslessDescriptor(channels, state->frames));
    for (int ch = 0; ch < channels; ++ch) {
        const int16_t* s = samples + ch;
        if (size_t(end - out) < 4 + classBytes + 1) {
            return LOSSLESS_PACK_LARGER;
        }
        out = PutBig16(out, uint16_t(s[0]));
        out = PutBig16(out, uint16_t(s[channels]));
        uint8_t* classes = out;
        out += classBytes;
        for (size_t i = 0; i < classBytes; ++i) {
            classes[i] = 0;
        }
        for (int g = 0; g < groups; ++g) {
            int16_t d[8];
            unsigned magnitude = 0;
            for (int i = 0; i < 8; ++i) {
                d[i] = SecondDifference(s, channels, 2 + g * 8 + i);
                // A negative value's complement: both then count their bits alike.
                magnitude |= uint16_t(d[i] ^ (d[i] >> 15));
            }
            const int cls = magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
            // Room for this group and the channel's end marker.
            if (size_t(end - out) < size_t(cls) + 2) {
                return LOSSLESS_PACK_LARGER;
            }
            classes[g / 2] |= uint8_t((g & 1) ? cls : cls << 4);
            uint8_t low[8];
            for (int i = 0; i < 8; ++i) {
                low[i] = uint8_t(d[i]);
            }
            if (cls < 8) {
                out = PackGroup(low, cls + 1, out);
            } else {
                uint8_t high[8];
                for (int i = 0; i < 8; ++i) {
                    *out++ = low[i];
                    high[i] = uint8_t(uint16_t(d[i]) >> 8);
                }
                out = PackGroup(high, cls - 7, out);
            }
        }
        *out++ = LOSSLESS_CHANNEL_END;
    }
    return int(out - output);
}
