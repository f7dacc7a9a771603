// SPDX-License-Identifier: BSD-3-Clause
// What both descents share: the range tests that guard every conversion of a node field
// to an index, the hand-back of grouped samples to the one-by-one walk, and the cold path
// that reports a malformed tree. Internal to forest_core.
#pragma once

#include "descend.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__) && !defined(FOREST_PORTABLE_CONVERSION)
#define FOREST_SSE_CONVERSION
#endif
#if defined(__SSE2__) && defined(__x86_64__) && !defined(FOREST_PORTABLE_LANES)
#define FOREST_SSE_LANES
#endif
#if defined(FOREST_SSE_CONVERSION) || defined(FOREST_SSE_LANES) || defined(SIMD_X86)
#include <immintrin.h>
#endif

namespace forest::detail {

// Limits of the range tests, as floats: a field value v truncates to at most n - 1 exactly
// when v < n, and for a float v that holds exactly when v is below the smallest float not
// below n. So two float comparisons decide the range, fail for NaN and the infinities too,
// and come before any conversion (converting an out-of-range float is undefined).
inline float smallest_float_not_below(double n)
{
    float f = static_cast<float>(n);
    if (static_cast<double>(f) < n)
        f = std::nextafter(f, HUGE_VALF);
    return f;
}

struct limits {
    std::size_t node_count; // K, whole records only
    float past_last_node;   // a child field c names a node when 1 <= c < K + 1
    float rows;             // a feature index f names a row when -1 < f < D
    int dimension;
};

inline limits limits_of(std::size_t tree_length, std::size_t record_length, int dimension)
{
    limits l;
    l.node_count = tree_length / record_length;
    // K + 1 and D are exact in double: no tree or data matrix comes near 2^53 values.
    l.past_last_node = smallest_float_not_below(static_cast<double>(l.node_count) + 1.0);
    // A negative D has no rows; clamped so the unsigned row test cannot pass for it.
    l.dimension = dimension > 0 ? dimension : 0;
    l.rows = smallest_float_not_below(static_cast<double>(l.dimension));
    return l;
}

// The child field c as a node position p = trunc(c) - 1, when trunc(c) is within 1 ... K.
inline bool child_position(float c, const limits& l, std::size_t& p)
{
#if defined(FOREST_SSE_CONVERSION)
    // The SSE conversion is defined for every float: NaN, the infinities and values out of
    // range all give INT64_MIN, and the unsigned wrap-around of trunc(c) - 1 sends it, zero
    // and the negatives beyond K. One comparison instead of two.
    p = static_cast<std::size_t>(_mm_cvttss_si64(_mm_set_ss(c))) - 1;
    return p < l.node_count;
#else
    if (!(c >= 1.0f && c < l.past_last_node))
        return false;
    p = static_cast<std::size_t>(static_cast<std::int64_t>(c)) - 1;
    return true;
#endif
}

// The feature field f as a data row trunc(f), when it is within 0 ... D-1.
inline bool feature_row(float f, const limits& l, int& row)
{
#if defined(FOREST_SSE_CONVERSION)
    row = _mm_cvttss_si32(_mm_set_ss(f));
    return static_cast<unsigned>(row) < static_cast<unsigned>(l.dimension);
#else
    if (!(f > -1.0f && f < l.rows))
        return false;
    row = static_cast<int>(f);
    return true;
#endif
}

// The child field a split goes on to: left when threshold > v, else right (NaN on either
// side compares false, so goes right). With several samples in flight the side is guessed
// wrong half the time, so it must be a select, not a branch. g++ 14 compiles
// `threshold > v ? left : right`, and arithmetic on the comparison's 0 or 1, as a branch,
// and runs the axis walk three times slower (g++ 12 the projection lanes 1.5 times); so
// the SSE build takes the field by the comparison's mask. That also reads both fields
// while v is still on its way, which leaves only the mask, the select and the conversion
// after the comparison.
inline float child_field(float threshold, float v, float left, float right)
{
#if defined(FOREST_SSE_CONVERSION)
    const __m128 goes_left = _mm_cmplt_ss(_mm_set_ss(v), _mm_set_ss(threshold));
    return _mm_cvtss_f32(_mm_or_ps(_mm_and_ps(goes_left, _mm_set_ss(left)), _mm_andnot_ps(goes_left, _mm_set_ss(right))));
#else
    return threshold > v ? left : right;
#endif
}

// Whether every offset of a descent fits a signed 32-bit lane: the tree's values, and the
// data of n samples of d values, each below 2^31.
inline bool fits_32_bits(std::size_t tree_length, std::size_t d, int n)
{
    const std::size_t limit = 0x7fffffff;
    return tree_length < limit && (d == 0 || static_cast<std::size_t>(n) < limit / d);
}

// Asks for the cache lines of the `count` values from `at` before they are needed: a hint,
// which changes nothing but timing (and never faults, wherever it points).
inline void prefetch(const float* at, std::size_t count)
{
    const char* first = reinterpret_cast<const char*>(at);
    const std::size_t bytes = count * sizeof(float);
    for (std::size_t b = 0; b < bytes; b += 64)
        __builtin_prefetch(first + b);
    if (bytes > 0)
        __builtin_prefetch(first + bytes - 1);
}

// The grouped walks keep several samples in flight, each lane taking the next sample when
// its own reaches a leaf. When no sample is left to take, or any lane meets a malformed
// node, the samples still in flight and those not yet begun are walked one at a time in
// index order, from the root: every sample before them has reached its leaf without a
// fault, so the fault raised, if any, is the one of the first sample that meets one, as in
// a walk of one sample after another. `walk(s)` writes sample s's leaf or raises its fault.
template <int group, class Walk>
void finish_in_order(int (&in_flight)[group], int lanes, int next, int n, Walk walk)
{
    for (int i = 1; i < lanes; ++i)
        for (int k = i; k > 0 && in_flight[k - 1] > in_flight[k]; --k) {
            const int earlier = in_flight[k];
            in_flight[k] = in_flight[k - 1];
            in_flight[k - 1] = earlier;
        }
    for (int i = 0; i < lanes; ++i)
        walk(in_flight[i]);
    for (int s = next; s < n; ++s)
        walk(s);
}

// Kept out of line and cold, so that each check costs the hot loop no more than its
// comparisons and a never-taken branch.
[[noreturn]] __attribute__((cold, noinline)) void fail(fault_kind kind, const char* field,
                                                       float value, std::size_t position,
                                                       int sample, const limits& l);

} // namespace forest::detail
