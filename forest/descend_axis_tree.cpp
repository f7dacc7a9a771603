// SPDX-License-Identifier: BSD-3-Clause
// descend_axis_tree: the choice among the walks of an axis tree, and the checked lanes.
// Calls of enough samples take, with AVX2 or AVX-512, the walk by leaf bits
// (axis_leaf_bits.h) for trees of at most 512 leaves and few splits a level (and, for a whole
// forest, lookup_axis_by_leaf_bits takes it across trees), and otherwise the working copy
// (axis_working_copy.h) when the tree passes its test; else eight lanes walk the tree in
// place with every range test. The copies hand their samples back to the defining walk
// (plain_walks.h) whenever anything is wrong; the walk by leaf bits takes only trees on
// which nothing can go wrong.
#include "axis_leaf_bits.h"
#include "axis_working_copy.h"
#include "forest_lookup.h"
#include "plain_walks.h"
#include "tree_walk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace forest {
namespace {

using namespace axis_node;

// One sample alone spends its time waiting on the load of its next node; this many
// samples in flight overlap those waits: the checked walk's lanes, and the fast walk's,
// whose lanes are fewer registers each, on calls of enough samples for them.
constexpr int group = 8;
constexpr int wide_group = 16;

// The walk by leaf bits takes a tree when its splits, in their words of 32 leaves, are at most
// this many for each level of its depth: about where a step of the paired walk costs as much
// as that many splits by leaf bits (16 samples a register with AVX-512, 8 with AVX2). On AMD
// Zen 5, over 32 features: with AVX-512 the walk by leaf bits took 15% less time on complete
// trees of depth 6 (10.5 splits a level), 30% less on random-trees embeddings of depth 10
// (25), 30% more on complete trees of depth 8 (32); with AVX2, 10% less on boosted trees of
// depth 6 (7.5), 20% more on complete ones.
inline std::size_t leaf_bits_per_level(simd::level level) { return level == simd::level::avx512 ? 28 : 9; }
constexpr std::size_t leaf_bits_by_shape = 0xffff;
// The same bound when a block of samples goes through all the trees, its rows turned once
// for all of them, so that a tree costs its splits alone. On AMD Zen 5, 300 complete trees
// over 32 features against the walks of one tree at a time: with AVX2, half the time at
// depth 6 (10.7 splits a level), 10% less at depth 7 (19), 50% more at depth 8 (32); with
// AVX-512, 55%, 40% and 10% less. The AVX2 bound is below where the two were even (about 21).
// Past it a tree takes its top levels by leaf bits and the rest by the paired walk
// (top_levels_tree). With AVX-512, on a random-trees embedding of depth 10 (33 splits a level
// on average, 11 to 63), the trees past 28 splits a level taking their top levels took 10% less
// time than past 36, and the same as past 20; on gradient boosting of depth 8 (23 a level), the
// top levels took 5% more than the walk whole.
inline std::size_t leaf_bits_across_per_level(simd::level level) { return level == simd::level::avx512 ? 28 : 20; }

// The child field axis_walk() goes on to (detail::child_field).
inline float child_field(const float* node, float v)
{
    return detail::child_field(node[threshold], v, node[left_child], node[right_child]);
}

// The walker of an axis tree: the working copy, when the calls are worth one and the tree
// passes its test, made once for all the parts.
class axis_walker final : public tree_walker {
public:
    // `paired` false: never the paired copy. The walk by leaf bits for the trees of at most
    // `leaf_bits_splits` splits a level (0: never; by default the choice of the level).
    axis_walker(simd::level level, const float* nodes, std::size_t tree_length, int dimension, int samples,
                bool paired = true, std::size_t leaf_bits_splits = leaf_bits_by_shape)
        : tree_walker(tree_length / length), nodes_(nodes),
          l_(detail::limits_of(tree_length, length, dimension)),
          d_(dimension > 0 ? static_cast<std::size_t>(dimension) : 0), level_(level)
    {
        // The copy reads every node once: worth it unless the nodes far outnumber the
        // samples. A tree whose root is a leaf needs none. Short of memory for it, the tree
        // is walked in place, as without a copy.
        if (samples >= group && static_cast<std::size_t>(samples) * 4 >= l_.node_count &&
            l_.node_count > 0 && nodes[leaf_flag] != 1.0f) {
            // Its cost follows the splits, not the length of the paths: trees of few splits
            // beside their depth.
            if (leaf_bits_splits > 0 && level >= simd::level::avx2 && level <= simd::supported()) {
                bits_ = std::make_unique<leaf_bits_copy>(
                    nodes, l_, leaf_bits_splits == leaf_bits_by_shape ? leaf_bits_per_level(level) : leaf_bits_splits);
                if (bits_->usable())
                    return;
                bits_.reset();
            }
            // The paired copy where the tree's features and node numbers fit its links.
            if (paired && d_ <= paired_widest && l_.node_count < paired_places) {
                paired_.reset(new (std::nothrow) paired_entry[paired_room(l_.node_count)]);
                std::size_t places = 0;
                if (paired_ && !pair_tree(nodes, l_, paired_.get(), root_, places))
                    paired_.reset();
                if (paired_)
                    return;
            }
            copy_.reset(new (std::nothrow) packed_node[l_.node_count]);
            if (copy_ && !pack_tree(nodes, l_, copy_.get()))
                copy_.reset();
        }
    }

