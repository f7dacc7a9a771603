// SPDX-License-Identifier: BSD-3-Clause
// descend_projection_tree: the choice among the walks of a projection tree by vector level,
// and the grouped lanes. At every level a call of enough samples through a tree whose
// weights are mostly zero takes the walk over nonzero weights (projection_nonzero.h), and
// with AVX2 so does one through a tree of up to 256 features without a zero weight.
// Otherwise, at AVX-512 a call of enough samples takes the walk by nodes
// (projection_by_nodes.h), else the register lanes (projection_lanes_avx512.h); the other
// levels take the grouped lanes below with that level's projector (projectors.h). Every one
// hands its samples back to the defining walk (plain_walks.h) whenever anything is wrong.
#include "plain_walks.h"
#include "projection_by_nodes.h"
#include "projection_lanes_avx512.h"
#include "projection_nonzero.h"
#include "projectors.h"
#include "tree_walk.h"

#include <algorithm>
#include <memory>
#include <new>

namespace forest {
namespace {

// Each lane follows its own sample with the steps of projection_walk(), in the same order
// and with the same tests. A round first brings every lane to a projection split (taking a new
// sample at a leaf, going on at a pass-through), then forms all the lanes' projections
// together, then moves every lane to the child its projection picks.
// Adds the steps taken to `steps`.
template <int group>
void descend_grouped(std::uint32_t* out, const float* nodes, const fields& r, const detail::limits& l,
                     const float* data, int n, projector project, std::size_t& steps)
{
    const std::size_t d = r.d;
    auto one_by_one = [&](int s) {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(projection_walk(nodes, r, l, data + at * d, s, steps) + 1);
    };
    int sample[group];
    if (n < group) {
        detail::finish_in_order(sample, 0, 0, n, one_by_one);
        return;
    }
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
                    // The sample this lane's successor will take, some rounds ahead.
                    if (next + group < n)
                        detail::prefetch(data + static_cast<std::size_t>(next + group) * d, d);
                    sample[i] = next++;
                    position[i] = 0;
                    budget[i] = l.node_count;
                    continue;
                }
                if (budget[i]-- == 0)
                    goto malformed;
                ++steps;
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
            }
            project(y, w, x, d);
            for (int i = 0; i < group; ++i) {
                const float* node = nodes + position[i] * r.length;
                std::size_t p;
                if (!detail::child_position(
                        detail::child_field(node[r.threshold], y[i], node[r.left_child], node[r.right_child]), l, p))
                    goto malformed;
                position[i] = p;
                // The whole record is read next round; its load need not wait for it.
                detail::prefetch(nodes + p * r.length, r.length);
            }
        }
    }
malformed:
    detail::finish_in_order(sample, group, next, n, one_by_one);
}

// The grouped lanes on the working copy of a tree that pack_tree() accepted (its root not a
// leaf): every child field was converted and range-tested once, so a lane's step is its
// projection, a comparison and a select, and a lane takes one step every round, a
// pass-through going to the child it names on both sides. The copy skips chains of
// pass-throughs, so a lane meets one only at the root or on a cycle of them; its projection
// is then formed and not used.
//
// A lane on a cycle never reaches a leaf, so never writes a wrong leaf. As in the axis
// walk's descend_packed (axis_working_copy.h), the rounds run in spans of `patience`
// (K + 2), and a span in which no lane took a new sample has every lane past K internal
// nodes, so on a cycle. When the last sample is taken, or on a cycle, the samples still in
// flight and those not yet begun go to `one_by_one`, the checked walk, in index order,
// which raises the fault of the first. Adds the steps taken to `steps`.
template <int group, class OneByOne>
void descend_packed_grouped(std::uint32_t* out, const float* nodes, const fields& r, const grouped_node* copy,
                            const float* data, int n, std::size_t patience, projector project,
                            OneByOne one_by_one, std::size_t& steps)
{
    const std::size_t d = r.d;
    int sample[group];
    std::int32_t at[group];
    const float* w[group];
    const float* x[group];
    for (int i = 0; i < group; ++i) {
        sample[i] = i;
        at[i] = 0;
        x[i] = data + static_cast<std::size_t>(i) * d;
    }
    int next = group;
    std::size_t rounds = 0;
    for (;;) {
        const int taken = next;
        for (std::size_t round = 0; round < patience; ++round) {
            ++rounds;
            for (int i = 0; i < group; ++i)
                w[i] = nodes + static_cast<std::size_t>(at[i]) * r.length + projection_node::weights;
            float y[group];
            project(y, w, x, d);
            for (int i = 0; i < group; ++i) {
                const grouped_node& g = copy[at[i]];
                // A select, not a jump: the side is as good as random.
                const std::int32_t left = -static_cast<std::int32_t>(g.threshold > y[i]);
                const std::int32_t c = (g.left & left) | (g.right & ~left);
                if (c >= 0) {
                    at[i] = c;
                    continue;
                }
                out[sample[i]] = static_cast<std::uint32_t>(-c);
                if (next == n) {
                    steps += rounds * group;
                    sample[i] = sample[group - 1];
                    detail::finish_in_order(sample, group - 1, next, n, one_by_one);
                    return;
                }
                at[i] = 0;
                x[i] = data + static_cast<std::size_t>(next) * d;
                sample[i] = next++;
            }
        }
        if (next == taken) {
            steps += rounds * group;
            detail::finish_in_order(sample, group, next, n, one_by_one);
            return;
        }
    }
}

