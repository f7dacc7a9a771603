% COEFSOLVE  Sparse coefficients of a batch of signals by conjugate gradients.
%
%   S = coefsolve (A, X, S0, PENALTY, LAMBDA, BETA, SIGMA)
%   S = coefsolve (A, X, S0, PENALTY, LAMBDA, BETA, SIGMA, TOL, UNUSED, LINES, PROGRESS, EPSILON)
%   [S, ITERATIONS, FCOUNT, GCOUNT] = coefsolve (...)
%
%   For every column x of X, finds the coefficients s that minimise
%
%     E(s) = LAMBDA/2 * (norm (A*s - x)^2 - norm (x)^2) + BETA * sum (P (s / SIGMA))
%
%   by Polak-Ribiere conjugate gradients (at most 10 iterations per column), each with a
%   golden-ratio bracketing step and Brent's line search. The coefficients are minimised
%   in single precision, so every value of S is a single-precision number held in a
%   double; the basis, the signals and every sum are double. Results are fixed bit for
%   bit by the order and precision of every operation.
%
%   Inputs (1 to 7 required, 8 to 12 optional and positional; further ones are ignored):
%     A         real full double, L-by-M: the basis, one function per column.
%     X         real full double with at least L rows: the signals, read as L-by-N
%               (N = its columns).
%     S0        real full double with at least M*N values: the starting coefficients,
%               read as M-by-N.
%     PENALTY   scalar, truncated toward zero (1.9 is 1): the penalty P(u)
%                 0  log:           log (u^2 + 1)
%                 1  smoothed |u|:  u^2 / (2*EPSILON) for abs (u) < EPSILON,
%                                   abs (u) - EPSILON/2 otherwise
%                 2  root:          sqrt (u^2 + EPSILON)
%     LAMBDA    scalar double: weight of the reconstruction term.
%     BETA      scalar double: weight of the penalty.
%     SIGMA     scalar double: scale of the coefficients inside the penalty.
%     TOL       scalar, rounded to single: fractional tolerance of the minimiser.
%               Default 0.1.
%     UNUSED    scalar, truncated toward zero; it has no effect. Default 100.
%     LINES     scalar, truncated toward zero; nonzero prints one line
%               "fret=...  niters=...  fcount=...  gcount=..." per column on standard
%               output. Default 0.
%     PROGRESS  scalar, truncated toward zero; nonzero writes the column counter
%               (\r1, \r2, ...) to standard error. Default 0.
%     EPSILON   scalar double: smoothing constant of penalties 1 and 2. Default 0.5.
%   Inputs 4 to 12 are real numeric or logical scalars; truncated ones saturate at the
%   int range (Inf included).
%
%   Outputs:
%     S           M-by-N double: column i holds the coefficients of column i of X.
%     ITERATIONS  double: total minimiser iterations over all columns.
%     FCOUNT      double: total energy evaluations (line set-ups and line points).
%     GCOUNT      double: total gradient evaluations.
%
%   Errors (identifier: cause); every refusal comes before any state is written:
%     (none)                 "cgf requires at least 7 input arguments." (tested first)
%     (none)                 "cgf requires 1 output argument."
%     coefsolve:notDouble    A, X or S0 is not a real, full double array
%     coefsolve:tooSmall     X has fewer than L rows, or S0 fewer than M*N values
%     coefsolve:notScalar    one of inputs 4 to 12 is not a real numeric or logical scalar
%     coefsolve:isNaN        NaN given for PENALTY, UNUSED, LINES or PROGRESS
%     coefsolve:tooLarge     a dimension beyond 2^31 - 1
%     coefsolve:penalty      "Error: sparsity function is not properly specified!"
%     coefsolve:fatal        a work array could not be allocated, or a line search did
%                            not converge in 100 passes; the report is also written to
%                            standard error
%     coefsolve:outOfMemory  memory ran out elsewhere in the call
%     coefsolve:interrupted  "interrupted": Ctrl-C stopped the call (outside Octave)
%   The host session lives on after every error.
%
%   Threads: the columns are solved side by side on every CPU the process may use
%   (its affinity mask and container quota), at most TOOLBOX_THREADS of them, or
%   OMP_NUM_THREADS when that is not set; both are read at each call (from Python,
%   OMP_NUM_THREADS as the process started with it). Small calls stay
%   on one thread. Set the count from Octave with
%     setenv ("TOOLBOX_THREADS", "4")
%   (and "1" for one thread). The results, the totals, the console lines and their
%   order, and the error of a failing call are the same for every thread count, bit for
%   bit: a failing column ends the call with the error of the first one that fails,
%   after the lines of the columns before it.
%
%   Ctrl-C stops a running call within a column's time. In Octave the call and the
%   running script stop as Octave's own functions do on Ctrl-C, which no try/catch
%   catches; in MATLAB the call ends with the error coefsolve:interrupted. The next call
%   works as before and gives the same results.
%
%   Example:
%     randn ('seed', 1);
%     A = randn (64, 128);  A = A ./ sqrt (sum (A .^ 2));   % unit-norm basis
%     X = A(:, [3 70]) * [2; -1] + 0.01 * randn (64, 1);     % two functions and noise
%     [S, iterations] = coefsolve (A, X, zeros (128, 1), 0, 100, 2.2, 0.316, 0.01);
%     [~, largest] = sort (abs (S), 'descend');
%     largest(1:2)'                                          % 3 and 70
%
%   See also bulkPivotSolveRidge.

% SPDX-License-Identifier: BSD-3-Clause
