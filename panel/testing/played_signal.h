// What the card played, as the test hooks or the host's --played-wav file
// give it, and two measures of a channel: a tone's level and the RMS.
#pragma once

#include <windows.h>

#include <win/machine.h>

#include "process_cpu.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

inline constexpr ULONG kMachinePlayedSignal = 8;

struct PlayedSignal {
    ULONG rate = 0;
    int channels = 0;
    int container = 0;
    std::vector<BYTE> bytes;
    // One channel's samples as 16-bit values.
    std::vector<int> Channel(int channel) const {
        std::vector<int> samples;
        const size_t frame = size_t(channels) * size_t(container);
        for (size_t at = size_t(channel) * size_t(container); at + size_t(container) <= bytes.size(); at += frame) {
            if (container == 2) {
                SHORT s;
                std::memcpy(&s, bytes.data() + at, 2);
                samples.push_back(s);
            } else {
                LONG s;
                std::memcpy(&s, bytes.data() + at, 4);
                samples.push_back(int(s >> 16));
            }
        }
        return samples;
    }
};

// What DMA channel 0 played since the last take, in its latest format: a
// channel that played on in another format keeps each format's signal, and
// what came before the latest is taken and let go.
inline PlayedSignal TakePlayed() {
    constexpr ULONG kPlayedFollowed = 4;
    std::vector<BYTE> data;
    PlayedSignal played;
    ULONG flags = 0;
    do {
        EXPECT_EQ(win::MachineRequestForTest(kMachinePlayedSignal, 0, 0, &data), 0);
        flags = 0;
        if (data.size() >= 12) {
            std::memcpy(&flags, data.data() + 8, 4);
        }
    } while (flags & kPlayedFollowed);
    if (data.size() < 12) {
        return played;
    }
    ULONG rate = 0;
    USHORT channels = 0;
    USHORT container = 0;
    std::memcpy(&rate, data.data(), 4);
    std::memcpy(&channels, data.data() + 4, 2);
    std::memcpy(&container, data.data() + 6, 2);
    played.rate = rate;
    played.channels = channels;
    played.container = container;
    played.bytes.assign(data.begin() + 12, data.end());
    return played;
}

// What the host's --played-wav file holds so far (its header follows every
// write); empty when it cannot be read.
inline PlayedSignal ReadPlayedWav(const std::string& path) {
    PlayedSignal played;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
    if (file == INVALID_HANDLE_VALUE) {
        return played;
    }
    std::vector<BYTE> image(GetFileSize(file, nullptr));
    DWORD read = 0;
    ReadFile(file, image.data(), DWORD(image.size()), &read, nullptr);
    CloseHandle(file);
    image.resize(read);
    auto word = [&](size_t at, size_t bytes) {
        DWORD value = 0;
        std::memcpy(&value, image.data() + at, bytes);
        return value;
    };
    for (size_t at = 12; at + 8 <= image.size();) {
        const DWORD size = word(at + 4, 4);
        if (std::memcmp(image.data() + at, "fmt ", 4) == 0 && at + 24 <= image.size()) {
            played.channels = int(word(at + 10, 2));
            played.rate = word(at + 12, 4);
            played.container = int(word(at + 22, 2)) / 8;
        } else if (std::memcmp(image.data() + at, "data", 4) == 0) {
            const size_t frame = size_t(played.channels) * size_t(played.container);
            size_t bytes = std::min<size_t>(size, image.size() - at - 8);
            bytes = frame == 0 ? 0 : bytes / frame * frame;
            played.bytes.assign(image.begin() + ptrdiff_t(at + 8), image.begin() + ptrdiff_t(at + 8 + bytes));
            break;
        }
        at += 8 + size + (size & 1);
    }
    return played;
}

// Moves a stepped card host's clock on by `us` microseconds; the host's
// status.
inline LONG AdvanceClock(ULONG us) {
    constexpr ULONG kMachineClockAdvance = 34;
    return win::MachineRequestForTest(kMachineClockAdvance, us, 0);
}

// Where a channel first rises well above the floor; its length when it
// never does.
inline size_t FirstSound(const std::vector<int>& samples) {
    return size_t(std::find_if(samples.begin(), samples.end(), [](int s) { return std::abs(s) > 16; }) -
                  samples.begin());
}