// The most internal nodes any path of a tree passes, the node steps of the longest walk to
// a leaf, for a tree whose every internal node names its children within 1 ... K (as
// pack_tree() accepted it); K when that cannot be told cheaply: a path that would take
// more nodes than the tree has (a node reached twice, so a cycle or shared children), or
// more pending nodes than a small stack holds. The lookup cuts its parts by it: a
// part of the samples of a tree of K nodes and depth 10 then spans a whole block of them,
// not a few samples a node deep in the tree.
std::size_t path_depth(const float* nodes, const fields& r, const detail::limits& l)
{
    const std::size_t k = l.node_count;
    struct pending {
        std::size_t node;
        std::size_t depth; // internal nodes passed before it
    };
    pending stack[128];
    int stacked = 0;
    std::size_t longest = 0, passed = 0;
    auto leaf = [&](std::size_t p) { return nodes[p * r.length + projection_node::leaf_flag] == 1.0f; };
    auto reach = [&](float c, std::size_t depth) {
        std::size_t p;
        if (!detail::child_position(c, l, p))
            return false;
        if (leaf(p))
            return true;
        if (stacked == 128)
            return false;
        stack[stacked++] = {p, depth};
        return true;
    };
    if (k == 0 || leaf(0))
        return k;
    stack[stacked++] = {0, 0};
    while (stacked > 0) {
        const pending at = stack[--stacked];
        if (++passed > k)
            return k;
        const float* node = nodes + at.node * r.length;
        longest = std::max(longest, at.depth + 1);
        if (!reach(node[r.left_child], at.depth + 1))
            return k;
        if (node[projection_node::split_kind] == 1.0f && !reach(node[r.right_child], at.depth + 1))
            return k;
    }
    return longest;
}

// Which walks a walker may take: by the tree's shape and the call's size, as the modules
// do; never a walk by nodes; the walk by nodes (AVX-512's) wherever its copies fit, never the
// walk over nonzero weights; or the walk over nonzero weights wherever the tree packs,
// whatever its weights (for tests and benchmarks that hold the walks against each other).
enum class walk_choice { by_shape, lanes_only, by_nodes_where_possible, nonzero_where_possible };

// The walker of a projection tree at a vector level: at AVX-512, for calls of enough
// samples, the working copy and the lists of the walk by nodes, made once for all parts.
class projection_walker final : public tree_walker {
public:
    projection_walker(simd::level level, const float* nodes, std::size_t tree_length, int dimension,
                      int samples, walk_choice choice = walk_choice::by_shape)
        : tree_walker(tree_length / projection_node::length(dimension > 0 ? static_cast<std::size_t>(dimension) : 0)),
          level_(level), nodes_(nodes), tree_length_(tree_length),
          r_(fields_of(dimension > 0 ? static_cast<std::size_t>(dimension) : 0)),
          l_(detail::limits_of(tree_length, r_.length, dimension))
    {
        // The copy reads every node once: worth it unless the nodes far outnumber the
        // samples. Its offsets are 32-bit, as the lanes' are. Short of memory for it, or
        // for a tree that fails its test, the tree takes the checked lanes.
        const std::size_t k = l_.node_count;
        const bool worth_a_copy = k > 0 && nodes[projection_node::leaf_flag] != 1.0f &&
                                  static_cast<std::size_t>(samples) * 4 >= k;
        bool by_nodes = false;
#if defined(SIMD_X86)
        block_ = grouped_block(r_.d);
        by_nodes = choice != walk_choice::lanes_only && level == simd::level::avx512 && samples >= by_nodes_from &&
                   detail::fits_32_bits(tree_length, r_.d, std::min(samples, block_));
#endif
        // The packed lanes at every level but AVX-512, which has lanes of its own.
        const bool packed_lanes = level != simd::level::avx512 && samples >= plain_group &&
                                  detail::fits_32_bits(tree_length, r_.d, 0);
        if (worth_a_copy && (by_nodes || packed_lanes)) {
            copy_.reset(new (std::nothrow) grouped_node[k]);
            if (copy_ && !pack_tree(nodes, r_, l_, copy_.get()))
                copy_.reset();
        }
        by_nodes_ = by_nodes && copy_;
        if (copy_)
            longest_path_ = path_depth(nodes, r_, l_);
        // The walk over nonzero weights, on the same copy, at every level.
        const std::size_t nonzero_tenths = level >= simd::level::avx2 ? 3 : 2;
        by_shape_ = choice == walk_choice::by_shape;
        const std::size_t nonzero_per_split = level == simd::level::avx2 ? 8 : 0;
        if (copy_ && samples >= by_nodes_from && r_.d > 0 && choice != walk_choice::lanes_only &&
            choice != walk_choice::by_nodes_where_possible) {
            // Trees without zero weights too, with AVX2, up to dense_nonzero_most features.
            const nonzero_walk_takes takes = nonzero_walk_choice(nodes, r_, l_, nonzero_tenths, nonzero_per_split,
                                                                 level == simd::level::avx2 &&
                                                                     r_.d <= dense_nonzero_most);
            // Forced, a tree of denser weights takes its finite samples.
            nonzero_ = choice == walk_choice::by_shape || takes != nonzero_walk_takes::none
                           ? takes
                           : nonzero_walk_takes::finite_samples;
        }
    }

