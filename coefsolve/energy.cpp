// SPDX-License-Identifier: BSD-3-Clause
// The minimizer's callbacks (cgf.h): the line set-up, which forms A s0 and A d once and
// keeps the reconstruction term as a quadratic in t; the energy along the line, from that
// quadratic and the penalty sum; and the gradient, from A'A times the point. The batched
// forms serve up to eight contexts with one product over the basis or A'A; the single
// callbacks are the batched ones on one context. Also the A'x of each column's start.
#include <cstddef>

#include "cgf.h"
#include "cgf_parts.h"
#include "column_sums.h"

namespace coefsolve {

namespace cgf_parts {

void fill_atxs(context* const* contexts, int count)
{
    for (int first = 0; first < count; first += lanes) {
        context* const* c = contexts + first;
        const int n = count - first < lanes ? count - first : lanes;
        const problem& p = *c[0]->shared;
        double* acc[lanes];
        const double* scales[lanes];
        for (int r = 0; r < n; r++) {
            for (int j = 0; j < p.M; j++)
                c[r]->Atx[j] = 0.0;
            acc[r] = c[r]->Atx;
            scales[r] = c[r]->x;
        }
        add_columns_many_at(p.level, acc, scales, n, p.At, static_cast<std::size_t>(p.M), p.L, p.M);
    }
}

} // namespace cgf_parts

using cgf_parts::lanes;
using cgf_parts::penalty_arguments;
using cgf_parts::penalty_slope;
using cgf_parts::penalty_sum;
using cgf_parts::with_penalty;

namespace {

template <int choice>
void fill_gradient(const context& c, const float* point, float* gradient)
{
    const problem& p = *c.shared;
    const int M = p.M;
    const double lambda = p.lambda, sigma = p.sigma, eps = p.g_epsilon;
    const double* const grad_sum = c.grad_sum;
    const double* const Atx = c.Atx;
    const double cc = p.beta / sigma;
    for (int i = 0; i < M; i++) {
        const double r = (grad_sum[i] - Atx[i]) * lambda;
        gradient[i + 1] =
            static_cast<float>(penalty_slope<choice>(static_cast<double>(point[i + 1]) / sigma, eps) * cc + r);
    }
}

} // namespace

void init_f1dims(context* const* contexts, float* const* points, float* const* directions, int count,
                float* values)
{
    for (int first = 0; first < count; first += lanes) {
        context* const* c = contexts + first;
        const int n = count - first < lanes ? count - first : lanes;
        const problem& p = *c[0]->shared;
        const int L = p.L, M = p.M;
        // u = A s0 and v = A d for every context, one sum per row i over increasing j.
        double* acc[2 * lanes];
        const double* scales[2 * lanes];
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            const float* point = points[first + r];
            const float* direction = directions[first + r];
            for (int j = 0; j < M; j++) {
                cr.s0[j] = point[j + 1];
                cr.d[j] = direction[j + 1];
            }
            for (int i = 0; i < L; i++) {
                cr.line_u[i] = 0.0;
                cr.line_v[i] = 0.0;
            }
            acc[2 * r] = cr.line_u;
            acc[2 * r + 1] = cr.line_v;
            scales[2 * r] = cr.s0;
            scales[2 * r + 1] = cr.d;
        }
        add_columns_many_at(p.level, acc, scales, 2 * n, p.A, static_cast<std::size_t>(L), M, L);
        const double lambda = p.lambda, sigma = p.sigma;
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            const double* const x = cr.x;
            double k1 = 0.0;
            double k2 = 0.0;
            double k3 = 0.0;
            for (int i = 0; i < L; i++) {
                const double u = cr.line_u[i];
                const double v = cr.line_v[i];
                k1 += (u - 2.0 * x[i]) * u;
                k2 += (u - x[i]) * v;
                k3 += v * v;
            }
            k1 = (lambda * 0.5) * k1;
            k2 = lambda * k2;
            k3 = (lambda * 0.5) * k3;
            cr.k1 = k1;
            cr.k2 = k2;
            cr.k3 = k3;
            // The reconstruction part is rounded to float before the penalty part is added.
            const float q = static_cast<float>(k1);
            const double penalties = penalty_sum(p, penalty_arguments{cr.s0, nullptr, 0.0, sigma});
            cr.fcount++;
            values[first + r] = static_cast<float>(static_cast<double>(q) + penalties * p.beta);
        }
    }
}

float init_f1dim(void* cp, float* point, float* direction)
{
    context* c = static_cast<context*>(cp);
    float value;
    init_f1dims(&c, &point, &direction, 1, &value);
    return value;
}

float f1dim(void* cp, double t_in)
{
    context& c = *static_cast<context*>(cp);
    const problem& p = *c.shared;
    const double sigma = p.sigma;
    const double* const s0 = c.s0;
    const double* const d = c.d;
    const float t = static_cast<float>(t_in);
    const float q = static_cast<float>((t * c.k3 + c.k2) * t + c.k1);
    const double penalties = penalty_sum(p, penalty_arguments{s0, d, t, sigma});
    c.fcount++;
    return static_cast<float>(static_cast<double>(q) + penalties * p.beta);
}

void dfuncs(context* const* contexts, float* const* points, float* const* gradients, int count)
{
    for (int first = 0; first < count; first += lanes) {
        context* const* c = contexts + first;
        const int n = count - first < lanes ? count - first : lanes;
        const problem& p = *c[0]->shared;
        const int M = p.M;
        // grad_sum = A'A point: one sum per row i over increasing j. A'A is symmetric, so
        // row i is read as column i, contiguously.
        double* acc[lanes];
        const double* scales[lanes];
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            const float* point = points[first + r];
            for (int i = 0; i < M; i++) {
                cr.grad_sum[i] = 0.0;
                cr.point_wide[i] = point[i + 1];
            }
            acc[r] = cr.grad_sum;
            scales[r] = cr.point_wide;
        }
        add_columns_many_at(p.level, acc, scales, n, p.AtA, static_cast<std::size_t>(M), M, M);
        for (int r = 0; r < n; r++) {
            context& cr = *c[r];
            with_penalty(p.g_sparsity_func,
                         [&](auto choice) { fill_gradient<choice>(cr, points[first + r], gradients[first + r]); });
            cr.gcount++;
        }
    }
}

void dfunc(void* cp, float* point, float* gradient)
{
    context* c = static_cast<context*>(cp);
    dfuncs(&c, &point, &gradient, 1);
}

} // namespace coefsolve
