// natural_log: the special values, exact cases, and an error below one unit in the
// last place against the wider long double logarithm over every binade.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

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
