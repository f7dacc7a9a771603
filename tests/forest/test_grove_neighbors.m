## In-Octave tests of the built grove_neighbors module: the K highest proximities of the
## definition, ties to the lower reference, on the leaves of small forests; rows filled
## with references of proximity 0; the refusals; the same bits at every thread count.

## SPDX-License-Identifier: BSD-3-Clause

## The K nearest by the definition: count of shared leaves descending, then index.
%!function [idx, prox] = defined (Q, R, k)
%!  idx = zeros (rows (Q), k);  prox = zeros (rows (Q), k);
%!  for q = 1:rows (Q)
%!    counts = sum (R == Q(q, :), 2);
%!    [~, order] = sortrows ([-counts, (1:rows (R))']);
%!    idx(q, :) = order(1:k)';
%!    prox(q, :) = counts(order(1:k))' / columns (Q);
%!  endfor
%!endfunction

%!function leaves = random_leaves (n, t, spread, seed)
%!  rand ("state", seed);
%!  leaves = uint32 (1 + floor (spread * rand (n, t)));
%!endfunction

%!test
%! ## leaves of an axis forest (two trees of one split on each feature) and of random
%! ## maps, with T = 1 among them and K from 1 to M
%! tree1 = single ([0 0 0.5 2 3; 1 0 0 0 0; 1 0 0 0 0]');
%! tree2 = single ([0 1 0.3 2 3; 1 0 0 0 0; 1 0 0 0 0]');
%! rand ("state", 3);
%! L = axisgrove_leafmap (single (rand (2, 50)), 2, {tree1, tree2});
%! cases = {L(1:20, :), L(21:end, :); random_leaves(15, 1, 3, 1), random_leaves(12, 1, 3, 2);
%!          random_leaves(30, 9, 2, 3), random_leaves(25, 9, 2, 4)};
%! for c = 1:rows (cases)
%!   [Q, R] = deal (cases{c, :});
%!   for k = unique ([1 3 rows(R)])
%!     [idx, prox] = grove_neighbors (Q, R, k);
%!     [want_idx, want_prox] = defined (Q, R, k);
%!     assert (idx, want_idx);
%!     assert (prox, want_prox);
%!     assert (grove_neighbors (Q, R, k), want_idx);
%!   endfor
%! endfor

%!test
%! ## a query sharing a leaf with one reference: the rest of the row are the untouched
%! ## references, proximity 0, lowest first
%! R = uint32 ([2 2; 3 3; 2 3; 1 9; 3 2]);
%! [idx, prox] = grove_neighbors (uint32 ([1 1]), R, 5);
%! assert (idx, [4 1 2 3 5]);
%! assert (prox, [0.5 0 0 0 0]);

%!test
%! ## empty maps
%! [idx, prox] = grove_neighbors (zeros (0, 2, "uint32"), uint32 ([1 2; 3 4]), 2);
%! assert (size (idx), [0 2]);  assert (size (prox), [0 2]);
%! [idx, prox] = grove_neighbors (uint32 ([1 2]), zeros (0, 2, "uint32"), 0);
%! assert (size (idx), [1 0]);

%!test
%! ## the bits do not depend on the thread count
%! Q = random_leaves (3000, 30, 8, 5);  R = random_leaves (5000, 30, 8, 6);
%! old = getenv ("TOOLBOX_THREADS");
%! unwind_protect
%!   setenv ("TOOLBOX_THREADS", "1");
%!   [i1, p1] = grove_neighbors (Q, R, 7);
%!   setenv ("TOOLBOX_THREADS", "8");
%!   [i8, p8] = grove_neighbors (Q, R, 7);
%!   assert (isequal (i1, i8) && isequal (p1, p8));
%! unwind_protect_cleanup
%!   setenv ("TOOLBOX_THREADS", old);
%! end_unwind_protect

%!error <Three inputs required> grove_neighbors (uint32 (1), uint32 (1))
%!error id=grove_neighbors:nlhs [a, b, c] = grove_neighbors (uint32 (1), uint32 (1), 1)
%!error id=grove_neighbors:notUint32 grove_neighbors (1, uint32 (1), 1)
%!error id=grove_neighbors:notUint32 grove_neighbors (uint32 (1), single (1), 1)
%!error id=grove_neighbors:notScalar grove_neighbors (uint32 (1), uint32 (1), [1 1])
%!error <must be a whole number from 1 to the 2 references; it is 3> grove_neighbors (uint32 (1), uint32 ([1; 2]), 3)
%!error id=grove_neighbors:badK grove_neighbors (uint32 (1), uint32 ([1; 2]), 0)
%!error id=grove_neighbors:badK grove_neighbors (uint32 (1), uint32 ([1; 2]), 1.5)
%!error id=grove_neighbors:badK grove_neighbors (uint32 (1), uint32 ([1; 2]), NaN)
%!error id=grove_neighbors:badTreeCount grove_neighbors (uint32 ([1 1]), uint32 ([1; 2]), 1)
%!error id=grove_neighbors:badTreeCount grove_neighbors (zeros (1, 0, "uint32"), zeros (2, 0, "uint32"), 1)
%!error <input 2 \(reference leaves\) holds leaf number 0 for sample 2 in tree 1> grove_neighbors (uint32 (1), uint32 ([1; 0]), 1)
