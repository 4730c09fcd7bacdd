// Builds the scrambled form of an installation INI: the marker, a 10-character
// length field and a line end, then the text, every byte combined with the
// driver's scramble byte, placed after the bytes of a host file.
#pragma once

#include <cstdio>
#include <string>

#include "iniscramble.h"

namespace tiveox {

// Appends the scrambled block holding `text` to `host` and returns the result.
// `declaredLength` overrides the length field (to make malformed files).
inline std::string ScrambleIni(const std::string& text, const std::string& host = {}, long long declaredLength = -1) {
    char field[kIniBlockLengthBytes + 1];
    std::snprintf(field, sizeof(field), "%-10lld",
                  declaredLength < 0 ? static_cast<long long>(text.size()) : declaredLength);
    std::string block =
        std::string(kIniBlockMarker, kIniBlockMarkerBytes) + std::string(field, kIniBlockLengthBytes) + "\r\n" + text;
    for (char& c : block) {
        c = static_cast<char>(static_cast<unsigned char>(c) ^ kIniScrambleByte);
    }
    return host + block;
}

}  // namespace tiveox
