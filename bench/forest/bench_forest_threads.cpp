// SPDX-License-Identifier: BSD-3-Clause
// The forest lookup over threads, in samples x trees per second (items_per_second), at
// 1, 2, 4 and 8 threads and at every CPU (the argument), without a host: the threaded
// core with an explicit thread count and the entry's choice of blocks.
//   axis:       100 trees grown to depth about 20, 100,000 samples of 32 features;
//   projection: 50 complete trees of depth 10, the same samples;
//   axis_one_tree: one of the axis trees and 1,000,000 samples, where the blocks of
//   samples carry the work; axis_one_tree_block/B times it on one thread in blocks of
//   B samples, to show what a descent call per block costs against one per tree;
//   axis_forest_8_threads_block/B the axis forest on 8 threads in blocks of B;
//   axis_chains_parts/P and axis_forest_parts/P: ten chains of 5,001 nodes, and the axis
//   forest, on one thread in parts of the lookup's own length (0) or in one part (2^40).
// The speed-up is items_per_second against that at 1.
#include "bench_forests.h"
#include "forest_lookup.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using bench_forests::dimension;

const std::vector<float>& f1_data()
{
    static const std::vector<float> d = bench_forests::make_data(100000, 20240611u);
    return d;
}

const std::vector<float>& many_samples()
{
    static const std::vector<float> d = bench_forests::make_data(1000000, 99u);
    return d;
}

const std::vector<std::vector<float>>& axis_forest()
{
    static const auto forest = bench_forests::make_axis_forest(f1_data());
    return forest;
}

const std::vector<std::vector<float>>& projection_forest()
{
    static const auto forest = bench_forests::make_projection_forest();
    return forest;
}

void run_lookup(benchmark::State& state, const std::vector<std::vector<float>>& forest,
                const std::vector<float>& x, forest::walker_maker make_walker, std::size_t record,
                const forest::descent_cost& cost, int threads, int block, std::size_t part_steps = 0,
                int rows = bench_forests::dimension)
{
    if (part_steps == 0)
        part_steps = forest::lookup_part_steps(cost);
    const int n = static_cast<int>(x.size() / static_cast<std::size_t>(rows));
    std::vector<forest::tree_view> views;
    for (const auto& t : forest)
        views.push_back({t.data(), t.size()});
    const int trees = static_cast<int>(views.size());
    if (block == 0)
        block = forest::lookup_block(views.data(), trees, record, cost, n, threads);
    std::vector<std::uint32_t> leaves(static_cast<std::size_t>(n) * views.size());
    for (auto _ : state) {
        forest::lookup_forest(make_walker, views.data(), trees, rows, x.data(), n, leaves.data(),
                              {threads, nullptr}, block, part_steps);
        benchmark::DoNotOptimize(leaves.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * trees);
    state.counters["block"] = block;
}

void BM_axis_forest_threads(benchmark::State& state)
{
    run_lookup(state, axis_forest(), f1_data(), forest::axis_tree_walker, 5,
               forest::axis_cost(dimension), static_cast<int>(state.range(0)), 0);
}

void BM_projection_forest_threads(benchmark::State& state)
{
    run_lookup(state, projection_forest(), f1_data(), forest::projection_tree_walker,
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
    run_lookup(state, one_axis_tree(), many_samples(), forest::axis_tree_walker, 5,
               forest::axis_cost(dimension), static_cast<int>(state.range(0)), 0);
}

void BM_axis_one_tree_block(benchmark::State& state)
{
    state.counters["tree_nodes"] = static_cast<double>(one_axis_tree()[0].size() / 5);
    run_lookup(state, one_axis_tree(), many_samples(), forest::axis_tree_walker, 5,
               forest::axis_cost(dimension), 1, static_cast<int>(state.range(0)));
}

// The axis forest on 8 threads in blocks of B samples (100,000: whole trees, the entry's
// choice), to show that cutting the trees finer does not pay.
void BM_axis_forest_8_threads_block(benchmark::State& state)
{
    run_lookup(state, axis_forest(), f1_data(), forest::axis_tree_walker, 5,
               forest::axis_cost(dimension), 8, static_cast<int>(state.range(0)));
}

// Ten chains of 5,001 nodes over 2 features (module_call.m's chain_tree): split k tests
// feature k mod 2 against 1 - k/2500, below it going on, else to its leaf; 20,000 samples,
// paths of about 830 splits.
const std::vector<std::vector<float>>& chains()
{
    static const auto forest = [] {
        const int splits = 2500;
        std::vector<float> chain(static_cast<std::size_t>(2 * splits + 1) * 5, 0.0f);
        for (int k = 1; k <= splits; ++k) {
            float* split = &chain[static_cast<std::size_t>(2 * k - 2) * 5];
            split[1] = static_cast<float>(k % 2);
            split[2] = 1.0f - static_cast<float>(k) / splits;
            split[3] = static_cast<float>(2 * k + 1);
            split[4] = static_cast<float>(2 * k);
            chain[static_cast<std::size_t>(2 * k - 1) * 5] = 1.0f;
        }
        chain[static_cast<std::size_t>(2 * splits) * 5] = 1.0f;
        return std::vector<std::vector<float>>(10, chain);
    }();
    return forest;
}

const std::vector<float>& chain_data()
{
    static const std::vector<float> d = [] {
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<float> x(2 * 20000);
        for (float& v : x)
            v = u(rng);
        return x;
    }();
    return d;
}

// The chains on one thread, in parts of the lookup's own length (0) or of P node steps
// (2^40: the whole tree in one part), to show what the parts cost.
void BM_axis_chains_parts(benchmark::State& state)
{
    run_lookup(state, chains(), chain_data(), forest::axis_tree_walker, 5, forest::axis_cost(2), 1, 0,
               static_cast<std::size_t>(state.range(0)), 2);
}

// The axis forest on one thread, in parts as the chains above: what asking for an
// interrupt between parts costs F1.
void BM_axis_forest_parts(benchmark::State& state)
{
    run_lookup(state, axis_forest(), f1_data(), forest::axis_tree_walker, 5, forest::axis_cost(dimension), 1, 0,
               static_cast<std::size_t>(state.range(0)));
}

// Complete dense projection trees of D features (the first argument) over 100,000 samples
// on one thread, in parts as the chains above (the second): whether the parts leave the
// walk by nodes enough samples at each node.
void BM_projection_dense_parts(benchmark::State& state)
{
    const int d = static_cast<int>(state.range(0));
    const std::vector<float> x = bench_forests::make_data(100000, 20240611u, d);
    const auto forest = bench_forests::make_projection_forest(0.0f, static_cast<std::size_t>(d));
    run_lookup(state, forest, x, forest::projection_tree_walker, static_cast<std::size_t>(d) + 5,
               forest::projection_cost(d), 1, 0, static_cast<std::size_t>(state.range(1)), d);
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
BENCHMARK(BM_axis_chains_parts)->Arg(0)->Arg(std::int64_t(1) << 40)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_axis_forest_parts)->Arg(0)->Arg(std::int64_t(1) << 40)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_projection_dense_parts)->ArgsProduct({{16, 32, 48, 64, 96, 128}, {0, std::int64_t(1) << 40}})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_axis_one_tree_block)->Arg(512)->Arg(2048)->Arg(8192)->Arg(32768)->Arg(1000000)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
