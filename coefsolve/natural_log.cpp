#include "natural_log.h"

#include <cstdint>
#include <cstring>
#include <limits>

#if defined(SIMD_X86)
#include <immintrin.h>
#endif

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

#if defined(SIMD_X86)

// Four logarithms with AVX2, as natural_log8 below: the selects are blends by lane masks,
// and the exponent, at most 11 bits, is converted through 32-bit lanes.
SIMD_TARGET_AVX2 int natural_log4(const double* in, double* out)
{
    const __m256d x = _mm256_loadu_pd(in);
    const __m256i bits = _mm256_castpd_si256(x);
    // The high word as a non-negative 64-bit value: a set sign bit puts it above 0x7ff00000.
    const __m256i hx = _mm256_srli_epi64(bits, 32);
    const __m256i plain = _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_set1_epi64x(0x00100000), hx),
                                          _mm256_cmpgt_epi64(hx, _mm256_set1_epi64x(0x7fefffff)));
    const __m256i low20 = _mm256_set1_epi64x(0x000fffff);
    __m256i k = _mm256_sub_epi64(_mm256_srli_epi64(hx, 20), _mm256_set1_epi64x(1023));
    const __m256i h = _mm256_and_si256(hx, low20);
    const __m256i i =
        _mm256_and_si256(_mm256_add_epi64(h, _mm256_set1_epi64x(0x95f64)), _mm256_set1_epi64x(0x100000));
    const __m256i high = _mm256_or_si256(h, _mm256_xor_si256(i, _mm256_set1_epi64x(0x3ff00000)));
    const __m256d xr = _mm256_castsi256_pd(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0xffffffff)), _mm256_slli_epi64(high, 32)));
    k = _mm256_add_epi64(k, _mm256_srli_epi64(i, 20));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d f = _mm256_sub_pd(xr, one);
    const __m256i k32 = _mm256_permutevar8x32_epi32(k, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    const __m256d dk = _mm256_cvtepi32_pd(_mm256_castsi256_si128(k32));
    const __m256d k_zero = _mm256_castsi256_pd(_mm256_cmpeq_epi64(k, _mm256_setzero_si256()));
    const __m256d lhi = _mm256_set1_pd(ln2_hi), llo = _mm256_set1_pd(ln2_lo);
    const __m256d dk_hi = _mm256_mul_pd(dk, lhi), dk_lo = _mm256_mul_pd(dk, llo);

    // |f| < 2^-20.
    const __m256d tiny = _mm256_castsi256_pd(_mm256_cmpgt_epi64(
        _mm256_set1_epi64x(3), _mm256_and_si256(low20, _mm256_add_epi64(h, _mm256_set1_epi64x(2)))));
    const __m256d f_zero = _mm256_cmp_pd(f, _mm256_setzero_pd(), _CMP_EQ_OQ);
    const __m256d at_zero = _mm256_blendv_pd(_mm256_add_pd(dk_hi, dk_lo), _mm256_setzero_pd(), k_zero);
    const __m256d rt = _mm256_mul_pd(_mm256_mul_pd(f, f),
                                     _mm256_sub_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(_mm256_set1_pd(0.33333333333333333), f)));
    const __m256d tiny_k = _mm256_sub_pd(dk_hi, _mm256_sub_pd(_mm256_sub_pd(rt, dk_lo), f));
    __m256d tiny_result = _mm256_blendv_pd(tiny_k, _mm256_sub_pd(f, rt), k_zero);
    tiny_result = _mm256_blendv_pd(tiny_result, at_zero, f_zero);

    const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
    const __m256d z = _mm256_mul_pd(s, s);
    const __m256d w = _mm256_mul_pd(z, z);
    const __m256d t1 = _mm256_mul_pd(
        w, _mm256_add_pd(_mm256_set1_pd(lg2),
                         _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(lg4), _mm256_mul_pd(w, _mm256_set1_pd(lg6))))));
    const __m256d t2 = _mm256_mul_pd(
        z, _mm256_add_pd(
               _mm256_set1_pd(lg1),
               _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(lg3),
                                              _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(lg5),
                                                                             _mm256_mul_pd(w, _mm256_set1_pd(lg7))))))));
    const __m256d r = _mm256_add_pd(t2, t1);
    // 1 + f far from 1: f^2/2 kept apart.
    const __m256d far = _mm256_castsi256_pd(_mm256_cmpgt_epi64(
        _mm256_or_si256(_mm256_sub_epi64(h, _mm256_set1_epi64x(0x6147a)), _mm256_sub_epi64(_mm256_set1_epi64x(0x6b851), h)),
        _mm256_setzero_si256()));
    const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), f), f);
    const __m256d s_hr = _mm256_mul_pd(s, _mm256_add_pd(hfsq, r));
    const __m256d far_k =
        _mm256_sub_pd(dk_hi, _mm256_sub_pd(_mm256_sub_pd(hfsq, _mm256_add_pd(s_hr, dk_lo)), f));
    const __m256d far_result = _mm256_blendv_pd(far_k, _mm256_sub_pd(f, _mm256_sub_pd(hfsq, s_hr)), k_zero);
    const __m256d s_fr = _mm256_mul_pd(s, _mm256_sub_pd(f, r));
    const __m256d near_k = _mm256_sub_pd(dk_hi, _mm256_sub_pd(_mm256_sub_pd(s_fr, dk_lo), f));
    const __m256d near_result = _mm256_blendv_pd(near_k, _mm256_sub_pd(f, s_fr), k_zero);

    __m256d result = _mm256_blendv_pd(near_result, far_result, far);
    result = _mm256_blendv_pd(result, tiny_result, tiny);
    _mm256_storeu_pd(out, result);
    return _mm256_movemask_pd(_mm256_castsi256_pd(plain));
}

