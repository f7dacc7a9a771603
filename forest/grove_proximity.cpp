// SPDX-License-Identifier: BSD-3-Clause
// grove_proximity: the proximities of the samples of two leaf maps of one forest, or of
// one map with itself.
//
//   P = grove_proximity (LEAVES_A [, LEAVES_B] [, CLASS])
//
// Errors (identifier: where it is raised; the map texts are in grove_maps.h):
//   grove_proximity:nrhs          not one to three inputs: mexFunction
//   grove_proximity:nlhs          more than one output: mexFunction
//   grove_proximity:notUint32     a map not a real full uint32, or too large: read_map
//   grove_proximity:badClass      CLASS not "double" or "single": output_class
//   grove_proximity:badTreeCount  no trees, or the maps' tree counts differ: check_maps
//   grove_proximity:badLeaf       a leaf number 0: check_maps
//   grove_proximity:outOfMemory   output and work storage past the address space:
//                                 check_storage; the host gives no output:
//                                 create_output; the work storage: gateway::run
//   grove_proximity:interrupted   Ctrl-C outside Octave: gateway::run (host/mexbinding.h)
//   grove_proximity:internal      any other exception: gateway::run
#include "grove_maps.h"

#include <cstring>

namespace {

constexpr grove::map_errors errors{"grove_proximity:notUint32", "grove_proximity:badTreeCount",
                                   "grove_proximity:badLeaf", "grove_proximity:outOfMemory"};

bool is_text(const mxArray* a) { return mxGetClassID(a) == mxCHAR_CLASS; }

// "double" or "single", as the host's text at `position`.
grove::precision output_class(const mxArray* a, int position)
{
    char text[8];
    if (is_text(a) && mxGetString(a, text, sizeof text) == 0) {
        if (std::strcmp(text, "double") == 0)
            return grove::precision::double_values;
        if (std::strcmp(text, "single") == 0)
            return grove::precision::single_values;
    }
    throw gateway::refusal("grove_proximity:badClass",
                           gateway::input_name(position, "class") +
                               " must be \"double\" or \"single\"");
}

// LEAVES_B given as [] (an empty double array): A against itself.
bool absent(const mxArray* a)
{
    return mxGetClassID(a) == mxDOUBLE_CLASS && mxGetNumberOfElements(a) == 0;
}

} // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    gateway::run({"grove_proximity:interrupted", "grove_proximity:outOfMemory",
                  "grove_proximity:internal"}, [&] {
        if (nrhs < 1 || nrhs > 3)
            throw gateway::refusal("grove_proximity:nrhs", "One to three inputs required.");
        if (nlhs > 1)
            throw gateway::refusal("grove_proximity:nlhs", "One output at most.");

        const grove::leaf_map a = grove::read_map(prhs[0], 1, "leaves A", errors);
        // The optional inputs: a second map, its place kept by [], then the class.
        const mxArray* second = nullptr;
        const mxArray* kind = nullptr;
        int kind_position = 0;
        if (nrhs == 2 && is_text(prhs[1])) {
            kind = prhs[1];
            kind_position = 2;
        } else {
            if (nrhs >= 2 && !absent(prhs[1]))
                second = prhs[1];
            if (nrhs == 3) {
                kind = prhs[2];
                kind_position = 3;
            }
        }
        grove::leaf_map b{};
        if (second != nullptr)
            b = grove::read_map(second, 2, "leaves B", errors);
        const grove::precision values =
            kind != nullptr ? output_class(kind, kind_position) : grove::precision::double_values;
        grove::check_maps(a, 1, "leaves A", second != nullptr ? &b : nullptr, 2, "leaves B", errors);

        const std::size_t rows = a.samples;
        const std::size_t columns = second != nullptr ? b.samples : a.samples;
        const std::size_t value_size = values == grove::precision::double_values ? 8 : 4;
        // The most threads; the core takes fewer where its work is small.
        const parallel::options opt{parallel::thread_limit(), &gateway::interrupt_pending};
        grove::check_storage(rows, columns, a.trees, opt.threads, rows * columns, value_size, errors);
        plhs[0] = grove::create_output(rows, columns,
                                       values == grove::precision::double_values ? mxDOUBLE_CLASS
                                                                                  : mxSINGLE_CLASS,
                                       errors);
        grove::proximity(a, second != nullptr ? &b : nullptr, values, mxGetData(plhs[0]), opt);
    });
}
