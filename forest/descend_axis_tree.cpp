#include "tree_walk.h"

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
// samples in flight overlap those waits.
constexpr int group = 8;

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
    const std::size_t patience = l.node_count + 2;
    std::size_t look = patience;
    for (int i = 0; i < group; ++i) {
        sample[i] = i;
        position[i] = 0;
        began[i] = 0;
    }
    int next = group;
    for (;;) {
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
                const std::size_t side = node[threshold] > v ? left_child : right_child;
                if (!detail::child_position(node[side], l, p))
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
