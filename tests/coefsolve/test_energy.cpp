// SPDX-License-Identifier: BSD-3-Clause
// The sparse-coding energy: penalty values, identities of the line restriction, and
// the fast loops (transposed reads, independent sums advanced together) against the
// plain loops, bit for bit, down to whole solves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cgf.h"
#include "column_sums.h"
#include "minimizer.h"
#include "tarvikutil.h"

using namespace coefsolve;

namespace {

// Copies the bytes, so comparing the results tells -0 from +0 and lets a NaN equal a NaN of the
// same pattern, which == on doubles would not do.
uint64_t bits(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Which of two NaN operands an addition passes on depends on the operand order the
// compiler picks for a commutative instruction, so NaN sign and payload are not part of
// the fixed arithmetic: every NaN compares as one value, everything else bit for bit.
uint64_t value_bits(double v)
{
    return std::isnan(v) ? 0x7ff8000000000000u : bits(v);
}

uint32_t bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A problem over a basis the fixture owns, with one context.
class Energy : public testing::Test {
protected:
    // Builds a random rows by cols basis, stored column by column, and a context with a random
    // signal. The same arguments give the same data. Each call takes new arrays, so a test that
    // calls it again must call release() in between; the last set is left to TearDown.
    void use(int rows, int cols, int choice, uint32_t seed)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        basis.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        for (double& a : basis)
            a = normal(rng);
        // Starts again from the defaults, so no pointer or parameter of an earlier round survives.
        // pr.A is set only after the resize above, which may move the storage of basis.
        pr = problem{};
        pr.A = basis.data();
        pr.L = rows;
        pr.M = cols;
        pr.lambda = 100.0;
        pr.beta = 2.2;
        pr.sigma = 0.316;
        pr.g_epsilon = 0.5;
        pr.g_sparsity_func = choice;
        // Comes before x and Atx are filled and after the sizes and A are set. The tests also read
        // pr.AtA after this call without filling it themselves.
        init_global_arrays(pr, &ctx, 1);
        for (int k = 0; k < pr.L; k++)
            ctx.x[k] = normal(rng);
        // Atx as the driver forms it: in increasing k for each j.
        for (int j = 0; j < pr.M; j++) {
            // The order of additions fixes the rounding. The plain gradient subtracts this value
            // and is compared bit for bit, so adding in another order could change the last bits.
            double s = 0.0;
            for (int k = 0; k < pr.L; k++)
                s += pr.A[k + j * pr.L] * ctx.x[k];
            ctx.Atx[j] = s;
        }
        // Tests check exact call counts, so counting starts from zero once the set-up is done.
        ctx.fcount = ctx.gcount = 0;
    }
    void release() { free_global_arrays(pr, &ctx, 1); }
    // Runs after every test, also when a failed ASSERT left the body early. Some tests have
    // already released their last problem by then, so free_global_arrays has to accept a context
    // it has already freed.
    void TearDown() override { release(); }

    // The vectors are 1-based: coefficient j sits at index j, and slot 0 is an unused zero. Hence
    // the size M + 1.
    std::vector<float> random_unit_vector(uint32_t seed, float scale) const
    {
        std::mt19937 rng(seed);
        std::normal_distribution<float> normal(0.0f, scale);
        std::vector<float> v(static_cast<std::size_t>(pr.M) + 1, 0.0f);
        for (int j = 1; j <= pr.M; j++)
            v[static_cast<std::size_t>(j)] = normal(rng);
        return v;
    }

    std::vector<double> basis;
    problem pr;
    context ctx;
};

// The plain loops of the energy, in the order its definition gives, on the data of a
// context (its problem, x and Atx) and a line of their own.
namespace plain {

// Dot product of columns i and j, added in increasing k; the entries of AtA must equal it to the
// last bit.
double gram(const problem& p, int i, int j)
{
    double s = 0.0;
    for (int k = 0; k < p.L; k++)
        s += p.A[k + i * p.L] * p.A[k + j * p.L];
    return s;
}

// State that init_f1dim stores for later f1dim calls: start point, direction, and the three
// coefficients of the quadratic pk3*t*t + pk2*t + pk1. The fixed arrays hold at most 4096
// coefficients, and nothing checks M against that.
struct line {
    const context* c;
    double ps0[4096], pd[4096], pk1, pk2, pk3;
};

// Returns the energy at point and prepares the line through it. It must run before f1dim, which
// reads only what is stored here. The direction shapes pk2 and pk3 but not the returned value.
float init_f1dim(void* lp, float* point, float* direction)
{
    line& ln = *static_cast<line*>(lp);
    const problem& p = *ln.c->shared;
    const int L = p.L, M = p.M;
    const double* A = p.A;
    const double* x = ln.c->x;
    for (int j = 0; j < M; j++) {
        ln.ps0[j] = point[j + 1];
        ln.pd[j] = direction[j + 1];
    }
    ln.pk1 = ln.pk2 = ln.pk3 = 0.0;
    for (int i = 0; i < L; i++) {
        // u and v are entry i of the basis times the point and times the direction, so the
        // reconstruction at step t is u + t*v and no later call needs the basis again.
        double u = 0.0, v = 0.0;
        for (int j = 0; j < M; j++) {
            u += A[i + j * L] * ln.ps0[j];
            v += A[i + j * L] * ln.pd[j];
        }
        // This is (u - x)^2 without the constant x^2: for u = 3 and x = 1 it gives (3 - 2)*3 = 3,
        // which is 4 - 1. The energy at zero coefficients therefore has no signal term.
        ln.pk1 += (u - 2 * x[i]) * u;
        ln.pk2 += (u - x[i]) * v;
        ln.pk3 += v * v;
    }
    ln.pk1 = (p.lambda * 0.5) * ln.pk1;
    // No factor of one half here: the cross term of the square, 2*(u - x)*t*v, cancels it.
    ln.pk2 = p.lambda * ln.pk2;
    ln.pk3 = (p.lambda * 0.5) * ln.pk3;
    // The quadratic part is rounded to float before the penalty is added in double. Keeping it in
    // double would change the last bits of some results.
    float q = static_cast<float>(ln.pk1);
    double S = 0.0;
    for (int j = 0; j < M; j++)
        S += sparse(p, ln.ps0[j] / p.sigma);
    return static_cast<float>(static_cast<double>(q) + S * p.beta);
}

// Energy at point + t*direction, from the stored coefficients and one penalty pass over M entries.
// The step is narrowed to float first, so a double that is no exact float is evaluated at its
// rounded value.
float f1dim(void* lp, double t_in)
{
    line& ln = *static_cast<line*>(lp);
    const problem& p = *ln.c->shared;
    float t = static_cast<float>(t_in);
    // At t = 0 this reduces to pk1 and the penalty arguments reduce to the start point, so for
    // finite data the result repeats that of init_f1dim.
    float q = static_cast<float>((t * ln.pk3 + ln.pk2) * t + ln.pk1);
    double S = 0.0;
    for (int j = 0; j < p.M; j++)
        S += sparse(p, (t * ln.pd[j] + ln.ps0[j]) / p.sigma);
    return static_cast<float>(static_cast<double>(q) + S * p.beta);
}

// Gradient at any point: lambda*(AtA*s - Atx) plus the penalty slope times beta/sigma, the inner
// derivative of s/sigma. It uses only the context of the line, so it needs no init_f1dim before
// it.
void dfunc(void* lp, float* point, float* gradient)
{
    const line& ln = *static_cast<line*>(lp);
    const problem& p = *ln.c->shared;
    const int M = p.M;
    // The quotient is formed once and then multiplied in; dividing by sigma and multiplying by
    // beta for each entry could round differently.
    double c = p.beta / p.sigma;
    for (int i = 0; i < M; i++) {
        double g = 0.0;
        for (int j = 0; j < M; j++)
            g += static_cast<double>(point[j + 1]) * p.AtA[j + i * M];
        double r = (g - ln.c->Atx[i]) * p.lambda;
        gradient[i + 1] = static_cast<float>(sparse_prime(p, static_cast<double>(point[i + 1]) / p.sigma) * c + r);
    }
}

} // namespace plain

// Every vector level this machine has, the plain one first.
std::vector<simd::level> levels_here()
{
    // The <= test relies on the enumerators of simd::level rising from plain to avx512.
    std::vector<simd::level> levels;
    for (simd::level l : {simd::level::plain, simd::level::avx2, simd::level::avx512})
        if (l <= simd::supported())
            levels.push_back(l);
    return levels;
}


// One row of the table: the expected penalty value and slope at u for a given choice and eps.
struct penalty_case {
    int choice;
    double eps;
    double u;
    double value;
    double slope;
};

} // namespace

