// SPDX-License-Identifier: BSD-3-Clause
#include "column_sums.h"

#include "simd_vectors.h"

namespace coefsolve {
namespace {

using std::size_t;

// The reference: one column after another, each a pass over the n sums.
void add_columns_plain(double* acc, const double* columns, size_t stride, const double* scales, int count,
                       int n)
{
    for (int j = 0; j < count; j++) {
        const double* column = columns + static_cast<size_t>(j) * stride;
        const double s = scales[j];
        for (int i = 0; i < n; i++)
            acc[i] = acc[i] + column[i] * s;
    }
}

void add_columns_many_plain(double* const* acc, const double* const* scales, int sums, const double* columns,
                           size_t stride, int count, int n)
{
    for (int r = 0; r < sums; r++)
        add_columns_plain(acc[r], columns, stride, scales[r], count, n);
}

#if defined(SIMD_X86)

// The tails of the vector passes: entries from `from` on, the same terms in the same order.
void add_four_columns_plain(double* acc, const double* c0, size_t stride, const double* scales, int from,
                            int n)
{
    const double* c1 = c0 + stride;
    const double* c2 = c1 + stride;
    const double* c3 = c2 + stride;
    for (int i = from; i < n; i++) {
        double t = acc[i];
        t = t + c0[i] * scales[0];
        t = t + c1[i] * scales[1];
        t = t + c2[i] * scales[2];
        t = t + c3[i] * scales[3];
        acc[i] = t;
    }
}

// The rows from `from` on that no whole vector covers, accumulator by accumulator.
void add_rows_plain(double* const* acc, const double* const* scales, int sums, const double* columns,
                    size_t stride, int count, int from, int n)
{
    for (int r = 0; r < sums; r++)
        for (int j = 0; j < count; j++) {
            const double* column = columns + static_cast<size_t>(j) * stride;
            const double s = scales[r][j];
            for (int i = from; i < n; i++)
                acc[r][i] = acc[r][i] + column[i] * s;
        }
}

// The vector forms, one body (column_lanes.h) compiled for each instruction set.
#define SIMD_BODY "column_lanes.h"
#include "simd_each_set.h"

#endif

} // namespace

void add_columns_at(simd::level level, double* acc, const double* columns, size_t stride,
                    const double* scales, int count, int n)
{
#if defined(SIMD_X86)
    simd::pick(level, add_columns_plain, at_avx2::add_columns, at_avx512::add_columns)(acc, columns, stride,
                                                                                      scales, count, n);
#else
    (void)level;
    add_columns_plain(acc, columns, stride, scales, count, n);
#endif
}

void add_columns_many_at(simd::level level, double* const* acc, const double* const* scales, int sums,
                         const double* columns, size_t stride, int count, int n)
{
#if defined(SIMD_X86)
    simd::pick(level, add_columns_many_plain, at_avx2::add_columns_many, at_avx512::add_columns_many)(
        acc, scales, sums, columns, stride, count, n);
#else
    (void)level;
    add_columns_many_plain(acc, scales, sums, columns, stride, count, n);
#endif
}

} // namespace coefsolve
