// SPDX-License-Identifier: BSD-3-Clause
// Greedy coordinate descent on a batch of independent sparse-coding problems.
//
// For column j, with y = rhs(:, j), G = gram, d = gram_diag, l1 = l1_weight and
// r = ridge_weight, the quantity lowered is
//
//   F(x) = 1/2 sum_{k != i} G(k,i) x_k x_i + 1/2 sum_k d_k x_k^2 - sum_k y_k x_k
//          + l1 sum_k |x_k| + r sum_k x_k^2
//
// (the diagonal of gram is never read; d stands in for it). Every iteration re-minimises
// each coordinate alone in closed form, measures the drop in F that each such move would
// give, and applies only the largest (lowest index on ties). A column ends when the drop
// of the move just applied is below 1e-5, when no coordinate can move (every drop NaN,
// or K of 0), or after max_iter moves; max_iter below 1 leaves the column all zero.
//
// Storage and arithmetic are single precision, each operation rounded on its own, except
// that the curvature term of the drop is formed in double and rounded once, and the stop
// test compares in double. The steps, not F, define the result bit for bit.
//
// Layout: all arrays column-major. rhs and out hold num_coords * num_cols floats
// (column j at j * num_coords), gram num_coords * num_coords floats (element (k, o) at
// k + o * num_coords), gram_diag num_coords floats. Pointers may be null where the
// matching count is zero.
//
// Work storage: three arrays of num_coords floats taken with new[] once per call, also
// when num_cols is below 1. Throws std::bad_alloc when they cannot be had (a negative
// num_coords included); nothing is leaked then and out is left partly written.
#pragma once

#include "parallel.h"

void greedy_descent(float* out, const float* rhs, const float* gram, const float* gram_diag,
                    int num_coords, int num_cols, float l1_weight, int max_iter,
                    float ridge_weight);

// The same with the columns cut into chunks that parallel::run spreads over opt.threads
// threads. Columns do not influence one another, so every bit of out is the same for any
// thread count. Each thread that takes part has its own three work arrays, all taken on
// the calling thread before the first column (for thread 0 first, each thread's in the
// order above) and released after the last; with more than one thread each array has 16
// floats more at both ends, so that no two threads write the same cache line. Throws parallel::interrupted when opt.poll
// answers true between chunks; out is then left partly written.
void greedy_descent(float* out, const float* rhs, const float* gram, const float* gram_diag,
                    int num_coords, int num_cols, float l1_weight, int max_iter,
                    float ridge_weight, const parallel::options& opt);

// Estimated nanoseconds of one thread for a call, for the thread count: every column
// costs its K coordinates a pass, and each of its moves (counted up to 16, as sparse
// codes take few) three more.
double greedy_descent_work(int num_coords, int num_cols, int max_iter);

// A thread is started only for this much estimated work of its own.
constexpr double greedy_descent_work_per_thread = 200e3;
