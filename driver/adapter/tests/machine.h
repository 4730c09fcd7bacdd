// Test fixture base: a fresh simulated machine per test, verifier findings
// fail the test, and no pool may be left at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "wdk/sim.h"

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        wdk::ResetMachine();
        wdk::SetVerifierHandler([](const std::string& finding) { ADD_FAILURE() << "verifier: " << finding; });
    }

    void TearDown() override {
        for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
            ADD_FAILURE() << "pool left: tag " << TagText(leak.tag) << ", " << leak.blocks << " blocks";
        }
        wdk::SetVerifierHandler(nullptr);
        wdk::ResetMachine();
    }

    static std::string TagText(ULONG tag) {
        std::string text;
        for (int i = 0; i < 4; ++i) {
            text += static_cast<char>((tag >> (8 * i)) & 0xFF);
        }
        return text;
    }

    // True when some log line contains `text`.
    static bool LogContains(const std::string& text) {
        for (const std::string& line : wdk::LogLines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};
