// SPDX-License-Identifier: BSD-3-Clause
// The defining walks of the two tree kinds: one sample from the root to its leaf, one node
// at a time, with every range test. These give the results and the faults; every faster
// walk (lanes, working copies, the walk by nodes) must reach the same leaf bit for bit, and
// hands its samples back to these whenever anything is wrong. Internal to forest_core,
// included by the two descent drivers only.
#pragma once

#include "tree_walk.h"

namespace forest {
namespace {

// One sample from the root of an axis tree to its leaf; returns the leaf's position and
// adds the internal nodes it passed to `steps`.
inline std::size_t axis_walk(const float* nodes, const detail::limits& l, const float* x, int s,
                             std::size_t& steps)
{
    using namespace axis_node;
    std::size_t p = 0;
    const float* node = nodes;
    // A path that reaches a leaf passes each internal node at most once.
    std::size_t budget = l.node_count;
    while (node[leaf_flag] != 1.0f) {
        if (budget-- == 0)
            detail::fail(fault_kind::cycle, "", 0.0f, p, s, l);
        const float f = node[feature_index];
        int row;
        if (!detail::feature_row(f, l, row))
            detail::fail(fault_kind::not_a_row, "feature_index", f, p, s, l);
        const float v = x[row];
        // NaN on either side compares false: ties and unordered values go right.
        std::size_t next;
        if (node[threshold] > v) {
            const float c = node[left_child];
            if (!detail::child_position(c, l, next))
                detail::fail(fault_kind::not_a_node, "left_child", c, p, s, l);
        } else {
            const float c = node[right_child];
            if (!detail::child_position(c, l, next))
                detail::fail(fault_kind::not_a_node, "right_child", c, p, s, l);
        }
        p = next;
        node = nodes + p * length;
    }
    steps += l.node_count - budget;
    return p;
}

// The positions of a projection record's last fields, which move with D.
struct fields {
    std::size_t d;
    std::size_t length;
    std::size_t threshold;
    std::size_t left_child;
    std::size_t right_child;
};

// One sample from the root of a projection tree to its leaf; returns the leaf's position
// and adds the internal nodes it passed to `steps`.
inline std::size_t projection_walk(const float* nodes, const fields& r, const detail::limits& l,
                                   const float* x, int s, std::size_t& steps)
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
    steps += l.node_count - budget;
    return p;
}

} // namespace
} // namespace forest
