// SPDX-License-Identifier: BSD-3-Clause
// What the files of the solver share and no caller of cgf.h needs: the penalties P and
// P' themselves (inline, so that every loop over the coefficients takes its choice once
// and keeps the plain expressions in view), the sum of a line's penalty values
// (penalties.cpp), the A'x product of a column's start (energy.cpp), and the number of
// columns a worker solves side by side.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "cgf.h"
#include "natural_log.h"

namespace coefsolve::cgf_parts {

// Throws the fatal report "Error: sparsity function is not properly specified!".
[[noreturn]] void invalid_sparsity();

template <int choice>
double penalty(double u, double eps)
{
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
double penalty_slope(double u, double eps)
{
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
decltype(auto) with_penalty(int choice, Body body)
{
    switch (choice) {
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

// Where a line evaluation takes its penalty arguments: u_j = s0_j / sigma at the line's
// start (the set-up), u_j = (t d_j + s0_j) / sigma along it.
struct penalty_arguments {
    const double* s0;
    const double* d; // null at the start
    double t;        // a float's value
    double sigma;
};

// sum over j = 0..M-1 of P(u_j), the values formed a block at a time at p.level and
// added in increasing j.
double penalty_sum(const problem& p, const penalty_arguments& a);

inline std::size_t offset(int index, int stride)
{
    return static_cast<std::size_t>(index) * static_cast<std::size_t>(stride);
}

// The columns a worker solves side by side, and the most that one product serves.
constexpr int lanes = 8;

// Atx(j) = sum over k of A(k, j) x(k), in increasing k for every j, for each of count
// contexts, A' read once for them all.
void fill_atxs(context* const* contexts, int count);

} // namespace coefsolve::cgf_parts
