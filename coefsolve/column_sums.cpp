#include "column_sums.h"

#if defined(SIMD_X86)
#include <immintrin.h>
#endif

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

// Four columns per pass: each sum is loaded once, takes its four terms in column order
// in a register, and is stored once. Entries past the last whole vector, and columns past the
// last group of four, go the plain way.

SIMD_TARGET_AVX2 void add_columns_avx2(double* acc, const double* columns, size_t stride,
                                       const double* scales, int count, int n)
{
    int j = 0;
    for (; j + 4 <= count; j += 4) {
        const double* c0 = columns + static_cast<size_t>(j) * stride;
        const double* c1 = c0 + stride;
        const double* c2 = c1 + stride;
        const double* c3 = c2 + stride;
        const __m256d s0 = _mm256_set1_pd(scales[j]);
        const __m256d s1 = _mm256_set1_pd(scales[j + 1]);
        const __m256d s2 = _mm256_set1_pd(scales[j + 2]);
        const __m256d s3 = _mm256_set1_pd(scales[j + 3]);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            __m256d t = _mm256_loadu_pd(acc + i);
            t = _mm256_add_pd(t, _mm256_mul_pd(_mm256_loadu_pd(c0 + i), s0));
            t = _mm256_add_pd(t, _mm256_mul_pd(_mm256_loadu_pd(c1 + i), s1));
            t = _mm256_add_pd(t, _mm256_mul_pd(_mm256_loadu_pd(c2 + i), s2));
            t = _mm256_add_pd(t, _mm256_mul_pd(_mm256_loadu_pd(c3 + i), s3));
            _mm256_storeu_pd(acc + i, t);
        }
        add_four_columns_plain(acc, c0, stride, scales + j, i, n);
    }
    if (j < count)
        add_columns_plain(acc, columns + static_cast<size_t>(j) * stride, stride, scales + j, count - j, n);
}

SIMD_TARGET_AVX512 void add_columns_avx512(double* acc, const double* columns, size_t stride,
                                           const double* scales, int count, int n)
{
    int j = 0;
    for (; j + 4 <= count; j += 4) {
        const double* c0 = columns + static_cast<size_t>(j) * stride;
        const double* c1 = c0 + stride;
        const double* c2 = c1 + stride;
        const double* c3 = c2 + stride;
        const __m512d s0 = _mm512_set1_pd(scales[j]);
        const __m512d s1 = _mm512_set1_pd(scales[j + 1]);
        const __m512d s2 = _mm512_set1_pd(scales[j + 2]);
        const __m512d s3 = _mm512_set1_pd(scales[j + 3]);
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            __m512d t = _mm512_loadu_pd(acc + i);
            t = _mm512_add_pd(t, _mm512_mul_pd(_mm512_loadu_pd(c0 + i), s0));
            t = _mm512_add_pd(t, _mm512_mul_pd(_mm512_loadu_pd(c1 + i), s1));
            t = _mm512_add_pd(t, _mm512_mul_pd(_mm512_loadu_pd(c2 + i), s2));
            t = _mm512_add_pd(t, _mm512_mul_pd(_mm512_loadu_pd(c3 + i), s3));
            _mm512_storeu_pd(acc + i, t);
        }
        add_four_columns_plain(acc, c0, stride, scales + j, i, n);
    }
    if (j < count)
        add_columns_plain(acc, columns + static_cast<size_t>(j) * stride, stride, scales + j, count - j, n);
}

// Many accumulators: a block of rows of R accumulators stays in registers while every
// column passes, each column's block loaded once for all R. Each entry still takes its
// terms in column order, product rounded, then added.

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

