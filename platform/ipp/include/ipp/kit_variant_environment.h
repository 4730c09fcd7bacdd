// For test programs that run whole on the kit variant TIVEOX_KIT_CPU names
// (sse2 or avx2): include in one source of the program. Without the variable
// the program runs on the best variant the processor has.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ipp/kit.h"

class KitVariantEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* name = std::getenv("TIVEOX_KIT_CPU");
        if (name == nullptr)
            return;
        const std::string variant = name;
        ASSERT_TRUE(variant == "sse2" || variant == "avx2") << "TIVEOX_KIT_CPU=" << variant;
        // A processor without the variant fails the run rather than skip it.
        ASSERT_EQ(KIT_STS_NO_ERR, SetCpuVariant(variant == "sse2" ? KIT_CPU_SSE2 : KIT_CPU_AVX2))
            << "this processor cannot run " << variant;
    }
};

inline const auto* const g_KitVariantEnvironment = ::testing::AddGlobalTestEnvironment(new KitVariantEnvironment);
