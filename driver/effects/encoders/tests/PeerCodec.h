// libavcodec's coders as the encoder tests' peers: its encoders take whole
// frames of 5.1 material and give the stream of packets; its decoders give
// planar float frames back.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <stdint.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace peercodec {

// Encodes whole frames of `input` with libavcodec's encoder `name` at
// `bitRate`, 5.1, in the encoder's first sample format; IndexOf gives the
// input channel of each libavcodec channel. Frames are the encoder's own
// size, else `frameSamples`. Empty when the encoder is missing or refuses.
template <typename ChannelIndex>
std::vector<uint8_t> Encode(const char* name, int64_t bitRate, int frameSamples,
                            const std::vector<std::vector<double>>& input, ChannelIndex IndexOf) {
    std::vector<uint8_t> stream;
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        return stream;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 48000;
    context->bit_rate = bitRate;
    context->sample_fmt = codec->sample_fmts[0];
    context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    av_channel_layout_from_mask(&context->ch_layout, AV_CH_LAYOUT_5POINT1);
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return stream;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            stream.insert(stream.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    const int samples = context->frame_size > 0 ? context->frame_size : frameSamples;
    const bool planar = av_sample_fmt_is_planar(context->sample_fmt) != 0;
    for (size_t f = 0; (f + 1) * size_t(samples) <= input[0].size(); ++f) {
        frame->nb_samples = samples;
        frame->format = context->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        av_frame_get_buffer(frame, 0);
        for (int plane = 0; plane < 6; ++plane) {
            const AVChannel channel = av_channel_layout_channel_from_index(&context->ch_layout, unsigned(plane));
            const double* from = input[size_t(IndexOf(channel))].data() + f * size_t(samples);
            for (int n = 0; n < samples; ++n) {
                const double v = std::clamp(from[n], -1.0, 1.0);
                // Planar formats hold a plane a channel, the others
                // interleave the channels in the first.
                const size_t at = planar ? size_t(n) : size_t(n) * 6 + size_t(plane);
                uint8_t* data = frame->extended_data[planar ? plane : 0];
                switch (context->sample_fmt) {
                case AV_SAMPLE_FMT_FLTP:
                    reinterpret_cast<float*>(data)[at] = float(v);
                    break;
                case AV_SAMPLE_FMT_S32P:
                case AV_SAMPLE_FMT_S32:
                    reinterpret_cast<int32_t*>(data)[at] =
                        int32_t(std::clamp(std::llround(v * 2147483648.0), -2147483648LL, 2147483647LL));
                    break;
                default:  // AV_SAMPLE_FMT_S16P
                    reinterpret_cast<int16_t*>(data)[at] =
                        int16_t(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
                    break;
                }
            }
        }
        frame->pts = int64_t(f) * samples;
        if (avcodec_send_frame(context, frame) < 0) {
            stream.clear();
            break;
        }
        av_frame_unref(frame);
        drain();
    }
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return stream;
}

// Takes every frame the decoder has ready, each channel appended to the
// `pcm` channel IndexOf gives it, and notes the frames' layout and rate.
// Returns how many channels it could not place and decoder errors it saw.
template <typename ChannelIndex>
int ReceiveFrames(AVCodecContext* context, AVFrame* frame, ChannelIndex IndexOf, std::vector<std::vector<double>>& pcm,
                  std::string& layout, int& rate) {
    int errors = 0;
    int status;
    while ((status = avcodec_receive_frame(context, frame)) == 0) {
        char name[64] = "";
        av_channel_layout_describe(&frame->ch_layout, name, sizeof(name));
        layout = name;
        rate = frame->sample_rate;
        for (int plane = 0; plane < frame->ch_layout.nb_channels; ++plane) {
            const int index = IndexOf(av_channel_layout_channel_from_index(&frame->ch_layout, unsigned(plane)));
            if (index < 0 || frame->format != AV_SAMPLE_FMT_FLTP) {
                ++errors;
                continue;
            }
            const auto* samples = reinterpret_cast<const float*>(frame->extended_data[plane]);
            pcm[size_t(index)].insert(pcm[size_t(index)].end(), samples, samples + frame->nb_samples);
        }
        av_frame_unref(frame);
    }
    if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
        ++errors;
    }
    return errors;
}

}  // namespace peercodec
