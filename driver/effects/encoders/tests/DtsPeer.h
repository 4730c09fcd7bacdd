// The DTS coders the encoder is measured against: libavcodec's dca encoder
// and decoder, and libdca's command-line decoder, over streams of whole
// 512-sample frames. Channels are held in the encoder's input order (FL,
// FR, FC, LFE, BL, BR).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <stdint.h>
}

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DtsEncoder.h"
#include "PeerCodec.h"

namespace dtspeer {

constexpr int kFrameSamples = 512;
using Channels = std::vector<std::vector<double>>;  // FL, FR, FC, LFE, BL, BR

inline int IndexOf(AVChannel channel) {
    switch (channel) {
    case AV_CHAN_FRONT_LEFT:
        return 0;
    case AV_CHAN_FRONT_RIGHT:
        return 1;
    case AV_CHAN_FRONT_CENTER:
        return 2;
    case AV_CHAN_LOW_FREQUENCY:
        return 3;
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_BACK_LEFT:
        return 4;
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_BACK_RIGHT:
        return 5;
    default:
        return -1;
    }
}

// Interleaved input of one frame as 16-bit or 32-bit samples.
inline void Interleave(const Channels& input, size_t frame, int bits, std::vector<uint8_t>& out) {
    out.assign(size_t(kFrameSamples) * 6 * size_t(bits / 8), 0);
    for (int n = 0; n < kFrameSamples; ++n) {
        for (int ch = 0; ch < 6; ++ch) {
            const double v = std::clamp(input[size_t(ch)][frame * kFrameSamples + size_t(n)], -1.0, 1.0);
            const size_t at = size_t(n) * 6 + size_t(ch);
            if (bits == 16) {
                reinterpret_cast<int16_t*>(out.data())[at] =
                    int16_t(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
            } else {
                reinterpret_cast<int32_t*>(out.data())[at] =
                    int32_t(std::clamp(std::llround(v * 2147483648.0), -2147483648LL, 2147483647LL));
            }
        }
    }
}

// The frame a burst carries, as a .dts file holds it (most significant
// byte of each 16-bit word first), cut to the frame's 2031 bytes.
inline std::vector<uint8_t> FrameOf(const uint8_t* burst) {
    std::vector<uint8_t> frame;
    const auto* words = reinterpret_cast<const uint16_t*>(burst);
    for (int i = 4; i < DTS_BURST_BYTES / 2; ++i) {
        frame.push_back(uint8_t(words[i] >> 8));
        frame.push_back(uint8_t(words[i]));
    }
    frame.resize(DTS_FRAME_BYTES);
    return frame;
}

struct Encoded {
    std::vector<uint8_t> stream;  // frames back to back
    std::vector<uint8_t> bursts;
};

inline Encoded EncodeOurs(const Channels& input, int bits) {
    Encoded out;
    CDtsEncoder* encoder = nullptr;
    if (CDtsEncoder::Create(ULONG(bits), &encoder) != STATUS_SUCCESS) {
        return out;
    }
    std::vector<uint8_t> pcm;
    uint8_t burst[DTS_BURST_BYTES];
    for (size_t f = 0; f < input[0].size() / kFrameSamples; ++f) {
        Interleave(input, f, bits, pcm);
        encoder->EncodeFrame(pcm.data(), burst);
        out.bursts.insert(out.bursts.end(), burst, burst + DTS_BURST_BYTES);
        const auto frame = FrameOf(burst);
        out.stream.insert(out.stream.end(), frame.begin(), frame.end());
    }
    encoder->Free();
    return out;
}

// libavcodec's dca encoder (experimental) at about 1.5 Mbit/s, 5.1. Empty
// when it is missing or refuses.
inline std::vector<uint8_t> EncodePeer(const Channels& input) {
    return peercodec::Encode("dca", 1509000, kFrameSamples, input, IndexOf);
}

struct Decoded {
    Channels pcm = Channels(6);
    int frames = 0;
    int errors = 0;
    std::string layout;
    int rate = 0;
};

// Decodes a stream of frames with libavcodec's dca decoder, failing on any
// error in a frame. The parser splits the stream into frames.
inline Decoded DecodeAvcodec(const std::vector<uint8_t>& stream) {
    Decoded out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DTS);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->err_recognition = AV_EF_BITSTREAM | AV_EF_EXPLODE;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_DTS);
    if (parser == nullptr || avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        out.errors = -1;
        return out;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const auto receive = [&] {
        out.errors += peercodec::ReceiveFrames(context, frame, IndexOf, out.pcm, out.layout, out.rate);
    };
    const uint8_t* data = padded.data();
    size_t left = stream.size();
    bool flushed = false;
    while (!flushed) {
        uint8_t* chunk = nullptr;
        int size = 0;
        // An empty call at the end flushes the frame the parser holds.
        flushed = left == 0;
        const int used = av_parser_parse2(parser, context, &chunk, &size, flushed ? nullptr : data, int(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= size_t(used);
        if (size > 0) {
            av_new_packet(packet, size);
            std::memcpy(packet->data, chunk, size_t(size));
            ++out.frames;
            if (avcodec_send_packet(context, packet) < 0) {
                ++out.errors;
            }
            av_packet_unref(packet);
            receive();
        }
    }
    avcodec_send_packet(context, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_parser_close(parser);
    avcodec_free_context(&context);
    return out;
}

// Decodes with libdca's command-line decoder into a 6-channel WAV and
// reads it back; errors counts the decoder's complaints and a failed exit.
inline Decoded DecodeLibdca(const std::vector<uint8_t>& stream, const std::string& scratch) {
    Decoded out;
    const std::string dts = scratch + ".dts", wav = scratch + ".wav", log = scratch + ".log";
    if (FILE* f = std::fopen(dts.c_str(), "wb")) {
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    const std::string command =
        "cd \"$(dirname '" + wav + "')\" && /usr/bin/dcadec -o wav6 -r '" + dts + "' > '" + wav + "' 2> '" + log + "'";
    if (std::system(command.c_str()) != 0) {
        out.errors = -1;
    }
    // Beside its banner and notices the decoder reports the frames it
    // decoded; any other line is a complaint.
    if (FILE* f = std::fopen(log.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), f) != nullptr) {
            const std::string text(line);
            int frames = 0;
            if (std::sscanf(line, "%d frames decoded", &frames) == 1) {
                out.frames = frames;
            } else if (text.rfind("libdca-", 0) != 0 && text.find("based on the a52dec code") == std::string::npos &&
                       text != "Stream with high frequencies VQ coding\n" && text != "\n") {
                ++out.errors;
            }
        }
        std::fclose(f);
    }
    SF_INFO info = {};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        out.errors = -1;
        return out;
    }
    out.rate = info.samplerate;
    out.layout = std::to_string(info.channels);
    std::vector<double> frames(size_t(info.frames) * size_t(info.channels));
    sf_readf_double(file, frames.data(), info.frames);
    sf_close(file);
    // The WAV's order for 3/2 with LFE: FL, FR, FC, LFE, BL, BR.
    for (sf_count_t n = 0; n < info.frames && info.channels == 6; ++n) {
        for (int ch = 0; ch < 6; ++ch) {
            out.pcm[size_t(ch)].push_back(frames[size_t(n) * 6 + size_t(ch)]);
        }
    }
    std::remove(dts.c_str());
    std::remove(wav.c_str());
    std::remove(log.c_str());
    return out;
}

// Frames written by hand with a few coded subbands: everything else is
// zero, and the header is the encoder's own.
class ProbeFrames {
public:
    struct Subband {
        int Channel;  // C, L, R, SL, SR
        ULONG Band, Abits, ScaleIndex;
        LONG Codes[16];
        int Vector;  // ADPCM codebook vector, or -1 for none
    };

    ProbeFrames() {
        CDtsEncoder* encoder = nullptr;
        if (CDtsEncoder::Create(16, &encoder) != STATUS_SUCCESS) {
            return;  // no header: the decoders refuse every frame
        }
        std::vector<int16_t> silence(DTS_FRAME_SAMPLES * DTS_INPUT_CHANNELS, 0);
        uint8_t burst[DTS_BURST_BYTES];
        encoder->EncodeFrame(silence.data(), burst);
        m_HeaderBits = encoder->HeaderBits();
        m_Header = FrameOf(burst);
        encoder->Free();
    }

    // Appends one frame coding Subbands (at most one per channel and band,
    // bands below 30) to Stream.
    void Frame(const std::vector<Subband>& Subbands, std::vector<uint8_t>& Stream) {
        const auto find = [&](int ch, int sb) -> const Subband* {
            for (const auto& s : Subbands) {
                if (s.Channel == ch && s.Band == ULONG(sb)) {
                    return &s;
                }
            }
            return nullptr;
        };
        m_Frame.assign(DTS_FRAME_BYTES, 0);
        m_Pos = 0;
        for (ULONG i = 0; i < m_HeaderBits; ++i) {
            Put((m_Header[i / 8] >> (7 - i % 8)) & 1u, 1);
        }
        Put(1, 2);
        Put(0, 3);
        for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (int sb = 0; sb < DTS_SUBBANDS; ++sb) {
                const Subband* s = find(ch, sb);
                Put(s != nullptr && s->Vector >= 0 ? 1 : 0, 1);
            }
        }
        for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (int sb = 0; sb < DTS_SUBBANDS; ++sb) {
                const Subband* s = find(ch, sb);
                if (s != nullptr && s->Vector >= 0) {
                    Put(ULONG(s->Vector), 12);
                }
            }
        }
        for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (int sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
                const Subband* s = find(ch, sb);
                Put(s != nullptr ? s->Abits : 0, 5);
            }
        }
        for (size_t i = 0; i < Subbands.size(); ++i) {
            Put(0, 2);  // TMODE of each coded subband
        }
        for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (int sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
                if (const Subband* s = find(ch, sb)) {
                    Put(s->ScaleIndex, 7);
                }
            }
            Put(0, 7);  // the two high-frequency subbands
            Put(0, 7);
        }
        for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            Put(0, 20);
        }
        for (int i = 0; i < DTS_LFE_SAMPLES + 1; ++i) {
            Put(0, 8);  // LFE samples and scale
        }
        for (int half = 0; half < 2; ++half) {
            for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
                for (int sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
                    if (const Subband* s = find(ch, sb)) {
                        PutCodes(s->Abits, s->Codes + 8 * half);
                    }
                }
            }
            Put(0xFFFF, 16);
        }
        Stream.insert(Stream.end(), m_Frame.begin(), m_Frame.end());
    }

    // Frames coding one subband of the left channel, the same 16 codes in
    // every frame.
    std::vector<uint8_t> Stream(ULONG Band, ULONG Abits, ULONG ScaleIndex, const LONG (&Codes)[16], int Frames) {
        Subband s = {1, Band, Abits, ScaleIndex, {}, -1};
        std::copy(Codes, Codes + 16, s.Codes);
        std::vector<uint8_t> stream;
        for (int f = 0; f < Frames; ++f) {
            Frame({s}, stream);
        }
        return stream;
    }

