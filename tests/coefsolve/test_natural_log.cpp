// SPDX-License-Identifier: BSD-3-Clause
// natural_log: the special values, exact cases, and an error below one unit in the
// last place against the wider long double logarithm over every binade.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "natural_log.h"

using coefsolve::natural_log;

namespace {

std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(std::uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

} // namespace

TEST(NaturalLog, SpecialAndExactValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double x;
        std::uint64_t expected;
    } cases[] = {
        {1.0, 0x0000000000000000u},               // +0
        {2.0, 0x3fe62e42fefa39efu},               // ln 2 rounded to nearest
        {0.5, 0xbfe62e42fefa39efu},
        {0.0, bits(-inf)},
        {-0.0, bits(-inf)},
        {inf, bits(inf)},
        {from_bits(1), 0xc0874385446d71c3u},      // the smallest subnormal: -744.44007...
        {DBL_MAX, 0x40862e42fefa39efu},           // 709.782712893384
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits(natural_log(c.x)), c.expected) << c.x;
    EXPECT_TRUE(std::isnan(natural_log(-1.0)));
    EXPECT_TRUE(std::isnan(natural_log(-inf)));
    EXPECT_TRUE(std::isnan(natural_log(std::numeric_limits<double>::quiet_NaN())));
}

TEST(NaturalLog, WithinOneUlpOfTheWiderLogarithm)
{
    if (LDBL_MANT_DIG <= DBL_MANT_DIG)
        GTEST_SKIP() << "long double is no wider than double here";
    std::mt19937_64 rng(20261221);
    int worse = 0;
    for (int i = 0; i < 200000; i++) {
        // Random significands in random binades, and the values near 1 that u^2 + 1 gives.
        double x = from_bits((rng() >> 12) | (static_cast<std::uint64_t>(1 + rng() % 2046) << 52));
        if (i % 2)
            x = 1.0 + std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 40));
        const long double exact = std::log(static_cast<long double>(x));
        const double got = natural_log(x);
        const long double ulp = std::nextafter(static_cast<double>(exact), INFINITY) -
                                static_cast<double>(exact);
        if (std::fabs(static_cast<long double>(got) - exact) >= ulp)
            ++worse;
    }
    EXPECT_EQ(worse, 0);
}

TEST(NaturalLog, EveryVectorLevelGivesThePlainBits)
{
    // Every branch of the function in every lane position: values near 1 (both small-f
    // forms, f = 0), either side of the far-from-1 bounds, random binades, subnormals,
    // zeros, negatives, infinities and NaN, in blocks of odd lengths.
    std::mt19937_64 rng(7);
    std::vector<double> x;
    const double specials[] = {0.0, -0.0, -1.0, 4.9e-324, 2.2250738585072014e-308, 1.0, 2.0, 0.5,
                               INFINITY, -INFINITY, std::numeric_limits<double>::quiet_NaN(),
                               std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 1.0 + 0x1p-21, 1.0 - 0x1p-21,
                               std::sqrt(2.0), std::sqrt(0.5)};
    for (double v : specials)
        x.push_back(v);
    for (int i = 0; i < 100000; i++) {
        switch (i % 4) {
        case 0:
            x.push_back(from_bits((rng() >> 12) | (static_cast<std::uint64_t>(rng() % 2047) << 52)));
            break;
        case 1:
            x.push_back(1.0 + std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 40)));
            break;
        case 2: // around the far-from-1 bounds of the significand, in any binade
            x.push_back(from_bits(((0x3ff00000ull + 0x6147a + rng() % 64 - 32 + (rng() % 2) * (0x6b851 - 0x6147a))
                                   << 32 | (rng() & 0xffffffffu)) + ((rng() % 40) << 52)));
            break;
        default:
            x.push_back(specials[rng() % 17]);
        }
    }
    std::vector<double> plain(x.size());
    coefsolve::natural_logs_at(simd::level::plain, x.data(), plain.data(), static_cast<int>(x.size()));
    for (std::size_t j = 0; j < x.size(); j++)
        ASSERT_EQ(bits(plain[j]), bits(natural_log(x[j]))) << x[j];
    for (simd::level level : {simd::level::avx2, simd::level::avx512}) {
        if (level > simd::supported())
            continue;
        for (int n : {1, 7, 8, 9, 17, static_cast<int>(x.size()) - 3}) {
            std::vector<double> got(static_cast<std::size_t>(n));
            coefsolve::natural_logs_at(level, x.data() + 3, got.data(), n);
            for (int j = 0; j < n; j++)
                ASSERT_EQ(bits(got[static_cast<std::size_t>(j)]), bits(plain[static_cast<std::size_t>(j) + 3]))
                    << simd::name(level) << " x " << x[static_cast<std::size_t>(j) + 3];
        }
    }
}
