#include "forest_lookup.h"

#include <algorithm>
#include <cmath>

namespace forest {
namespace {

std::size_t node_count(const tree_view& tree, std::size_t record_length)
{
    return record_length > 0 ? tree.length / record_length : 0;
}

// The shortest block worth its own descent call: the axis descent first reads the whole
// tree (when the block has at least a quarter as many samples as the tree has nodes),
// about a nanosecond a node, so a block of K / 8 samples spends at most about a tenth of
// its time on that read.
constexpr std::size_t nodes_per_block_sample = 8;

// Items per thread wanted when the trees alone are too few: handed out one at a time,
// the last round leaves a thread idle for at most about a quarter of its share.
constexpr long long items_per_thread = 4;

} // namespace

double path_cost(const tree_view& tree, std::size_t record_length, double visit_cost)
{
    const double nodes = static_cast<double>(node_count(tree, record_length));
    return visit_cost * std::max(1.0, std::log2(nodes + 1.0));
}

double lookup_work(const tree_view* trees, int tree_count, std::size_t record_length,
                   double visit_cost, int n)
{
    double per_sample = 0.0;
    for (int t = 0; t < tree_count; ++t)
        per_sample += path_cost(trees[t], record_length, visit_cost);
    return n > 0 ? per_sample * static_cast<double>(n) : 0.0;
}

int lookup_block(const tree_view* trees, int tree_count, std::size_t record_length,
                 double visit_cost, int n, int threads)
{
    if (n <= 0 || tree_count <= 0)
        return 1;
    double costliest = 0.0;
    std::size_t most_nodes = 1;
    for (int t = 0; t < tree_count; ++t) {
        costliest = std::max(costliest, path_cost(trees[t], record_length, visit_cost));
        most_nodes = std::max(most_nodes, node_count(trees[t], record_length));
    }
    const long long samples = n;
    long long blocks = 1;
    if (threads > 1 && tree_count < items_per_thread * threads) {
        const long long wanted = (items_per_thread * threads + tree_count - 1) / tree_count;
        const long long shortest = static_cast<long long>(
            std::max<std::size_t>(1, most_nodes / nodes_per_block_sample));
        blocks = std::max(1LL, std::min(wanted, samples / shortest));
    }
    // The interrupt bound comes before the rest: with one thread too, the calling thread
    // asks between items.
    const double bound = std::ceil(static_cast<double>(samples) * costliest / lookup_item_bound);
    if (bound > static_cast<double>(blocks))
        blocks = bound < static_cast<double>(samples) ? static_cast<long long>(bound) : samples;
    blocks = std::min(blocks, samples);
    return static_cast<int>((samples + blocks - 1) / blocks);
}

void lookup_forest(descent descend, const tree_view* trees, int tree_count, int dimension,
                   const float* data, int n, std::uint32_t* out, const parallel::options& opt,
                   int block)
{
    if (tree_count <= 0 || n <= 0)
        return;
    const std::size_t samples = static_cast<std::size_t>(n);
    const std::size_t length = static_cast<std::size_t>(std::max(block, 1));
    const std::size_t blocks = (samples + length - 1) / length;
    const std::size_t d = dimension > 0 ? static_cast<std::size_t>(dimension) : 0;
    const std::size_t items = static_cast<std::size_t>(tree_count) * blocks;

    parallel::run(items, opt, [&](std::size_t item, int) {
        const std::size_t t = item / blocks;
        const std::size_t first = (item % blocks) * length;
        const int count = static_cast<int>(std::min(length, samples - first));
        try {
            descend(out + t * samples + first, trees[t].nodes, trees[t].length, dimension,
                    data + first * d, count);
        } catch (const tree_fault& fault) {
            throw forest_fault(t, fault.shifted(first));
        }
    });
}

} // namespace forest
