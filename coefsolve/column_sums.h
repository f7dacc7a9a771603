// The products of the solver that advance many independent sums at once: each output
// entry i is its own running sum, taking the terms of columns 0, 1, 2, ... in turn,
// every product rounded and then added (never fused). Variants for wider vectors run
// several entries side by side and several columns per pass over the output, which
// leaves every sum's order as it is, so all of them give the bits of the plain loop.
#pragma once

#include <cstddef>

#include "simd_dispatch.h"

namespace coefsolve {

// For j = 0 ... count-1 in turn, for i < n: acc[i] = acc[i] + columns[i + j*stride] * scales[j].
void add_columns(double* acc, const double* columns, std::size_t stride, const double* scales, int count,
                 int n);

// The same for two sums sharing the columns:
// u[i] = u[i] + columns[i + j*stride] * a[j] and v[i] = v[i] + columns[i + j*stride] * b[j].
void add_columns_twice(double* u, double* v, const double* columns, std::size_t stride, const double* a,
                       const double* b, int count, int n);

// The variant of a given level, for tests that hold each against the plain loop.
void add_columns_at(simd::level level, double* acc, const double* columns, std::size_t stride,
                    const double* scales, int count, int n);
void add_columns_twice_at(simd::level level, double* u, double* v, const double* columns,
                          std::size_t stride, const double* a, const double* b, int count, int n);

} // namespace coefsolve
