function f = module_call (name, work, trees, depth)
  % F = module_call (NAME, WORK, TREES, DEPTH): a call of module NAME, as a function of
  % no arguments, on fixed inputs made here, of about WORK units of work: columns for
  % coefsolve and bulkPivotSolveRidge, sample-trees for the forests (TREES complete trees
  % of DEPTH levels of splits; default 100 and 12). NAME "axisgrove_leafmap_chains" is
  % axisgrove_leafmap on TREES chains of DEPTH nodes over 2 features (default 100 and
  % 5000), whose paths are about DEPTH / 6 splits long. For grove_proximity WORK counts
  % output values (a symmetric single call on one map of TREES trees, default 400, of 2
  % leaves each), for grove_neighbors queries (against DEPTH references, default 20000, of
  % TREES trees of 4 leaves each, K = 10). The inputs are the same in every session, so a
  % call gives the same bits each time.

  % SPDX-License-Identifier: BSD-3-Clause
  work = max (1, round (work));
  if nargin < 3
    trees = 100;
    if strcmp (name, "grove_proximity")
      trees = 400;
    end
  end
  if nargin < 4
    depth = 12;
    if strcmp (name, "axisgrove_leafmap_chains")
      depth = 5000;
    elseif strcmp (name, "grove_neighbors")
      depth = 20000;
    end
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
    case "axisgrove_leafmap_chains"
      samples = max (1, round (work / trees));
      rand ("state", 4);
      data = single (rand (2, samples));
      forest = cell (1, trees);
      for t = 1:trees
        forest{t} = chain_tree (depth);
      end
      f = @() axisgrove_leafmap (data, trees, forest);
    case "grove_proximity"
      rand ("state", 5);
      leaves = uint32 (1 + floor (2 * rand (max (1, round (sqrt (work))), trees)));
      f = @() grove_proximity (leaves, [], "single");
    case "grove_neighbors"
      rand ("state", 6);
      ref = uint32 (1 + floor (4 * rand (depth, trees)));
      queries = uint32 (1 + floor (4 * rand (work, trees)));
      f = @() grove_neighbors (queries, ref, 10);
    otherwise
      error ("module_call: no module %s", name);
  end
end

% A chain of COUNT nodes (COUNT odd): split k, node 2k - 1, tests feature mod (k, 2) against
% a threshold that falls from 1 to 0 along the chain; below it the sample goes on to the
% next split, at or above it to leaf 2k. The last node is a leaf.
function nodes = chain_tree (count)
  splits = floor (count / 2);
  k = 1:splits;
  nodes = zeros (5, 2 * splits + 1, "single");
  nodes(1, [2 * k, 2 * splits + 1]) = 1;
  nodes(2, 2 * k - 1) = mod (k, 2);
  nodes(3, 2 * k - 1) = 1 - k / splits;
  nodes(4, 2 * k - 1) = 2 * k + 1;
  nodes(5, 2 * k - 1) = 2 * k;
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
