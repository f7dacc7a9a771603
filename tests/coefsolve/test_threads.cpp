// SPDX-License-Identifier: BSD-3-Clause
// coefsolve over threads. A table of calls of the core, each run on 1, 2, 3 and 8
// threads, must give the outputs, the totals, the error and the console text of one
// thread, bit for bit and in order across both streams. Through the embedded host: the
// thread count from the environment, an interrupt through the host's hook, and no host
// call off the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "../environment.h"
#include "cgf.h"
#include "embedded_host.h"
#include "parallel.h"
#include "tarvikutil.h"

namespace {

const int thread_counts[] = {1, 2, 3, 8};

struct console {
    std::string out, err;
    std::string both; // the two streams into one file: their order
};

std::string read_all(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, got);
    return text;
}

// Runs f with file descriptors 1 and 2 sent to temporary files: once to one file each,
// then again with both into the same file.
console captured(const std::function<void()>& f)
{
    console text;
    for (bool together : {false, true}) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved_out = dup(1), saved_err = dup(2);
        std::FILE* out = std::tmpfile();
        std::FILE* err = together ? out : std::tmpfile();
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        f();
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        if (together) {
            text.both = read_all(out);
        } else {
            text.out = read_all(out);
            text.err = read_all(err);
            std::fclose(err);
        }
        std::fclose(out);
    }
    return text;
}

// A batch for the core: the basis and signals normal, the starts zero except in the
// columns listed, the signals of every column in `silent` zero.
struct batch {
    const char* name;
    int L, M, N;
    int choice;
    double lambda, beta;
    bool lines, progress;
    std::vector<int> started; // columns with a nonzero start
    std::vector<int> silent;  // columns whose signal is zero
    double sigma = 0.316, tolerance = 0.01, eps = 0.5;
};

struct outcome {
    std::vector<std::uint64_t> out;
    double totals[3] = {-1, -1, -1};
    std::string error; // what() of the fatal_error, empty when none
    console text;
};

outcome run(const batch& b, int threads)
{
    std::mt19937 rng(static_cast<std::uint32_t>(b.L * 1000 + b.M * 10 + b.N));
    std::normal_distribution<double> normal;
    const std::size_t L = static_cast<std::size_t>(b.L), M = static_cast<std::size_t>(b.M),
                      N = static_cast<std::size_t>(b.N);
    std::vector<double> basis(L * M), signals(L * N), start(M * N, 0.0), out(M * N, -1.0);
    for (double& a : basis)
        a = normal(rng);
    for (std::size_t i = 0; i < N; i++) {
        // Signals of very different sizes, so that columns take different numbers of
        // evaluations and finish out of order on several threads.
        const double scale = std::ldexp(1.0, static_cast<int>(rng() % 12) - 6);
        for (std::size_t k = 0; k < L; k++)
            signals[k + i * L] = normal(rng) * scale;
    }
    for (int i : b.silent)
        for (std::size_t k = 0; k < L; k++)
            signals[k + static_cast<std::size_t>(i) * L] = 0.0;
    for (int i : b.started)
        for (std::size_t j = 0; j < M; j++)
            start[j + static_cast<std::size_t>(i) * M] = normal(rng) * 0.3;

    coefsolve::parameters given;
    given.A = basis.data();
    given.L = b.L;
    given.M = b.M;
    given.g_sparsity_func = b.choice;
    given.lambda = b.lambda;
    given.beta = b.beta;
    given.sigma = b.sigma;
    given.g_epsilon = b.eps;
    given.outflag = b.lines;

    outcome o;
    o.text = captured([&] {
        try {
            coefsolve::cgf(given, out.data(), &o.totals[0], &o.totals[1], &o.totals[2], start.data(),
                           signals.data(), b.N, b.tolerance, 100, b.progress, parallel::options{threads, nullptr});
        } catch (const coefsolve::fatal_error& e) {
            o.error = e.what();
        }
    });
    o.out.resize(out.size());
    if (!out.empty())
        std::memcpy(o.out.data(), out.data(), out.size() * sizeof(double));
    return o;
}

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

const std::string brent_report =
    "Tarvik run-time error...\nToo many iterations in brent\n...now exiting to system...\n";

} // namespace

