## calls = toolbox_calls ()
## Every way a call of a module can end: a result, each refusal and each fatal
## condition, one row per call: {module, handle, outputs requested, inputs, identifier}.
## The identifier is "" for a result and "(plain)" for an error without one.

## SPDX-License-Identifier: BSD-3-Clause
function calls = toolbox_calls ()
  randn ("seed", 3);
  A = randn (4, 6); X = randn (4, 2); S0 = zeros (6, 2);
  cs = @(varargin) coefsolve (varargin{:});
  coefsolve_calls = {
    cs, 1, {A, X, S0, 0, 100, 2.2, 0.316}, ""
    cs, 4, {A, X, S0, 1, 100, 2.2, 0.316}, ""
    cs, 2, {A, X, S0, 2, 100, 2.2, 0.316, 0.1, 100, 0, 0, 0.5, "ignored"}, ""
    cs, 1, {A, X, S0, 0, 100, 2.2}, "(plain)"
    cs, 0, {A, X, S0, 0, 100, 2.2, 0.316}, "(plain)"
    cs, 1, {single(A), X, S0, 0, 100, 2.2, 0.316}, "coefsolve:notDouble"
    cs, 1, {A, X(1:3, :), S0, 0, 100, 2.2, 0.316}, "coefsolve:tooSmall"
    cs, 1, {A, X, S0(1:5), 0, 100, 2.2, 0.316}, "coefsolve:tooSmall"
    cs, 1, {A, X, S0, 0, [1 2], 2.2, 0.316}, "coefsolve:notScalar"
    cs, 1, {A, X, S0, NaN, 100, 2.2, 0.316}, "coefsolve:isNaN"
    cs, 1, {A, X, S0, 3, 100, 2.2, 0.316}, "coefsolve:penalty"
    cs, 1, {zeros(1, 200000), 1, zeros(200000, 1), 0, 1, 1, 1}, "coefsolve:fatal"
    cs, 1, {1, 1, 1, 1, 0, -1, 1}, "coefsolve:fatal"
  };
  rhs = single (randn (4, 3)); G = single (eye (4) + 0.1); d = single (diag (G));
  bp = @(varargin) bulkPivotSolveRidge (varargin{:});
  bulk_calls = {
    bp, 1, {rhs, G, d, 4, 3, 0, 0.1, 50, 0.01}, ""
    bp, 1, {rhs, G, d, 0, 3, 0, 0.1, 50, 0.01}, ""
    bp, 2, {rhs, G, d, 4, 3, 0, 0.1, 50, 0.01}, "bulkPivotSolve:nlhs"
    bp, 1, {rhs, G, d, 4, 3, 0, 0.1, 50}, "bulkPivotSolve:nrhs"
    bp, 1, {double(rhs), G, d, 4, 3, 0, 0.1, 50, 0.01}, "bulkPivotSolve:notSingle"
    bp, 1, {rhs, G, d, "4", 3, 0, 0.1, 50, 0.01}, "bulkPivotSolve:notScalar"
    bp, 1, {rhs, G, d, 4, 3, 0, 0.1, NaN, 0.01}, "bulkPivotSolve:isNaN"
    bp, 1, {rhs, G, d, -1, 3, 0, 0.1, 50, 0.01}, "bulkPivotSolve:negative"
    bp, 1, {rhs, G, d, 5, 3, 0, 0.1, 50, 0.01}, "bulkPivotSolve:tooSmall"
  };
  calls = [module_rows("coefsolve", coefsolve_calls); module_rows("bulkPivotSolveRidge", bulk_calls)];

  data = single ([0.2 0.5 0.7 NaN; 1 2 3 4]);
  trees.axisgrove_leafmap = {single([0 0 0.5 2 3; 1 0 0 0 0; 1 0 0 0 0]'),
                             single([0 0 0.5 2 7; 1 0 0 0 0; 1 0 0 0 0]'),
                             single([0 0 0.5 1 1]')};
  trees.skewgrove_leafmap = {single([0 1 1 -1 0 2 3; 1 0 0 0 0 0 0; 1 0 0 0 0 0 0]'),
                             single([0 1 1 -1 0 2 9; 1 0 0 0 0 0 0; 1 0 0 0 0 0 0]'),
                             single([0 0 1 -1 0 1 2]')};
  for name = {"axisgrove_leafmap", "skewgrove_leafmap"}
    f = str2func (name{1});
    fn = @(varargin) f (varargin{:});
    [good, bad, cycle] = trees.(name{1}){:};
    id = @(what) [name{1} ":" what];
    forest_calls = {
      fn, 1, {data, 2, {good, good}}, ""
      fn, 1, {data, 0, {}}, ""
      fn, 1, {data, 2}, id("nrhs")
      fn, 0, {data, 2, {good, good}}, id("nlhs")
      fn, 1, {double(data), 2, {good, good}}, id("badData")
      fn, 1, {data, NaN, {good, good}}, id("badTreeCount")
      fn, 1, {data, 3, {good, good}}, id("badForest")
      fn, 1, {data, 1, {double(good)}}, id("badTree")
      fn, 1, {data, 2, {good, bad}}, id("badTree")
      fn, 1, {data, 1, {cycle}}, id("badTree")
    };
    calls = [calls; module_rows(name{1}, forest_calls)];
  endfor

  L = uint32 ([1 2; 1 3; 2 2]);
  gp = @(varargin) grove_proximity (varargin{:});
  proximity_calls = {
    gp, 1, {L}, ""
    gp, 1, {L, L(1:2, :), "single"}, ""
    gp, 1, {}, "grove_proximity:nrhs"
    gp, 2, {L}, "grove_proximity:nlhs"
    gp, 1, {double(L)}, "grove_proximity:notUint32"
    gp, 1, {L, [], "half"}, "grove_proximity:badClass"
    gp, 1, {L, L(:, 1)}, "grove_proximity:badTreeCount"
    gp, 1, {L - 1}, "grove_proximity:badLeaf"
    gp, 1, {ones(1e6, 1, "uint32")}, "grove_proximity:outOfMemory"
  };
  gn = @(varargin) grove_neighbors (varargin{:});
  neighbor_calls = {
    gn, 2, {L, L, 2}, ""
    gn, 1, {L, L(1:2, :), 2}, ""
    gn, 1, {L, L}, "grove_neighbors:nrhs"
    gn, 3, {L, L, 1}, "grove_neighbors:nlhs"
    gn, 1, {L, single(L), 1}, "grove_neighbors:notUint32"
    gn, 1, {L, L, [1 2]}, "grove_neighbors:notScalar"
    gn, 1, {L, L, 4}, "grove_neighbors:badK"
    gn, 1, {L, L(:, 1), 1}, "grove_neighbors:badTreeCount"
    gn, 1, {L, L - 1, 1}, "grove_neighbors:badLeaf"
  };
  calls = [calls; module_rows("grove_proximity", proximity_calls); module_rows("grove_neighbors", neighbor_calls)];
endfunction

function rows = module_rows (name, calls)
  rows = [repmat({name}, rows (calls), 1), calls];
endfunction
