// Thin vector types for writing a kernel once and compiling it for each x86 instruction
// set: simd::sse2 (4 floats), simd::avx2 (8) and simd::avx512 (16, AVX-512F). Each
// namespace offers the same names, so a kernel body written against them (`f32`,
// `lanes`, `load`, `select`, ...) becomes each variant by being included inside that
// namespace, between SIMD_BEGIN_<SET> and SIMD_END, which compile what lies between them
// for that instruction set:
//
//   SIMD_BEGIN_AVX2
//   namespace at_avx2 {
//   using namespace simd::avx2;
//   #include "kernel_lanes.h"   // the one body, written once
//   }
//   SIMD_END
//
// Every operation is the IEEE operation of its scalar form, lane by lane: nothing is
// fused or reordered, so a body gives the same bits at every width as its plain loop.
// Only the operations the kernels need are here. No host header is included.
#pragma once

#include "simd_dispatch.h"

#if defined(SIMD_X86)

#include <immintrin.h>

#if defined(__clang__)
#define SIMD_BEGIN_SSE2 _Pragma("clang attribute push(__attribute__((target(\"sse2\"))), apply_to = function)")
#define SIMD_BEGIN_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define SIMD_BEGIN_AVX512 _Pragma("clang attribute push(__attribute__((target(\"avx512f\"))), apply_to = function)")
#define SIMD_END _Pragma("clang attribute pop")
#else
#define SIMD_BEGIN_SSE2 _Pragma("GCC push_options") _Pragma("GCC target(\"sse2\")")
#define SIMD_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define SIMD_BEGIN_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f\")")
#define SIMD_END _Pragma("GCC pop_options")
#endif

namespace simd {

// f32: `lanes` floats; f64: lanes / 2 doubles (a widened half); i32: `lanes` ints;
// mask: a lane-wise truth value. widen_low and widen_high convert the lower and upper
// halves of an f32 to doubles, narrow rounds two of them back, in lane order.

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
} // namespace avx2
SIMD_END

// GCC 12 takes the undefined first operand inside some AVX-512 builtins for a read of an
// uninitialised value.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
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
} // namespace avx512
SIMD_END
#pragma GCC diagnostic pop

} // namespace simd

#endif
