// SPDX-License-Identifier: BSD-3-Clause
// The projections of a round of lanes, one function per vector level: y[i] is the
// projection of lane i's sample onto lane i's node weights, each y[i] taking its products
// in ascending j with every product and partial sum rounded to single, exactly as the
// defining walk (plain_walks.h) forms it. The wider levels vectorise across lanes, never
// within one sum. Internal to forest_core, included by descend_projection_tree.cpp only.
#pragma once

#include "tree_walk.h"

#include <cstddef>
#include <cstdint>

namespace forest {
namespace {

// The projections of a round: y[i] = the in-order projection of lane i, whose node's
// weights start at w[i] and whose sample at x[i], for every lane of the group.
using projector = void (*)(float* y, const float* const* w, const float* const* x, std::size_t d);

// Eight lanes, across which the plain loop runs: each y[i] takes its products in
// ascending j, rounded to single at every step, exactly as in projection_walk().
constexpr int plain_group = 8;

void project_plain(float* y, const float* const* w, const float* const* x, std::size_t d)
{
    constexpr int group = plain_group;
    for (int i = 0; i < group; ++i)
        y[i] = 0.0f;
    std::size_t j = 0;
#if defined(FOREST_SSE_LANES)
    // Four lanes to a register: four products of each lane at once, turned so that one
    // addition adds product j of four lanes to their four sums. Every sum still takes j,
    // j + 1, j + 2, j + 3 in turn.
    constexpr int quads = group / 4;
    static_assert(group % 4 == 0, "whole quads of lanes");
    __m128 sum[quads];
    for (int q = 0; q < quads; ++q)
        sum[q] = _mm_setzero_ps();
    for (; j + 4 <= d; j += 4) {
        for (int q = 0; q < quads; ++q) {
            const int i = 4 * q;
            __m128 p0 = _mm_mul_ps(_mm_loadu_ps(w[i] + j), _mm_loadu_ps(x[i] + j));
            __m128 p1 = _mm_mul_ps(_mm_loadu_ps(w[i + 1] + j), _mm_loadu_ps(x[i + 1] + j));
            __m128 p2 = _mm_mul_ps(_mm_loadu_ps(w[i + 2] + j), _mm_loadu_ps(x[i + 2] + j));
            __m128 p3 = _mm_mul_ps(_mm_loadu_ps(w[i + 3] + j), _mm_loadu_ps(x[i + 3] + j));
            _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
            sum[q] = _mm_add_ps(sum[q], p0);
            sum[q] = _mm_add_ps(sum[q], p1);
            sum[q] = _mm_add_ps(sum[q], p2);
            sum[q] = _mm_add_ps(sum[q], p3);
        }
    }
    for (int q = 0; q < quads; ++q)
        _mm_storeu_ps(y + 4 * q, sum[q]);
#endif
    for (; j < d; ++j)
        for (int i = 0; i < group; ++i)
            y[i] = y[i] + w[i][j] * x[i][j];
}

#if defined(SIMD_X86)

// The wider variants take the products a block at a time: one register per lane holds
// its products j ... j + width - 1, the block is transposed so that register t holds
// product j + t of every lane, and those registers are added to the lanes' sums in order
// of t: each sum still takes its products in ascending j. The last, partial block loads
// only the products that exist and adds only those registers.

// AVX2: the eight lanes of the plain walk, their sums in one register. (Sixteen lanes in
// two sets measured slower than the plain walk.)
constexpr int avx2_group = 8;

SIMD_TARGET_AVX2 inline void transpose8(__m256 (&r)[8])
{
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

SIMD_TARGET_AVX2 void project_avx2(float* y, const float* const* w, const float* const* x, std::size_t d)
{
    constexpr int width = 8;
    for (int set = 0; set < avx2_group / width; ++set) {
        const float* const* ws = w + set * width;
        const float* const* xs = x + set * width;
        __m256 sum = _mm256_setzero_ps();
        for (std::size_t j = 0; j < d; j += width) {
            const std::size_t left = d - j;
            __m256 r[width];
            if (left >= width) {
                for (int i = 0; i < width; ++i)
                    r[i] = _mm256_mul_ps(_mm256_loadu_ps(ws[i] + j), _mm256_loadu_ps(xs[i] + j));
            } else {
                const __m256i present = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)),
                                                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
                for (int i = 0; i < width; ++i)
                    r[i] = _mm256_mul_ps(_mm256_maskload_ps(ws[i] + j, present),
                                         _mm256_maskload_ps(xs[i] + j, present));
            }
            transpose8(r);
            const int terms = left >= width ? width : static_cast<int>(left);
            for (int t = 0; t < terms; ++t)
                sum = _mm256_add_ps(sum, r[t]);
        }
        _mm256_storeu_ps(y + set * width, sum);
    }
}

// GCC 12 takes the undefined first operand inside its AVX-512 shuffle builtins for a read
// of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The AVX-512 lanes' width: one register of single values.
constexpr int avx512_width = 16;

SIMD_TARGET_AVX512 inline void transpose16(__m512 (&r)[16])
{
    __m512 t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // Within each 128-bit part k of u[4m + c]: element 4k + c of rows 4m ... 4m + 3.
    for (int m = 0; m < 16; m += 4) {
        u[m] = _mm512_shuffle_ps(t[m], t[m + 2], 0x44);
        u[m + 1] = _mm512_shuffle_ps(t[m], t[m + 2], 0xEE);
        u[m + 2] = _mm512_shuffle_ps(t[m + 1], t[m + 3], 0x44);
        u[m + 3] = _mm512_shuffle_ps(t[m + 1], t[m + 3], 0xEE);
    }
    // t[c] and t[4 + c]: parts 0, 2 and 1, 3 of u[c] and u[4 + c]; t[8 + c], t[12 + c]
    // the same of u[8 + c] and u[12 + c].
    for (int c = 0; c < 4; ++c) {
        t[c] = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
        t[4 + c] = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
        t[8 + c] = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
        t[12 + c] = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    }
    for (int c = 0; c < 4; ++c) {
        r[c] = _mm512_shuffle_f32x4(t[c], t[8 + c], 0x88);
        r[4 + c] = _mm512_shuffle_f32x4(t[4 + c], t[12 + c], 0x88);
        r[8 + c] = _mm512_shuffle_f32x4(t[c], t[8 + c], 0xDD);
        r[12 + c] = _mm512_shuffle_f32x4(t[4 + c], t[12 + c], 0xDD);
    }
}

// The projections of sixteen lanes: lane i's weights start at w + weight_at[i], its sample
// at x + sample_at[i].
SIMD_TARGET_AVX512 inline __m512 project16(const float* w, const std::int32_t* weight_at, const float* x,
                                           const std::int32_t* sample_at, std::size_t d)
{
    constexpr int width = 16;
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t j = 0; j < d; j += width) {
        const std::size_t left = d - j;
        __m512 r[width];
        if (left >= width) {
            for (int i = 0; i < width; ++i)
                r[i] = _mm512_mul_ps(_mm512_loadu_ps(w + weight_at[i] + j), _mm512_loadu_ps(x + sample_at[i] + j));
        } else {
            const __mmask16 present = static_cast<__mmask16>((1u << left) - 1);
            for (int i = 0; i < width; ++i)
                r[i] = _mm512_mul_ps(_mm512_maskz_loadu_ps(present, w + weight_at[i] + j),
                                     _mm512_maskz_loadu_ps(present, x + sample_at[i] + j));
        }
        transpose16(r);
        const int terms = left >= width ? width : static_cast<int>(left);
        for (int t = 0; t < terms; ++t)
            sum = _mm512_add_ps(sum, r[t]);
    }
    return sum;
}

