// SPDX-License-Identifier: BSD-3-Clause
// Leaf lookup throughput, in samples x trees per second (items_per_second):
//   axis:       100 trees grown to depth about 20, 100,000 samples of 32 features, on the
//               paired copy and on the copy of 16-byte records (unpaired);
//   projection: 50 complete trees of depth 10, the same samples; and the same trees with
//   three weights in four set to zero (projection_sparse_forest).
// Each descent is also timed against a copy without the malformed-tree checks that keeps
// the same samples in flight, to show what the checks cost, and against a copy that walks
// one sample after another without checks, to show what the grouping gains. Both copies
// are kept here only; the grouped one forms its projections with the descent's own
// plain-level projector.
#include "bench_forests.h"
#include "descend.h"
#include "projectors.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>


namespace {

using bench_forests::dimension;
constexpr int samples = 100000;

const std::vector<float>& data()
{
    static const std::vector<float> d = bench_forests::make_data(samples, 20240611u);
    return d;
}

const std::vector<std::vector<float>>& axis_forest()
{
    static const auto f = bench_forests::make_axis_forest(data());
    return f;
}

const std::vector<std::vector<float>>& projection_forest()
{
    static const auto f = bench_forests::make_projection_forest();
    return f;
}

const std::vector<std::vector<float>>& sparse_projection_forest()
{
    static const auto f = bench_forests::make_projection_forest(0.75f);
    return f;
}

// The descents one sample after another without any check: the lookup as it would be on
// trusted trees without the grouping.
void plain_unchecked_axis(std::uint32_t* out, const float* nodes, std::size_t, int d, const float* x,
                    int n)
{
    for (int s = 0; s < n; ++s) {
        const float* v = x + static_cast<std::size_t>(s) * static_cast<std::size_t>(d);
        std::size_t p = 0;
        while (nodes[p * 5] != 1.0f) {
            const float* node = nodes + p * 5;
            float c = node[2] > v[static_cast<int>(node[1])] ? node[3] : node[4];
            p = static_cast<std::size_t>(static_cast<int>(c) - 1);
        }
        out[s] = static_cast<std::uint32_t>(p + 1);
    }
}

void plain_unchecked_projection(std::uint32_t* out, const float* nodes, std::size_t, int d,
                          const float* x, int n)
{
    const std::size_t dd = static_cast<std::size_t>(d);
    const std::size_t length = dd + 5;
    for (int s = 0; s < n; ++s) {
        const float* v = x + static_cast<std::size_t>(s) * dd;
        std::size_t p = 0;
        while (nodes[p * length] != 1.0f) {
            const float* node = nodes + p * length;
            float c = node[dd + 3];
            if (node[1] == 1.0f) {
                float y = 0.0f;
                for (std::size_t j = 0; j < dd; ++j)
                    y = y + node[2 + j] * v[j];
                if (!(node[dd + 2] > y))
                    c = node[dd + 4];
            }
            p = static_cast<std::size_t>(static_cast<int>(c) - 1);
        }
        out[s] = static_cast<std::uint32_t>(p + 1);
    }
}

// The grouped descents without any check: eight samples in flight, a lane taking the next
// sample when its own reaches a leaf, the last ones finished alone.
constexpr int group = forest::plain_group;

void unchecked_axis(std::uint32_t* out, const float* nodes, std::size_t tree_length, int d,
                    const float* x, int n)
{
    if (n < group) {
        plain_unchecked_axis(out, nodes, tree_length, d, x, n);
        return;
    }
    const std::size_t dd = static_cast<std::size_t>(d);
    int sample[group];
    std::size_t position[group];
    for (int i = 0; i < group; ++i) {
        sample[i] = i;
        position[i] = 0;
    }
    int next = group;
    for (;;) {
        for (int i = 0; i < group; ++i) {
            const float* node = nodes + position[i] * 5;
            if (node[0] == 1.0f) {
                out[sample[i]] = static_cast<std::uint32_t>(position[i] + 1);
                if (next == n) {
                    for (int k = 0; k < group; ++k)
                        if (k != i)
                            plain_unchecked_axis(out + sample[k], nodes, tree_length, d,
                                                 x + static_cast<std::size_t>(sample[k]) * dd, 1);
                    return;
                }
                sample[i] = next++;
                position[i] = 0;
                continue;
            }
            const float v = x[static_cast<std::size_t>(sample[i]) * dd +
                              static_cast<std::size_t>(static_cast<int>(node[1]))];
            const float c = node[node[2] > v ? 3 : 4];
            position[i] = static_cast<std::size_t>(static_cast<int>(c) - 1);
        }
    }
}

void unchecked_projection(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                          int d, const float* x, int n)
{
    if (n < group) {
        plain_unchecked_projection(out, nodes, tree_length, d, x, n);
        return;
    }
    const std::size_t dd = static_cast<std::size_t>(d);
    const std::size_t length = dd + 5;
    int sample[group];
    std::size_t position[group];
    for (int i = 0; i < group; ++i) {
        sample[i] = i;
        position[i] = 0;
    }
    int next = group;
    for (;;) {
        for (int i = 0; i < group; ++i) {
            for (;;) {
                const float* node = nodes + position[i] * length;
                if (node[0] == 1.0f) {
                    out[sample[i]] = static_cast<std::uint32_t>(position[i] + 1);
                    if (next == n) {
                        for (int k = 0; k < group; ++k)
                            if (k != i)
                                plain_unchecked_projection(
                                    out + sample[k], nodes, tree_length, d,
                                    x + static_cast<std::size_t>(sample[k]) * dd, 1);
                        return;
                    }
                    sample[i] = next++;
                    position[i] = 0;
                    continue;
                }
                if (node[1] == 1.0f)
                    break;
                position[i] = static_cast<std::size_t>(static_cast<int>(node[dd + 3]) - 1);
            }
        }
        const float* w[group];
        const float* v[group];
        float y[group];
        for (int i = 0; i < group; ++i) {
            w[i] = nodes + position[i] * length + 2;
            v[i] = x + static_cast<std::size_t>(sample[i]) * dd;
        }
        forest::project_plain(y, w, v, dd);
        for (int i = 0; i < group; ++i) {
            const float* node = nodes + position[i] * length;
            const float c = node[node[dd + 2] > y[i] ? dd + 3 : dd + 4];
            position[i] = static_cast<std::size_t>(static_cast<int>(c) - 1);
        }
    }
}

using descent = void (*)(std::uint32_t*, const float*, std::size_t, int, const float*, int);

void run_forest(benchmark::State& state, const std::vector<std::vector<float>>& forest,
                descent descend)
{
    const std::vector<float>& x = data();
    std::vector<std::uint32_t> leaves(static_cast<std::size_t>(samples) * forest.size());
    for (auto _ : state) {
        for (std::size_t t = 0; t < forest.size(); ++t)
            descend(leaves.data() + t * samples, forest[t].data(), forest[t].size(), dimension,
                    x.data(), samples);
        benchmark::DoNotOptimize(leaves.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples) *
                            static_cast<std::int64_t>(forest.size()));
}

void axis_path_length(benchmark::State& state)
{
    // Mean number of internal nodes a sample passes, to show the depth of the forest.
    double steps = 0;
    const std::vector<float>& x = data();
    for (const auto& tree : axis_forest())
        for (int s = 0; s < samples; s += 10) {
            std::size_t p = 0;
            while (tree[p * 5] != 1.0f) {
                const float* node = &tree[p * 5];
                float c = node[2] > x[static_cast<std::size_t>(s) * dimension +
                                      static_cast<std::size_t>(node[1])]
                              ? node[3]
                              : node[4];
                p = static_cast<std::size_t>(c) - 1;
                ++steps;
            }
        }
    state.counters["mean_depth"] = steps / (static_cast<double>(axis_forest().size()) * (samples / 10));
}

void BM_axis_forest(benchmark::State& state)
{
    axis_path_length(state);
    run_forest(state, axis_forest(), forest::descend_axis_tree);
}
void BM_axis_forest_unpaired(benchmark::State& state)
{
    run_forest(state, axis_forest(), forest::descend_axis_tree_unpaired);
}
void BM_axis_forest_unchecked(benchmark::State& state)
{
    run_forest(state, axis_forest(), unchecked_axis);
}
void BM_axis_forest_plain_unchecked(benchmark::State& state)
{
    run_forest(state, axis_forest(), plain_unchecked_axis);
}
void BM_projection_forest(benchmark::State& state)
{
    run_forest(state, projection_forest(), forest::descend_projection_tree);
}
void BM_projection_sparse_forest(benchmark::State& state)
{
    run_forest(state, sparse_projection_forest(), forest::descend_projection_tree);
}
void BM_projection_forest_unchecked(benchmark::State& state)
{
    run_forest(state, projection_forest(), unchecked_projection);
}
void BM_projection_forest_plain_unchecked(benchmark::State& state)
{
    run_forest(state, projection_forest(), plain_unchecked_projection);
}

// The same forests with a malformed node appended to every tree, which no sample reaches
// (a child number past the last node): the trees fail the fast walk's check and take the
// checked walk.
std::vector<std::vector<float>> with_unreached_fault(std::vector<std::vector<float>> forest, std::size_t length)
{
    for (auto& tree : forest) {
        std::vector<float> node(length, 0.0f);
        node[length - 1] = static_cast<float>(tree.size() / length + 5);
        tree.insert(tree.end(), node.begin(), node.end());
    }
    return forest;
}
void BM_axis_forest_failing_check(benchmark::State& state)
{
    static const auto f = with_unreached_fault(axis_forest(), 5);
    run_forest(state, f, forest::descend_axis_tree);
}
void BM_projection_forest_failing_check(benchmark::State& state)
{
    static const auto f = with_unreached_fault(projection_forest(), dimension + 5);
    run_forest(state, f, forest::descend_projection_tree);
}

// Small calls: the first state.range(0) samples through every tree of the forest, where
// what a call does before its walk counts most.
void run_small(benchmark::State& state, const std::vector<std::vector<float>>& forest, descent descend)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<std::uint32_t> leaves(static_cast<std::size_t>(n));
    for (auto _ : state) {
        for (const auto& tree : forest)
            descend(leaves.data(), tree.data(), tree.size(), dimension, data().data(), n);
        benchmark::DoNotOptimize(leaves.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * static_cast<std::int64_t>(forest.size()));
}
void BM_axis_small_calls(benchmark::State& state) { run_small(state, axis_forest(), forest::descend_axis_tree); }
void BM_projection_small_calls(benchmark::State& state)
{
    run_small(state, projection_forest(), forest::descend_projection_tree);
}

// The walks of projection trees side by side on 100,000 N(0,1) samples: at AVX2 the lanes,
// and at every level the walk over nonzero weights. "complete" is 50
// complete trees of depth 10, "unbalanced" 50 trees grown to at most depth 24 whose splits
// send most samples to one side; in both, `zeros` percent of the weights are zero (75 if
// not given).
struct walk_shape {
    int d;
    bool unbalanced;
    int zeros;
};

std::vector<float> normal_data(int d)
{
    std::mt19937 rng(20241221u + static_cast<unsigned>(d));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(d) * samples);
    for (float& v : x)
        v = normal(rng);
    return x;
}

