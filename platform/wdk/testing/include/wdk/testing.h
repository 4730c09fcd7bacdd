// Test support for code that runs on the kernel layer. Linking wdk_testing
// gives a GoogleTest main that, around every test, resets the machine (virtual
// clock at zero), turns verifier findings into failures of the running test,
// and fails the test when it leaves pool, handles or timer resolution
// requests behind (the unload check).
#pragma once

#include <string>
#include <vector>

namespace wdk::testing {

// Adds the per-test machine checks to GoogleTest's listeners; the main of
// wdk_testing calls it. Call it yourself only from a main of your own.
void InstallMachineChecks();

// What the unload check finds now, one message each.
std::vector<std::string> UnloadCheckFailures();
// The unload check as it runs after each test: a failure of the running test
// for each thing UnloadCheckFailures finds.
void CheckUnload();

// Pool blocks outstanding now, of every tag: a failed step must leave the
// count where it found it.
unsigned long OutstandingPoolBlocks();

// A pool tag as it reads in memory ('kWoI' reads "IoWk").
std::string TagText(unsigned tag);

}  // namespace wdk::testing
