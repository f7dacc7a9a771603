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
// The state below is module-level: callbacks of the minimizer share it, so one solve
// runs at a time. The entry sets A, L, M, lambda, beta, sigma, g_sparsity_func,
// g_epsilon and outflag before calling cgf.
#pragma once

namespace coefsolve {

extern const double* A; // L-by-M, column-major, not owned
extern int L;
extern int M;
extern double lambda;
extern double beta;
extern double sigma;
extern int g_sparsity_func;
extern double g_epsilon;
extern int outflag;

extern double* x;   // the current signal, L values
extern double* Atx; // A'x, M values
extern double* AtA; // Gram matrix, M-by-M, entry (i, j) at i + j*M
extern double* s0;  // start of the current line, M values
extern double* d;   // direction of the current line, M values
extern double k1, k2, k3; // reconstruction term along the line: k3 t^2 + k2 t + k1
extern int fcount;  // energy evaluations since the driver's reset
extern int gcount;  // gradient evaluations since the driver's reset

// Whether choice names a penalty.
bool valid_sparsity_func(int choice);

double sparse(double u);
double sparse_prime(double u);

// Takes the work arrays for L and M and fills AtA; fatal report on failure, after
// which free_global_arrays gives back what was taken.
void init_global_arrays();
// Gives back the work arrays; safe to call again, or after a failed init.
void free_global_arrays();

// Callbacks of the minimizer: point, direction and gradient are unit-offset (1..M).
float init_f1dim(float* point, float* direction);
float f1dim(double t);
void dfunc(float* point, float* gradient);

// Solves the N columns of signals (L-by-N) from the starting coefficients (M-by-N)
// into out (M-by-N); adds the minimizer's iterations and the evaluation counts to the
// three totals. unused is accepted and has no effect; progress switches on the column
// counter on standard error. Throws fatal_error on a fatal numeric condition, with
// every work array given back.
void cgf(double* out, double* iterations, double* fcounts, double* gcounts, const double* start,
         const double* signals, int N, double tolerance, int unused, int progress);

} // namespace coefsolve
