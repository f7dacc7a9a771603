// SPDX-License-Identifier: BSD-3-Clause
// The natural logarithm of a double, computed with IEEE double additions,
// multiplications and divisions only, so that it gives the same bits on every
// platform and compiler (with SSE2 arithmetic and no contraction), whatever the C
// library's log does. Error below one unit in the last place.
#pragma once

#include "simd_dispatch.h"

namespace coefsolve {

double natural_log(double x);

// y[j] = natural_log(x[j]) for j < n: the same bits, several at a time where the
// processor has AVX2 or AVX-512 (every lane takes the branch of the plain function that its
// value takes; values at or below the smallest normal, infinities and NaN go the plain
// way), at the given level, which the caller looks up (simd::active()) once per call.
void natural_logs_at(simd::level level, const double* x, double* y, int n);

} // namespace coefsolve
