// SPDX-License-Identifier: BSD-3-Clause
// grove_neighbors: for each sample of a query leaf map, the K samples of a reference map
// of the same forest with the highest proximity, without forming all the proximities.
//
//   [IDX, PROX] = grove_neighbors (LEAVES_Q, LEAVES_REF, K)
//
// Errors (identifier: where it is raised; the map texts are in grove_maps.h):
//   grove_neighbors:nrhs          not three inputs: mexFunction
//   grove_neighbors:nlhs          more than two outputs: mexFunction
//   grove_neighbors:notUint32     a map not a real full uint32, or too large: read_map
//   grove_neighbors:notScalar     K not a real numeric scalar: gateway::scalar
//   grove_neighbors:badK          K not a whole number from 1 to the references: mexFunction
//   grove_neighbors:badTreeCount  no trees, or the maps' tree counts differ: check_maps
//   grove_neighbors:badLeaf       a leaf number 0: check_maps
//   grove_neighbors:outOfMemory   output and work storage past the address space:
//                                 check_storage; the host gives no output:
//                                 create_output; the work storage: gateway::run
//   grove_neighbors:interrupted   Ctrl-C outside Octave: gateway::run (host/mexbinding.h)
//   grove_neighbors:internal      any other exception: gateway::run
#include "grove_maps.h"

#include <cmath>

namespace {

constexpr grove::map_errors errors{"grove_neighbors:notUint32", "grove_neighbors:badTreeCount",
                                   "grove_neighbors:badLeaf", "grove_neighbors:outOfMemory"};

} // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    gateway::run({"grove_neighbors:interrupted", "grove_neighbors:outOfMemory",
                  "grove_neighbors:internal"}, [&] {
        if (nrhs != 3)
            throw gateway::refusal("grove_neighbors:nrhs", "Three inputs required.");
        if (nlhs > 2)
            throw gateway::refusal("grove_neighbors:nlhs", "Two outputs at most.");

        const grove::leaf_map q = grove::read_map(prhs[0], 1, "query leaves", errors);
        const grove::leaf_map ref = grove::read_map(prhs[1], 2, "reference leaves", errors);
        const double k_value = gateway::scalar(prhs[2], 3, "K", "grove_neighbors:notScalar");
        grove::check_maps(q, 1, "query leaves", &ref, 2, "reference leaves", errors);
        // No references: K = 0, the only count there is, gives empty rows.
        const double least = ref.samples == 0 ? 0.0 : 1.0;
        if (!(k_value >= least && k_value <= static_cast<double>(ref.samples) &&
              std::floor(k_value) == k_value))
            throw gateway::refusal("grove_neighbors:badK",
                                   gateway::input_name(3, "K") +
                                       " must be a whole number from 1 to the " +
                                       std::to_string(ref.samples) + " references; it is " +
                                       grove::number_text(k_value));
        const auto k = static_cast<std::size_t>(k_value);

        // The most threads; the core takes fewer where its work is small.
        const parallel::options opt{parallel::thread_limit(), &gateway::interrupt_pending};
        grove::check_storage(q.samples, ref.samples, q.trees, opt.threads, 2 * q.samples * k, 8,
                             errors);
        plhs[0] = grove::create_output(q.samples, k, mxDOUBLE_CLASS, errors);
        double* index = mxGetPr(plhs[0]);
        double* prox = nullptr;
        if (nlhs == 2) {
            plhs[1] = grove::create_output(q.samples, k, mxDOUBLE_CLASS, errors);
            prox = mxGetPr(plhs[1]);
        }
        grove::neighbors(q, ref, k, index, prox, opt);
    });
}
