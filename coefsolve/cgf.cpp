// SPDX-License-Identifier: BSD-3-Clause
#include "cgf.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "column_sums.h"
#include "minimizer.h"
#include "natural_log.h"
#include "simd_vectors.h"
#include "tarvikutil.h"

namespace coefsolve {

namespace {

const char invalid_penalty[] = "Error: sparsity function is not properly specified!";

[[noreturn]] void invalid_sparsity()
{
    throw fatal_error(invalid_penalty, fatal_error::report_form::message_only);
}

template <int choice>
double penalty(double u, double eps)
{
    if constexpr (choice == 0) {
        return natural_log(u * u + 1.0); // the same bits on every platform
    } else if constexpr (choice == 1) {
        if (eps > std::fabs(u))
            return u * u / (eps + eps);
        return (2.0 * std::fabs(u) - eps) * 0.5;
    } else {
        return std::sqrt(u * u + eps);
    }
}

template <int choice>
double penalty_slope(double u, double eps)
{
    if constexpr (choice == 0) {
        return (u + u) / (u * u + 1.0);
    } else if constexpr (choice == 1) {
        if (eps > std::fabs(u))
            return u / eps;
        return u > 0.0 ? 1.0 : (u < 0.0 ? -1.0 : 0.0);
    } else {
        return u / std::sqrt(u * u + eps);
    }
}

// Calls body with the penalty choice as a compile-time constant, so that loops over
// the coefficients choose their penalty once rather than per element.
template <class Body>
decltype(auto) with_penalty(int choice, Body body)
{
    switch (choice) {
    case 0:
        return body(std::integral_constant<int, 0>{});
    case 1:
        return body(std::integral_constant<int, 1>{});
    case 2:
        return body(std::integral_constant<int, 2>{});
    default:
        invalid_sparsity();
    }
}

// Where a line evaluation takes its penalty arguments: u_j = s0_j / sigma at the line's
// start (the set-up), u_j = (t d_j + s0_j) / sigma along it.
struct penalty_arguments {
    const double* s0;
    const double* d; // null at the start
    double t;        // a float's value
    double sigma;
};

// The penalty values of a block, one body (penalty_values.h) compiled for each
// instruction set: the compiler forms several values at once, as wide as the set allows.
namespace at_plain {
#include "penalty_values.h"
} // namespace at_plain

#if defined(SIMD_X86)
SIMD_BEGIN_AVX2
namespace at_avx2 {
#include "penalty_values.h"
} // namespace at_avx2
SIMD_END

SIMD_BEGIN_AVX512
namespace at_avx512 {
#include "penalty_values.h"
} // namespace at_avx512
SIMD_END
#endif

template <int choice, bool on_line>
double penalty_sum_of(const penalty_arguments& a, int M, double eps, simd::level level)
{
#if defined(SIMD_X86)
    const auto fill = simd::pick(level, at_plain::penalty_values<choice, on_line>,
                                 at_avx2::penalty_values<choice, on_line>, at_avx512::penalty_values<choice, on_line>);
#else
    const auto fill = at_plain::penalty_values<choice, on_line>;
#endif
    // A block at a time: the values formed together (the logarithms several at once
    // where the processor allows), then added in order.
    constexpr int block = 64;
    double in[block];
    double out[block];
    double sum = 0.0;
    for (int first = 0; first < M; first += block) {
        const int count = M - first < block ? M - first : block;
        fill(a, eps, first, count, in);
        if constexpr (choice == 0) {
            natural_logs_at(level, in, out, count);
            for (int j = 0; j < count; j++)
                sum += out[j];
        } else {
            for (int j = 0; j < count; j++)
                sum += in[j];
        }
    }
    return sum;
}

// sum over j = 0..M-1 of P(u_j).
double penalty_sum(const problem& p, const penalty_arguments& a)
{
    return with_penalty(p.g_sparsity_func, [&](auto choice) {
        return a.d ? penalty_sum_of<decltype(choice)::value, true>(a, p.M, p.g_epsilon, p.level)
                   : penalty_sum_of<decltype(choice)::value, false>(a, p.M, p.g_epsilon, p.level);
    });
}

template <int choice>
void fill_gradient(const context& c, const float* point, float* gradient)
{
    const problem& p = *c.shared;
    const int M = p.M;
    const double lambda = p.lambda, sigma = p.sigma, eps = p.g_epsilon;
    const double* const grad_sum = c.grad_sum;
    const double* const Atx = c.Atx;
    const double cc = p.beta / sigma;
    for (int i = 0; i < M; i++) {
        const double r = (grad_sum[i] - Atx[i]) * lambda;
        gradient[i + 1] =
            static_cast<float>(penalty_slope<choice>(static_cast<double>(point[i + 1]) / sigma, eps) * cc + r);
    }
}

double* take(std::size_t count)
{
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return nullptr;
    return static_cast<double*>(std::malloc((count == 0 ? 1 : count) * sizeof(double)));
}

void release(double*& p)
{
    std::free(p);
    p = nullptr;
}

// Doubles in a cache line, and count rounded up to whole lines.
constexpr std::size_t line = 8;
std::size_t whole_lines(std::size_t count) { return (count + line - 1) / line * line; }

// The arrays of one context, in one block of their own that starts and ends with a line
// of slack, each array on whole lines of the block: no two workers ever write to one
// cache line. False when the block cannot be had.
bool take_context_block(context& c, std::size_t l, std::size_t m)
{
    const std::size_t most = std::numeric_limits<std::size_t>::max() / sizeof(double) / 16;
    if (l > most || m > most)
        return false;
    const std::size_t wl = whole_lines(l), wm = whole_lines(m);
    c.block = take(3 * wl + 5 * wm + 3 * line);
    if (!c.block)
        return false;
    // The first whole line of the block's data after a line of slack.
    const std::size_t at = reinterpret_cast<std::uintptr_t>(c.block) / sizeof(double) % line;
    double* next = c.block + line + (line - at) % line;
    for (double** array : {&c.x, &c.line_u, &c.line_v}) {
        *array = next;
        next += wl;
    }
    for (double** array : {&c.s0, &c.d, &c.Atx, &c.grad_sum, &c.point_wide}) {
        *array = next;
        next += wm;
    }
    return true;
}

std::size_t offset(int index, int stride)
{
    return static_cast<std::size_t>(index) * static_cast<std::size_t>(stride);
}

// AtA(i, j) = sum over k of A(k, i) A(k, j). Every entry of the upper triangle is its
// own sum in increasing k; the lower triangle is its mirror, since the products
// commute exactly and so give the same sums.
void fill_gram(const problem& p)
{
    const int L = p.L, M = p.M;
    double* const AtA = p.AtA;
    for (int j = 0; j < M; j++) {
        double* column = AtA + offset(j, M);
        for (int i = 0; i <= j; i++)
            column[i] = 0.0;
        add_columns_at(p.level, column, p.At, static_cast<std::size_t>(M), p.A + offset(j, L), L, j + 1);
    }
    for (int j = 0; j < M; j++)
        for (int i = 0; i < j; i++)
            AtA[static_cast<std::size_t>(j) + offset(i, M)] = AtA[static_cast<std::size_t>(i) + offset(j, M)];
}

// The columns a worker solves side by side, and the most that one product serves.
constexpr int lanes = 8;

// Atx(j) = sum over k of A(k, j) x(k), in increasing k for every j, for each of count
// contexts, A' read once for them all.
void fill_atxs(context* const* contexts, int count)
{
    for (int first = 0; first < count; first += lanes) {
        context* const* c = contexts + first;
        const int n = count - first < lanes ? count - first : lanes;
        const problem& p = *c[0]->shared;
        double* acc[lanes];
        const double* scales[lanes];
        for (int r = 0; r < n; r++) {
            for (int j = 0; j < p.M; j++)
                c[r]->Atx[j] = 0.0;
            acc[r] = c[r]->Atx;
            scales[r] = c[r]->x;
        }
        add_columns_many_at(p.level, acc, scales, n, p.At, static_cast<std::size_t>(p.M), p.L, p.M);
    }
}

// The console text of a call, written in column order whoever solves a column: a
// column's counter once every earlier column's lines are written and it has begun, its
// result line once it is done too. On one thread this is the order of the loop itself.
class console_lines {
public:
    console_lines(int N, bool lines, bool progress)
        : lines_(lines), progress_(progress), columns_(lines || progress ? static_cast<std::size_t>(N) : 0)
    {
    }

