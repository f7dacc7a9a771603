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