// Choice 0 is log(1 + u^2) and choice 2 is sqrt(eps + u^2). Choice 1 is u^2/(2*eps) below eps and
// |u| - eps/2 from there on: for u = -2.7 and eps = 0.5 that is 2.7 - 0.25 = 2.45. Both branches
// give 0.25 at |u| = 0.5, so value and slope are continuous there.
TEST(Penalty, ValuesAndSlopesOfEachChoice)
{
    // Values that the formulas give exactly in double.
    const penalty_case cases[] = {
        {1, 0.5, 0.3, 0.3 * 0.3 / 1.0, 0.3 / 0.5},
        {1, 0.5, 0.5, 0.25, 1.0}, // |u| = eps takes the linear branch
        {1, 0.5, -2.7, (2.0 * 2.7 - 0.5) * 0.5, -1.0},
        {1, 0.0, -3.25, 3.25, -1.0}, // eps 0: |u|
        {1, 0.0, 0.0, 0.0, 0.0},
        {0, 0.5, 0.0, 0.0, 0.0},
        {0, 0.5, 1.0, std::log(2.0), 1.0},
        {2, 0.5, 0.0, std::sqrt(0.5), 0.0},
        {2, 0.5, 2.0, std::sqrt(4.5), 2.0 / std::sqrt(4.5)},
    };
    for (const auto& c : cases) {
        parameters p;
        p.g_sparsity_func = c.choice;
        p.g_epsilon = c.eps;
        EXPECT_EQ(bits(sparse(p, c.u)), bits(c.value)) << c.choice << " " << c.u;
        EXPECT_EQ(bits(sparse_prime(p, c.u)), bits(c.slope)) << c.choice << " " << c.u;
    }
}