    void begun(int i)
    {
        if (columns_.empty())
            return;
        std::lock_guard<std::mutex> hold(lock_);
        columns_[static_cast<std::size_t>(i)].begun = true;
        if (i == next_)
            write_counter();
    }

    void done(int i, float fret, int iter, int fcount, int gcount)
    {
        if (columns_.empty())
            return;
        std::lock_guard<std::mutex> hold(lock_);
        columns_[static_cast<std::size_t>(i)] = {true, true, fret, iter, fcount, gcount};
        while (next_ < static_cast<int>(columns_.size()) && columns_[static_cast<std::size_t>(next_)].done) {
            write_counter();
            const column& c = columns_[static_cast<std::size_t>(next_)];
            if (lines_) {
                std::printf("\nfret=%f  niters=%d  fcount=%d  gcount=%d\n", static_cast<double>(c.fret), c.iter,
                            c.fcount, c.gcount);
                std::fflush(stdout);
            }
            ++next_;
            counter_written_ = false;
        }
        if (next_ < static_cast<int>(columns_.size()) && columns_[static_cast<std::size_t>(next_)].begun)
            write_counter();
    }

    // The report of the failure that ended the call, after the lines of every column
    // before the failing one, which the runner has let finish.
    void failed(const fatal_error& e)
    {
        std::lock_guard<std::mutex> hold(lock_);
        write_report(e);
    }

private:
    struct column {
        bool begun;
        bool done;
        float fret;
        int iter, fcount, gcount;
    };

