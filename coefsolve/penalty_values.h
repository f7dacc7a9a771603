// SPDX-License-Identifier: BSD-3-Clause
// The penalty values of a block of coefficients, written once and compiled by penalties.cpp
// plainly and once per instruction set (simd_each_set.h; no include guard, on purpose):
// value[j] = P(u) for the coefficients first ... first + count - 1, or, for the log
// penalty, the logarithm's argument u^2 + 1. No value depends on another, so the compiler
// forms several at once; each is the plain expression's value.
template <int choice, bool on_line>
void penalty_values(const penalty_arguments& a, double eps, int first, int count, double* value)
{
    const double* s0 = a.s0 + first;
    const double* d = a.d + (on_line ? first : 0);
    for (int j = 0; j < count; j++) {
        const double u = on_line ? (a.t * d[j] + s0[j]) / a.sigma : s0[j] / a.sigma;
        value[j] = choice == 0 ? u * u + 1.0 : penalty<choice>(u, eps);
    }
}
