// One batch of the solver: L 256, M 512, N 200, log penalty, lambda 100, beta 2.2,
// sigma 0.316, tolerance 0.01, zero start. "per_column" is the time per signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "cgf.h"

namespace {

void solve_batch(benchmark::State& state)
{
    const int rows = 256, cols = 512, n = 200;
    std::mt19937 rng(2024);
    std::normal_distribution<double> normal;
    std::vector<double> basis(static_cast<std::size_t>(rows * cols)), signals(static_cast<std::size_t>(rows * n));
    for (int j = 0; j < cols; j++) {
        double norm = 0.0;
        for (int k = 0; k < rows; k++) {
            double& a = basis[static_cast<std::size_t>(k + j * rows)];
            a = normal(rng);
            norm += a * a;
        }
        for (int k = 0; k < rows; k++)
            basis[static_cast<std::size_t>(k + j * rows)] /= std::sqrt(norm);
    }
    for (double& v : signals)
        v = normal(rng);
    std::vector<double> start(static_cast<std::size_t>(cols * n), 0.0), out(start.size());

    coefsolve::A = basis.data();
    coefsolve::L = rows;
    coefsolve::M = cols;
    coefsolve::g_sparsity_func = 0;
    coefsolve::lambda = 100.0;
    coefsolve::beta = 2.2;
    coefsolve::sigma = 0.316;
    coefsolve::g_epsilon = 0.5;
    coefsolve::outflag = 0;
    double iterations = 0, fcounts = 0, gcounts = 0;
    for (auto _ : state) {
        coefsolve::cgf(out.data(), &iterations, &fcounts, &gcounts, start.data(), signals.data(), n, 0.01, 100, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_column"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["iterations"] = iterations / n;
    state.counters["fcount"] = fcounts / n;
}

} // namespace

BENCHMARK(solve_batch)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
