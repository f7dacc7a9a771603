// SPDX-License-Identifier: BSD-3-Clause
// The lookup of a whole forest over threads: for every thread count and block length the
// leaves of one descent per tree over all samples, bit for bit; the fault of the first
// tree, then the first sample, that meets one, with the text of that one descent; an
// interrupt that stops the call and a next call that gives the same leaves; and blocks
// that keep the threads busy without splitting trees needlessly.
#include "forest_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using forest::tree_view;

const int thread_counts[] = {1, 2, 3, 8};

struct kind {
    const char* name;
    forest::descent descend;
    forest::walker_maker make_walker;
    bool projection;
};
const kind kinds[] = {{"axis", forest::descend_axis_tree, forest::axis_tree_walker, false},
                      {"projection", forest::descend_projection_tree, forest::projection_tree_walker, true}};

// The node steps of a part as the modules take them.
std::size_t modules_part_steps(const kind& k, int dimension)
{
    return forest::lookup_part_steps(k.projection ? forest::projection_cost(dimension) : forest::axis_cost(dimension));
}

// Trees in either layout that test one coordinate per split (a projection split onto a
// unit vector is that coordinate exactly, for finite data), so one builder serves both.
struct tree_builder {
    int dimension;
    bool projection;
    std::vector<float> values;

    std::size_t record() const { return projection ? static_cast<std::size_t>(dimension) + 5 : 5; }
    std::size_t nodes() const { return values.size() / record(); }

    // Appends a node; returns its number (from 1).
    std::size_t split(float feature, float threshold, float left, float right)
    {
        const std::size_t at = values.size();
        values.resize(at + record(), 0.0f);
        float* node = &values[at];
        if (projection) {
            const std::size_t d = static_cast<std::size_t>(dimension);
            node[1] = 1.0f;
            node[2 + static_cast<std::size_t>(feature)] = 1.0f;
            node[d + 2] = threshold;
            node[d + 3] = left;
            node[d + 4] = right;
        } else {
            node[1] = feature;
            node[2] = threshold;
            node[3] = left;
            node[4] = right;
        }
        return nodes();
    }
    std::size_t leaf()
    {
        values.resize(values.size() + record(), 0.0f);
        values[values.size() - record()] = 1.0f;
        return nodes();
    }
    float* field_of(std::size_t node, const char* field)
    {
        float* n = &values[(node - 1) * record()];
        const std::size_t d = projection ? static_cast<std::size_t>(dimension) : 0;
        if (std::string(field) == "left_child")
            return n + (projection ? d + 3 : 3);
        if (std::string(field) == "right_child")
            return n + (projection ? d + 4 : 4);
        return n + 1; // feature_index
    }
};

// A complete tree of the given depth in heap order with random features and thresholds.
std::vector<float> random_tree(std::mt19937& rng, int dimension, bool projection, int depth)
{
    tree_builder b{dimension, projection, {}};
    std::uniform_int_distribution<int> feature(0, dimension - 1);
    std::uniform_real_distribution<float> cut(0.1f, 0.9f);
    const std::size_t internal = (std::size_t{1} << depth) - 1;
    for (std::size_t k = 1; k <= 2 * internal + 1; ++k) {
        if (k <= internal)
            b.split(static_cast<float>(feature(rng)), cut(rng), static_cast<float>(2 * k),
                    static_cast<float>(2 * k + 1));
        else
            b.leaf();
    }
    return b.values;
}

std::vector<float> random_data(std::mt19937& rng, int dimension, int n)
{
    std::uniform_real_distribution<float> u(0.0f, 0.9f);
    std::vector<float> x(static_cast<std::size_t>(dimension) * static_cast<std::size_t>(n));
    for (float& v : x)
        v = u(rng);
    return x;
}

std::vector<tree_view> views_of(const std::vector<std::vector<float>>& trees)
{
    std::vector<tree_view> v;
    for (const auto& t : trees)
        v.push_back({t.data(), t.size()});
    return v;
}

