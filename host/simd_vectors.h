// SPDX-License-Identifier: BSD-3-Clause
// Thin vector types for writing a kernel once and compiling it for each x86 instruction
// set: simd::sse2 (4 floats), simd::avx2 (8) and simd::avx512 (16, AVX-512F). Each
// namespace offers the same names, so a kernel body written against them (`f32`,
// `lanes`, `load`, `select`, ...) becomes each variant by being compiled inside that
// namespace for that instruction set, which simd_each_set.h does:
//
//   #define SIMD_BODY "kernel_lanes.h"   // the one body, written once
//   #include "simd_each_set.h"           // at_avx2::kernel, at_avx512::kernel
//
// Every operation is the IEEE operation of its scalar form, lane by lane: nothing is
// fused or reordered, so a body gives the same bits at every width as its plain loop.
// Integer operations act on the bit patterns of doubles, for kernels that take a
// double apart as the plain code does with its words. Only the operations the kernels
// need are here. No host header is included.
#pragma once

#include "simd_dispatch.h"

#if defined(SIMD_X86)

#include <cstddef>
#include <immintrin.h>

// GCC takes the undefined first operand inside some AVX-512 builtins for a read of an
// uninitialised value; SIMD_BEGIN_AVX512 ... SIMD_END_AVX512 keeps that false warning
// quiet in the code between them.
#if defined(__clang__)
#define SIMD_QUIET_UNINITIALIZED _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#else
#define SIMD_QUIET_UNINITIALIZED                                                                             \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")                \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#endif
#define SIMD_END_QUIET _Pragma("GCC diagnostic pop")

#if defined(__clang__)
#define SIMD_BEGIN_SSE2 _Pragma("clang attribute push(__attribute__((target(\"sse2\"))), apply_to = function)")
#define SIMD_BEGIN_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define SIMD_BEGIN_AVX512                                                                                    \
    SIMD_QUIET_UNINITIALIZED _Pragma("clang attribute push(__attribute__((target(\"avx512f\"))), apply_to = function)")
#define SIMD_END _Pragma("clang attribute pop")
#else
#define SIMD_BEGIN_SSE2 _Pragma("GCC push_options") _Pragma("GCC target(\"sse2\")")
#define SIMD_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define SIMD_BEGIN_AVX512 SIMD_QUIET_UNINITIALIZED _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f\")")
#define SIMD_END _Pragma("GCC pop_options")
#endif
#define SIMD_END_AVX512 SIMD_END SIMD_END_QUIET

