// SPDX-License-Identifier: BSD-3-Clause
#include "natural_log.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "simd_vectors.h"

// The method and the coefficients are those of fdlibm's e_log.c, the reference
// that bit-reproducible math libraries (such as Java's StrictMath) follow:
//   Developed at SunPro, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this software is freely
//   granted, provided that this notice is preserved.
//
// x = 2^k (1 + f) with sqrt(2)/2 < 1 + f < sqrt(2); with s = f / (2 + f),
// log(1 + f) = 2 atanh(s) = f - s (f - R(s^2)), R a minimax polynomial; the result
// is k ln2_hi + (log(1 + f) + k ln2_lo), ln2_hi having trailing zeros so that
// k ln2_hi is exact.

namespace coefsolve {

namespace {

const double ln2_hi = 6.93147180369123816490e-01;
const double ln2_lo = 1.90821492927058770002e-10;
const double two54 = 1.80143985094819840000e+16;
const double lg1 = 6.666666666666735130e-01;
const double lg2 = 3.999999999940941908e-01;
const double lg3 = 2.857142874366239149e-01;
const double lg4 = 2.222219843214978396e-01;
const double lg5 = 1.818357216161805012e-01;
const double lg6 = 1.531383769920937332e-01;
const double lg7 = 1.479819860511658591e-01;

std::uint64_t bits_of(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double with_high_word(double x, std::uint32_t high)
{
    std::uint64_t b = (bits_of(x) & 0xffffffffu) | (static_cast<std::uint64_t>(high) << 32);
    std::memcpy(&x, &b, sizeof x);
    return x;
}

std::int32_t high_word(double x) { return static_cast<std::int32_t>(bits_of(x) >> 32); }

} // namespace

double natural_log(double x)
{
    std::int32_t hx = high_word(x);
    int k = 0;
    if (hx < 0x00100000) { // zero, subnormal or negative
        if ((bits_of(x) & 0x7fffffffffffffffu) == 0)
            return -std::numeric_limits<double>::infinity();
        if (hx < 0)
            return std::numeric_limits<double>::quiet_NaN();
        k -= 54;
        x *= two54;
        hx = high_word(x);
    }
    if (hx >= 0x7ff00000) // +Inf or NaN
        return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    std::int32_t i = (hx + 0x95f64) & 0x100000;
    x = with_high_word(x, static_cast<std::uint32_t>(hx | (i ^ 0x3ff00000))); // x or x/2
    k += i >> 20;
    const double f = x - 1.0;
    const double dk = k;

    if ((0x000fffff & (2 + hx)) < 3) { // |f| < 2^-20
        if (f == 0.0)
            return k == 0 ? 0.0 : dk * ln2_hi + dk * ln2_lo;
        const double r = f * f * (0.5 - 0.33333333333333333 * f);
        return k == 0 ? f - r : dk * ln2_hi - ((r - dk * ln2_lo) - f);
    }
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const double r = t2 + t1;
    if (((hx - 0x6147a) | (0x6b851 - hx)) > 0) { // 1 + f far from 1: keep f^2/2 apart
        const double hfsq = 0.5 * f * f;
        return k == 0 ? f - (hfsq - s * (hfsq + r))
                      : dk * ln2_hi - ((hfsq - (s * (hfsq + r) + dk * ln2_lo)) - f);
    }
    return k == 0 ? f - s * (f - r) : dk * ln2_hi - ((s * (f - r) - dk * ln2_lo) - f);
}

namespace {

// The reference: the plain function on each value in turn.
void natural_logs_plain(const double* x, double* y, int n)
{
    for (int j = 0; j < n; j++)
        y[j] = natural_log(x[j]);
}

// The vector forms, one body (log_lanes.h) compiled for each instruction set.
#define SIMD_BODY "log_lanes.h"
#include "simd_each_set.h"

} // namespace

void natural_logs_at(simd::level level, const double* x, double* y, int n)
{
#if defined(SIMD_X86)
    simd::pick(level, natural_logs_plain, at_avx2::natural_logs, at_avx512::natural_logs)(x, y, n);
#else
    (void)level;
    natural_logs_plain(x, y, n);
#endif
}

} // namespace coefsolve
