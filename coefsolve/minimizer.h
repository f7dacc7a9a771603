// SPDX-License-Identifier: BSD-3-Clause
// Polak-Ribiere conjugate gradients with golden-ratio bracketing and Brent's line
// search, over n single-precision variables held in unit-offset vectors (1..n).
//
// Every stored value is a float. Where a step is computed in double (the stopping
// tests, the golden and parabolic extrapolations, Brent's tolerances) the code says
// so with its types; the constants stay double where they are double.
//
// The minimizer keeps no state outside its calls: the objective's callbacks receive the
// caller's context, which holds whatever they share, so that minimisations over
// different contexts can run side by side on different threads.
#pragma once

#include "tarvikutil.h"

namespace coefsolve {

// Fixes the line through point along direction for the line function and returns the
// objective at point.
using line_setup = float (*)(void* context, float* point, float* direction);
// The objective at point + t * direction on the line fixed last; t is always a float
// value, passed widened.
using line_function = float (*)(void* context, double t);
// Writes the gradient at point into gradient[1..n].
using gradient_function = void (*)(void* context, float* point, float* gradient);

// The objective of one minimisation: its callbacks and the context handed to each.
struct objective {
    void* context;
    line_setup setup;
    line_function f;
    gradient_function gradient;
};

// Minimises from p[1..n] in at most ITMAX iterations; leaves the point reached in p, the
// number of the last iteration begun in *iter and the value of its line minimisation in
// *fret (neither is written when ITMAX <= 0). ftol is used as the float nearest to it.
void frprmn(float* p, int n, double ftol, int ITMAX, int* iter, float* fret, const objective& obj);

// frprmn as a routine that stops wherever it needs the gradient or the line set-up, so
// that a caller can run many minimisations side by side and serve those that wait for
// the same callback together. Each one makes exactly frprmn's calls, in frprmn's order,
// with frprmn's bits; frprmn itself is this routine driven by its callbacks.
//
//   cg_run run(n);
//   for (cg_run::need next = run.start(p, ftol, ITMAX, &iter, &fret); next != cg_run::done;)
//       next = next == cg_run::gradient ? (write the gradient at p into run.direction(),
//                                          run.gradient_given())
//                                       : run.setup_given(set-up value at p along
//                                                         run.direction(), f, context);
//
// A fatal error thrown out of setup_given (by brent) ends that minimisation; the object
// may then only be started afresh or destroyed.
class cg_run {
public:
    enum need { gradient, setup, done };

    // Takes frprmn's three vectors, g, h and xi in that order, for every start to come.
    explicit cg_run(int n);
    cg_run(const cg_run&) = delete;
    cg_run& operator=(const cg_run&) = delete;

    // Begins minimising from p[1..n]: first the gradient at p is needed.
    need start(float* p, double ftol, int ITMAX, int* iter, float* fret);
    // The gradient at the point has been written into direction()[1..n].
    need gradient_given();
    // f0 is the set-up value of the line through the point along direction(), which the
    // caller has fixed for f; runs the line minimisation on f.
    need setup_given(float f0, line_function f, void* context);

    float* direction() const noexcept { return xi_.get(); }

private:
    need next_iteration();

    int n_;
    unit_vector g_, h_, xi_;
    float* p_ = nullptr;
    float ftol_ = 0.0f;
    int itmax_ = 0;
    int its_ = 0;
    int* iter_ = nullptr;
    float* fret_ = nullptr;
    bool started_ = false; // whether the first gradient has been given
};

// Moves p to the minimum along xi on the line the caller has fixed; xi becomes the
// displacement taken and *fret the value there.
void linmin(float* p, float* xi, int n, float* fret, line_function f, void* context);

// From the abscissas *ax, *bx finds a bracket ax, bx, cx with f(bx) not above f(ax)
// and f(cx), unless a value is NaN.
void mnbrak(float* ax, float* bx, float* cx, float* fa, float* fb, float* fc, line_function f,
            void* context);

// Minimises f inside the bracket (ax, bx, cx) to the fractional tolerance tol; stores
// the abscissa in *xmin and returns the value there. Not converging within 100 passes
// is the fatal report "Too many iterations in brent".
float brent(double ax, double bx, double cx, line_function f, void* context, double tol, float* xmin);

} // namespace coefsolve
