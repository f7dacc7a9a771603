## In-Octave tests of the built axisgrove_leafmap module.

## SPDX-License-Identifier: BSD-3-Clause

%!shared t, leaf
%! ## Node 1 sends row 1 below 0.5 to node 2, the rest to node 3; nodes 2, 3 are leaves.
%! t = single ([0 0 0.5 2 3, 1 0 0 0 0, 1 0 0 0 0]);
%! leaf = single ([1 0 0 0 0]);

%!test
%! ## below the threshold goes left; a tie, a larger value and NaN go right
%! y = axisgrove_leafmap (single ([0.2 0.5 0.7 NaN]), 1, {t});
%! assert (y, uint32 ([2; 3; 3; 3]));

%!test
%! ## the output is N-by-T uint32, one column per tree in cell order
%! y = axisgrove_leafmap (single ([0.2 0.7; 9 9]), 3, {t, leaf, single([0 1 10 3 2, t(6:end)])});
%! assert (class (y), "uint32");
%! assert (y, uint32 ([2 1 3; 3 1 3]));

%!test
%! ## feature_index counts rows from 0 and is truncated toward zero
%! x = single ([0.9 0.1 0.1; 0.1 0.9 0.1; 0.1 0.1 0.9]);
%! assert (axisgrove_leafmap (x, 1, {single([0 2.7 0.5 2 3, t(6:end)])}), uint32 ([2; 2; 3]));
%! assert (axisgrove_leafmap (x, 1, {single([0 1 0.5 2.9 3.5, t(6:end)])}), uint32 ([2; 3; 2]));

%!test
%! ## only a leaf_flag of exactly 1 marks a leaf
%! for flag = single ([0 0.5 2 NaN])
%!   assert (axisgrove_leafmap (single ([0.2 0.7]), 1, {[flag, t(2:end)]}), uint32 ([2; 3]));
%! endfor

%!test
%! ## a tree stored with one node per column reads the same as a flat one
%! x = single ([0.2 0.5 0.7]);
%! assert (axisgrove_leafmap (x, 1, {reshape(t, 5, 3)}), axisgrove_leafmap (x, 1, {t}));
%! assert (axisgrove_leafmap (x, 1, {t'}), uint32 ([2; 3; 3]));

%!test
%! ## T is truncated toward zero, and trees beyond T are never looked at
%! x = single ([0.2 0.7]);
%! assert (axisgrove_leafmap (x, 2.9, {t, leaf, "not a tree"}), uint32 ([2 1; 3 1]));
%! assert (axisgrove_leafmap (x, 0, {}), zeros (2, 0, "uint32"));
%! assert (axisgrove_leafmap (x, -0.7, {t}), zeros (2, 0, "uint32"));

%!test
%! ## no samples give a 0-by-T output
%! y = axisgrove_leafmap (zeros (3, 0, "single"), 2, {t, leaf});
%! assert (size (y), [0 2]);
%! assert (class (y), "uint32");

%!error <Three intputs required>
%! ## two inputs and no output: the input count is reported first
%! axisgrove_leafmap (single (1), 1)
%!error id=axisgrove_leafmap:nrhs
%! ## four inputs
%! y = axisgrove_leafmap (single (1), 1, {single([1 0 0 0 0])}, 4);
%!error id=axisgrove_leafmap:nlhs
%! ## no output requested
%! axisgrove_leafmap (single (1), 1, {single([1 0 0 0 0])})
%!error <One Output required>
%! ## two outputs requested
%! [a, b] = axisgrove_leafmap (single (1), 1, {single([1 0 0 0 0])});

%!error id=axisgrove_leafmap:badData
%! ## the data must be single
%! y = axisgrove_leafmap ([0.2 0.7], 1, {t});
%!error id=axisgrove_leafmap:badTreeCount
%! ## a NaN tree count
%! y = axisgrove_leafmap (single (0.2), NaN, {t});
%!error <must not be negative>
%! ## a negative tree count
%! y = axisgrove_leafmap (single (0.2), -1, {t});
%!error <must hold at least 2 trees; it holds 1>
%! ## fewer trees than T
%! y = axisgrove_leafmap (single (0.2), 2, {t});
%!error <must be a cell array of trees>
%! ## the forest is not a cell array
%! y = axisgrove_leafmap (single (0.2), 1, t);
%!error <tree 1 of input 3 \(forest\) must be a real, full single array>
%! ## a tree of class double
%! y = axisgrove_leafmap (single (0.2), 1, {double(t)});
%!error <tree 2 of input 3 \(forest\) has 4 values; one node record takes 5>
%! ## a tree shorter than one record
%! y = axisgrove_leafmap (single (0.2), 2, {t, single([1 0 0 0])});
%!error <node 1 \(reached by sample 2\): right_child holds 4, which is not a node number \(1..3\)>
%! ## a child beyond the last node
%! y = axisgrove_leafmap (single ([0.2 0.7]), 1, {single([0 0 0.5 2 4, t(6:end)])});
%!error <feature_index holds 1, which is not a data row \(0..0\)>
%! ## a feature index beyond the data rows
%! y = axisgrove_leafmap (single (0.2), 1, {single([0 1 0.5 2 3, t(6:end)])});
%!error <left_child holds NaN, which has no integer value>
%! ## a NaN child
%! y = axisgrove_leafmap (single (0.2), 1, {single([0 0 0.5 NaN 3, t(6:end)])});
%!error id=axisgrove_leafmap:badTree
%! ## a cycle ends the call instead of hanging it
%! y = axisgrove_leafmap (single (0.2), 1, {single([0 0 0.5 1 3, t(6:end)])});

%!function t = heap_tree (d, depth)
%! ## a complete tree in heap order: node k splits on a random row into 2k and 2k + 1
%! inner = 2 ^ depth - 1;
%! k = (1:inner)';
%! t = [zeros(inner, 1), randi(d, inner, 1) - 1, 0.1 + 0.8 * rand(inner, 1), 2 * k, 2 * k + 1];
%! t = single ([t; repmat([1 0 0 0 0], inner + 1, 1)]');
%!endfunction

%!function [y, msg] = threaded_call (threads, x, n, f)
%! ## the call with TOOLBOX_THREADS set to threads, restored after
%! old = getenv ("TOOLBOX_THREADS");
%! unwind_protect
%!   setenv ("TOOLBOX_THREADS", threads);
%!   y = [];  msg = "";
%!   try
%!     y = axisgrove_leafmap (x, n, f);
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
%! x = single (0.9 * rand (6, 20000));
%! f = arrayfun (@(i) heap_tree (6, 8), 1:8, "uniformoutput", false);
%! [one, msg] = threaded_call ("1", x, 8, f);
%! assert (msg, "");
%! [several, msg] = threaded_call ("4", x, 8, f);
%! assert (msg, "");
%! assert (several, one);
%! ## tree 3 has a bad child that only sample 19001 reaches; every sample faults in tree 5
%! x(1, 19001) = 0.97;
%! f{3} = single ([0 0 0.95 2 3; 1 0 0 0 0; 0 0 0 99 99]');
%! f{5}(4:5, 1) = 99;
%! [~, one] = threaded_call ("1", x, 8, f);
%! [~, several] = threaded_call ("4", x, 8, f);
%! assert (several, one);
%! assert (one, ["axisgrove_leafmap:badTree axisgrove_leafmap: tree 3 of input 3 (forest), " ...
%!               "node 3 (reached by sample 19001): right_child holds 99, which is not a node number (1..3)"]);
