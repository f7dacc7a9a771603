// SPDX-License-Identifier: BSD-3-Clause
// The working copy of an axis tree and the fast walk over it: every field converted and
// range-tested once, before any sample is walked, so a step is a load, a comparison and a
// select. A tree that fails the test is walked in place by the checked lanes instead. On a
// cycle the walk hands its samples back to the defining walk (plain_walks.h). Internal to
// forest_core, included by descend_axis_tree.cpp only.
#pragma once

#include "tree_walk.h"

#include <cstdint>
#include <cstring>

namespace forest {
namespace {

using namespace axis_node;

// The working copy of a tree that the fast walk reads: one 16-byte record an internal node,
// at the node's number (node_numbers below), with every field converted once instead of at
// every step. A child that is a leaf is stored as its leaf number negated, so a step learns
// that it has reached a leaf from the child it has just chosen, without reading the leaf.
// child[1] is taken when threshold > v, child[0] otherwise (ties and NaN). 16 bytes against
// the tree's 20 a node: the copy never needs more memory than the tree itself.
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
// and two node numbers (in any order); false at the first that does not. No step of
// axis_walk() can then fail a range test; a path may still go round a cycle, which the fast
// walk notices as the checked one does. It says nothing against a tree that fails it: a node
// that no sample reaches may hold anything, so such a tree takes the checked walk.
//
// packed_record() converts and tests node p, an internal node, into `c`.
inline bool packed_record(const float* nodes, const detail::limits& l, std::size_t p, packed_node& c)
{
    const float* node = nodes + p * length;
    int row;
    if (!detail::feature_row(node[feature_index], l, row) || !packed_child(nodes, node[left_child], l, c.child[1]) ||
        !packed_child(nodes, node[right_child], l, c.child[0]))
        return false;
    c.threshold = node[threshold];
    c.feature = row;
    return true;
}

// The numbers by which both working copies place a tree's internal nodes: their ranks in the
// tree's order. The walks never read a leaf's place, so numbered by the internal nodes alone
// the copy has no gaps, and the copy of a tree of a few thousand nodes stays in the
// first-level cache. The ranks, 4 bytes a node, are held in the last quarter of the copy's
// room (16 bytes a node) while the copy is made, which leaves room for them when at most
// three nodes in four are internal; a tree whose every node is reached once has fewer than
// half. A tree with more keeps its nodes at their own positions.
class node_numbers {
public:
    // The room of a copy of K nodes, 16·K bytes, whose first 16 bytes an internal node the
    // copy fills.
    node_numbers(const float* nodes, std::size_t k, void* room)
        : ranks_(static_cast<unsigned char*>(room) + 12 * k)
    {
        // Without a branch, which the mix of leaves and splits would mispredict: a leaf's
        // rank is written too, and never read. Exactly 1 is one bit pattern.
        std::uint32_t rank = 0;
        for (std::size_t p = 0; p < k; ++p) {
            std::memcpy(ranks_ + 4 * p, &rank, sizeof rank);
            std::uint32_t flag;
            std::memcpy(&flag, nodes + p * length + leaf_flag, sizeof flag);
            rank += flag != 0x3f800000u;
        }
        internal_ = rank;
        if (4 * std::size_t{rank} > 3 * k)
            ranks_ = nullptr;
    }

    // The numbers given: one an internal node, or K when the nodes keep their positions.
    std::size_t count(std::size_t k) const { return ranks_ ? internal_ : k; }

    // The number of internal node p. Copied out as bytes, whatever the copy's records there
    // hold.
    std::uint32_t operator()(std::size_t p) const
    {
        if (!ranks_)
            return static_cast<std::uint32_t>(p);
        std::uint32_t rank;
        std::memcpy(&rank, ranks_ + 4 * p, sizeof rank);
        return rank;
    }

private:
    unsigned char* ranks_;
    std::size_t internal_ = 0;
};

bool pack_tree(const float* nodes, const detail::limits& l, packed_node* copy)
{
    if (l.node_count >= 0x7fffffff)
        return false;
    const node_numbers number(nodes, l.node_count, copy);
    packed_node c{};
    for (std::size_t p = 0; p < l.node_count; ++p) {
        if (nodes[p * length + leaf_flag] == 1.0f)
            continue;
        if (!packed_record(nodes, l, p, c))
            return false;
        for (std::int32_t& child : c.child)
            if (child >= 0)
                child = static_cast<std::int32_t>(number(static_cast<std::size_t>(child)));
        copy[number(p)] = c;
    }
    return true;
}

// One step of the fast walk: the child's position, or its leaf number negated.
inline std::int32_t packed_step(const packed_node* copy, const packed_node* node, const float* x)
{
    const std::int32_t right = node->child[0];
    const std::int32_t left = node->child[1];
    // Both children are asked for while the sample's value is on its way: whichever the
    // comparison picks, its load has begun. A leaf is never read, so a leaf's negative
    // number asks for the root instead: an address before the copy may lie on a page that
    // is not mapped, and a prefetch there, though it never faults, costs a page walk.
    __builtin_prefetch(copy + (left > 0 ? left : 0));
    __builtin_prefetch(copy + (right > 0 ? right : 0));
    const float v = x[node->feature];
    // g++ 12 makes a conditional move of this select; taking it by an SSE compare mask, as
    // child_field() does, measured slower here, the mask's move back to an integer register
    // lying on the path from one step to the next.
    return node->threshold > v ? left : right;
}

// The fast walk over the packed copy of a tree that pack_tree() accepted (its root not a
// leaf), as lanes_walk() takes it: a lane's place is the child packed_step() chose, a node's
// position or a leaf's number negated, and its entry the same.
struct packed_walk {
    using place = std::int32_t;
    using entry = std::int32_t;
    const packed_node* copy;

