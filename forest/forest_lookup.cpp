// SPDX-License-Identifier: BSD-3-Clause
#include "forest_lookup.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace forest {
namespace {

std::size_t node_count(const tree_view& tree, std::size_t record_length)
{
    return record_length > 0 ? tree.length / record_length : 0;
}

// Blocks per tree tried when the trees are fewer than the threads can use: up to about
// this many items a thread, handed out one at a time.
constexpr long long items_per_thread = 8;

} // namespace

namespace {
// log2(x) for x >= 1, as its whole part and a straight line to the next power of two:
// within 0.09 of it, and no call into the maths library, which for the hundreds of trees
// of a small call cost a tenth of its walk.
double rough_log2(std::uint64_t x)
{
    const int whole = 63 - __builtin_clzll(x);
    const double power = static_cast<double>(std::uint64_t{1} << whole);
    return whole + (static_cast<double>(x) - power) / power;
}
} // namespace

double path_cost(const tree_view& tree, std::size_t record_length, const descent_cost& cost)
{
    const std::uint64_t nodes = node_count(tree, record_length);
    return cost.visit * std::max(1.0, rough_log2(nodes + 1));
}

double lookup_work(const tree_view* trees, int tree_count, std::size_t record_length,
                   const descent_cost& cost, int n)
{
    double per_sample = 0.0;
    for (int t = 0; t < tree_count; ++t)
        per_sample += path_cost(trees[t], record_length, cost);
    return n > 0 ? per_sample * static_cast<double>(n) : 0.0;
}

int lookup_block(const tree_view* trees, int tree_count, std::size_t record_length,
                 const descent_cost& cost, int n, int threads)
{
    if (n <= 0 || tree_count <= 0)
        return 1;
    if (threads <= 1)
        return n; // one block a tree
    double per_sample = 0.0, tree_read = 0.0;
    for (int t = 0; t < tree_count; ++t) {
        const double path = path_cost(trees[t], record_length, cost);
        per_sample += path / tree_count;
        tree_read = std::max(tree_read, cost.node_read *
                                            static_cast<double>(node_count(trees[t], record_length)));
    }
    const long long samples = n;
    const long long p = std::max(threads, 1);
    const long long trees_held = tree_count;
    long long blocks = 1;
    if (p > 1 && trees_held < items_per_thread * p) {
        // The time of the call when every tree is cut into b blocks, as items handed out
        // one at a time bound it: the share of each thread, plus one item that may be
        // left over for one of them at the end.
        auto wall = [&](long long b) {
            const double length = std::ceil(static_cast<double>(samples) / static_cast<double>(b));
            const double walk = length * per_sample;
            const double item = walk + std::min(tree_read, cost.checked * walk);
            return static_cast<double>(trees_held * b) * item / static_cast<double>(p) + item;
        };
        const long long most = std::min(samples, (items_per_thread * p + trees_held - 1) / trees_held);
        double best = wall(1);
        for (long long b = 2; b <= most; ++b) {
            const double w = wall(b);
            if (w < best) {
                best = w;
                blocks = b;
            }
        }
    }
    blocks = std::min(blocks, samples);
    return static_cast<int>((samples + blocks - 1) / blocks);
}

std::size_t lookup_part_steps(const descent_cost& cost)
{
    const double steps = lookup_part_bound / std::max(cost.visit, 1e-3);
    return static_cast<std::size_t>(std::max(steps, 1.0));
}

namespace {

// The `count` samples from `data` through one tree's walker, in the parts that
// lookup_forest describes, asking `at` between two parts.
void walk_in_parts(const tree_walker& walker, std::uint32_t* out, const float* data, std::size_t d,
                   int count, std::size_t part_steps, const parallel::checkpoint& at)
{
    const std::size_t samples = static_cast<std::size_t>(count);
    std::size_t length = std::max<std::size_t>(part_steps / std::max<std::size_t>(walker.longest_path(), 1), 1);
    std::size_t done = 0;
    for (;;) {
        const std::size_t take = std::min(length, samples - done);
        std::size_t steps;
        try {
            steps = walker.walk(out + done, data + done * d, static_cast<int>(take));
        } catch (const tree_fault& fault) {
            throw fault.shifted(done);
        }
        done += take;
        if (done == samples)
            return;
        at.check();
        const std::size_t per_sample = std::max<std::size_t>(steps / take, 1);
        length = std::min(std::max<std::size_t>(part_steps / per_sample, 1), 4 * take);
    }
}

} // namespace

