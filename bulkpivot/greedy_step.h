// SPDX-License-Identifier: BSD-3-Clause
// One step of the greedy descent (greedy_descent.h): the scan that re-minimises every
// coordinate alone and picks the one whose move lowers F most, and the update of the
// working vector after the move, for each vector level. The plain scan (scan_plain in
// greedy_step.cpp) defines both; every vector form gives its bits.
#pragma once

#include <cstddef>

#include "simd_dispatch.h"

// Offsets such as j * K and o * K are formed in this type, so a large batch cannot
// overflow an int.
using offset = std::ptrdiff_t;

struct greedy_step {
    // Fills candidate[0..K) with each coordinate's re-minimised value and returns the
    // index of the largest drop (strict comparison in increasing index order, so ties go
    // to the lowest index and NaN drops never win), or -1 when there is none; best
    // receives that drop. code, corr and diag hold K floats.
    offset (*choose)(float* candidate, const float* code, const float* corr, const float* diag,
                     offset num_coords, float l1, float ridge, float& best);
    // y[k] = y[k] - step * x[k] for k in [0, n), each product rounded before the subtraction.
    void (*subtract_scaled)(float* y, const float* x, float step, offset n);
};

// The step's kernels at a vector level; looked up once per call.
greedy_step greedy_step_of(simd::level level);
