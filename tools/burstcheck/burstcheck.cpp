// The burst checks, and the command line: burstcheck FILE [--type N]
// reads raw 16-bit stereo or a WAV file's data and prints what it found.
#include "burstcheck.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace burstcheck {

namespace {

uint16_t Word(const uint8_t* data, size_t offset) {
    return uint16_t(data[offset] | data[offset + 1] << 8);
}

std::string At(size_t offset, const std::string& what) {
    return "at byte " + std::to_string(offset) + ": " + what;
}

// The coded frame's own sync as it leads the payload, in 16-bit words.
bool PayloadSyncOk(const uint8_t* payload, uint16_t dataType) {
    switch (dataType) {
    case 1:  // AC-3
        return Word(payload, 0) == 0x0B77;
    case 11:  // DTS type I, II, III
    case 12:
    case 13:
        return Word(payload, 0) == 0x7FFE && Word(payload, 2) == 0x8001;
    default:
        return false;
    }
}

}  // namespace

size_t PeriodBytes(uint16_t dataType) {
    switch (dataType) {
    case 1:
        return 1536 * 4;
    case 11:
        return 512 * 4;
    case 12:
        return 1024 * 4;
    case 13:
        return 2048 * 4;
    default:
        return 0;
    }
}

Report Check(const uint8_t* data, size_t size, TakeStart start) {
    Report report;
    size_t offset = 0;
    while (offset + 4 <= size && !(Word(data, offset) == kPa && Word(data, offset + 2) == kPb)) {
        offset += 4;
    }
    if (offset + 4 > size) {
        report.errors.push_back("no burst");
        return report;
    }
    report.leadingBytes = offset;
    for (size_t i = 0; i < offset && start == TakeStart::Silence; ++i) {
        if (data[i] != 0) {
            report.errors.push_back(At(i, "data before the first burst"));
            break;
        }
    }
    report.checkedBytes = offset;
    while (offset + 8 <= size) {
        if (Word(data, offset) != kPa || Word(data, offset + 2) != kPb) {
            // Silence may stand between bursts (a pause) or end the stream;
            // anything else is a burst out of its period.
            size_t next = offset;
            while (next + 4 <= size && data[next] == 0 && data[next + 1] == 0 && data[next + 2] == 0 &&
                   data[next + 3] == 0) {
                next += 4;
            }
            if (next + 4 > size) {
                break;
            }
            if (Word(data, next) != kPa || Word(data, next + 2) != kPb) {
                report.errors.push_back(At(offset, "no Pa/Pb where the period puts the next burst"));
                break;
            }
            ++report.gaps;
            offset = next;
            continue;
        }
        const Burst burst{offset, uint16_t(Word(data, offset + 4) & 0x1F), Word(data, offset + 6)};
        const size_t period = PeriodBytes(burst.dataType);
        if (period == 0) {
            report.errors.push_back(At(offset, "unknown data type " + std::to_string(burst.dataType)));
            break;
        }
        if (offset + period > size) {
            break;  // the last burst is cut short
        }
        // The payload rounded up to whole 16-bit words.
        const size_t payload = (size_t(burst.lengthBits) + 15) / 16 * 2;
        if (payload == 0 || 8 + payload > period) {
            report.errors.push_back(At(offset, "Pd " + std::to_string(burst.lengthBits) + " does not fit the period"));
            break;
        }
        if (payload < 4 || !PayloadSyncOk(data + offset + 8, burst.dataType)) {
            report.errors.push_back(At(offset + 8, "the payload does not start with its frame sync"));
        }
        for (size_t i = offset + 8 + payload; i < offset + period; ++i) {
            if (data[i] != 0) {
                report.errors.push_back(At(i, "stuffing is not zero"));
                break;
            }
        }
        report.bursts.push_back(burst);
        offset += period;
        report.checkedBytes = offset;
    }
    return report;
}

}  // namespace burstcheck

#ifndef BURSTCHECK_NO_MAIN

namespace {

// The data of a WAV file, or the whole file when it is raw.
std::vector<uint8_t> Samples(const std::vector<uint8_t>& file) {
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return file;
    }
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const uint32_t bytes = uint32_t(file[at + 4]) | uint32_t(file[at + 5]) << 8 | uint32_t(file[at + 6]) << 16 |
                               uint32_t(file[at + 7]) << 24;
        const size_t end = at + 8 + bytes < file.size() ? at + 8 + bytes : file.size();
        if (std::memcmp(file.data() + at, "data", 4) == 0) {
            return std::vector<uint8_t>(file.begin() + long(at + 8), file.begin() + long(end));
        }
        at = end + (bytes & 1);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--type") == 0)) {
        std::fputs(
            "usage: burstcheck FILE [--type N]\n"
            "  FILE: raw 16-bit little-endian stereo, or a WAV file of it\n"
            "  --type: every burst must carry this data type (1 AC-3, 11 DTS)\n",
            stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "burstcheck: cannot read %s\n", argv[1]);
        return 2;
    }
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> samples = Samples(file);
    burstcheck::Report report = burstcheck::Check(samples.data(), samples.size());
    if (argc == 4) {
        const long type = std::strtol(argv[3], nullptr, 10);
        for (const burstcheck::Burst& burst : report.bursts) {
            if (burst.dataType != type) {
                report.errors.push_back("at byte " + std::to_string(burst.offset) + ": data type " +
                                        std::to_string(burst.dataType));
                break;
            }
        }
    }
    std::printf("%zu bursts after %zu leading bytes (%zu frames), %zu silent gaps, %zu of %zu bytes checked\n",
                report.bursts.size(), report.leadingBytes, report.leadingBytes / 4, report.gaps, report.checkedBytes,
                samples.size());
    if (!report.bursts.empty()) {
        const burstcheck::Burst& first = report.bursts.front();
        std::printf("data type %u, Pd %u bits, period %zu bytes\n", first.dataType, first.lengthBits,
                    burstcheck::PeriodBytes(first.dataType));
    }
    for (const std::string& error : report.errors) {
        std::printf("error %s\n", error.c_str());
    }
    return report.errors.empty() && !report.bursts.empty() ? 0 : 1;
}

#endif
