// SPDX-License-Identifier: BSD-3-Clause
// The coordinate-descent core: small fixtures whose results are known exactly, and a
// plain one-index-at-a-time implementation written straight from the steps, compared bit
// for bit on seeded random problems (ties, NaNs, infinities, K not a multiple of four).
#include "greedy_descent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace {

using floats = std::vector<float>;

std::uint32_t bits(float v)
{
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

float from_bits(std::uint32_t u)
{
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Bit patterns, so that -0 differs from +0 and NaNs compare.
std::vector<std::uint32_t> patterns(const floats& v)
{
    std::vector<std::uint32_t> p;
    for (float x : v)
        p.push_back(bits(x));
    return p;
}

struct problem {
    int K = 0;
    int N = 0;
    floats rhs;
    floats gram;
    floats diag;
    float l1 = 0.0f;
    int max_iter = 100;
    float ridge = 0.0f;
};

// gram with zero off-diagonal entries: the coordinates do not pull on one another.
problem uncoupled(const floats& rhs, const floats& diag, int N = 1)
{
    problem p;
    p.K = static_cast<int>(diag.size());
    p.N = N;
    p.rhs = rhs;
    p.diag = diag;
    p.gram.assign(static_cast<std::size_t>(p.K) * static_cast<std::size_t>(p.K), 0.0f);
    return p;
}

floats solve(const problem& p)
{
    floats out(static_cast<std::size_t>(p.K) * static_cast<std::size_t>(std::max(p.N, 0)),
               from_bits(0x7FC00001)); // a NaN every written element must replace
    greedy_descent(out.data(), p.rhs.data(), p.gram.data(), p.diag.data(), p.K, p.N, p.l1,
                   p.max_iter, p.ridge);
    return out;
}

// ---- The plain reference: one index at a time, each step as written, nothing fused.

float reference_change(float a, float b, float c, float d, float l1, float ridge)
{
    float s = a + b;
    double q_wide = (static_cast<double>(d) * 0.5 + static_cast<double>(ridge)) * static_cast<double>(s);
    float q = static_cast<float>(q_wide);
    float absb = std::fabs(b);
    float absa = std::fabs(a);
    float first = (absb - absa) * l1;
    float second = (q - c) * (b - a);
    float change = first + second;
    if (change < 0.0f)
        change = 1e-20f;
    return change;
}

floats reference_descent(const problem& p)
{
    const std::size_t K = static_cast<std::size_t>(p.K);
    floats out(K * static_cast<std::size_t>(std::max(p.N, 0)));
    floats candidate(K), code(K), corr(K);
    for (std::size_t j = 0; j < static_cast<std::size_t>(std::max(p.N, 0)); ++j) {
        for (std::size_t k = 0; k < K; ++k) {
            code[k] = 0.0f;
            corr[k] = p.rhs[j * K + k];
        }
        int iter = 0;
        while (p.max_iter >= 1) {
            for (std::size_t k = 0; k < K; ++k) {
                float c = corr[k];
                float denom = p.ridge * 2.0f + p.diag[k];
                if (c > p.l1)
                    candidate[k] = (c - p.l1) / denom;
                else if (c < -p.l1)
                    candidate[k] = (c + p.l1) / denom;
                else
                    candidate[k] = 0.0f;
            }
            float best = -1.0f;
            std::size_t chosen = K; // none
            for (std::size_t k = 0; k < K; ++k) {
                float change =
                    reference_change(candidate[k], code[k], corr[k], p.diag[k], p.l1, p.ridge);
                if (change > best) {
                    best = change;
                    chosen = k;
                }
            }
            if (chosen == K)
                break;
            float step = candidate[chosen] - code[chosen];
            for (std::size_t k = 0; k < K; ++k) {
                if (k == chosen)
                    continue;
                float pull = step * p.gram[k + chosen * K];
                corr[k] = corr[k] - pull;
            }
            code[chosen] = candidate[chosen];
            if (static_cast<double>(best) < 1e-5)
                break;
            iter = iter + 1;
            if (iter == p.max_iter)
                break;
        }
        for (std::size_t k = 0; k < K; ++k)
            out[j * K + k] = code[k];
    }
    return out;
}

// ---- Fixtures with known results.

TEST(GreedyDescent, MaxIterBelowOneLeavesEveryColumnZero)
{
    for (int max_iter : {0, -1, std::numeric_limits<int>::min()}) {
        problem p = uncoupled({3, -2, 1, 5, 5, 5}, {1, 1, 1}, 2);
        p.max_iter = max_iter;
        EXPECT_EQ(patterns(solve(p)), patterns(floats(6, 0.0f))) << max_iter;
    }
}

TEST(GreedyDescent, OneIterationMovesOnlyTheLargestDrop)
{
    // Drops: 0 (0.5 is within l1), 1.125 for -1.5, 0.125 for 0.5.
    problem p = uncoupled({0.5f, -2.0f, 1.0f}, {1, 1, 1});
    p.l1 = 0.5f;
    p.max_iter = 1;
    EXPECT_EQ(patterns(solve(p)), patterns({0.0f, -1.5f, 0.0f}));

    // Its candidate may itself be zero: a move that changes nothing.
    problem z = uncoupled({0.25f, -0.25f}, {1, 1});
    z.l1 = 0.5f;
    z.max_iter = 1;
    EXPECT_EQ(patterns(solve(z)), patterns({0.0f, 0.0f}));
}

TEST(GreedyDescent, MovesKeepTheWorkingVectorFromOneGramColumn)
{
    // gram = [1 .5; .25 1] is not symmetric: the move of coordinate 0 reads only column 0
    // (G(1,0) = 0.25), so corr[1] = 1 - 2*0.25 = 0.5 and coordinate 1 then moves to 0.5.
    // The diagonal of gram (here 7) is never read: gram_diag says 1.
    problem p;
    p.K = 2;
    p.N = 1;
    p.rhs = {2, 1};
    p.gram = {7, 0.25f, 0.5f, 7};
    p.diag = {1, 1};
    p.max_iter = 2;
    EXPECT_EQ(patterns(solve(p)), patterns({2.0f, 0.5f}));
}

TEST(GreedyDescent, ZeroColumnEndsAtOnceWithZeros)
{
    problem p = uncoupled({0, 0, 0, 0, 0}, {1, 2, 3, 4, 5});
    p.l1 = 0.1f;
    EXPECT_EQ(patterns(solve(p)), patterns(floats(5, 0.0f)));
}

TEST(GreedyDescent, TiesGoToTheLowestIndexWhateverTheBlocking)
{
    // K = 9: four-wide blocks 0-3 and 4-7, then 8 alone. The tied greatest drops sit in
    // different lanes, in the same lane, and in the tail.
    // K = 40: sixteen- and eight-wide blocks, ties across and within them and in the tail.
    const struct {
        int k;
        std::vector<std::vector<int>> tied;
    } cases[] = {
        {9, {{2, 5, 8}, {3, 4}, {7, 8}, {8}, {0, 4}, {5, 1}, {6, 2, 3}}},
        {40, {{17, 1}, {16, 32}, {39, 33}, {31, 15, 23}, {8, 24, 0}, {38, 39}, {20, 36}}},
    };
    for (const auto& c : cases) {
        for (const auto& positions : c.tied) {
            const std::size_t k = static_cast<std::size_t>(c.k);
            floats rhs(k, 1.0f);
            int lowest = c.k;
            for (int at : positions) {
                rhs[static_cast<std::size_t>(at)] = 2.0f;
                lowest = std::min(lowest, at);
            }
            problem p = uncoupled(rhs, floats(k, 1.0f));
            p.max_iter = 1;
            floats expected(k, 0.0f);
            expected[static_cast<std::size_t>(lowest)] = 2.0f;
            EXPECT_EQ(patterns(solve(p)), patterns(expected)) << "K " << c.k << ", lowest tied index " << lowest;
        }
    }
}

TEST(GreedyDescent, ZeroDropLosesToALaterClampedNegativeOne)
{
    // Coordinate 0 has drop exactly 0; coordinate 1 (d = -1) would raise F by 0.5, and its
    // drop is clamped to 1e-20 and wins. That is below 1e-5, so the column then ends.
    problem p = uncoupled({0.0f, 1.0f}, {1.0f, -1.0f});
    EXPECT_EQ(reference_change(-1.0f, 0.0f, 1.0f, -1.0f, 0.0f, 0.0f), from_bits(0x1E3CE508));
    EXPECT_EQ(patterns(solve(p)), patterns({0.0f, -1.0f}));
}

TEST(GreedyDescent, StopTestComparesTheBestDropInDoubleAfterTheMove)
{
    struct {
        float diag0;
        std::uint32_t rhs0;
        std::uint32_t drop; // of coordinate 0 in the first iteration
        bool continues;
    } cases[] = {
        {2.0f, 0x3BCF3E37, 0x3727C5AC, false}, // 9.99999975e-06: below 1e-5 in double
        {1.0f, 0x3B928AFF, 0x3727C5AD, true},  // 1.00000007e-05: the next float up
    };
    for (const auto& c : cases) {
        const float rhs0 = from_bits(c.rhs0);
        ASSERT_EQ(bits(reference_change(rhs0 / c.diag0, 0.0f, rhs0, c.diag0, 0.0f, 0.0f)), c.drop);
        // Coordinate 1 has the smaller drop (5e-7) and moves only if a second iteration runs.
        problem p = uncoupled({rhs0, 0.001f}, {c.diag0, 1.0f});
        const floats expected = {rhs0 / c.diag0, c.continues ? 0.001f : 0.0f};
        EXPECT_EQ(patterns(solve(p)), patterns(expected)) << std::hex << c.drop;
    }
}

TEST(GreedyDescent, NaNCoordinatesAreNeverChosen)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Column 0: the NaN coordinates get a zero candidate and a NaN drop; column 1 is all
    // NaN, so no coordinate can move and it stays zero.
    problem p = uncoupled({nan, 1.0f, nan, nan, nan, nan}, {1, 1, 1}, 2);
    EXPECT_EQ(patterns(solve(p)), patterns({0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f}));

    // A NaN ridge makes every drop NaN.
    problem r = uncoupled({1, 2, 3, 4, 5}, {1, 1, 1, 1, 1});
    r.ridge = nan;
    EXPECT_EQ(patterns(solve(r)), patterns(floats(5, 0.0f)));
}

TEST(GreedyDescent, EmptyBatchesStillTakeAndReleaseTheWorkArrays)
{
    // K of 0: every column ends at once and nothing is read or written.
    greedy_descent(nullptr, nullptr, nullptr, nullptr, 0, 3, 0.1f, 10, 0.0f);
    // N of 0 or less: no column is processed and out is not touched.
    for (int N : {0, -4}) {
        problem p = uncoupled({1, 2, 3}, {1, 1, 1}, N);
        floats out(3, 9.0f);
        greedy_descent(out.data(), p.rhs.data(), p.gram.data(), p.diag.data(), 3, N, 0.0f, 5, 0.0f);
        EXPECT_EQ(out, floats(3, 9.0f)) << N;
    }
    // A negative K fails its allocation before any column.
    EXPECT_THROW(greedy_descent(nullptr, nullptr, nullptr, nullptr, -1, 0, 0.0f, 1, 0.0f),
                 std::bad_alloc);
}

// ---- Seeded random problems against the reference.

// Values from small sets of exact binary fractions make equal drops common (ties); the
// continuous kind covers ordinary rounding; either may carry NaNs and infinities.
problem random_problem(std::mt19937& rng, int K, int N, bool quantised, bool specials)
{
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 6);
    const float levels[] = {-2.0f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f};
    auto value = [&](float scale) {
        return quantised ? levels[pick(rng)] * scale : uniform(rng) * 2.0f * scale;
    };
    problem p;
    p.K = K;
    p.N = N;
    const std::size_t k = static_cast<std::size_t>(K);
    for (std::size_t i = 0; i < k * static_cast<std::size_t>(N); ++i)
        p.rhs.push_back(value(1.0f));
    p.gram.resize(k * k);
    for (std::size_t o = 0; o < k; ++o)
        for (std::size_t i = 0; i <= o; ++i) {
            float g = value(0.25f);
            p.gram[i + o * k] = g;
            p.gram[o + i * k] = (rng() % 4 == 0) ? value(0.25f) : g; // mostly symmetric
        }
    for (std::size_t i = 0; i < k; ++i)
        p.diag.push_back(quantised ? 0.5f * static_cast<float>(1 + pick(rng) % 4) : 0.5f + std::fabs(uniform(rng)));
    const float l1s[] = {0.0f, 0.25f, 0.5f, 0.05f, -0.25f};
    const float ridges[] = {0.0f, 0.125f, 0.005f, -0.25f};
    p.l1 = l1s[rng() % 5];
    p.ridge = ridges[rng() % 4];
    const int iters[] = {1, 2, 3, 7, 50, 1000};
    p.max_iter = iters[rng() % 6];

    if (specials) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        const float odd[] = {nan, -nan, inf, -inf, 0.0f, -0.0f};
        std::uniform_int_distribution<int> which(0, 5);
        for (int n = 0; n < 3; ++n) {
            if (!p.rhs.empty())
                p.rhs[rng() % p.rhs.size()] = odd[which(rng)];
            if (!p.gram.empty())
                p.gram[rng() % p.gram.size()] = odd[which(rng)];
        }
        if (!p.diag.empty() && rng() % 3 == 0)
            p.diag[rng() % p.diag.size()] = odd[which(rng)];
    }
    return p;
}

