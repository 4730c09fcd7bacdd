// A rate converter with its output ring, and a reader that collects what the
// converter writes into the ring.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "FxStage.h"

inline FX_WAVE_FORMAT PcmFormat(ULONG rate, USHORT bits) {
    const USHORT align = USHORT(2 * bits / 8);
    return FX_WAVE_FORMAT{1, 2, rate, rate * align, align, bits};
}

class ConverterHarness {
public:
    ConverterHarness(ULONG inRate, USHORT inBits, ULONG outRate, USHORT outBits, ULONG ringFrames)
        : inFormat_(PcmFormat(inRate, inBits)), ring_(ringFrames * 2 * (outBits / 8), 0xEE) {
        descriptor_.Buffer = ring_.data();
        descriptor_.Size = LONG(ring_.size());
        descriptor_.WritePos = 0;
        descriptor_.Format = PcmFormat(outRate, outBits);
        EXPECT_EQ(STATUS_SUCCESS, CreateSampleRateConverter(&stage_, nullptr));
    }
    ~ConverterHarness() {
        if (stage_ != nullptr)
            stage_->Release();
    }

    NTSTATUS Configure() {
        SRC_FORMAT_RECORD record = {&descriptor_, inFormat_};
        return stage_->SetFormat(&record, sizeof(record));
    }

    // Converts interleaved input and returns the interleaved output samples
    // (as integers of the ring's depth) written by this call.
    template <typename Sample>
    std::vector<LONG> Convert(const std::vector<Sample>& input) {
        EXPECT_EQ(STATUS_SUCCESS, stage_->Process(const_cast<Sample*>(input.data()), ULONG(input.size() / 2)));
        return Collect();
    }

    std::vector<LONG> Collect() {
        std::vector<LONG> out;
        const ULONG bytes = descriptor_.Format.wBitsPerSample / 8;
        while (readPos_ != ULONG(descriptor_.WritePos)) {
            const UCHAR* p = ring_.data() + readPos_;
            LONG v = 0;
            if (bytes == 2) {
                SHORT s;
                std::memcpy(&s, p, 2);
                v = s;
            } else if (bytes == 3) {
                v = LONG(ULONG(p[0]) << 8 | ULONG(p[1]) << 16 | ULONG(p[2]) << 24) >> 8;
            } else {
                std::memcpy(&v, p, 4);
            }
            out.push_back(v);
            readPos_ = (readPos_ + bytes) % ring_.size();
        }
        return out;
    }

    PFXSTAGE Stage() { return stage_; }
    SRC_OUTPUT_RING& Descriptor() { return descriptor_; }
    std::vector<UCHAR>& Ring() { return ring_; }

private:
    FX_WAVE_FORMAT inFormat_;
    std::vector<UCHAR> ring_;
    SRC_OUTPUT_RING descriptor_ = {};
    PFXSTAGE stage_ = nullptr;
    ULONG readPos_ = 0;
};
