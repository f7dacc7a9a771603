function unload_round ()
  % One call of every module, each large enough to split its work over threads, on
  % inputs made anew (the round ends with clear all).

  % SPDX-License-Identifier: BSD-3-Clause
  calls = {module_call("coefsolve", 100), module_call("bulkPivotSolveRidge", 20), ...
           module_call("axisgrove_leafmap", 40000, 4, 8), ...
           module_call("skewgrove_leafmap", 40000, 4, 8), ...
           module_call("grove_proximity", 90000, 20), ...
           module_call("grove_neighbors", 400, 20, 2000)};
  for k = 1:numel (calls)
    out = calls{k} ();
  end
end