TEST(Penalty, InvalidChoiceIsAFatalErrorNotAnExit)
{
    parameters p;
    p.g_sparsity_func = 3;
    // Both functions must reject the choice with the same message.
    for (auto penalty : {sparse, sparse_prime}) {
        testing::internal::CaptureStderr();
        try {
            penalty(p, 1.0);
            ADD_FAILURE() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_STREQ(e.what(), "Error: sparsity function is not properly specified!");
            // Only this call should print. The exact match on the captured text below also shows
            // that the throw itself wrote nothing to stderr.
            write_report(e);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: sparsity function is not properly specified!\n");
    }
}

// Only choice 2 is nonzero at zero, with sqrt(eps) for each coefficient: five times sqrt(0.5)
// times 2.2, about 7.778. The random direction must have no effect.
TEST_F(Energy, EnergyAtZeroIsThePenaltyOfZero)
{
    for (int choice : {0, 1, 2}) {
        use(7, 5, choice, 11);
        std::vector<float> zero(6, 0.0f), dir = random_unit_vector(3, 1.0f);
        const float e0 = init_f1dim(&ctx, zero.data(), dir.data());
        double S = 0.0;
        // Added up term by term, as the energy does; a single multiplication by M could round
        // differently.
        for (int j = 0; j < pr.M; j++)
            S += choice == 2 ? std::sqrt(0.5) : 0.0;
        EXPECT_EQ(bits(e0), bits(static_cast<float>(S * pr.beta))) << choice;
        release();
    }
}

TEST_F(Energy, LineAtZeroRepeatsTheSetUpAndEveryCallCounts)
{
    use(9, 6, 1, 5);
    auto p = random_unit_vector(1, 2.0f), dir = random_unit_vector(2, 1.0f);
    const float e = init_f1dim(&ctx, p.data(), dir.data());
    EXPECT_EQ(bits(f1dim(&ctx, 0.0)), bits(e));
    // One step along the line is the energy at p + d, but for float roundings.
    std::vector<float> moved(p);
    for (int j = 1; j <= pr.M; j++)
        moved[static_cast<std::size_t>(j)] += dir[static_cast<std::size_t>(j)];
    const float at_one = f1dim(&ctx, 1.0);
    const float direct = init_f1dim(&ctx, moved.data(), dir.data());
    // The moved point was rounded to float entry by entry, while f1dim works on the line in
    // double, so only closeness can be asked for, not equal bits.
    EXPECT_NEAR(at_one, direct, 1e-3 * std::fabs(direct));
    // Two set-ups and two line evaluations: init_f1dim counts as an energy call just like f1dim.
    EXPECT_EQ(ctx.fcount, 4);
    std::vector<float> g(static_cast<std::size_t>(pr.M) + 1);
    dfunc(&ctx, p.data(), g.data());
    EXPECT_EQ(ctx.gcount, 1);
}

TEST_F(Energy, NoCoefficientsOrNoSamplesLeaveOnlyWhatIsLeft)
{
    use(4, 0, 0, 1); // M = 0: every energy 0, an empty gradient, calls still counted
    // Even with no coefficients a 1-based vector has its unused slot 0.
    float none[1] = {0.0f};
    EXPECT_EQ(init_f1dim(&ctx, none, none), 0.0f);
    EXPECT_EQ(f1dim(&ctx, 0.5), 0.0f);
    dfunc(&ctx, none, none);
    EXPECT_EQ(ctx.fcount, 2);
    EXPECT_EQ(ctx.gcount, 1);
    release();

    use(0, 3, 2, 1); // L = 0: the energy is the penalty term alone
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(pr.AtA[i], 0.0);
    auto p = random_unit_vector(4, 1.0f);
    double S = 0.0;
    for (int j = 0; j < pr.M; j++)
        S += sparse(pr, static_cast<double>(p[static_cast<std::size_t>(j) + 1]) / pr.sigma);
    // The same vector can serve as point and direction because the returned energy does not depend
    // on the direction.
    EXPECT_EQ(bits(init_f1dim(&ctx, p.data(), p.data())), bits(static_cast<float>(0.0 + S * pr.beta)));
}

TEST(ColumnSums, EveryLevelGivesThePlainBits)
{
    // Sizes around the vector widths, the four-column blocks and the blocks of
    // accumulators, with values that a reordered or fused sum would get wrong:
    // cancellation, NaN, infinities, subnormals, signed zeros.
    const double specials[] = {std::nan(""), INFINITY, -INFINITY, 4.9e-324, -0.0, 1e300, -1e300, 1e-17};
    uint32_t seed = 40;
    for (int n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 33}) {
        for (int count : {0, 1, 2, 3, 4, 5, 7, 9}) {
            std::mt19937 rng(++seed);
            std::normal_distribution<double> normal;
            // Zero to 18 sums, so that full blocks of eight, leftovers and the empty call all
            // occur.
            const int sums = static_cast<int>(rng() % 19); // one to three blocks of eight, or none
            // Leaves a gap of three filled entries between columns, so code that steps by n
            // instead of stride picks up wrong values.
            const std::size_t stride = static_cast<std::size_t>(n) + 3;
            // The extra entry keeps the vectors from being empty. In start it also lies just past
            // the n entries to be updated, and the comparison below covers it, so a write beyond n
            // can be seen.
            std::vector<double> columns(stride * static_cast<std::size_t>(count) + 1),
                start(static_cast<std::size_t>(n) + 1);
            std::vector<std::vector<double>> scales(static_cast<std::size_t>(sums) + 1,
                                                    std::vector<double>(static_cast<std::size_t>(count) + 1));
            // About one entry in nine is a special value; the rest are scaled by powers of two
            // from 2^-30 to 2^29, so that the order of additions shows in the rounding.
            auto fill = [&](std::vector<double>& v) {
                for (double& e : v)
                    e = rng() % 9 == 0 ? specials[rng() % 8]
                                       : normal(rng) * std::ldexp(1.0, static_cast<int>(rng() % 60) - 30);
            };
            fill(columns);
            fill(start);
            for (auto& s : scales)
                fill(s);
            std::vector<double> plain_u = start;
            add_columns_at(simd::level::plain, plain_u.data(), columns.data(), stride, scales[0].data(), count, n);
            // Each of the many sums against the one-accumulator plain loop on its scales.
            std::vector<std::vector<double>> plain_many(static_cast<std::size_t>(sums), start);
            // scales[0] belongs to the single sum, so sum r uses scales[r + 1] here and in the
            // runs below.
            for (int r = 0; r < sums; r++)
                add_columns_at(simd::level::plain, plain_many[static_cast<std::size_t>(r)].data(), columns.data(),
                               stride, scales[static_cast<std::size_t>(r) + 1].data(), count, n);
            for (simd::level l : levels_here()) {
                std::vector<double> u = start;
                add_columns_at(l, u.data(), columns.data(), stride, scales[0].data(), count, n);
                std::vector<std::vector<double>> many(static_cast<std::size_t>(sums), start);
                std::vector<double*> acc;
                std::vector<const double*> by;
                for (int r = 0; r < sums; r++) {
                    acc.push_back(many[static_cast<std::size_t>(r)].data());
                    by.push_back(scales[static_cast<std::size_t>(r) + 1].data());
                }
                // The sums share the columns but each has its own scales and accumulator, and
                // advancing them together must not change a bit of any one of them.
                add_columns_many_at(l, acc.data(), by.data(), sums, columns.data(), stride, count, n);
                for (std::size_t i = 0; i < u.size(); i++) {
                    ASSERT_EQ(value_bits(u[i]), value_bits(plain_u[i]))
                        << simd::name(l) << " seed " << seed << " entry " << i;
                    for (int r = 0; r < sums; r++)
                        ASSERT_EQ(value_bits(many[static_cast<std::size_t>(r)][i]),
                                  value_bits(plain_many[static_cast<std::size_t>(r)][i]))
                            << simd::name(l) << " seed " << seed << " sum " << r << " entry " << i;
                }
            }
        }
    }
}

