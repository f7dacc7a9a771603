// SPDX-License-Identifier: BSD-3-Clause
#include <cmath>

#include "minimizer.h"
#include "tarvikutil.h"

namespace coefsolve {

namespace {
const int max_passes = 100;
const double cgold = 0.3819660;
const double zeps = 1.0e-10;

// |t| carrying the sign of s, s = 0 counting as positive; in double like its inputs.
double with_sign(double t, double s) { return s >= 0.0 ? std::fabs(t) : -std::fabs(t); }
} // namespace

// Minimises f on the bracket ax..cx, whose ends may come in either order, with bx the starting
// guess between them. f is called once at bx and once per unfinished pass; x holds the lowest
// value so far, w and v earlier points for the parabola. xmin is written only on convergence.
float brent(double ax_in, double bx_in, double cx_in, line_function f, void* context, double tol_in,
            float* xmin)
{
    const float ax = static_cast<float>(ax_in);
    const float bx = static_cast<float>(bx_in);
    const float cx = static_cast<float>(cx_in);
    const float tol = static_cast<float>(tol_in);

    float a = ax < cx ? ax : cx;
    float b = ax > cx ? ax : cx;
    float x = bx, w = bx, v = bx;
    float fx = f(context, x);
    float fw = fx, fv = fx;
    float d = 0.0f;
    float e = 0.0f;
    for (int pass = 1; pass <= max_passes; pass++) {
        const float xm = static_cast<float>(0.5 * (a + b));
        // zeps keeps the tolerance above zero when x is 0.
        const float tol1 = static_cast<float>(tol * std::fabs(static_cast<double>(x)) + zeps);
        const float tol2 = static_cast<float>(2.0 * tol1);
        // True once the farther end of [a, b] lies within tol2 of x: with a = 1, b = 1.5, x = 1.25
        // and tol2 = 0.25, 0 <= 0.25 - 0.25 stops.
        if (std::fabs(static_cast<double>(x - xm)) <= tol2 - 0.5 * (b - a)) {
            *xmin = x;
            return fx;
        }
        bool golden = true;
        if (std::fabs(e) > tol1) {
            const float r = (x - w) * (fx - fv);
            float q = (x - v) * (fx - fw);
            float p = (x - v) * q - (x - w) * r;
            q = static_cast<float>(2.0 * (q - r));
            if (q > 0.0f)
                p = -p;
            q = std::fabs(q);
            const float etemp = e;
            e = d;
            // The parabola's step p / q must stay inside (a, b) and be under half the step before
            // last. For finite values, >= also rejects q = 0 before the division.
            if (!(std::fabs(static_cast<double>(p)) >= std::fabs(0.5 * q * etemp) ||
                  p <= q * (a - x) || p >= q * (b - x))) {
                golden = false;
                d = p / q;
                const float u = x + d;
                if (u - a < tol2 || b - u < tol2)
                    d = static_cast<float>(with_sign(tol1, xm - x));
            }
        }
        if (golden) {
            // Steps into the larger part: a = 0, b = 1, x = 0.25 give e = 0.75, d = 0.286.
            e = x >= xm ? a - x : b - x;
            d = static_cast<float>(cgold * e);
        }
        // Moves at least tol1, so f is not sampled almost on top of x.
        const float u = std::fabs(d) >= tol1 ? x + d
                                             : static_cast<float>(x + with_sign(tol1, d));
        const float fu = f(context, u);
        if (fu <= fx) {
            if (u >= x)
                a = x;
            else
                b = x;
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            // w == x holds while the starting points still coincide, so w must be replaced even by
            // a worse value.
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    tarvikerror("Too many iterations in brent");
}

} // namespace coefsolve
