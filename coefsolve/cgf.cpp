#include "cgf.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "column_sums.h"
#include "minimizer.h"
#include "natural_log.h"
#include "tarvikutil.h"

namespace coefsolve {

const double* A = nullptr;
int L = 0;
int M = 0;
double lambda = 0.0;
double beta = 0.0;
double sigma = 0.0;
int g_sparsity_func = 0;
double g_epsilon = 0.5;
int outflag = 0;

double* x = nullptr;
double* Atx = nullptr;
double* AtA = nullptr;
double* s0 = nullptr;
double* d = nullptr;
double k1 = 0.0, k2 = 0.0, k3 = 0.0;
int fcount = 0;
int gcount = 0;

namespace {

// Further work storage of a call, so that the products over A and A'A run with the
// index of independent sums innermost (contiguous, vectorisable) while every single
// sum keeps its own increasing order.
double* At = nullptr;       // A transposed, M-by-L: A(k, j) at j + k*M
double* line_u = nullptr;   // A s0, L values
double* line_v = nullptr;   // A d, L values
double* grad_sum = nullptr; // A'A point, M values
double* point_wide = nullptr; // the gradient's point widened to double, M values

const char invalid_penalty[] = "Error: sparsity function is not properly specified!";

[[noreturn]] void invalid_sparsity()
{
    std::fprintf(stderr, "%s\n", invalid_penalty);
    throw fatal_error(invalid_penalty);
}

template <int choice>
double penalty(double u)
{
    const double eps = g_epsilon;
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
double penalty_slope(double u)
{
    const double eps = g_epsilon;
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
decltype(auto) with_penalty(Body body)
{
    switch (g_sparsity_func) {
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

// sum over j = 0..M-1 of P(argument(j)).
template <class Argument>
double penalty_sum(Argument argument)
{
    return with_penalty([&](auto choice) {
        double sum = 0.0;
        if constexpr (decltype(choice)::value == 0) {
            // The logarithms do not depend on one another: they are formed a block at a
            // time (several at once where the processor allows), then added in order.
            constexpr int block = 64;
            double in[block];
            double out[block];
            for (int first = 0; first < M; first += block) {
                const int count = M - first < block ? M - first : block;
                for (int j = 0; j < count; j++) {
                    const double u = argument(first + j);
                    in[j] = u * u + 1.0;
                }
                natural_logs(in, out, count);
                for (int j = 0; j < count; j++)
                    sum += out[j];
            }
        } else {
            for (int j = 0; j < M; j++)
                sum += penalty<choice>(argument(j));
        }
        return sum;
    });
}

template <int choice>
void fill_gradient(const float* point, float* gradient)
{
    const double c = beta / sigma;
    for (int i = 0; i < M; i++) {
        const double r = (grad_sum[i] - Atx[i]) * lambda;
        gradient[i + 1] =
            static_cast<float>(penalty_slope<choice>(static_cast<double>(point[i + 1]) / sigma) * c + r);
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

std::size_t offset(int index, int stride)
{
    return static_cast<std::size_t>(index) * static_cast<std::size_t>(stride);
}

// AtA(i, j) = sum over k of A(k, i) A(k, j). Every entry of the upper triangle is its
// own sum in increasing k; the lower triangle is its mirror, since the products
// commute exactly and so give the same sums.
void fill_gram()
{
    for (int j = 0; j < M; j++) {
        double* column = AtA + offset(j, M);
        for (int i = 0; i <= j; i++)
            column[i] = 0.0;
        add_columns(column, At, static_cast<std::size_t>(M), A + offset(j, L), L, j + 1);
    }
    for (int j = 0; j < M; j++)
        for (int i = 0; i < j; i++)
            AtA[static_cast<std::size_t>(j) + offset(i, M)] = AtA[static_cast<std::size_t>(i) + offset(j, M)];
}

// Atx(j) = sum over k of A(k, j) x(k), in increasing k for every j.
void fill_atx()
{
    for (int j = 0; j < M; j++)
        Atx[j] = 0.0;
    add_columns(Atx, At, static_cast<std::size_t>(M), x, L, M);
}

// Gives back the work arrays on every way out of cgf.
struct work_arrays {
    work_arrays() = default;
    work_arrays(const work_arrays&) = delete;
    work_arrays& operator=(const work_arrays&) = delete;
    ~work_arrays() { free_global_arrays(); }
};

} // namespace

bool valid_sparsity_func(int choice) { return choice >= 0 && choice <= 2; }

double sparse(double u)
{
    return with_penalty([u](auto choice) { return penalty<choice>(u); });
}

double sparse_prime(double u)
{
    return with_penalty([u](auto choice) { return penalty_slope<choice>(u); });
}

void init_global_arrays()
{
    const std::size_t l = static_cast<std::size_t>(L);
    const std::size_t m = static_cast<std::size_t>(M);
    x = take(l);
    s0 = take(m);
    d = take(m);
    AtA = take(m * m);
    Atx = take(m);
    At = take(l * m);
    line_u = take(l);
    line_v = take(l);
    grad_sum = take(m);
    point_wide = take(m);
    if (!x || !s0 || !d || !AtA || !Atx || !At || !line_u || !line_v || !grad_sum || !point_wide)
        tarvikerror("allocation failure in init_global_arrays()");
    for (int k = 0; k < L; k++)
        for (int j = 0; j < M; j++)
            At[static_cast<std::size_t>(j) + offset(k, M)] = A[static_cast<std::size_t>(k) + offset(j, L)];
    fill_gram();
}

void free_global_arrays()
{
    release(x);
    release(s0);
    release(d);
    release(AtA);
    release(Atx);
    release(At);
    release(line_u);
    release(line_v);
    release(grad_sum);
    release(point_wide);
}

float init_f1dim(float* point, float* direction)
{
    for (int j = 0; j < M; j++) {
        s0[j] = point[j + 1];
        d[j] = direction[j + 1];
    }
    // u = A s0 and v = A d, one sum per row i over increasing j.
    for (int i = 0; i < L; i++) {
        line_u[i] = 0.0;
        line_v[i] = 0.0;
    }
    add_columns_twice(line_u, line_v, A, static_cast<std::size_t>(L), s0, d, M, L);
    k1 = 0.0;
    k2 = 0.0;
    k3 = 0.0;
    for (int i = 0; i < L; i++) {
        const double u = line_u[i];
        const double v = line_v[i];
        k1 += (u - 2.0 * x[i]) * u;
        k2 += (u - x[i]) * v;
        k3 += v * v;
    }
    k1 = (lambda * 0.5) * k1;
    k2 = lambda * k2;
    k3 = (lambda * 0.5) * k3;
    // The reconstruction part is rounded to float before the penalty part is added.
    const float q = static_cast<float>(k1);
    const double penalties = penalty_sum([](int j) { return s0[j] / sigma; });
    fcount++;
    return static_cast<float>(static_cast<double>(q) + penalties * beta);
}

float f1dim(double t_in)
{
    const float t = static_cast<float>(t_in);
    const float q = static_cast<float>((t * k3 + k2) * t + k1);
    const double penalties = penalty_sum([t](int j) { return (t * d[j] + s0[j]) / sigma; });
    fcount++;
    return static_cast<float>(static_cast<double>(q) + penalties * beta);
}

void dfunc(float* point, float* gradient)
{
    // grad_sum = A'A point: one sum per row i over increasing j. A'A is symmetric, so
    // row i is read as column i, contiguously.
    for (int i = 0; i < M; i++) {
        grad_sum[i] = 0.0;
        point_wide[i] = point[i + 1];
    }
    add_columns(grad_sum, AtA, static_cast<std::size_t>(M), point_wide, M, M);
    with_penalty([point, gradient](auto choice) { fill_gradient<choice>(point, gradient); });
    gcount++;
}

void cgf(double* out, double* iterations, double* fcounts, double* gcounts, const double* start,
         const double* signals, int N, double tolerance, int /*unused*/, int progress)
{
    *iterations = 0.0;
    *fcounts = 0.0;
    *gcounts = 0.0;
    ITMAX = 10;
    work_arrays release_on_exit;
    init_global_arrays();
    unit_vector p(M);
    for (int i = 0; i < N; i++) {
        if (progress) {
            std::fprintf(stderr, "\r%d", i + 1);
            std::fflush(stderr);
        }
        const double* signal = signals + offset(i, L);
        for (int k = 0; k < L; k++)
            x[k] = signal[k];
        fill_atx();
        const double* first = start + offset(i, M);
        for (int j = 0; j < M; j++)
            p[j + 1] = static_cast<float>(first[j]);
        gcount = 0;
        fcount = 0;
        int iter = 0;
        float fret = 0.0f;
        frprmn(p.get(), M, static_cast<float>(tolerance), &iter, &fret, init_f1dim, f1dim, dfunc);
        *iterations += iter;
        *fcounts += fcount;
        *gcounts += gcount;
        if (outflag) {
            std::printf("\nfret=%f  niters=%d  fcount=%d  gcount=%d\n", static_cast<double>(fret), iter,
                        fcount, gcount);
            std::fflush(stdout);
        }
        double* result = out + offset(i, M);
        for (int j = 0; j < M; j++)
            result[j] = p[j + 1];
    }
}

} // namespace coefsolve
