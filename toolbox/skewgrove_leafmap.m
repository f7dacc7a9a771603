% SKEWGROVE_LEAFMAP  Leaf numbers that samples reach in a forest of projection trees.
%
%   LEAVES = skewgrove_leafmap (DATA, T, FOREST)
%
%   Follows every sample (column of DATA) through each of the first T trees of FOREST,
%   from the root to a leaf, and returns the 1-based node number of the leaf reached.
%   A split compares the projection of the whole sample onto the node's weights with
%   the node's threshold. The data and the weights are read in place. A call of at
%   least 8 samples (64 with AVX-512), and at least a quarter as many as a tree has
%   nodes, first makes a working copy of the tree's other fields, 16 bytes a node (the
%   tree holds 4*D + 20), one for the call, shared by its threads and freed once the
%   tree's last samples are done. With AVX-512 each thread also makes three lists of
%   sample and node numbers while it walks, 4 bytes each for a block of at most 8192
%   samples (96 KiB). A tree whose weights are at most 3 in 10 nonzero (2 in 10 without
%   AVX2; with AVX2 also one of at most 8 nonzero weights a split, or one of at most 256
%   features with no zero weight) takes, with at least 64 samples, three such lists
%   instead, and its projections skip the zero weights, with the same results. All of
%   it lives for the call only, and nothing is kept between calls.
%
%   Inputs (all three required):
%     DATA    real full single, D-by-N: one sample of D features per column.
%     T       real scalar, read as a double and truncated toward zero (2.9 uses 2 trees,
%             -0.7 none; +-Inf saturates): how many trees to use; NaN or a negative
%             count is refused. Trees after FOREST{T} are never looked at.
%     FOREST  cell array of at least T trees. A tree is a real full single array whose
%             values, in storage order, are consecutive node records of D + 5 values,
%             node 1 (the root) first: a (D+5)-by-K matrix with one node per column, or
%             the same values as a vector. A tree must be used with data of the D it
%             was built for.
%             Record of node k:
%               1          leaf_flag    exactly 1 marks a leaf; any other value, NaN
%                                       included, an internal node
%               2          split_kind   exactly 1 marks a projection split; any other
%                                       value a pass-through node that sends every
%                                       sample to left_child
%               3 ... D+2  weights      w(1) ... w(D), one per row of DATA
%               D+3        threshold    a sample whose projection is below it goes left
%               D+4        left_child   node number (1 ... K) of the left child
%               D+5        right_child  node number of the child taking every other
%                                       sample: ties and NaN go right
%             The projection is w(1)*x(1) + ... + w(D)*x(D), one running sum in that
%             order in single precision, every product and partial sum rounded, no fused
%             multiply-add; with D = 0 it is 0. Whole-number fields are truncated toward
%             zero (2.9 reads as 2).
%
%   Output:
%     LEAVES  N-by-T uint32: LEAVES(s, t) is the number of the leaf that sample s
%             reaches in tree t (N = 0 or T = 0 give an empty array of that shape).
%
%   Errors (identifier: cause):
%     skewgrove_leafmap:nrhs          not three inputs: "Three intputs required." (tested
%                                     first)
%     skewgrove_leafmap:nlhs          not one output: "One Output required." (a bare call
%                                     f(x) requests none)
%     skewgrove_leafmap:badData       DATA is not a real, full single array
%     skewgrove_leafmap:badTreeCount  T is NaN or negative after truncation
%     skewgrove_leafmap:badForest     FOREST is not a cell array or holds fewer than T
%                                     trees
%     skewgrove_leafmap:badTree       a tree is not a real, full single array or is
%                                     shorter than one record; or, at a node that a
%                                     sample reaches, a child is not a node number or is
%                                     NaN or infinite, or the path never reaches a leaf
%                                     (a cycle). The message names the tree, the node,
%                                     the first sample that reached it and the field.
%     skewgrove_leafmap:interrupted
%                                     Ctrl-C was pressed during the call, outside
%                                     Octave (MATLAB): the text is "interrupted". In
%                                     Octave the call and the running script stop as
%                                     Octave's own functions do on Ctrl-C, which no
%                                     try/catch catches. Either way nothing is left
%                                     over, and the next call works as before
%   The module keeps no state between calls.
%
%   Threads: a large call spreads its trees and blocks of samples over every CPU the
%   session may use (its affinity mask and CPU quota); a small one stays on the calling
%   thread. Cap the count from Octave with setenv ("TOOLBOX_THREADS", "4"), read at
%   every call (otherwise OMP_NUM_THREADS, if set, caps it; from Python, as the process
%   started with it); "1" runs everything on the calling thread. The leaves and the
%   error of a call do not depend on the count: a call with a bad tree reports the first
%   tree, then the first sample, that meets it.
%
%   Example:
%     % D = 2: node 1 projects onto (1, -1) with threshold 0; nodes 2 and 3 are leaves
%     tree = single ([0 1 1 -1 0 2 3; 1 0 0 0 0 0 0; 1 0 0 0 0 0 0]');
%     leaves = skewgrove_leafmap (single ([1 2 3; 2 2 1]), 1, {tree})
%     % leaves = [2; 3; 3]: projections -1, 0 (a tie goes right) and 2
%
%   See also axisgrove_leafmap.

% SPDX-License-Identifier: BSD-3-Clause
