## Every failure that would end the host session ends only its call: each is provoked
## here, and then a valid call in the same session must give, bit for bit, what it gave
## before the failure. No input of any call, failed or not, changes a byte.

## SPDX-License-Identifier: BSD-3-Clause

%!shared A, X, S0, S_ref, totals_ref, data, forest, leaves_ref
%! randn ("seed", 11);
%! A = randn (12, 20); A = A ./ sqrt (sum (A .^ 2));
%! X = randn (12, 4);
%! S0 = zeros (20, 4);
%! [S_ref, it, fc, gc] = coefsolve (A, X, S0, 0, 100, 2.2, 0.316);
%! totals_ref = [it, fc, gc];
%! data = single ([0.2 0.5 0.7 NaN; 1 2 3 4]);
%! tree = single ([0 0 0.5 2 3; 1 0 0 0 0; 1 0 0 0 0]');
%! forest = {tree, tree};
%! leaves_ref = axisgrove_leafmap (data, 2, forest);

%!function check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref)
%!  [S, it, fc, gc] = coefsolve (A, X, S0, 0, 100, 2.2, 0.316);
%!  assert (typecast (S(:), "uint64"), typecast (S_ref(:), "uint64"));
%!  assert ([it, fc, gc], totals_ref);
%!  assert (axisgrove_leafmap (data, 2, forest), leaves_ref);
%!endfunction

## The bytes of an input, in new storage (a cell: those of its elements), so that a
## write through the input would show.
%!function b = input_bytes (v)
%!  if (iscell (v))
%!    b = cellfun (@input_bytes, v, "UniformOutput", false);
%!  elseif (isnumeric (v) && isreal (v) && ! issparse (v))
%!    b = typecast (v(:), "uint8") + 0;
%!  else
%!    b = v;
%!  endif
%!endfunction

%!function check_fails (id, text, f, varargin)
%!  before = cellfun (@input_bytes, varargin, "UniformOutput", false);
%!  try
%!    result = f (varargin{:});
%!    error ("the call did not fail: %s", text);
%!  catch err
%!    assert (err.identifier, id);
%!    assert (! isempty (strfind (err.message, text)), err.message);
%!  end_try_catch
%!  assert (cellfun (@input_bytes, varargin, "UniformOutput", false), before);
%!endfunction

%!test
%! ## an invalid penalty choice, with coefficients to solve for
%! for choice = [3, -1, 2^40, Inf, -Inf]
%!   check_fails ("coefsolve:penalty", "Error: sparsity function is not properly specified!",
%!                @(varargin) coefsolve (varargin{:}), A, X, S0, choice, 100, 2.2, 0.316);
%!   check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref);
%! endfor

%!test
%! ## a line search that cannot converge: with lambda 0 and a negative beta the energy
%! ## falls without bound, to -Inf once a step overflows, and the bracket is infinite
%! ## (penalty, signals, starts, beta)
%! cases = {0, [7 7 7], [0 -1.125 1], -7.125
%!          1, 1, 1, -1
%!          2, 1, 1, -1};
%! for k = 1:rows (cases)
%!   [penalty, x, s0, beta] = cases{k, :};
%!   check_fails ("coefsolve:fatal", "Too many iterations in brent",
%!                @(varargin) coefsolve (varargin{:}), 1, x, s0, penalty, 0, beta, 1);
%!   check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref);
%! endfor

%!test
%! ## work arrays that cannot be allocated (200000^2 doubles)
%! check_fails ("coefsolve:fatal", "allocation failure in init_global_arrays()",
%!              @(varargin) coefsolve (varargin{:}), zeros (1, 200000), 1, zeros (200000, 1), 0, 1, 1, 1);
%! check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref);