    std::size_t walk(std::uint32_t* out, const float* data, int n) const override;

private:
    const float* nodes_;
    detail::limits l_;
    std::size_t d_; // sample offsets in 64 bits: N x D may pass 2^31 elements
    std::unique_ptr<packed_node[]> copy_;
    std::unique_ptr<paired_entry[]> paired_;
    paired_entry root_{};
    simd::level level_;
    std::unique_ptr<leaf_bits_copy> bits_;
};

std::size_t axis_walker::walk(std::uint32_t* out, const float* data, int n) const
{
    std::size_t steps = 0;
    if (n <= 0)
        return steps;
    if (bits_) {
        bits_->walk(level_, out, data, d_, n);
        // Counted as node steps of about the same time.
        return static_cast<std::size_t>(n) * (bits_->entries() / 8 + 1);
    }
    const float* const nodes = nodes_;
    const detail::limits& l = l_;
    const std::size_t d = d_;
    auto one_by_one = [&](int s) {
        const std::size_t at = static_cast<std::size_t>(s);
        out[at] = static_cast<std::uint32_t>(axis_walk(nodes, l, data + at * d, s, steps) + 1);
    };

    int sample[group];
    if (n < group) {
        detail::finish_in_order(sample, 0, 0, n, one_by_one);
        return steps;
    }
    const std::size_t patience = l.node_count + 2;
    if (paired_) {
        const paired_walk walk{paired_.get(), root_};
        if (n >= wide_group)
            lanes_walk<wide_group>(out, walk, d, data, n, patience, one_by_one, steps);
        else
            lanes_walk<group>(out, walk, d, data, n, patience, one_by_one, steps);
        return steps;
    }
    if (copy_) {
        const packed_walk walk{copy_.get()};
        if (n >= wide_group)
            lanes_walk<wide_group>(out, walk, d, data, n, patience, one_by_one, steps);
        else
            lanes_walk<group>(out, walk, d, data, n, patience, one_by_one, steps);
        return steps;
    }
    // Each lane follows its own sample with the steps of axis_walk(), in the same order and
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
        // Unrolled as the walk over the working copy is (axis_working_copy.h).
#pragma GCC unroll 8
        for (int i = 0; i < group; ++i) {
            const float* node = nodes + position[i] * length;
            if (node[leaf_flag] == 1.0f) {
                out[sample[i]] = static_cast<std::uint32_t>(position[i] + 1);
                if (next == n) {
                    sample[i] = sample[group - 1];
                    steps += round * group;
                    detail::finish_in_order(sample, group - 1, next, n, one_by_one);
                    return steps;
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
    steps += round * group;
    detail::finish_in_order(sample, group, next, n, one_by_one);
    return steps;
}

// A tree of the walk across trees that is too large for the walk by leaf bits whole: its top
// levels (at least top_least_levels, ending at no more than leaf_bits_most_exits exits) go by
// leaf bits with the other trees', and each sample then goes on from its exit by the paired
// walk, with as many fewer dependent steps. Taken only where no path can fault: every node passes the
// paired copy's range tests and no path goes round a cycle (so the walk never hands a sample
// to the checked walk, and the trees walked alone keep the first fault). The copy of the top
// levels and the exits' entries lie in the paired copy's free entries: 16 bytes a node in all.
constexpr std::size_t top_least_levels = 4;

class top_levels_tree {
public:
    static std::unique_ptr<top_levels_tree> make(const float* nodes, const detail::limits& l,
                                                 std::size_t least_levels)
    {
        const std::size_t k = l.node_count;
        if (k == 0 || k >= paired_places || static_cast<std::size_t>(l.dimension) > paired_widest ||
            nodes[leaf_flag] == 1.0f)
            return nullptr;
        std::size_t height = 0;
        if (!acyclic_height(nodes, l, height))
            return nullptr;
        auto tree = std::unique_ptr<top_levels_tree>(new (std::nothrow) top_levels_tree(nodes, l));
        if (!tree)
            return nullptr;
        const std::size_t room = paired_room(k);
        tree->paired_.reset(new (std::nothrow) paired_entry[room]);
        std::size_t places = 0;
        if (!tree->paired_ || !pair_tree(nodes, l, tree->paired_.get(), tree->root_, places))
            return nullptr;
        // The copy of the top levels first, the exits' entries at the end.
        tree->top_ = std::make_unique<leaf_bits_copy>(nodes, l, least_levels,
                                                      reinterpret_cast<unsigned char*>(tree->paired_.get() + places),
                                                      (room - places) * sizeof(paired_entry), sizeof(paired_entry));
        if (!tree->top_->usable())
            return nullptr;
        paired_entry* const exits = tree->paired_.get() + room - tree->top_->exit_count();
        for (std::size_t e = 0; e < tree->top_->exit_count(); ++e)
            exits[e] = exit_entry_of(tree->paired_.get(), tree->root_, tree->top_->exit(e));
        tree->exit_entry_ = exits;
        tree->below_ = height - tree->top_->top_levels();
        return tree;
    }

    const leaf_bits_copy& top() const { return *top_; }
    // As the walker counts them: the top's splits, and the longest path below it.
    std::size_t steps_a_sample() const { return top_->entries() / 8 + 1 + below_; }

    // out[s] <- leaf of sample s of data, for s < count, where out[s] holds its exit of the
    // top levels.
    void walk_below(std::uint32_t* out, const float* data, std::size_t d, int count) const
    {
        std::size_t steps = 0;
        auto one_by_one = [&](int s) {
            const std::size_t at = static_cast<std::size_t>(s);
            out[at] = static_cast<std::uint32_t>(axis_walk(nodes_, l_, data + at * d, s, steps) + 1);
        };
        const top_paired_walk walk{{paired_.get(), root_}, out, exit_entry_};
        if (count >= wide_group) {
            lanes_walk<wide_group>(out, walk, d, data, count, l_.node_count + 2, one_by_one, steps);
        } else {
            int sample[group];
            detail::finish_in_order(sample, 0, 0, count, one_by_one);
        }
    }

private:
    top_levels_tree(const float* nodes, const detail::limits& l) : nodes_(nodes), l_(l) {}

    // Whether no path from the root goes round a cycle, every node passing its range tests (the
    // paired copy tests them all), and if so the most splits on a path.
    // On the stack, for trees of at most largest nodes.
    static bool acyclic_height(const float* nodes, const detail::limits& l, std::size_t& height)
    {
        const std::size_t k = l.node_count;
        if (k > largest)
            return false;
        // 0: not seen, 1: on the path being followed, 2: done, with its height. A node is
        // pushed at most once for each node naming it, and the root once.
        unsigned char state[largest] = {};
        std::uint16_t below[largest];
        std::uint16_t path[2 * largest + 1];
        std::size_t depth = 0;
        path[depth++] = 0;
        while (depth > 0) {
            const std::size_t p = path[depth - 1];
            const float* node = nodes + p * length;
            if (node[leaf_flag] == 1.0f) {
                state[p] = 2;
                below[p] = 0;
                --depth;
                continue;
            }
            std::size_t child[2];
            if (!detail::child_position(node[left_child], l, child[0]) ||
                !detail::child_position(node[right_child], l, child[1]))
                return false;
            state[p] = 1;
            bool waiting = false;
            for (std::size_t c : child) {
                if (state[c] == 1)
                    return false;
                if (state[c] == 0) {
                    path[depth++] = static_cast<std::uint16_t>(c);
                    waiting = true;
                }
            }
            if (waiting)
                continue;
            below[p] = static_cast<std::uint16_t>(1 + std::max(below[child[0]], below[child[1]]));
            state[p] = 2;
            --depth;
        }
        height = below[0];
        return true;
    }

    static constexpr std::size_t largest = 4 * leaf_bits_most_leaves;

    const float* nodes_;
    detail::limits l_;
    std::unique_ptr<paired_entry[]> paired_;
    paired_entry root_{};
    std::unique_ptr<leaf_bits_copy> top_;
    const paired_entry* exit_entry_ = nullptr;
    std::size_t below_ = 0;
};

// Samples first ... first + count - 1 of the lookup through every tree: block after block of
// the level's lanes, the block's rows turned once, then each tree's splits over them, and then
// the walks below the top levels of the trees that have them. A tree without either copy is a
// leaf, unless it is walked alone.
#if defined(SIMD_X86)
template <class Parts>
void leaf_bits_item(const leaf_bits_rows& rows, const std::unique_ptr<leaf_bits_copy>* copies,
                    const std::unique_ptr<top_levels_tree>* tops, const char* alone, int tree_count,
                    const float* data, std::size_t d, std::size_t samples, std::size_t first, std::size_t count,
                    std::uint32_t* out)
{
    constexpr std::size_t lanes = Parts::lanes;
    alignas(64) float values[leaf_bits_widest * lanes];
    for (std::size_t at = first; at < first + count; at += lanes) {
        const int here = static_cast<int>(std::min(lanes, first + count - at));
        rows.turn(Parts{}, values, data + at * d, d, here);
        for (int t = 0; t < tree_count; ++t) {
            std::uint32_t* to = out + static_cast<std::size_t>(t) * samples + at;
            if (copies[t])
                copies[t]->walk_turned(Parts{}, to, values, here);
            else if (tops[t])
                tops[t]->top().walk_turned(Parts{}, to, values, here);
            else if (!alone[t])
                std::fill(to, to + here, 1u);
        }
    }
    for (int t = 0; t < tree_count; ++t)
        if (tops[t])
            tops[t]->walk_below(out + static_cast<std::size_t>(t) * samples + first, data + first * d, d,
                                static_cast<int>(count));
}
#endif

} // namespace

bool lookup_axis_by_leaf_bits(const tree_view* trees, int tree_count, int dimension, const float* data,
                              int n, std::uint32_t* out, const parallel::options& opt, std::size_t part_steps)
{
    return lookup_axis_by_leaf_bits_at(simd::active(), trees, tree_count, dimension, data, n, out, opt, part_steps);
}

namespace {

// lookup_axis_by_leaf_bits_at, whole trees taken up to `whole_per_level` splits a level, the
// top levels of the others where they are at least `least_levels`.
bool lookup_across_trees(simd::level level, const tree_view* trees, int tree_count, int dimension, const float* data,
                         int n, std::uint32_t* out, const parallel::options& opt, std::size_t part_steps,
                         std::size_t whole_per_level, std::size_t least_levels)
{
    // As the walker takes its copy: calls of at least a group of samples, and at least a
    // quarter as many as the tree has nodes.
    if (level < simd::level::avx2 || level > simd::supported() || tree_count <= 0 || n < group || dimension <= 0 ||
        static_cast<std::size_t>(dimension) > leaf_bits_widest)
        return false;
    const std::size_t samples = static_cast<std::size_t>(n);
    const std::size_t d = static_cast<std::size_t>(dimension);
    const std::size_t trees_held = static_cast<std::size_t>(tree_count);
    std::vector<std::unique_ptr<leaf_bits_copy>> copies(trees_held);
    std::vector<std::unique_ptr<top_levels_tree>> tops(trees_held);
    std::vector<char> alone(trees_held, 0); // walked by lookup_forest, one tree at a time
    bool tested[leaf_bits_widest] = {};
    std::size_t steps_a_sample = 0;
    for (std::size_t t = 0; t < trees_held; ++t) {
        const detail::limits l = detail::limits_of(trees[t].length, length, dimension);
        // Trees of over 2048 records (deep random forests) rarely spell out 512 leaves: left to
        // lookup_forest, whose walker tries them once.
        if (l.node_count == 0 || samples * 4 < l.node_count || l.node_count > 4 * leaf_bits_most_leaves) {
            alone[t] = 1;
            continue;
        }
        if (trees[t].nodes[leaf_flag] == 1.0f)
            continue;
        auto copy = std::make_unique<leaf_bits_copy>(trees[t].nodes, l, whole_per_level, false);
        const leaf_bits_copy* taken = copy.get();
        if (copy->usable()) {
            steps_a_sample += copy->entries() / 8 + 1; // as the walker counts them
            copies[t] = std::move(copy);
        } else {
            tops[t] = top_levels_tree::make(trees[t].nodes, l, least_levels);
            if (!tops[t]) {
                alone[t] = 1;
                continue;
            }
            steps_a_sample += tops[t]->steps_a_sample();
            taken = &tops[t]->top();
        }
        for (std::size_t r = 0; r < taken->rows().count(); ++r)
            tested[taken->rows().row(r)] = true;
    }
    if (std::none_of(copies.begin(), copies.end(), [](const auto& c) { return c != nullptr; }) &&
        std::none_of(tops.begin(), tops.end(), [](const auto& c) { return c != nullptr; }))
        return false;
    // The other trees first, each run of them as lookup_forest takes it: they alone can
    // fault, and the lowest run that does holds the lowest tree that does.
    for (std::size_t first = 0; first < trees_held;) {
        if (!alone[first]) {
            ++first;
            continue;
        }
        std::size_t end = first;
        while (end < trees_held && alone[end])
            ++end;
        const int run = static_cast<int>(end - first);
        const int block = lookup_block(trees + first, run, length, axis_cost(dimension), n, opt.threads);
        try {
            lookup_forest(axis_tree_walker, trees + first, run, dimension, data, n, out + first * samples, opt,
                          block, part_steps);
        } catch (const forest_fault& fault) {
            throw forest_fault(fault.tree() + first, fault.fault());
        }
        first = end;
    }
    // Every row, and every block of 16 and of 8 features, at most.
    std::uint8_t room[leaf_bits_widest + leaf_bits_widest / 16 + leaf_bits_widest / 8];
    leaf_bits_rows rows;
    rows.fill(tested, room);
    // Items of whole blocks of 64 samples, each within part_steps, and enough of them for
    // the threads to share.
    constexpr std::size_t block = 64;
    const std::size_t threads = static_cast<std::size_t>(std::max(opt.threads, 1));
    std::size_t length = std::max<std::size_t>(part_steps / std::max<std::size_t>(steps_a_sample, 1) / block, 1) * block;
    if (threads > 1)
        length = std::min(length, ((samples + 8 * threads - 1) / (8 * threads) + block - 1) / block * block);
    const std::size_t items = (samples + length - 1) / length;
#if defined(SIMD_X86)
    parallel::run(items, opt, [&](std::size_t item, int) {
        const std::size_t first = item * length;
        const std::size_t count = std::min(length, samples - first);
        if (level == simd::level::avx512)
            leaf_bits_item<avx512_parts>(rows, copies.data(), tops.data(), alone.data(), tree_count, data, d,
                                         samples, first, count, out);
        else
            leaf_bits_item<avx2_parts>(rows, copies.data(), tops.data(), alone.data(), tree_count, data, d,
                                       samples, first, count, out);
    });
    return true;
#else
    (void)items, (void)data, (void)out;
    return false;
#endif
}

} // namespace

bool lookup_axis_by_leaf_bits_at(simd::level level, const tree_view* trees, int tree_count, int dimension,
                                 const float* data, int n, std::uint32_t* out, const parallel::options& opt,
                                 std::size_t part_steps)
{
    return lookup_across_trees(level, trees, tree_count, dimension, data, n, out, opt, part_steps,
                               leaf_bits_across_per_level(level), top_least_levels);
}

bool lookup_axis_by_top_levels_at(simd::level level, const tree_view* trees, int tree_count, int dimension,
                                  const float* data, int n, std::uint32_t* out, const parallel::options& opt,
                                  std::size_t part_steps)
{
    return lookup_across_trees(level, trees, tree_count, dimension, data, n, out, opt, part_steps, 0, 1);
}

void descend_axis_tree(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                       int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    axis_walker(simd::active(), nodes, tree_length, dimension, n).walk(out, data, n);
}

void descend_axis_tree_at(simd::level level, std::uint32_t* out, const float* nodes, std::size_t tree_length,
                          int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    axis_walker(level, nodes, tree_length, dimension, n).walk(out, data, n);
}

void descend_axis_tree_unpaired(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                                int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    axis_walker(simd::active(), nodes, tree_length, dimension, n, false, 0).walk(out, data, n);
}

void descend_axis_tree_by_leaf_bits_at(simd::level level, std::uint32_t* out, const float* nodes,
                                       std::size_t tree_length, int dimension, const float* data, int n)
{
    if (n <= 0)
        return;
    axis_walker(level, nodes, tree_length, dimension, n, true, leaf_bits_any_shape).walk(out, data, n);
}

bool axis_tree_walks_by_leaf_bits(simd::level level, const float* nodes, std::size_t tree_length, int dimension)
{
    const detail::limits l = detail::limits_of(tree_length, length, dimension);
    return level >= simd::level::avx2 && level <= simd::supported() &&
           leaf_bits_copy(nodes, l, leaf_bits_any_shape).usable();
}

std::unique_ptr<tree_walker> axis_tree_walker(const float* nodes, std::size_t tree_length,
                                              int dimension, int samples)
{
    return std::make_unique<axis_walker>(simd::active(), nodes, tree_length, dimension, samples);
}

} // namespace forest