// One descent per tree over all the samples, one tree after another: what every thread
// count and block length must give.
std::vector<std::uint32_t> one_by_one(const kind& k, const std::vector<std::vector<float>>& trees,
                                      int dimension, const std::vector<float>& x, int n)
{
    std::vector<std::uint32_t> out(trees.size() * static_cast<std::size_t>(n));
    for (std::size_t t = 0; t < trees.size(); ++t)
        k.descend(out.data() + t * static_cast<std::size_t>(n), trees[t].data(), trees[t].size(),
                  dimension, x.data(), n);
    return out;
}

std::vector<std::uint32_t> lookup(const kind& k, const std::vector<std::vector<float>>& trees,
                                  int dimension, const std::vector<float>& x, int n,
                                  parallel::options opt, int block, std::size_t part_steps = 0)
{
    std::vector<std::uint32_t> out(trees.size() * static_cast<std::size_t>(n), 0xdeadbeefu);
    const auto views = views_of(trees);
    forest::lookup_forest(k.make_walker, views.data(), static_cast<int>(views.size()), dimension,
                          x.data(), n, out.data(), opt, block,
                          part_steps > 0 ? part_steps : modules_part_steps(k, dimension));
    return out;
}

TEST(ForestLookup, EveryThreadCountAndBlockGivesTheLeavesOfOneDescentPerTree)
{
    const int dimension = 5;
    struct size_case {
        int trees, n;
    } sizes[] = {{1, 1}, {3, 1}, {1, 2000}, {3, 7}, {17, 300}, {2, 5}};
    for (const kind& k : kinds) {
        for (const auto& size : sizes) {
            std::mt19937 rng(static_cast<std::uint32_t>(size.trees * 1000 + size.n));
            std::vector<std::vector<float>> trees;
            for (int t = 0; t < size.trees; ++t)
                trees.push_back(random_tree(rng, dimension, k.projection, 1 + t % 7));
            const auto x = random_data(rng, dimension, size.n);
            const auto expected = one_by_one(k, trees, dimension, x, size.n);
            for (int threads : thread_counts) {
                const auto views = views_of(trees);
                const int planned =
                    forest::lookup_block(views.data(), size.trees,
                                         k.projection ? dimension + 5u : 5u,
                                         k.projection ? forest::projection_cost(dimension)
                                                      : forest::axis_cost(dimension),
                                         size.n, threads);
                for (int block : {1, 3, 64, size.n, planned}) {
                    EXPECT_EQ(lookup(k, trees, dimension, x, size.n, {threads, nullptr}, block), expected)
                        << k.name << ": " << size.trees << " trees, " << size.n << " samples, "
                        << threads << " threads, blocks of " << block;
                }
                // Parts of a sample each, and parts that grow from one sample.
                for (std::size_t part : {1, 60})
                    EXPECT_EQ(lookup(k, trees, dimension, x, size.n, {threads, nullptr}, size.n, part), expected)
                        << k.name << ": " << size.trees << " trees, " << size.n << " samples, "
                        << threads << " threads, parts of " << part << " steps";
            }
        }
    }
}

// The fault of one descent of all samples through `tree`, which must raise one.
forest::tree_fault fault_of(const kind& k, const std::vector<float>& tree, int dimension,
                            const std::vector<float>& x, int n)
{
    std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
    try {
        k.descend(out.data(), tree.data(), tree.size(), dimension, x.data(), n);
    } catch (const forest::tree_fault& f) {
        return f;
    }
    ADD_FAILURE() << "the tree raised no fault";
    return forest::tree_fault(forest::fault_kind::cycle, "", 0, 0, 0, 0, 0);
}

// Root: x0 below 0.95 goes to a sound leaf, the rest to node 3, whose `field` is broken.
// Only samples with x0 >= 0.95 meet the fault.
std::vector<float> late_fault_tree(int dimension, bool projection, const char* field, float value)
{
    tree_builder b{dimension, projection, {}};
    b.split(0, 0.95f, 2, 3);
    b.leaf();
    b.split(1, 0.5f, 4, 5);
    b.leaf();
    b.leaf();
    *b.field_of(3, field) = value;
    return b.values;
}