private:
    void PutCodes(ULONG Abits, const LONG* Codes) {
        if (Abits <= DTS_BLOCK_ABITS) {
            const LONG levels = g_DtsBlockLevels[Abits], h = (levels - 1) / 2;
            for (int block = 0; block < 2; ++block) {
                const LONG* v = Codes + 4 * block;
                Put(ULONG((((v[3] + h) * levels + (v[2] + h)) * levels + (v[1] + h)) * levels + (v[0] + h)),
                    g_DtsBlockBits[Abits]);
            }
        } else {
            for (int i = 0; i < 8; ++i) {
                Put(ULONG(Codes[i]) & ((1u << (Abits - 3)) - 1u), Abits - 3);
            }
        }
    }

    void Put(ULONG value, ULONG bits) {
        for (ULONG i = bits; i-- > 0; ++m_Pos) {
            if ((value >> i) & 1u) {
                m_Frame[m_Pos / 8] |= uint8_t(0x80u >> (m_Pos % 8));
            }
        }
    }

    ULONG m_HeaderBits = 0;
    std::vector<uint8_t> m_Header, m_Frame;
    size_t m_Pos = 0;
};

constexpr double kPi = 3.14159265358979323846;

// What a subband sample of band k becomes t samples (0-511) after its
// start in the synthesis, over the window tap: the subband's cosine after
// the synthesis fold, Y[i] - Y[31 - i] in the first half of each 64-sample
// segment and -(Y[i] + Y[31 - i]) in the second, with
// Y[i] = cos(pi (2i + 1)(2k + 1) / 128) and i = t mod 32.
inline double FoldedCosine(ULONG Band, int t) {
    const int i = t % 32;
    const double y = std::cos(kPi * (2 * i + 1) * (2 * Band + 1) / 128.0);
    const double mirror = std::cos(kPi * (63 - 2 * i) * (2 * Band + 1) / 128.0);
    return t % 64 < 32 ? y - mirror : -(y + mirror);
}

