// The burst checker on made-up streams: sound AC-3 and DTS bursts pass, and
// each fault of sync, type, length, period, payload sync, stuffing or
// leading data is named.
#include <gtest/gtest.h>

#include <functional>

#include "burstcheck.h"

namespace {

void Put(std::vector<uint8_t>& s, size_t at, uint16_t word) {
    s[at] = uint8_t(word);
    s[at + 1] = uint8_t(word >> 8);
}

// 'lead' zero bytes, then 'count' bursts of the type, each with a payload of
// 'bits' that starts with the type's frame sync, then 'tail' bytes of the
// next burst.
std::vector<uint8_t> Stream(uint16_t type, uint16_t bits, int count, size_t lead = 0, size_t tail = 0) {
    const size_t period = burstcheck::PeriodBytes(type);
    std::vector<uint8_t> s(lead + period * count + tail, 0);
    for (int b = 0; b <= count; ++b) {
        const size_t at = lead + period * b;
        if (at + 8 > s.size()) {
            break;
        }
        Put(s, at, burstcheck::kPa);
        Put(s, at + 2, burstcheck::kPb);
        Put(s, at + 4, type);
        Put(s, at + 6, bits);
        if (at + 8 + bits / 8 > s.size()) {
            break;
        }
        for (size_t i = 0; i < bits / 8; ++i) {
            s[at + 8 + i] = uint8_t(i * 31 + 7);
        }
        if (type == 1) {
            Put(s, at + 8, 0x0B77);
        } else {
            Put(s, at + 8, 0x7FFE);
            Put(s, at + 10, 0x8001);
        }
    }
    return s;
}

TEST(BurstCheck, SoundStreamsPassAndStopAtTheLastWholeBurst) {
    struct Case {
        uint16_t type, bits;
        size_t lead, tail;
    } cases[] = {{1, 20480, 6144, 0}, {1, 20480, 0, 100}, {11, 16248, 2048, 2047}, {11, 16248, 0, 0}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> s = Stream(c.type, c.bits, 3, c.lead, c.tail);
        const burstcheck::Report r = burstcheck::Check(s.data(), s.size());
        EXPECT_TRUE(r.errors.empty()) << c.type << ": " << (r.errors.empty() ? "" : r.errors[0]);
        ASSERT_EQ(r.bursts.size(), 3u);
        EXPECT_EQ(r.bursts[1].dataType, c.type);
        EXPECT_EQ(r.bursts[1].lengthBits, c.bits);
        EXPECT_EQ(r.leadingBytes, c.lead);
        EXPECT_EQ(r.checkedBytes, c.lead + 3 * burstcheck::PeriodBytes(c.type));
    }
}

TEST(BurstCheck, EachFaultIsNamed) {
    struct Case {
        const char* fault;
        std::function<void(std::vector<uint8_t>&)> make;
        const char* error;
    } cases[] = {
        {"Pb", [](auto& s) { Put(s, 6144 + 2, 0x4E1E); }, "no Pa/Pb"},
        {"early burst", [](auto& s) { s.erase(s.begin() + 6000, s.begin() + 6004); }, "stuffing"},
        {"data in place of a burst", [](auto& s) { Put(s, 6144, 0x1234); }, "no Pa/Pb"},
        {"type", [](auto& s) { Put(s, 4, 7); }, "unknown data type"},
        {"length", [](auto& s) { Put(s, 6, 6144 * 8); }, "does not fit"},
        {"payload sync", [](auto& s) { Put(s, 6144 + 8, 0x770B); }, "frame sync"},
        {"stuffing", [](auto& s) { s[6143] = 1; }, "stuffing"},
        {"leading data",
         [](auto& s) {
             s.insert(s.begin(), {0, 0, 1, 0});
         },
         "before the first burst"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> s = Stream(1, 20480, 3);
        c.make(s);
        const burstcheck::Report r = burstcheck::Check(s.data(), s.size());
        ASSERT_FALSE(r.errors.empty()) << c.fault;
        EXPECT_NE(r.errors[0].find(c.error), std::string::npos) << c.fault << ": " << r.errors[0];
    }
    // Silence between bursts and after the last one is no fault.
    std::vector<uint8_t> paused = Stream(1, 20480, 3);
    paused.insert(paused.begin() + 6144, 4000, 0);
    paused.insert(paused.end(), 9000, 0);
    const burstcheck::Report r = burstcheck::Check(paused.data(), paused.size());
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.bursts.size(), 3u);
    EXPECT_EQ(r.gaps, 1u);
    // A take made while bursts flow may begin with another burst's tail;
    // from there on every check holds.
    std::vector<uint8_t> taken = Stream(1, 20480, 3);
    taken.insert(taken.begin(), {0, 0, 0x77, 0x0B, 1, 2, 0, 0});
    const burstcheck::Report mid = burstcheck::Check(taken.data(), taken.size(), burstcheck::TakeStart::MidStream);
    EXPECT_TRUE(mid.errors.empty()) << mid.errors.at(0);
    EXPECT_EQ(mid.bursts.size(), 3u);
    EXPECT_EQ(mid.leadingBytes, 8u);
    taken[8 + 6143] = 1;
    EXPECT_NE(
        burstcheck::Check(taken.data(), taken.size(), burstcheck::TakeStart::MidStream).errors.at(0).find("stuffing"),
        std::string::npos);
    const std::vector<uint8_t> silence(20000, 0);
    EXPECT_EQ(burstcheck::Check(silence.data(), silence.size()).errors.at(0), "no burst");
}

}  // namespace