namespace simd {

// f32: `lanes` floats; f64: lanes / 2 doubles (a widened half); i32: `lanes` ints;
// mask: a lane-wise truth value. widen_low and widen_high convert the lower and upper
// halves of an f32 to doubles, narrow rounds two of them back, in lane order.
// For kernels over doubles: `doubles` = lanes / 2 of them in an f64, i64 their bit patterns
// as 64-bit integers, wide_mask a truth value per double lane. Shifts are by a constant;
// shift_right brings in zeros; to_double converts integers within the range of int.

SIMD_BEGIN_SSE2
namespace sse2 {
constexpr int lanes = 4;
struct f32 { __m128 v; };
struct f64 { __m128d v; };
struct i32 { __m128i v; };
struct mask { __m128 v; };
inline f32 load(const float* p) { return {_mm_loadu_ps(p)}; }
inline void store(float* p, f32 a) { _mm_storeu_ps(p, a.v); }
inline void store(int* p, i32 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline f32 splat(float x) { return {_mm_set1_ps(x)}; }
inline f64 splat_wide(double x) { return {_mm_set1_pd(x)}; }
inline i32 splat_int(int x) { return {_mm_set1_epi32(x)}; }
inline i32 lane_numbers() { return {_mm_setr_epi32(0, 1, 2, 3)}; }
inline f32 operator+(f32 a, f32 b) { return {_mm_add_ps(a.v, b.v)}; }
inline f32 operator-(f32 a, f32 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline f32 operator*(f32 a, f32 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline f32 operator/(f32 a, f32 b) { return {_mm_div_ps(a.v, b.v)}; }
inline f64 operator+(f64 a, f64 b) { return {_mm_add_pd(a.v, b.v)}; }
inline f64 operator*(f64 a, f64 b) { return {_mm_mul_pd(a.v, b.v)}; }
inline i32 operator+(i32 a, i32 b) { return {_mm_add_epi32(a.v, b.v)}; }
inline mask greater(f32 a, f32 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline mask less(f32 a, f32 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline f32 select(mask m, f32 yes, f32 no) { return {_mm_or_ps(_mm_and_ps(m.v, yes.v), _mm_andnot_ps(m.v, no.v))}; }
inline i32 select(mask m, i32 yes, i32 no)
{
    const __m128i mi = _mm_castps_si128(m.v);
    return {_mm_or_si128(_mm_and_si128(mi, yes.v), _mm_andnot_si128(mi, no.v))};
}
inline f32 magnitude(f32 a) { return {_mm_and_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)))}; }
inline f64 widen_low(f32 a) { return {_mm_cvtps_pd(a.v)}; }
inline f64 widen_high(f32 a) { return {_mm_cvtps_pd(_mm_movehl_ps(a.v, a.v))}; }
inline f32 narrow(f64 low, f64 high) { return {_mm_movelh_ps(_mm_cvtpd_ps(low.v), _mm_cvtpd_ps(high.v))}; }
constexpr int doubles = 2;
struct i64 { __m128i v; };
struct wide_mask { __m128d v; };
inline f64 load(const double* p) { return {_mm_loadu_pd(p)}; }
inline void store(double* p, f64 a) { _mm_storeu_pd(p, a.v); }
inline void prefetch(const double* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
inline f64 operator-(f64 a, f64 b) { return {_mm_sub_pd(a.v, b.v)}; }
inline f64 operator/(f64 a, f64 b) { return {_mm_div_pd(a.v, b.v)}; }
inline i64 splat_long(long long x) { return {_mm_set1_epi64x(x)}; }
inline i64 bits_of(f64 a) { return {_mm_castpd_si128(a.v)}; }
inline f64 from_bits(i64 a) { return {_mm_castsi128_pd(a.v)}; }
inline i64 operator+(i64 a, i64 b) { return {_mm_add_epi64(a.v, b.v)}; }
inline i64 operator-(i64 a, i64 b) { return {_mm_sub_epi64(a.v, b.v)}; }
inline i64 operator&(i64 a, i64 b) { return {_mm_and_si128(a.v, b.v)}; }
inline i64 operator|(i64 a, i64 b) { return {_mm_or_si128(a.v, b.v)}; }
inline i64 operator^(i64 a, i64 b) { return {_mm_xor_si128(a.v, b.v)}; }
template <int n> i64 shift_left(i64 a) { return {_mm_slli_epi64(a.v, n)}; }
template <int n> i64 shift_right(i64 a) { return {_mm_srli_epi64(a.v, n)}; } // zeros come in
inline f64 to_double(i64 a) { return {_mm_cvtepi32_pd(_mm_shuffle_epi32(a.v, _MM_SHUFFLE(3, 1, 2, 0)))}; }
inline wide_mask equal(f64 a, f64 b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
// SSE2 compares 32-bit halves only: equal 64-bit lanes have both halves equal.
inline wide_mask equal(i64 a, i64 b)
{
    const __m128i e = _mm_cmpeq_epi32(a.v, b.v);
    return {_mm_castsi128_pd(_mm_and_si128(e, _mm_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1))))};
}
// Signed: the high halves decide, or, where they are equal, the low halves compared
// without sign (their sign bits flipped).
inline wide_mask greater(i64 a, i64 b)
{
    const __m128i flip = _mm_set1_epi32(-2147483647 - 1);
    const __m128i high_greater = _mm_cmpgt_epi32(a.v, b.v);
    const __m128i high_equal = _mm_cmpeq_epi32(a.v, b.v);
    const __m128i low_greater = _mm_cmpgt_epi32(_mm_xor_si128(a.v, flip), _mm_xor_si128(b.v, flip));
    const __m128i g = _mm_or_si128(high_greater,
                                   _mm_and_si128(high_equal, _mm_shuffle_epi32(low_greater, _MM_SHUFFLE(2, 2, 0, 0))));
    return {_mm_castsi128_pd(_mm_shuffle_epi32(g, _MM_SHUFFLE(3, 3, 1, 1)))};
}
inline wide_mask operator|(wide_mask a, wide_mask b) { return {_mm_or_pd(a.v, b.v)}; }
inline f64 select(wide_mask m, f64 yes, f64 no) { return {_mm_or_pd(_mm_and_pd(m.v, yes.v), _mm_andnot_pd(m.v, no.v))}; }
// Bit l set for each true lane l.
inline unsigned lane_bits(wide_mask m) { return static_cast<unsigned>(_mm_movemask_pd(m.v)); }
// For kernels that turn blocks of values: load_first reads p[0 .. n - 1] (n < lanes) and
// no further, the other lanes zero; transpose turns `lanes` registers so that register t
// holds element t of every one, in order. `registers` is how many vector registers the set
// has, for kernels that size their blocks by it.
constexpr int registers = 16;
inline f32 load_first(const float* p, std::size_t n)
{
    float part[lanes] = {};
    for (std::size_t i = 0; i < n; ++i)
        part[i] = p[i];
    return {_mm_loadu_ps(part)};
}
inline void transpose(f32 (&r)[lanes]) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
} // namespace sse2
SIMD_END

SIMD_BEGIN_AVX2
namespace avx2 {
constexpr int lanes = 8;
struct f32 { __m256 v; };
struct f64 { __m256d v; };
struct i32 { __m256i v; };
struct mask { __m256 v; };
inline f32 load(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void store(float* p, f32 a) { _mm256_storeu_ps(p, a.v); }
inline void store(int* p, i32 a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a.v); }
inline f32 splat(float x) { return {_mm256_set1_ps(x)}; }
inline f64 splat_wide(double x) { return {_mm256_set1_pd(x)}; }
inline i32 splat_int(int x) { return {_mm256_set1_epi32(x)}; }
inline i32 lane_numbers() { return {_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)}; }
inline f32 operator+(f32 a, f32 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline f32 operator-(f32 a, f32 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline f32 operator*(f32 a, f32 b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline f32 operator/(f32 a, f32 b) { return {_mm256_div_ps(a.v, b.v)}; }
inline f64 operator+(f64 a, f64 b) { return {_mm256_add_pd(a.v, b.v)}; }
inline f64 operator*(f64 a, f64 b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline i32 operator+(i32 a, i32 b) { return {_mm256_add_epi32(a.v, b.v)}; }
inline mask greater(f32 a, f32 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
inline mask less(f32 a, f32 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
inline f32 select(mask m, f32 yes, f32 no) { return {_mm256_blendv_ps(no.v, yes.v, m.v)}; }
inline i32 select(mask m, i32 yes, i32 no)
{
    return {_mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(no.v), _mm256_castsi256_ps(yes.v), m.v))};
}
inline f32 magnitude(f32 a) { return {_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)))}; }
inline f64 widen_low(f32 a) { return {_mm256_cvtps_pd(_mm256_castps256_ps128(a.v))}; }
inline f64 widen_high(f32 a) { return {_mm256_cvtps_pd(_mm256_extractf128_ps(a.v, 1))}; }
inline f32 narrow(f64 low, f64 high)
{
    return {_mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low.v)), _mm256_cvtpd_ps(high.v), 1)};
}
constexpr int doubles = 4;
struct i64 { __m256i v; };
struct wide_mask { __m256d v; };
inline f64 load(const double* p) { return {_mm256_loadu_pd(p)}; }
inline void store(double* p, f64 a) { _mm256_storeu_pd(p, a.v); }
inline void prefetch(const double* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
inline f64 operator-(f64 a, f64 b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline f64 operator/(f64 a, f64 b) { return {_mm256_div_pd(a.v, b.v)}; }
inline i64 splat_long(long long x) { return {_mm256_set1_epi64x(x)}; }
inline i64 bits_of(f64 a) { return {_mm256_castpd_si256(a.v)}; }
inline f64 from_bits(i64 a) { return {_mm256_castsi256_pd(a.v)}; }
inline i64 operator+(i64 a, i64 b) { return {_mm256_add_epi64(a.v, b.v)}; }
inline i64 operator-(i64 a, i64 b) { return {_mm256_sub_epi64(a.v, b.v)}; }
inline i64 operator&(i64 a, i64 b) { return {_mm256_and_si256(a.v, b.v)}; }
inline i64 operator|(i64 a, i64 b) { return {_mm256_or_si256(a.v, b.v)}; }
inline i64 operator^(i64 a, i64 b) { return {_mm256_xor_si256(a.v, b.v)}; }
template <int n> i64 shift_left(i64 a) { return {_mm256_slli_epi64(a.v, n)}; }
template <int n> i64 shift_right(i64 a) { return {_mm256_srli_epi64(a.v, n)}; }
inline f64 to_double(i64 a)
{
    return {_mm256_cvtepi32_pd(
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(a.v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6))))};
}
inline wide_mask equal(f64 a, f64 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
inline wide_mask equal(i64 a, i64 b) { return {_mm256_castsi256_pd(_mm256_cmpeq_epi64(a.v, b.v))}; }
inline wide_mask greater(i64 a, i64 b) { return {_mm256_castsi256_pd(_mm256_cmpgt_epi64(a.v, b.v))}; }
inline wide_mask operator|(wide_mask a, wide_mask b) { return {_mm256_or_pd(a.v, b.v)}; }
inline f64 select(wide_mask m, f64 yes, f64 no) { return {_mm256_blendv_pd(no.v, yes.v, m.v)}; }
inline unsigned lane_bits(wide_mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m.v)); }
constexpr int registers = 16;
inline f32 load_first(const float* p, std::size_t n)
{
    const __m256i present = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lane_numbers().v);
    return {_mm256_maskload_ps(p, present)};
}
inline void transpose(f32 (&r)[lanes])
{
    const __m256 t0 = _mm256_unpacklo_ps(r[0].v, r[1].v), t1 = _mm256_unpackhi_ps(r[0].v, r[1].v);
    const __m256 t2 = _mm256_unpacklo_ps(r[2].v, r[3].v), t3 = _mm256_unpackhi_ps(r[2].v, r[3].v);
    const __m256 t4 = _mm256_unpacklo_ps(r[4].v, r[5].v), t5 = _mm256_unpackhi_ps(r[4].v, r[5].v);
    const __m256 t6 = _mm256_unpacklo_ps(r[6].v, r[7].v), t7 = _mm256_unpackhi_ps(r[6].v, r[7].v);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0].v = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1].v = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2].v = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3].v = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4].v = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5].v = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6].v = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7].v = _mm256_permute2f128_ps(u3, u7, 0x31);
}
} // namespace avx2
SIMD_END