TEST(ForestLookup, TheFaultReportedIsTheFirstTreeThenTheFirstSampleOfOneDescent)
{
    const int dimension = 3;
    const int n = 5000;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct fault_case {
        const char* what;
        const char* field;
        float value;
        bool axis_only;
    } cases[] = {
        {"child out of range", "left_child", 9.0f, false},
        {"NaN child", "right_child", nan, false},
        {"child pointing back up: a cycle", "left_child", 1.0f, false},
        {"row out of range", "feature_index", 3.0f, true},
    };
    for (const kind& k : kinds) {
        for (const auto& c : cases) {
            if (c.axis_only && k.projection)
                continue;
            std::mt19937 rng(5);
            auto x = random_data(rng, dimension, n);
            // Samples 4801 and 4990 (from 1) reach the faulty node of tree 3; in tree 4 a
            // fault that sample 1 meets comes later in tree order.
            // Node 3 sends x1 below 0.5 left: both go the way of the broken field.
            const float side = std::string(c.field) == "right_child" ? 0.7f : 0.2f;
            for (int s : {4800, 4989}) {
                x[static_cast<std::size_t>(s * dimension)] = s == 4800 ? 0.97f : 0.99f;
                x[static_cast<std::size_t>(s * dimension + 1)] = side;
            }
            std::vector<std::vector<float>> trees;
            trees.push_back(random_tree(rng, dimension, k.projection, 5));
            trees.push_back(random_tree(rng, dimension, k.projection, 3));
            trees.push_back(late_fault_tree(dimension, k.projection, c.field, c.value));
            auto early = random_tree(rng, dimension, k.projection, 2);
            tree_builder eb{dimension, k.projection, early};
            *eb.field_of(1, "left_child") = 99.0f;
            *eb.field_of(1, "right_child") = 99.0f;
            trees.push_back(eb.values);
            trees.push_back(random_tree(rng, dimension, k.projection, 4));

            const forest::tree_fault expected = fault_of(k, trees[2], dimension, x, n);
            ASSERT_EQ(expected.sample(), 4801u) << expected.what();
            for (int threads : thread_counts) {
                struct plan {
                    int block;
                    std::size_t part_steps;
                } plans[] = {{1, 0}, {7, 0}, {100, 0}, {1000, 0}, {4800, 0}, {4801, 0}, {n, 0},
                             {n, 1}, {n, 50}, {1000, 7}};
                for (const plan& p : plans) {
                    SCOPED_TRACE(std::string(k.name) + ", " + c.what + ", " +
                                 std::to_string(threads) + " threads, blocks of " +
                                 std::to_string(p.block) + ", parts of " + std::to_string(p.part_steps) +
                                 " steps");
                    std::vector<std::uint32_t> out(trees.size() * n);
                    const auto views = views_of(trees);
                    try {
                        forest::lookup_forest(k.make_walker, views.data(), 5, dimension, x.data(), n,
                                              out.data(), {threads, nullptr}, p.block,
                                              p.part_steps > 0 ? p.part_steps : modules_part_steps(k, dimension));
                        ADD_FAILURE() << "no fault";
                    } catch (const forest::forest_fault& f) {
                        EXPECT_EQ(f.tree(), 2u);
                        EXPECT_EQ(f.fault().kind(), expected.kind());
                        EXPECT_EQ(f.fault().node(), 3u);
                        EXPECT_EQ(f.fault().sample(), 4801u);
                        EXPECT_STREQ(f.what(), expected.what());
                    }
                }
            }
        }
    }
}

