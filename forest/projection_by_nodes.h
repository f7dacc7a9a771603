// SPDX-License-Identifier: BSD-3-Clause
// The walk by nodes of the projection descent (AVX-512): a block of samples goes down a
// working copy of the tree together, each node splitting the list of the samples that
// reach it. The copy holds the child fields converted and range-tested once; the weights
// stay in the tree. The walk of the lists (walk_lists) also serves the walk over nonzero
// weights (nonzero_walk.h). On a cycle the caller walks every sample again with the
// defining walk (plain_walks.h). Internal to forest_core, included by
// descend_projection_tree.cpp only.
#pragma once

#include "plain_walks.h"
#include "projectors.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace forest {
namespace {

// The working copy of a tree for the walk by nodes below and for the packed lanes
// (descend_projection_tree.cpp): a 16-byte record a node, at the node's own position, with
// the child fields converted once; a child that is a leaf is stored as its leaf number
// negated. A pass-through names its child on both sides, so that the lanes may take it as
// a split that goes the same way whatever its projection. A child that is a pass-through is
// stored as the split or leaf its chain of pass-throughs ends at, so that the walks skip the
// chain. The weights stay in place in the tree. 16 bytes against the tree's 4D + 20 a node:
// the copy never needs more memory than the tree itself.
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

// Sends every child that is a pass-through on to where its chain of pass-throughs ends, a
// split or a leaf; the pass-throughs themselves too, the root among them. Every sample goes
// left at a pass-through, so this changes no path's leaf, only the steps to it. A chain that
// goes round a cycle of pass-throughs ends nowhere and is kept, for the walks to find the
// cycle as before. Each pass-through is followed once: its threshold, which no walk reads,
// marks it while this runs (1 on the chain being followed, 2 once settled), and is 0 after.
void skip_pass_throughs(const float* nodes, const fields& r, std::size_t k, grouped_node* copy)
{
    constexpr float unseen = 0.0f, on_chain = 1.0f, settled = 2.0f;
    // A child names a node by a position from 0 and a leaf by its negated number; a leaf's
    // record in the copy is unused.
    auto is_pass = [copy](std::int32_t c) { return c >= 0 && !copy[c].split; };
    auto is_leaf = [nodes, &r](std::size_t p) { return nodes[p * r.length + projection_node::leaf_flag] == 1.0f; };
    // Where a settled pass-through's chain ends; itself when it ends nowhere.
    auto end_of = [&](std::int32_t c) {
        const std::int32_t next = copy[c].left;
        return is_pass(next) ? c : next;
    };
    for (std::size_t p = 0; p < k; ++p) {
        const std::int32_t first = static_cast<std::int32_t>(p);
        if (is_leaf(p) || !is_pass(first) || copy[p].threshold != unseen)
            continue;
        std::int32_t at = first;
        while (is_pass(at) && copy[at].threshold == unseen) {
            copy[at].threshold = on_chain;
            at = copy[at].left;
        }
        // A chain that meets itself, or a settled pass-through that ends nowhere, ends
        // nowhere: `end` is then that pass-through.
        const std::int32_t end = is_pass(at) ? end_of(at) : at;
        for (std::int32_t q = first; is_pass(q) && copy[q].threshold == on_chain;) {
            const std::int32_t next = copy[q].left;
            copy[q].threshold = settled;
            if (!is_pass(end))
                copy[q].left = copy[q].right = end;
            q = next;
        }
    }
    for (std::size_t p = 0; p < k; ++p) {
        if (is_leaf(p))
            continue;
        grouped_node& g = copy[p];
        if (!g.split) {
            g.threshold = 0.0f;
            continue;
        }
        for (std::int32_t* c : {&g.left, &g.right})
            if (is_pass(*c))
                *c = end_of(*c);
    }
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
        if (!g.split) {
            g.right = g.left;
            g.threshold = 0.0f;
            continue;
        }
        if (!packed_child(nodes, node[r.right_child], r, l, g.right))
            return false;
        g.threshold = node[r.threshold];
    }
    skip_pass_throughs(nodes, r, l.node_count, copy);
    return true;
}