// The decoders' 512-tap synthesis window, measured through libavcodec's
// decoder. A lone code in the first sample of subband k comes out as the
// 512-sample response w[t] FoldedCosine(k, t). Each tap is the mean over
// the coded subbands whose folded cosine there is at least 0.5, scaled so
// that the largest tap, w[256], is its published 0.01788828894. Empty when
// a decode fails.
inline std::vector<double> MeasureSynthesisWindow() {
    constexpr int kTaps = 512;
    constexpr double kLargestTap = 0.01788828894;
    ProbeFrames writer;
    const LONG impulse[16] = {1000}, none[16] = {};
    std::vector<double> sum(kTaps, 0.0);
    std::vector<int> count(kTaps, 0);
    for (ULONG band = 0; band < DTS_CODED_SUBBANDS; ++band) {
        auto stream = writer.Stream(band, 20, 60, impulse, 1);
        const auto after = writer.Stream(band, 20, 60, none, 1);
        stream.insert(stream.end(), after.begin(), after.end());
        const auto decoded = DecodeAvcodec(stream);
        if (decoded.errors != 0 || decoded.pcm[0].size() < size_t(kTaps)) {
            return {};
        }
        for (int t = 0; t < kTaps; ++t) {
            const double f = FoldedCosine(band, t);
            if (std::fabs(f) >= 0.5) {
                sum[size_t(t)] += decoded.pcm[0][size_t(t)] / f;
                ++count[size_t(t)];
            }
        }
    }
    std::vector<double> window(kTaps);
    for (int t = 0; t < kTaps; ++t) {
        if (count[size_t(t)] == 0) {
            return {};
        }
        window[size_t(t)] = sum[size_t(t)] / count[size_t(t)];
    }
    const double scale = kLargestTap / window[256];
    for (double& w : window) {
        w *= scale;
    }
    return window;
}