// 880 problems: 40 seeds by 22 sizes, three columns each.
TEST(GreedyDescent, MatchesThePlainScanBitForBitOnRandomProblems)
{
    const int sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 31, 32, 33, 47, 48, 49, 64, 67};
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        for (int K : sizes) {
            std::mt19937 rng(seed * 1000u + static_cast<std::uint32_t>(K));
            const bool quantised = seed % 2 == 0;
            const bool specials = seed % 5 == 0 || seed % 7 == 0;
            problem p = random_problem(rng, K, 3, quantised, specials);
            ASSERT_EQ(patterns(solve(p)), patterns(reference_descent(p)))
                << "seed " << seed << " K " << K << (quantised ? " quantised" : " continuous")
                << (specials ? " with NaN/inf" : "") << " l1 " << p.l1 << " ridge " << p.ridge
                << " max_iter " << p.max_iter;
        }
    }
}

TEST(GreedyDescent, ColumnsDoNotInfluenceOneAnother)
{
    std::mt19937 rng(77);
    problem p = random_problem(rng, 10, 6, false, false);
    const floats all = solve(p);
    for (int j = 0; j < p.N; ++j) {
        problem one = p;
        one.N = 1;
        one.rhs.assign(p.rhs.begin() + j * p.K, p.rhs.begin() + (j + 1) * p.K);
        const floats single = solve(one);
        EXPECT_EQ(patterns(single), patterns(floats(all.begin() + j * p.K, all.begin() + (j + 1) * p.K)))
            << "column " << j;
    }
}

