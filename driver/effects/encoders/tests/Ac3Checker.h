// A small AC-3 frame checker and decoder for the tests: parses a sync frame
// bit by bit, checks both CRCs, every field's range and that the blocks fill
// the frame exactly, rebuilds the bit allocation from the transmitted
// exponents and parameters, and decodes the PCM (without dither).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Ac3Tables.h"

namespace ac3check {

struct BlockInfo {
    int blksw[5] = {};
    int dithflag[5] = {};
    int expstr[5] = {};
    int exps[6][256] = {};
    int bap[6][256] = {};
    int csnroffst = 0;
    int fsnroffst[6] = {};
    int endBit = 0;  // bit position just after the block's last mantissa
};

struct Frame {
    std::string error;  // empty when the frame is sound
    bool crc1Ok = false;
    bool crc2Ok = false;
    int fscod = -1, frmsizecod = -1, bsid = -1, bsmod = -1, acmod = -1, lfeon = -1, dialnorm = -1;
    int nfchans = 0;
    BlockInfo blocks[6];
    // 1536 samples per channel in transmission order (full channels, LFE).
    std::vector<double> pcm[6];
};

// Overlap state of the decoder across frames.
struct Decoder {
    double overlap[6][256] = {};
};

inline uint16_t Crc16(const uint16_t* words, int first, int last) {
    uint16_t crc = 0;
    for (int w = first; w <= last; ++w) {
        for (int bit = 15; bit >= 0; --bit) {
            const int in = (words[w] >> bit) & 1;
            const int top = (crc >> 15) & 1;
            crc = uint16_t(crc << 1);
            if (in ^ top) {
                crc ^= 0x8005;
            }
        }
    }
    return crc;
}

class Reader {
public:
    Reader(const uint16_t* words, int count) : m_words(words), m_bits(count * 16) {}
    int Get(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (m_pos >= m_bits) {
                m_overrun = true;
                return 0;
            }
            v = (v << 1) | ((m_words[m_pos >> 4] >> (15 - (m_pos & 15))) & 1);
            ++m_pos;
        }
        return v;
    }
    int Position() const { return m_pos; }
    bool Overrun() const { return m_overrun; }

private:
    const uint16_t* m_words;
    int m_bits;
    int m_pos = 0;
    bool m_overrun = false;
};

// Parametric bit allocation for one channel, written from the bitstream's
// definition (band integration, excitation, masking, pointer lookup).
inline void Allocate(const int* exps, int end, bool lfe, int snroffset, int sdecay, int fdecay, int sgain, int dbknee,
                     int floor, int fgain, int* bap) {
    int latab[256];
    for (int i = 0; i < 256; ++i) {
        // Power sum of two levels 0.09375 i dB apart, in 6/128 dB units.
        latab[i] = int(std::floor(10.0 * std::log10(1.0 + std::pow(10.0, -0.009375 * i)) * 128.0 / 6.0));
    }
    auto logadd = [&](int a, int b) {
        const int c = a - b;
        const int address = std::min(std::abs(c) >> 1, 255);
        return (c >= 0 ? a : b) + latab[address];
    };
    auto lowcomp = [](int a, int b0, int b1, int bin) {
        if (bin < 7) {
            if (b0 + 256 == b1) {
                a = 384;
            } else if (b0 > b1) {
                a = std::max(0, a - 64);
            }
        } else if (bin < 20) {
            if (b0 + 256 == b1) {
                a = 320;
            } else if (b0 > b1) {
                a = std::max(0, a - 64);
            }
        } else {
            a = std::max(0, a - 128);
        }
        return a;
    };
    int psd[256];
    for (int bin = 0; bin < end; ++bin) {
        psd[bin] = 3072 - (exps[bin] << 7);
    }
    int bndpsd[50] = {};
    int j = 0;
    int k = g_Ac3BinBands.Band[0];
    int lastbin;
    do {
        lastbin = std::min<int>(g_Ac3BandStart[k + 1], end);
        bndpsd[k] = psd[j++];
        for (; j < lastbin; ++j) {
            bndpsd[k] = logadd(bndpsd[k], psd[j]);
        }
        ++k;
    } while (end > lastbin);

    const int bndend = g_Ac3BinBands.Band[end - 1] + 1;
    int excite[50] = {};
    int lc = lowcomp(0, bndpsd[0], bndpsd[1], 0);
    excite[0] = bndpsd[0] - fgain - lc;
    lc = lowcomp(lc, bndpsd[1], bndpsd[2], 1);
    excite[1] = bndpsd[1] - fgain - lc;
    int begin = 7;
    int fastleak = 0;
    int slowleak = 0;
    for (int bin = 2; bin < 7; ++bin) {
        if (bndend != 7 || bin != 6) {
            lc = lowcomp(lc, bndpsd[bin], bndpsd[bin + 1], bin);
        }
        fastleak = bndpsd[bin] - fgain;
        slowleak = bndpsd[bin] - sgain;
        excite[bin] = fastleak - lc;
        if ((bndend != 7 || bin != 6) && bndpsd[bin] <= bndpsd[bin + 1]) {
            begin = bin + 1;
            break;
        }
    }
    for (int bin = begin; bin < std::min(bndend, 22); ++bin) {
        if (bndend != 7 || bin != 6) {
            lc = lowcomp(lc, bndpsd[bin], bndpsd[bin + 1], bin);
        }
        fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = std::max(fastleak - lc, slowleak);
    }
    for (int bin = 22; bin < bndend; ++bin) {
        fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = std::max(fastleak, slowleak);
    }
    int mask[50] = {};
    for (int bin = 0; bin < bndend; ++bin) {
        if (bndpsd[bin] < dbknee) {
            excite[bin] += (dbknee - bndpsd[bin]) >> 2;
        }
        mask[bin] = std::max(excite[bin], int(g_Ac3HearingThreshold[bin]));
    }
    int i = 0;
    j = 0;
    do {
        lastbin = std::min<int>(g_Ac3BandStart[j + 1], end);
        int m = mask[j] - snroffset - floor;
        m = std::max(m, 0);
        m &= 0x1FE0;
        m += floor;
        for (; i < lastbin; ++i) {
            const int address = std::clamp((psd[i] - m) >> 5, 0, 63);
            bap[i] = g_Ac3PointerTable[address];
        }
        ++j;
    } while (end > lastbin);
}

