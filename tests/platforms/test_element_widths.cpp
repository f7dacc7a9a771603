// The widths of the solver's element types on each build that ships it: 64-bit Linux
// (x86-64 and aarch64), and the 32-bit builds for Linux and Windows, where a long and a
// row handle are 4 bytes.
#include <gtest/gtest.h>

#include <cstddef>

TEST(ElementWidths, AsEachBuildOfTheSolverHasThem)
{
#if (defined(__x86_64__) || defined(__aarch64__)) && defined(__linux__)
    const std::size_t wide = 8;
#elif defined(__i386__)
    const std::size_t wide = 4;
#else
    const std::size_t wide = 0;
    GTEST_SKIP() << "the solver is not built for this platform";
#endif
    EXPECT_EQ(sizeof(float), 4u);
    EXPECT_EQ(sizeof(double), 8u);
    EXPECT_EQ(sizeof(int), 4u);
    EXPECT_EQ(sizeof(unsigned char), 1u);
    EXPECT_EQ(sizeof(long), wide);
    EXPECT_EQ(sizeof(float*), wide);  // a row handle
    EXPECT_EQ(sizeof(float**), wide); // a row-table handle
}