// ---- Threads: columns in chunks over explicit thread counts, beyond the CPUs too.

floats solve_on(const problem& p, parallel::options opt)
{
    floats out(static_cast<std::size_t>(p.K) * static_cast<std::size_t>(std::max(p.N, 0)),
               from_bits(0x7FC00001));
    greedy_descent(out.data(), p.rhs.data(), p.gram.data(), p.diag.data(), p.K, p.N, p.l1,
                   p.max_iter, p.ridge, opt);
    return out;
}

TEST(GreedyDescent, EveryThreadCountGivesTheBitsOfOneThread)
{
    // Fewer columns than threads, one column, and batches of many chunks.
    const struct {
        int K, N;
    } sizes[] = {{1, 1}, {5, 2}, {17, 3}, {67, 7}, {13, 400}, {33, 151}};
    for (const auto& size : sizes) {
        for (std::uint32_t seed : {1u, 5u}) {
            std::mt19937 rng(seed * 7919u + static_cast<std::uint32_t>(size.K * size.N));
            problem p = random_problem(rng, size.K, size.N, seed == 1, seed == 5);
            const auto expected = patterns(reference_descent(p));
            for (int threads : {1, 2, 3, 8})
                EXPECT_EQ(patterns(solve_on(p, {threads, nullptr})), expected)
                    << "K " << size.K << " N " << size.N << " seed " << seed << ", " << threads
                    << " threads";
        }
    }
}

int polls_left = 0;
bool interrupt_when_counted_down() { return polls_left-- <= 0; }

TEST(GreedyDescent, AnInterruptStopsBetweenChunksAndTheNextCallGivesTheSameBits)
{
    // 5,100 columns of K = 64 with up to 50 moves: three chunks on one thread.
    std::mt19937 rng(31);
    problem p = random_problem(rng, 64, 5100, false, false);
    p.max_iter = 50;
    const auto expected = patterns(solve(p));
    for (int threads : {1, 2, 3, 8}) {
        // Pending before the first chunk: with any thread count, nothing runs.
        polls_left = 0;
        EXPECT_THROW(solve_on(p, {threads, interrupt_when_counted_down}), parallel::interrupted);
        polls_left = 1 << 30;
        EXPECT_EQ(patterns(solve_on(p, {threads, interrupt_when_counted_down})), expected);
    }
    // One thread asks between its chunks: after the second one, the call stops.
    polls_left = 2;
    EXPECT_THROW(solve_on(p, {1, interrupt_when_counted_down}), parallel::interrupted);
    EXPECT_LT(polls_left, 0);
}

} // namespace