// Rows i ... i + 16 * V - 1 of R accumulators, V vectors of 8 per accumulator (V = 1, 2).
template <int R, int V>
SIMD_TARGET_AVX512 void many_block_avx512(double* const* acc, const double* const* scales,
                                          const double* columns, size_t stride, int count, int i)
{
    __m512d t[R][V];
    const double* s[R];
    for (int r = 0; r < R; r++) {
        s[r] = scales[r];
        for (int v = 0; v < V; v++)
            t[r][v] = _mm512_loadu_pd(acc[r] + i + 8 * v);
    }
    const double* column = columns + i;
    // Successive columns lie a stride apart, often more than a page, where the processor's
    // own prefetch does not follow: the block of a column some way ahead is asked for.
    const size_t ahead = 16 * stride;
    for (int j = 0; j < count; j++, column += stride) {
        if (j + 16 < count)
            for (int v = 0; v < V; v++)
                _mm_prefetch(reinterpret_cast<const char*>(column + ahead + 8 * v), _MM_HINT_T0);
        __m512d x[V];
        for (int v = 0; v < V; v++)
            x[v] = _mm512_loadu_pd(column + 8 * v);
        for (int r = 0; r < R; r++) {
            const __m512d f = _mm512_set1_pd(s[r][j]);
            for (int v = 0; v < V; v++)
                t[r][v] = _mm512_add_pd(t[r][v], _mm512_mul_pd(x[v], f));
        }
    }
    for (int r = 0; r < R; r++)
        for (int v = 0; v < V; v++)
            _mm512_storeu_pd(acc[r] + i + 8 * v, t[r][v]);
}

// Rows i ... i + 8 * V - 1 of `sums` (at most 8) accumulators.
template <int V>
SIMD_TARGET_AVX512 void many_rows_avx512(double* const* acc, const double* const* scales, int sums,
                                         const double* columns, size_t stride, int count, int i)
{
    switch (sums) {
    case 1: return many_block_avx512<1, V>(acc, scales, columns, stride, count, i);
    case 2: return many_block_avx512<2, V>(acc, scales, columns, stride, count, i);
    case 3: return many_block_avx512<3, V>(acc, scales, columns, stride, count, i);
    case 4: return many_block_avx512<4, V>(acc, scales, columns, stride, count, i);
    case 5: return many_block_avx512<5, V>(acc, scales, columns, stride, count, i);
    case 6: return many_block_avx512<6, V>(acc, scales, columns, stride, count, i);
    case 7: return many_block_avx512<7, V>(acc, scales, columns, stride, count, i);
    default: return many_block_avx512<8, V>(acc, scales, columns, stride, count, i);
    }
}

// A strip of rows at a time, for every block of eight accumulators in turn: the strip
// is read from memory once and then from the core's own cache, however many sums there are.
template <int V>
SIMD_TARGET_AVX512 void many_strip_avx512(double* const* acc, const double* const* scales, int sums,
                                          const double* columns, size_t stride, int count, int i)
{
    for (int r = 0; r < sums; r += 8)
        many_rows_avx512<V>(acc + r, scales + r, sums - r < 8 ? sums - r : 8, columns, stride, count, i);
}

SIMD_TARGET_AVX512 void add_columns_many_avx512(double* const* acc, const double* const* scales, int sums,
                                                const double* columns, size_t stride, int count, int n)
{
    int i = 0;
    for (; i + 24 <= n; i += 24)
        many_strip_avx512<3>(acc, scales, sums, columns, stride, count, i);
    if (i + 16 <= n) {
        many_strip_avx512<2>(acc, scales, sums, columns, stride, count, i);
        i += 16;
    }
    if (i + 8 <= n) {
        many_strip_avx512<1>(acc, scales, sums, columns, stride, count, i);
        i += 8;
    }
    add_rows_plain(acc, scales, sums, columns, stride, count, i, n);
}

