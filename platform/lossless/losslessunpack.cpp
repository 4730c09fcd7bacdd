// Unpacks the wireless stream's losslessly packed blocks, refusing any block
// that does not match the shape the stream announced.
#include "losslessunpack.h"

#include "losslesspack.h"

namespace {

// Reads eight values of width bits each, most significant bit first, and
// sign-extends them from that width.
inline void UnpackGroup(const uint8_t* in, int width, int values[8]) {
    uint64_t bits = 0;
    for (int b = 0; b < width; ++b) {
        bits = (bits << 8) | in[b];
    }
    const uint64_t mask = (uint64_t(1) << width) - 1;
    const int sign = 1 << (width - 1);
    for (int i = 0; i < 8; ++i) {
        const int v = int((bits >> (width * (7 - i))) & mask);
        values[i] = (v ^ sign) - sign;
    }
}

}  // namespace

bool LosslessUnpack(const uint8_t* block, size_t length, int channels, int frames, int16_t* samples) {
    LosslessPackState shape;
    if (block == nullptr || samples == nullptr || !LosslessPackInit(channels, frames, &shape) || length < 2) {
        return false;
    }
    const uint8_t* in = block;
    const uint8_t* const end = block + length;
    if (((in[0] << 8) | in[1]) != LosslessDescriptor(channels, frames)) {
        return false;
    }
    in += 2;
    const size_t classBytes = size_t(shape.groups + 1) / 2;
    for (int ch = 0; ch < channels; ++ch) {
        int16_t* s = samples + ch;
        if (size_t(end - in) < 4 + classBytes) {
            return false;
        }
        s[0] = int16_t((in[0] << 8) | in[1]);
        s[channels] = int16_t((in[2] << 8) | in[3]);
        const uint8_t* classes = in + 4;
        in += 4 + classBytes;
        for (int g = 0; g < shape.groups; ++g) {
            const int cls = (g & 1) ? classes[g / 2] & 0x0F : classes[g / 2] >> 4;
            if (size_t(end - in) < size_t(cls) + 1) {
                return false;
            }
            int d[8];
            if (cls < 8) {
                UnpackGroup(in, cls + 1, d);
            } else {
                int high[8];
                UnpackGroup(in + 8, cls - 7, high);
                for (int i = 0; i < 8; ++i) {
                    d[i] = high[i] * 256 + in[i];
                }
            }
            in += cls + 1;
            for (int i = 0; i < 8; ++i) {
                const int k = 2 + g * 8 + i;
                const int a = s[(k - 2) * channels];
                const int b = s[(k - 1) * channels];
                s[k * channels] = int16_t(uint16_t(b + (b - a) + d[i]));
            }
        }
        for (int k = 2 + shape.groups * 8; k < frames; ++k) {
            s[k * channels] = 0;
        }
        if (in == end || *in != LOSSLESS_CHANNEL_END) {
            return false;
        }
        ++in;
    }
    return in == end;
}
