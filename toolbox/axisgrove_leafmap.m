% AXISGROVE_LEAFMAP  Leaf numbers that samples reach in a forest of axis-aligned trees.
%
%   LEAVES = axisgrove_leafmap (DATA, T, FOREST)
%
%   Follows every sample (column of DATA) through each of the first T trees of FOREST,
%   from the root to a leaf, and returns the 1-based node number of the leaf reached.
%   Every split tests one feature of the sample against a threshold. The data are read
%   in place. A call of at least a quarter as many samples as a tree has nodes (and at
%   least 8) first makes a working copy of the tree, at most 16 bytes a node (the tree
%   holds 20), one for the call, shared by its threads and freed once the tree's last
%   samples are done: with AVX2 or AVX-512, for a tree of at most 512 leaves and few
%   splits for its depth (as boosted models grow them), each split with the leaves it
%   rules out, 12 bytes for each word of 32 leaves it touches, and 4 bytes a leaf; else
%   16 bytes a node, within which a tree too large for that but whose paths leave its top
%   4 or more levels at no more than 64 nodes also holds those levels' splits the same way
%   and 8 bytes a node they end at, so that they go by leaf bits and the rest of each path
%   by the copy. When such trees take every block of samples in turn (the rows of a
%   block then read once for all of them), their copies are held until the call ends.
%   Each thread also takes up to 68 KiB of its stack for the rows of a block of samples.
%   Nothing else but the output is allocated, and nothing is kept between calls.
%
%   Inputs (all three required):
%     DATA    real full single, D-by-N: one sample of D features per column.
%     T       real scalar, read as a double and truncated toward zero (2.9 uses 2 trees,
%             -0.7 none; +-Inf saturates): how many trees to use; NaN or a negative
%             count is refused. Trees after FOREST{T} are never looked at.
%     FOREST  cell array of at least T trees. A tree is a real full single array whose
%             values, in storage order, are consecutive node records of 5 values, node 1
%             (the root) first: a 5-by-K matrix with one node per column, or the same
%             values as a vector. A trailing partial record is not a node.
%             Record of node k:
%               1  leaf_flag      exactly 1 marks a leaf; any other value, NaN included,
%                                 an internal node (a leaf's other values are not read)
%               2  feature_index  row of DATA tested, counted from 0 (0 ... D-1)
%               3  threshold      a sample whose feature is below it goes left
%               4  left_child     node number (1 ... K) of the left child
%               5  right_child    node number of the child taking every other sample:
%                                 ties and NaN go right
%             Whole-number fields are truncated toward zero (2.9 reads as 2). Node
%             numbers are stored as singles, exact up to 2^24 = 16777216 nodes.
%
%   Output:
%     LEAVES  N-by-T uint32: LEAVES(s, t) is the number of the leaf that sample s
%             reaches in tree t (N = 0 or T = 0 give an empty array of that shape).
%
%   Errors (identifier: cause):
%     axisgrove_leafmap:nrhs          not three inputs: "Three intputs required." (tested
%                                     first)
%     axisgrove_leafmap:nlhs          not one output: "One Output required." (a bare call
%                                     f(x) requests none)
%     axisgrove_leafmap:badData       DATA is not a real, full single array
%     axisgrove_leafmap:badTreeCount  T is NaN or negative after truncation
%     axisgrove_leafmap:badForest     FOREST is not a cell array or holds fewer than T
%                                     trees
%     axisgrove_leafmap:badTree       a tree is not a real, full single array or is
%                                     shorter than one record; or, at a node that a
%                                     sample reaches, a child is not a node number,
%                                     feature_index is not a row, a whole-number field
%                                     is NaN or infinite, or the path never reaches a
%                                     leaf (a cycle). The message names the tree, the
%                                     node, the first sample that reached it and the
%                                     field. Bad nodes that no sample reaches are no
%                                     error.
%     axisgrove_leafmap:interrupted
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
%   Forests trained with scikit-learn (decision trees, random forests, extra trees,
%   gradient boosting, isolation forests, bagging and AdaBoost over trees) or XGBoost
%   convert exactly with import_forest.py, a Python program run with Debian's
%   python3 and its python3-sklearn, python3-xgboost and python3-scipy. It is
%   forest/import_forest.py of the toolbox's sources; pkg install puts it in the
%   package's folder, so that from Octave:
%     info = pkg ("list", "sparsetoolbox");
%     importer = fullfile (info{1}.dir, "import_forest.py");
%     system (sprintf ("/usr/bin/python3 '%s' model.joblib forest.mat", importer));
%     f = load ("forest.mat");                 % f.forest: the trees
%     leaves = axisgrove_leafmap (single (X'), numel (f.forest), f.forest);
%   (X: the model's N-by-D samples). Run it without arguments for its usage.
%
%   Example:
%     % node 1 tests row 1 against 0.5; nodes 2 and 3 are leaves
%     tree = single ([0 0 0.5 2 3; 1 0 0 0 0; 1 0 0 0 0]');
%     leaves = axisgrove_leafmap (single ([0.2 0.5 0.7 NaN]), 1, {tree})
%     % leaves = [2; 3; 3; 3]: 0.2 is below 0.5; the tie, 0.7 and NaN go right
%
%   See also skewgrove_leafmap.

% SPDX-License-Identifier: BSD-3-Clause
