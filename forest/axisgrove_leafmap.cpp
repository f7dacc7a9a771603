// SPDX-License-Identifier: BSD-3-Clause
// axisgrove_leafmap: forest leaf lookup for trees of axis-aligned splits.
//
// Errors (identifier: where it is raised; the texts are in leafmap_entry.h):
//   axisgrove_leafmap:nrhs          not three inputs: leafmap_entry
//   axisgrove_leafmap:nlhs          not one output: leafmap_entry
//   axisgrove_leafmap:badData       data not a real full single: gateway::require_real_full;
//                                   too many rows or columns: gateway::dimension
//   axisgrove_leafmap:badTreeCount  T NaN: gateway::truncated_int; negative: leafmap_entry
//   axisgrove_leafmap:badForest     not a cell array, or fewer than T trees: leafmap_entry
//   axisgrove_leafmap:badTree       a tree not single or shorter than a record: tree_views;
//                                   a bad node that a sample reaches: tree_fault.cpp, carried
//                                   from the descent as forest_fault (forest_lookup.cpp)
//   axisgrove_leafmap:interrupted   Ctrl-C outside Octave: gateway::run (host/mexbinding.h)
//   axisgrove_leafmap:outOfMemory   the call's work storage: gateway::run
//   axisgrove_leafmap:internal      any other exception: gateway::run
#include "leafmap_entry.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    static constexpr forest::leafmap_module module{
        {"axisgrove_leafmap:nrhs", "axisgrove_leafmap:nlhs", "axisgrove_leafmap:badData",
         "axisgrove_leafmap:badTreeCount", "axisgrove_leafmap:badForest", "axisgrove_leafmap:badTree",
         {"axisgrove_leafmap:interrupted", "axisgrove_leafmap:outOfMemory", "axisgrove_leafmap:internal"}},
        forest::axis_tree_walker, forest::axis_record_length, forest::axis_cost, forest::lookup_few_axis,
        forest::lookup_axis_by_leaf_bits};
    forest::leafmap_entry(module, nlhs, plhs, nrhs, prhs);
}