// Calls of fewer samples keep the lanes below: a node's list would hold too few of them.
constexpr int by_nodes_from = 64;

// How a split divided its list: the first `lefts` samples go left, the next `rights` right;
// any after them (the split's own business) leave the walk of lists here.
struct split_counts {
    int lefts;
    int rights;
};

// Flags a split of the walk by nodes sets on the sample numbers in a child's list (a block
// holds at most 8,192 samples, far below them): the child's side is known already
// (`side_known`), and it is left (`goes_left`).
constexpr std::int32_t side_known = 1 << 30, goes_left = 1 << 29;
constexpr std::int32_t sample_bits = goes_left - 1;
static_assert(8192 + 16 <= sample_bits, "a block's sample numbers stay below the flags");

// The walk of lists shared by the walks by nodes (below and nonzero_walk.h): the samples
// numbered in list[0 ... count-1] go down the working copy together, from the root, each
// node taking the part of the list that reaches it. A leaf writes its number for its
// samples, a pass-through hands its part on untouched, and a split, split(node, g, begin,
// count), orders the part list[begin ... begin+count-1] so that its left samples come first
// and its right ones next, and says how many of each. The walk goes on with the child of
// fewer samples and leaves the other on a stack, so each entry comes from a node of at
// least twice the samples of the next entry's node: 8,192 samples never stack more than 14
// entries, and one about to be taken again.
//
// Returns false, having maybe written some leaves, when a path passes more than K nodes:
// the tree has a cycle, and the caller walks every sample again one by one, in order,
// which raises the fault of the first. Adds the steps taken to `steps`: each node's count
// of samples.
template <class Split>
[[gnu::always_inline]] inline bool walk_lists(std::uint32_t* out, const grouped_node* copy, const detail::limits& l, const std::int32_t* list,
                       int count, std::size_t& steps, Split split)
{
    struct pending {
        std::int32_t node;
        int begin;
        int count;
        std::size_t depth;
    };
    pending stack[32];
    int stacked = 0;
    pending node{0, 0, count, 0};
    for (;;) {
        if (node.node < 0) {
            const std::uint32_t leaf = static_cast<std::uint32_t>(-node.node);
            for (int i = node.begin; i < node.begin + node.count; ++i)
                out[list[i]] = leaf;
            node.count = 0;
        }
        if (node.count == 0) {
            if (stacked == 0)
                return true;
            node = stack[--stacked];
            continue;
        }
        if (node.depth++ > l.node_count)
            return false;
        steps += static_cast<std::size_t>(node.count);
        const grouped_node& g = copy[static_cast<std::size_t>(node.node)];
        if (!g.split) {
            node.node = g.left;
            continue;
        }
        const split_counts parts = split(node.node, g, node.begin, node.count);
        pending left{g.left, node.begin, parts.lefts, node.depth};
        pending right{g.right, node.begin + parts.lefts, parts.rights, node.depth};
        if (left.count > right.count)
            std::swap(left, right);
        if (right.count > 0)
            stack[stacked++] = right;
        node = left;
    }
}

#if defined(SIMD_X86)

// The AVX-512 builtins' false warning of an uninitialised read (simd_vectors.h).
SIMD_QUIET_UNINITIALIZED

// Samples a block of the walk by nodes holds: as many as the lists hold (8,192), or 4 MiB
// of values past 128 features; at least one register's worth. A block the lookup hands a
// tree (1 MiB of data, or twice a large tree's bytes: forest_lookup.h) is then one block
// here, where blocks of 1 MiB cut it in two and a remainder of a few hundred samples whose
// deep nodes went to the lanes (dense trees of depth 10 took up to a sixth longer at D = 64).
// Larger blocks from the lookup gained nothing. (Blocks of 512 KiB, which left the deepest
// nodes at large D a few samples each, took up to a fifth longer before a node's last
// samples went to the lanes, and as long after.)
inline int grouped_block(std::size_t d)
{
    const std::size_t bytes = 4 * 1024 * 1024;
    const std::size_t fit = bytes / (4 * (d > 0 ? d : 1));
    return static_cast<int>(std::max<std::size_t>(64, std::min<std::size_t>(fit, 8192)));
}