std::vector<std::vector<float>> shaped_forest(walk_shape shape)
{
    std::mt19937 rng(31u + static_cast<unsigned>(shape.d));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> share(0.0f, 1.0f);
    const std::size_t d = static_cast<std::size_t>(shape.d), length = d + 5;
    std::vector<std::vector<float>> forest;
    for (int t = 0; t < 50; ++t) {
        std::vector<float> nodes;
        // Returns the 1-based number of the node made.
        auto grow = [&](auto&& self, int depth) -> std::size_t {
            const std::size_t at = nodes.size() / length;
            nodes.resize(nodes.size() + length, 0.0f);
            const bool leaf = shape.unbalanced ? depth == 24 || (depth > 2 && share(rng) < 0.15f) || at > 4000
                                               : depth == 10;
            if (leaf) {
                nodes[at * length] = 1.0f;
                return at + 1;
            }
            std::vector<float> r(length, 0.0f);
            r[1] = 1.0f;
            float norm = 0.0f;
            for (std::size_t j = 0; j < d; ++j) {
                const float w = share(rng) < static_cast<float>(shape.zeros) / 100.0f ? 0.0f : normal(rng);
                r[2 + j] = w;
                norm += w * w;
            }
            // Unbalanced: the threshold a standard deviation or so off the middle.
            const float off = shape.unbalanced ? (share(rng) < 0.5f ? -1.0f : 1.0f) : 0.0f;
            r[d + 2] = (off + 0.3f * normal(rng)) * std::sqrt(norm);
            const std::size_t left = self(self, depth + 1);
            const std::size_t right = self(self, depth + 1);
            r[d + 3] = static_cast<float>(left);
            r[d + 4] = static_cast<float>(right);
            std::copy(r.begin(), r.end(), nodes.begin() + static_cast<std::ptrdiff_t>(at * length));
            return at + 1;
        };
        grow(grow, 0);
        forest.push_back(std::move(nodes));
    }
    return forest;
}

