// SPDX-License-Identifier: BSD-3-Clause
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