// The projections of sixteen samples onto the weights of N nodes, w[0 ... N-1] (every
// lane's products in ascending j, each product and partial sum rounded to single), the
// samples' rows at data + at[i]; d >= 16. The rows are turned, not the products: a block
// of sixteen values of each row is placed by 128-bit loads, four rows' quarters to a
// register, and turned within the 128-bit parts, so that register t holds value j + t of
// every sample and is multiplied by w[n][j + t] (the same product, w x = x w). That takes
// half the shuffles of turning the products whole, whose crossings of the 128-bit parts
// bound the walk; the turned rows serve every one of the N nodes.
// Adds to sum[n] the products of the block of sixteen values from j, its registers from
// `first` on (project_turned_rows).
template <int N>
[[gnu::always_inline]] SIMD_TARGET_AVX512 inline void add_turned_block(__m512 (&sum)[N], const float* const (&x)[16],
                                                                      const float* const (&w)[N], std::size_t j,
                                                                      int first)
{
    // Groups of four values whose products are all before `first` are not turned at all.
    for (int c = first / 4; c < 4; ++c) {
        __m512 a[4];
        for (int k = 0; k < 4; ++k) {
            // Part p of a[k]: values j + 4c ... j + 4c + 3 of sample 4p + k.
            __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(x[k] + j + 4 * c));
            v = _mm512_insertf32x4(v, _mm_loadu_ps(x[4 + k] + j + 4 * c), 1);
            v = _mm512_insertf32x4(v, _mm_loadu_ps(x[8 + k] + j + 4 * c), 2);
            a[k] = _mm512_insertf32x4(v, _mm_loadu_ps(x[12 + k] + j + 4 * c), 3);
        }
        const __m512 t0 = _mm512_unpacklo_ps(a[0], a[1]), t1 = _mm512_unpackhi_ps(a[0], a[1]);
        const __m512 t2 = _mm512_unpacklo_ps(a[2], a[3]), t3 = _mm512_unpackhi_ps(a[2], a[3]);
        const __m512 turned[4] = {_mm512_shuffle_ps(t0, t2, 0x44), _mm512_shuffle_ps(t0, t2, 0xEE),
                                  _mm512_shuffle_ps(t1, t3, 0x44), _mm512_shuffle_ps(t1, t3, 0xEE)};
        for (int e = 0; e < 4; ++e)
            if (4 * c + e >= first)
                for (int n = 0; n < N; ++n)
                    sum[n] = _mm512_add_ps(sum[n], _mm512_mul_ps(_mm512_set1_ps(w[n][j + 4 * c + e]), turned[e]));
    }
}

template <int N>
[[gnu::always_inline]] SIMD_TARGET_AVX512 inline void project_turned_rows(__m512 (&sum)[N], const float* const (&w)[N],
                                                                        const float* data, const std::int32_t* at,
                                                                        std::size_t d)
{
    const float* x[avx512_width];
    for (int i = 0; i < avx512_width; ++i)
        x[i] = data + at[i];
    for (int n = 0; n < N; ++n)
        sum[n] = _mm512_setzero_ps();
    std::size_t j = 0;
    for (; j + avx512_width <= d; j += avx512_width)
        add_turned_block(sum, x, w, j, 0);
    // The last whole block, which overlaps the one before: its last d - j registers are the
    // products still to add.
    if (j < d)
        add_turned_block(sum, x, w, d - avx512_width, static_cast<int>(avx512_width - (d - j)));
}

// A node's last samples (its count mod 16) fill a register of their own when they are at
// least this many, the register's other lanes idle; fewer go on in the lanes
// (descend_deferred_lanes). A register costs the same whatever it holds, and a sample in
// the lanes about two and a half times a sample in a full register at each level it
// takes there (all down to its leaf), so half a register pays: at dense trees of depth 10
// it took a twentieth to a fifth off (a quarter did about as well, a single sample not).
constexpr int part_register_from = 8;