// AVX2: 16 registers, so blocks of 8 rows (two vectors) of at most 4 accumulators.
template <int R, int V>
SIMD_TARGET_AVX2 void many_block_avx2(double* const* acc, const double* const* scales, const double* columns,
                                      size_t stride, int count, int i)
{
    __m256d t[R][V];
    const double* s[R];
    for (int r = 0; r < R; r++) {
        s[r] = scales[r];
        for (int v = 0; v < V; v++)
            t[r][v] = _mm256_loadu_pd(acc[r] + i + 4 * v);
    }
    const double* column = columns + i;
    const size_t ahead = 16 * stride; // as in the AVX-512 blocks
    for (int j = 0; j < count; j++, column += stride) {
        if (j + 16 < count)
            _mm_prefetch(reinterpret_cast<const char*>(column + ahead), _MM_HINT_T0);
        __m256d x[V];
        for (int v = 0; v < V; v++)
            x[v] = _mm256_loadu_pd(column + 4 * v);
        for (int r = 0; r < R; r++) {
            const __m256d f = _mm256_set1_pd(s[r][j]);
            for (int v = 0; v < V; v++)
                t[r][v] = _mm256_add_pd(t[r][v], _mm256_mul_pd(x[v], f));
        }
    }
    for (int r = 0; r < R; r++)
        for (int v = 0; v < V; v++)
            _mm256_storeu_pd(acc[r] + i + 4 * v, t[r][v]);
}

template <int V>
SIMD_TARGET_AVX2 void many_rows_avx2(double* const* acc, const double* const* scales, int sums,
                                     const double* columns, size_t stride, int count, int i)
{
    switch (sums) {
    case 1: return many_block_avx2<1, V>(acc, scales, columns, stride, count, i);
    case 2: return many_block_avx2<2, V>(acc, scales, columns, stride, count, i);
    case 3: return many_block_avx2<3, V>(acc, scales, columns, stride, count, i);
    default: return many_block_avx2<4, V>(acc, scales, columns, stride, count, i);
    }
}

template <int V>
SIMD_TARGET_AVX2 void many_strip_avx2(double* const* acc, const double* const* scales, int sums,
                                      const double* columns, size_t stride, int count, int i)
{
    for (int r = 0; r < sums; r += 4)
        many_rows_avx2<V>(acc + r, scales + r, sums - r < 4 ? sums - r : 4, columns, stride, count, i);
}

SIMD_TARGET_AVX2 void add_columns_many_avx2(double* const* acc, const double* const* scales, int sums,
                                            const double* columns, size_t stride, int count, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        many_strip_avx2<2>(acc, scales, sums, columns, stride, count, i);
    if (i + 4 <= n) {
        many_strip_avx2<1>(acc, scales, sums, columns, stride, count, i);
        i += 4;
    }
    add_rows_plain(acc, scales, sums, columns, stride, count, i, n);
}

#endif

} // namespace

void add_columns_at(simd::level level, double* acc, const double* columns, size_t stride,
                    const double* scales, int count, int n)
{
#if defined(SIMD_X86)
    if (level == simd::level::avx512)
        return add_columns_avx512(acc, columns, stride, scales, count, n);
    if (level == simd::level::avx2)
        return add_columns_avx2(acc, columns, stride, scales, count, n);
#endif
    (void)level;
    add_columns_plain(acc, columns, stride, scales, count, n);
}

void add_columns_many_at(simd::level level, double* const* acc, const double* const* scales, int sums,
                         const double* columns, size_t stride, int count, int n)
{
#if defined(SIMD_X86)
    if (level == simd::level::avx512)
        return add_columns_many_avx512(acc, scales, sums, columns, stride, count, n);
    if (level == simd::level::avx2)
        return add_columns_many_avx2(acc, scales, sums, columns, stride, count, n);
#endif
    (void)level;
    add_columns_many_plain(acc, scales, sums, columns, stride, count, n);
}

void add_columns(double* acc, const double* columns, size_t stride, const double* scales, int count, int n)
{
    add_columns_at(simd::active(), acc, columns, stride, scales, count, n);
}

void add_columns_many(double* const* acc, const double* const* scales, int sums, const double* columns,
                      size_t stride, int count, int n)
{
    add_columns_many_at(simd::active(), acc, scales, sums, columns, stride, count, n);
}

} // namespace coefsolve
