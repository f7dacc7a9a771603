// SPDX-License-Identifier: BSD-3-Clause
// The minimizer's evaluation sequences on small functions, in float bits, and the
// paths by which frprmn ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "minimizer.h"
#include "tarvikutil.h"

using namespace coefsolve;

namespace {

std::vector<float> evaluated;

float log_point(void*, double t)
{
    evaluated.push_back(static_cast<float>(t));
    return 0.0f;
}

float parabola(void*, double t_in) // (t - 2)^2 in float
{
    const float t = static_cast<float>(t_in);
    log_point(nullptr, t);
    return (t - 2.0f) * (t - 2.0f);
}

float rising(void*, double t_in) // f(1) > f(0)
{
    log_point(nullptr, t_in);
    return static_cast<float>(t_in) * 3.0f + 1.0f;
}

float constant(void*, double t_in)
{
    log_point(nullptr, t_in);
    return 7.0f;
}

uint32_t bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

void expect_same_floats(const std::vector<float>& got, const std::vector<float>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(bits(got[i]), bits(want[i])) << "evaluation " << i << ": " << got[i] << " vs " << want[i];
}

// The first golden extension from b away from a: difference in float, the rest double.
float golden_from(float b, float a) { return static_cast<float>(b + 1.618034 * (b - a)); }

} // namespace

TEST(Mnbrak, ParabolaIsBracketedAfterOneParabolicStep)
{
    evaluated.clear();
    float a = 0.0f, b = 1.0f, c, fa, fb, fc;
    mnbrak(&a, &b, &c, &fa, &fb, &fc, parabola, nullptr);
    const float c0 = golden_from(1.0f, 0.0f);
    expect_same_floats(evaluated, {0.0f, 1.0f, c0, 2.0f});
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(b, 2.0f);
    EXPECT_EQ(bits(c), bits(c0));
    EXPECT_EQ(fa, 1.0f);
    EXPECT_EQ(fb, 0.0f);
    EXPECT_EQ(bits(fc), bits((c0 - 2.0f) * (c0 - 2.0f)));
}

TEST(Mnbrak, UphillStartIsExchangedAndLevelStartIsNot)
{
    evaluated.clear();
    float a = 0.0f, b = 1.0f, c, fa, fb, fc;
    mnbrak(&a, &b, &c, &fa, &fb, &fc, rising, nullptr);
    ASSERT_GE(evaluated.size(), 3u);
    EXPECT_EQ(bits(evaluated[2]), bits(golden_from(0.0f, 1.0f))); // -1.618034
    EXPECT_LT(evaluated[2], 0.0f);

    // A constant function: three evaluations and no loop, the points not exchanged.
    evaluated.clear();
    a = 0.0f;
    b = 1.0f;
    mnbrak(&a, &b, &c, &fa, &fb, &fc, constant, nullptr);
    expect_same_floats(evaluated, {0.0f, 1.0f, golden_from(1.0f, 0.0f)});
    EXPECT_EQ(a, 0.0f);
    EXPECT_EQ(b, 1.0f);
}

TEST(Brent, ParabolaTakesFiveEvaluations)
{
    evaluated.clear();
    const float c0 = golden_from(1.0f, 0.0f);
    float xmin = -1.0f;
    const float fmin = brent(1.0f, 2.0f, c0, parabola, nullptr, 2.0e-4f, &xmin);
    const float t1 = static_cast<float>(2.0e-4f * 2.0 + 1.0e-10);
    const float down = 2.0f + static_cast<float>(0.3819660 * (1.0f - 2.0f));
    const float up = 2.0f + static_cast<float>(0.3819660 * (c0 - 2.0f));
    expect_same_floats(evaluated, {2.0f, down, up, 2.0f + t1, 2.0f - t1});
    EXPECT_EQ(fmin, 0.0f);
    EXPECT_EQ(xmin, 2.0f);
}

namespace {
float never_settles(void*, double t)
{
    log_point(nullptr, t);
    return -static_cast<float>(t);
}
} // namespace

TEST(Brent, NotConvergingIsTheFatalReport)
{
    evaluated.clear();
    float xmin = 0.0f;
    testing::internal::CaptureStderr();
    try {
        brent(0.0f, 1.0f, INFINITY, never_settles, nullptr, 2.0e-4f, &xmin);
        ADD_FAILURE() << "brent returned";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "Too many iterations in brent");
        // The report waits for whoever ends the work, so that it comes in column order.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
        write_report(e);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tarvik run-time error...\nToo many iterations in brent\n...now exiting to system...\n");
    EXPECT_EQ(evaluated.size(), 101u); // once before the loop and once per pass
}

// A separable objective sum_j w_j (p_j - 1)^4 with its line and gradient, counting
// calls; everything the callbacks share is in the context they are handed.
struct quartic {
    explicit quartic(int size) : n(size) {}
    int n;
    int setups = 0, lines = 0, gradients = 0;
    std::vector<float> base, dir;

    float value_at(const std::vector<float>& p) const
    {
        float f = 0.0f;
        for (int j = 0; j < n; j++) {
            float e = p[static_cast<std::size_t>(j)] - 1.0f;
            f += static_cast<float>(j + 1) * e * e * e * e;
        }
        return f;
    }

