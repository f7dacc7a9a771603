// SPDX-License-Identifier: BSD-3-Clause
// The penalties of the solver: the public P(u) and P'(u) of cgf.h, the check of a
// choice, and the penalty sum of a line evaluation, whose values are formed a block at a
// time by the body of penalty_values.h compiled once per instruction set and then added
// in increasing index order. P and P' are written out in cgf_parts.h.
#include "cgf.h"
#include "cgf_parts.h"
#include "natural_log.h"
#include "simd_vectors.h"
#include "tarvikutil.h"

namespace coefsolve {

namespace cgf_parts {

namespace {

const char invalid_penalty[] = "Error: sparsity function is not properly specified!";

} // namespace

[[noreturn]] void invalid_sparsity()
{
    throw fatal_error(invalid_penalty, fatal_error::report_form::message_only);
}

namespace {

// The penalty values of a block, one body (penalty_values.h) compiled for each
// instruction set: the compiler forms several values at once, as wide as the set allows.
namespace at_plain {
#include "penalty_values.h"
} // namespace at_plain

#define SIMD_BODY "penalty_values.h"
#include "simd_each_set.h"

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

} // namespace

double penalty_sum(const problem& p, const penalty_arguments& a)
{
    return with_penalty(p.g_sparsity_func, [&](auto choice) {
        return a.d ? penalty_sum_of<decltype(choice)::value, true>(a, p.M, p.g_epsilon, p.level)
                   : penalty_sum_of<decltype(choice)::value, false>(a, p.M, p.g_epsilon, p.level);
    });
}

} // namespace cgf_parts

using cgf_parts::penalty;
using cgf_parts::penalty_slope;
using cgf_parts::with_penalty;

bool valid_sparsity_func(int choice) { return choice >= 0 && choice <= 2; }

double sparse(const parameters& p, double u)
{
    return with_penalty(p.g_sparsity_func, [&](auto choice) { return penalty<choice>(u, p.g_epsilon); });
}

double sparse_prime(const parameters& p, double u)
{
    return with_penalty(p.g_sparsity_func, [&](auto choice) { return penalty_slope<choice>(u, p.g_epsilon); });
}

} // namespace coefsolve
