function f = module_call (name, work, trees, depth)
  % F = module_call (NAME, WORK, TREES, DEPTH): a call of module NAME, as a function of
  % no arguments, on fixed inputs made here, of about WORK units of work: columns for
  % coefsolve and bulkPivotSolveRidge, sample-trees for the forests (TREES complete trees
  % of DEPTH levels of splits; default 100 and 12). The inputs are the same in every
  % session, so a call gives the same bits each time.

  % SPDX-License-Identifier: BSD-3-Clause
  work = max (1, round (work));
  if nargin < 3
    trees = 100;
  end
  if nargin < 4
    depth = 12;
  end
  switch name
    case "coefsolve"
      randn ("state", 1);
      A = randn (32, 64);
      A = A ./ sqrt (sum (A .^ 2));
      X = randn (32, work);
      S0 = zeros (64, work);
      f = @() coefsolve (A, X, S0, 0, 100, 2.2, 0.316, 0.01);
    case "bulkPivotSolveRidge"
      randn ("state", 2);
      D = randn (64, 256);
      D = D ./ sqrt (sum (D .^ 2));
      G = single (D' * D);
      R = single (D' * randn (64, work));
      f = @() bulkPivotSolveRidge (R, G, diag (G), 256, work, 0, single (0.05), 1000, single (0.005));
    case {"axisgrove_leafmap", "skewgrove_leafmap"}
      samples = max (1, round (work / trees));
      rand ("state", 3);
      data = single (rand (16, samples));
      forest = cell (1, trees);
      axis = strcmp (name, "axisgrove_leafmap");
      for t = 1:trees
        forest{t} = complete_tree (depth, 16, axis);
      end
      if axis
        f = @() axisgrove_leafmap (data, trees, forest);
      else
        f = @() skewgrove_leafmap (data, trees, forest);
      end
    otherwise
      error ("module_call: no module %s", name);
  end
end

% A complete tree of DEPTH levels of splits over D features: node k splits to 2k and
% 2k + 1; random features and thresholds (axis) or weights (projection).
function nodes = complete_tree (depth, d, axis)
  internal = 2 ^ depth - 1;
  k = 1:internal;
  count = 2 ^ (depth + 1) - 1;
  if axis
    nodes = zeros (5, count, "single");
    nodes(2, k) = floor (rand (1, internal) * d);
    nodes(3, k) = rand (1, internal);
    nodes(4, k) = 2 * k;
    nodes(5, k) = 2 * k + 1;
  else
    nodes = zeros (d + 5, count, "single");
    nodes(2, k) = 1;
    nodes(3:d + 2, k) = randn (d, internal);
    nodes(d + 3, k) = randn (1, internal);
    nodes(d + 4, k) = 2 * k;
    nodes(d + 5, k) = 2 * k + 1;
  end
  nodes(1, internal + 1:end) = 1;
end
