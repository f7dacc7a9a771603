// SPDX-License-Identifier: BSD-3-Clause
#include "minimizer.h"

namespace coefsolve {

namespace {
// Fractional tolerance of the line search, as the float nearest 2.0e-4.
const float line_tolerance = 2.0e-4f;
} // namespace

void linmin(float* p, float* xi, int n, float* fret, line_function f, void* context)
{
    float ax = 0.0f;
    float xx = 1.0f;
    float bx, fa, fx, fb, xmin;
    mnbrak(&ax, &xx, &bx, &fa, &fx, &fb, f, context);
    *fret = brent(ax, xx, bx, f, context, line_tolerance, &xmin);
    for (int j = 1; j <= n; j++) {
        xi[j] *= xmin;
        p[j] += xi[j];
    }
}

} // namespace coefsolve
