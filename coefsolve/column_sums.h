// SPDX-License-Identifier: BSD-3-Clause
// The products of the solver that advance many independent sums at once: each output
// entry i is its own running sum, taking the terms of columns 0, 1, 2, ... in turn,
// every product rounded and then added (never fused). Variants for wider vectors run
// several entries side by side and several columns per pass over the output, which
// leaves every sum's order as it is, so all of them give the bits of the plain loop.
// The caller passes the level, which it looks up (simd::active()) once per call of its own.
#pragma once

#include <cstddef>

#include "simd_dispatch.h"

namespace coefsolve {

// For j = 0 ... count-1 in turn, for i < n: acc[i] = acc[i] + columns[i + j*stride] * scales[j],
// with the variant of the given level.
void add_columns_at(simd::level level, double* acc, const double* columns, std::size_t stride,
                    const double* scales, int count, int n);

// The same for `sums` accumulators sharing the columns, each with scales of its own:
// for r < sums, acc[r][i] = acc[r][i] + columns[i + j*stride] * scales[r][j], for j in turn.
// The columns are read once for a block of accumulators rather than once for each.
void add_columns_many_at(simd::level level, double* const* acc, const double* const* scales, int sums,
                         const double* columns, std::size_t stride, int count, int n);

} // namespace coefsolve
