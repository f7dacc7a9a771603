// SPDX-License-Identifier: BSD-3-Clause
#include "tree_walk.h"

#include <cstring>
#include <memory>
#include <new>

namespace forest {
namespace {

using namespace axis_node;

// One sample from the root to its leaf; returns the leaf's position. This is the walk that
// defines the results and the faults: the grouped walk below must agree with it bit for
// bit, and hands its samples back to it whenever anything is wrong.
inline std::size_t walk(const float* nodes, const detail::limits& l, const float* x, int s)
{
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
    return p;
}

// One sample alone spends its time waiting on the load of its next node; this many
// samples in flight overlap those waits: the checked walk's lanes, and the fast walk's,
// whose lanes are fewer registers each, on calls of enough samples for them.
constexpr int group = 8;
constexpr int wide_group = 16;

// The child field walk() goes on to: left_child when threshold > v, else right_child (NaN on
// either side compares false, so goes right). With several samples in flight the side is
// guessed wrong half the time, so it must be a select, not a branch. g++ 14 compiles
// `threshold > v ? left_child : right_child`, and arithmetic on the comparison's 0 or 1, as
// a branch, and runs the walk three times slower; so the SSE build takes the field by the
// comparison's mask. That also reads both fields while the sample's value is still on its
// way, which leaves only the mask, the select and the conversion after the comparison.
inline float child_field(const float* node, float v)
{
#if defined(FOREST_SSE_CONVERSION)
    const __m128 left = _mm_cmplt_ss(_mm_set_ss(v), _mm_set_ss(node[threshold]));
    return _mm_cvtss_f32(_mm_or_ps(_mm_and_ps(left, _mm_set_ss(node[left_child])),
                                   _mm_andnot_ps(left, _mm_set_ss(node[right_child]))));
#else
    return node[node[threshold] > v ? left_child : right_child];
#endif
}

// The working copy of a tree that the fast walk reads: one 16-byte record a node, at the
// node's own position, with every field converted once instead of at every step. A child
// that is a leaf is stored as its leaf number negated, so a step learns that it has reached
// a leaf from the child it has just chosen, without reading the leaf. child[1] is taken
// when threshold > v, child[0] otherwise (ties and NaN). 16 bytes against the tree's 20 a
// node: the copy never needs more memory than the tree itself.
struct packed_node {
    float threshold;
    std::int32_t feature;
    std::int32_t child[2];
};
static_assert(sizeof(packed_node) == 16, "four fields of four bytes");
static_assert(sizeof(packed_node) <= length * sizeof(float), "the copy stays within the tree's size");

// The child field c as the copy holds it, when it names a node: the child's position, or
// its leaf number negated.
inline bool packed_child(const float* nodes, float c, const detail::limits& l, std::int32_t& child)
{
    std::size_t p;
    if (!detail::child_position(c, l, p))
        return false;
    child = nodes[p * length + leaf_flag] == 1.0f ? -static_cast<std::int32_t>(p + 1)
                                                  : static_cast<std::int32_t>(p);
    return true;
}

// Fills `copy` from the tree when every internal node of it, reached or not, names a data row
// and two node numbers (in any order); false at the first that does not. No step of walk()
// can then fail a range test; a path may still go round a cycle, which the fast walk notices
// as the checked one does. It says nothing against a tree that fails it: a node that no
// sample reaches may hold anything, so such a tree takes the checked walk.
bool pack_tree(const float* nodes, const detail::limits& l, packed_node* copy)
{
    if (l.node_count >= 0x7fffffff)
        return false;
    for (std::size_t p = 0; p < l.node_count; ++p) {
        const float* node = nodes + p * length;
        if (node[leaf_flag] == 1.0f)
            continue;
        int row;
        packed_node& c = copy[p];
        if (!detail::feature_row(node[feature_index], l, row) ||
            !packed_child(nodes, node[left_child], l, c.child[1]) ||
            !packed_child(nodes, node[right_child], l, c.child[0]))
            return false;
        c.threshold = node[threshold];
        c.feature = row;
    }
    return true;
}

// One step of the fast walk: the child's position, or its leaf number negated.
inline std::int32_t packed_step(const packed_node* copy, const packed_node* node, const float* x)
{
    const std::int32_t right = node->child[0];
    const std::int32_t left = node->child[1];
    // Both children are asked for while the sample's value is on its way: whichever the
    // comparison picks, its load has begun. A leaf's negative number gives an address
    // before the copy, formed as an integer; a prefetch never faults.
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(copy);
    __builtin_prefetch(reinterpret_cast<const void*>(first + static_cast<std::uintptr_t>(left) * sizeof(packed_node)));
    __builtin_prefetch(reinterpret_cast<const void*>(first + static_cast<std::uintptr_t>(right) * sizeof(packed_node)));
    const float v = x[node->feature];
    // g++ 12 makes a conditional move of this select; taking it by an SSE compare mask, as
    // child_field() does, measured slower here, the mask's move back to an integer register
    // lying on the path from one step to the next.
    return node->threshold > v ? left : right;
}

// The grouped walk of descend_axis_tree on the working copy of a tree that pack_tree()
// accepted (its root not a leaf). Each lane holds a node and a sample by pointer, so that
// the lanes fit the registers and a step is a handful of instructions.
//
// A lane on a cycle never reaches a leaf, so it never writes a wrong leaf; while other
// lanes still finish, it only waits for the end, where the last lanes walk alone and one
// still walking after K more steps is on a cycle. Only when every lane is on a cycle must
// it be noticed sooner: the rounds run in spans of `patience` (K + 2), and a span in which
// no lane took a new sample has every lane past K internal nodes, so on a cycle. That one
// test a span, not a count a lane, leaves the lanes the registers. On a cycle, the samples
// in flight and those not yet begun go to `one_by_one`, the checked walk, in index order,
// which raises the fault of the first.
template <int group, class OneByOne>
void descend_packed(std::uint32_t* out, const packed_node* copy, std::size_t d, const float* data,
                    int n, std::size_t patience, OneByOne one_by_one)
{
    const packed_node* node[group];
    const float* x[group];
    int sample[group];
    for (int i = 0; i < group; ++i) {
        node[i] = copy;
        x[i] = data + static_cast<std::size_t>(i) * d;
        sample[i] = i;
    }
    // The lane's sample from its node on, if it reaches a leaf within K steps.
    auto alone = [&](int s, const packed_node* at) {
        const float* values = data + static_cast<std::size_t>(s) * d;
        for (std::size_t steps = patience - 2; steps > 0; --steps) {
            const std::int32_t c = packed_step(copy, at, values);
            if (c < 0) {
                out[s] = static_cast<std::uint32_t>(-c);
                return true;
            }
            at = copy + c;
        }
        return false;
    };
    int next = group;
    for (;;) {
        const int taken = next;
        for (std::size_t round = 0; round < patience; ++round) {
            // Unrolled, each lane's node and sample sit in registers of their own instead of
            // array entries read by index; g++ 12 does so by itself at -O3 only, g++ 14 not
            // at all, and -O2 is what the host's own module builds use.
#pragma GCC unroll 16
            for (int i = 0; i < group; ++i) {
                const std::int32_t c = packed_step(copy, node[i], x[i]);
                if (c >= 0) {
                    node[i] = copy + c;
                    continue;
                }
                out[sample[i]] = static_cast<std::uint32_t>(-c);
                if (next == n) {
                    sample[i] = sample[group - 1];
                    node[i] = node[group - 1];
                    for (int k = 0; k < group - 1; ++k)
                        if (!alone(sample[k], node[k])) {
                            // Those already done are walked again, to the same leaves.
                            detail::finish_in_order(sample, group - 1, next, n, one_by_one);
                            return;
                        }
                    return;
                }
                node[i] = copy;
                x[i] = data + static_cast<std::size_t>(next) * d;
                sample[i] = next++;
            }
        }
        if (next == taken) {
            detail::finish_in_order(sample, group, next, n, one_by_one);
            return;
        }
    }
}

} // namespace

void descend_axis_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                       int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    const detail::limits l = detail::limits_of(tree_length, length, dimension);
    // Sample offsets in 64 bits: N x D may pass 2^31 elements.
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    auto one_by_one = [&](int s) {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(walk(nodes, l, data + at * d, s) + 1);
    };

