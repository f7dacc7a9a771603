// SPDX-License-Identifier: BSD-3-Clause
// The vector forms of the column sums, written once over the names of simd_vectors.h and
// compiled by column_sums.cpp once per instruction set (simd_each_set.h; no include
// guard, on purpose). Every entry still takes its terms in column order, each product
// rounded and then added, exactly as in the plain loops of column_sums.cpp, which also
// finish the entries and columns that no whole vector or group covers.

// The blocks of the many-sums pass: most_sums accumulators by most_vectors vectors of
// rows, as many as the set's registers hold (16: 4 by 2, 8 rows of AVX2; 32: 8 by 3, 24
// rows of AVX-512).
constexpr int most_sums = registers >= 32 ? 8 : 4, most_vectors = registers >= 32 ? 3 : 2;

// Four columns per pass: each sum is loaded once, takes its four terms in column order
// in a register, and is stored once.
void add_columns(double* acc, const double* columns, size_t stride, const double* scales, int count, int n)
{
    int j = 0;
    for (; j + 4 <= count; j += 4) {
        const double* c0 = columns + static_cast<size_t>(j) * stride;
        const double* c1 = c0 + stride;
        const double* c2 = c1 + stride;
        const double* c3 = c2 + stride;
        const f64 s0 = splat_wide(scales[j]);
        const f64 s1 = splat_wide(scales[j + 1]);
        const f64 s2 = splat_wide(scales[j + 2]);
        const f64 s3 = splat_wide(scales[j + 3]);
        int i = 0;
        for (; i + doubles <= n; i += doubles) {
            f64 t = load(acc + i);
            t = t + load(c0 + i) * s0;
            t = t + load(c1 + i) * s1;
            t = t + load(c2 + i) * s2;
            t = t + load(c3 + i) * s3;
            store(acc + i, t);
        }
        add_four_columns_plain(acc, c0, stride, scales + j, i, n);
    }
    if (j < count)
        add_columns_plain(acc, columns + static_cast<size_t>(j) * stride, stride, scales + j, count - j, n);
}

// Many accumulators: rows i ... i + V * doubles - 1 of R accumulators stay in registers
// while every column passes, each column's block loaded once for all R.
template <int R, int V>
void many_block(double* const* acc, const double* const* scales, const double* columns, size_t stride, int count,
                int i)
{
    f64 t[R][V];
    const double* s[R];
    for (int r = 0; r < R; r++) {
        s[r] = scales[r];
        for (int v = 0; v < V; v++)
            t[r][v] = load(acc[r] + i + doubles * v);
    }
    const double* column = columns + i;
    // Successive columns lie a stride apart, often more than a page, where the processor's
    // own prefetch does not follow: the block of a column some way ahead is asked for, a
    // cache line of eight doubles at a time.
    const size_t ahead = 16 * stride;
    for (int j = 0; j < count; j++, column += stride) {
        if (j + 16 < count)
            for (int line = 0; line < V * doubles; line += 8)
                prefetch(column + ahead + line);
        f64 x[V];
        for (int v = 0; v < V; v++)
            x[v] = load(column + doubles * v);
        for (int r = 0; r < R; r++) {
            const f64 f = splat_wide(s[r][j]);
            for (int v = 0; v < V; v++)
                t[r][v] = t[r][v] + x[v] * f;
        }
    }
    for (int r = 0; r < R; r++)
        for (int v = 0; v < V; v++)
            store(acc[r] + i + doubles * v, t[r][v]);
}

// The block for `sums` accumulators, 1 <= sums <= R.
template <int R, int V>
void many_rows(double* const* acc, const double* const* scales, int sums, const double* columns, size_t stride,
               int count, int i)
{
    if constexpr (R > 1)
        if (sums < R)
            return many_rows<R - 1, V>(acc, scales, sums, columns, stride, count, i);
    many_block<R, V>(acc, scales, columns, stride, count, i);
}

// A strip of rows at a time, for every block of accumulators in turn: the strip is read
// from memory once and then from the core's own cache, however many sums there are.
template <int V>
void many_strip(double* const* acc, const double* const* scales, int sums, const double* columns, size_t stride,
                int count, int i)
{
    for (int r = 0; r < sums; r += most_sums)
        many_rows<most_sums, V>(acc + r, scales + r, sums - r < most_sums ? sums - r : most_sums, columns, stride,
                                count, i);
}

// After the widest strips, at most one strip of each narrower width, widest first.
template <int V>
int many_narrower_strips(double* const* acc, const double* const* scales, int sums, const double* columns,
                         size_t stride, int count, int i, int n)
{
    if (i + V * doubles <= n) {
        many_strip<V>(acc, scales, sums, columns, stride, count, i);
        i += V * doubles;
    }
    if constexpr (V > 1)
        return many_narrower_strips<V - 1>(acc, scales, sums, columns, stride, count, i, n);
    return i;
}

void add_columns_many(double* const* acc, const double* const* scales, int sums, const double* columns,
                      size_t stride, int count, int n)
{
    int i = 0;
    for (; i + most_vectors * doubles <= n; i += most_vectors * doubles)
        many_strip<most_vectors>(acc, scales, sums, columns, stride, count, i);
    if constexpr (most_vectors > 1)
        i = many_narrower_strips<most_vectors - 1>(acc, scales, sums, columns, stride, count, i, n);
    add_rows_plain(acc, scales, sums, columns, stride, count, i, n);
}
