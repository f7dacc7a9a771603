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

namespace {

// Between 2^23 and 2^24 the floats are the whole numbers, so from a = 2^23, b = 2^23 + 8
// mnbrak steps by whole numbers: its first golden step 8 + 1.618034 * 8 = 20.94 rounds to
// 21, and the farthest reach of its parabolic steps is 8 + 100 * (21 - 8) = 1308. Points are
// written below as offsets k from 2^23. Through values (k - v)^2 at 0, 8 and 21 every
// product of the parabolic step is an exact integer:
//   r = 8 (26 v - 377), q = 13 (16 v - 64), q - r = 2184,
//   numerator = -(4368 v - 34944), u = 8 + (4368 v - 34944) / 4368 = v,
// so the parabolic point is the vertex v itself.
const float origin = 8388608.0f; // 2^23
const float wall_value = 1.0e9f;

struct expansion {
    const char* what;
    float (*shape)(float k);
    std::vector<float> evaluated; // offsets, in order
    float a, b, c;                // the bracket returned, as offsets
    float fa, fb, fc;
};

float along(void* row, double t)
{
    log_point(nullptr, t);
    return static_cast<const expansion*>(row)->shape(static_cast<float>(t) - origin);
}

float square(float x) { return x * x; }
// Parabolas through the first three points; walls and ledges cut some of them off further on.
float vertex_beyond_limit(float k) { return k < 1000.0f ? square(k - 1400.0f) : wall_value; }
float vertex_at_limit(float k) { return k < 1000.0f ? square(k - 1308.0f) : wall_value; }
float vertex_before_limit(float k) { return square(k - 200.0f); }
// Beyond 100 a ledge between f(21) and f(8).
float vertex_behind_ledge(float k) { return k < 100.0f ? square(k - 200.0f) : 34000.0f; }
float vertex_on_c(float k) { return square(k - 21.0f); }
// The first three points on a line: q = r, the parabola has no vertex, and only the guard
// 1e-20 keeps its step finite, about 2184 / 2e-20 upwards.
float falling_line(float k) { return std::fabs(k - 600.0f); }

} // namespace

TEST(Mnbrak, ParabolicStepsBeyondTheBracketAreLimited)
{
    expansion rows[] = {
        {"vertex beyond the limit: the step is cut back to the limit", vertex_beyond_limit,
         {0, 8, 21, 1308}, 8, 21, 1308, 1937664, 1901641, wall_value},
        {"vertex on the limit: the limit is taken, not a golden step", vertex_at_limit,
         {0, 8, 21, 1308}, 8, 21, 1308, 1690000, 1656369, wall_value},
        {"points on a line: the guarded step goes upward and is cut back to the limit", falling_line,
         {0, 8, 21, 1308}, 8, 21, 1308, 592, 579, 708},
        // 200 + 1.618034 * (200 - 21) = 489.63 rounds to 490.
        {"vertex inside the limit and below f(c): one more golden step past it", vertex_before_limit,
         {0, 8, 21, 200, 490}, 21, 200, 490, 32041, 0, 84100},
        {"vertex inside the limit and above f(c): it closes the bracket", vertex_behind_ledge,
         {0, 8, 21, 200}, 8, 21, 200, 36864, 32041, 34000},
        // A vertex on c lies not beyond it: the golden step 21 + 1.618034 * 13 = 42.03 follows.
        {"vertex on c: a golden step past c instead", vertex_on_c,
         {0, 8, 21, 42}, 8, 21, 42, 169, 0, 441},
    };
    for (expansion& row : rows) {
        SCOPED_TRACE(row.what);
        evaluated.clear();
        float a = origin, b = origin + 8.0f, c, fa, fb, fc;
        mnbrak(&a, &b, &c, &fa, &fb, &fc, along, &row);
        std::vector<float> want;
        for (float k : row.evaluated)
            want.push_back(origin + k);
        expect_same_floats(evaluated, want);
        expect_same_floats({a, b, c}, {origin + row.a, origin + row.b, origin + row.c});
        expect_same_floats({fa, fb, fc}, {row.fa, row.fb, row.fc});
    }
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