// y[n] = -sum X[k] cos(2 pi (2n + 1)(2k + 1) / 4N + pi (2k + 1)(1 + alpha) / 4),
// the inverse of the block transform, from tables made on first use.
inline void InverseTransform(const double* X, int N, int alpha, double* y) {
    static const std::vector<double>* all = [] {
        static std::vector<double> t[3];
        const double pi = 3.14159265358979323846;
        const int sizes[3] = {512, 256, 256};
        const int alphas[3] = {0, -1, 1};
        for (int i = 0; i < 3; ++i) {
            const int n = sizes[i];
            for (int s = 0; s < n; ++s) {
                for (int k = 0; k < n / 2; ++k) {
                    t[i].push_back(std::cos(2 * pi * (2 * s + 1) * (2 * k + 1) / (4.0 * n) +
                                            pi * (2 * k + 1) * (1 + alphas[i]) / 4.0));
                }
            }
        }
        return t;
    }();
    const std::vector<double>& t = all[N == 512 ? 0 : alpha < 0 ? 1 : 2];
    for (int n = 0; n < N; ++n) {
        double sum = 0.0;
        const double* row = t.data() + size_t(n) * (N / 2);
        for (int k = 0; k < N / 2; ++k) {
            sum += X[k] * row[k];
        }
        y[n] = -sum;
    }
}