    int sample[group];
    if (n < group) {
        detail::finish_in_order(sample, 0, 0, n, one_by_one);
        return;
    }
    const std::size_t patience = l.node_count + 2;
    // The copy reads every node once: worth it unless the nodes far outnumber the samples.
    // It lives for this call only, and a tree whose root is a leaf needs none.
    if (static_cast<std::size_t>(n) * 4 >= l.node_count && l.node_count > 0 &&
        nodes[leaf_flag] != 1.0f) {
        // Short of memory for it, the tree is walked in place, as without a copy.
        std::unique_ptr<packed_node[]> copy(new (std::nothrow) packed_node[l.node_count]);
        if (copy && pack_tree(nodes, l, copy.get())) {
            if (n >= wide_group)
                descend_packed<wide_group>(out, copy.get(), d, data, n, patience, one_by_one);
            else
                descend_packed<group>(out, copy.get(), d, data, n, patience, one_by_one);
            return;
        }
    }
    // Each lane follows its own sample with the steps of walk(), in the same order and
    // with the same tests, but takes the side by a select, not a branch: with several
    // samples in flight a guessed side would be wrong too often to pay.
    //
    // A lane takes one step a round. A path that passes more than K internal nodes has met
    // one twice and, each step depending only on the node and the sample, goes round for
    // ever: it never reaches a leaf, so it can never write a wrong leaf, and it is enough
    // to notice it some time later. The lanes are looked at once every K + 2 rounds
    // instead of counting every step; one in flight that long is in a cycle.
    std::size_t position[group];
    std::size_t began[group];
    std::size_t round = 0;
    std::size_t look = patience;
    for (int i = 0; i < group; ++i) {
        sample[i] = i;
        position[i] = 0;
        began[i] = 0;
    }
    int next = group;
    for (;;) {
        // Unrolled as in descend_trusted.
#pragma GCC unroll 8
        for (int i = 0; i < group; ++i) {
            const float* node = nodes + position[i] * length;
            if (node[leaf_flag] == 1.0f) {
                out[sample[i]] = static_cast<std::uint32_t>(position[i] + 1);
                if (next == n) {
                    sample[i] = sample[group - 1];
                    detail::finish_in_order(sample, group - 1, next, n, one_by_one);
                    return;
                }
                sample[i] = next++;
                position[i] = 0;
                began[i] = round;
                continue;
            }
            int row;
            std::size_t p;
            if (!detail::feature_row(node[feature_index], l, row))
                goto malformed;
            {
                const float v = data[static_cast<std::size_t>(sample[i]) * d +
                                     static_cast<std::size_t>(row)];
                if (!detail::child_position(child_field(node, v), l, p))
                    goto malformed;
            }
            position[i] = p;
        }
        if (++round == look) {
            for (int i = 0; i < group; ++i)
                if (round - began[i] > patience)
                    goto malformed;
            look = round + patience;
        }
    }
malformed:
    detail::finish_in_order(sample, group, next, n, one_by_one);
}

} // namespace forest