    entry at(place p) const { return p; }
    entry root() const { return 0; }
    entry start(int) const { return root(); }
    bool leaf(entry e, std::uint32_t& number) const
    {
        number = static_cast<std::uint32_t>(-e);
        return e < 0;
    }
    place step(entry e, const float* x) const { return packed_step(copy, copy + e, x); }
};

// The grouped walk of descend_axis_tree over a working copy (packed_walk, paired_walk or
// top_paired_walk). A sample's first step is from the entry walk.start() gives it.
// Each lane holds its sample by pointer and the place it is at, so that the lanes fit the
// registers and a step is a handful of instructions; a lane that finds a leaf at its place
// writes it and takes its next sample's step from the root in the same round, so every lane
// takes one step a round.
//
// A lane on a cycle never reaches a leaf, so it never writes a wrong leaf; while other
// lanes still finish, it only waits for the end, where the last lanes walk alone and one
// still walking after K more steps is on a cycle. Only when every lane is on a cycle must
// it be noticed sooner: the rounds run in spans of `patience` (K + 2), and a span in which
// no lane took a new sample has every lane past K internal nodes, so on a cycle. That one
// test a span, not a count a lane, leaves the lanes the registers. On a cycle, the samples
// in flight and those not yet begun go to `one_by_one`, the checked walk, in index order,
// which raises the fault of the first.
//
// Adds the steps taken to `steps`: `group` a round, and those of the lanes walked alone.
template <int group, class Walk, class OneByOne>
void lanes_walk(std::uint32_t* out, const Walk& walk, std::size_t d, const float* data, int n,
                std::size_t patience, OneByOne one_by_one, std::size_t& steps)
{
    // Counted in a local, added to `steps` on every way out.
    struct counter {
        std::size_t& total;
        std::size_t count = 0;
        ~counter() { total += count; }
    } taken_steps{steps};
    typename Walk::place at[group];
    const float* x[group];
    int sample[group];
    taken_steps.count += group;
    for (int i = 0; i < group; ++i) {
        x[i] = data + static_cast<std::size_t>(i) * d;
        sample[i] = i;
        at[i] = walk.step(walk.start(i), x[i]);
    }
    // The lane's sample from `place` on, if it reaches a leaf within K steps.
    auto alone = [&](int s, typename Walk::place place) {
        const float* values = data + static_cast<std::size_t>(s) * d;
        for (std::size_t left = patience - 1; left > 0; --left) {
            const typename Walk::entry e = walk.at(place);
            std::uint32_t leaf;
            if (walk.leaf(e, leaf)) {
                out[s] = leaf;
                return true;
            }
            ++taken_steps.count;
            place = walk.step(e, values);
        }
        return false;
    };
    int next = group;
    for (;;) {
        const int taken = next;
        for (std::size_t round = 0; round < patience; ++round) {
            taken_steps.count += group;
            // Unrolled, each lane's place and sample sit in registers of their own instead of
            // array entries read by index; g++ 12 does so by itself at -O3 only, g++ 14 not
            // at all, and -O2 is what the host's own module builds use.
#pragma GCC unroll 16
            for (int i = 0; i < group; ++i) {
                typename Walk::entry e = walk.at(at[i]);
                std::uint32_t leaf;
                if (walk.leaf(e, leaf)) {
                    out[sample[i]] = leaf;
                    if (next == n) {
                        taken_steps.count -= group - i;
                        sample[i] = sample[group - 1];
                        at[i] = at[group - 1];
                        for (int k = 0; k < group - 1; ++k)
                            if (!alone(sample[k], at[k])) {
                                // Those already done are walked again, to the same leaves.
                                detail::finish_in_order(sample, group - 1, next, n, one_by_one);
                                return;
                            }
                        return;
                    }
                    e = walk.start(next);
                    x[i] = data + static_cast<std::size_t>(next) * d;
                    sample[i] = next++;
                }
                at[i] = walk.step(e, x[i]);
            }
        }
        if (next == taken) {
            detail::finish_in_order(sample, group, next, n, one_by_one);
            return;
        }
    }
}

// The paired copy, for trees of at most 255 features: 8-byte entries, in which the two
// children of internal node p sit side by side at 2n and 2n + 1, the left first, n the
// node's number (node_numbers). A step adds the comparison's outcome to the place of the
// left child and asks for one cache line (a pair never straddles two). An entry holds the
// node's threshold and its link: the place of its left child above the low byte, its
// feature in it; a leaf's link holds its leaf number above a low byte of all ones. The
// root's entry is kept apart.
struct paired_entry {
    float threshold;
    std::uint32_t link;
};
static_assert(sizeof(paired_entry) == 8, "two fields of four bytes");
constexpr std::uint32_t paired_leaf_mark = 0xff;
constexpr std::size_t paired_widest = 255; // features 0 ... 254, below the leaf's mark
constexpr std::size_t paired_places = std::size_t{1} << 23; // nodes: 2K places in 24 bits

// The entries of a tree of K nodes: two a node, 16 bytes, as the packed copy.
inline std::size_t paired_room(std::size_t node_count) { return 2 * node_count; }

// The entry of node p. Its row is tested where pair_tree() takes node p itself, and a
// tree that fails there gets no copy, so a row out of range here is never walked.
inline paired_entry paired_entry_of(const float* nodes, const detail::limits& l, const node_numbers& number,
                                    std::size_t p)
{
    const float* node = nodes + p * length;
    if (node[leaf_flag] == 1.0f)
        return {0.0f, static_cast<std::uint32_t>(p + 1) << 8 | paired_leaf_mark};
    int row = 0;
    detail::feature_row(node[feature_index], l, row);
    return {node[threshold], 2 * number(p) << 8 | (static_cast<std::uint32_t>(row) & 0xff)};
}

// Fills `copy` (paired_room(K) entries) and `root` when pack_tree() would accept the tree,
// over the same test of every internal node, reached or not; false when the tree fails it,
// when it has 2^23 nodes or more, or when a row is past 254. `places` receives the count of
// entries from the first that the copy's pairs fill; those after it are free.
bool pair_tree(const float* nodes, const detail::limits& l, paired_entry* copy, paired_entry& root,
               std::size_t& places)
{
    const std::size_t k = l.node_count;
    if (k == 0 || k >= paired_places || static_cast<std::size_t>(l.dimension) > paired_widest ||
        nodes[leaf_flag] == 1.0f)
        return false;
    const node_numbers number(nodes, k, copy);
    packed_node c{};
    for (std::size_t p = 0; p < k; ++p) {
        if (nodes[p * length + leaf_flag] == 1.0f)
            continue;
        if (!packed_record(nodes, l, p, c))
            return false;
        const std::int32_t left = c.child[1], right = c.child[0];
        const std::size_t n = number(p);
        copy[2 * n] = paired_entry_of(nodes, l, number, static_cast<std::size_t>(left < 0 ? -left - 1 : left));
        copy[2 * n + 1] = paired_entry_of(nodes, l, number, static_cast<std::size_t>(right < 0 ? -right - 1 : right));
    }
    root = paired_entry_of(nodes, l, number, 0);
    places = 2 * number.count(k);
    return true;
}

// The fast walk over the paired copy, as lanes_walk() takes it: a lane's place is the place
// of the entry it is at, as wide as a pointer, so each step indexes the copy with it (a 32-bit
// place first widens by a move of its own: 2% of F1 on AMD Zen 1).
struct paired_walk {
    using place = std::size_t;
    using entry = paired_entry;
    const paired_entry* copy;
    paired_entry root_entry;

