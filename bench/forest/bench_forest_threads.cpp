// The forest lookup over threads, in samples x trees per second (items_per_second), at
// 1, 2, 4 and 8 threads and at every CPU (the argument), without a host: the threaded
// core with an explicit thread count and the entry's choice of blocks.
//   axis:       100 trees grown to depth about 20, 100,000 samples of 32 features;
//   projection: 50 complete trees of depth 10, the same samples;
//   axis_one_tree: one of the axis trees and 1,000,000 samples, where the blocks of
//   samples carry the work; axis_one_tree_block/B times it on one thread in blocks of
//   B samples, to show what a descent call per block costs against one per tree;
//   axis_forest_8_threads_block/B the axis forest on 8 threads in blocks of B.
// The speed-up is items_per_second against that at 1.
#include "forest_lookup.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int dimension = 32;

std::vector<float> make_data(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> data(static_cast<std::size_t>(dimension) * static_cast<std::size_t>(n));
    for (float& v : data)
        v = u(rng);
    return data;
}

const std::vector<float>& f1_data()
{
    static const std::vector<float> d = make_data(100000, 20240611u);
    return d;
}

const std::vector<float>& many_samples()
{
    static const std::vector<float> d = make_data(1000000, 99u);
    return d;
}

// An axis tree grown on 20,000 of the samples: a random feature, split halfway between two
// random members, until depth 20 or a single member.
std::size_t grow(std::vector<float>& nodes, std::mt19937& rng, const std::vector<float>& x,
                 std::vector<int> members, int depth)
{
    const std::size_t at = nodes.size() / 5;
    nodes.insert(nodes.end(), {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    if (depth == 20 || members.size() < 2)
        return at;
    const int f = std::uniform_int_distribution<int>(0, dimension - 1)(rng);
    std::uniform_int_distribution<std::size_t> pick(0, members.size() - 1);
    auto coord = [&](int s) {
        return x[static_cast<std::size_t>(s) * dimension + static_cast<std::size_t>(f)];
    };
    const float cut = (coord(members[pick(rng)]) + coord(members[pick(rng)])) / 2.0f;
    std::vector<int> below, rest;
    for (int s : members)
        (cut > coord(s) ? below : rest).push_back(s);
    if (below.empty() || rest.empty())
        return at;
    members = {};
    const std::size_t l = grow(nodes, rng, x, std::move(below), depth + 1);
    const std::size_t r = grow(nodes, rng, x, std::move(rest), depth + 1);
    float* node = &nodes[at * 5];
    node[0] = 0.0f;
    node[1] = static_cast<float>(f);
    node[2] = cut;
    node[3] = static_cast<float>(l + 1);
    node[4] = static_cast<float>(r + 1);
    return at;
}

const std::vector<std::vector<float>>& axis_forest()
{
    static const auto forest = [] {
        std::mt19937 rng(7u);
        std::uniform_int_distribution<int> sample(0, 99999);
        std::vector<std::vector<float>> f;
        for (int t = 0; t < 100; ++t) {
            std::vector<int> members(20000);
            for (int& m : members)
                m = sample(rng);
            std::vector<float> nodes;
            grow(nodes, rng, f1_data(), std::move(members), 0);
            f.push_back(std::move(nodes));
        }
        return f;
    }();
    return forest;
}

// Complete trees of depth 10 in heap order, random weights, thresholds near the
// projection of the middle of the data cube.
const std::vector<std::vector<float>>& projection_forest()
{
    static const auto forest = [] {
        std::mt19937 rng(11u);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        const std::size_t length = dimension + 5;
        std::vector<std::vector<float>> f;
        for (int t = 0; t < 50; ++t) {
            std::vector<float> nodes(2047 * length, 0.0f);
            for (std::size_t k = 1; k <= 2047; ++k) {
                float* node = &nodes[(k - 1) * length];
                if (k >= 1024) {
                    node[0] = 1.0f;
                    continue;
                }
                node[1] = 1.0f;
                float middle = 0.0f;
                for (std::size_t j = 0; j < dimension; ++j) {
                    node[2 + j] = normal(rng);
                    middle += 0.5f * node[2 + j];
                }
                node[dimension + 2] = middle + 0.3f * normal(rng);
                node[dimension + 3] = static_cast<float>(2 * k);
                node[dimension + 4] = static_cast<float>(2 * k + 1);
            }
            f.push_back(std::move(nodes));
        }
        return f;
    }();
    return forest;
}

void run_lookup(benchmark::State& state, const std::vector<std::vector<float>>& forest,
                const std::vector<float>& x, forest::descent descend, std::size_t record,
                const forest::descent_cost& cost, int threads, int block)
{
    const int n = static_cast<int>(x.size() / dimension);
    std::vector<forest::tree_view> views;
    for (const auto& t : forest)
        views.push_back({t.data(), t.size()});
    const int trees = static_cast<int>(views.size());
    if (block == 0)
        block = forest::lookup_block(views.data(), trees, record, cost, n, threads);
    std::vector<std::uint32_t> leaves(static_cast<std::size_t>(n) * views.size());
    for (auto _ : state) {
        forest::lookup_forest(descend, views.data(), trees, dimension, x.data(), n, leaves.data(),
                              {threads, nullptr}, block);
        benchmark::DoNotOptimize(leaves.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * trees);
    state.counters["block"] = block;
}

void BM_axis_forest_threads(benchmark::State& state)
{
    run_lookup(state, axis_forest(), f1_data(), forest::descend_axis_tree, 5,
               forest::axis_cost(dimension), static_cast<int>(state.range(0)), 0);
}

void BM_projection_forest_threads(benchmark::State& state)
{
    run_lookup(state, projection_forest(), f1_data(), forest::descend_projection_tree,
               dimension + 5, forest::projection_cost(dimension),
               static_cast<int>(state.range(0)), 0);
}

const std::vector<std::vector<float>>& one_axis_tree()
{
    static const std::vector<std::vector<float>> one{axis_forest()[0]};
    return one;
}

void BM_axis_one_tree_threads(benchmark::State& state)
{
    run_lookup(state, one_axis_tree(), many_samples(), forest::descend_axis_tree, 5,
               forest::axis_cost(dimension), static_cast<int>(state.range(0)), 0);
}

void BM_axis_one_tree_block(benchmark::State& state)
{
    state.counters["tree_nodes"] = static_cast<double>(one_axis_tree()[0].size() / 5);
    run_lookup(state, one_axis_tree(), many_samples(), forest::descend_axis_tree, 5,
               forest::axis_cost(dimension), 1, static_cast<int>(state.range(0)));
}

// The axis forest on 8 threads in blocks of B samples (100,000: whole trees, the entry's
// choice), to show that cutting the trees finer does not pay.
void BM_axis_forest_8_threads_block(benchmark::State& state)
{
    run_lookup(state, axis_forest(), f1_data(), forest::descend_axis_tree, 5,
               forest::axis_cost(dimension), 8, static_cast<int>(state.range(0)));
}

// 1, 2, 4, 8 and every CPU.
void thread_counts(benchmark::internal::Benchmark* b)
{
    for (int p : {1, 2, 4, 8})
        b->Arg(p);
    const int cpus = parallel::cpus_available();
    if (cpus != 1 && cpus != 2 && cpus != 4 && cpus != 8)
        b->Arg(cpus);
}

BENCHMARK(BM_axis_forest_threads)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_projection_forest_threads)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_axis_one_tree_threads)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_axis_forest_8_threads_block)->Arg(100000)->Arg(25000)->Arg(5000)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_axis_one_tree_block)->Arg(512)->Arg(2048)->Arg(8192)->Arg(32768)->Arg(1000000)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
