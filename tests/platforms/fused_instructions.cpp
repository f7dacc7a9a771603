// SPDX-License-Identifier: BSD-3-Clause
// Fused multiply-adds of every form the no-FMA check must find (tests/host/check_no_fma.sh),
// written with intrinsics, which -ffp-contract=off leaves fused. Only disassembled, never run.
#if defined(__aarch64__)
#include <arm_neon.h>

// The addend comes last: a * b + c, rounded once. A minus on a factor, on the addend or on the
// result gives the other three scalar forms.
double fused_add(double a, double b, double c) { return __builtin_fma(a, b, c); }          // fmadd
double fused_subtract(double a, double b, double c) { return __builtin_fma(-a, b, c); }    // fmsub
double fused_negated_add(double a, double b, double c) { return -__builtin_fma(a, b, c); } // fnmadd
double fused_negated_subtract(double a, double b, double c) { return __builtin_fma(a, b, -c); } // fnmsub
// Here the addend comes first: a + b * c, and a - b * c in the next function.
float64x2_t fused_lanes_add(float64x2_t a, float64x2_t b, float64x2_t c) { return vfmaq_f64(a, b, c); }
float64x2_t fused_lanes_subtract(float64x2_t a, float64x2_t b, float64x2_t c) { return vfmsq_f64(a, b, c); }
// The multiplier is one lane of c, chosen by a constant: 1 is the last of two, 3 below the last of
// four.
float64x2_t fused_by_element(float64x2_t a, float64x2_t b, float64x2_t c) { return vfmaq_laneq_f64(a, b, c, 1); }
float32x4_t fused_single_by_element(float32x4_t a, float32x4_t b, float32x4_t c) { return vfmsq_laneq_f32(a, b, c, 3); }
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

// Lets the marked functions use FMA intrinsics even when the file's own flags lack -mfma.
#define FUSED __attribute__((target("fma")))
FUSED __m128d fused_add(__m128d a, __m128d b, __m128d c) { return _mm_fmadd_pd(a, b, c); }
// Works on lane 0 alone; the upper lane is copied from a.
FUSED __m128d fused_subtract(__m128d a, __m128d b, __m128d c) { return _mm_fmsub_sd(a, b, c); }
FUSED __m128 fused_negated_add(__m128 a, __m128 b, __m128 c) { return _mm_fnmadd_ps(a, b, c); }
FUSED __m128d fused_negated_subtract(__m128d a, __m128d b, __m128d c) { return _mm_fnmsub_pd(a, b, c); }
// Lane 0 gets a * b - c, lane 1 a * b + c; the next function swaps the signs.
FUSED __m128d fused_alternating(__m128d a, __m128d b, __m128d c) { return _mm_fmaddsub_pd(a, b, c); }
FUSED __m128d fused_alternating_reversed(__m128d a, __m128d b, __m128d c) { return _mm_fmsubadd_pd(a, b, c); }
#endif
