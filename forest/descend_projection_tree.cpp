#include "tree_walk.h"

namespace forest {

void descend_projection_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                             int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    const std::size_t length = projection_node::length(d);
    const std::size_t threshold = projection_node::threshold(d);
    const std::size_t left_child = projection_node::left_child(d);
    const std::size_t right_child = projection_node::right_child(d);
    const detail::limits l = detail::limits_of(tree_length, length, dimension);
    for (int s = 0; s < n; ++s) {
        const float* x = data + static_cast<std::size_t>(s) * d;
        std::size_t p = 0;
        const float* node = nodes;
        std::size_t budget = l.node_count;
        while (node[projection_node::leaf_flag] != 1.0f) {
            if (budget-- == 0)
                detail::fail(fault_kind::cycle, "", 0.0f, p, s, l);
            // The side is a branch rather than a select, so the next node can be fetched
            // and its projection begun on a guess while this sum completes.
            bool left = true;
            if (node[projection_node::split_kind] == 1.0f) {
                const float* w = node + projection_node::weights;
                // One running sum in ascending j, each product and each partial sum
                // rounded to single: near the threshold the rounded sum decides the side,
                // so no reordering, no wider accumulator and no fused multiply-add.
                float y = 0.0f;
                for (std::size_t j = 0; j < d; ++j)
                    y = y + w[j] * x[j];
                // NaN on either side compares false: ties and unordered values go right.
                left = node[threshold] > y;
            }
            std::size_t next;
            if (left) {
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
