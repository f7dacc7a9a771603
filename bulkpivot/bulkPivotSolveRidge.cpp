// SPDX-License-Identifier: BSD-3-Clause
// CODE = bulkPivotSolveRidge(RHS, GRAM, GRAM_DIAG, K, N, UNUSED, L1, MAX_ITER, RIDGE)
//
// Checks and converts the arguments, creates the K-by-N single result and hands
// everything to greedy_descent, over the threads that the batch is worth. Every refusal comes before the result is created, so a
// bad call never reads past the end of an input.
//
// Errors (identifier: where it is raised, all in this file unless named):
//   bulkPivotSolve:nlhs         not one output: mexFunction
//   bulkPivotSolve:nrhs         not nine inputs: mexFunction
//   bulkPivotSolve:notSingle    RHS, GRAM or GRAM_DIAG not a real full single: require_single
//   bulkPivotSolve:notScalar    a scalar input is not one: scalar
//   bulkPivotSolve:isNaN        a whole-number input is NaN: truncated
//   bulkPivotSolve:negative     K or N negative: count
//   bulkPivotSolve:tooSmall     an array shorter than K, N make it read: require_elements
//   bulkPivotSolve:interrupted  Ctrl-C outside Octave: gateway::run (host/mexbinding.h)
//   bulkPivotSolve:outOfMemory  the call's work storage: gateway::run
//   bulkPivotSolve:internal     any other exception: gateway::run
#include "mexbinding.h"

#include "greedy_descent.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Input positions as users count them (prhs slot = position - 1).
enum input : int {
    in_rhs = 1,
    in_gram = 2,
    in_gram_diag = 3,
    in_num_coords = 4,
    in_num_cols = 5,
    in_unused = 6, // accepted and ignored
    in_l1_weight = 7,
    in_max_iter = 8,
    in_ridge_weight = 9,
    input_count = 9
};

// What each input is, for the messages; indexed by position.
const char* const meaning[] = {"",       "rhs",       "gram",     "gram_diag",   "K", "N",
                               "unused", "l1_weight", "max_iter", "ridge_weight"};

const mxArray* argument(const mxArray* prhs[], input position) { return prhs[position - 1]; }

void require_single(const mxArray* prhs[], input position)
{
    gateway::require_real_full(argument(prhs, position), mxSINGLE_CLASS, "single", position,
                               meaning[position], "bulkPivotSolve:notSingle");
}

double scalar(const mxArray* prhs[], input position)
{
    return gateway::scalar(argument(prhs, position), position, meaning[position],
                           "bulkPivotSolve:notScalar");
}

int truncated(const mxArray* prhs[], input position)
{
    return gateway::truncated_int(scalar(prhs, position), position, meaning[position],
                                  "bulkPivotSolve:isNaN");
}

int count(const mxArray* prhs[], input position)
{
    const int value = truncated(prhs, position);
    if (value < 0)
        throw gateway::refusal("bulkPivotSolve:negative",
                               gateway::input_name(position, meaning[position]) +
                                   " must not be negative; it is " + std::to_string(value));
    return value;
}

// The nearest float, as IEEE conversion gives it (beyond the float range: an infinity).
static_assert(std::numeric_limits<float>::is_iec559, "weights are rounded as IEEE singles");
float weight(const mxArray* prhs[], input position)
{
    return static_cast<float>(scalar(prhs, position));
}

// The three arrays are read as flat runs of at least this many floats; their shapes
// are not otherwise looked at.
void require_elements(const mxArray* prhs[], input position, std::uint64_t needed,
                      const char* formula)
{
    const std::uint64_t held = mxGetNumberOfElements(argument(prhs, position));
    if (held < needed)
        throw gateway::refusal("bulkPivotSolve:tooSmall",
                               gateway::input_name(position, meaning[position]) +
                                   " must hold at least " + formula + " = " +
                                   std::to_string(needed) + " elements; it holds " +
                                   std::to_string(held));
}

const float* single_data(const mxArray* prhs[], input position)
{
    return static_cast<const float*>(mxGetData(argument(prhs, position)));
}

} // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    gateway::run({"bulkPivotSolve:interrupted", "bulkPivotSolve:outOfMemory", "bulkPivotSolve:internal"}, [&] {
        // The output count is reported first when both counts are wrong.
        if (nlhs != 1)
            throw gateway::refusal("bulkPivotSolve:nlhs", "One output required.");
        if (nrhs != input_count)
            throw gateway::refusal("bulkPivotSolve:nrhs", "Nine inputs required.");

        require_single(prhs, in_rhs);
        require_single(prhs, in_gram);
        require_single(prhs, in_gram_diag);

        // Read in input order; counts truncate toward zero, weights round to float.
        const int num_coords = count(prhs, in_num_coords);
        const int num_cols = count(prhs, in_num_cols);
        const float l1_weight = weight(prhs, in_l1_weight);
        const int max_iter = truncated(prhs, in_max_iter);
        const float ridge_weight = weight(prhs, in_ridge_weight);

        // Both factors fit in 31 bits, so the products cannot overflow 64 bits (a size_t
        // of a 32-bit host could wrap around).
        const auto k = static_cast<std::uint64_t>(num_coords);
        const auto n = static_cast<std::uint64_t>(num_cols);
        require_elements(prhs, in_rhs, k * n, "K*N");
        require_elements(prhs, in_gram, k * k, "K*K");
        require_elements(prhs, in_gram_diag, k, "K");

        plhs[0] = mxCreateNumericMatrix(static_cast<mwSize>(num_coords), static_cast<mwSize>(num_cols),
                                         mxSINGLE_CLASS, mxREAL);
        auto* out = static_cast<float*>(mxGetData(plhs[0]));
        // With no coordinates every column is empty and ends at once: up to 2^31 - 1 of
        // them would only cost time, seconds of it, for a result that holds nothing.
        if (num_coords == 0)
            return;

        const double work = greedy_descent_work(num_coords, num_cols, max_iter);
        greedy_descent(out, single_data(prhs, in_rhs), single_data(prhs, in_gram),
                       single_data(prhs, in_gram_diag), num_coords, num_cols, l1_weight,
                       max_iter, ridge_weight,
                       gateway::work_options(work, greedy_descent_work_per_thread));
    });
}
