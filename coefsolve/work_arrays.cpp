// SPDX-License-Identifier: BSD-3-Clause
// The work arrays of a call (init_global_arrays and free_global_arrays of cgf.h): those
// the workers share, A' and the Gram matrix A'A built from the basis, and the block of
// each context, laid out so that no two workers write to one cache line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "cgf.h"
#include "cgf_parts.h"
#include "column_sums.h"
#include "tarvikutil.h"

namespace coefsolve {

using cgf_parts::offset;

namespace {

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

} // namespace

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

} // namespace coefsolve
