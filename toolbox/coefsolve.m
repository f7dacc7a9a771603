## coefsolve  Sparse coefficients of a batch of signals by conjugate gradients.
##
##   S = coefsolve (A, X, S0, PENALTY, LAMBDA, BETA, SIGMA)
##   S = coefsolve (A, X, S0, PENALTY, LAMBDA, BETA, SIGMA, TOL, UNUSED, LINES, PROGRESS, EPSILON)
##   [S, ITERATIONS, FCOUNT, GCOUNT] = coefsolve (...)
##
## For every column x of X, finds the coefficients s that minimise
##
##   E(s) = LAMBDA/2 * (norm (A*s - x)^2 - norm (x)^2) + BETA * sum (P (s / SIGMA))
##
## by Polak-Ribiere conjugate gradients (at most 10 iterations per column) with a
## bracketing step and Brent's line search. The coefficients are minimised in single
## precision, so every value of S is a single-precision number held in a double.
##
## Inputs
##   A         L-by-M real double basis.
##   X         real double signals, read as L-by-N (at least L rows; N = columns).
##   S0        real double starting coefficients, read as M-by-N (at least M*N values).
##   PENALTY   0  log:              P(u) = log (u^2 + 1)
##             1  smoothed |u|:     P(u) = u^2 / (2 EPSILON) for abs (u) < EPSILON,
##                                         abs (u) - EPSILON/2 otherwise
##             2  root:             P(u) = sqrt (u^2 + EPSILON)
##             truncated toward zero (1.9 is 1).
##   LAMBDA    weight of the reconstruction term.
##   BETA      weight of the penalty.
##   SIGMA     scale of the coefficients inside the penalty.
##   TOL       fractional tolerance of the minimiser, used in single precision (0.1).
##   UNUSED    read and truncated, no effect (100).
##   LINES     nonzero: one line "fret=...  niters=...  fcount=...  gcount=..." per
##             column on standard output (0).
##   PROGRESS  nonzero: the column counter on standard error (0).
##   EPSILON   smoothing constant of penalties 1 and 2 (0.5).
##   Further inputs are ignored. Inputs 4 to 12 are real numeric or logical scalars.
##
## Outputs
##   S           M-by-N double coefficients.
##   ITERATIONS  total minimiser iterations over all columns.
##   FCOUNT      total energy evaluations.
##   GCOUNT      total gradient evaluations.
##
## Errors
##   "cgf requires at least 7 input arguments."   fewer than seven inputs
##   "cgf requires 1 output argument."            no output requested
##   coefsolve:notDouble   A, X or S0 not a real, full double array
##   coefsolve:tooSmall    X with fewer than L rows, S0 with fewer than M*N values
##   coefsolve:notScalar   inputs 4 to 12 not real numeric or logical scalars
##   coefsolve:isNaN       NaN given for PENALTY, UNUSED, LINES or PROGRESS
##   coefsolve:tooLarge    a dimension beyond 2^31 - 1
##   coefsolve:penalty     "Error: sparsity function is not properly specified!"
##   coefsolve:fatal       a work array could not be allocated, or a line search did
##                         not converge; the report is also written to standard error
##
## Example
##   A = randn (64, 128); A = A ./ sqrt (sum (A .^ 2));
##   X = A(:, [3 70]) * [2; -1] + 0.01 * randn (64, 1);
##   [S, iterations] = coefsolve (A, X, zeros (128, 1), 0, 100, 2.2, 0.316, 0.01);
##
## See also: bulkPivotSolveRidge.