TEST(CoefsolveThreads, EveryThreadCountGivesTheBitsTextAndErrorOfOne)
{
    // With lambda 0 and a negative beta the energy falls without bound away from zero:
    // a column with a nonzero start never settles in Brent, while a zero start has a zero
    // gradient and ends at once.
    const batch table[] = {
        {"log penalty, many uneven columns", 24, 40, 203, 0, 100, 2.2, true, true, {1, 2, 50, 77, 140}, {5, 6, 99}},
        {"smoothed absolute, fewer columns than threads", 11, 17, 5, 1, 80, 0.9, true, true, {0, 3}, {}},
        {"root penalty, one column", 9, 13, 1, 2, 60, 1.2, true, true, {0}, {}},
        {"no columns", 6, 4, 0, 0, 100, 2.2, true, true, {}, {}},
        {"one coefficient, one sample", 1, 1, 9, 1, 100, 2.2, true, false, {2, 4}, {}},
        {"odd sizes, progress alone", 13, 3, 17, 2, 100, 2.2, false, true, {}, {8}},
        {"nothing written", 31, 29, 40, 0, 100, 2.2, false, false, {3}, {}},
        {"a middle column fails in brent", 9, 7, 100, 0, 0.0, -1.0, true, true, {37, 61}, {}},
        {"the first and the last column fail", 9, 7, 20, 1, 0.0, -1.0, true, true, {0, 19}, {}},
        {"the last column fails", 9, 7, 9, 0, 0.0, -1.0, true, true, {8}, {}},
        {"a failure with nothing written", 9, 7, 30, 0, 0.0, -1.0, false, false, {11}, {}},
        {"an invalid penalty fails at the first gradient", 5, 4, 6, 3, 100, 2.2, true, true, {}, {}},
        {"work arrays that cannot be had", 1, 200000, 3, 0, 100, 2.2, true, true, {}, {}},
    };
    for (const batch& b : table) {
        SCOPED_TRACE(b.name);
        const outcome one = run(b, 1);
        for (int threads : thread_counts) {
            // Several runs at the widest count, where the finishing order varies most.
            for (int round = 0; round < (threads == 8 ? 3 : 1); round++) {
                SCOPED_TRACE(testing::Message() << threads << " threads, round " << round);
                const outcome o = run(b, threads);
                EXPECT_EQ(o.error, one.error);
                if (one.error.empty()) { // a failed call returns nothing
                    EXPECT_EQ(o.out, one.out);
                    for (int k = 0; k < 3; k++)
                        EXPECT_EQ(o.totals[k], one.totals[k]) << "total " << k;
                }
                EXPECT_EQ(o.text.out, one.text.out);
                EXPECT_EQ(o.text.err, one.text.err);
                EXPECT_EQ(o.text.both, one.text.both);
            }
        }
    }
}

TEST(CoefsolveThreads, OneThreadWritesTheLinesOfTheLoopAndStopsAtTheFirstFailure)
{
    // What the table holds every thread count to, spelled out: counter, then result line,
    // column by column; at the first failing column its counter and the report, once.
    const batch fine = {"fine", 8, 6, 4, 0, 100, 2.2, true, true, {1}, {}};
    const outcome ok = run(fine, 1);
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.text.err, "\r1\r2\r3\r4");
    EXPECT_EQ(count_of(ok.text.out, "\nfret="), 4u);
    std::size_t at = 0;
    for (int i = 1; i <= 4; i++) {
        at = ok.text.both.find("\r" + std::to_string(i) + "\nfret=", at);
        ASSERT_NE(at, std::string::npos) << "column " << i;
    }

    const batch failing = {"failing", 9, 7, 100, 0, 0.0, -1.0, true, true, {37, 61}, {}};
    const outcome bad = run(failing, 1);
    EXPECT_EQ(bad.error, "Too many iterations in brent");
    EXPECT_EQ(count_of(bad.text.out, "\nfret="), 37u);
    const std::string tail = "\r38" + brent_report;
    ASSERT_GE(bad.text.both.size(), tail.size());
    EXPECT_EQ(bad.text.both.substr(bad.text.both.size() - tail.size()), tail);
    EXPECT_EQ(count_of(bad.text.err, "Tarvik run-time error"), 1u);

    const batch penalty = {"penalty", 5, 4, 6, 3, 100, 2.2, true, true, {}, {}};
    const outcome refused = run(penalty, 1);
    EXPECT_EQ(refused.error, "Error: sparsity function is not properly specified!");
    EXPECT_EQ(refused.text.both, "\r1Error: sparsity function is not properly specified!\n");

    const batch huge = {"huge", 1, 200000, 3, 0, 100, 2.2, true, true, {}, {}};
    EXPECT_EQ(run(huge, 1).text.both,
              "Tarvik run-time error...\nallocation failure in init_global_arrays()\n...now exiting to system...\n");
}

namespace {

// An interrupt that the host's hook reports from its `after`-th question on.
std::atomic<int> questions{0};
int interrupt_after = 0;

bool interrupt_hook()
{
    return ++questions >= interrupt_after;
}

struct interrupt_from {
    explicit interrupt_from(int after)
    {
        questions = 0;
        interrupt_after = after;
        embedded_host::set_interrupt_hook(interrupt_hook);
    }
    ~interrupt_from() { embedded_host::set_interrupt_hook(nullptr); }
};

// A call through the embedded host large enough to be spread over every CPU there is.
struct host_call {
    std::vector<embedded_host::array> owned;

    explicit host_call(bool lines_and_progress)
    {
        const std::size_t L = 48, M = 96, N = 400;
        std::mt19937 rng(91);
        std::normal_distribution<double> normal;
        std::vector<double> basis(L * M), signals(L * N);
        for (double& v : basis)
            v = normal(rng);
        for (double& v : signals)
            v = normal(rng);
        owned.push_back(embedded_host::make_double(L, M, basis));
        owned.push_back(embedded_host::make_double(L, N, signals));
        owned.push_back(embedded_host::make_double(M, N));
        const double lines = lines_and_progress ? 1 : 0;
        for (double s : {0.0, 100.0, 2.2, 0.316, 0.01, 100.0, lines, lines})
            owned.push_back(embedded_host::make_scalar(s));
    }