enum class walk { lanes, nonzero, by_shape, level_lanes, level_by_nodes };

template <walk kind>
void BM_projection_walk(benchmark::State& state)
{
    const walk_shape shape{static_cast<int>(state.range(0)), state.range(1) != 0,
                           state.range(2) >= 0 ? static_cast<int>(state.range(2)) : 75};
    if (kind == walk::lanes && simd::supported() < simd::level::avx2) {
        state.SkipWithError("no AVX2");
        return;
    }
    const std::vector<float> x = normal_data(shape.d);
    const auto forest = shaped_forest(shape);
    std::vector<std::uint32_t> leaves(samples);
    for (auto _ : state) {
        for (const auto& tree : forest) {
            if (kind == walk::level_lanes)
                forest::descend_projection_tree_lanes_at(simd::active(), leaves.data(), tree.data(), tree.size(),
                                                         shape.d, x.data(), samples);
            else if (kind == walk::level_by_nodes)
                forest::descend_projection_tree_by_nodes_at(simd::active(), leaves.data(), tree.data(), tree.size(),
                                                            shape.d, x.data(), samples);
            else if (kind == walk::by_shape)
                forest::descend_projection_tree(leaves.data(), tree.data(), tree.size(), shape.d, x.data(), samples);
            else if (kind == walk::nonzero)
                forest::descend_projection_tree_nonzero(leaves.data(), tree.data(), tree.size(), shape.d, x.data(),
                                                        samples);
            else
                forest::descend_projection_tree_lanes_at(simd::level::avx2, leaves.data(), tree.data(),
                                                         tree.size(), shape.d, x.data(), samples);
        }
        benchmark::DoNotOptimize(leaves.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples) *
                            static_cast<std::int64_t>(forest.size()));
}
void BM_projection_avx2_lanes(benchmark::State& state) { BM_projection_walk<walk::lanes>(state); }
void BM_projection_nonzero(benchmark::State& state) { BM_projection_walk<walk::nonzero>(state); }
void BM_projection_dense(benchmark::State& state) { BM_projection_walk<walk::by_shape>(state); }
void BM_projection_dense_lanes(benchmark::State& state) { BM_projection_walk<walk::level_lanes>(state); }
void BM_projection_dense_by_nodes(benchmark::State& state) { BM_projection_walk<walk::level_by_nodes>(state); }