SIMD_TARGET_AVX2 void natural_logs_avx2(const double* x, double* y, int n)
{
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const int plain = natural_log4(x + j, y + j);
        for (unsigned m = static_cast<unsigned>(plain); m; m &= m - 1) {
            const int lane = __builtin_ctz(m);
            y[j + lane] = natural_log(x[j + lane]);
        }
    }
    for (; j < n; j++)
        y[j] = natural_log(x[j]);
}

// GCC 12 takes the undefined first operand inside some AVX-512 builtins for a read of an
// uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight logarithms: natural_log's steps on every lane, both of its branches formed and the
// one each lane's value takes kept, with the same operations in the same order, so each
// lane has the plain function's bits. Returns the lanes that need the plain function
// (zero, subnormal, negative, infinite or NaN).
SIMD_TARGET_AVX512 __mmask8 natural_log8(const double* in, double* out)
{
    const __m512d x = _mm512_loadu_pd(in);
    const __m512i bits = _mm512_castpd_si512(x);
    const __m512i hx = _mm512_srai_epi64(bits, 32);
    const __mmask8 plain = _mm512_cmplt_epi64_mask(hx, _mm512_set1_epi64(0x00100000)) |
                           _mm512_cmpge_epi64_mask(hx, _mm512_set1_epi64(0x7ff00000));
    const __m512i low20 = _mm512_set1_epi64(0x000fffff);
    __m512i k = _mm512_sub_epi64(_mm512_srai_epi64(hx, 20), _mm512_set1_epi64(1023));
    const __m512i h = _mm512_and_si512(hx, low20);
    const __m512i i = _mm512_and_si512(_mm512_add_epi64(h, _mm512_set1_epi64(0x95f64)), _mm512_set1_epi64(0x100000));
    const __m512i high = _mm512_or_si512(h, _mm512_xor_si512(i, _mm512_set1_epi64(0x3ff00000)));
    const __m512d xr = _mm512_castsi512_pd(
        _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi64(0xffffffff)), _mm512_slli_epi64(high, 32)));
    k = _mm512_add_epi64(k, _mm512_srli_epi64(i, 20));
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d f = _mm512_sub_pd(xr, one);
    const __m512d dk = _mm512_cvtepi32_pd(_mm512_cvtepi64_epi32(k));
    const __mmask8 k_zero = _mm512_cmpeq_epi64_mask(k, _mm512_setzero_si512());
    const __m512d lhi = _mm512_set1_pd(ln2_hi), llo = _mm512_set1_pd(ln2_lo);
    const __m512d dk_hi = _mm512_mul_pd(dk, lhi), dk_lo = _mm512_mul_pd(dk, llo);

    // |f| < 2^-20.
    const __mmask8 tiny = _mm512_cmplt_epi64_mask(
        _mm512_and_si512(low20, _mm512_add_epi64(h, _mm512_set1_epi64(2))), _mm512_set1_epi64(3));
    const __mmask8 f_zero = _mm512_cmp_pd_mask(f, _mm512_setzero_pd(), _CMP_EQ_OQ);
    const __m512d at_zero = _mm512_mask_mov_pd(_mm512_add_pd(dk_hi, dk_lo), k_zero, _mm512_setzero_pd());
    const __m512d rt = _mm512_mul_pd(_mm512_mul_pd(f, f),
                                     _mm512_sub_pd(_mm512_set1_pd(0.5), _mm512_mul_pd(_mm512_set1_pd(0.33333333333333333), f)));
    const __m512d tiny_k = _mm512_sub_pd(dk_hi, _mm512_sub_pd(_mm512_sub_pd(rt, dk_lo), f));
    __m512d tiny_result = _mm512_mask_mov_pd(tiny_k, k_zero, _mm512_sub_pd(f, rt));
    tiny_result = _mm512_mask_mov_pd(tiny_result, f_zero, at_zero);

    const __m512d s = _mm512_div_pd(f, _mm512_add_pd(_mm512_set1_pd(2.0), f));
    const __m512d z = _mm512_mul_pd(s, s);
    const __m512d w = _mm512_mul_pd(z, z);
    const __m512d t1 = _mm512_mul_pd(
        w, _mm512_add_pd(_mm512_set1_pd(lg2),
                         _mm512_mul_pd(w, _mm512_add_pd(_mm512_set1_pd(lg4), _mm512_mul_pd(w, _mm512_set1_pd(lg6))))));
    const __m512d t2 = _mm512_mul_pd(
        z, _mm512_add_pd(
               _mm512_set1_pd(lg1),
               _mm512_mul_pd(w, _mm512_add_pd(_mm512_set1_pd(lg3),
                                              _mm512_mul_pd(w, _mm512_add_pd(_mm512_set1_pd(lg5),
                                                                             _mm512_mul_pd(w, _mm512_set1_pd(lg7))))))));
    const __m512d r = _mm512_add_pd(t2, t1);
    // 1 + f far from 1: f^2/2 kept apart.
    const __mmask8 far = _mm512_cmpgt_epi64_mask(
        _mm512_or_si512(_mm512_sub_epi64(h, _mm512_set1_epi64(0x6147a)), _mm512_sub_epi64(_mm512_set1_epi64(0x6b851), h)),
        _mm512_setzero_si512());
    const __m512d hfsq = _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(0.5), f), f);
    const __m512d s_hr = _mm512_mul_pd(s, _mm512_add_pd(hfsq, r));
    const __m512d far_k =
        _mm512_sub_pd(dk_hi, _mm512_sub_pd(_mm512_sub_pd(hfsq, _mm512_add_pd(s_hr, dk_lo)), f));
    const __m512d far_result = _mm512_mask_mov_pd(far_k, k_zero, _mm512_sub_pd(f, _mm512_sub_pd(hfsq, s_hr)));
    const __m512d s_fr = _mm512_mul_pd(s, _mm512_sub_pd(f, r));
    const __m512d near_k = _mm512_sub_pd(dk_hi, _mm512_sub_pd(_mm512_sub_pd(s_fr, dk_lo), f));
    const __m512d near_result = _mm512_mask_mov_pd(near_k, k_zero, _mm512_sub_pd(f, s_fr));

    __m512d result = _mm512_mask_mov_pd(near_result, far, far_result);
    result = _mm512_mask_mov_pd(result, tiny, tiny_result);
    _mm512_storeu_pd(out, result);
    return plain;
}

SIMD_TARGET_AVX512 void natural_logs_avx512(const double* x, double* y, int n)
{
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __mmask8 plain = natural_log8(x + j, y + j);
        for (unsigned m = plain; m; m &= m - 1) {
            const int lane = __builtin_ctz(m);
            y[j + lane] = natural_log(x[j + lane]);
        }
    }
    for (; j < n; j++)
        y[j] = natural_log(x[j]);
}

#pragma GCC diagnostic pop

#endif

} // namespace

void natural_logs_at(simd::level level, const double* x, double* y, int n)
{
#if defined(SIMD_X86)
    if (level == simd::level::avx512)
        return natural_logs_avx512(x, y, n);
    if (level == simd::level::avx2)
        return natural_logs_avx2(x, y, n);
#endif
    (void)level;
    for (int j = 0; j < n; j++)
        y[j] = natural_log(x[j]);
}

void natural_logs(const double* x, double* y, int n) { natural_logs_at(simd::active(), x, y, n); }

} // namespace coefsolve
