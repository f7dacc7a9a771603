// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: axisgrove_leafmap or skewgrove_leafmap (LEAFMAP_SKEW) through the embedded
// host. The bytes choose the counts, the data, T and a forest of trees that are mostly
// well formed, with fields, records, classes and lengths broken at random: children out
// of range or pointing back up the tree (cycles), rows out of range, NaN and infinities,
// trailing partial records, trees built for another dimension.
//
// Besides what every call must keep, a call whose inputs are well formed is held to a
// plain walk of each sample written here: the same leaves, or a host error naming the
// first tree, node and sample that meet a malformed node. The lookup core is held to the
// same walk again on 1 to 8 threads with blocks of any length the bytes choose, at every
// vector level the machine has, the fault's text being the entry's; and so are the walk of
// projection trees over nonzero weights, at every level, and the axis walks by leaf bits, of
// one tree, across trees and by the top levels of trees across trees.
#include "call_check.h"
#include "forest_lookup.h"
#include "fuzz_calls.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

#if defined(LEAFMAP_SKEW)
const char* const module = "skewgrove_leafmap";
constexpr bool skew = true;
#else
const char* const module = "axisgrove_leafmap";
constexpr bool skew = false;
#endif

[[noreturn]] void broken(const std::string& what, const std::vector<const mxArray*>& inputs, int nlhs)
{
    std::fprintf(stderr, "%s: %s\n", module, what.c_str());
    call_check::print_inputs(stderr, inputs, nlhs);
    std::abort();
}

std::size_t record_length(std::size_t d) { return fuzz::record_length(skew, d); }

// A field value that names node 1..K or row 0..D-1, read by truncation toward zero.
bool whole_in_range(float v, double low, double high)
{
    if (!std::isfinite(v))
        return false;
    const double t = std::trunc(static_cast<double>(v));
    return t >= low && t <= high;
}

struct walk_result {
    bool fault = false;
    std::size_t node = 0; // 1-based, of the leaf or of the malformed node
};