// A split of the walk by nodes (walk_lists): the projections of the part's samples sixteen
// at a time (every lane's products in ascending j, each product and partial sum rounded to
// single), and the part ordered by side, each side in sample order. With 16 features or
// more the turned rows also give each sample's projection onto the children that are
// splits, and such a child takes its side from the flags its samples then carry, with no
// rows to turn: one turning of the rows for two levels. Such a child splits every sample
// it has. A node that projects splits whole registers, and its last samples as well when
// they are part_register_from or more; fewer stay where they are, each with its node in
// `node_at`, for the lanes that walk them on (descend_deferred_lanes).
SIMD_TARGET_AVX512 split_counts split_by_nodes(std::int32_t node, const grouped_node& g, const grouped_node* copy,
                                               const float* nodes, const fields& r, const float* data,
                                               std::int32_t* samples, std::int32_t* node_at,
                                               std::int32_t* right_list, int count)
{
    const bool known = (samples[0] & side_known) != 0;
    const int last = count % avx512_width;
    const int taken = known || last >= part_register_from ? count : count - last;
    for (int i = taken; i < count; ++i) {
        node_at[i] = node;
        samples[i] &= sample_bits;
    }
    // The samples of the register from i: a last register holds fewer than sixteen.
    auto held = [taken](int i) {
        return static_cast<__mmask16>(taken - i >= avx512_width ? 0xFFFF : (1u << (taken - i)) - 1);
    };
    int lefts = 0, rights = 0;
    // The left numbers move forward in place, never past the register just read, and no
    // more of them are stored than go left: past them the list holds other nodes' samples.
    // The right ones wait in their list and follow them.
    auto place = [&](__m512i ids, __mmask16 left, __mmask16 in) SIMD_TARGET_AVX512 {
        left &= in;
        const __mmask16 right = static_cast<__mmask16>(~left & in);
        const int to_left = __builtin_popcount(left);
        _mm512_mask_storeu_epi32(samples + lefts, static_cast<__mmask16>((1u << to_left) - 1),
                                 _mm512_maskz_compress_epi32(left, ids));
        _mm512_storeu_si512(right_list + rights, _mm512_maskz_compress_epi32(right, ids));
        lefts += to_left;
        rights += __builtin_popcount(right);
    };
    if (known) {
        const __m512i flag = _mm512_set1_epi32(goes_left), bits = _mm512_set1_epi32(sample_bits);
        for (int i = 0; i < taken; i += avx512_width) {
            const __mmask16 in = held(i);
            const __m512i ids = _mm512_maskz_loadu_epi32(in, samples + i);
            place(_mm512_and_si512(ids, bits), _mm512_test_epi32_mask(ids, flag), in);
        }
        std::copy(right_list, right_list + rights, samples + lefts);
        return {lefts, rights};
    }
    const __m512 threshold = _mm512_set1_ps(g.threshold);
    const __m512i dim = _mm512_set1_epi32(static_cast<int>(r.d));
    auto weights_of = [nodes, &r](std::int32_t p) {
        return nodes + static_cast<std::size_t>(p) * r.length + projection_node::weights;
    };
    const float* weights = weights_of(node);
    // A child that is a split, its weights and threshold; another (a leaf, or a
    // pass-through on a cycle of them) takes its side in its own way.
    auto split_child = [copy](std::int32_t c) { return c >= 0 && copy[c].split; };
    const bool wide = r.d >= static_cast<std::size_t>(avx512_width);
    const bool left_ahead = wide && split_child(g.left), right_ahead = wide && split_child(g.right);
    const __mmask16 left_known = left_ahead ? 0xFFFF : 0, right_known = right_ahead ? 0xFFFF : 0;
    const __m512 left_threshold = _mm512_set1_ps(left_ahead ? copy[g.left].threshold : 0.0f);
    const __m512 right_threshold = _mm512_set1_ps(right_ahead ? copy[g.right].threshold : 0.0f);
    const __m512i known_flag = _mm512_set1_epi32(side_known), left_flag = _mm512_set1_epi32(goes_left);
    alignas(64) std::int32_t sample_at[avx512_width];
    // The register from i: its samples' numbers, flagged with their sides at the children
    // ahead, and their sides here. Lanes past the last sample take sample 0, whose row
    // exists, and are not placed.
    auto split_register = [&](int i, auto project) SIMD_TARGET_AVX512 {
        const __mmask16 in = held(i);
        __m512i ids = _mm512_maskz_loadu_epi32(in, samples + i);
        _mm512_store_si512(sample_at, _mm512_mullo_epi32(ids, dim));
        __mmask16 next_left = 0;
        // NaN on either side compares false and goes right, here and at the children.
        const __mmask16 left = project(next_left);
        const __mmask16 flagged = (left & left_known) | (~left & right_known);
        ids = _mm512_mask_or_epi32(ids, flagged, ids, known_flag);
        ids = _mm512_mask_or_epi32(ids, static_cast<__mmask16>(flagged & next_left), ids, left_flag);
        place(ids, left, in);
    };
    if (left_ahead && right_ahead) {
        const float* const three[3] = {weights, weights_of(g.left), weights_of(g.right)};
        for (int i = 0; i < taken; i += avx512_width)
            split_register(i, [&](__mmask16& next_left) SIMD_TARGET_AVX512 {
                __m512 y[3];
                project_turned_rows(y, three, data, sample_at, r.d);
                const __mmask16 left = _mm512_cmp_ps_mask(threshold, y[0], _CMP_GT_OQ);
                next_left = (left & _mm512_cmp_ps_mask(left_threshold, y[1], _CMP_GT_OQ)) |
                            (~left & _mm512_cmp_ps_mask(right_threshold, y[2], _CMP_GT_OQ));
                return left;
            });
    } else if (left_ahead || right_ahead) {
        // One child is a split: two sums, not three.
        const float* const two[2] = {weights, weights_of(left_ahead ? g.left : g.right)};
        const __m512 child_threshold = left_ahead ? left_threshold : right_threshold;
        for (int i = 0; i < taken; i += avx512_width)
            split_register(i, [&](__mmask16& next_left) SIMD_TARGET_AVX512 {
                __m512 y[2];
                project_turned_rows(y, two, data, sample_at, r.d);
                next_left = _mm512_cmp_ps_mask(child_threshold, y[1], _CMP_GT_OQ);
                return _mm512_cmp_ps_mask(threshold, y[0], _CMP_GT_OQ);
            });
    } else if (wide) {
        const float* const one[1] = {weights};
        for (int i = 0; i < taken; i += avx512_width)
            split_register(i, [&](__mmask16&) SIMD_TARGET_AVX512 {
                __m512 y[1];
                project_turned_rows(y, one, data, sample_at, r.d);
                return _mm512_cmp_ps_mask(threshold, y[0], _CMP_GT_OQ);
            });
    } else {
        for (int i = 0; i < taken; i += avx512_width)
            split_register(i, [&](__mmask16&) SIMD_TARGET_AVX512 {
                simd::avx512::f32 y[1];
                at_avx512::project_sets<1>(y, [weights](int, std::size_t j) { return weights + j; },
                                           at_offsets{data, sample_at}, r.d);
                return _mm512_cmp_ps_mask(threshold, y[0].v, _CMP_GT_OQ);
            });
    }
    std::copy(right_list, right_list + rights, samples + lefts);
    return {lefts, rights};
}

