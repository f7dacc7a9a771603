## In-Octave tests of the built grove_proximity module: the definition, counted pair by
## pair here, on the leaves of small axis and projection forests; the calling forms; the
## refusals; the same bits at every thread count.

## SPDX-License-Identifier: BSD-3-Clause

## The proximities by their definition: the trees in which two samples share a leaf,
## over T, divided in the class asked for.
%!function P = defined (A, B, cls)
%!  P = zeros (rows (A), rows (B), cls);
%!  for j = 1:rows (B)
%!    P(:, j) = cast (sum (A == B(j, :), 2), cls) / cast (columns (A), cls);
%!  endfor
%!endfunction

## Leaves of N random samples of 3 features in T random complete trees of DEPTH levels,
## axis-aligned or projection.
%!function leaves = forest_leaves (axis, t, depth, n)
%!  rand ("state", 7);
%!  internal = 2 ^ depth - 1;
%!  k = 1:internal;
%!  forest = cell (1, t);
%!  for i = 1:t
%!    if axis
%!      nodes = zeros (5, 2 * internal + 1, "single");
%!      nodes(2, k) = floor (3 * rand (1, internal));
%!      nodes(3, k) = rand (1, internal);
%!      nodes(4:5, k) = [2 * k; 2 * k + 1];
%!    else
%!      nodes = zeros (8, 2 * internal + 1, "single");
%!      nodes(2, k) = 1;
%!      nodes(3:5, k) = rand (3, internal) - 0.5;
%!      nodes(7:8, k) = [2 * k; 2 * k + 1];
%!    endif
%!    nodes(1, internal + 1:end) = 1;
%!    forest{i} = nodes;
%!  endfor
%!  data = single (rand (3, n));
%!  if axis
%!    leaves = axisgrove_leafmap (data, t, forest);
%!  else
%!    leaves = skewgrove_leafmap (data, t, forest);
%!  endif
%!endfunction

%!test
%! ## axis and projection forests, of one tree and of several: ties everywhere
%! for axis = [true false]
%!   for t = [1 7]
%!     L = forest_leaves (axis, t, 3, 90);
%!     A = L(1:60, :);  B = L(61:end, :);
%!     assert (grove_proximity (A, B), defined (A, B, "double"));
%!     assert (grove_proximity (A, B, "single"), defined (A, B, "single"));
%!     P = grove_proximity (A);
%!     assert (P, defined (A, A, "double"));
%!     assert (P, P.');
%!     assert (diag (P), ones (60, 1));
%!   endfor
%! endfor

%!test
%! ## the quotient is one division of whole numbers: 1/3 and 2/3 as division gives them
%! A = uint32 ([1 1 1; 1 1 2; 1 2 2; 2 2 2]);
%! assert (grove_proximity (A)(:, 1), [1; 2/3; 1/3; 0]);
%! assert (grove_proximity (A, "single")(:, 1), single ([1; 2/3; 1/3; 0]));

%!test
%! ## the calling forms, and empty maps
%! A = uint32 ([4 7; 4 5; 2 7]);
%! P = [1 0.5 0.5; 0.5 1 0; 0.5 0 1];
%! assert (grove_proximity (A), P);
%! assert (grove_proximity (A, []), P);
%! assert (grove_proximity (A, A), P);
%! assert (grove_proximity (A, [], "single"), single (P));
%! assert (grove_proximity (A, "single"), single (P));
%! assert (grove_proximity (A, A, "double"), P);
%! assert (size (grove_proximity (zeros (0, 2, "uint32"))), [0 0]);
%! assert (size (grove_proximity (A, zeros (0, 2, "uint32"))), [3 0]);
%! assert (class (grove_proximity (zeros (0, 2, "uint32"), A, "single")), "single");

%!test
%! ## leaf numbers far apart count as any others
%! A = uint32 ([1 2; 1 3; 5 2]);
%! W = A;  W(A == 1) = 4294967295;  W(A == 5) = 2147483648;
%! assert (grove_proximity (W), grove_proximity (A));

%!test
%! ## the bits do not depend on the thread count
%! L = forest_leaves (true, 40, 6, 3000);
%! old = getenv ("TOOLBOX_THREADS");
%! unwind_protect
%!   setenv ("TOOLBOX_THREADS", "1");
%!   one = grove_proximity (L);
%!   one_b = grove_proximity (L(1:1000, :), L);
%!   setenv ("TOOLBOX_THREADS", "8");
%!   assert (isequal (grove_proximity (L), one));
%!   assert (isequal (grove_proximity (L(1:1000, :), L), one_b));
%! unwind_protect_cleanup
%!   setenv ("TOOLBOX_THREADS", old);
%! end_unwind_protect

%!error <One to three inputs required> grove_proximity ()
%!error id=grove_proximity:nrhs grove_proximity (uint32 (1), uint32 (1), "double", 1)
%!error id=grove_proximity:nlhs [a, b] = grove_proximity (uint32 (1))
%!error id=grove_proximity:notUint32 grove_proximity ([1 2])
%!error id=grove_proximity:notUint32 grove_proximity (int32 ([1 2]))
%!error id=grove_proximity:notUint32 grove_proximity (uint32 ([1 2]), [1 2])
%!error id=grove_proximity:badClass grove_proximity (uint32 ([1 2]), [], "int32")
%!error id=grove_proximity:badClass grove_proximity (uint32 ([1 2]), [], 1)
%!error <input 2 \(leaves B\) has 1 trees> grove_proximity (uint32 ([1 2]), uint32 (1))
%!error <has no trees> grove_proximity (zeros (3, 0, "uint32"))
%!error <leaf number 0 for sample 2 in tree 1> grove_proximity (uint32 ([1 1; 0 0]))
%!error id=grove_proximity:outOfMemory grove_proximity (ones (1e6, 1, "uint32"))
