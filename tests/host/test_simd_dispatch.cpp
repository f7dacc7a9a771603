// SPDX-License-Identifier: BSD-3-Clause
// The vector level the kernels use: capped for a scope and restored after it, never
// above what the processor has.
#include "simd_dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(SimdLevel, ACapHoldsForItsScopeAndTheOneBeforeComesBack)
{
    const simd::level before = simd::active();
    {
        simd::at_most outer(simd::level::avx2);
        const simd::level capped = simd::supported() < simd::level::avx2 ? simd::supported() : simd::level::avx2;
        EXPECT_EQ(simd::active(), capped);
        {
            simd::at_most inner(simd::level::plain);
            EXPECT_EQ(simd::active(), simd::level::plain);
        }
        EXPECT_EQ(simd::active(), capped); // the enclosing cap, not the environment's
        simd::at_most above(simd::level::avx512);
        EXPECT_EQ(simd::active(), simd::supported());
    }
    EXPECT_EQ(simd::active(), before);
}

TEST(SimdLevel, TheEnvironmentCapsTheLevelByName)
{
    // Run by CTest with TOOLBOX_SIMD set; EXPECTED_LEVEL names the level it must give.
    const char* expected = std::getenv("EXPECTED_LEVEL");
    if (expected == nullptr)
        GTEST_SKIP() << "run with TOOLBOX_SIMD and EXPECTED_LEVEL set";
    EXPECT_EQ(std::string(simd::name(simd::active())), expected);
}
