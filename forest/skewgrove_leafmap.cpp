// SPDX-License-Identifier: BSD-3-Clause
// skewgrove_leafmap: forest leaf lookup for trees that split on projections of the sample.
//
// Errors (identifier: where it is raised; the texts are in leafmap_entry.h):
//   skewgrove_leafmap:nrhs          not three inputs: leafmap_entry
//   skewgrove_leafmap:nlhs          not one output: leafmap_entry
//   skewgrove_leafmap:badData       data not a real full single: gateway::require_real_full;
//                                   too many rows or columns: gateway::dimension
//   skewgrove_leafmap:badTreeCount  T NaN: gateway::truncated_int; negative: leafmap_entry
//   skewgrove_leafmap:badForest     not a cell array, or fewer than T trees: leafmap_entry
//   skewgrove_leafmap:badTree       a tree not single or shorter than a record: tree_views;
//                                   a bad node that a sample reaches: tree_fault.cpp, carried
//                                   from the descent as forest_fault (forest_lookup.cpp)
//   skewgrove_leafmap:interrupted   Ctrl-C outside Octave: gateway::run (host/mexbinding.h)
//   skewgrove_leafmap:outOfMemory   the call's work storage: gateway::run
//   skewgrove_leafmap:internal      any other exception: gateway::run
#include "leafmap_entry.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    static constexpr forest::leafmap_module module{
        {"skewgrove_leafmap:nrhs", "skewgrove_leafmap:nlhs", "skewgrove_leafmap:badData",
         "skewgrove_leafmap:badTreeCount", "skewgrove_leafmap:badForest", "skewgrove_leafmap:badTree",
         {"skewgrove_leafmap:interrupted", "skewgrove_leafmap:outOfMemory", "skewgrove_leafmap:internal"}},
        forest::projection_tree_walker, forest::projection_record_length, forest::projection_cost};
    forest::leafmap_entry(module, nlhs, plhs, nrhs, prhs);
}
