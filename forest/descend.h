// SPDX-License-Identifier: BSD-3-Clause
// The two tree descents of the forest lookup. Both read a tree in place as a flat run of
// single-precision node records, node 1 (the root) first, and write for each of N samples
// the 1-based number of the leaf it reaches. The data matrix is D x N single precision,
// column-major: coordinate j of sample s is data[s*D + j].
//
// No host header is included here: the descents take raw pointers and sizes only, so they
// can be tested and benchmarked without a host.
//
// A tree is trusted to be read with the data it was built for, but a node that a sample
// reaches is checked before anything it names is read: a malformed tree ends the descent
// with forest::tree_fault instead of reading outside the tree or the sample, or looping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "simd_dispatch.h"

namespace forest {

// Positions within an axis_node record (5 values).
namespace axis_node {
constexpr std::size_t leaf_flag = 0;
constexpr std::size_t feature_index = 1;
constexpr std::size_t threshold = 2;
constexpr std::size_t left_child = 3;
constexpr std::size_t right_child = 4;
constexpr std::size_t length = 5;
} // namespace axis_node

// Positions within a projection_node record (D + 5 values): the weights sit at 2 ... D+1,
// so the last three fields move with D.
namespace projection_node {
constexpr std::size_t leaf_flag = 0;
constexpr std::size_t split_kind = 1;
constexpr std::size_t weights = 2;
constexpr std::size_t threshold(std::size_t d) { return d + 2; }
constexpr std::size_t left_child(std::size_t d) { return d + 3; }
constexpr std::size_t right_child(std::size_t d) { return d + 4; }
constexpr std::size_t length(std::size_t d) { return d + 5; }
} // namespace projection_node

// Why a descent stopped at a node.
enum class fault_kind {
    not_a_node,     // a child field truncates to a value outside 1 ... K
    not_a_row,      // feature_index truncates to a value outside 0 ... D-1
    not_finite,     // a whole-number field holds NaN or an infinity
    cycle,          // a path passed more than K nodes without reaching a leaf
};

// A malformed tree met during a descent. Raised only on that path, which is never the
// hot one. Every count is 1-based, as the node numbers of the tree are.
class tree_fault : public std::exception {
public:
    tree_fault(fault_kind kind, const char* field, float value, std::size_t node,
               std::size_t sample, std::size_t node_count, int dimension);

    fault_kind kind() const noexcept { return kind_; }
    // The field that holds the bad value; empty for a cycle.
    const char* field() const noexcept { return field_; }
    std::size_t node() const noexcept { return node_; }
    std::size_t sample() const noexcept { return sample_; }
    // "node 4 (reached by sample 2): left_child holds 7, which is not a node number (1..3)"
    const char* what() const noexcept override { return text_; }

    // The same fault with the sample counted `offset` further on: a descent over a block
    // of samples counts them from the block's first, the caller from the data's first.
    tree_fault shifted(std::size_t offset) const
    {
        return tree_fault(kind_, field_, value_, node_, sample_ + offset, node_count_, dimension_);
    }

private:
    fault_kind kind_;
    const char* field_;
    float value_;
    std::size_t node_;
    std::size_t sample_;
    std::size_t node_count_;
    int dimension_;
    char text_[200];
};

// For each sample s in 0 ... n-1: from the root, at each internal node test coordinate
// feature_index of the sample against threshold (threshold > x goes to left_child, a tie
// or NaN to right_child) until a node whose leaf_flag is exactly 1.0, and write its number
// to out[s]. Whole-number fields are truncated toward zero.
//
// tree_length is the tree's count of single values; the tree has K = tree_length / 5 nodes
// (rounded down). Nothing is read or written when n <= 0.
void descend_axis_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                       int dimension, const float* data, int n);
// As descend_axis_tree at a given vector level, which changes the speed only: with AVX2 or
// AVX-512, trees of at most 512 leaves and few splits a level take the walk by leaf bits. For tests that hold every
// level to the same leaves and faults.
void descend_axis_tree_at(simd::level level, std::uint32_t* out, const float* nodes, std::size_t tree_length,
                          int dimension, const float* data, int n);
// As descend_axis_tree_at, but the walk by leaf bits wherever the level has it and it can take
// the tree (at most 512 leaves, none of its records able to fault), however many its splits
// beside its depth: for tests and benchmarks, as below.
void descend_axis_tree_by_leaf_bits_at(simd::level level, std::uint32_t* out, const float* nodes,
                                       std::size_t tree_length, int dimension, const float* data, int n);