    void write_counter()
    {
        if (progress_ && !counter_written_) {
            std::fprintf(stderr, "\r%d", next_ + 1);
            std::fflush(stderr);
        }
        counter_written_ = true;
    }

    const bool lines_;
    const bool progress_;
    std::mutex lock_;
    std::vector<column> columns_; // none when nothing is written
    int next_ = 0;                // the first column whose result line is not written
    bool counter_written_ = false; // whether next_'s counter is
};

// One column in flight: its unit-offset coefficients and its minimisation.
struct lane {
    explicit lane(int M) : p(M), run(M) {}
    unit_vector p;
    cg_run run;
    int column = -1; // none
    cg_run::need next = cg_run::done;
    int iter = 0;
    float fret = 0.0f;
};

// What one thread of a call owns besides its contexts (one per lane): its lanes, and its
// share of the totals (whole numbers, so their sum does not depend on how the columns
// were shared).
struct alignas(64) worker {
    worker(int M, int count)
    {
        for (int l = 0; l < count; l++)
            lanes.push_back(std::make_unique<lane>(M));
    }
    std::vector<std::unique_ptr<lane>> lanes;
    double iterations = 0.0;
    double fcounts = 0.0;
    double gcounts = 0.0;
};

// Gives back the work arrays on every way out of cgf.
struct work_arrays {
    problem& shared;
    std::vector<context>& contexts;
    work_arrays(const work_arrays&) = delete;
    work_arrays& operator=(const work_arrays&) = delete;
    ~work_arrays() { free_global_arrays(shared, contexts.data(), static_cast<int>(contexts.size())); }
};

} // namespace

bool valid_sparsity_func(int choice) { return choice >= 0 && choice <= 2; }

double sparse(const parameters& p, double u)
{
    return with_penalty(p.g_sparsity_func, [&](auto choice) { return penalty<choice>(u, p.g_epsilon); });
}

double sparse_prime(const parameters& p, double u)
{
    return with_penalty(p.g_sparsity_func, [&](auto choice) { return penalty_slope<choice>(u, p.g_epsilon); });
}

void init_global_arrays(problem& p, context* contexts, int count)
{
    const std::size_t l = static_cast<std::size_t>(p.L);
    const std::size_t m = static_cast<std::size_t>(p.M);
    p.AtA = take(m * m);
    p.At = take(l * m);
    bool taken = p.AtA && p.At;
    for (int w = 0; w < count; w++) {
        context& c = contexts[w];
        c.shared = &p;
        taken = take_context_block(c, l, m) && taken;
    }
    if (!taken)
        tarvikerror("allocation failure in init_global_arrays()");
    p.level = simd::active();
    for (int k = 0; k < p.L; k++)
        for (int j = 0; j < p.M; j++)
            p.At[static_cast<std::size_t>(j) + offset(k, p.M)] = p.A[static_cast<std::size_t>(k) + offset(j, p.L)];
    fill_gram(p);
}

void free_global_arrays(problem& p, context* contexts, int count)
{
    for (int w = 0; w < count; w++) {
        context& c = contexts[w];
        release(c.block);
        c.x = c.s0 = c.d = c.Atx = c.line_u = c.line_v = c.grad_sum = c.point_wide = nullptr;
    }
    release(p.AtA);
    release(p.At);
}

void init_f1dims(context* const* contexts, float* const* points, float* const* directions, int count,
                float* values)
{
    for (int first = 0; first < count; first += lanes) {
        context* const* c = contexts + first;
        const int n = count - first < lanes ? count - first : lanes;
        const problem& p = *c[0]->shared;
        const int L = p.L, M = p.M;
        // u = A s0 and v = A d for every context, one sum per row i over increasing j.
        double* acc[2 * lanes];
        const double* scales[2 * lanes];
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            const float* point = points[first + r];
            const float* direction = directions[first + r];
            for (int j = 0; j < M; j++) {
                cr.s0[j] = point[j + 1];
                cr.d[j] = direction[j + 1];
            }
            for (int i = 0; i < L; i++) {
                cr.line_u[i] = 0.0;
                cr.line_v[i] = 0.0;
            }
            acc[2 * r] = cr.line_u;
            acc[2 * r + 1] = cr.line_v;
            scales[2 * r] = cr.s0;
            scales[2 * r + 1] = cr.d;
        }
        add_columns_many_at(p.level, acc, scales, 2 * n, p.A, static_cast<std::size_t>(L), M, L);
        const double lambda = p.lambda, sigma = p.sigma;
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            const double* const x = cr.x;
            double k1 = 0.0;
            double k2 = 0.0;
            double k3 = 0.0;
            for (int i = 0; i < L; i++) {
                const double u = cr.line_u[i];
                const double v = cr.line_v[i];
                k1 += (u - 2.0 * x[i]) * u;
                k2 += (u - x[i]) * v;
                k3 += v * v;
            }
            k1 = (lambda * 0.5) * k1;
            k2 = lambda * k2;
            k3 = (lambda * 0.5) * k3;
            cr.k1 = k1;
            cr.k2 = k2;
            cr.k3 = k3;
            // The reconstruction part is rounded to float before the penalty part is added.
            const float q = static_cast<float>(k1);
            const double penalties = penalty_sum(p, penalty_arguments{cr.s0, nullptr, 0.0, sigma});
            cr.fcount++;
            values[first + r] = static_cast<float>(static_cast<double>(q) + penalties * p.beta);
        }
    }
}

