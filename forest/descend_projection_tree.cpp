// SPDX-License-Identifier: BSD-3-Clause
#include "tree_walk.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace forest {
namespace {

struct fields {
    std::size_t d;
    std::size_t length;
    std::size_t threshold;
    std::size_t left_child;
    std::size_t right_child;
};

// One sample from the root to its leaf; returns the leaf's position. This is the walk that
// defines the results and the faults: the grouped walk below must agree with it bit for
// bit, and hands its samples back to it whenever anything is wrong.
inline std::size_t walk(const float* nodes, const fields& r, const detail::limits& l,
                        const float* x, int s)
{
    std::size_t p = 0;
    const float* node = nodes;
    std::size_t budget = l.node_count;
    while (node[projection_node::leaf_flag] != 1.0f) {
        if (budget-- == 0)
            detail::fail(fault_kind::cycle, "", 0.0f, p, s, l);
        bool left = true;
        if (node[projection_node::split_kind] == 1.0f) {
            const float* w = node + projection_node::weights;
            // One running sum in ascending j, each product and each partial sum
            // rounded to single: near the threshold the rounded sum decides the side,
            // so no reordering, no wider accumulator and no fused multiply-add.
            float y = 0.0f;
            for (std::size_t j = 0; j < r.d; ++j)
                y = y + w[j] * x[j];
            // NaN on either side compares false: ties and unordered values go right.
            left = node[r.threshold] > y;
        }
        std::size_t next;
        if (left) {
            const float c = node[r.left_child];
            if (!detail::child_position(c, l, next))
                detail::fail(fault_kind::not_a_node, "left_child", c, p, s, l);
        } else {
            const float c = node[r.right_child];
            if (!detail::child_position(c, l, next))
                detail::fail(fault_kind::not_a_node, "right_child", c, p, s, l);
        }
        p = next;
        node = nodes + p * r.length;
    }
    return p;
}

// The projections of a round: y[i] = the in-order projection of lane i, whose node's
// weights start at w[i] and whose sample at x[i], for every lane of the group.
using projector = void (*)(float* y, const float* const* w, const float* const* x, std::size_t d);

// Eight lanes, across which the plain loop runs: each y[i] takes its products in
// ascending j, rounded to single at every step, exactly as in walk().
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

// Lanes whose whole state (node, sample, remaining budget) lives in vector registers:
// every lane takes one step a round, the node fields are gathered, the leaves written and
// the lanes that reached one given the next samples in lane order. Two sets of sixteen
// lanes go through each round side by side. Anything out of the ordinary (a field that is
// no node number, a budget spent, too few samples left to fill every lane) hands the
// samples in flight back to the one-by-one walk, which raises the faults. The root is
// not a leaf (the caller sees to that), so a lane that takes a sample has a step to take.
// Offsets are 32-bit: the caller keeps the tree and the data below 2^31 values.
constexpr int avx512_width = 16;
constexpr int avx512_lanes = 2 * avx512_width;

SIMD_TARGET_AVX512 void descend_lanes_avx512(std::uint32_t* out, const float* nodes, const fields& r,
                                             const detail::limits& l, const float* data, int n)
{
    const std::size_t d = r.d;
    auto one_by_one = [&](int s) {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(walk(nodes, r, l, data + at * d, s) + 1);
    };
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
        __m512 y[2];
        project2x16(y[0], y[1], nodes, record_of, data, sample_at, d);
        for (int g = 0; g < 2; ++g) {
            const __m512 threshold = _mm512_i32gather_ps(_mm512_add_epi32(rec[g], threshold_at), nodes, 4);
            // NaN on either side compares false and goes right; a pass-through goes left.
            const __mmask16 left =
                _mm512_cmp_ps_mask(threshold, y[g], _CMP_GT_OQ) | static_cast<__mmask16>(~split[g]);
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
#pragma GCC diagnostic pop

// The working copy of a tree for the walk by nodes below: a 16-byte record a node, at the
// node's own position, with the child fields converted once; a child that is a leaf is
// stored as its leaf number negated. The weights stay in place in the tree. 16 bytes against
// the tree's 4D + 20 a node: the copy never needs more memory than the tree itself.
struct grouped_node {
    float threshold;
    std::int32_t left;
    std::int32_t right;
    std::int32_t split; // 1 for a projection split, 0 for a pass-through
};
static_assert(sizeof(grouped_node) <= projection_node::length(0) * sizeof(float),
              "the copy stays within the tree's size");

inline bool packed_child(const float* nodes, float c, const fields& r, const detail::limits& l,
                         std::int32_t& child)
{
    std::size_t p;
    if (!detail::child_position(c, l, p))
        return false;
    child = nodes[p * r.length + projection_node::leaf_flag] == 1.0f ? -static_cast<std::int32_t>(p + 1)
                                                                     : static_cast<std::int32_t>(p);
    return true;
}

// Fills the copy when every internal node, reached or not, names its children (both for a
// split, left_child for a pass-through) within 1 ... K; false at the first that does not,
// and such a tree takes the checked walk. A path may still go round a cycle, which the walk
// by nodes notices by its depth.
bool pack_tree(const float* nodes, const fields& r, const detail::limits& l, grouped_node* copy)
{
    if (l.node_count >= 0x7fffffff)
        return false;
    for (std::size_t p = 0; p < l.node_count; ++p) {
        const float* node = nodes + p * r.length;
        if (node[projection_node::leaf_flag] == 1.0f)
            continue;
        grouped_node& g = copy[p];
        if (!packed_child(nodes, node[r.left_child], r, l, g.left))
            return false;
        g.split = node[projection_node::split_kind] == 1.0f;
        if (!g.split)
            continue;
        if (!packed_child(nodes, node[r.right_child], r, l, g.right))
            return false;
        g.threshold = node[r.threshold];
    }
    return true;
}

// Calls of fewer samples keep the lanes below: a node's list would hold too few of them.
constexpr int by_nodes_from = 64;

// Samples a block of the walk by nodes holds: so many that their values stay in the
// second-level cache while the tree sends them down, at least one register's worth.
inline int grouped_block(std::size_t d)
{
    const std::size_t bytes = 512 * 1024;
    const std::size_t fit = bytes / (4 * (d > 0 ? d : 1));
    return static_cast<int>(std::max<std::size_t>(64, std::min<std::size_t>(fit, 8192)));
}

// The walk by nodes: a block of samples goes down the tree together, each node taking the
// list of the samples that reach it, forming their projections sixteen at a time (every
// lane's products in ascending j, each product and partial sum rounded to single), and
// splitting the list, in sample order, into the lists of its children. A node's fields are
// read once for all its samples, and a pass-through hands its list on untouched.
//
// Returns false, having maybe written some leaves, when a path passes more than K nodes:
// the tree has a cycle, and the caller walks every sample again one by one, in order, which
// raises the fault of the first.
SIMD_TARGET_AVX512 bool descend_by_nodes(std::uint32_t* out, const float* nodes, const fields& r,
                                         const detail::limits& l, const grouped_node* copy,
                                         const float* data, std::int32_t* list,
                                         std::int32_t* left_list, std::int32_t* right_list, int count)
{
    struct pending {
        std::int32_t node;
        int begin;
        int count;
        std::size_t depth;
    };
    std::vector<pending> stack;
    stack.push_back({0, 0, count, 0});
    for (int s = 0; s < count; ++s)
        list[s] = s;
    const __m512i dim = _mm512_set1_epi32(static_cast<int>(r.d));
    while (!stack.empty()) {
        pending at = stack.back();
        stack.pop_back();
        for (;;) {
            if (at.node < 0) {
                const std::uint32_t leaf = static_cast<std::uint32_t>(-at.node);
                for (int i = at.begin; i < at.begin + at.count; ++i)
                    out[list[i]] = leaf;
                break;
            }
            if (at.count == 0)
                break;
            if (at.depth++ > l.node_count)
                return false;
            const grouped_node& g = copy[static_cast<std::size_t>(at.node)];
            if (!g.split) {
                at.node = g.left;
                continue;
            }
            const __m512 threshold = _mm512_set1_ps(g.threshold);
            std::int32_t* samples = list + at.begin;
            int lefts = 0, rights = 0;
            // Sixteen samples' rows a block of j at a time, turned so that one addition
            // adds product j of every sample to its sum, as the lanes above do.
            alignas(64) std::int32_t weight_at[avx512_width];
            alignas(64) std::int32_t sample_at[avx512_width];
            const std::int32_t w_at = static_cast<std::int32_t>(static_cast<std::size_t>(at.node) * r.length +
                                                                projection_node::weights);
            for (int i = 0; i < avx512_width; ++i)
                weight_at[i] = w_at;
            for (int i = 0; i < at.count; i += 16) {
                const int left_over = at.count - i;
                const __mmask16 present = left_over >= 16 ? static_cast<__mmask16>(0xffff)
                                                          : static_cast<__mmask16>((1u << left_over) - 1);
                const __m512i ids = _mm512_maskz_loadu_epi32(present, samples + i);
                _mm512_store_si512(sample_at, _mm512_mullo_epi32(ids, dim));
                // Lanes past the list read the first sample again, whose row exists.
                for (int k = left_over; k < 16; ++k)
                    sample_at[k] = sample_at[0];
                const __m512 y = project16(nodes, weight_at, data, sample_at, r.d);
                // NaN on either side compares false and goes right.
                const __mmask16 left = _mm512_cmp_ps_mask(threshold, y, _CMP_GT_OQ) & present;
                const __mmask16 right = static_cast<__mmask16>(present & ~left);
                // Whole registers stored, into lists apart that have a register's room past
                // their ends: in place, the last one would reach into the next node's list.
                _mm512_storeu_si512(left_list + lefts, _mm512_maskz_compress_epi32(left, ids));
                _mm512_storeu_si512(right_list + rights, _mm512_maskz_compress_epi32(right, ids));
                lefts += __builtin_popcount(left);
                rights += __builtin_popcount(right);
            }
            std::copy(left_list, left_list + lefts, samples);
            std::copy(right_list, right_list + rights, samples + lefts);
            stack.push_back({g.right, at.begin + lefts, rights, at.depth});
            at.node = g.left;
            at.count = lefts;
        }
    }
    return true;
}

// The walk by nodes over blocks of the samples, block after block, with lists of room for
// a block and a register more each. False on a cycle, as above.
bool descend_blocks(std::uint32_t* out, const float* nodes, const fields& r, const detail::limits& l,
                    const grouped_node* copy, const float* data, int n, int block, std::int32_t* lists)
{
    const std::size_t room = static_cast<std::size_t>(std::min(block, n)) + avx512_width;
    for (int first = 0; first < n; first += block) {
        const int count = std::min(block, n - first);
        if (!descend_by_nodes(out + first, nodes, r, l, copy, data + static_cast<std::size_t>(first) * r.d,
                              lists, lists + room, lists + 2 * room, count))
            return false;
    }
    return true;
}

#endif

// Each lane follows its own sample with the steps of walk(), in the same order and with
// the same tests. A round first brings every lane to a projection split (taking a new
// sample at a leaf, going on at a pass-through), then forms all the lanes' projections
// together, then moves every lane to the child its projection picks.
template <int group>
void descend_grouped(std::uint32_t* out, const float* nodes, const fields& r, const detail::limits& l,
                     const float* data, int n, projector project)
{
    const std::size_t d = r.d;
    auto one_by_one = [&](int s) {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(walk(nodes, r, l, data + at * d, s) + 1);
    };
    int sample[group];
    if (n < group) {
        detail::finish_in_order(sample, 0, 0, n, one_by_one);
        return;
    }
    std::size_t position[group];
    std::size_t budget[group];
    for (int i = 0; i < group; ++i) {
        sample[i] = i;
        position[i] = 0;
        budget[i] = l.node_count;
    }
    int next = group;
    for (;;) {
        for (int i = 0; i < group; ++i) {
            for (;;) {
                const float* node = nodes + position[i] * r.length;
                if (node[projection_node::leaf_flag] == 1.0f) {
                    out[sample[i]] = static_cast<std::uint32_t>(position[i] + 1);
                    if (next == n) {
                        sample[i] = sample[group - 1];
                        detail::finish_in_order(sample, group - 1, next, n, one_by_one);
                        return;
                    }
                    // The sample this lane's successor will take, some rounds ahead.
                    if (next + group < n)
                        detail::prefetch(data + static_cast<std::size_t>(next + group) * d, d);
                    sample[i] = next++;
                    position[i] = 0;
                    budget[i] = l.node_count;
                    continue;
                }
                if (budget[i]-- == 0)
                    goto malformed;
                if (node[projection_node::split_kind] == 1.0f)
                    break;
                std::size_t p;
                if (!detail::child_position(node[r.left_child], l, p))
                    goto malformed;
                position[i] = p;
            }
        }
        {
            const float* w[group];
            const float* x[group];
            float y[group];
            for (int i = 0; i < group; ++i) {
                w[i] = nodes + position[i] * r.length + projection_node::weights;
                x[i] = data + static_cast<std::size_t>(sample[i]) * d;
            }
            project(y, w, x, d);
            for (int i = 0; i < group; ++i) {
                const float* node = nodes + position[i] * r.length;
                const std::size_t side = node[r.threshold] > y[i] ? r.left_child : r.right_child;
                std::size_t p;
                if (!detail::child_position(node[side], l, p))
                    goto malformed;
                position[i] = p;
                // The whole record is read next round; its load need not wait for it.
                detail::prefetch(nodes + p * r.length, r.length);
            }
        }
    }
malformed:
    detail::finish_in_order(sample, group, next, n, one_by_one);
}

} // namespace

void descend_projection_tree_at(simd::level level, std::uint32_t* out, const float* nodes,
                                std::size_t tree_length, int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    const fields r{d, projection_node::length(d), projection_node::threshold(d),
                   projection_node::left_child(d), projection_node::right_child(d)};
    const detail::limits l = detail::limits_of(tree_length, r.length, dimension);
#if defined(SIMD_X86)
    if (level == simd::level::avx512 && n >= by_nodes_from && l.node_count > 0 &&
        nodes[projection_node::leaf_flag] != 1.0f) {
        // The copy reads every node once: worth it unless the nodes far outnumber the samples.
        // It lives for this call only.
        // Its offsets are 32-bit, as the lanes' below.
        const int block = grouped_block(d);
        if (static_cast<std::size_t>(n) * 4 >= l.node_count &&
            detail::fits_32_bits(tree_length, d, std::min(n, block))) {
            // Short of memory for them, the tree takes the lanes below, as without a copy.
            const std::size_t room = static_cast<std::size_t>(std::min(block, n)) + avx512_width;
            std::unique_ptr<grouped_node[]> copy(new (std::nothrow) grouped_node[l.node_count]);
            std::unique_ptr<std::int32_t[]> lists(new (std::nothrow) std::int32_t[3 * room]);
            if (copy && lists && pack_tree(nodes, r, l, copy.get())) {
                if (!descend_blocks(out, nodes, r, l, copy.get(), data, n, block, lists.get())) {
                    int none[1];
                    auto one_by_one = [&](int s) {
                        const std::size_t at = static_cast<std::size_t>(s);
                        out[at] = static_cast<std::uint32_t>(walk(nodes, r, l, data + at * d, s) + 1);
                    };
                    detail::finish_in_order(none, 0, 0, n, one_by_one);
                }
                return;
            }
        }
    }
    if (level == simd::level::avx512 && n >= avx512_lanes && detail::fits_32_bits(tree_length, d, n) &&
        l.node_count > 0 && nodes[projection_node::leaf_flag] != 1.0f)
        return descend_lanes_avx512(out, nodes, r, l, data, n);
    if (level == simd::level::avx2)
        return descend_grouped<avx2_group>(out, nodes, r, l, data, n, project_avx2);
#endif
    (void)level;
    descend_grouped<plain_group>(out, nodes, r, l, data, n, project_plain);
}

void descend_projection_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                             int dimension, const float* data, int n)
{
    descend_projection_tree_at(simd::active(), out, nodes, tree_length, dimension, data, n);
}

} // namespace forest