struct Codebook {
    std::vector<std::array<LONG, DTS_PREDICTOR_ORDER>> Vectors;  // empty when a decode failed
    double WorstFraction = 0;   // the largest distance of a measured coefficient from its integer
    double WorstRecursion = 0;  // the largest miss of the later predicted samples, of the history sample
};

// The ADPCM codebook, measured through libavcodec's decoder. Each probe is
// three frames of one subband: the first codes only its last sample, H,
// so the predictor history is (0, 0, 0, H); the second predicts with the
// probed vector over zero residuals; the third is empty, so that each
// probe's output ends inside its own frames. The subband samples come
// back by least squares over the shared window's synthesis responses, and
// with c[i] weighting the sample i + 1 back, in units of 2^-13:
//   s0 = c0 H, s1 = c0 s0 + c1 H, s2 = c0 s1 + c1 s0 + c2 H, ... (/ 8192).
// The rest of the predicted samples check the recursion.
inline Codebook MeasureAdpcmCodebook() {
    constexpr ULONG kBand = 1, kAbits = 20, kScaleIndex = 110;
    constexpr LONG kHistory = 3000;  // about 2^20 in 24-bit units: rounding stays far below a coefficient step
    constexpr int kProbeSamples = 3 * kFrameSamples, kUnknowns = 32;
    const int decodedChannel[DTS_PRIMARY_CHANNELS] = {2, 0, 1, 4, 5};  // C, L, R, SL, SR
    const int probes = (DTS_CODEBOOK_VECTORS + DTS_PRIMARY_CHANNELS - 1) / DTS_PRIMARY_CHANNELS;
    Codebook out;

    ProbeFrames writer;
    std::vector<uint8_t> stream;
    for (int p = 0; p < probes; ++p) {
        std::vector<ProbeFrames::Subband> history, predicted;
        for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            ProbeFrames::Subband s = {ch, kBand, kAbits, kScaleIndex, {}, -1};
            s.Codes[15] = kHistory;
            history.push_back(s);
            s.Codes[15] = 0;
            s.Vector = (p * DTS_PRIMARY_CHANNELS + ch) % DTS_CODEBOOK_VECTORS;
            predicted.push_back(s);
        }
        writer.Frame(history, stream);
        writer.Frame(predicted, stream);
        writer.Frame({}, stream);
    }
    const auto decoded = DecodeAvcodec(stream);
    for (int ch : decodedChannel) {
        if (decoded.errors != 0 || decoded.pcm[size_t(ch)].size() < size_t(probes) * kProbeSamples) {
            return out;
        }
    }

    // Sample m of the probe (the history frame's 16, then the predicted
    // frame's) starts at output 32 m. The normal equations' matrix is the
    // same for every probe: factor it once (Cholesky).
    // Every sample has the same response, 32 samples later per sample.
    double impulse[NEO_PROTOTYPE_TAPS];
    for (int at = 0; at < NEO_PROTOTYPE_TAPS; ++at) {
        impulse[at] = g_NeoPrototype[at] * FoldedCosine(kBand, at);
    }
    const auto response = [&](int m, int t) {
        const int at = t - 32 * m;
        return at >= 0 && at < NEO_PROTOTYPE_TAPS ? impulse[at] : 0.0;
    };
    double l[kUnknowns][kUnknowns] = {};
    for (int i = 0; i < kUnknowns; ++i) {
        for (int j = 0; j <= i; ++j) {
            double g = 0;
            for (int t = 0; t < kProbeSamples; ++t) {
                g += response(i, t) * response(j, t);
            }
            for (int k = 0; k < j; ++k) {
                g -= l[i][k] * l[j][k];
            }
            l[i][j] = i == j ? std::sqrt(g) : g / l[j][j];
        }
    }

    out.Vectors.resize(DTS_CODEBOOK_VECTORS);
    for (int p = 0; p < probes; ++p) {
        for (int ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            const double* y = decoded.pcm[size_t(decodedChannel[ch])].data() + size_t(p) * kProbeSamples;
            double x[kUnknowns];
            for (int i = 0; i < kUnknowns; ++i) {
                double r = 0;
                for (int t = 32 * i; t < 32 * i + NEO_PROTOTYPE_TAPS; ++t) {
                    r += response(i, t) * y[t];
                }
                for (int k = 0; k < i; ++k) {
                    r -= l[i][k] * x[k];
                }
                x[i] = r / l[i][i];
            }
            for (int i = kUnknowns; i-- > 0;) {
                for (int k = i + 1; k < kUnknowns; ++k) {
                    x[i] -= l[k][i] * x[k];
                }
                x[i] /= l[i][i];
            }
            // The history, then the predicted samples, in units of H.
            const double h = x[15];
            double s[4 + 16] = {0, 0, 0, 1};
            for (int n = 0; n < 16; ++n) {
                s[4 + n] = x[16 + n] / h;
            }
            std::array<LONG, DTS_PREDICTOR_ORDER> c{};
            double found[DTS_PREDICTOR_ORDER];
            for (int i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
                double v = 8192.0 * s[4 + i];
                for (int k = 0; k < i; ++k) {
                    v -= found[k] * s[3 + i - k];
                }
                found[i] = v;  // s[3 - i] (= H) is the history sample c[i] reaches
                c[size_t(i)] = LONG(std::lround(v));
                out.WorstFraction = std::max(out.WorstFraction, std::fabs(v - double(c[size_t(i)])));
            }
            for (int n = 4; n < 16; ++n) {
                double predicted = 0;
                for (int i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
                    predicted += double(c[size_t(i)]) * s[3 + n - i] / 8192.0;
                }
                out.WorstRecursion = std::max(out.WorstRecursion, std::fabs(predicted - s[4 + n]));
            }
            out.Vectors[size_t((p * DTS_PRIMARY_CHANNELS + ch) % DTS_CODEBOOK_VECTORS)] = c;
        }
    }
    return out;
}

}  // namespace dtspeer
