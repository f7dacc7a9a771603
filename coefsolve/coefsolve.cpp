// SPDX-License-Identifier: BSD-3-Clause
// coefsolve(A, X, S0, penalty, lambda, beta, sigma [, tol, unused, lines, progress, eps])
// -> [S, iterations, fcount, gcount]
//
// Checks and reads the arguments and runs cgf on them, its columns spread over the
// threads the call's size is worth. Every refusal comes before any memory is taken.
//
// Errors (identifier: where it is raised):
//   (none)                 input or output count: mexFunction below
//   coefsolve:notDouble    A, X or S0 not a real full double: gateway::require_real_full
//   coefsolve:notScalar    a scalar input is not one: gateway::scalar
//   coefsolve:isNaN        a whole-number input is NaN: gateway::truncated_int
//   coefsolve:tooLarge     a dimension past an int: gateway::dimension
//   coefsolve:tooSmall     X has fewer rows than A, or S0 too few values: mexFunction
//   coefsolve:penalty      no such penalty: mexFunction (valid_sparsity_func, cgf.h)
//   coefsolve:fatal        the fatal numeric report, a coefsolve::fatal_error thrown by
//                          tarvikerror (tarvikutil.cpp) from the offset-array allocators
//                          (tarvikutil.cpp), the work arrays of a call (work_arrays.cpp),
//                          brent's iteration limit (brent.cpp); and the penalty check
//                          inside cgf (invalid_sparsity, penalties.cpp)
//   coefsolve:interrupted  Ctrl-C outside Octave: gateway::run (host/mexbinding.h)
//   coefsolve:outOfMemory  the call's work storage: gateway::run
//   coefsolve:internal     any other exception: gateway::run
#include <cstdint>
#include <string>

#include "cgf.h"
#include "mexbinding.h"
#include "tarvikutil.h"

