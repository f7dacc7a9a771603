% GROVE_PROXIMITY  Forest proximities: the share of trees in which two samples reach one leaf.
%
%   P = grove_proximity (LEAVES_A)
%   P = grove_proximity (LEAVES_A, LEAVES_B)
%   P = grove_proximity (LEAVES_A, [], CLASS)    or  grove_proximity (LEAVES_A, CLASS)
%   P = grove_proximity (LEAVES_A, LEAVES_B, CLASS)
%
%   P(i, j) is the number of trees in which sample i of LEAVES_A and sample j of
%   LEAVES_B reach the same leaf, divided by the tree count T: the quotient of the two
%   whole numbers, correctly rounded to CLASS. With one map, A is compared with itself:
%   P is symmetric with ones on its diagonal, and each pair is counted once. The maps
%   are the leaf maps that axisgrove_leafmap and skewgrove_leafmap return, both from the
%   same forest, so axis-aligned and projection forests serve alike.
%
%   No pair is compared tree by tree: every tree keeps its samples of A grouped by leaf,
%   and each output column is counted from the groups of B's sample in it and written
%   once. Besides P, a call allocates 4 bytes per value of LEAVES_A and 8 per value of
%   LEAVES_B (the groups; LEAVES_A itself when B is not given), and per thread a counter
%   per sample of A (1 byte for T < 256, 2 for T < 65536, else 4; with one map 64 such
%   rows, the counts of a tile of 64 columns, from which the upper triangle is mirrored)
%   and a table of a word per leaf number up to about twice the samples; all of it is
%   freed before the call returns, and nothing is kept between calls. The maps are read
%   in place.
%
%   Inputs:
%     LEAVES_A  real full uint32, N-by-T: LEAVES_A(s, t) is the leaf of sample s in tree
%               t, numbered from 1 (any numbering: only equality counts).
%     LEAVES_B  real full uint32, M-by-T, of the same T; [] (or absent) compares A with
%               itself.
%     CLASS     "double" (the default) or "single": the class of P.
%
%   Output:
%     P         N-by-M double or single (N-by-N without LEAVES_B). N = 0 or M = 0 give an
%               empty array of that shape.
%
%   Errors (identifier: cause), each raised before any output is written:
%     grove_proximity:nrhs          not one to three inputs
%     grove_proximity:nlhs          more than one output
%     grove_proximity:notUint32     a map is not a real, full uint32 array
%     grove_proximity:badClass      CLASS is not "double" or "single"
%     grove_proximity:badTreeCount  a map has no trees (T = 0), or the two maps have
%                                   different tree counts
%     grove_proximity:badLeaf       a map holds a leaf number 0; the message names the
%                                   first one (lowest tree, then lowest sample)
%     grove_proximity:outOfMemory   P or the work storage cannot be allocated
%     grove_proximity:interrupted   Ctrl-C was pressed during the call, outside Octave
%                                   (MATLAB). In Octave the call and the running script
%                                   stop as Octave's own functions do on Ctrl-C. Either
%                                   way nothing is left over.
%   The module keeps no state between calls.
%
%   Threads: a large call spreads its columns over every CPU the session may use; cap
%   the count with setenv ("TOOLBOX_THREADS", "4") (otherwise OMP_NUM_THREADS). P does
%   not depend on the count, bit for bit.
%
%   Example:
%     % 3 samples, 2 trees: samples 1 and 2 share tree 1's leaf 4, 1 and 3 tree 2's leaf 7
%     leaves = uint32 ([4 7; 4 5; 2 7]);
%     P = grove_proximity (leaves)
%     % P = [1 0.5 0.5; 0.5 1 0; 0.5 0 1]
%
%   See also grove_neighbors, axisgrove_leafmap, skewgrove_leafmap.

% SPDX-License-Identifier: BSD-3-Clause
