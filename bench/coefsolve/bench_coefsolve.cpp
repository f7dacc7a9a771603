// SPDX-License-Identifier: BSD-3-Clause
// Batches of the solver through its core, so that no host's call overhead counts: log
// penalty, lambda 100, beta 2.2, sigma 0.316, tolerance 0.01, zero start, unit-norm
// random basis, normal signals.
//
//   solve_batch          L 256, M 512, N 200, one thread (the S1 batch)
//   solve_root           L 64, M 128, N 1,000, root penalty, one thread
//   solve_absolute       L 256, M 1024, N 1,000, smoothed absolute value, one thread
//   solve_large/T        L 256, M 512, N 2,000 on T threads (0: every CPU available)
//   solve_many/T         L 64, M 128, N 20,000 on T threads: short columns, many of them
//   solve_many_apart/T   the same columns as T independent one-thread calls side by side
//
// "per_column" is the time per signal; "speedup" the one-thread time of the same batch
// (the best of its /1 row, run first) over this one, and "per_thread" that speed-up over
// T, which should stay at 0.8 or more. Times are wall-clock: on a machine that others
// use too, run with --benchmark_repetitions and read the medians.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cgf.h"
#include "parallel.h"

namespace {

struct batch {
    batch(int rows, int cols, int n, int penalty = 0) : L(rows), M(cols), N(n)
    {
        std::mt19937 rng(2024);
        std::normal_distribution<double> normal;
        basis.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        signals.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(n));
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
        start.assign(static_cast<std::size_t>(cols) * static_cast<std::size_t>(n), 0.0);
        out.resize(start.size());
        given.A = basis.data();
        given.L = rows;
        given.M = cols;
        given.g_sparsity_func = penalty;
        given.lambda = 100.0;
        given.beta = 2.2;
        given.sigma = 0.316;
        given.g_epsilon = 0.5;
        given.outflag = 0;
    }

    void solve(int threads)
    {
        coefsolve::cgf(given, out.data(), &iterations, &fcounts, &gcounts, start.data(), signals.data(), N, 0.01,
                       100, 0, parallel::options{threads, nullptr});
    }

    int L, M, N;
    std::vector<double> basis, signals, start, out;
    coefsolve::parameters given;
    double iterations = 0, fcounts = 0, gcounts = 0;
};

void report(benchmark::State& state, const batch& b)
{
    state.counters["per_column"] =
        benchmark::Counter(b.N, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["iterations"] = b.iterations / b.N;
    state.counters["fcount"] = b.fcounts / b.N;
}

void solve_one_thread(benchmark::State& state, int rows, int cols, int n, int penalty)
{
    batch b(rows, cols, n, penalty);
    for (auto _ : state) {
        b.solve(1);
        benchmark::DoNotOptimize(b.out.data());
    }
    report(state, b);
}

void solve_batch(benchmark::State& state) { solve_one_thread(state, 256, 512, 200, 0); }
void solve_root(benchmark::State& state) { solve_one_thread(state, 64, 128, 1000, 2); }
void solve_absolute(benchmark::State& state) { solve_one_thread(state, 256, 1024, 1000, 1); }

// Seconds per batch on one thread, by batch name, for the speed-ups of the later rows.
std::map<std::string, double> one_thread;

void solve_on_threads(benchmark::State& state, const char* name, int rows, int cols, int n)
{
    const int threads = state.range(0) == 0 ? parallel::cpus_available() : static_cast<int>(state.range(0));
    batch b(rows, cols, n);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        b.solve(threads);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        benchmark::DoNotOptimize(b.out.data());
    }
    seconds /= static_cast<double>(state.iterations());
    if (threads == 1 && (!one_thread.count(name) || seconds < one_thread[name]))
        one_thread[name] = seconds; // the best of the repetitions
    report(state, b);
    state.counters["threads"] = threads;
    if (one_thread.count(name)) {
        const double speedup = one_thread[name] / seconds;
        state.counters["speedup"] = speedup;
        state.counters["per_thread"] = speedup / threads;
    }
}

void solve_large(benchmark::State& state) { solve_on_threads(state, "large", 256, 512, 2000); }
void solve_many(benchmark::State& state) { solve_on_threads(state, "many", 64, 128, 20000); }

// The "many" batch cut into T slices, each solved by a one-thread call of its own on a
// thread of its own, nothing shared: what T cores of this machine give when they work
// side by side, the ceiling of solve_many/T.
void solve_many_apart(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const int n = 20000 / threads;
    std::vector<std::unique_ptr<batch>> slices;
    for (int t = 0; t < threads; t++)
        slices.push_back(std::make_unique<batch>(64, 128, n));
    double seconds = 0.0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> running;
        for (int t = 1; t < threads; t++)
            running.emplace_back([&slices, t] { slices[static_cast<std::size_t>(t)]->solve(1); });
        slices[0]->solve(1);
        for (auto& r : running)
            r.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    seconds /= static_cast<double>(state.iterations());
    state.counters["per_column"] = seconds / (n * threads);
    state.counters["threads"] = threads;
    if (one_thread.count("many")) {
        const double speedup = one_thread["many"] * n * threads / 20000.0 / seconds;
        state.counters["speedup"] = speedup;
        state.counters["per_thread"] = speedup / threads;
    }
}

} // namespace

BENCHMARK(solve_batch)->Unit(benchmark::kMillisecond);
BENCHMARK(solve_root)->Unit(benchmark::kMillisecond);
BENCHMARK(solve_absolute)->Unit(benchmark::kMillisecond);
BENCHMARK(solve_large)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(solve_many)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(solve_many_apart)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
