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

}  // namespace dtspeer