    entry at(place p) const { return copy[p]; }
    entry root() const { return root_entry; }
    entry start(int) const { return root_entry; }
    bool leaf(entry e, std::uint32_t& number) const
    {
        number = e.link >> 8;
        return (e.link & 0xff) == paired_leaf_mark;
    }
    // The place of the child that the sample x goes to from entry e. Ties and NaN go right.
    place step(entry e, const float* x) const
    {
        const std::size_t left = e.link >> 8;
        __builtin_prefetch(copy + left);
        return left + static_cast<std::size_t>(!(e.threshold > x[e.link & 0xff]));
    }
};

// The paired walk of samples that have gone down the top levels of the tree already
// (top_levels_tree, descend_axis_tree.cpp): sample s goes on from the entry exit_entry[exits[s]].
struct top_paired_walk : paired_walk {
    const std::uint32_t* exits;
    const paired_entry* exit_entry;

    entry start(int s) const { return exit_entry[exits[s]]; }
};

// The entry that a sample goes on from at exit `exit` of a tree's top levels
// (leaf_bits_copy::exit): the exit's path from the root followed over the pairs, but for a
// leaf one split short, so that the step of the split before it reaches it.
inline paired_entry exit_entry_of(const paired_entry* copy, paired_entry root, std::uint32_t exit)
{
    std::uint32_t depth = exit >> 16 & 0x7fff;
    if (exit >> 31)
        --depth;
    paired_entry e = root;
    for (std::uint32_t i = 0; i < depth; ++i)
        e = copy[(e.link >> 8) + (exit >> i & 1)];
    return e;
}

} // namespace
} // namespace forest
