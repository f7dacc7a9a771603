// SPDX-License-Identifier: BSD-3-Clause
// The AVX-512 lane engine of the projection descent: thirty-two lanes whose node, sample
// and budget live in vector registers, their projections formed by project_sets
// (projection_sums.h). Anything out of the ordinary hands the samples in flight back to the
// defining walk (plain_walks.h) in index order. Internal to forest_core, included by
// descend_projection_tree.cpp only.
#pragma once

#include "plain_walks.h"
#include "projectors.h"

#include <cstddef>
#include <cstdint>

namespace forest {
namespace {

#if defined(SIMD_X86)

// The AVX-512 builtins' false warning of an uninitialised read (simd_vectors.h).
SIMD_QUIET_UNINITIALIZED

// Lanes whose whole state (node, sample, remaining budget) lives in vector registers:
// every lane takes one step a round, the node fields are gathered, the leaves written and
// the lanes that reached one given the next samples in lane order. Two sets of sixteen
// lanes go through each round side by side. Anything out of the ordinary (a field that is
// no node number, a budget spent, too few samples left to fill every lane) hands the
// samples in flight back to the one-by-one walk, which raises the faults. The root is
// not a leaf (the caller sees to that), so a lane that takes a sample has a step to take.
// Offsets are 32-bit: the caller keeps the tree and the data below 2^31 values.
constexpr int avx512_lanes = 2 * avx512_width;

//
// Adds the steps taken to `steps`, a round of lanes at a time.
SIMD_TARGET_AVX512 void descend_lanes_avx512(std::uint32_t* out, const float* nodes, const fields& r,
                                             const detail::limits& l, const float* data, int n,
                                             std::size_t& steps)
{
    const std::size_t d = r.d;
    auto one_by_one = [&](int s) {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(projection_walk(nodes, r, l, data + at * d, s, steps) + 1);
    };
    std::size_t rounds = 0;
    alignas(64) int sample[avx512_lanes];
    alignas(64) std::int32_t position_of[avx512_width];
    alignas(64) std::int32_t record_of[avx512_lanes];
    alignas(64) std::int32_t sample_at[avx512_lanes];
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i length = _mm512_set1_epi32(static_cast<int>(r.length));
    const __m512i dim = _mm512_set1_epi32(static_cast<int>(d));
    const __m512i full_budget = _mm512_set1_epi32(static_cast<int>(l.node_count));
    const __m512i node_count = full_budget;
    const __m512 leaf_mark = _mm512_set1_ps(1.0f);
    const __m512i weights_at = _mm512_set1_epi32(static_cast<int>(projection_node::weights));
    const __m512i threshold_at = _mm512_set1_epi32(static_cast<int>(r.threshold));
    const __m512i left_at = _mm512_set1_epi32(static_cast<int>(r.left_child));
    const __m512i right_at = _mm512_set1_epi32(static_cast<int>(r.right_child));

    __m512i smp[2], pos[2], budget[2];
    for (int g = 0; g < 2; ++g) {
        smp[g] = _mm512_add_epi32(iota, _mm512_set1_epi32(g * avx512_width));
        pos[g] = _mm512_setzero_si512();
        budget[g] = full_budget;
    }
    int next = avx512_lanes;
    int finished_set = -1;
    __mmask16 finished = 0;
    for (;;) {
        ++rounds;
        __m512i rec[2];
        __mmask16 split[2];
        for (int g = 0; g < 2; ++g) {
            rec[g] = _mm512_mullo_epi32(pos[g], length);
            const __mmask16 leaf =
                _mm512_cmp_ps_mask(_mm512_i32gather_ps(rec[g], nodes, 4), leaf_mark, _CMP_EQ_OQ);
            if (leaf) {
                _mm512_store_si512(sample, smp[g]);
                _mm512_store_si512(position_of, pos[g]);
                for (unsigned m = leaf; m; m &= m - 1) {
                    const int i = __builtin_ctz(m);
                    out[sample[i]] = static_cast<std::uint32_t>(position_of[i] + 1);
                }
                const int reached = __builtin_popcount(leaf);
                if (n - next < reached) {
                    finished_set = g;
                    finished = leaf;
                    goto hand_back;
                }
                smp[g] = _mm512_mask_expand_epi32(smp[g], leaf, _mm512_add_epi32(_mm512_set1_epi32(next), iota));
                next += reached;
                pos[g] = _mm512_mask_mov_epi32(pos[g], leaf, _mm512_setzero_si512());
                rec[g] = _mm512_mask_mov_epi32(rec[g], leaf, _mm512_setzero_si512());
                budget[g] = _mm512_mask_mov_epi32(budget[g], leaf, full_budget);
            }
            if (_mm512_cmpeq_epi32_mask(budget[g], _mm512_setzero_si512()))
                goto hand_back;
            budget[g] = _mm512_sub_epi32(budget[g], one);
            split[g] = _mm512_cmp_ps_mask(_mm512_i32gather_ps(_mm512_add_epi32(rec[g], one), nodes, 4), leaf_mark,
                                          _CMP_EQ_OQ);
            _mm512_store_si512(record_of + g * avx512_width, _mm512_add_epi32(rec[g], weights_at));
            _mm512_store_si512(sample_at + g * avx512_width, _mm512_mullo_epi32(smp[g], dim));
        }
        simd::avx512::f32 y[2];
        at_avx512::project_sets<2>(y, at_offsets{nodes, record_of}, at_offsets{data, sample_at}, d);
        for (int g = 0; g < 2; ++g) {
            const __m512 threshold = _mm512_i32gather_ps(_mm512_add_epi32(rec[g], threshold_at), nodes, 4);
            // NaN on either side compares false and goes right; a pass-through goes left.
            const __mmask16 left =
                _mm512_cmp_ps_mask(threshold, y[g].v, _CMP_GT_OQ) | static_cast<__mmask16>(~split[g]);
            const __m512i field = _mm512_mask_blend_epi32(left, right_at, left_at);
            const __m512 child = _mm512_i32gather_ps(_mm512_add_epi32(rec[g], field), nodes, 4);
            // NaN, the infinities and values out of range convert to INT32_MIN; with zero
            // and the negatives, trunc(c) - 1 wraps them beyond K as an unsigned value.
            const __m512i p = _mm512_sub_epi32(_mm512_cvttps_epi32(child), one);
            if (_mm512_cmpge_epu32_mask(p, node_count))
                goto hand_back;
            pos[g] = p;
        }
    }
hand_back:
    steps += rounds * avx512_lanes;
    // Every lane's sample is in flight but those of the set that has just written its
    // leaves without new samples to take.
    int lanes = 0;
    for (int g = 0; g < 2; ++g) {
        alignas(64) int set_samples[avx512_width];
        _mm512_store_si512(set_samples, smp[g]);
        for (int i = 0; i < avx512_width; ++i)
            if (g != finished_set || !((finished >> i) & 1u))
                sample[lanes++] = set_samples[i];
    }
    detail::finish_in_order(sample, lanes, next, n, one_by_one);
}
SIMD_END_QUIET

#endif

} // namespace
} // namespace forest