namespace {

enum input : int {
    in_basis,
    in_signals,
    in_start,
    in_penalty,
    in_lambda,
    in_beta,
    in_sigma,
    in_tolerance,
    in_unused,
    in_lines,
    in_progress,
    in_epsilon,
    inputs_used
};

enum output : int { out_coefficients, out_iterations, out_fcount, out_gcount, outputs_made };

const char* const meaning[inputs_used] = {
    "basis A",          "signals",           "starting coefficients", "penalty choice",
    "lambda",           "beta",              "sigma",                 "tolerance",
    "unused parameter", "result-line switch", "progress switch",      "epsilon"};

const double defaults[inputs_used] = {0, 0, 0, 0, 0, 0, 0, 0.1, 100, 0, 0, 0.5};

// The scalars that are truncated to ints.
bool is_int_input(int k)
{
    return k == in_penalty || k == in_unused || k == in_lines || k == in_progress;
}

int position(int k) { return k + 1; }

// The work of one column in multiply-adds, roughly: A'x once, and in each of up to 10
// iterations of the minimizer the line set-up (two products with A), the gradient (one
// with A'A) and a few dozen points on the line, which cost a penalty per coefficient
// each; and what a column costs whatever its size. One unit takes about 0.1 ns.
double column_work(int L, int M)
{
    const double l = L, m = M;
    return l * m + 10.0 * (2.0 * l * m + m * m + 30.0 * m) + 5.0e4;
}

// A thread is started for every millisecond or so of work: starting and joining one
// costs some 50 microseconds on the calling thread.
const double thread_work = 1.0e7;

} // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    gateway::run({"coefsolve:interrupted", "coefsolve:outOfMemory", "coefsolve:internal"}, [&] {
        if (nrhs < 7)
            throw gateway::refusal("", "cgf requires at least 7 input arguments.");
        if (nlhs < 1)
            throw gateway::refusal("", "cgf requires 1 output argument.");

        for (int k : {in_basis, in_signals, in_start})
            gateway::require_real_full(prhs[k], mxDOUBLE_CLASS, "double", position(k), meaning[k],
                                       "coefsolve:notDouble");

        // Scalars 4..12, each read only when given; int-valued ones truncated toward zero.
        double value[inputs_used] = {};
        int whole[inputs_used] = {};
        for (int k = in_penalty; k < inputs_used; k++) {
            value[k] = k < nrhs ? gateway::scalar(prhs[k], position(k), meaning[k], "coefsolve:notScalar")
                                : defaults[k];
            if (is_int_input(k))
                whole[k] = gateway::truncated_int(value[k], position(k), meaning[k], "coefsolve:isNaN");
        }

        const int rows = gateway::dimension(mxGetM(prhs[in_basis]), 1, meaning[in_basis], "rows",
                                            "coefsolve:tooLarge");
        const int cols = gateway::dimension(mxGetN(prhs[in_basis]), 1, meaning[in_basis], "columns",
                                            "coefsolve:tooLarge");
        const int N = gateway::dimension(mxGetN(prhs[in_signals]), 2, meaning[in_signals], "columns",
                                         "coefsolve:tooLarge");
        const std::size_t signal_rows = mxGetM(prhs[in_signals]);
        if (signal_rows < static_cast<std::size_t>(rows))
            throw gateway::refusal("coefsolve:tooSmall",
                                   gateway::input_name(2, meaning[in_signals]) + " must have at least " +
                                       std::to_string(rows) + " rows, as many as the basis; it has " +
                                       std::to_string(signal_rows));
        // In 64 bits: on 32-bit hosts a size_t product of two counts can wrap around.
        const std::uint64_t start_needed = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(N);
        const std::uint64_t start_given = mxGetNumberOfElements(prhs[in_start]);
        if (start_given < start_needed)
            throw gateway::refusal("coefsolve:tooSmall",
                                   gateway::input_name(3, meaning[in_start]) + " must hold at least " +
                                       std::to_string(start_needed) + " values (" + std::to_string(cols) +
                                       " coefficients for each of " + std::to_string(N) +
                                       " signals); it holds " + std::to_string(start_given));
        if (!coefsolve::valid_sparsity_func(whole[in_penalty]))
            throw gateway::refusal("coefsolve:penalty",
                                   "Error: sparsity function is not properly specified!");

        coefsolve::parameters given;
        given.A = mxGetPr(prhs[in_basis]);
        const double* signals = mxGetPr(prhs[in_signals]);
        const double* start = mxGetPr(prhs[in_start]);
        given.g_sparsity_func = whole[in_penalty];
        given.lambda = value[in_lambda];
        given.beta = value[in_beta];
        given.sigma = value[in_sigma];
        given.outflag = whole[in_lines];
        given.g_epsilon = value[in_epsilon];
        given.L = rows;
        given.M = cols;

        plhs[out_coefficients] =
            mxCreateDoubleMatrix(static_cast<mwSize>(cols), static_cast<mwSize>(N), mxREAL);
        double* totals[outputs_made] = {nullptr, nullptr, nullptr, nullptr};
        for (int k = out_iterations; k < outputs_made && k < nlhs; k++) {
            plhs[k] = mxCreateDoubleMatrix(1, 1, mxREAL);
            totals[k] = mxGetPr(plhs[k]);
        }

        double sums[outputs_made] = {0.0, 0.0, 0.0, 0.0};
        try {
            coefsolve::cgf(given, mxGetPr(plhs[out_coefficients]), &sums[out_iterations], &sums[out_fcount],
                           &sums[out_gcount], start, signals, N, value[in_tolerance], whole[in_unused],
                           whole[in_progress], gateway::work_options(column_work(rows, cols) * N, thread_work));
        } catch (const coefsolve::fatal_error& e) {
            throw gateway::refusal("coefsolve:fatal", e.what());
        }
        for (int k = out_iterations; k < outputs_made; k++)
            if (totals[k])
                *totals[k] = sums[k];
    });
}
