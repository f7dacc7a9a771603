// skewgrove_leafmap: forest leaf lookup for trees that split on projections of the sample.
#include "leafmap_entry.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    static constexpr forest::leafmap_module module{"skewgrove_leafmap",
                                                   forest::descend_projection_tree,
                                                   forest::projection_record_length,
                                                   forest::projection_cost};
    forest::leafmap_entry(module, nlhs, plhs, nrhs, prhs);
}