// One sample from the root, as the trees are defined.
walk_result walk(const std::vector<float>& tree, std::size_t d, const float* x)
{
    const std::size_t rec = record_length(d);
    const std::size_t k = tree.size() / rec;
    std::size_t p = 0;
    for (std::size_t visited = 0;; ++visited) {
        const float* node = tree.data() + p * rec;
        if (node[0] == 1.0f)
            return {false, p + 1};
        // More internal nodes than the tree has: the path repeats one.
        if (visited == k)
            return {true, p + 1};
        float child;
        if (skew) {
            if (node[1] == 1.0f) {
                float y = 0.0f;
                for (std::size_t j = 0; j < d; ++j) {
                    const float term = node[2 + j] * x[j];
                    y = y + term;
                }
                child = y < node[d + 2] ? node[d + 3] : node[d + 4];
            } else {
                child = node[d + 3];
            }
        } else {
            const float f = node[1];
            if (!whole_in_range(f, 0.0, static_cast<double>(d) - 1.0))
                return {true, p + 1};
            child = x[static_cast<std::size_t>(std::trunc(f))] < node[2] ? node[3] : node[4];
        }
        if (!whole_in_range(child, 1.0, static_cast<double>(k)))
            return {true, p + 1};
        p = static_cast<std::size_t>(std::trunc(child)) - 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    fuzz::leafmap_call call = fuzz::leafmap_arguments(in, skew);
    const int nlhs = call.nlhs;
    const std::size_t d = call.d, n = call.n, held = call.held;
    const std::vector<float>& samples = call.samples;
    const std::vector<std::vector<float>>& trees = call.trees;
    const std::vector<const mxArray*>& inputs = call.inputs;
    const mxArray* forest = call.forest.get();

    const double t_read = mxGetScalar(call.count.get());
    bool well_formed = call.nrhs == 3 && nlhs == 1 && call.data_expected && call.forest_is_cell &&
                       std::isfinite(t_read) && t_read > -1.0 && t_read < static_cast<double>(held) + 1.0;
    const std::size_t used = well_formed ? static_cast<std::size_t>(std::trunc(t_read)) : 0;
    for (std::size_t t = 0; t < used; ++t) {
        const mxArray* tree = mxGetCell(forest, t);
        well_formed = well_formed && mxIsSingle(tree) && !mxIsComplex(tree) && !mxIsSparse(tree) &&
                      mxGetNumberOfElements(tree) >= record_length(d);
    }

    const int threads = 1 + static_cast<int>(in.pick(8));
    const int block = 1 + static_cast<int>(in.pick(static_cast<unsigned>(n + 1)));
    // Parts of a block: from a step or two each to the lookup's own.
    const std::size_t part_steps = in.pick(2) ? 1 + in.pick(64) : forest::lookup_part_steps(forest::axis_cost(1));

    call_check::outcome result = call_check::checked_call(mexFunction, nlhs, inputs, module, false);
    if (!result.broken.empty())
        broken(result.broken, inputs, nlhs);
    if (!well_formed)
        return 0;

    // The plain walk: the first tree, then the first sample, that meets a fault.
    std::vector<std::uint32_t> expected;
    std::string fault;
    for (std::size_t t = 0; t < used && fault.empty(); ++t) {
        for (std::size_t s = 0; s < n && fault.empty(); ++s) {
            const walk_result w = walk(trees[t], d, samples.data() + s * d);
            if (w.fault)
                fault = "tree " + std::to_string(t + 1) + " of input 3 (forest), node " +
                        std::to_string(w.node) + " (reached by sample " + std::to_string(s + 1) + "): ";
            else
                expected.push_back(static_cast<std::uint32_t>(w.node));
        }
    }

    // The same lookup on threads, in blocks.
    std::vector<forest::tree_view> views;
    for (std::size_t t = 0; t < used; ++t) {
        const mxArray* tree = mxGetCell(forest, t);
        views.push_back({static_cast<const float*>(mxGetData(tree)), mxGetNumberOfElements(tree)});
    }
    // At every vector level this machine has, each of which has walks of its own.
    struct core_run {
        simd::level level;
        std::vector<std::uint32_t> threaded;
        std::string fault;
        const char* name = "the lookup";
        bool in_blocks_on_threads = true;
    };
    std::vector<core_run> runs;
    for (simd::level level : {simd::level::plain, simd::level::avx2, simd::level::avx512}) {
        if (level > simd::supported())
            continue;
        simd::at_most cap(level);
        core_run run{level, std::vector<std::uint32_t>(used * n), {}};
        try {
            forest::lookup_forest(skew ? forest::projection_tree_walker : forest::axis_tree_walker,
                                  views.data(), static_cast<int>(used), static_cast<int>(d), samples.data(),
                                  static_cast<int>(n), run.threaded.data(), {threads, nullptr}, block, part_steps);
        } catch (const forest::forest_fault& f) {
            run.fault = "tree " + std::to_string(f.tree() + 1) + " of input 3 (forest), " + f.what();
        }
        runs.push_back(std::move(run));
        // The walk over nonzero weights, which the lookup takes for sparse trees only, on
        // every tree whatever its weights.
        if (skew) {
            core_run nonzero{level, std::vector<std::uint32_t>(used * n), {}, "the walk over nonzero weights",
                             false};
            for (std::size_t t = 0; t < used && nonzero.fault.empty(); ++t) {
                try {
                    forest::descend_projection_tree_nonzero(nonzero.threaded.data() + t * n, views[t].nodes,
                                                            views[t].length, static_cast<int>(d), samples.data(),
                                                            static_cast<int>(n));
                } catch (const forest::tree_fault& f) {
                    nonzero.fault = "tree " + std::to_string(t + 1) + " of input 3 (forest), " + f.what();
                }
            }
            runs.push_back(std::move(nonzero));
        } else if (level != simd::level::plain) {
            // The walk by leaf bits, which the lookup takes for trees of few splits beside their
            // depth only, on every tree it can take.
            core_run bits{level, std::vector<std::uint32_t>(used * n), {}, "the walk by leaf bits", false};
            for (std::size_t t = 0; t < used && bits.fault.empty(); ++t) {
                try {
                    forest::descend_axis_tree_by_leaf_bits_at(level, bits.threaded.data() + t * n, views[t].nodes,
                                                              views[t].length, static_cast<int>(d), samples.data(),
                                                              static_cast<int>(n));
                } catch (const forest::tree_fault& f) {
                    bits.fault = "tree " + std::to_string(t + 1) + " of input 3 (forest), " + f.what();
                }
            }
            runs.push_back(std::move(bits));
            // Blocks of samples through every tree: by leaf bits whole where trees take that walk,
            // and by the top levels of every tree that has them, with the paired walk below them
            // (which the lookup takes for trees too large for the walk by leaf bits whole).
            const struct {
                const char* name;
                decltype(&forest::lookup_axis_by_leaf_bits_at) lookup;
            } across_walks[] = {{"the walk by leaf bits across trees", forest::lookup_axis_by_leaf_bits_at},
                                {"the walk by top levels across trees", forest::lookup_axis_by_top_levels_at}};
            for (const auto& walk : across_walks) {
                core_run across{level, std::vector<std::uint32_t>(used * n), {}, walk.name};
                bool taken = true;
                try {
                    taken = walk.lookup(level, views.data(), static_cast<int>(used), static_cast<int>(d),
                                        samples.data(), static_cast<int>(n), across.threaded.data(),
                                        {threads, nullptr}, part_steps);
                } catch (const forest::forest_fault& f) {
                    across.fault = "tree " + std::to_string(f.tree() + 1) + " of input 3 (forest), " + f.what();
                }
                if (taken)
                    runs.push_back(std::move(across));
            }
        }
    }
    auto where = [&](const core_run& run) {
        std::string at = std::string(" at ") + simd::name(run.level);
        if (run.in_blocks_on_threads)
            at += " on " + std::to_string(threads) + " threads in blocks of " + std::to_string(block) +
                  ", parts of " + std::to_string(part_steps) + " steps";
        return at;
    };

    if (!fault.empty()) {
        if (!result.failed || result.identifier != std::string(module) + ":badTree" ||
            result.message.rfind(fault, 0) != 0)
            broken("expected the fault \"" + fault + "\", got " +
                   (result.failed ? "\"" + result.message + "\"" : std::string("a result")), inputs, nlhs);
        for (const core_run& run : runs)
            if (run.fault != result.message)
                broken(run.name + where(run) + " gave \"" + run.fault + "\", the entry \"" +
                       result.message + "\"", inputs, nlhs);
        return 0;
    }
    if (result.failed)
        broken("a well-formed call failed: " + result.message, inputs, nlhs);
    const mxArray* leaves = result.outputs[0].get();
    if (!leaves || mxGetClassID(leaves) != mxUINT32_CLASS || mxGetM(leaves) != n || mxGetN(leaves) != used)
        broken("the leaves are not an N-by-T uint32 array", inputs, nlhs);
    const auto* got = static_cast<const std::uint32_t*>(mxGetData(leaves));
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (got[i] != expected[i])
            broken("leaf " + std::to_string(i) + " is " + std::to_string(got[i]) + ", the walk gives " +
                   std::to_string(expected[i]), inputs, nlhs);
    for (const core_run& run : runs)
        if (!run.fault.empty() || run.threaded != expected)
            broken(run.name + where(run) + " differs from the walk: " + run.fault, inputs, nlhs);
    return 0;
}