%!test
%! ## malformed trees and cycles, in both forest modules
%! axis_bad = {
%!   single([0 0 0.5 2 7; 1 0 0 0 0; 1 0 0 0 0]'),    "right_child holds 7"
%!   single([0 0 0.5 0 3; 1 0 0 0 0; 1 0 0 0 0]'),    "left_child holds 0"
%!   single([0 5 0.5 2 3; 1 0 0 0 0; 1 0 0 0 0]'),    "feature_index holds 5"
%!   single([0 NaN 0.5 2 3; 1 0 0 0 0; 1 0 0 0 0]'),  "feature_index holds NaN"
%!   single([0 0 0.5 Inf 3; 1 0 0 0 0; 1 0 0 0 0]'),  "left_child holds Inf"
%!   single([0 0 0.5 2 3; 0 0 0.5 1 1; 1 0 0 0 0]'),  "(a cycle)"
%!   single([0 0 0.5 1 1]'),                          "(a cycle)"
%! };
%! skew_bad = {
%!   single([0 1 1 -1 0 2 9; 1 0 0 0 0 0 0; 1 0 0 0 0 0 0]'), "right_child holds 9"
%!   single([0 0 1 -1 0 1 2; 1 0 0 0 0 0 0]'),                "(a cycle)"
%!   single([0 1 1 -1 0 NaN 3; 1 0 0 0 0 0 0; 1 0 0 0 0 0 0]'), "left_child holds NaN"
%! };
%! for k = 1:rows (axis_bad)
%!   check_fails ("axisgrove_leafmap:badTree", axis_bad{k, 2},
%!                @(varargin) axisgrove_leafmap (varargin{:}), data, 2, {forest{1}, axis_bad{k, 1}});
%!   check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref);
%! endfor
%! skew_ref = skewgrove_leafmap (data, 1, {single([0 1 1 -1 0 2 3; 1 0 0 0 0 0 0; 1 0 0 0 0 0 0]')});
%! for k = 1:rows (skew_bad)
%!   check_fails ("skewgrove_leafmap:badTree", skew_bad{k, 2},
%!                @(varargin) skewgrove_leafmap (varargin{:}), data, 1, {skew_bad{k, 1}});
%!   assert (skewgrove_leafmap (data, 1, {single([0 1 1 -1 0 2 3; 1 0 0 0 0 0 0; 1 0 0 0 0 0 0]')}), skew_ref);
%!   check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref);
%! endfor

%!test
%! ## refusals of bulkPivotSolveRidge, then a solve that matches the one before them
%! rhs = single (randn (4, 3)); G = single (eye (4) + 0.1); d = single (diag (G));
%! ref = bulkPivotSolveRidge (rhs, G, d, 4, 3, 0, 0.1, 50, 0.01);
%! bulk = @(varargin) bulkPivotSolveRidge (varargin{:});
%! check_fails ("bulkPivotSolve:tooSmall", "must hold at least", bulk, rhs, G, d, 5, 3, 0, 0.1, 50, 0.01);
%! check_fails ("bulkPivotSolve:notSingle", "must be a real, full single", bulk, double (rhs), G, d, 4, 3, 0, 0.1, 50, 0.01);
%! check_fails ("bulkPivotSolve:isNaN", "must not be NaN", bulk, rhs, G, d, 4, 3, 0, 0.1, NaN, 0.01);
%! check_fails ("bulkPivotSolve:negative", "must not be negative", bulk, rhs, G, d, -1, 3, 0, 0.1, 50, 0.01);
%! assert (typecast (bulkPivotSolveRidge (rhs, G, d, 4, 3, 0, 0.1, 50, 0.01)(:), "uint32"), typecast (ref(:), "uint32"));
%! check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref);

%!test
%! ## refusals of the similarity modules, an output too large for memory among them,
%! ## then calls that match the ones before them
%! L = uint32 ([1 2; 1 3; 2 2]);
%! P_ref = grove_proximity (L);
%! [i_ref, p_ref] = grove_neighbors (L, L, 2);
%! prox = @(varargin) grove_proximity (varargin{:});
%! near = @(varargin) grove_neighbors (varargin{:});
%! huge = ones (1e6, 1, "uint32");
%! check_fails ("grove_proximity:outOfMemory", "could not be allocated", prox, huge);
%! check_fails ("grove_proximity:badLeaf", "leaf number 0", prox, L, L - 1);
%! check_fails ("grove_neighbors:badK", "whole number from 1 to the 3 references", near, L, L, 4);
%! check_fails ("grove_neighbors:badTreeCount", "same forest", near, L, L(:, 1), 1);
%! assert (isequal (grove_proximity (L), P_ref));
%! [i2, p2] = grove_neighbors (L, L, 2);
%! assert (isequal (i2, i_ref) && isequal (p2, p_ref));
%! check_valid_calls (A, X, S0, S_ref, totals_ref, data, forest, leaves_ref);
