// SPDX-License-Identifier: BSD-3-Clause
// The entry both forest modules share: argument checks, reading the inputs in place, the
// N x T uint32 output, and the lookup of every tree (forest_lookup.h), spread over the
// threads that the call's size is worth. A module differs from the other only in what
// leafmap_module holds.
//
//   leaves = MODULE(data, T, forest)
//     data    D x N single, real and full; one sample per column
//     T       scalar, truncated toward zero; the trees used are forest{1:T}
//     forest  cell array of at least T trees, each a single array whose values, in
//             storage order, are the tree's node records
//     leaves  N x T uint32: leaves(s, t) is the leaf number sample s reaches in tree t
#pragma once

#include "descend.h"
#include "forest_lookup.h"
#include "mexbinding.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace forest {

// The identifiers of a module's errors, each spelled out where the module is defined.
struct leafmap_errors {
    const char* nrhs;           // not three inputs
    const char* nlhs;           // not one output
    const char* bad_data;       // data not a real full single, or too large
    const char* bad_tree_count; // T NaN or negative
    const char* bad_forest;     // forest not a cell array, or shorter than T
    const char* bad_tree;       // a tree unreadable as node records, or a fault at a node
    gateway::call_errors call;  // interrupted, outOfMemory, internal
};

struct leafmap_module {
    leafmap_errors errors;
    walker_maker make_walker;                     // axis_tree_walker or projection_tree_walker
    std::size_t (*record_length)(int dimension); // single values per node
    descent_cost (*cost)(int dimension);          // estimated, for the threads and blocks
    // The walk of a few samples across trees (lookup_few_axis), or none.
    decltype(&lookup_few_axis) few_samples_walk = nullptr;
    // The walk of blocks of samples across all the trees (lookup_axis_by_leaf_bits), or none.
    decltype(&lookup_few_axis) across_trees_walk = nullptr;
};

inline std::size_t axis_record_length(int) { return axis_node::length; }

inline std::size_t projection_record_length(int dimension)
{
    return projection_node::length(static_cast<std::size_t>(dimension));
}

namespace entry_detail {

enum input_position { data_input, tree_count_input, forest_input, input_count };

constexpr const char* data_meaning = "data";
constexpr const char* tree_count_meaning = "tree count";
constexpr const char* forest_meaning = "forest";

inline std::string tree_name(std::size_t t)
{
    return "tree " + std::to_string(t + 1) + " of " +
           gateway::input_name(forest_input + 1, forest_meaning);
}

// The views of a call's trees: those of up to `on_stack` trees on the stack. A block of
// 1 KiB or more from malloc first merges the allocator's small free blocks, which Octave
// leaves many of: 2 us of a small call through a hundred trees.
class tree_list {
public:
    explicit tree_list(std::size_t trees)
    {
        if (trees > on_stack)
            heap_.resize(trees);
    }
    tree_view* data() { return heap_.empty() ? local_ : heap_.data(); }
    tree_view& operator[](std::size_t t) { return data()[t]; }

private:
    static constexpr std::size_t on_stack = 256;
    tree_view local_[on_stack];
    std::vector<tree_view> heap_;
};

// The trees of the call as the descents read them, refused before the output exists when
// one cannot be read as node records at all. What a node holds is checked only where a
// sample reaches it. Each tree is fetched once: a small call's host calls are mostly these.
inline void tree_views(const mxArray* forest, int trees, std::size_t record, const std::string& id,
                       tree_list& views)
{
    for (int t = 0; t < trees; ++t) {
        const std::size_t at = static_cast<std::size_t>(t);
        const mxArray* tree = mxGetCell(forest, static_cast<mwIndex>(at));
        if (tree == nullptr)
            throw gateway::refusal(id, tree_name(at) + " is not set");
        if (mxGetClassID(tree) != mxSINGLE_CLASS || mxIsComplex(tree) || mxIsSparse(tree))
            throw gateway::refusal(id, tree_name(at) + " must be a real, full single array; it is " +
                                           gateway::describe(tree));
        const std::size_t values = mxGetNumberOfElements(tree);
        if (values < record)
            throw gateway::refusal(id, tree_name(at) + " has " + std::to_string(values) +
                                           " values; one node record takes " +
                                           std::to_string(record));
        views[at] = {static_cast<const float*>(mxGetData(tree)), values};
    }
}

} // namespace entry_detail