// The samples that the splits left behind, `node_at[p]` the node of the sample at list[p]
// (-1 for none), walked on from there by sixteen lanes over the working copy: each lane's
// projection onto its own node's weights (projection_sums.h), the side by a select, and a
// lane that reaches a leaf takes the next such sample. False when a lane passes more than
// K nodes: a cycle. Adds each lane's steps to `steps`.
SIMD_TARGET_AVX512 bool descend_deferred_lanes(std::uint32_t* out, const float* nodes, const fields& r,
                                               const detail::limits& l, const grouped_node* copy, const float* data,
                                               const std::int32_t* list, const std::int32_t* node_at, int count,
                                               std::size_t& steps)
{
    alignas(64) std::int32_t record_of[avx512_width];
    alignas(64) std::int32_t sample_at[avx512_width];
    std::int32_t sample[avx512_width], at[avx512_width];
    std::size_t taken[avx512_width];
    int next = 0, busy = 0;
    // Lane i takes the next sample left behind; false when there is none.
    auto take = [&](int i) {
        while (next < count && node_at[next] < 0)
            ++next;
        if (next == count)
            return false;
        sample[i] = list[next];
        at[i] = node_at[next++];
        taken[i] = 0;
        sample_at[i] = sample[i] * static_cast<std::int32_t>(r.d);
        record_of[i] = at[i] * static_cast<std::int32_t>(r.length) + static_cast<std::int32_t>(projection_node::weights);
        return true;
    };
    unsigned idle = 0;
    for (int i = 0; i < avx512_width; ++i) {
        if (take(i)) {
            ++busy;
        } else {
            // An idle lane projects the first lane's sample, whose rows exist, and is not read.
            idle |= 1u << i;
        }
    }
    if (busy == 0)
        return true;
    for (int i = 0; i < avx512_width; ++i)
        if (idle >> i & 1u) {
            sample_at[i] = sample_at[0];
            record_of[i] = record_of[0];
        }
    for (;;) {
        simd::avx512::f32 projection[1];
        at_avx512::project_sets<1>(projection, at_offsets{nodes, record_of}, at_offsets{data, sample_at}, r.d);
        alignas(64) float y[avx512_width];
        _mm512_store_ps(y, projection[0].v);
        for (int i = 0; i < avx512_width; ++i) {
            if (idle >> i & 1u)
                continue;
            ++steps;
            const grouped_node& g = copy[at[i]];
            // A select, not a jump: the side is as good as random.
            const std::int32_t left = -static_cast<std::int32_t>(g.threshold > y[i]);
            const std::int32_t c = (g.left & left) | (g.right & ~left);
            if (c >= 0) {
                if (++taken[i] > l.node_count)
                    return false;
                at[i] = c;
                record_of[i] = c * static_cast<std::int32_t>(r.length) + static_cast<std::int32_t>(projection_node::weights);
                continue;
            }
            out[sample[i]] = static_cast<std::uint32_t>(-c);
            if (!take(i)) {
                idle |= 1u << i;
                if (--busy == 0)
                    return true;
            }
        }
    }
}

