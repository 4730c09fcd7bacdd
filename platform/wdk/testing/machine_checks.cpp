// Per-test machine checks: a fresh machine, verifier findings as failures, leaks at the end.
#include <gtest/gtest.h>

#include "wdk/sim.h"
#include "wdk/testing.h"

namespace wdk::testing {
namespace {

class MachineChecks : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        wdk::SetVerifierHandler(nullptr);
        wdk::ResetMachine();
        wdk::SetVerifierHandler([](const std::string& finding) { ADD_FAILURE() << "verifier: " << finding; });
    }

    // Runs before the result printer's OnTestEnd, so these failures count
    // for the test that just ran.
    void OnTestEnd(const ::testing::TestInfo&) override {
        CheckUnload();
        wdk::ResetMachine();
        wdk::SetVerifierHandler(nullptr);
    }
};

}  // namespace

unsigned long OutstandingPoolBlocks() {
    unsigned long blocks = 0;
    for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
        blocks += leak.blocks;
    }
    return blocks;
}

std::string TagText(unsigned tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return text;
}

std::vector<std::string> UnloadCheckFailures() {
    std::vector<std::string> failures;
    for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
        failures.push_back("pool tag '" + TagText(leak.tag) + "' leaks " + std::to_string(leak.blocks) + " block(s), " +
                           std::to_string(leak.bytes) + " bytes");
    }
    for (const std::string& handle : wdk::OpenHandles())
        failures.push_back(handle + " is still open");
    if (ULONG requests = wdk::OutstandingTimerResolutionRequests()) {
        failures.push_back(std::to_string(requests) +
                           " timer resolution request(s) not withdrawn (ExSetTimerResolution(0, FALSE))");
    }
    return failures;
}

void CheckUnload() {
    for (const std::string& failure : UnloadCheckFailures())
        ADD_FAILURE() << "unload check: " << failure;
}

void InstallMachineChecks() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new MachineChecks);
}

}  // namespace wdk::testing