inline void leafmap_entry(const leafmap_module& module, int nlhs, mxArray* plhs[], int nrhs,
                          const mxArray* prhs[])
{
    using namespace entry_detail;
    const leafmap_errors& errors = module.errors;
    gateway::run(errors.call, [&] {
        if (nrhs != input_count)
            throw gateway::refusal(errors.nrhs, "Three intputs required.");
        if (nlhs != 1)
            throw gateway::refusal(errors.nlhs, "One Output required.");

        const mxArray* data = prhs[data_input];
        const std::string data_id = errors.bad_data;
        gateway::require_real_full(data, mxSINGLE_CLASS, "single", data_input + 1, data_meaning,
                                   data_id);
        const int dimension =
            gateway::dimension(mxGetM(data), data_input + 1, data_meaning, "rows", data_id);
        const int samples =
            gateway::dimension(mxGetN(data), data_input + 1, data_meaning, "columns", data_id);

        const std::string count_id = errors.bad_tree_count;
        const double count_value = mxGetScalar(prhs[tree_count_input]);
        const int trees =
            gateway::truncated_int(count_value, tree_count_input + 1, tree_count_meaning, count_id);
        if (trees < 0)
            throw gateway::refusal(count_id, gateway::input_name(tree_count_input + 1,
                                                                 tree_count_meaning) +
                                                 " must not be negative; it truncates to " +
                                                 std::to_string(trees));

        const mxArray* forest = prhs[forest_input];
        const std::string forest_id = errors.bad_forest;
        const std::string forest_name = gateway::input_name(forest_input + 1, forest_meaning);
        if (!mxIsCell(forest))
            throw gateway::refusal(forest_id, forest_name + " must be a cell array of trees; it is " +
                                                  gateway::describe(forest));
        const std::size_t held = mxGetNumberOfElements(forest);
        if (held < static_cast<std::size_t>(trees))
            throw gateway::refusal(forest_id, forest_name + " must hold at least " +
                                                  std::to_string(trees) + " trees; it holds " +
                                                  std::to_string(held));
        const std::string tree_id = errors.bad_tree;
        tree_list views(static_cast<std::size_t>(trees));
        tree_views(forest, trees, module.record_length(dimension), tree_id, views);

        plhs[0] = mxCreateNumericMatrix(static_cast<mwSize>(samples), static_cast<mwSize>(trees),
                                        mxUINT32_CLASS, mxREAL);
        auto* leaves = static_cast<std::uint32_t*>(mxGetData(plhs[0]));
        const auto* x = static_cast<const float*>(mxGetData(data));
        // Every host call has been made here, on the calling thread, before any worker starts.

        const std::size_t record = module.record_length(dimension);
        const descent_cost cost = module.cost(dimension);
        const double work = lookup_work(views.data(), trees, record, cost, samples);
        const parallel::options opt = gateway::work_options(work, lookup_work_per_thread);
        const int block =
            lookup_block(views.data(), trees, record, cost, samples, opt.threads);
        const std::size_t part_steps = lookup_part_steps(cost);
        if (module.few_samples_walk && samples <= few_samples && opt.threads == 1 &&
            module.few_samples_walk(views.data(), trees, dimension, x, samples, leaves, opt, part_steps))
            return;
        try {
            if (module.across_trees_walk &&
                module.across_trees_walk(views.data(), trees, dimension, x, samples, leaves, opt, part_steps))
                return;
            lookup_forest(module.make_walker, views.data(), trees, dimension, x, samples, leaves, opt,
                          block, part_steps);
        } catch (const forest_fault& fault) {
            throw gateway::refusal(tree_id, tree_name(fault.tree()) + ", " + fault.what());
        }
    });
}

} // namespace forest