    std::size_t walk(std::uint32_t* out, const float* data, int n) const override;
    std::size_t longest_path() const override { return longest_path_; }

private:
    // The walk of the samples without the walk over nonzero weights; adds its steps.
    void walk_otherwise(std::uint32_t* out, const float* data, int n, std::size_t& steps) const;

    // Sample s alone, by the defining walk.
    void walk_alone(std::uint32_t* out, const float* data, int s, std::size_t& steps) const
    {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(projection_walk(nodes_, r_, l_, data + at * r_.d, s, steps) + 1);
    }

    // Every sample again, alone and in order, after a walk that met a cycle: the first
    // sample to meet one raises the defining walk's fault.
    void walk_each_alone(std::uint32_t* out, const float* data, int n, std::size_t& steps) const
    {
        for (int s = 0; s < n; ++s)
            walk_alone(out, data, s, steps);
    }

    static fields fields_of(std::size_t d)
    {
        return {d, projection_node::length(d), projection_node::threshold(d),
                projection_node::left_child(d), projection_node::right_child(d)};
    }

    simd::level level_;
    const float* nodes_;
    std::size_t tree_length_;
    fields r_;
    detail::limits l_;
    std::unique_ptr<grouped_node[]> copy_;
    bool by_nodes_ = false;
    std::size_t longest_path_ = tree_walker::longest_path();
    nonzero_walk_takes nonzero_ = nonzero_walk_takes::none;
    bool by_shape_ = false;
#if defined(SIMD_X86)
    int block_ = 0;
#endif
};

std::size_t projection_walker::walk(std::uint32_t* out, const float* data, int n) const
{
    std::size_t steps = 0;
    if (n <= 0)
        return steps;
    // The walk over nonzero weights keeps its lists for the walk, as the walks by nodes do.
    if (nonzero_ != nonzero_walk_takes::none && n >= by_nodes_from) {
        const int block = std::min(nonzero_block, n);
        const std::size_t room = static_cast<std::size_t>(block + nonzero_group);
        std::unique_ptr<std::int32_t[]> numbers(new (std::nothrow) std::int32_t[2 * room]);
        std::unique_ptr<float[]> y(new (std::nothrow) float[room]);
        if (numbers && y) {
            auto one_by_one = [&](int s) { walk_alone(out, data, s, steps); };
            // A block handed to the other walk, whose faults name the sample by its place
            // in the block.
            auto other_walk = [&](int first, int count) {
                const std::size_t at = static_cast<std::size_t>(first);
                try {
                    walk_otherwise(out + at, data + at * r_.d, count, steps);
                } catch (const tree_fault& fault) {
                    throw fault.shifted(at);
                }
            };
            const nonzero_lists lists{numbers.get(), numbers.get() + room, y.get()};
            if (!descend_nonzero_blocks(level_, out, nodes_, r_, l_, copy_.get(), nonzero_, data, n, block, lists,
                                        one_by_one, by_shape_ ? &other_walk : nullptr, steps))
                walk_each_alone(out, data, n, steps);
            return steps;
        }
    }
    walk_otherwise(out, data, n, steps);
    return steps;
}