// Whether the one above takes the tree by leaf bits at that level (for calls of at least 8
// samples and a quarter of the tree's records).
bool axis_tree_walks_by_leaf_bits(simd::level level, const float* nodes, std::size_t tree_length, int dimension);
// As above, but never the paired copy nor the walk by leaf bits: the 16-byte records where
// the tree passes their test. Tests and benchmarks hold the copies against each other; the
// choice between them changes the speed only.
void descend_axis_tree_unpaired(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                                int dimension, const float* data, int n);

// As descend_axis_tree, for records of D + 5 values. At a projection split (split_kind
// exactly 1.0) the sample is projected onto the node's weights,
//     y = (...((0 + w_0 x_0) + w_1 x_1) + ...) + w_{D-1} x_{D-1},
// every product and every partial sum rounded to single precision in this order, and
// threshold > y goes to left_child, anything else to right_child. Any other split_kind is
// a pass-through to left_child. K = tree_length / (D + 5), rounded down.
void descend_projection_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                             int dimension, const float* data, int n);

// The projection descent at a given vector level, which changes its speed only; the one
// above uses simd::active(). For tests that hold every level to the same leaves and faults.
void descend_projection_tree_at(simd::level level, std::uint32_t* out, const float* nodes,
                                std::size_t tree_length, int dimension, const float* data, int n);
// As above, but never the walk by nodes: the lanes of the level only; and the walk by
// nodes wherever the level has one and its copies fit, whatever D. Tests and benchmarks
// hold these against each other; the choice between them changes the speed only.
void descend_projection_tree_lanes_at(simd::level level, std::uint32_t* out, const float* nodes,
                                      std::size_t tree_length, int dimension, const float* data, int n);
void descend_projection_tree_by_nodes_at(simd::level level, std::uint32_t* out, const float* nodes,
                                         std::size_t tree_length, int dimension, const float* data, int n);
// The rows kernel of the AVX-512 walk by nodes alone, for a benchmark of its ceiling: for
// each of `groups` groups of sixteen samples, whose rows start at data + at[16g + i], the
// projections onto `sums` nodes' weights (1, 2 or 3: a node and the children it projects
// ahead onto), each added into total[16s + i] so that none is left out. D >= 16; false,
// with nothing done, where the machine lacks AVX-512.
bool project_rows_by_nodes(float* total, const float* const* weights, int sums, const float* data,
                           const std::int32_t* at, int groups, std::size_t d);
// As descend_projection_tree, but the walk over nonzero weights wherever the tree passes its
// test, however many of its weights are zero (the module takes it for trees with few
// nonzero weights): for tests and benchmarks, as above.
void descend_projection_tree_nonzero(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                                     int dimension, const float* data, int n);

// A descent in two steps, for a caller that walks the samples of one tree in parts: what
// is done once a tree (its working copy, checked and converted) is done when the walker is
// made, for calls of up to `samples` samples, and walk() then descends one part; walk()
// changes nothing in the walker, so threads may share one. Each descent above is one
// walker making one walk over all its samples, so the leaves and the faults are theirs,
// part by part.
class tree_walker {
public:
    explicit tree_walker(std::size_t node_count) : node_count_(node_count) {}
    virtual ~tree_walker() = default;
    // K, the tree's count of whole records: no path that reaches a leaf is longer.
    std::size_t node_count() const { return node_count_; }
    // The most node steps a sample's path may take: K, unless the walker knows its tree's
    // depth.
    virtual std::size_t longest_path() const { return node_count_; }
    // out[s] <- leaf of sample s of data, for s < n (n <= the walker's samples); a fault
    // counts its sample from data. Returns the node steps taken: how many times a sample
    // passed an internal node, the part's work (exact for the walks one by one, counted a
    // round of lanes at a time for the grouped walks).
    virtual std::size_t walk(std::uint32_t* out, const float* data, int n) const = 0;

private:
    std::size_t node_count_;
};

std::unique_ptr<tree_walker> axis_tree_walker(const float* nodes, std::size_t tree_length,
                                              int dimension, int samples);
std::unique_ptr<tree_walker> projection_tree_walker(const float* nodes, std::size_t tree_length,
                                                    int dimension, int samples);

} // namespace forest
