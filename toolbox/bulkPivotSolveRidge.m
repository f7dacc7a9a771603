% BULKPIVOTSOLVERIDGE  Sparse codes by greedy coordinate descent with L1 and ridge penalties.
%
%   CODE = bulkPivotSolveRidge(RHS, GRAM, GRAM_DIAG, K, N, UNUSED, L1_WEIGHT, MAX_ITER, RIDGE_WEIGHT)
%
%   For every column y of RHS it lowers, over the K-vector x,
%
%     1/2 sum_{k~=i} GRAM(k,i) x(k) x(i) + 1/2 sum_k GRAM_DIAG(k) x(k)^2 - y'*x
%       + L1_WEIGHT * sum(abs(x)) + RIDGE_WEIGHT * sum(x.^2)
%
%   Each iteration re-minimises every coordinate alone in closed form and moves only the
%   one whose move lowers the objective most (the lowest index among equal ones). A
%   column ends when that drop is below 1e-5 (the move is still made), when no
%   coordinate can move, or after MAX_ITER moves. The arithmetic is single precision,
%   fixed operation by operation, so results are reproducible bit for bit.
%
%   Inputs (all required; the arrays are read as flat column-major runs of floats):
%     RHS           real single array of at least K*N elements: the linear term, one
%                   column of K values per problem.
%     GRAM          real single array of at least K*K elements: the K-by-K quadratic term;
%                   only its off-diagonal entries are read, column o when coordinate o
%                   moves (it need not be symmetric).
%     GRAM_DIAG     real single array of at least K elements: the diagonal of the
%                   quadratic term.
%     K             number of coordinates per problem (rows of CODE), truncated toward
%                   zero; must not be negative or NaN.
%     N             number of problems (columns of CODE), truncated toward zero; must not
%                   be negative or NaN.
%     UNUSED        any value; it has no effect.
%     L1_WEIGHT     weight of the L1 penalty, rounded to the nearest single.
%     MAX_ITER      most moves per column, truncated toward zero; 0 or less gives an
%                   all-zero CODE, Inf means no practical limit; must not be NaN.
%     RIDGE_WEIGHT  weight of the squared-norm penalty, rounded to the nearest single.
%   K, N, L1_WEIGHT, MAX_ITER and RIDGE_WEIGHT are real numeric or logical scalars.
%
%   Output:
%     CODE          K-by-N single array; column j is the code found for column j of RHS.
%
%   Errors (identifier: cause):
%     bulkPivotSolve:nlhs         not exactly one output ("One output required."); it is
%                                 reported before a wrong input count
%     bulkPivotSolve:nrhs         not exactly nine inputs ("Nine inputs required.")
%     bulkPivotSolve:notSingle    RHS, GRAM or GRAM_DIAG is not a real, full single array
%     bulkPivotSolve:notScalar    K, N, L1_WEIGHT, MAX_ITER or RIDGE_WEIGHT is not a real
%                                 numeric or logical scalar
%     bulkPivotSolve:isNaN        K, N or MAX_ITER is NaN
%     bulkPivotSolve:negative     K or N is negative after truncation
%     bulkPivotSolve:tooSmall     RHS, GRAM or GRAM_DIAG holds fewer than K*N, K*K or K
%                                 elements
%     bulkPivotSolve:outOfMemory  the work storage (3*K singles per thread) could not be
%                                 allocated
%     bulkPivotSolve:interrupted  Ctrl-C was pressed during the call, outside Octave
%                                 (MATLAB): the text is "interrupted". In Octave the
%                                 call and the running script stop as Octave's own
%                                 functions do on Ctrl-C, which no try/catch catches.
%                                 Either way nothing is left over, and the next call
%                                 works as before
%
%   Every refusal comes before the output is created; the host session lives on after
%   every error. The module keeps no state between calls.
%
%   Threads: a large batch spreads its columns over every CPU the session may use (its
%   affinity mask and CPU quota); a small one stays on the calling thread. Cap the count
%   from Octave with setenv ("TOOLBOX_THREADS", "4"), read at every call (otherwise
%   OMP_NUM_THREADS, if set, caps it; from Python, as the process started with it); "1"
%   runs everything on the calling thread. CODE does not depend on the count, bit for
%   bit.
%
%   Example:
%     randn ('seed', 1);
%     D = randn (16, 32);  D = D ./ sqrt (sum (D .^ 2));   % unit-norm dictionary
%     x = zeros (32, 1);  x([3 17]) = [1; -0.5];           % a 2-sparse code
%     G = single (D' * D);
%     rhs = single (D' * (D * x));
%     code = bulkPivotSolveRidge (rhs, G, diag (G), 32, 1, [], 0.01, 100, 0.001);
%     find (abs (code) > 0.1)'                            % 3 and 17
%
%   See also coefsolve, mldivide.

% SPDX-License-Identifier: BSD-3-Clause