// The rows kernel of the walk by nodes alone (forest::project_rows_by_nodes), the ceiling of
// that walk: groups of sixteen samples drawn from a pool of rows that stays in the nearest
// cache (64 rows) or fills about 1 MiB at D = 64 (4,096 rows, as a block of the lookup),
// projected onto one node, or onto a node and its two children as a split that projects
// ahead does. "group" is the time of one group: sixteen samples, every feature.
void BM_projection_rows_kernel(benchmark::State& state)
{
    const std::size_t d = static_cast<std::size_t>(state.range(0));
    const int sums = static_cast<int>(state.range(1)), pool = static_cast<int>(state.range(2));
    const int groups = 1024;
    std::mt19937 rng(5u);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> data(d * static_cast<std::size_t>(pool)), weights(3 * d);
    for (float& v : data)
        v = normal(rng);
    for (float& v : weights)
        v = normal(rng);
    std::vector<std::int32_t> at(16 * static_cast<std::size_t>(groups));
    for (std::int32_t& a : at)
        a = static_cast<std::int32_t>(rng() % static_cast<unsigned>(pool) * d);
    const float* const w[3] = {weights.data(), weights.data() + d, weights.data() + 2 * d};
    std::vector<float> total(48, 0.0f);
    for (auto _ : state) {
        if (!forest::project_rows_by_nodes(total.data(), w, sums, data.data(), at.data(), groups, d)) {
            state.SkipWithError("no AVX-512 on this machine");
            break;
        }
        benchmark::DoNotOptimize(total.data());
    }
    state.counters["group"] = benchmark::Counter(static_cast<double>(groups),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(BM_axis_forest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_axis_forest_unpaired)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_axis_forest_failing_check)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_projection_forest_failing_check)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_axis_small_calls)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_projection_small_calls)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_axis_forest_unchecked)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_axis_forest_plain_unchecked)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_projection_forest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_projection_sparse_forest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_projection_forest_unchecked)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_projection_forest_plain_unchecked)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Arguments: D, unbalanced, percent of zero weights (-1: 75).
void walk_shapes(benchmark::internal::Benchmark* b)
{
    for (int d : {2, 4, 6, 8, 12, 16, 24, 32, 128})
        b->Args({d, 0, -1});
    b->Args({8, 1, -1})->Args({32, 1, -1});
    for (int d : {4, 8, 16, 32, 64, 128})
        for (int zeros : {0, 50, 60, 67, 90, 95})
            b->Args({d, 0, zeros});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_projection_avx2_lanes)->Apply(walk_shapes);
BENCHMARK(BM_projection_nonzero)->Apply(walk_shapes);
// Dense complete trees at every width from 16 to 128 features, by the walk the module
// chooses for them (run under TOOLBOX_SIMD=avx2 for the AVX2 level).
void dense_shapes(benchmark::internal::Benchmark* b)
{
    for (int d = 16; d <= 128; d += 8)
        b->Args({d, 0, 0});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_projection_dense)->Apply(dense_shapes);
BENCHMARK(BM_projection_dense_lanes)->Apply(dense_shapes);
BENCHMARK(BM_projection_dense_by_nodes)->Apply(dense_shapes);
BENCHMARK(BM_projection_rows_kernel)->ArgsProduct({{16, 24, 32, 48, 64, 96, 128}, {1, 3}, {64, 4096}})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