TEST_F(Energy, FastLoopsGiveThePlainBits)
{
    // Sizes around the vector widths and odd ones, every penalty, every vector level.
    const int sizes[][2] = {{1, 1}, {3, 5}, {8, 8}, {17, 9}, {33, 70}, {64, 31}};
    for (simd::level level : levels_here()) {
        // Made before use(), so that the Gram matrix is also built under this limit, and kept
        // alive until the end of the round.
        simd::at_most pinned(level);
        SCOPED_TRACE(simd::name(level));
        uint32_t seed = 100;
        for (const auto& size : sizes) {
            for (int choice : {0, 1, 2}) {
                use(size[0], size[1], choice, ++seed);
                const int M = pr.M;
                for (int i = 0; i < M; i++)
                    for (int j = 0; j < M; j++)
                        ASSERT_EQ(bits(pr.AtA[i + j * M]), bits(plain::gram(pr, i, j)))
                            << "seed " << seed << " entry " << i << "," << j;
                // Points at the fixture's context, so both sides read the same x, Atx and AtA. It
                // is made anew for each problem, and its set-up call below must come before the
                // steps along the line.
                plain::line ln{&ctx, {}, {}, 0, 0, 0};
                auto p = random_unit_vector(seed, 1.5f), dir = random_unit_vector(seed + 1, 0.5f);
                ASSERT_EQ(bits(init_f1dim(&ctx, p.data(), dir.data())),
                          bits(plain::init_f1dim(&ln, p.data(), dir.data())))
                    << "seed " << seed;
                // Both sides get the step already narrowed to float; values such as -0.618034 are
                // not exact in float.
                for (double t : {0.0, 1.0, -0.618034, 2.5e-3, 17.0})
                    ASSERT_EQ(bits(f1dim(&ctx, static_cast<float>(t))),
                              bits(plain::f1dim(&ln, static_cast<float>(t))))
                        << "seed " << seed << " t " << t;
                std::vector<float> g(p.size()), pg(p.size());
                dfunc(&ctx, p.data(), g.data());
                plain::dfunc(&ln, p.data(), pg.data());
                for (int j = 1; j <= M; j++)
                    ASSERT_EQ(bits(g[static_cast<std::size_t>(j)]), bits(pg[static_cast<std::size_t>(j)]))
                        << "seed " << seed << " component " << j;
                release();
            }
        }
    }
}