    std::vector<const mxArray*> inputs() const
    {
        std::vector<const mxArray*> in;
        for (const auto& a : owned)
            in.push_back(a.get());
        return in;
    }

    // Output bits and the three totals.
    std::vector<std::uint64_t> result() const
    {
        auto out = embedded_host::call(mexFunction, 4, inputs());
        const mxArray* S = out[0].get();
        std::vector<std::uint64_t> bits(mxGetNumberOfElements(S) + 3);
        std::memcpy(bits.data(), mxGetPr(S), mxGetNumberOfElements(S) * sizeof(double));
        for (std::size_t k = 1; k < 4; k++)
            std::memcpy(&bits[mxGetNumberOfElements(S) + k - 1], mxGetPr(out[k].get()), sizeof(double));
        return bits;
    }
};

std::string interrupted_call(const host_call& c)
{
    try {
        c.result();
    } catch (const embedded_host::call_error& e) {
        return e.identifier() + " " + e.what();
    }
    return "(no error)";
}

} // namespace

TEST(CoefsolveThreads, TheThreadCountFromTheEnvironmentChangesNoBit)
{
    const host_call c(false);
    const std::size_t off_thread = embedded_host::host_calls_off_thread();
    std::vector<std::uint64_t> one;
    {
        test_support::scoped_environment threads("TOOLBOX_THREADS", "1");
        one = c.result();
    }
    for (const char* count : {"2", "3", "8", static_cast<const char*>(nullptr)}) {
        test_support::scoped_environment threads("TOOLBOX_THREADS", count);
        EXPECT_EQ(c.result(), one) << "TOOLBOX_THREADS=" << (count ? count : "(unset)");
    }
    {
        test_support::scoped_environment threads("TOOLBOX_THREADS", nullptr);
        test_support::scoped_environment omp("OMP_NUM_THREADS", "2");
        EXPECT_EQ(c.result(), one) << "OMP_NUM_THREADS=2";
    }
    EXPECT_EQ(embedded_host::host_calls_off_thread(), off_thread);
}

TEST(CoefsolveThreads, AnInterruptEndsTheCallAndTheNextCallGivesTheSameBits)
{
    // On every thread the machine has, the interrupt pending at the first question.
    const host_call c(false);
    const std::vector<std::uint64_t> reference = c.result();
    const std::size_t arrays = embedded_host::live_arrays();
    const std::size_t off_thread = embedded_host::host_calls_off_thread();
    {
        interrupt_from pending(1);
        EXPECT_EQ(interrupted_call(c), "coefsolve:interrupted interrupted");
    }
    EXPECT_EQ(embedded_host::live_arrays(), arrays);
    EXPECT_EQ(c.result(), reference);
    EXPECT_EQ(embedded_host::host_calls_off_thread(), off_thread);

    // On one thread the host is asked between columns: from the n-th question on, after
    // n - 1 columns, whose lines alone are written.
    test_support::scoped_environment threads("TOOLBOX_THREADS", "1");
    const host_call printing(true);
    const std::size_t with_inputs = embedded_host::live_arrays();
    for (int after : {2, 4}) {
        SCOPED_TRACE(testing::Message() << "interrupt from question " << after);
        std::string error;
        const console text = captured([&] {
            interrupt_from pending(after);
            error = interrupted_call(printing);
        });
        EXPECT_EQ(error, "coefsolve:interrupted interrupted");
        std::string counters;
        for (int i = 1; i < after; i++)
            counters += "\r" + std::to_string(i);
        EXPECT_EQ(text.err, counters);
        EXPECT_EQ(count_of(text.out, "\nfret="), static_cast<std::size_t>(after - 1));
        EXPECT_EQ(embedded_host::live_arrays(), with_inputs);
    }
    EXPECT_EQ(c.result(), reference);
}

TEST(CoefsolveThreads, AnInterruptStopsEveryWorkerOfTheCore)
{
    // Eight threads whatever the machine has; the hook is asked on the calling thread,
    // before its first column.
    const int L = 16, M = 24, N = 20000;
    std::vector<double> basis(L * M, 0.5), signals(L * N, 1.0), start(M * N, 0.0), out(start.size());
    coefsolve::parameters given;
    given.A = basis.data();
    given.L = L;
    given.M = M;
    given.lambda = 100;
    given.beta = 2.2;
    given.sigma = 0.316;
    interrupt_from pending(1);
    double totals[3];
    EXPECT_THROW(coefsolve::cgf(given, out.data(), &totals[0], &totals[1], &totals[2], start.data(), signals.data(),
                                N, 0.01, 100, 0, parallel::options{8, embedded_host::interrupt_pending}),
                 parallel::interrupted);
    EXPECT_EQ(questions.load(), 1);
}