float init_f1dim(void* cp, float* point, float* direction)
{
    context* c = static_cast<context*>(cp);
    float value;
    init_f1dims(&c, &point, &direction, 1, &value);
    return value;
}

float f1dim(void* cp, double t_in)
{
    context& c = *static_cast<context*>(cp);
    const problem& p = *c.shared;
    const double sigma = p.sigma;
    const double* const s0 = c.s0;
    const double* const d = c.d;
    const float t = static_cast<float>(t_in);
    const float q = static_cast<float>((t * c.k3 + c.k2) * t + c.k1);
    const double penalties = penalty_sum(p, penalty_arguments{s0, d, t, sigma});
    c.fcount++;
    return static_cast<float>(static_cast<double>(q) + penalties * p.beta);
}

void dfuncs(context* const* contexts, float* const* points, float* const* gradients, int count)
{
    for (int first = 0; first < count; first += lanes) {
        context* const* c = contexts + first;
        const int n = count - first < lanes ? count - first : lanes;
        const problem& p = *c[0]->shared;
        const int M = p.M;
        // grad_sum = A'A point: one sum per row i over increasing j. A'A is symmetric, so
        // row i is read as column i, contiguously.
        double* acc[lanes];
        const double* scales[lanes];
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            const float* point = points[first + r];
            for (int i = 0; i < M; i++) {
                cr.grad_sum[i] = 0.0;
                cr.point_wide[i] = point[i + 1];
            }
            acc[r] = cr.grad_sum;
            scales[r] = cr.point_wide;
        }
        add_columns_many_at(p.level, acc, scales, n, p.AtA, static_cast<std::size_t>(M), M, M);
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            with_penalty(p.g_sparsity_func,
                         [&](auto choice) { fill_gradient<choice>(cr, points[first + r], gradients[first + r]); });
            cr.gcount++;
        }
    }
}