// The penalty choice and the thread count both follow trial % 3: choice 0 runs on one thread,
// choice 1 on two, choice 2 on three. The start alternates between random and zero, so each of the
// six combinations comes up four times.
TEST_F(Energy, WholeSolvesMatchThePlainEnergyBitForBit)
{
    // cgf, on one thread and on several, against frprmn driven by the plain callbacks,
    // on random problems: more columns than a worker solves side by side, so that its
    // columns end at different iterations and the next ones join those in flight.
    for (simd::level level : levels_here()) {
        simd::at_most pinned(level);
        SCOPED_TRACE(simd::name(level));
        uint32_t seed = 500;
        for (int trial = 0; trial < 24; trial++) {
            ++seed;
            std::mt19937 rng(seed);
            const int rows = 1 + static_cast<int>(rng() % 40);
            const int cols = 1 + static_cast<int>(rng() % 40);
            const int choice = trial % 3;
            use(rows, cols, choice, seed);
            const int L = pr.L, M = pr.M;
            std::normal_distribution<double> normal;
            const int N = 19;
            std::vector<double> signals(static_cast<std::size_t>(rows * N)),
                start(static_cast<std::size_t>(cols * N));
            for (double& v : signals)
                v = normal(rng);
            for (double& v : start)
                v = trial % 2 ? 0.0 : normal(rng);

            std::vector<double> out(start.size());
            double iters, fcounts, gcounts;
            cgf(pr, out.data(), &iters, &fcounts, &gcounts, start.data(), signals.data(), N, 0.01, 100, 0,
                parallel::options{1 + trial % 3, nullptr});

            // One line serves all columns of the trial, since frprmn is handed the set-up callback
            // along with the others. The loop replaces only x and Atx in the context; the basis
            // and AtA stay those of use().
            plain::line ln{&ctx, {}, {}, 0, 0, 0};
            for (int i = 0; i < N; i++) {
                for (int k = 0; k < L; k++)
                    ctx.x[k] = signals[static_cast<std::size_t>(k + i * L)];
                // Atx must be formed again whenever x changes, or the gradient would still belong
                // to the previous signal.
                for (int j = 0; j < M; j++) {
                    double s = 0.0;
                    for (int k = 0; k < L; k++)
                        s += pr.A[k + j * L] * ctx.x[k];
                    ctx.Atx[j] = s;
                }
                std::vector<float> p(static_cast<std::size_t>(M) + 1);
                // The solver works on 1-based floats, so the double start values are rounded here,
                // before the first energy.
                for (int j = 0; j < M; j++)
                    p[static_cast<std::size_t>(j) + 1] =
                        static_cast<float>(start[static_cast<std::size_t>(j + i * M)]);
                int iter = 0;
                float fret = 0.0f;
                frprmn(p.data(), M, 0.01f, 10, &iter, &fret,
                       objective{&ln, plain::init_f1dim, plain::f1dim, plain::dfunc});
                // Widening a float to double is exact, so equal bits mean that cgf ended on the
                // very same float coefficients.
                for (int j = 0; j < M; j++)
                    ASSERT_EQ(bits(out[static_cast<std::size_t>(j + i * M)]),
                              bits(static_cast<double>(p[static_cast<std::size_t>(j) + 1])))
                        << "seed " << seed << " column " << i << " coefficient " << j;
            }
            release();
        }
    }
}