// How far a channel runs up to its last sample well above the floor; 0
// when none is.
inline size_t LastSound(const std::vector<int>& samples) {
    const auto last = std::find_if(samples.rbegin(), samples.rend(), [](int s) { return std::abs(s) > 16; });
    return static_cast<size_t>(samples.rend() - last);
}

inline double Rms(const std::vector<int>& samples) {
    double sum = 0;
    for (int s : samples) {
        sum += double(s) * s;
    }
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

// A clip judged on the channel at `slot` against a model of what the card
// plays of it: from the channel's first non-zero sample on, exactly the
// model's samples from its first sound to its last, then silence; every
// other channel silent.
inline void ExpectModelOnItsChannelOnly(const PlayedSignal& played, int slot, const std::vector<int>& model) {
    const auto sounds = [](int s) { return s != 0; };
    const std::vector<int> own = played.Channel(slot);
    const size_t first = size_t(std::find_if(own.begin(), own.end(), sounds) - own.begin());
    ASSERT_LT(first, own.size()) << "the clip played";
    const size_t modelFirst = size_t(std::find_if(model.begin(), model.end(), sounds) - model.begin());
    ASSERT_LT(modelFirst, model.size()) << "the model sounds";
    const size_t modelEnd = size_t(std::find_if(model.rbegin(), model.rend(), sounds).base() - model.begin());
    const size_t length = modelEnd - modelFirst;
    ASSERT_GE(own.size() - first, length) << "the whole clip played";
    const auto differ = std::mismatch(model.begin() + ptrdiff_t(modelFirst), model.begin() + ptrdiff_t(modelEnd),
                                      own.begin() + ptrdiff_t(first));
    EXPECT_EQ(size_t(differ.first - model.begin()) - modelFirst, length)
        << "the clip differs from the model first there: " << *differ.second << " for " << *differ.first;
    EXPECT_EQ(Rms(std::vector<int>(own.begin() + ptrdiff_t(first + length), own.end())), 0.0)
        << "silence after the clip";
    for (int other = 0; other < played.channels; ++other) {
        if (other != slot) {
            EXPECT_EQ(Rms(played.Channel(other)), 0.0) << "channel " << other;
        }
    }
}

// The amplitude of `pitch` Hz in a run of samples, by Goertzel's recurrence.
inline double GoertzelLevel(const int* samples, size_t count, double pitch, double rate) {
    const double w = 2.0 * 3.14159265358979323846 * pitch / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = double(samples[i]) + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    return count == 0 ? 0.0 : 2.0 * std::sqrt(power) / double(count);
}

// The strongest amplitude of `pitch` Hz in a channel over its 100 ms blocks
// (the whole channel when shorter). Block by block, a card starved on the
// wall clock, which skips or repeats a stretch and so jumps the tone's phase,
// still shows its tone: over the whole recording the parts before and after
// a jump cancel. At 100 ms another speaker's tone, 125 Hz away, stays below
// a fortieth of its amplitude.
inline double ToneLevel(const std::vector<int>& samples, double pitch, double rate) {
    const size_t block = std::min(samples.size(), static_cast<size_t>(rate / 10.0));
    double level = 0.0;
    for (size_t start = 0; block > 0 && start + block <= samples.size(); start += block) {
        level = std::max(level, GoertzelLevel(samples.data() + start, block, pitch, rate));
    }
    return level;
}

// What DMA channel 0 plays from here on, taken once it holds at least
// `seconds` of sound: a wait on the card playing, however slowly a loaded
// machine runs it.
inline PlayedSignal TakePlayedFor(double seconds) {
    TakePlayed();
    PlayedSignal all;
    testwait::WaitUntil([&] {
        const PlayedSignal more = TakePlayed();
        if (more.channels != all.channels || more.container != all.container) {
            all = more;
        } else {
            all.bytes.insert(all.bytes.end(), more.bytes.begin(), more.bytes.end());
        }
        const size_t frame = size_t(all.channels) * size_t(all.container);
        return frame != 0 && all.rate != 0 && double(all.bytes.size() / frame) >= seconds * all.rate;
    });
    return all;
}

// Waits until the channel of what DMA channel 0 plays sounds the tone, in
// 50 ms of sound; false when the case's watchdog comes first.
inline bool HearTone(int channel, double pitch) {
    return testwait::WaitUntil([&] {
        const PlayedSignal played = TakePlayedFor(0.05);
        return ToneLevel(played.Channel(channel), pitch, played.rate) >= 1000.0;
    });
}
