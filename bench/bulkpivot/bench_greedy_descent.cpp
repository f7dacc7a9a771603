// SPDX-License-Identifier: BSD-3-Clause
// Greedy descent on a typical sparse-coding batch: K = 256 atoms of a 64-dimensional
// unit-norm dictionary, N = 1000 signals of 5 atoms each, max_iter 1000, l1 0.05,
// ridge 0.005. The "column" counter is the time per column of the batch.
// greedy_descent_threads/P: the same kind of batch with N = 20,000 on P threads (1, 2, 4,
// 8 and every CPU), the columns in the chunks the entry would use; the speed-up is
// items_per_second (columns) against that at 1.
#include "greedy_descent.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "parallel.h"

namespace {

struct batch {
    int K = 256;
    int N = 1000;
    std::vector<float> rhs;
    std::vector<float> gram;
    std::vector<float> diag;
};

// Dictionary, Gram matrix and the correlations D'x are formed in double and rounded once.
batch make_batch(unsigned seed, int columns = 1000)
{
    constexpr std::size_t dim = 64;
    batch b;
    b.N = columns;
    const auto K = static_cast<std::size_t>(b.K);
    const auto N = static_cast<std::size_t>(b.N);
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;

    std::vector<double> dict(dim * K);
    for (std::size_t k = 0; k < K; ++k) {
        double norm = 0;
        for (std::size_t i = 0; i < dim; ++i) {
            dict[i + k * dim] = normal(rng);
            norm += dict[i + k * dim] * dict[i + k * dim];
        }
        norm = std::sqrt(norm);
        for (std::size_t i = 0; i < dim; ++i)
            dict[i + k * dim] /= norm;
    }

    b.gram.resize(K * K);
    for (std::size_t o = 0; o < K; ++o)
        for (std::size_t k = 0; k < K; ++k) {
            double dot = 0;
            for (std::size_t i = 0; i < dim; ++i)
                dot += dict[i + k * dim] * dict[i + o * dim];
            b.gram[k + o * K] = static_cast<float>(dot);
        }
    for (std::size_t k = 0; k < K; ++k)
        b.diag.push_back(b.gram[k + k * K]);

    std::uniform_int_distribution<std::size_t> atom(0, K - 1);
    b.rhs.resize(K * N);
    std::vector<double> signal(dim);
    for (std::size_t j = 0; j < N; ++j) {
        std::fill(signal.begin(), signal.end(), 0.0);
        for (int s = 0; s < 5; ++s) {
            const std::size_t k = atom(rng);
            const double weight = normal(rng);
            for (std::size_t i = 0; i < dim; ++i)
                signal[i] += weight * dict[i + k * dim];
        }
        for (std::size_t k = 0; k < K; ++k) {
            double dot = 0;
            for (std::size_t i = 0; i < dim; ++i)
                dot += dict[i + k * dim] * signal[i];
            b.rhs[k + j * K] = static_cast<float>(dot);
        }
    }
    return b;
}

void greedy_descent_batch(benchmark::State& state)
{
    const batch b = make_batch(2024);
    std::vector<float> out(b.rhs.size());
    for (auto _ : state) {
        greedy_descent(out.data(), b.rhs.data(), b.gram.data(), b.diag.data(), b.K, b.N, 0.05f,
                       1000, 0.005f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["column"] = benchmark::Counter(
        static_cast<double>(b.N), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    std::size_t nonzero = 0;
    for (float v : out)
        nonzero += v != 0.0f;
    state.counters["nonzero_per_column"] = static_cast<double>(nonzero) / b.N;
}

void greedy_descent_threads(benchmark::State& state)
{
    static const batch b = make_batch(2024, 20000);
    const int threads = static_cast<int>(state.range(0));
    std::vector<float> out(b.rhs.size());
    for (auto _ : state) {
        greedy_descent(out.data(), b.rhs.data(), b.gram.data(), b.diag.data(), b.K, b.N, 0.05f,
                       1000, 0.005f, {threads, nullptr});
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * b.N);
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

BENCHMARK(greedy_descent_batch)->Unit(benchmark::kMillisecond);
BENCHMARK(greedy_descent_threads)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
