// SPDX-License-Identifier: BSD-3-Clause
// The sparse-coefficient solver: for every signal x (a column of length L) it finds
// the M coefficients s that minimise
//
//   E(s) = (lambda/2) * (|A s - x|^2 - |x|^2) + beta * sum_j P(s_j / sigma)
//
// by conjugate gradients, with the penalty P chosen by g_sparsity_func:
//   0  ln(u^2 + 1)
//   1  u^2 / (2 eps) inside |u| < eps, |u| - eps/2 outside
//   2  sqrt(u^2 + eps)
//
// The basis, the signal, the Gram matrix A'A, A'x and every running sum are double;
// the coefficients, directions, gradients and energies the minimizer sees are float.
// All sums start at 0.0 and add their terms in increasing index order.
//
// The solver keeps no state at module level. A call's basis, parameters and the arrays
// built from them (problem) are read by every worker. Each worker solves several columns
// side by side, each in a context of its own, which the minimizer's callbacks receive;
// the contexts that wait for the same product are served together.
#pragma once

#include "parallel.h"
#include "simd_dispatch.h"

namespace coefsolve {

// What the entry hands to cgf: the basis and the parameters of one call.
struct parameters {
    const double* A = nullptr; // L-by-M, column-major, not owned
    int L = 0;
    int M = 0;
    double lambda = 0.0;
    double beta = 0.0;
    double sigma = 0.0;
    int g_sparsity_func = 0;
    double g_epsilon = 0.5;
    int outflag = 0; // nonzero: one result line per column on standard output
};

// A call's data shared by its workers, read only once init_global_arrays has built it.
struct problem : parameters {
    double* AtA = nullptr; // Gram matrix, M-by-M, entry (i, j) at i + j*M
    double* At = nullptr;  // A transposed, M-by-L: A(k, j) at j + k*M
    simd::level level = simd::level::plain; // the vector kernels' level, looked up once per call
};

// The state of one column in flight. Each on cache lines of its own, as the callbacks
// write its counters and line all the time.
struct alignas(64) context {
    const problem* shared = nullptr;
    int ITMAX = 10;      // iteration limit of the minimizer
    double* x = nullptr;   // the current signal, L values
    double* Atx = nullptr; // A'x, M values
    double* s0 = nullptr;  // start of the current line, M values
    double* d = nullptr;   // direction of the current line, M values
    double k1 = 0.0, k2 = 0.0, k3 = 0.0; // reconstruction term along the line: k3 t^2 + k2 t + k1
    int fcount = 0; // energy evaluations since the driver's reset
    int gcount = 0; // gradient evaluations since the driver's reset
    // Further work storage, so that the products over A and A'A run with the index of
    // independent sums innermost (contiguous, vectorisable) while every single sum keeps
    // its own increasing order.
    double* line_u = nullptr;     // A s0, L values
    double* line_v = nullptr;     // A d, L values
    double* grad_sum = nullptr;   // A'A point, M values
    double* point_wide = nullptr; // the gradient's point widened to double, M values
    double* block = nullptr;      // the storage of all the arrays above
};

// Whether choice names a penalty.
bool valid_sparsity_func(int choice);

// P(u) and P'(u) of the penalty that p chooses; an invalid choice is a fatal_error whose
// report is "Error: sparsity function is not properly specified!".
double sparse(const parameters& p, double u);
double sparse_prime(const parameters& p, double u);

// Takes the work arrays of a call for p's L and M: those that p shares (A'A, filled, and
// A's transpose) and those of each of the `count` contexts, which it ties to p. A
// failure is the fatal report "allocation failure in init_global_arrays()", after which
// free_global_arrays gives back what was taken. Sets p.level to the level in force
// (simd::active()), which every kernel of the call then uses.
void init_global_arrays(problem& p, context* contexts, int count);
// Gives back the work arrays; safe to call again, or after a failed init.
void free_global_arrays(problem& p, context* contexts, int count);

// Callbacks of the minimizer, on the context they are handed (a context*): point,
// direction and gradient are unit-offset (1..M).
float init_f1dim(void* c, float* point, float* direction);
float f1dim(void* c, double t);
void dfunc(void* c, float* point, float* gradient);

// The set-up and the gradient for count contexts of one problem at once, each context's
// results and counts those of its own callback, bit for bit; the basis, or A'A, is read
// once for up to eight of them. values[r] receives context r's set-up value.
void init_f1dims(context* const* contexts, float* const* points, float* const* directions, int count,
                 float* values);
void dfuncs(context* const* contexts, float* const* points, float* const* gradients, int count);

// Solves the N columns of signals (L-by-N) from the starting coefficients (M-by-N)
// into out (M-by-N); adds the minimizer's iterations and the evaluation counts to the
// three totals. unused is accepted and has no effect; progress switches on the column
// counter on standard error.
//
// The columns are spread over the threads that `threads` allows, each thread solving up
// to eight side by side, each output column written by the thread that solves it; the
// outputs, the totals and the console text are those of one thread, bit for bit and in
// order. A console line is written once it and every earlier column are done. A fatal
// numeric condition is a fatal_error: the one of the lowest failing column, its report
// written after the lines of the columns before it. An interrupt that threads.poll
// answers (it is asked before each column) is parallel::interrupted, once the columns
// begun are done. Either way every work array is given back first.
void cgf(const parameters& given, double* out, double* iterations, double* fcounts, double* gcounts,
         const double* start, const double* signals, int N, double tolerance, int unused, int progress,
         const parallel::options& threads);

} // namespace coefsolve