void projection_walker::walk_otherwise(std::uint32_t* out, const float* data, int n, std::size_t& steps) const
{
    const float* const nodes = nodes_;
    const fields& r = r_;
    const detail::limits& l = l_;
    auto one_by_one = [&](int s) { walk_alone(out, data, s, steps); };
#if defined(SIMD_X86)
    // The lists of the walk by nodes are the walk's own, so that threads can share the
    // working copy; short of memory for them, the samples take the lanes.
    const std::size_t room = static_cast<std::size_t>(std::min(block_, n)) + avx512_width;
    std::unique_ptr<std::int32_t[]> lists(level_ == simd::level::avx512 && by_nodes_ && n >= by_nodes_from ? new (std::nothrow) std::int32_t[3 * room]
                                                                      : nullptr);
    if (lists) {
        if (!descend_blocks(out, nodes, r, l, copy_.get(), data, n, block_, lists.get(), steps))
            walk_each_alone(out, data, n, steps);
        return;
    }
    if (level_ == simd::level::avx512 && n >= avx512_lanes && detail::fits_32_bits(tree_length_, r.d, n) &&
        l.node_count > 0 && nodes[projection_node::leaf_flag] != 1.0f) {
        descend_lanes_avx512(out, nodes, r, l, data, n, steps);
        return;
    }
#endif
    projector project = project_plain;
#if defined(SIMD_X86)
    if (level_ == simd::level::avx2)
        project = project_avx2;
#endif
    static_assert(avx2_group == plain_group, "one group for the lanes of both levels");
    if (copy_ && level_ != simd::level::avx512 && n >= plain_group)
        descend_packed_grouped<plain_group>(out, nodes, r, copy_.get(), data, n, l.node_count + 2, project,
                                            one_by_one, steps);
    else
        descend_grouped<plain_group>(out, nodes, r, l, data, n, project, steps);
}

} // namespace

void descend_projection_tree_at(simd::level level, std::uint32_t* out, const float* nodes,
                                std::size_t tree_length, int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    projection_walker(level, nodes, tree_length, dimension, n).walk(out, data, n);
}

void descend_projection_tree_lanes_at(simd::level level, std::uint32_t* out, const float* nodes,
                                      std::size_t tree_length, int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    projection_walker(level, nodes, tree_length, dimension, n, walk_choice::lanes_only).walk(out, data, n);
}

void descend_projection_tree_by_nodes_at(simd::level level, std::uint32_t* out, const float* nodes,
                                         std::size_t tree_length, int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    projection_walker(level, nodes, tree_length, dimension, n, walk_choice::by_nodes_where_possible)
        .walk(out, data, n);
}

#if defined(SIMD_X86)
namespace {
template <int N>
SIMD_TARGET_AVX512 void project_groups(float* total, const float* const* weights, const float* data,
                                       const std::int32_t* at, int groups, std::size_t d)
{
    const float* w[N];
    for (int s = 0; s < N; ++s)
        w[s] = weights[s];
    for (int g = 0; g < groups; ++g) {
        __m512 y[N];
        project_turned_rows(y, w, data, at + 16 * g, d);
        for (int s = 0; s < N; ++s)
            _mm512_storeu_ps(total + 16 * s, _mm512_add_ps(_mm512_loadu_ps(total + 16 * s), y[s]));
    }
}
} // namespace
#endif

bool project_rows_by_nodes(float* total, const float* const* weights, int sums, const float* data,
                           const std::int32_t* at, int groups, std::size_t d)
{
#if defined(SIMD_X86)
    if (simd::supported() < simd::level::avx512 || d < static_cast<std::size_t>(avx512_width) || sums < 1 ||
        sums > 3)
        return false;
    if (sums == 1)
        project_groups<1>(total, weights, data, at, groups, d);
    else if (sums == 2)
        project_groups<2>(total, weights, data, at, groups, d);
    else
        project_groups<3>(total, weights, data, at, groups, d);
    return true;
#else
    (void)total, (void)weights, (void)sums, (void)data, (void)at, (void)groups, (void)d;
    return false;
#endif
}

void descend_projection_tree_nonzero(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                                     int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    projection_walker(simd::active(), nodes, tree_length, dimension, n, walk_choice::nonzero_where_possible)
        .walk(out, data, n);
}

void descend_projection_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                             int dimension, const float* data, int n)
{
    descend_projection_tree_at(simd::active(), out, nodes, tree_length, dimension, data, n);
}

std::unique_ptr<tree_walker> projection_tree_walker(const float* nodes, std::size_t tree_length,
                                                    int dimension, int samples)
{
    return std::make_unique<projection_walker>(simd::active(), nodes, tree_length, dimension, samples);
}

} // namespace forest