// Checks and decodes one 1280-word frame. Decoding is skipped (pcm left
// empty) when decode is false, which keeps large frame counts fast.
inline Frame CheckFrame(const uint16_t* words, Decoder* decoder, bool decode = true) {
    Frame f;
    auto fail = [&](const std::string& why) {
        if (f.error.empty()) {
            f.error = why;
        }
    };
    Reader r(words, 1280);
    if (r.Get(16) != 0x0B77) {
        fail("no sync word");
        return f;
    }
    r.Get(16);
    f.fscod = r.Get(2);
    f.frmsizecod = r.Get(6);
    if (f.fscod != 0 || f.frmsizecod != 36) {
        fail("not a 640 kbit/s 48 kHz frame");
        return f;
    }
    f.crc1Ok = Crc16(words, 1, 799) == 0;
    f.crc2Ok = Crc16(words, 800, 1279) == 0;
    f.bsid = r.Get(5);
    f.bsmod = r.Get(3);
    f.acmod = r.Get(3);
    if ((f.acmod & 1) && f.acmod != 1) {
        r.Get(2);
    }
    if (f.acmod & 4) {
        r.Get(2);
    }
    if (f.acmod == 2) {
        r.Get(2);
    }
    f.lfeon = r.Get(1);
    f.dialnorm = r.Get(5);
    if (r.Get(1)) {
        r.Get(8);
    }
    if (r.Get(1)) {
        r.Get(8);
    }
    if (r.Get(1)) {
        r.Get(7);
    }
    r.Get(2);  // copyrightb, origbs
    if (r.Get(1)) {
        r.Get(14);
    }
    if (r.Get(1)) {
        r.Get(14);
    }
    if (r.Get(1)) {
        fail("additional BSI");
        return f;
    }
    static const int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    const int nf = kChannels[f.acmod];
    f.nfchans = nf;
    const int total = nf + f.lfeon;
    const int lfe = nf;

    int sdecay = 0, fdecay = 0, sgain = 0, dbknee = 0, floor = 0;
    int csnr = 0, fsnr[6] = {}, fgain[6] = {};
    int chbwcod[5] = {};
    int exps[6][256] = {};
    static const int kSdecay[4] = {0x0F, 0x11, 0x13, 0x15};
    static const int kFdecay[4] = {0x3F, 0x53, 0x67, 0x7B};
    static const int kSgain[4] = {0x540, 0x4D8, 0x478, 0x410};
    static const int kDbpb[4] = {0, 0x700, 0x900, 0xB00};
    static const int kFloor[8] = {0x2F0, 0x2B0, 0x270, 0x230, 0x1F0, 0x170, 0x0F0, -2048};
    static const int kFgain[8] = {0x80, 0x100, 0x180, 0x200, 0x280, 0x300, 0x380, 0x400};
    bool haveAllocation = false;

    for (int blk = 0; blk < 6; ++blk) {
        BlockInfo& b = f.blocks[blk];
        for (int ch = 0; ch < nf; ++ch) {
            b.blksw[ch] = r.Get(1);
        }
        for (int ch = 0; ch < nf; ++ch) {
            b.dithflag[ch] = r.Get(1);
        }
        if (r.Get(1)) {
            r.Get(8);
        }
        if (r.Get(1)) {
            if (r.Get(1)) {
                fail("coupling in use");
                return f;
            }
        } else if (blk == 0) {
            fail("block 0 without coupling strategy");
        }
        if (f.acmod == 2) {
            if (r.Get(1)) {
                r.Get(4);
            }
        }
        int lfeexpstr = 0;
        for (int ch = 0; ch < nf; ++ch) {
            b.expstr[ch] = r.Get(2);
            if (blk == 0 && b.expstr[ch] == 0) {
                fail("exponent reuse in block 0");
            }
        }
        if (f.lfeon) {
            lfeexpstr = r.Get(1);
        }
        for (int ch = 0; ch < nf; ++ch) {
            if (b.expstr[ch]) {
                chbwcod[ch] = r.Get(6);
                if (chbwcod[ch] > 60) {
                    fail("chbwcod out of range");
                    return f;
                }
            }
        }
        auto readExponents = [&](int ch, int strategy, int end) {
            const int size = strategy == 3 ? 4 : strategy == 2 ? 2 : 1;
            const int groups = (end - 1 + 3 * size - 3) / (3 * size);
            int e = r.Get(4);
            exps[ch][0] = e;
            int bin = 1;
            for (int g = 0; g < groups; ++g) {
                const int code = r.Get(7);
                if (code > 124) {
                    fail("exponent code out of range");
                }
                const int d[3] = {code / 25 - 2, (code % 25) / 5 - 2, code % 5 - 2};
                for (int m = 0; m < 3; ++m) {
                    e += d[m];
                    for (int s = 0; s < size && bin < end; ++s) {
                        if (e < 0 || e > 24) {
                            fail("exponent out of range");
                            e = std::clamp(e, 0, 24);
                        }
                        exps[ch][bin++] = e;
                    }
                }
            }
        };
        for (int ch = 0; ch < nf; ++ch) {
            if (b.expstr[ch]) {
                readExponents(ch, b.expstr[ch], 3 * chbwcod[ch] + 73);
                r.Get(2);  // gainrng
            }
        }
        if (f.lfeon && lfeexpstr) {
            readExponents(lfe, 1, 7);
        }
        if (r.Get(1)) {
            sdecay = kSdecay[r.Get(2)];
            fdecay = kFdecay[r.Get(2)];
            sgain = kSgain[r.Get(2)];
            dbknee = kDbpb[r.Get(2)];
            floor = kFloor[r.Get(3)];
            haveAllocation = true;
        }
        if (r.Get(1)) {
            csnr = r.Get(6);
            for (int ch = 0; ch < total; ++ch) {
                fsnr[ch] = r.Get(4);
                fgain[ch] = kFgain[r.Get(3)];
            }
        }
        if (!haveAllocation) {
            fail("no bit-allocation parameters");
            return f;
        }
        if (r.Get(1)) {
            fail("delta bit allocation");
            return f;
        }
        if (r.Get(1)) {
            const int skipl = r.Get(9);
            for (int i = 0; i < skipl; ++i) {
                if (r.Get(8) != 0) {
                    fail("skip byte not zero");
                }
            }
        }
        b.csnroffst = csnr;
        for (int ch = 0; ch < total; ++ch) {
            b.fsnroffst[ch] = fsnr[ch];
            const int end = ch == lfe ? 7 : 3 * chbwcod[ch] + 73;
            for (int bin = 0; bin < end; ++bin) {
                b.exps[ch][bin] = exps[ch][bin];
            }
            if (csnr == 0 && fsnr[ch] == 0) {
                for (int bin = 0; bin < end; ++bin) {
                    b.bap[ch][bin] = 0;
                }
            } else {
                const int snroffset = (((csnr - 15) << 4) + fsnr[ch]) << 2;
                Allocate(exps[ch], end, ch == lfe, snroffset, sdecay, fdecay, sgain, dbknee, floor, fgain[ch],
                         b.bap[ch]);
            }
        }
        // Mantissas, grouped ones drawn from a shared buffer per pointer.
        double coef[6][256] = {};
        int pending[5][3] = {};
        int have[5] = {};
        for (int ch = 0; ch < total; ++ch) {
            const int end = ch == lfe ? 7 : 3 * chbwcod[ch] + 73;
            for (int bin = 0; bin < end; ++bin) {
                const int p = b.bap[ch][bin];
                double m = 0.0;
                if (p == 1 || p == 2 || p == 4) {
                    const int levels = p == 1 ? 3 : p == 2 ? 5 : 11;
                    const int count = p == 4 ? 2 : 3;
                    if (have[p] == 0) {
                        int code = r.Get(p == 1 ? 5 : 7);
                        const int limit = p == 1 ? 27 : p == 2 ? 125 : 121;
                        if (code >= limit) {
                            fail("grouped mantissa code out of range");
                        }
                        for (int i = count - 1; i >= 0; --i) {
                            pending[p][i] = code % levels;
                            code /= levels;
                        }
                        have[p] = count;
                    }
                    const int q = pending[p][count - have[p]--];
                    m = double(2 * q - (levels - 1)) / levels;
                } else if (p == 3 || p == 5) {
                    const int levels = p == 3 ? 7 : 15;
                    const int q = r.Get(p == 3 ? 3 : 4);
                    if (q >= levels) {
                        fail("mantissa out of range");
                    }
                    m = double(2 * q - (levels - 1)) / levels;
                } else if (p >= 6) {
                    static const int kBits[16] = {0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
                    const int bits = kBits[p];
                    int v = r.Get(bits);
                    if (v >= (1 << (bits - 1))) {
                        v -= 1 << bits;
                    }
                    m = double(v) / (1 << (bits - 1));
                }
                coef[ch][bin] = std::ldexp(m, -exps[ch][bin]);
            }
        }
        b.endBit = r.Position();
        if (decode) {
            for (int ch = 0; ch < total; ++ch) {
                double y[512];
                const bool isShort = ch < nf && b.blksw[ch];
                if (!isShort) {
                    InverseTransform(coef[ch], 512, 0, y);
                } else {
                    double even[128], odd[128];
                    for (int k = 0; k < 128; ++k) {
                        even[k] = coef[ch][2 * k];
                        odd[k] = coef[ch][2 * k + 1];
                    }
                    InverseTransform(even, 256, -1, y);
                    InverseTransform(odd, 256, 1, y + 256);
                }
                double half[256];
                Ac3BuildWindow(half);
                for (int n = 0; n < 256; ++n) {
                    f.pcm[ch].push_back(y[n] * half[n] + decoder->overlap[ch][n]);
                    decoder->overlap[ch][n] = y[256 + n] * half[255 - n];
                }
            }
        }
    }
    if (r.Overrun() || r.Position() > 1280 * 16 - 18) {
        fail("blocks overrun the frame");
        return f;
    }
    while (r.Position() < 1280 * 16 - 18) {
        if (r.Get(1) != 0) {
            fail("padding not zero");
            break;
        }
    }
    if (r.Get(1) != 0) {
        fail("auxdatae set");
    }
    if (!f.crc1Ok) {
        fail("crc1");
    }
    if (!f.crc2Ok) {
        fail("crc2");
    }
    return f;
}

}  // namespace ac3check
