// axisgrove_leafmap: forest leaf lookup for trees of axis-aligned splits.
#include "leafmap_entry.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    static constexpr forest::leafmap_module module{"axisgrove_leafmap", forest::descend_axis_tree,
                                                   forest::axis_record_length,
                                                   forest::axis_cost};
    forest::leafmap_entry(module, nlhs, plhs, nrhs, prhs);
}