void dfunc(void* cp, float* point, float* gradient)
{
    context* c = static_cast<context*>(cp);
    dfuncs(&c, &point, &gradient, 1);
}

namespace {

// What a batch's columns are solved with: the inputs and outputs of cgf.
struct batch_io {
    const double* start;
    const double* signals;
    double* out;
    float ftol;
    console_lines* console;
    parallel::interrupt_poll poll; // asked on the calling thread before each column
};

// Solves columns first ... last - 1 on one worker, as many side by side as it has lanes:
// each lane runs its own column's minimisation, and the lanes that wait for a gradient,
// and then those that wait for a line set-up, are served by one product each. A lane
// whose column ends takes the next column. Every column makes the calls, and gets the
// bits, of a minimisation of its own.
//
// A fatal error of a column ends the columns after it; those before it run to their end,
// and the error of the lowest failing column is thrown, as on a loop over the columns.
// On the calling thread the host is asked for an interrupt before each column but the
// first (the runner asks before that one): when it has one, the columns begun run to
// their end and parallel::interrupted is thrown.
void solve_columns(int first, int last, const batch_io& io, worker& mine, context* contexts, bool calling)
{
    const problem& p = *contexts[0].shared;
    const int L = p.L, M = p.M;
    const int count = static_cast<int>(mine.lanes.size());
    int next_column = first;
    int failed = last; // the lowest failing column, or last
    fatal_error failure("");
    bool stopped = false;

    auto fail = [&](lane& l, const fatal_error& e) {
        if (l.column < failed) {
            failed = l.column;
            failure = e;
        }
        l.column = -1;
    };
    // The lanes at the given need, in column order (a lane takes its columns in
    // increasing order, and the first lane that waits is the lowest column).
    lane* waiting[lanes];
    context* waiting_context[lanes];
    float* points[lanes];
    float* vectors[lanes];
    float values[lanes];
    auto gather = [&](cg_run::need need) {
        int n = 0;
        for (int l = 0; l < count; l++) {
            lane& ln = *mine.lanes[static_cast<std::size_t>(l)];
            if (ln.column >= 0 && ln.column < failed && ln.next == need) {
                waiting[n] = &ln;
                waiting_context[n] = &contexts[l];
                points[n] = ln.p.get();
                vectors[n] = ln.run.direction();
                n++;
            }
        }
        // In column order, so that a failure met by all of them is the lowest column's.
        for (int a = 1; a < n; a++)
            for (int b = a; b > 0 && waiting[b]->column < waiting[b - 1]->column; b--) {
                std::swap(waiting[b], waiting[b - 1]);
                std::swap(waiting_context[b], waiting_context[b - 1]);
                std::swap(points[b], points[b - 1]);
                std::swap(vectors[b], vectors[b - 1]);
            }
        return n;
    };

    for (;;) {
        // Idle lanes take the next columns.
        int taken = 0;
        for (int l = 0; l < count && next_column < failed && !stopped; l++) {
            lane& ln = *mine.lanes[static_cast<std::size_t>(l)];
            if (ln.column >= 0)
                continue;
            if (calling && io.poll && next_column > first && io.poll()) {
                stopped = true;
                break;
            }
            const int i = next_column++;
            context& c = contexts[l];
            ln.column = i;
            io.console->begun(i);
            const double* signal = io.signals + offset(i, L);
            for (int k = 0; k < L; k++)
                c.x[k] = signal[k];
            const double* from = io.start + offset(i, M);
            for (int j = 0; j < M; j++)
                ln.p[j + 1] = static_cast<float>(from[j]);
            c.gcount = 0;
            c.fcount = 0;
            ln.iter = 0;
            ln.fret = 0.0f;
            ln.next = ln.run.start(ln.p.get(), io.ftol, c.ITMAX, &ln.iter, &ln.fret);
            waiting_context[taken++] = &c;
        }
        fill_atxs(waiting_context, taken);

        bool active = false;
        int n = gather(cg_run::gradient);
        if (n > 0) {
            active = true;
            try {
                dfuncs(waiting_context, points, vectors, n);
                for (int r = 0; r < n; r++)
                    waiting[r]->next = waiting[r]->run.gradient_given();
            } catch (const fatal_error& e) {
                fail(*waiting[0], e);
            }
        }
        n = gather(cg_run::setup);
        if (n > 0) {
            active = true;
            try {
                init_f1dims(waiting_context, points, vectors, n, values);
            } catch (const fatal_error& e) {
                fail(*waiting[0], e);
                n = 0;
            }
            for (int r = 0; r < n; r++) {
                try {
                    waiting[r]->next = waiting[r]->run.setup_given(values[r], f1dim, waiting_context[r]);
                } catch (const fatal_error& e) {
                    fail(*waiting[r], e);
                }
            }
        }
        // The columns that have ended.
        for (int l = 0; l < count; l++) {
            lane& ln = *mine.lanes[static_cast<std::size_t>(l)];
            if (ln.column < 0)
                continue;
            if (ln.column > failed) {
                ln.column = -1;
                continue;
            }
            if (ln.next != cg_run::done) {
                active = true;
                continue;
            }
            const context& c = contexts[l];
            mine.iterations += ln.iter;
            mine.fcounts += c.fcount;
            mine.gcounts += c.gcount;
            double* result = io.out + offset(ln.column, M);
            for (int j = 0; j < M; j++)
                result[j] = ln.p[j + 1];
            io.console->done(ln.column, ln.fret, ln.iter, c.fcount, c.gcount);
            ln.column = -1;
            if (next_column < failed && !stopped)
                active = true; // a column to take
        }
        if (!active)
            break;
    }
    if (failed < last)
        throw failure;
    if (stopped)
        throw parallel::interrupted();
}

} // namespace

