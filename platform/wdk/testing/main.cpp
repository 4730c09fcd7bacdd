// The test main of the suites that run on the kernel layer.
#include <gtest/gtest.h>

#include "wdk/testing.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wdk::testing::InstallMachineChecks();
    return RUN_ALL_TESTS();
}
