// SPDX-License-Identifier: BSD-3-Clause
#include "greedy_descent.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "greedy_step.h"

namespace {

// Estimated nanoseconds of one column of `moves` moves at most (see greedy_descent_work).
double column_cost(int num_coords, int max_iter, int moves_at_most)
{
    const double moves = std::min(std::max(max_iter, 0), moves_at_most);
    return static_cast<double>(std::max(num_coords, 1)) * (1.0 + 1.5 * moves);
}

// A sparse code takes a few moves; a column far from sparse can take up to MAX_ITER.
// The first sets the threads worth starting, the second bounds the chunks.
constexpr int typical_moves = 16;
constexpr int longest_moves = 256;

// No chunk of columns is estimated above this many nanoseconds, so that the calling
// thread asks for an interrupt every few milliseconds, also with one thread.
constexpr double chunk_bound = 4e6;

// Chunks per thread wanted: handed out one at a time, columns of uneven length still
// leave every thread about as much.
constexpr std::ptrdiff_t chunks_per_thread = 8;

// The work arrays of one thread. With several threads each array has a guard of a cache
// line at both ends: the arrays of different threads come from one allocator in a row,
// and a line shared by the end of one and the start of the next, both written at every
// iteration, would pass between the cores all the time.
struct scratch {
    std::unique_ptr<float[]> candidate, code, corr;
    std::ptrdiff_t guard = 0; // floats before each array's first element
};

constexpr std::ptrdiff_t guard_floats = 64 / sizeof(float);

// new float[count + 2 * guard]; a negative count fails as new float[count] does.
float* take_array(int count, std::ptrdiff_t guard)
{
    if (count < 0 || guard == 0)
        return new float[count];
    return new float[static_cast<std::size_t>(count) + 2 * static_cast<std::size_t>(guard)];
}

// Columns first ... last - 1 with one thread's work arrays. The kernels come by value:
// read at every iteration, they must not share a cache line with what another thread
// writes, such as the calling thread's own locals.
void descend_columns(const greedy_step use, scratch& work, offset first, offset last, float* out,
                     const float* rhs, const float* gram, const float* gram_diag, offset K,
                     float l1_weight, int max_iter, float ridge_weight)
{
    float* candidate = work.candidate.get() + work.guard;
    float* code = work.code.get() + work.guard;
    float* corr = work.corr.get() + work.guard;
    for (offset j = first; j < last; ++j) {
        const float* y = rhs + j * K;
        for (offset k = 0; k < K; ++k) {
            code[k] = 0.0f;
            corr[k] = y[k];
        }

        // corr[k] = y_k - sum_{i != k} G(k,i) code[i] between iterations; each move keeps
        // it so from one column of gram, so neither G*x nor F is ever formed in full.
        for (int iter = 0; iter < max_iter;) {
            float best = 0.0f;
            const offset o = use.choose(candidate, code, corr, gram_diag, K, l1_weight,
                                        ridge_weight, best);
            if (o < 0)
                break;

            const float step = candidate[o] - code[o];
            const float* column = gram + o * K;
            // corr[o] itself does not change: the diagonal of gram is never read.
            use.subtract_scaled(corr, column, step, o);
            use.subtract_scaled(corr + o + 1, column + o + 1, step, K - o - 1);
            code[o] = candidate[o];

            // After the move: the move whose drop fell below the threshold is still made.
            if (static_cast<double>(best) < 1e-5)
                break;
            ++iter;
        }

        float* x = out + j * K;
        for (offset k = 0; k < K; ++k)
            x[k] = code[k];
    }
}

} // namespace

double greedy_descent_work(int num_coords, int num_cols, int max_iter)
{
    return num_cols > 0 ? column_cost(num_coords, max_iter, typical_moves) * static_cast<double>(num_cols)
                        : 0.0;
}

void greedy_descent(float* out, const float* rhs, const float* gram, const float* gram_diag,
                    int num_coords, int num_cols, float l1_weight, int max_iter,
                    float ridge_weight)
{
    greedy_descent(out, rhs, gram, gram_diag, num_coords, num_cols, l1_weight, max_iter,
                   ridge_weight, parallel::options{});
}

void greedy_descent(float* out, const float* rhs, const float* gram, const float* gram_diag,
                    int num_coords, int num_cols, float l1_weight, int max_iter,
                    float ridge_weight, const parallel::options& opt)
{
    const offset N = num_cols > 0 ? num_cols : 0;
    const offset threads = std::max(opt.threads, 1);
    // Columns per chunk: enough chunks for every thread, none longer than the bound.
    const offset longest = std::max<offset>(
        1, static_cast<offset>(chunk_bound / column_cost(num_coords, max_iter, longest_moves)));
    const offset share = (N + chunks_per_thread * threads - 1) / (chunks_per_thread * threads);
    const offset chunk = std::max<offset>(1, std::min(threads > 1 ? share : N, longest));
    const offset chunks = (N + chunk - 1) / chunk;

    // As many threads as parallel::run will use, each with its work arrays, taken here on
    // the calling thread; a negative num_coords fails with std::bad_array_new_length.
    const std::size_t workers =
        static_cast<std::size_t>(std::min<offset>(threads, std::max<offset>(chunks, 1)));
    std::vector<scratch> work(workers);
    const std::ptrdiff_t guard = workers > 1 ? guard_floats : 0;
    for (scratch& w : work) {
        w.guard = guard;
        w.candidate.reset(take_array(num_coords, guard));
        w.code.reset(take_array(num_coords, guard));
        w.corr.reset(take_array(num_coords, guard));
    }

    const greedy_step use = greedy_step_of(simd::active());
    const offset K = num_coords;
    parallel::options run_opt = opt;
    run_opt.threads = static_cast<int>(workers);
    parallel::run(static_cast<std::size_t>(chunks), run_opt, [&](std::size_t item, int worker) {
        const offset first = static_cast<offset>(item) * chunk;
        descend_columns(use, work[static_cast<std::size_t>(worker)], first,
                        std::min(first + chunk, N), out, rhs, gram, gram_diag, K, l1_weight,
                        max_iter, ridge_weight);
    });

    // Released in the order they were taken.
    for (scratch& w : work) {
        w.candidate.reset();
        w.code.reset();
        w.corr.reset();
    }
}
