// Whether this run requires the card host: ./test sets TIVEOX_REQUIRE_CARDHOST=1,
// so an end-to-end case without its host fails there instead of skipping.
#pragma once

#include <cstdlib>
#include <string>

inline bool CardHostRequired() {
    const char* required = std::getenv("TIVEOX_REQUIRE_CARDHOST");
    return required != nullptr && std::string(required) == "1";
}
