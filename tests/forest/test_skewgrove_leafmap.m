## In-Octave tests of the built skewgrove_leafmap module.

## SPDX-License-Identifier: BSD-3-Clause

%!shared t, leaf
%! ## D = 2: node 1 projects onto (1, -1) with threshold 0; nodes 2 and 3 are leaves.
%! t = single ([0 1 1 -1 0 2 3, 1 0 0 0 0 0 0, 1 0 0 0 0 0 0]);
%! leaf = single ([1 0 0 0 0 0 0]);

%!test
%! ## a projection below the threshold goes left; a tie, a larger one and NaN go right
%! y = skewgrove_leafmap (single ([1 2 3 NaN; 2 2 1 0]), 1, {t});
%! assert (y, uint32 ([2; 3; 3; 3]));

%!test
%! ## the projection is one running single sum in ascending order
%! s = single ([0 1 1 1 1 16777218 2 3, 1 0 0 0 0 0 0 0, 1 0 0 0 0 0 0 0]);
%! assert (skewgrove_leafmap (single ([16777216; 1; 1]), 1, {s}), uint32 (2));

%!test
%! ## a split_kind other than exactly 1 passes every sample to the left child
%! for kind = single ([0 2 NaN])
%!   p = t;  p(2) = kind;  p(7) = NaN;
%!   assert (skewgrove_leafmap (single ([1 2 3; 2 2 1]), 1, {p}), uint32 ([2; 2; 2]));
%! endfor

%!test
%! ## only a leaf_flag of exactly 1 marks a leaf
%! for flag = single ([0 0.5 2 NaN])
%!   assert (skewgrove_leafmap (single ([1 3; 2 1]), 1, {[flag, t(2:end)]}), uint32 ([2; 3]));
%! endfor

%!test
%! ## with no data rows records hold 5 values and every projection is 0
%! z = single ([0 1 0.5 2 3, 1 0 0 0 0, 1 0 0 0 0]);
%! assert (skewgrove_leafmap (zeros (0, 2, "single"), 1, {z}), uint32 ([2; 2]));
%! z(3) = 0;
%! assert (skewgrove_leafmap (zeros (0, 2, "single"), 1, {z}), uint32 ([3; 3]));

%!test
%! ## a tree stored with one node per column (D + 5 rows) reads the same as a flat one
%! x = single ([1 2 3; 2 2 1]);
%! assert (skewgrove_leafmap (x, 1, {reshape(t, 7, 3)}), uint32 ([2; 3; 3]));

%!test
%! ## T is truncated toward zero, and trees beyond T are never looked at
%! x = single ([1 3; 2 1]);
%! assert (skewgrove_leafmap (x, 2.9, {t, leaf, {}}), uint32 ([2 1; 3 1]));
%! assert (skewgrove_leafmap (x, 0, {}), zeros (2, 0, "uint32"));

%!test
%! ## no samples give a 0-by-T output
%! assert (skewgrove_leafmap (zeros (2, 0, "single"), 2, {t, leaf}), zeros (0, 2, "uint32"));

%!error <Three intputs required>
%! ## two inputs and no output: the input count is reported first
%! skewgrove_leafmap (single (1), 1)
%!error id=skewgrove_leafmap:nrhs
%! ## four inputs
%! y = skewgrove_leafmap (single ([1; 2]), 1, {t}, 4);
%!error id=skewgrove_leafmap:nlhs
%! ## no output requested
%! skewgrove_leafmap (single ([1; 2]), 1, {t})
%!error <One Output required>
%! ## two outputs requested
%! [a, b] = skewgrove_leafmap (single ([1; 2]), 1, {t});

%!error id=skewgrove_leafmap:badData
%! ## the data must be single
%! y = skewgrove_leafmap ([1; 2], 1, {t});
%!error id=skewgrove_leafmap:badTreeCount
%! ## a NaN tree count
%! y = skewgrove_leafmap (single ([1; 2]), NaN, {t});
%!error id=skewgrove_leafmap:badForest
%! ## fewer trees than T
%! y = skewgrove_leafmap (single ([1; 2]), 3, {t, t});
%!error <tree 1 of input 3 \(forest\) has 5 values; one node record takes 7>
%! ## a tree built for other data: records of D + 5 values
%! y = skewgrove_leafmap (single ([1; 2]), 1, {single([1 0 0 0 0])});
%!error <right_child holds 9, which is not a node number \(1..3\)>
%! ## a child beyond the last node
%! p = t;  p(7) = 9;
%! y = skewgrove_leafmap (single ([3; 1]), 1, {p});
%!error <node 1 \(reached by sample 1\): the path passes more than 3 nodes without reaching a leaf>
%! ## a cycle of pass-through nodes ends the call instead of hanging it
%! p = t;  p(2) = 0;  p(6) = 1;
%! y = skewgrove_leafmap (single ([3; 1]), 1, {p});

%!function t = heap_tree (d, depth)
%! ## a complete tree in heap order: node k projects onto random weights, into 2k, 2k + 1
%! inner = 2 ^ depth - 1;
%! k = (1:inner)';
%! t = [zeros(inner, 1), ones(inner, 1), randn(inner, d), 0.3 * randn(inner, 1), 2 * k, 2 * k + 1];
%! t = single ([t; [ones(inner + 1, 1), zeros(inner + 1, d + 4)]]');
%!endfunction

%!function [y, msg] = threaded_call (threads, x, n, f)
%! ## the call with TOOLBOX_THREADS set to threads, restored after
%! old = getenv ("TOOLBOX_THREADS");
%! unwind_protect
%!   setenv ("TOOLBOX_THREADS", threads);
%!   y = [];  msg = "";
%!   try
%!     y = skewgrove_leafmap (x, n, f);
%!   catch err
%!     msg = [err.identifier " " err.message];
%!   end_try_catch
%! unwind_protect_cleanup
%!   if (isempty (old))
%!     unsetenv ("TOOLBOX_THREADS");
%!   else
%!     setenv ("TOOLBOX_THREADS", old);
%!   endif
%! end_unwind_protect
%!endfunction

%!test
%! ## the leaves and the error do not depend on the thread count
%! rand ("seed", 3);  randn ("seed", 3);
%! x = single (rand (6, 20000) - 0.5);
%! f = arrayfun (@(i) heap_tree (6, 8), 1:8, "uniformoutput", false);
%! [one, msg] = threaded_call ("1", x, 8, f);
%! assert (msg, "");
%! [several, msg] = threaded_call ("4", x, 8, f);
%! assert (msg, "");
%! assert (several, one);
%! ## tree 3 has a bad child that only sample 19001 reaches; every sample faults in tree 5
%! x(1, 19001) = 0.97;
%! f{3} = single ([0 1 1 0 0 0 0 0 0.95 2 3; 1 zeros(1, 10); 0 0 zeros(1, 7) 99 99]');
%! f{5}(10:11, 1) = 99;
%! [~, one] = threaded_call ("1", x, 8, f);
%! [~, several] = threaded_call ("4", x, 8, f);
%! assert (several, one);
%! assert (one, ["skewgrove_leafmap:badTree skewgrove_leafmap: tree 3 of input 3 (forest), " ...
%!               "node 3 (reached by sample 19001): left_child holds 99, which is not a node number (1..3)"]);
