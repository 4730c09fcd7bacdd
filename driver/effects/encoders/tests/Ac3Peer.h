// The AC-3 coders the encoder is measured against: libavcodec's encoders
// ("ac3", "ac3_fixed") and decoder, and liba52's decoder, over streams of
// whole frames; and the per-channel SNR of a decoded signal, aligned to its
// input and measured below 16 kHz.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <stdint.h>
#include <a52dec/a52.h>
}

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "PeerCodec.h"

namespace ac3peer {

constexpr int kFrameBytes = 2560;  // 640 kbit/s at 48 kHz
constexpr int kFrameSamples = 1536;

using Channels = std::vector<std::vector<double>>;  // L, C, R, Ls, Rs, LFE

// The encoder's channel index of a libavcodec channel, or -1.
inline int IndexOf(AVChannel channel) {
    switch (channel) {
    case AV_CHAN_FRONT_LEFT:
        return 0;
    case AV_CHAN_FRONT_CENTER:
        return 1;
    case AV_CHAN_FRONT_RIGHT:
        return 2;
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_BACK_LEFT:
        return 3;
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_BACK_RIGHT:
        return 4;
    case AV_CHAN_LOW_FREQUENCY:
        return 5;
    default:
        return -1;
    }
}

// Encodes whole frames of `input` with libavcodec's encoder `name` at
// 640 kbit/s, 3/2 with LFE. Empty when the encoder is missing or refuses.
inline std::vector<uint8_t> Encode(const char* name, const Channels& input) {
    return peercodec::Encode(name, 640000, kFrameSamples, input, IndexOf);
}

struct Decoded {
    Channels pcm = Channels(6);
    int frames = 0;
    int errors = 0;  // frames the decoder refused (CRC or syntax)
    std::string layout;
    int rate = 0;
};

// Decodes 2560-byte frames with libavcodec's AC-3 decoder, checking both
// CRCs and failing on any error in a frame.
inline Decoded DecodeAvcodec(const uint8_t* stream, size_t bytes) {
    Decoded out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        out.errors = -1;
        return out;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (size_t at = 0; at + kFrameBytes <= bytes; at += kFrameBytes) {
        av_new_packet(packet, kFrameBytes);
        std::memcpy(packet->data, stream + at, kFrameBytes);
        ++out.frames;
        if (avcodec_send_packet(context, packet) < 0) {
            ++out.errors;
        }
        av_packet_unref(packet);
        out.errors += peercodec::ReceiveFrames(context, frame, IndexOf, out.pcm, out.layout, out.rate);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

// Decodes the frames with liba52 as 3/2 with LFE; a frame whose sync
// information, header or any block fails counts as an error.
inline Decoded DecodeA52(const uint8_t* stream, size_t bytes) {
    Decoded out;
    a52_state_t* state = a52_init(0);
    a52_dynrng(state, nullptr, nullptr);  // the stream's levels as coded
    for (size_t at = 0; at + kFrameBytes <= bytes; at += kFrameBytes) {
        std::vector<uint8_t> buffer(stream + at, stream + at + kFrameBytes);
        ++out.frames;
        int flags = 0, rate = 0, bitrate = 0;
        if (a52_syncinfo(buffer.data(), &flags, &rate, &bitrate) != kFrameBytes || rate != 48000 || bitrate != 640000 ||
            flags != (A52_3F2R | A52_LFE)) {
            ++out.errors;
            continue;
        }
        sample_t level = 1;
        if (a52_frame(state, buffer.data(), &flags, &level, 0) != 0) {
            ++out.errors;
            continue;
        }
        // Output order with LFE: LFE, then L, C, R, Ls, Rs; 256 samples each.
        for (int block = 0; block < 6; ++block) {
            if (a52_block(state) != 0) {
                ++out.errors;
                break;
            }
            const sample_t* samples = a52_samples(state);
            const int order[6] = {5, 0, 1, 2, 3, 4};
            for (int plane = 0; plane < 6; ++plane) {
                auto& channel = out.pcm[size_t(order[plane])];
                channel.insert(channel.end(), samples + plane * 256, samples + (plane + 1) * 256);
            }
        }
    }
    a52_free(state);
    return out;
}

// Mean power in dB of `count` samples of `v` from `from` on.
inline double LevelDb(const std::vector<double>& v, size_t from, size_t count) {
    double sum = 1e-300;
    for (size_t n = from; n < from + count && n < v.size(); ++n) {
        sum += v[n] * v[n];
    }
    return 10.0 * std::log10(sum / double(count));
}

// The delay (0..3072 samples) at which `decoded` best matches `input`.
inline size_t Delay(const std::vector<double>& input, const std::vector<double>& decoded) {
    size_t best = 0;
    double bestScore = -1.0;
    for (size_t d = 0; d <= 3072; ++d) {
        double dot = 0.0, energy = 1e-30;
        for (size_t n = 4096; n < 4096 + 8192 && n + d < decoded.size(); ++n) {
            dot += input[n] * decoded[n + d];
            energy += decoded[n + d] * decoded[n + d];
        }
        const double score = dot * std::fabs(dot) / energy;
        if (score > bestScore) {
            bestScore = score;
            best = d;
        }
    }
    return best;
}

// SNR in dB of `decoded` against `input` delayed by `delay`, over 32768
// samples from 'from' with a Hann window, counting bins up to 16 kHz only;
// the decoded signal's level is fitted first (a coder may scale its input).
inline double SnrDb(const std::vector<double>& input, const std::vector<double>& decoded, size_t delay,
                    size_t from = 4608) {
    constexpr int kN = 32768;
    if (decoded.size() < from + delay + kN || input.size() < from + kN) {
        return -1000.0;
    }
    std::vector<double> x(kN), y(kN);
    std::vector<std::complex<double>> X(kN / 2 + 1), Y(kN / 2 + 1);
    for (int n = 0; n < kN; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (n + 0.5) / kN);
        x[size_t(n)] = w * input[from + size_t(n)];
        y[size_t(n)] = w * decoded[from + delay + size_t(n)];
    }
    for (auto [in, out] : {std::pair{&x, &X}, std::pair{&y, &Y}}) {
        fftw_plan plan =
            fftw_plan_dft_r2c_1d(kN, in->data(), reinterpret_cast<fftw_complex*>(out->data()), FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
    }
    const int top = int(16000.0 * kN / 48000.0);
    std::complex<double> cross = 0.0;
    double power = 1e-300;
    for (int k = 0; k <= top; ++k) {
        cross += std::conj(X[size_t(k)]) * Y[size_t(k)];
        power += std::norm(X[size_t(k)]);
    }
    const double gain = cross.real() / power;
    double signal = 0.0, noise = 1e-300;
    for (int k = 0; k <= top; ++k) {
        signal += std::norm(gain * X[size_t(k)]);
        noise += std::norm(Y[size_t(k)] - gain * X[size_t(k)]);
    }
    return 10.0 * std::log10(signal / noise);
}

}  // namespace ac3peer