    static float setup(void* c, float* point, float* direction)
    {
        quartic& q = *static_cast<quartic*>(c);
        ++q.setups;
        q.base.assign(point + 1, point + 1 + q.n);
        q.dir.assign(direction + 1, direction + 1 + q.n);
        return q.value_at(q.base);
    }

    static float line(void* c, double t)
    {
        quartic& q = *static_cast<quartic*>(c);
        ++q.lines;
        std::vector<float> p(q.base);
        for (int j = 0; j < q.n; j++)
            p[static_cast<std::size_t>(j)] += static_cast<float>(t) * q.dir[static_cast<std::size_t>(j)];
        return q.value_at(p);
    }

    static void gradient(void* c, float* point, float* g)
    {
        quartic& q = *static_cast<quartic*>(c);
        ++q.gradients;
        for (int j = 1; j <= q.n; j++) {
            float e = point[j] - 1.0f;
            g[j] = 4.0f * static_cast<float>(j) * e * e * e;
        }
    }

    objective as_objective() { return objective{this, setup, line, gradient}; }
};

TEST(Frprmn, StopsSilentlyAtTheIterationLimit)
{
    quartic q(3);
    float p[4] = {0.0f, 5.0f, -3.0f, 2.5f};
    int iter = -1;
    float fret = -1.0f;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A negative tolerance can never be met, so only the limit ends the loop.
    frprmn(p, 3, -1.0, 10, &iter, &fret, q.as_objective());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(iter, 10);
    EXPECT_EQ(q.setups, 10);
    EXPECT_EQ(q.gradients, 11);
    std::vector<float> reached(p + 1, p + 4);
    EXPECT_EQ(bits(fret), bits(q.value_at(reached)));
}

TEST(Frprmn, NoIterationsWhenTheLimitIsNotPositive)
{
    for (int limit : {0, -3}) {
        quartic q(2);
        float p[3] = {0.0f, 4.0f, 4.0f};
        int iter = -7;
        float fret = -7.0f;
        frprmn(p, 2, 0.1, limit, &iter, &fret, q.as_objective());
        EXPECT_EQ(q.gradients, 1);
        EXPECT_EQ(q.setups, 0);
        EXPECT_EQ(p[1], 4.0f);
        EXPECT_EQ(iter, -7);
        EXPECT_EQ(fret, -7.0f);
    }
}

namespace {
float empty_setup(void*, float*, float*) { return 5.0f; }
float empty_line(void*, double) { return 0.0f; }
void empty_gradient(void* c, float*, float*) { ++*static_cast<int*>(c); }
} // namespace

TEST(Frprmn, NoVariablesEndAtTheEmptyGradientNorm)
{
    int empty_gradients = 0;
    float p[1] = {0.0f};
    int iter = 0;
    float fret = -1.0f;
    frprmn(p, 0, 0.1, 10, &iter, &fret, objective{&empty_gradients, empty_setup, empty_line, empty_gradient});
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(fret, 0.0f);
    EXPECT_EQ(empty_gradients, 2); // the start, and the one after the failed stop test
}

TEST(Frprmn, StationaryStartStopsInTheFirstIteration)
{
    quartic q(2);
    float p[3] = {0.0f, 1.0f, 1.0f}; // the minimum: zero gradient, constant first line
    int iter = 0;
    float fret = -1.0f;
    frprmn(p, 2, 0.1, 10, &iter, &fret, q.as_objective());
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(p[1], 1.0f);
    EXPECT_EQ(p[2], 1.0f);
    EXPECT_EQ(fret, 0.0f);
    EXPECT_EQ(q.gradients, 1);
}

TEST(Frprmn, EachMinimisationWorksOnItsOwnContext)
{
    // The same objective from two starts, one after the other and side by side on two
    // threads, callbacks interleaving: the same bits and counts either way.
    auto solve = [](float start, quartic& q, std::vector<float>& p, int& iter, float& fret) {
        p.assign(5, start);
        p[2] = -start;
        frprmn(p.data(), 4, 1e-6, 10, &iter, &fret, q.as_objective());
    };
    quartic q1(4), q2(4), t1(4), t2(4);
    std::vector<float> p1, p2, r1, r2;
    int i1 = 0, i2 = 0, j1 = 0, j2 = 0;
    float f1 = 0, f2 = 0, g1 = 0, g2 = 0;
    solve(3.0f, q1, p1, i1, f1);
    solve(-2.0f, q2, p2, i2, f2);
    std::thread other([&] { solve(-2.0f, t2, r2, j2, g2); });
    solve(3.0f, t1, r1, j1, g1);
    other.join();
    for (std::size_t j = 1; j < 5; j++) {
        EXPECT_EQ(bits(p1[j]), bits(r1[j]));
        EXPECT_EQ(bits(p2[j]), bits(r2[j]));
    }
    EXPECT_EQ(bits(f1), bits(g1));
    EXPECT_EQ(bits(f2), bits(g2));
    EXPECT_EQ(i1, j1);
    EXPECT_EQ(i2, j2);
    EXPECT_EQ(q1.lines, t1.lines);
    EXPECT_EQ(q2.lines, t2.lines);
}
