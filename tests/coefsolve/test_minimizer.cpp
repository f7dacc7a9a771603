// The minimizer's evaluation sequences on small functions, in float bits, and the
// paths by which frprmn ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "minimizer.h"
#include "tarvikutil.h"

using namespace coefsolve;

namespace {

std::vector<float> evaluated;

float log_point(double t)
{
    evaluated.push_back(static_cast<float>(t));
    return 0.0f;
}

float parabola(double t_in) // (t - 2)^2 in float
{
    const float t = static_cast<float>(t_in);
    log_point(t);
    return (t - 2.0f) * (t - 2.0f);
}

float rising(double t_in) // f(1) > f(0)
{
    log_point(t_in);
    return static_cast<float>(t_in) * 3.0f + 1.0f;
}

float constant(double t_in)
{
    log_point(t_in);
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
    mnbrak(&a, &b, &c, &fa, &fb, &fc, parabola);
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
    mnbrak(&a, &b, &c, &fa, &fb, &fc, rising);
    ASSERT_GE(evaluated.size(), 3u);
    EXPECT_EQ(bits(evaluated[2]), bits(golden_from(0.0f, 1.0f))); // -1.618034
    EXPECT_LT(evaluated[2], 0.0f);

    // A constant function: three evaluations and no loop, the points not exchanged.
    evaluated.clear();
    a = 0.0f;
    b = 1.0f;
    mnbrak(&a, &b, &c, &fa, &fb, &fc, constant);
    expect_same_floats(evaluated, {0.0f, 1.0f, golden_from(1.0f, 0.0f)});
    EXPECT_EQ(a, 0.0f);
    EXPECT_EQ(b, 1.0f);
}

TEST(Brent, ParabolaTakesFiveEvaluations)
{
    evaluated.clear();
    const float c0 = golden_from(1.0f, 0.0f);
    float xmin = -1.0f;
    const float fmin = brent(1.0f, 2.0f, c0, parabola, 2.0e-4f, &xmin);
    const float t1 = static_cast<float>(2.0e-4f * 2.0 + 1.0e-10);
    const float down = 2.0f + static_cast<float>(0.3819660 * (1.0f - 2.0f));
    const float up = 2.0f + static_cast<float>(0.3819660 * (c0 - 2.0f));
    expect_same_floats(evaluated, {2.0f, down, up, 2.0f + t1, 2.0f - t1});
    EXPECT_EQ(fmin, 0.0f);
    EXPECT_EQ(xmin, 2.0f);
}

namespace {
float never_settles(double t)
{
    log_point(t);
    return -static_cast<float>(t);
}
} // namespace

TEST(Brent, NotConvergingIsTheFatalReport)
{
    evaluated.clear();
    float xmin = 0.0f;
    testing::internal::CaptureStderr();
    try {
        brent(0.0f, 1.0f, INFINITY, never_settles, 2.0e-4f, &xmin);
        ADD_FAILURE() << "brent returned";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "Too many iterations in brent");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tarvik run-time error...\nToo many iterations in brent\n...now exiting to system...\n");
    EXPECT_EQ(evaluated.size(), 101u); // once before the loop and once per pass
}

// A separable objective sum_j w_j (p_j - 1)^4 with its line and gradient, counting calls.
namespace quartic {
int n = 0;
int setups = 0, lines = 0, gradients = 0;
std::vector<float> base, dir;

float value_at(const std::vector<float>& p)
{
    float f = 0.0f;
    for (int j = 0; j < n; j++) {
        float e = p[static_cast<std::size_t>(j)] - 1.0f;
        f += static_cast<float>(j + 1) * e * e * e * e;
    }
    return f;
}

float setup(float* point, float* direction)
{
    ++setups;
    base.assign(point + 1, point + 1 + n);
    dir.assign(direction + 1, direction + 1 + n);
    return value_at(base);
}

float line(double t)
{
    ++lines;
    std::vector<float> p(base);
    for (int j = 0; j < n; j++)
        p[static_cast<std::size_t>(j)] += static_cast<float>(t) * dir[static_cast<std::size_t>(j)];
    return value_at(p);
}

void gradient(float* point, float* g)
{
    ++gradients;
    for (int j = 1; j <= n; j++) {
        float e = point[j] - 1.0f;
        g[j] = 4.0f * static_cast<float>(j) * e * e * e;
    }
}

void reset(int size)
{
    n = size;
    setups = lines = gradients = 0;
}
} // namespace quartic

TEST(Frprmn, StopsSilentlyAtTheIterationLimit)
{
    quartic::reset(3);
    ITMAX = 10;
    float p[4] = {0.0f, 5.0f, -3.0f, 2.5f};
    int iter = -1;
    float fret = -1.0f;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A negative tolerance can never be met, so only the limit ends the loop.
    frprmn(p, 3, -1.0, &iter, &fret, quartic::setup, quartic::line, quartic::gradient);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(iter, 10);
    EXPECT_EQ(quartic::setups, 10);
    EXPECT_EQ(quartic::gradients, 11);
    std::vector<float> reached(p + 1, p + 4);
    EXPECT_EQ(bits(fret), bits(quartic::value_at(reached)));
}

TEST(Frprmn, NoIterationsWhenTheLimitIsNotPositive)
{
    for (int limit : {0, -3}) {
        quartic::reset(2);
        ITMAX = limit;
        float p[3] = {0.0f, 4.0f, 4.0f};
        int iter = -7;
        float fret = -7.0f;
        frprmn(p, 2, 0.1, &iter, &fret, quartic::setup, quartic::line, quartic::gradient);
        EXPECT_EQ(quartic::gradients, 1);
        EXPECT_EQ(quartic::setups, 0);
        EXPECT_EQ(p[1], 4.0f);
        EXPECT_EQ(iter, -7);
        EXPECT_EQ(fret, -7.0f);
    }
    ITMAX = 10;
}

namespace {
int empty_gradients = 0;
float empty_setup(float*, float*) { return 5.0f; }
float empty_line(double) { return 0.0f; }
void empty_gradient(float*, float*) { ++empty_gradients; }
} // namespace

TEST(Frprmn, NoVariablesEndAtTheEmptyGradientNorm)
{
    ITMAX = 10;
    empty_gradients = 0;
    float p[1] = {0.0f};
    int iter = 0;
    float fret = -1.0f;
    frprmn(p, 0, 0.1, &iter, &fret, empty_setup, empty_line, empty_gradient);
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(fret, 0.0f);
    EXPECT_EQ(empty_gradients, 2); // the start, and the one after the failed stop test
}

TEST(Frprmn, StationaryStartStopsInTheFirstIteration)
{
    quartic::reset(2);
    ITMAX = 10;
    float p[3] = {0.0f, 1.0f, 1.0f}; // the minimum: zero gradient, constant first line
    int iter = 0;
    float fret = -1.0f;
    frprmn(p, 2, 0.1, &iter, &fret, quartic::setup, quartic::line, quartic::gradient);
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(p[1], 1.0f);
    EXPECT_EQ(p[2], 1.0f);
    EXPECT_EQ(fret, 0.0f);
    EXPECT_EQ(quartic::gradients, 1);
}

TEST(Vector, EmptyRangeStillGetsABlockAndHugeRangesAreRefused)
{
    float* v = vector(1, 0);
    ASSERT_NE(v, nullptr);
    free_vector(v, 1, 0);
    testing::internal::CaptureStderr();
    EXPECT_THROW(vector(1, -5), fatal_error);
    if (sizeof(long) == sizeof(std::size_t)) { // on 64-bit Windows every range of longs has a byte size
        EXPECT_THROW(vector(1, std::numeric_limits<long>::max() / 2), fatal_error); // bytes beyond size_t
    }
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("allocation failure in vector()\n"), std::string::npos);
}
