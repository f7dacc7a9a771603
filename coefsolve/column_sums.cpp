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

void add_columns_twice_plain(double* u, double* v, const double* columns, size_t stride, const double* a,
                             const double* b, int count, int n)
{
    for (int j = 0; j < count; j++) {
        const double* column = columns + static_cast<size_t>(j) * stride;
        const double sa = a[j];
        const double sb = b[j];
        for (int i = 0; i < n; i++) {
            u[i] = u[i] + column[i] * sa;
            v[i] = v[i] + column[i] * sb;
        }
    }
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

void add_two_columns_twice_plain(double* u, double* v, const double* c0, size_t stride, const double* a,
                                 const double* b, int from, int n)
{
    const double* c1 = c0 + stride;
    for (int i = from; i < n; i++) {
        u[i] = (u[i] + c0[i] * a[0]) + c1[i] * a[1];
        v[i] = (v[i] + c0[i] * b[0]) + c1[i] * b[1];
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

SIMD_TARGET_AVX2 void add_columns_twice_avx2(double* u, double* v, const double* columns, size_t stride,
                                             const double* a, const double* b, int count, int n)
{
    int j = 0;
    for (; j + 2 <= count; j += 2) {
        const double* c0 = columns + static_cast<size_t>(j) * stride;
        const double* c1 = c0 + stride;
        const __m256d a0 = _mm256_set1_pd(a[j]), a1 = _mm256_set1_pd(a[j + 1]);
        const __m256d b0 = _mm256_set1_pd(b[j]), b1 = _mm256_set1_pd(b[j + 1]);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m256d x0 = _mm256_loadu_pd(c0 + i);
            const __m256d x1 = _mm256_loadu_pd(c1 + i);
            __m256d tu = _mm256_loadu_pd(u + i);
            __m256d tv = _mm256_loadu_pd(v + i);
            tu = _mm256_add_pd(tu, _mm256_mul_pd(x0, a0));
            tv = _mm256_add_pd(tv, _mm256_mul_pd(x0, b0));
            tu = _mm256_add_pd(tu, _mm256_mul_pd(x1, a1));
            tv = _mm256_add_pd(tv, _mm256_mul_pd(x1, b1));
            _mm256_storeu_pd(u + i, tu);
            _mm256_storeu_pd(v + i, tv);
        }
        add_two_columns_twice_plain(u, v, c0, stride, a + j, b + j, i, n);
    }
    if (j < count)
        add_columns_twice_plain(u, v, columns + static_cast<size_t>(j) * stride, stride, a + j, b + j,
                                count - j, n);
}

SIMD_TARGET_AVX512 void add_columns_twice_avx512(double* u, double* v, const double* columns,
                                                 size_t stride, const double* a, const double* b,
                                                 int count, int n)
{
    int j = 0;
    for (; j + 2 <= count; j += 2) {
        const double* c0 = columns + static_cast<size_t>(j) * stride;
        const double* c1 = c0 + stride;
        const __m512d a0 = _mm512_set1_pd(a[j]), a1 = _mm512_set1_pd(a[j + 1]);
        const __m512d b0 = _mm512_set1_pd(b[j]), b1 = _mm512_set1_pd(b[j + 1]);
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m512d x0 = _mm512_loadu_pd(c0 + i);
            const __m512d x1 = _mm512_loadu_pd(c1 + i);
            __m512d tu = _mm512_loadu_pd(u + i);
            __m512d tv = _mm512_loadu_pd(v + i);
            tu = _mm512_add_pd(tu, _mm512_mul_pd(x0, a0));
            tv = _mm512_add_pd(tv, _mm512_mul_pd(x0, b0));
            tu = _mm512_add_pd(tu, _mm512_mul_pd(x1, a1));
            tv = _mm512_add_pd(tv, _mm512_mul_pd(x1, b1));
            _mm512_storeu_pd(u + i, tu);
            _mm512_storeu_pd(v + i, tv);
        }
        add_two_columns_twice_plain(u, v, c0, stride, a + j, b + j, i, n);
    }
    if (j < count)
        add_columns_twice_plain(u, v, columns + static_cast<size_t>(j) * stride, stride, a + j, b + j,
                                count - j, n);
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

void add_columns_twice_at(simd::level level, double* u, double* v, const double* columns, size_t stride,
                          const double* a, const double* b, int count, int n)
{
#if defined(SIMD_X86)
    if (level == simd::level::avx512)
        return add_columns_twice_avx512(u, v, columns, stride, a, b, count, n);
    if (level == simd::level::avx2)
        return add_columns_twice_avx2(u, v, columns, stride, a, b, count, n);
#endif
    (void)level;
    add_columns_twice_plain(u, v, columns, stride, a, b, count, n);
}

void add_columns(double* acc, const double* columns, size_t stride, const double* scales, int count, int n)
{
    add_columns_at(simd::active(), acc, columns, stride, scales, count, n);
}

void add_columns_twice(double* u, double* v, const double* columns, size_t stride, const double* a,
                       const double* b, int count, int n)
{
    add_columns_twice_at(simd::active(), u, v, columns, stride, a, b, count, n);
}

} // namespace coefsolve
