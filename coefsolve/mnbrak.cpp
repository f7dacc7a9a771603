// SPDX-License-Identifier: BSD-3-Clause
#include <cmath>
#include <utility>

#include "minimizer.h"
#include "tarvikutil.h"

namespace coefsolve {

namespace {

// Golden-ratio expansion factor and the farthest parabolic extrapolation, both double.
const double gold = 1.618034;
const double glimit = 100.0;
// Guard of the parabola's denominator, as the float nearest 1e-20.
const float tiny = 1.0e-20f;

// b + gold * (b - a): the difference in float, product and sum in double, stored as
// a float.
float extend(float b, float a)
{
    return static_cast<float>(b + gold * (b - a));
}

} // namespace

void mnbrak(float* ax, float* bx, float* cx, float* fa, float* fb, float* fc, line_function f,
            void* context)
{
    *fa = f(context, *ax);
    *fb = f(context, *bx);
    // Orders the first two points so that the step from a to b does not climb, and c is then
    // sought beyond b.
    if (*fb > *fa) {
        std::swap(*ax, *bx);
        std::swap(*fa, *fb);
    }
    *cx = extend(*bx, *ax);
    *fc = f(context, *cx);
    // Each pass keeps the three latest points. For (t - 2)^2 from 0 and 1, c is about 2.618, q - r
    // about 4.236 and u about 2, which brackets at once as 1, 2, 2.618.
    while (*fb > *fc) {
        const float r = (*bx - *ax) * (*fb - *fc);
        const float q = (*bx - *cx) * (*fb - *fa);
        const float numerator = (*bx - *cx) * q - (*bx - *ax) * r;
        const float qr = q - r;
        // Keeps the divisor away from zero while preserving its sign: qr of 0 gives 2e-20.
        const float s = fmax_of(std::fabs(qr), tiny);
        const double denominator = 2.0 * (qr >= 0.0f ? s : -s);
        float u = static_cast<float>(*bx - numerator / denominator);
        const float ulim = static_cast<float>(*bx + glimit * (*cx - *bx));
        float fu;
        if ((*bx - u) * (u - *cx) > 0.0f) {
            fu = f(context, u);
            // Lower than c, and b is above c, so b, u, c bracket a minimum.
            if (fu < *fc) {
                *ax = *bx;
                *bx = u;
                *fa = *fb;
                *fb = fu;
                return;
            }
            // Higher than b, so a, b, u bracket it.
            if (fu > *fb) {
                *cx = u;
                *fc = fu;
                return;
            }
            u = extend(*cx, *bx);
            fu = f(context, u);
        } else if ((*cx - u) * (u - ulim) > 0.0f) {
            fu = f(context, u);
            // Still falling beyond c, so the points move up one place and a golden step follows;
            // the shift ending the pass then drops the old b.
            if (fu < *fc) {
                *bx = *cx;
                *cx = u;
                u = extend(*cx, *bx);
                *fb = *fc;
                *fc = fu;
                fu = f(context, u);
            }
        } else if ((u - ulim) * (ulim - *cx) >= 0.0f) {
            u = ulim;
            fu = f(context, u);
        } else {
            u = extend(*cx, *bx);
            fu = f(context, u);
        }
        *ax = *bx;
        *bx = *cx;
        *cx = u;
        *fa = *fb;
        *fb = *fc;
        *fc = fu;
    }
}

} // namespace coefsolve