TEST(ForestLookup, DataPastTheCacheBlockGoBlockAfterBlockWithTheSameLeavesAndFault)
{
    // 9.6 MB of data: every tree takes a block of them before the next block. The leaves
    // stay those of one descent per tree, and the fault reported stays the first tree's,
    // though tree 4's fault, met by sample 1, comes first block after block.
    const int dimension = 600;
    const int n = 4000;
    static_assert(std::size_t(dimension) * n * sizeof(float) > forest::blocked_data_bytes, "data past the block");
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::mt19937 rng(9);
        auto x = random_data(rng, dimension, n);
        std::vector<std::vector<float>> trees;
        for (int depth : {5, 3, 4})
            trees.push_back(random_tree(rng, dimension, k.projection, depth));
        for (int threads : {1, 3})
            ASSERT_EQ(lookup(k, trees, dimension, x, n, {threads, nullptr}, n), one_by_one(k, trees, dimension, x, n));

        const int late = 3900;
        x[static_cast<std::size_t>(late) * dimension] = 0.97f;
        x[static_cast<std::size_t>(late) * dimension + 1] = 0.2f;
        trees[2] = late_fault_tree(dimension, k.projection, "left_child", 9.0f);
        tree_builder eb{dimension, k.projection, random_tree(rng, dimension, k.projection, 2)};
        *eb.field_of(1, "left_child") = 99.0f;
        *eb.field_of(1, "right_child") = 99.0f;
        trees.push_back(eb.values);
        const forest::tree_fault expected = fault_of(k, trees[2], dimension, x, n);
        ASSERT_EQ(expected.sample(), static_cast<std::size_t>(late + 1)) << expected.what();
        for (int threads : {1, 3}) {
            std::vector<std::uint32_t> out(trees.size() * n);
            const auto views = views_of(trees);
            try {
                forest::lookup_forest(k.make_walker, views.data(), 4, dimension, x.data(), n, out.data(),
                                      {threads, nullptr}, n, modules_part_steps(k, dimension));
                ADD_FAILURE() << "no fault";
            } catch (const forest::forest_fault& f) {
                EXPECT_EQ(f.tree(), 2u);
                EXPECT_STREQ(f.what(), expected.what());
            }
        }
    }
}

std::atomic<int> polls_left{0};
bool interrupt_when_counted_down() { return --polls_left < 0; }

TEST(ForestLookup, AnInterruptStopsTheLookupAndTheNextOneGivesTheSameLeaves)
{
    const int dimension = 4;
    const int n = 3000;
    for (const kind& k : kinds) {
        std::mt19937 rng(9);
        std::vector<std::vector<float>> trees;
        for (int t = 0; t < 6; ++t)
            trees.push_back(random_tree(rng, dimension, k.projection, 6));
        const auto x = random_data(rng, dimension, n);
        const auto expected = one_by_one(k, trees, dimension, x, n);
        for (int threads : thread_counts) {
            // Asked before the first item: nothing runs.
            polls_left = 0;
            EXPECT_THROW(lookup(k, trees, dimension, x, n, {threads, interrupt_when_counted_down}, 100),
                         parallel::interrupted)
                << k.name << ", " << threads << " threads";
            // Asked after three items of the calling thread: with workers beside it they
            // may all be done by then, and the call then ends with every leaf.
            polls_left = 3;
            try {
                const auto out = lookup(k, trees, dimension, x, n, {threads, interrupt_when_counted_down}, 100);
                EXPECT_GT(threads, 1) << "one thread must stop after its third item";
                EXPECT_EQ(out, expected);
            } catch (const parallel::interrupted&) {
            }
            polls_left = 1 << 30;
            EXPECT_EQ(lookup(k, trees, dimension, x, n, {threads, interrupt_when_counted_down}, 100),
                      expected);
        }
    }
}

// A chain: node k splits x0 at a threshold that falls with k, so a sample with x0 below all
// of them passes every split; the leaves hang off to the right.
std::vector<float> chain_tree(int dimension, bool projection, int splits)
{
    tree_builder b{dimension, projection, {}};
    for (int k = 0; k < splits; ++k) {
        const float here = static_cast<float>(2 * k + 1);
        b.split(0, 1.0f - static_cast<float>(k) / static_cast<float>(splits), here + 2, here + 1);
        b.leaf();
    }
    b.leaf();
    return b.values;
}

