// Greedy descent on a typical sparse-coding batch: K = 256 atoms of a 64-dimensional
// unit-norm dictionary, N = 1000 signals of 5 atoms each, max_iter 1000, l1 0.05,
// ridge 0.005. The "column" counter is the time per column of the batch.
#include "greedy_descent.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace {

struct batch {
    int K = 256;
    int N = 1000;
    std::vector<float> rhs;
    std::vector<float> gram;
    std::vector<float> diag;
};

// Dictionary, Gram matrix and the correlations D'x are formed in double and rounded once.
batch make_batch(unsigned seed)
{
    constexpr std::size_t dim = 64;
    batch b;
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

BENCHMARK(greedy_descent_batch)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
