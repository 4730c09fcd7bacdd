// What the card-host tests share: cardctl runs and the filters it lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "native_wait.h"

using testwait::WaitUntil;

// cardctl's output without its line feed; fails the test on an error.
inline std::string RunCardctl(const CHostProcess& host, const std::string& arguments) {
    std::string out;
    EXPECT_EQ(host.Cardctl(arguments, &out), 0) << arguments << ": " << out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The first render pin of the card's wave filter that plays `source`
// through cardctl, or -1; `out` gets cardctl's last output.
inline int PlayingPin(const CHostProcess& host, const std::string& wave, const std::string& source,
                      std::string* out = nullptr) {
    std::string local;
    std::string* text = out != nullptr ? out : &local;
    for (int pin = 0; pin < 4; ++pin) {
        if (host.Cardctl("play '" + wave + "' " + std::to_string(pin) + " " + source, text) == 0) {
            return pin;
        }
    }
    return -1;
}

// The path of the filter that `cardctl list LISTING` shows ending in `suffix`
// ("\\aa_topology"); empty, and a failure, when it shows none.
inline std::string FilterPath(const CHostProcess& host, const std::string& listing, const std::string& suffix) {
    std::string out;
    EXPECT_EQ(host.Cardctl("list " + listing, &out), 0) << out;
    std::istringstream lines(out);
    std::string category, path, instance;
    while (lines >> category >> path >> instance) {
        if (path.ends_with(suffix)) {
            return path;
        }
    }
    ADD_FAILURE() << "no filter ending in " << suffix << " in:\n" << out;
    return {};
}

// KSDATAFORMAT_WAVEFORMATEX: an audio format whose sub-format is the
// WAVEFORMATEX tag's GUID ({TAG-0000-0010-8000-00AA00389B71}).
inline std::vector<uint8_t> WaveFormat(uint16_t tag, uint32_t rate, uint16_t channels, uint16_t bits) {
    std::vector<uint8_t> format(82);
    const uint32_t header[4] = {82, 0, 0, 0};
    std::memcpy(format.data(), header, sizeof(header));
    const uint8_t audio[16] = {0x61, 0x75, 0x64, 0x73, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    uint8_t sub[16] = {0, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    std::memcpy(sub, &tag, 2);
    const uint8_t waveformatex[16] = {0x81, 0x9F, 0x58, 0x05, 0x56, 0xC3, 0xCE, 0x11,
                                      0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A};
    std::memcpy(format.data() + 16, audio, 16);
    std::memcpy(format.data() + 32, sub, 16);
    std::memcpy(format.data() + 48, waveformatex, 16);
    const uint16_t align = uint16_t(channels * bits / 8), extra = 0;
    const uint32_t bytesPerSecond = rate * align;
    uint8_t* wave = format.data() + 64;
    std::memcpy(wave, &tag, 2);
    std::memcpy(wave + 2, &channels, 2);
    std::memcpy(wave + 4, &rate, 4);
    std::memcpy(wave + 8, &bytesPerSecond, 4);
    std::memcpy(wave + 12, &align, 2);
    std::memcpy(wave + 14, &bits, 2);
    std::memcpy(wave + 16, &extra, 2);
    return format;
}

// The handle of the filter whose interface path ends in `suffix`
// ("\\ab_wave") opened by `client`; 0, and a failure, when there is none.
inline uint64_t OpenFilter(cardhost::Client& client, const std::string& suffix) {
    std::vector<cardhost::InterfaceInfo> interfaces;
    EXPECT_EQ(client.Enumerate({}, &interfaces), 0);
    for (const auto& item : interfaces) {
        if (item.path.ends_with(suffix)) {
            uint64_t filter = 0;
            EXPECT_EQ(client.Open(item.path, &filter), 0) << item.path;
            return filter;
        }
    }
    ADD_FAILURE() << "no filter ending in " << suffix;
    return 0;
}

// A KS property request on `handle` (IOCTL_KS_PROPERTY): KSPROPERTY, then
// `instance`'s words (a pin's KSP_PIN: the pin and 0). `value` goes in as the
// buffer and comes back with what the driver returned.
inline int32_t KsProperty(cardhost::Client& client, uint64_t handle, const std::string& set, uint32_t id,
                          uint32_t flags, std::vector<uint8_t>* value, const std::vector<uint32_t>& instance = {}) {
    cardhost::Guid guid{};
    EXPECT_TRUE(cardhost::ParseGuid(set, &guid)) << set;
    std::vector<uint8_t> request(24 + 4 * instance.size());
    std::memcpy(request.data(), guid.data(), guid.size());
    const uint32_t fields[2] = {id, flags};
    std::memcpy(request.data() + 16, fields, sizeof(fields));
    if (!instance.empty()) {
        std::memcpy(request.data() + 24, instance.data(), 4 * instance.size());
    }
    uint32_t information = 0;
    const int32_t status = client.DeviceControl(handle, 0x002F0003, request, value, &information);
    if (status == 0 && information < value->size()) {
        value->resize(information);
    }
    return status;
}

// Moves a stepped host's clock on by `ms` milliseconds.
inline void AdvanceMs(cardhost::Client& client, uint32_t ms) {
    EXPECT_EQ(client.AdvanceClock(ms * 1000), 0) << "the host's clock is not stepped";
}

// Moves a stepped host's clock on 20 ms at a time until render pin `pin` of
// a session has played `bytes` (10 s of machine time at most), then `afterMs`
// more: what the card still holds plays out.
inline void PlayOut(cardhost::Client& client, uint64_t pin, uint64_t bytes, uint32_t afterMs) {
    cardhost::PinStatusReply status{};
    for (int step = 0; step < 500; ++step) {
        AdvanceMs(client, 20);
        ASSERT_EQ(client.PinStatus(pin, &status), 0);
        if (status.position >= bytes) {
            break;
        }
    }
    EXPECT_GE(status.position, bytes) << "the pin did not play its data";
    AdvanceMs(client, afterMs);
}

// Prints a digest of what a run played (FNV-1a), so runs can be compared.
inline uint64_t PrintDigest(const char* what, const void* data, size_t bytes) {
    uint64_t digest = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < bytes; ++i) {
        digest = (digest ^ static_cast<const uint8_t*>(data)[i]) * 0x100000001B3ull;
    }
    std::printf("%s: %zu bytes, digest %016llx\n", what, bytes, static_cast<unsigned long long>(digest));
    return digest;
}

// The same on a topology node's channel (KSNODEPROPERTY_AUDIO_CHANNEL).
inline int32_t NodeProperty(cardhost::Client& client, uint64_t handle, const std::string& set, uint32_t id,
                            uint32_t flags, std::vector<uint8_t>* value, uint32_t node, uint32_t channel) {
    return KsProperty(client, handle, set, id, flags | 0x10000000u, value, {node, 0, channel, 0});
}
