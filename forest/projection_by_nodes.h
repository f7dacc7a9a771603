// SPDX-License-Identifier: BSD-3-Clause
// The walk by nodes of the projection descent (AVX-512): a block of samples goes down a
// working copy of the tree together, each node splitting the list of the samples that
// reach it. The copy holds the child fields converted and range-tested once; the weights
// stay in the tree. On a cycle the caller walks every sample again with the defining walk
// (plain_walks.h). Internal to forest_core, included by descend_projection_tree.cpp only.
#pragma once

#include "plain_walks.h"
#include "projectors.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

#if defined(SIMD_X86)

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
// raises the fault of the first. Adds the steps taken to `steps`: each node's count of
// samples.
SIMD_TARGET_AVX512 bool descend_by_nodes(std::uint32_t* out, const float* nodes, const fields& r,
                                         const detail::limits& l, const grouped_node* copy,
                                         const float* data, std::int32_t* list,
                                         std::int32_t* left_list, std::int32_t* right_list, int count,
                                         std::size_t& steps)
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
            steps += static_cast<std::size_t>(at.count);
            const grouped_node& g = copy[static_cast<std::size_t>(at.node)];
            if (!g.split) {
                at.node = g.left;
                continue;
            }
            const __m512 threshold = _mm512_set1_ps(g.threshold);
            std::int32_t* samples = list + at.begin;
            int lefts = 0, rights = 0;
            // Sixteen samples' rows a block of j at a time, turned so that one addition
            // adds product j of every sample to its sum, as the lanes do.
            alignas(64) std::int32_t sample_at[avx512_width];
            const float* weights = nodes + static_cast<std::size_t>(at.node) * r.length + projection_node::weights;
            for (int i = 0; i < at.count; i += 16) {
                const int left_over = at.count - i;
                const __mmask16 present = left_over >= 16 ? static_cast<__mmask16>(0xffff)
                                                          : static_cast<__mmask16>((1u << left_over) - 1);
                const __m512i ids = _mm512_maskz_loadu_epi32(present, samples + i);
                _mm512_store_si512(sample_at, _mm512_mullo_epi32(ids, dim));
                // Lanes past the list read the first sample again, whose row exists.
                for (int k = left_over; k < 16; ++k)
                    sample_at[k] = sample_at[0];
                simd::avx512::f32 projections[1];
                at_avx512::project_sets<1>(projections, [weights](int, std::size_t j) { return weights + j; },
                                           at_offsets{data, sample_at}, r.d);
                const __m512 y = projections[0].v;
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

#endif

} // namespace
} // namespace forest
