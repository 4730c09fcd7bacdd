// Helpers shared by the adapter tests; wdk_testing resets the machine around
// every test and fails a test that leaves pool or timer requests behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "wdk/sim.h"

// True when some log line contains `text`.
inline bool LogContains(const std::string& text) {
    for (const std::string& line : wdk::LogLines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}
