// SPDX-License-Identifier: BSD-3-Clause
// A few samples through many axis trees: the walks of different trees interleaved in
// lanes. One sample alone waits at each step for the load of its next node; with a tree
// walk per item, a call of one sample through a hundred trees is a hundred such chains in
// turn, plus the making of a walker and an item for each. Here a lane holds a (tree,
// sample) pair and takes the next pair, tree after tree, when its own reaches a leaf, so
// that several chains are in flight at once.
#include "forest_lookup.h"
#include "tree_walk.h"

#include <cstddef>
#include <cstdint>

namespace forest {
namespace {

using namespace axis_node;

constexpr int lanes = 16;

struct lane {
    const float* nodes; // the tree's
    const float* node;  // the one the sample is at
    const float* x;
    std::uint32_t* out;
    std::size_t began; // the round in which the pair began
    detail::limits l;  // of the tree
};

// A path that reaches a leaf passes each internal node at most once; a lane still in
// flight K + 1 rounds after its pair began goes round a cycle for ever, and never writes a
// leaf. So the lanes are looked at only once every this many rounds, not at every step.
constexpr std::size_t rounds_between_looks = 64;

} // namespace

bool lookup_few_axis(const tree_view* trees, int tree_count, int dimension, const float* data,
                     int n, std::uint32_t* out, const parallel::options& opt, std::size_t part_steps)
{
    if (tree_count <= 0 || n <= 0)
        return true;
    for (int t = 0; t < tree_count; ++t)
        if (trees[t].length < length)
            return false; // no root to start from
    const std::size_t samples = static_cast<std::size_t>(n);
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    const std::size_t pairs = static_cast<std::size_t>(tree_count) * samples;
    detail::limits tree_limits = detail::limits_of(0, length, dimension);
    std::size_t limits_of_tree = pairs;
    std::size_t next = 0, round = 0;
    std::size_t t = 0, s = 0; // the tree and the sample of pair `next`
    // Pair `next` from its root, in lane a: the samples of a tree in turn, tree after tree.
    auto begin = [&](lane& a) {
        a.nodes = trees[t].nodes;
        a.node = a.nodes;
        a.x = data + s * d;
        a.out = out + t * samples + s;
        a.began = round;
        if (t != limits_of_tree) { // once for all the samples of a tree
            tree_limits.node_count = trees[t].length / length;
            tree_limits.past_last_node =
                detail::smallest_float_not_below(static_cast<double>(tree_limits.node_count) + 1.0);
            limits_of_tree = t;
        }
        a.l = tree_limits;
        ++next;
        if (++s == samples) {
            s = 0;
            ++t;
        }
    };
    lane in_flight[lanes];
    int active = 0;
    while (active < lanes && next < pairs)
        begin(in_flight[active++]);
    // Interrupts are asked for between rounds of about part_steps steps in all.
    const std::size_t rounds_a_part = part_steps / lanes + 1;
    std::size_t next_poll = rounds_a_part;
    // The step of lane a, false when it has reached its leaf (and written it); `refused` on
    // anything the checked walk's tests (plain_walks.h) refuse, with the lane's tree's
    // limits: the caller then walks again in the order of its faults.
    bool refused = false;
    auto step = [&](lane& a) {
        const float* node = a.node;
        if (node[leaf_flag] == 1.0f) {
            *a.out = static_cast<std::uint32_t>(static_cast<std::size_t>(node - a.nodes) / length + 1);
            return false;
        }
        int row;
        std::size_t p;
        if (!detail::feature_row(node[feature_index], tree_limits, row)) {
            refused = true;
            return false;
        }
        const float v = a.x[static_cast<std::size_t>(row)];
        if (!detail::child_position(detail::child_field(node[threshold], v, node[left_child],
                                                        node[right_child]),
                                    a.l, p)) {
            refused = true;
            return false;
        }
        a.node = a.nodes + p * length;
        return true;
    };
    // Between rounds: the lanes on a cycle, and the host's interrupt.
    auto look = [&] {
        if (++round % rounds_between_looks != 0)
            return true;
        for (int i = 0; i < active; ++i)
            if (round - in_flight[i].began > in_flight[i].l.node_count + 1)
                return false;
        if (round >= next_poll) {
            next_poll = round + rounds_a_part;
            if (opt.poll && opt.poll())
                throw parallel::interrupted();
        }
        return true;
    };
    // Every lane in flight, unrolled so that each lane's fields sit at places of their own;
    // then, once no pair is left to begin, the lanes that remain.
    while (active == lanes && next < pairs) {
#pragma GCC unroll 16
        for (int i = 0; i < lanes; ++i) {
            if (step(in_flight[i]))
                continue;
            if (next < pairs)
                begin(in_flight[i]);
            else
                in_flight[i].node = nullptr; // done, and nothing left to begin
        }
        if (refused || !look())
            return false;
    }
    int kept = 0;
    for (int i = 0; i < active; ++i)
        if (in_flight[i].node != nullptr)
            in_flight[kept++] = in_flight[i];
    active = kept;
    while (active > 0) {
        for (int i = 0; i < active; ++i) {
            if (step(in_flight[i]))
                continue;
            if (refused)
                return false;
            in_flight[i--] = in_flight[--active];
        }
        if (!look())
            return false;
    }
    return true;
}

} // namespace forest