// The walk by nodes: a block of samples goes down the tree together (walk_lists), each
// split projecting its samples and splitting their list; then the samples the splits left
// behind go on in lanes. A node's fields are read once for all its samples, and a
// pass-through hands its list on untouched. False on a cycle, as walk_lists.
SIMD_TARGET_AVX512 bool descend_by_nodes(std::uint32_t* out, const float* nodes, const fields& r,
                                         const detail::limits& l, const grouped_node* copy,
                                         const float* data, std::int32_t* list,
                                         std::int32_t* node_at, std::int32_t* right_list, int count,
                                         std::size_t& steps)
{
    for (int s = 0; s < count; ++s) {
        list[s] = s;
        node_at[s] = -1;
    }
    auto split = [&](std::int32_t node, const grouped_node& g, int begin, int part) {
        return split_by_nodes(node, g, copy, nodes, r, data, list + begin, node_at + begin, right_list, part);
    };
    return walk_lists(out, copy, l, list, count, steps, split) &&
           descend_deferred_lanes(out, nodes, r, l, copy, data, list, node_at, count, steps);
}

// The walk by nodes over blocks of the samples, block after block, with lists of room for
// a block and a register more each. False on a cycle, as above.
bool descend_blocks(std::uint32_t* out, const float* nodes, const fields& r, const detail::limits& l,
                    const grouped_node* copy, const float* data, int n, int block, std::int32_t* lists,
                    std::size_t& steps)
{
    const std::size_t room = static_cast<std::size_t>(std::min(block, n)) + avx512_width;
    for (int first = 0; first < n; first += block) {
        const int count = std::min(block, n - first);
        if (!descend_by_nodes(out + first, nodes, r, l, copy, data + static_cast<std::size_t>(first) * r.d,
                              lists, lists + room, lists + 2 * room, count, steps))
            return false;
    }
    return true;
}

SIMD_END_QUIET

#endif

} // namespace
} // namespace forest