SIMD_BEGIN_AVX512
namespace avx512 {
constexpr int lanes = 16;
struct f32 { __m512 v; };
struct f64 { __m512d v; };
struct i32 { __m512i v; };
struct mask { __mmask16 v; };
inline f32 load(const float* p) { return {_mm512_loadu_ps(p)}; }
inline void store(float* p, f32 a) { _mm512_storeu_ps(p, a.v); }
inline void store(int* p, i32 a) { _mm512_storeu_si512(p, a.v); }
inline f32 splat(float x) { return {_mm512_set1_ps(x)}; }
inline f64 splat_wide(double x) { return {_mm512_set1_pd(x)}; }
inline i32 splat_int(int x) { return {_mm512_set1_epi32(x)}; }
inline i32 lane_numbers() { return {_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)}; }
inline f32 operator+(f32 a, f32 b) { return {_mm512_add_ps(a.v, b.v)}; }
inline f32 operator-(f32 a, f32 b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline f32 operator*(f32 a, f32 b) { return {_mm512_mul_ps(a.v, b.v)}; }
inline f32 operator/(f32 a, f32 b) { return {_mm512_div_ps(a.v, b.v)}; }
inline f64 operator+(f64 a, f64 b) { return {_mm512_add_pd(a.v, b.v)}; }
inline f64 operator*(f64 a, f64 b) { return {_mm512_mul_pd(a.v, b.v)}; }
inline i32 operator+(i32 a, i32 b) { return {_mm512_add_epi32(a.v, b.v)}; }
inline mask greater(f32 a, f32 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
inline mask less(f32 a, f32 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
inline f32 select(mask m, f32 yes, f32 no) { return {_mm512_mask_mov_ps(no.v, m.v, yes.v)}; }
inline i32 select(mask m, i32 yes, i32 no) { return {_mm512_mask_mov_epi32(no.v, m.v, yes.v)}; }
inline f32 magnitude(f32 a)
{
    return {_mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a.v), _mm512_set1_epi32(0x7fffffff)))};
}
// The halves with AVX-512F instructions only.
inline f64 widen_low(f32 a) { return {_mm512_cvtps_pd(_mm512_castps512_ps256(a.v))}; }
inline f64 widen_high(f32 a)
{
    return {_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a.v), 1)))};
}
inline f32 narrow(f64 low, f64 high)
{
    return {_mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(low.v))),
                                                _mm256_castps_pd(_mm512_cvtpd_ps(high.v)), 1))};
}
constexpr int doubles = 8;
struct i64 { __m512i v; };
struct wide_mask { __mmask8 v; };
inline f64 load(const double* p) { return {_mm512_loadu_pd(p)}; }
inline void store(double* p, f64 a) { _mm512_storeu_pd(p, a.v); }
inline void prefetch(const double* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
inline f64 operator-(f64 a, f64 b) { return {_mm512_sub_pd(a.v, b.v)}; }
inline f64 operator/(f64 a, f64 b) { return {_mm512_div_pd(a.v, b.v)}; }
inline i64 splat_long(long long x) { return {_mm512_set1_epi64(x)}; }
inline i64 bits_of(f64 a) { return {_mm512_castpd_si512(a.v)}; }
inline f64 from_bits(i64 a) { return {_mm512_castsi512_pd(a.v)}; }
inline i64 operator+(i64 a, i64 b) { return {_mm512_add_epi64(a.v, b.v)}; }
inline i64 operator-(i64 a, i64 b) { return {_mm512_sub_epi64(a.v, b.v)}; }
inline i64 operator&(i64 a, i64 b) { return {_mm512_and_si512(a.v, b.v)}; }
inline i64 operator|(i64 a, i64 b) { return {_mm512_or_si512(a.v, b.v)}; }
inline i64 operator^(i64 a, i64 b) { return {_mm512_xor_si512(a.v, b.v)}; }
template <int n> i64 shift_left(i64 a) { return {_mm512_slli_epi64(a.v, n)}; }
template <int n> i64 shift_right(i64 a) { return {_mm512_srli_epi64(a.v, n)}; }
inline f64 to_double(i64 a) { return {_mm512_cvtepi32_pd(_mm512_cvtepi64_epi32(a.v))}; }
inline wide_mask equal(f64 a, f64 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ)}; }
inline wide_mask equal(i64 a, i64 b) { return {_mm512_cmpeq_epi64_mask(a.v, b.v)}; }
inline wide_mask greater(i64 a, i64 b) { return {_mm512_cmpgt_epi64_mask(a.v, b.v)}; }
inline wide_mask operator|(wide_mask a, wide_mask b) { return {static_cast<__mmask8>(a.v | b.v)}; }
inline f64 select(wide_mask m, f64 yes, f64 no) { return {_mm512_mask_mov_pd(no.v, m.v, yes.v)}; }
inline unsigned lane_bits(wide_mask m) { return m.v; }
constexpr int registers = 32;
inline f32 load_first(const float* p, std::size_t n)
{
    return {_mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p)};
}
inline void transpose(f32 (&r)[lanes])
{
    __m512 t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i].v, r[i + 1].v);
        t[i + 1] = _mm512_unpackhi_ps(r[i].v, r[i + 1].v);
    }
    // Within each 128-bit part k of u[4m + c]: element 4k + c of rows 4m ... 4m + 3.
    for (int m = 0; m < 16; m += 4) {
        u[m] = _mm512_shuffle_ps(t[m], t[m + 2], 0x44);
        u[m + 1] = _mm512_shuffle_ps(t[m], t[m + 2], 0xEE);
        u[m + 2] = _mm512_shuffle_ps(t[m + 1], t[m + 3], 0x44);
        u[m + 3] = _mm512_shuffle_ps(t[m + 1], t[m + 3], 0xEE);
    }
    // t[c] and t[4 + c]: parts 0, 2 and 1, 3 of u[c] and u[4 + c]; t[8 + c], t[12 + c]
    // the same of u[8 + c] and u[12 + c].
    for (int c = 0; c < 4; ++c) {
        t[c] = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
        t[4 + c] = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
        t[8 + c] = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
        t[12 + c] = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    }
    for (int c = 0; c < 4; ++c) {
        r[c].v = _mm512_shuffle_f32x4(t[c], t[8 + c], 0x88);
        r[4 + c].v = _mm512_shuffle_f32x4(t[4 + c], t[12 + c], 0x88);
        r[8 + c].v = _mm512_shuffle_f32x4(t[c], t[8 + c], 0xDD);
        r[12 + c].v = _mm512_shuffle_f32x4(t[4 + c], t[12 + c], 0xDD);
    }
}
} // namespace avx512
SIMD_END_AVX512

} // namespace simd

#endif
