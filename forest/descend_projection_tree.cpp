#include "tree_walk.h"

namespace forest {
namespace {

struct fields {
    std::size_t d;
    std::size_t length;
    std::size_t threshold;
    std::size_t left_child;
    std::size_t right_child;
};

// One sample from the root to its leaf; returns the leaf's position. This is the walk that
// defines the results and the faults: the grouped walk below must agree with it bit for
// bit, and hands its samples back to it whenever anything is wrong.
inline std::size_t walk(const float* nodes, const fields& r, const detail::limits& l,
                        const float* x, int s)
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
    return p;
}

// Each addition of a projection waits for the one before; this many independent sums
// side by side keep the adder busy instead.
constexpr int group = 8;

} // namespace

void descend_projection_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                             int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    const fields r{d, projection_node::length(d), projection_node::threshold(d),
                   projection_node::left_child(d), projection_node::right_child(d)};
    const detail::limits l = detail::limits_of(tree_length, r.length, dimension);
    auto one_by_one = [&](int s) {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(walk(nodes, r, l, data + at * d, s) + 1);
    };

    int sample[group];
    if (n < group) {
        detail::finish_in_order(sample, 0, 0, n, one_by_one);
        return;
    }
    // Each lane follows its own sample with the steps of walk(), in the same order and
    // with the same tests. A round first brings every lane to a projection split (taking
    // a new sample at a leaf, going on at a pass-through), then forms all the lanes'
    // projections together, j by j, each still its own running sum in ascending j.
    std::size_t position[group];
    std::size_t budget[group];
    for (int i = 0; i < group; ++i) {
        sample[i] = i;
        position[i] = 0;
        budget[i] = l.node_count;
    }
    int next = group;
    for (;;) {
        for (int i = 0; i < group; ++i) {
            for (;;) {
                const float* node = nodes + position[i] * r.length;
                if (node[projection_node::leaf_flag] == 1.0f) {
                    out[sample[i]] = static_cast<std::uint32_t>(position[i] + 1);
                    if (next == n) {
                        sample[i] = sample[group - 1];
                        detail::finish_in_order(sample, group - 1, next, n, one_by_one);
                        return;
                    }
                    sample[i] = next++;
                    position[i] = 0;
                    budget[i] = l.node_count;
                    continue;
                }
                if (budget[i]-- == 0)
                    goto malformed;
                if (node[projection_node::split_kind] == 1.0f)
                    break;
                std::size_t p;
                if (!detail::child_position(node[r.left_child], l, p))
                    goto malformed;
                position[i] = p;
            }
        }
        {
            const float* w[group];
            const float* x[group];
            float y[group];
            for (int i = 0; i < group; ++i) {
                w[i] = nodes + position[i] * r.length + projection_node::weights;
                x[i] = data + static_cast<std::size_t>(sample[i]) * d;
                y[i] = 0.0f;
            }
            // Across lanes only: each y[i] takes its products in ascending j, rounded
            // to single at every step, exactly as in walk().
            std::size_t j = 0;
#if defined(FOREST_SSE_LANES)
            // Four lanes to a register: four products of each lane at once, turned so
            // that one addition adds product j of four lanes to their four sums. Every
            // sum still takes j, j + 1, j + 2, j + 3 in turn.
            constexpr int quads = group / 4;
            static_assert(group % 4 == 0, "whole quads of lanes");
            __m128 sum[quads];
            for (int q = 0; q < quads; ++q)
                sum[q] = _mm_setzero_ps();
            for (; j + 4 <= d; j += 4) {
                for (int q = 0; q < quads; ++q) {
                    const int i = 4 * q;
                    __m128 p0 = _mm_mul_ps(_mm_loadu_ps(w[i] + j), _mm_loadu_ps(x[i] + j));
                    __m128 p1 = _mm_mul_ps(_mm_loadu_ps(w[i + 1] + j), _mm_loadu_ps(x[i + 1] + j));
                    __m128 p2 = _mm_mul_ps(_mm_loadu_ps(w[i + 2] + j), _mm_loadu_ps(x[i + 2] + j));
                    __m128 p3 = _mm_mul_ps(_mm_loadu_ps(w[i + 3] + j), _mm_loadu_ps(x[i + 3] + j));
                    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
                    sum[q] = _mm_add_ps(sum[q], p0);
                    sum[q] = _mm_add_ps(sum[q], p1);
                    sum[q] = _mm_add_ps(sum[q], p2);
                    sum[q] = _mm_add_ps(sum[q], p3);
                }
            }
            for (int q = 0; q < quads; ++q)
                _mm_storeu_ps(y + 4 * q, sum[q]);
#endif
            for (; j < d; ++j)
                for (int i = 0; i < group; ++i)
                    y[i] = y[i] + w[i][j] * x[i][j];
            for (int i = 0; i < group; ++i) {
                const float* node = nodes + position[i] * r.length;
                const std::size_t side = node[r.threshold] > y[i] ? r.left_child : r.right_child;
                std::size_t p;
                if (!detail::child_position(node[side], l, p))
                    goto malformed;
                position[i] = p;
            }
        }
    }
malformed:
    detail::finish_in_order(sample, group, next, n, one_by_one);
}

} // namespace forest