// A ladder: both children of split k are split k + 1, so every path passes every split
// and reaches the one leaf; its nodes are shared, so the tree's depth is not told by
// walking it as a tree.
std::vector<float> ladder_tree(int dimension, bool projection, int splits)
{
    tree_builder b{dimension, projection, {}};
    for (int k = 1; k <= splits; ++k)
        b.split(0, 0.5f, static_cast<float>(k + 1), static_cast<float>(k + 1));
    b.leaf();
    return b.values;
}

TEST(ForestLookup, AnInterruptIsAnsweredWithinOneItemOfLongPaths)
{
    // One tree, one thread, one item of 4000 samples, each 500 steps long, more than one
    // part's work even for a walker that knows the tree's depth: the calling thread asks
    // between parts of the item, and the second question stops it there, with the last
    // samples not walked.
    const int dimension = 2;
    const int n = 4000;
    struct long_paths {
        const char* name;
        std::vector<float> (*make)(int, bool, int);
        std::uint32_t last_leaf;
    };
    for (const long_paths& shape : {long_paths{"chain", chain_tree, 1001u}, long_paths{"ladder", ladder_tree, 501u}})
        for (const kind& k : kinds) {
            SCOPED_TRACE(std::string(k.name) + ", " + shape.name);
            const std::vector<std::vector<float>> trees{shape.make(dimension, k.projection, 500)};
            std::vector<float> x(static_cast<std::size_t>(dimension) * n, 0.0f);
            const auto expected = one_by_one(k, trees, dimension, x, n);
            ASSERT_EQ(expected[n - 1], shape.last_leaf);
            std::vector<std::uint32_t> out(static_cast<std::size_t>(n), 0xdeadbeefu);
            const auto views = views_of(trees);
            polls_left = 1;
            EXPECT_THROW(forest::lookup_forest(k.make_walker, views.data(), 1, dimension, x.data(), n, out.data(),
                                               {1, interrupt_when_counted_down}, n, modules_part_steps(k, dimension)),
                         parallel::interrupted);
            EXPECT_EQ(out[n - 1], 0xdeadbeefu) << "the item ran to its end";
            polls_left = 1 << 30;
            EXPECT_EQ(lookup(k, trees, dimension, x, n, {1, interrupt_when_counted_down}, n), expected);
        }
}

TEST(ForestLookup, BlocksKeepTheThreadsBusy)
{
    // Trees of 2047 nodes: about 11 splits a sample.
    std::mt19937 rng(3);
    std::vector<std::vector<float>> trees;
    for (int t = 0; t < 100; ++t)
        trees.push_back(random_tree(rng, 4, false, 10));
    const auto views = views_of(trees);
    const forest::descent_cost cost = forest::axis_cost(4);
    auto block = [&](int tree_count, int n, int threads) {
        return forest::lookup_block(views.data(), tree_count, 5, cost, n, threads);
    };
    // Many trees, or one thread: whole trees.
    EXPECT_EQ(block(100, 100000, 8), 100000);
    EXPECT_EQ(block(2, 100000, 1), 100000);
    // Few trees: cut so that every thread has items, but about eight a thread at most.
    for (int tree_count : {1, 2, 3, 5, 12}) {
        for (int threads : {2, 3, 8, 15}) {
            const int n = 100000;
            const int b = block(tree_count, n, threads);
            const long long items = static_cast<long long>(tree_count) * ((n + b - 1) / b);
            EXPECT_GE(items, threads) << tree_count << " trees, " << threads << " threads";
            EXPECT_LE(items, 8 * threads + tree_count)
                << tree_count << " trees, " << threads << " threads";
        }
    }
    EXPECT_EQ(block(0, 100, 8), 1);
    EXPECT_EQ(block(3, 0, 8), 1);
}

} // namespace
