% GROVE_NEIGHBORS  The K reference samples of highest forest proximity to each query.
%
%   [IDX, PROX] = grove_neighbors (LEAVES_Q, LEAVES_REF, K)
%
%   For every sample (row) of LEAVES_Q, the K samples of LEAVES_REF with the highest
%   proximity to it, highest first, ties to the lower reference index. The proximity of
%   two samples is the number of trees in which they reach the same leaf, divided by
%   the tree count T, correctly rounded to double (as grove_proximity gives it). When a
%   query shares a leaf with fewer than K references, the row is filled with the
%   references of proximity 0 of lowest index. The maps are the leaf maps of
%   axisgrove_leafmap and skewgrove_leafmap, both from the same forest.
%
%   The N-by-M proximities are never formed: every tree keeps the references grouped by
%   leaf, and each query counts only the references it shares a leaf with. Besides IDX
%   and PROX, a call allocates 4 bytes per value of LEAVES_REF and 8 per value of
%   LEAVES_Q (the groups), 12 bytes per reference (an order of the references by their
%   leaves, which keeps a query's counters close together, and its inverse), and per
%   thread 5 bytes per reference (a counter and the list of the references a query
%   touched) and a table of a few words per leaf number up to about twice the samples;
%   all of it is freed before the call returns. The maps are read in place.
%
%   Inputs (all three required):
%     LEAVES_Q    real full uint32, N-by-T: the queries' leaves, numbered from 1.
%     LEAVES_REF  real full uint32, M-by-T, of the same T: the references' leaves.
%     K           real scalar, a whole number from 1 to M (0 when M = 0).
%
%   Outputs:
%     IDX    N-by-K double: IDX(q, r) is the 1-based row of LEAVES_REF of the r-th
%            nearest reference of query q.
%     PROX   N-by-K double: its proximity, descending along each row.
%     N = 0 gives 0-by-K arrays; M = 0 (with K = 0) N-by-0 ones.
%
%   Errors (identifier: cause), each raised before any output is written:
%     grove_neighbors:nrhs          not three inputs
%     grove_neighbors:nlhs          more than two outputs
%     grove_neighbors:notUint32     a map is not a real, full uint32 array
%     grove_neighbors:notScalar     K is not a real numeric or logical scalar
%     grove_neighbors:badK          K is not a whole number from 1 to M
%     grove_neighbors:badTreeCount  a map has no trees (T = 0), or the two maps have
%                                   different tree counts
%     grove_neighbors:badLeaf       a map holds a leaf number 0; the message names the
%                                   first one (lowest tree, then lowest sample)
%     grove_neighbors:outOfMemory   the outputs or the work storage cannot be allocated
%     grove_neighbors:interrupted   Ctrl-C was pressed during the call, outside Octave
%                                   (MATLAB). In Octave the call and the running script
%                                   stop as Octave's own functions do on Ctrl-C.
%   The module keeps no state between calls.
%
%   Threads: a large call spreads its queries over every CPU the session may use; cap
%   the count with setenv ("TOOLBOX_THREADS", "4"). The outputs do not depend on it.
%
%   Example:
%     ref = uint32 ([4 7; 4 5; 2 7]);     % 3 references, 2 trees
%     [idx, prox] = grove_neighbors (uint32 ([4 7]), ref, 3)
%     % idx = [1 2 3], prox = [1 0.5 0.5]: reference 1 shares both leaves; the tie of
%     % 2 and 3 goes to 2
%
%   See also grove_proximity, axisgrove_leafmap, skewgrove_leafmap.

% SPDX-License-Identifier: BSD-3-Clause
