// SPDX-License-Identifier: BSD-3-Clause
// The vector form of natural_logs, written once over the names of simd_vectors.h and
// compiled by natural_log.cpp once per instruction set (simd_each_set.h; no include
// guard, on purpose).
//
// natural_log's steps on every lane, both of its branches formed and the one each lane's
// value takes kept, with the same operations in the same order, so each lane has the
// plain function's bits. The high word is kept in a 64-bit lane, without its sign: a set
// sign bit puts it above 0x7ff00000. The exponent, at most 11 bits, converts as an int.
// Returns the lanes that need the plain function (zero, subnormal, negative, infinite or
// NaN) as bits.
unsigned natural_log_lanes(const double* in, double* out)
{
    const f64 x = load(in);
    const i64 bits = bits_of(x);
    const i64 hx = shift_right<32>(bits);
    const wide_mask plain = greater(splat_long(0x00100000), hx) | greater(hx, splat_long(0x7fefffff));
    const i64 low20 = splat_long(0x000fffff);
    const i64 h = hx & low20;
    const i64 i = (h + splat_long(0x95f64)) & splat_long(0x100000);
    const i64 high = h | (i ^ splat_long(0x3ff00000));
    const f64 xr = from_bits((bits & splat_long(0xffffffff)) | shift_left<32>(high)); // x or x/2
    const i64 k = (shift_right<20>(hx) - splat_long(1023)) + shift_right<20>(i);
    const f64 f = xr - splat_wide(1.0);
    const f64 dk = to_double(k);
    const wide_mask k_zero = equal(k, splat_long(0));
    const f64 zero = splat_wide(0.0);
    const f64 dk_hi = dk * splat_wide(ln2_hi), dk_lo = dk * splat_wide(ln2_lo);

    // |f| < 2^-20.
    const wide_mask tiny = greater(splat_long(3), low20 & (h + splat_long(2)));
    const f64 at_zero = select(k_zero, zero, dk_hi + dk_lo);
    const f64 rt = f * f * (splat_wide(0.5) - splat_wide(0.33333333333333333) * f);
    const f64 tiny_result = select(equal(f, zero), at_zero, select(k_zero, f - rt, dk_hi - ((rt - dk_lo) - f)));

    const f64 s = f / (splat_wide(2.0) + f);
    const f64 z = s * s;
    const f64 w = z * z;
    const f64 t1 = w * (splat_wide(lg2) + w * (splat_wide(lg4) + w * splat_wide(lg6)));
    const f64 t2 = z * (splat_wide(lg1) + w * (splat_wide(lg3) + w * (splat_wide(lg5) + w * splat_wide(lg7))));
    const f64 r = t2 + t1;
    // 1 + f far from 1: f^2/2 kept apart.
    const wide_mask far = greater((h - splat_long(0x6147a)) | (splat_long(0x6b851) - h), splat_long(0));
    const f64 hfsq = splat_wide(0.5) * f * f;
    const f64 s_hr = s * (hfsq + r);
    const f64 far_result = select(k_zero, f - (hfsq - s_hr), dk_hi - ((hfsq - (s_hr + dk_lo)) - f));
    const f64 s_fr = s * (f - r);
    const f64 near_result = select(k_zero, f - s_fr, dk_hi - ((s_fr - dk_lo) - f));

    store(out, select(tiny, tiny_result, select(far, far_result, near_result)));
    return lane_bits(plain);
}

void natural_logs(const double* x, double* y, int n)
{
    int j = 0;
    for (; j + doubles <= n; j += doubles)
        for (unsigned m = natural_log_lanes(x + j, y + j); m; m &= m - 1) {
            const int lane = __builtin_ctz(m);
            y[j + lane] = natural_log(x[j + lane]);
        }
    for (; j < n; j++)
        y[j] = natural_log(x[j]);
}
