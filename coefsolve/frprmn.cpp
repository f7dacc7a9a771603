// SPDX-License-Identifier: BSD-3-Clause
#include <cmath>

#include "minimizer.h"
#include "tarvikutil.h"

namespace coefsolve {

// Released in the order xi, h, g, a failed later vector included.
cg_run::cg_run(int n) : n_(n), g_(n), h_(n), xi_(n) {}

// Only records the arguments and resets the state, so one object can serve several runs in turn;
// p, iter and fret must stay valid until done is returned.
cg_run::need cg_run::start(float* p, double ftol, int ITMAX, int* iter, float* fret)
{
    p_ = p;
    ftol_ = static_cast<float>(ftol);
    itmax_ = ITMAX;
    its_ = 0;
    iter_ = iter;
    fret_ = fret;
    started_ = false;
    return gradient;
}

// Begins iteration its_ + 1, if the limit allows it, with its line set-up.
cg_run::need cg_run::next_iteration()
{
    // With ITMAX 3, its_ values 1 to 3 ask for a set-up and the fourth call returns done, leaving
    // *iter_ at 3.
    if (++its_ > itmax_)
        return done;
    *iter_ = its_;
    return setup;
}

cg_run::need cg_run::gradient_given()
{
    float* const xi = xi_.get();
    float* const g = g_.get();
    float* const h = h_.get();
    if (!started_) {
        started_ = true;
        for (int j = 1; j <= n_; j++) {
            g[j] = -xi[j];
            h[j] = g[j];
            xi[j] = g[j];
        }
        return next_iteration();
    }
    float gg = 0.0f;
    float dgg = 0.0f;
    for (int j = 1; j <= n_; j++) {
        gg += g[j] * g[j];
        // g still holds the previous gradient negated, so xi + g is the new gradient minus the old
        // one.
        dgg += (xi[j] + g[j]) * xi[j];
    }
    // Guards the division below; gg comes from the previous gradient, not the one just given.
    if (gg == 0.0f)
        return done;
    const float gam = dgg / gg;
    for (int j = 1; j <= n_; j++) {
        g[j] = -xi[j];
        h[j] = g[j] + gam * h[j];
        xi[j] = h[j];
    }
    return next_iteration();
}

cg_run::need cg_run::setup_given(float f0, line_function f, void* context)
{
    // linmin overwrites xi with the displacement; the search direction survives in h for the next
    // update.
    linmin(p_, xi_.get(), n_, fret_, f, context);
    const float f1 = *fret_;
    // The difference is a float; its doubling and the tolerance are double.
    const float diff = f1 - f0;
    // The 1.0e-10 lets the test pass when both values are zero. A NaN fails it, so the run goes
    // on.
    if (2.0 * std::fabs(diff) <=
        ftol_ * (std::fabs(static_cast<double>(f1)) + std::fabs(static_cast<double>(f0)) + 1.0e-10))
        return done;
    return gradient;
}

void frprmn(float* p, int n, double ftol, int ITMAX, int* iter, float* fret, const objective& obj)
{
    cg_run run(n);
    for (cg_run::need next = run.start(p, ftol, ITMAX, iter, fret); next != cg_run::done;) {
        if (next == cg_run::gradient) {
            obj.gradient(obj.context, p, run.direction());
            next = run.gradient_given();
        } else {
            next = run.setup_given(obj.setup(obj.context, p, run.direction()), obj.f, obj.context);
        }
    }
}

} // namespace coefsolve
