// burstcheck: checks a stream of IEC 61937 data bursts carried as 16-bit
// little-endian stereo: the Pa/Pb sync, the data type and payload length in
// Pc/Pd, the repetition period of the type, the coded payload's own sync and
// zero stuffing up to the next burst. Silence between bursts is a gap;
// the stream is cut at the last whole burst.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace burstcheck {

constexpr uint16_t kPa = 0xF872;
constexpr uint16_t kPb = 0x4E1F;

struct Burst {
    size_t offset;        // of Pa, in bytes
    uint16_t dataType;    // Pc bits 0-4
    uint16_t lengthBits;  // Pd
};

struct Report {
    std::vector<Burst> bursts;
    size_t leadingBytes = 0;  // before the first burst; all zero when sound
    size_t checkedBytes = 0;  // up to the end of the last whole burst
    size_t gaps = 0;          // silences longer than a period between bursts
    std::vector<std::string> errors;
};

// Bytes from one burst's Pa to the next for a data type; 0 for a type the
// checker does not know.
size_t PeriodBytes(uint16_t dataType);

// Where a take of the stream begins. From silence, only zeros may stand
// before the first burst. A take made while bursts flow begins anywhere in
// one: what stands before the first Pa/Pb is the tail of a burst taken
// earlier, and is not checked.
enum class TakeStart { Silence, MidStream };

Report Check(const uint8_t* data, size_t size, TakeStart start = TakeStart::Silence);

}  // namespace burstcheck