// The projections of two sets of sixteen lanes, block by block side by side, so that one
// set's chain of additions runs while the other's products are formed and turned.
SIMD_TARGET_AVX512 inline void project2x16(__m512& y0, __m512& y1, const float* w, const std::int32_t* weight_at,
                                           const float* x, const std::int32_t* sample_at, std::size_t d)
{
    constexpr int width = 16;
    __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
    for (std::size_t j = 0; j < d; j += width) {
        const std::size_t left = d - j;
        const __mmask16 present = left >= width ? static_cast<__mmask16>(0xffff)
                                                : static_cast<__mmask16>((1u << left) - 1);
        __m512 r0[width], r1[width];
        for (int i = 0; i < width; ++i)
            r0[i] = _mm512_mul_ps(_mm512_maskz_loadu_ps(present, w + weight_at[i] + j),
                                  _mm512_maskz_loadu_ps(present, x + sample_at[i] + j));
        transpose16(r0);
        for (int i = 0; i < width; ++i)
            r1[i] = _mm512_mul_ps(_mm512_maskz_loadu_ps(present, w + weight_at[width + i] + j),
                                  _mm512_maskz_loadu_ps(present, x + sample_at[width + i] + j));
        transpose16(r1);
        if (left >= width) {
            for (int t = 0; t < width; ++t) {
                sum0 = _mm512_add_ps(sum0, r0[t]);
                sum1 = _mm512_add_ps(sum1, r1[t]);
            }
        } else {
            for (int t = 0; t < static_cast<int>(left); ++t) {
                sum0 = _mm512_add_ps(sum0, r0[t]);
                sum1 = _mm512_add_ps(sum1, r1[t]);
            }
        }
    }
    y0 = sum0;
    y1 = sum1;
}

#pragma GCC diagnostic pop

#endif

} // namespace
} // namespace forest