void cgf(const parameters& given, double* out, double* iterations, double* fcounts, double* gcounts,
         const double* start, const double* signals, int N, double tolerance, int /*unused*/, int progress,
         const parallel::options& threads)
{
    *iterations = 0.0;
    *fcounts = 0.0;
    *gcounts = 0.0;
    const int M = given.M;
    // The columns a worker takes at a time: enough for its lanes to stay busy, few enough
    // that every thread gets some and an interrupt is seen soon; as many workers as the
    // runner will use.
    const int requested = std::max(threads.threads, 1);
    const int per_worker = std::min(lanes, std::max(N, 1));
    const int chunk = std::max(per_worker, std::min(16 * lanes, (N + 2 * requested - 1) / (2 * requested)));
    const int chunks = (N + chunk - 1) / chunk;
    const int count = std::min(requested, std::max(chunks, 1));
    parallel::options spread = threads;
    spread.threads = count;

    problem shared;
    static_cast<parameters&>(shared) = given;
    std::vector<context> contexts(static_cast<std::size_t>(count) * static_cast<std::size_t>(per_worker));
    std::vector<std::unique_ptr<worker>> workers;
    console_lines console(N, given.outflag != 0, progress != 0);
    try {
        work_arrays release_on_exit{shared, contexts};
        init_global_arrays(shared, contexts.data(), static_cast<int>(contexts.size()));
        for (context& c : contexts)
            c.ITMAX = 10;
        for (int w = 0; w < count; w++)
            workers.push_back(std::make_unique<worker>(M, per_worker));
        const batch_io io{start, signals, out, static_cast<float>(tolerance), &console, threads.poll};

        parallel::run(static_cast<std::size_t>(chunks), spread, [&](std::size_t item, int w) {
            const int first = static_cast<int>(item) * chunk;
            solve_columns(first, std::min(N, first + chunk), io, *workers[static_cast<std::size_t>(w)],
                          contexts.data() + static_cast<std::size_t>(w) * static_cast<std::size_t>(per_worker),
                          w == 0);
        });
    } catch (const fatal_error& e) {
        console.failed(e);
        throw;
    }
    for (const auto& mine : workers) {
        *iterations += mine->iterations;
        *fcounts += mine->fcounts;
        *gcounts += mine->gcounts;
    }
}

} // namespace coefsolve
