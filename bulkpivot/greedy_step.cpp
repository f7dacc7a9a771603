// SPDX-License-Identifier: BSD-3-Clause
#include "greedy_step.h"

#include <cmath>

#include "simd_vectors.h"

namespace {

// What coordinate k would become if it alone were re-minimised. Both tests are strict and
// the upper one comes first, so c equal to +-l1, a NaN c, and (for a negative l1) a c
// passing both tests behave as the plain branch order says.
inline float candidate_of(float c, float l1, float denom)
{
    if (c > l1)
        return (c - l1) / denom;
    if (c < -l1)
        return (c + l1) / denom;
    return 0.0f;
}

// The drop in F if coordinate k moved from b to a. The curvature term q is the one value
// formed in double; a negative drop is clamped to a tiny positive one so that every
// non-NaN drop beats the starting best of -1.
inline float change_of(float a, float b, float c, float d, float l1, double ridge)
{
    float s = a + b;
    auto q = static_cast<float>((static_cast<double>(d) * 0.5 + ridge) * static_cast<double>(s));
    float change = (std::fabs(b) - std::fabs(a)) * l1 + (q - c) * (b - a);
    if (change < 0.0f)
        change = 1e-20f;
    return change;
}

// The plain strict scan over indices k ... num_coords - 1 in increasing order, from the
// best drop so far and its index (-1: none): fills candidate[k..] and returns the index
// of the largest drop (ties go to the lowest index, NaN drops never win), or -1 when
// there is none; best receives that drop. From k = 0 it is the defining scan; it also
// finishes every vector form.
offset scan_plain(float* candidate, const float* code, const float* corr, const float* diag, offset k,
                  offset num_coords, float l1, float ridge, float best_change, offset chosen, float& best)
{
    const float two_ridge = ridge * 2.0f;
    const double ridge_wide = static_cast<double>(ridge);
    for (; k < num_coords; ++k) {
        const float a = candidate_of(corr[k], l1, two_ridge + diag[k]);
        candidate[k] = a;
        const float change = change_of(a, code[k], corr[k], diag[k], l1, ridge_wide);
        if (change > best_change) {
            best_change = change;
            chosen = k;
        }
    }
    best = best_change;
    return chosen;
}

// The defining scan and move, which builds without x86 vectors run.
[[maybe_unused]] offset choose_plain(float* candidate, const float* code, const float* corr,
                                     const float* diag, offset num_coords, float l1, float ridge, float& best)
{
    return scan_plain(candidate, code, corr, diag, 0, num_coords, l1, ridge, -1.0f, -1, best);
}

// y[k] = y[k] - step * x[k] for k in [0, n), each product rounded before the subtraction.
[[maybe_unused]] void subtract_scaled_plain(float* y, const float* x, float step, offset n)
{
    for (offset k = 0; k < n; ++k)
        y[k] = y[k] - step * x[k];
}

// Merges the lanes' winners: the greatest value, and among equal values the lowest index,
// which is the winner of one strict scan over all their indices in order.
template <int lanes>
offset merge_lanes(const float* lane_values, const int* lane_indices, float& best_change)
{
    offset chosen = -1;
    for (int lane = 0; lane < lanes; ++lane) {
        if (lane_indices[lane] < 0)
            continue;
        if (chosen < 0 || lane_values[lane] > best_change ||
            (lane_values[lane] == best_change && lane_indices[lane] < chosen)) {
            best_change = lane_values[lane];
            chosen = lane_indices[lane];
        }
    }
    return chosen;
}

// The vector forms, one body (greedy_lanes.h) compiled for each instruction set; the plain
// level takes SSE2's four lanes where the build's baseline has them.
#define SIMD_BODY "greedy_lanes.h"
#define SIMD_WITH_SSE2
#include "simd_each_set.h"

} // namespace

greedy_step greedy_step_of(simd::level level)
{
#if defined(SIMD_X86)
#if defined(__SSE2__)
    // The plain level takes the four lanes that the build's baseline has.
    const greedy_step plain{at_sse2::choose, at_sse2::subtract_scaled};
#else
    const greedy_step plain{choose_plain, subtract_scaled_plain};
#endif
    return simd::pick(level, plain, greedy_step{at_avx2::choose, at_avx2::subtract_scaled},
                      greedy_step{at_avx512::choose, at_avx512::subtract_scaled});
#else
    (void)level;
    return {choose_plain, subtract_scaled_plain};
#endif
}