void lookup_forest(walker_maker make_walker, const tree_view* trees, int tree_count, int dimension,
                   const float* data, int n, std::uint32_t* out, const parallel::options& opt,
                   int block, std::size_t part_steps)
{
    if (tree_count <= 0 || n <= 0)
        return;
    const std::size_t samples = static_cast<std::size_t>(n);
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    std::size_t length = static_cast<std::size_t>(std::max(block, 1));
    // Data larger than a cache are read again from memory by every tree: then every tree
    // takes a block of them before the next block, in blocks of about this many bytes.
    const bool across_trees = tree_count > 1 && samples * d * sizeof(float) > blocked_data_bytes;
    if (across_trees) {
        // Each tree is read again for each block: a block holds twice the mean tree's bytes
        // at least, up to largest_data_block.
        std::size_t values = 0;
        for (int t = 0; t < tree_count; ++t)
            values += trees[t].length;
        const std::size_t tree_bytes = values / static_cast<std::size_t>(tree_count) * sizeof(float);
        const std::size_t block_bytes =
            std::min(std::max(blocked_data_bytes, 2 * tree_bytes), largest_data_block);
        length = std::min(length, std::max<std::size_t>(block_bytes / (d * sizeof(float)), 1));
    }
    const std::size_t blocks = (samples + length - 1) / length;
    const std::size_t trees_held = static_cast<std::size_t>(tree_count);
    const std::size_t items = trees_held * blocks;

    // A tree's walker (its working copy) is made once for the call, by the first item of
    // the tree that runs, shared by the tree's items on every thread, and freed by the last
    // to end: with the items tree after tree, only the trees in progress hold one. A tree
    // of one block has one item, which makes its walker for itself: a call of a few
    // samples then takes no lock a tree.
    struct shared_walker {
        std::mutex making;
        std::unique_ptr<tree_walker> walker; // made under `making`
        std::atomic<std::size_t> items_left;
    };
    std::unique_ptr<shared_walker[]> walkers;
    auto fresh_walkers = [&] {
        if (blocks == 1)
            return;
        walkers.reset(new shared_walker[trees_held]);
        for (std::size_t t = 0; t < trees_held; ++t)
            walkers[t].items_left.store(blocks);
    };
    fresh_walkers();
    auto descend_item = [&](std::size_t t, std::size_t b, const parallel::checkpoint& at) {
        const std::size_t first = b * length;
        const int count = static_cast<int>(std::min(length, samples - first));
        auto walk = [&](const tree_walker& walker) {
            try {
                walk_in_parts(walker, out + t * samples + first, data + first * d, d, count,
                              part_steps, at);
            } catch (const tree_fault& fault) {
                throw forest_fault(t, fault.shifted(first));
            }
        };
        if (blocks == 1) {
            walk(*make_walker(trees[t].nodes, trees[t].length, dimension, n));
            return;
        }
        shared_walker& shared = walkers[t];
        const tree_walker* walker;
        {
            std::lock_guard<std::mutex> hold(shared.making);
            if (!shared.walker)
                shared.walker = make_walker(trees[t].nodes, trees[t].length, dimension, n);
            walker = shared.walker.get();
        }
        walk(*walker);
        if (shared.items_left.fetch_sub(1) == 1)
            shared.walker.reset();
    };
    auto tree_after_tree = [&](std::size_t item, int, const parallel::checkpoint& at) {
        descend_item(item / blocks, item % blocks, at);
    };
    if (!across_trees) {
        parallel::run(items, opt, tree_after_tree);
        return;
    }
    try {
        parallel::run(items, opt, [&](std::size_t item, int, const parallel::checkpoint& at) {
            descend_item(item % trees_held, item / trees_held, at);
        });
    } catch (const forest_fault&) {
        // Block after block, the first fault met may be a later tree's: the lookup again
        // tree after tree raises the one of the order above (the same leaves written again).
        fresh_walkers();
        parallel::run(items, opt, tree_after_tree);
    }
}

} // namespace forest
