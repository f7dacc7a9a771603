#include "tree_walk.h"

namespace forest {

void descend_axis_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                       int dimension, const float* data, int n)
{
    using namespace axis_node;
    if (n <= 0)
        return;
    const detail::limits l = detail::limits_of(tree_length, length, dimension);
    // Sample offsets in 64 bits: N x D may pass 2^31 elements.
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    for (int s = 0; s < n; ++s) {
        const float* x = data + static_cast<std::size_t>(s) * d;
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
            // NaN on either side compares false: ties and unordered values go right. Kept
            // a branch rather than a select, so the next node can be fetched on a guess.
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
        out[s] = static_cast<std::uint32_t>(p + 1);
    }
}

} // namespace forest
