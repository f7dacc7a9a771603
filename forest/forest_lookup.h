// SPDX-License-Identifier: BSD-3-Clause
// The lookup of a whole forest: every sample through every tree, the work cut into items
// of (tree, block of samples) and spread over threads by parallel::run. No host header is
// included: the entry fetches the trees through the host on the calling thread first.
//
// The items run tree by tree, the blocks of a tree in sample order, and parallel::run
// reports the failure of the lowest item that failed: the lowest tree with a fault, then
// the lowest block of it, in which the descent reports the first sample that met one. So
// the fault reported is the one that a descent of all the samples, tree after tree, would
// raise, whatever the thread count and the block length (only which leaves were written
// before it may differ).
#pragma once

#include "descend.h"
#include "parallel.h"

#include <cstddef>
#include <cstdint>
#include <exception>

namespace forest {

// One tree as a descent reads it: its single values, node 1 first.
struct tree_view {
    const float* nodes;
    std::size_t length;
};

using descent = void (*)(std::uint32_t* out, const float* nodes, std::size_t tree_length,
                         int dimension, const float* data, int n);

// The walker of a descent (descend.h): axis_tree_walker or projection_tree_walker.
using walker_maker = std::unique_ptr<tree_walker> (*)(const float* nodes, std::size_t tree_length,
                                                      int dimension, int samples);

// A malformed tree met by lookup_forest: the tree, counted from 0, and its fault with the
// sample counted over the whole data, as one descent of all the samples raises it.
class forest_fault : public std::exception {
public:
    forest_fault(std::size_t tree, const tree_fault& fault) : tree_(tree), fault_(fault) {}
    std::size_t tree() const noexcept { return tree_; }
    const tree_fault& fault() const noexcept { return fault_; }
    const char* what() const noexcept override { return fault_.what(); }

private:
    std::size_t tree_;
    tree_fault fault_;
};

// Estimated costs of a descent, in nanoseconds of one thread (measured on the benchmark
// forests): of one sample passing one internal node (an axis split is a load and a
// comparison, a projection split a sum of D products); and of what a descent call adds:
// the axis descent first reads the whole tree, a node at a time, to see whether the tree
// can fault, or, for calls of fewer samples than a quarter of the nodes, walks them with
// the checks, which takes `checked` times as long again.
struct descent_cost {
    double visit;
    double node_read;
    double checked;
};
inline descent_cost axis_cost(int) { return {3.0, 4.0, 0.4}; }
inline descent_cost projection_cost(int dimension)
{
    return {2.0 + 0.2 * static_cast<double>(dimension > 0 ? dimension : 0), 0.0, 0.0};
}

// Estimated cost of one sample through one tree: a path of about log2(K + 1) nodes, as in
// a balanced tree of K nodes (grown trees are deeper than that only in their thin parts).
double path_cost(const tree_view& tree, std::size_t record_length, const descent_cost& cost);

// A thread is started only for this much estimated work of its own (nanoseconds of one
// thread); a smaller call stays on the calling thread.
constexpr double lookup_work_per_thread = 200e3;

// Estimated nanoseconds of one thread for n samples through the trees.
double lookup_work(const tree_view* trees, int tree_count, std::size_t record_length,
                   const descent_cost& cost, int n);

// Samples per item for n samples on `threads` threads: the number of blocks per tree
// whose estimated time on the threads is least, counting the tree read of each descent
// call (so whole trees when there are enough of them to keep the threads busy).
int lookup_block(const tree_view* trees, int tree_count, std::size_t record_length,
                 const descent_cost& cost, int n, int threads);

// An item walks its samples in parts of about this many nanoseconds of estimated work,
// and between two parts asks whether the call is being stopped: so an interrupt is
// answered within a few milliseconds whatever the length of the paths, also with one
// thread.
constexpr double lookup_part_bound = 4e6;

// The node steps of a part: lookup_part_bound at the estimated cost of a step.
std::size_t lookup_part_steps(const descent_cost& cost);

// Data of more bytes than this are looked up block after block, every tree taking a block
// before the next, in blocks of at most this many bytes: the data are then read from memory
// once, not once a tree. A block this large stays in a core's own caches (or in its share of
// a cache that other cores' work fills): 8 MiB blocks, which only a large last-level cache
// keeps, ran the lookup of 20 trees over 200,000 samples of 100 features 2.5 times as long
// on a machine with 8 MiB of it shared by 15 cores. (A tree's working copy is made once for
// the call and read again for each block.)
constexpr std::size_t blocked_data_bytes = std::size_t(1) << 20;

// Trees larger than half a block, which each block reads again, take larger blocks, up to
// this many bytes.
constexpr std::size_t largest_data_block = std::size_t(8) << 20;

// out[t*n + s] <- leaf of sample s in tree t, for t < tree_count and s < n: each block of
// `block` samples from `first` (fewer, for data past blocked_data_bytes: see there) is an item, which
// makes the tree's walker for the block and walks it in parts of the samples, in order.
// A part's length follows from the steps of the one before: the first takes as many samples
// as part_steps would allow if every path were as long as the walker's longest_path() (K
// nodes, unless the walker knows the tree's depth), each next one as
// many as part_steps at the steps a sample of the last took, but at most four times as many
// as the last. Throws forest_fault for the first fault in the order above;
// parallel::interrupted when opt.poll answers true, between items or between parts.
void lookup_forest(walker_maker make_walker, const tree_view* trees, int tree_count, int dimension,
                   const float* data, int n, std::uint32_t* out, const parallel::options& opt,
                   int block, std::size_t part_steps);

// Calls of at most this many samples on one thread may take lookup_few_axis instead.
constexpr int few_samples = 16;

// The lookup_forest of axis trees for a few samples on the calling thread, the walks of
// several trees interleaved (forest/few_samples.cpp): each step is the checked walk's,
// so the leaves are the same. Returns false when a path meets anything that walk would
// refuse, with only some leaves written: lookup_forest then raises the fault in its order.
// Throws parallel::interrupted when opt.poll answers true, asked about every part_steps
// steps.
bool lookup_few_axis(const tree_view* trees, int tree_count, int dimension, const float* data,
                     int n, std::uint32_t* out, const parallel::options& opt, std::size_t part_steps);

// The lookup_forest of axis trees that, at the active vector level, takes the walk by leaf
// bits across trees for every tree that the walk takes (and for the trees that are a leaf):
// each block of samples goes through all of them, its rows turned into place once for all
// rather than once a tree, which also lets trees that test a scattered few of many features
// take that walk. Such trees cannot fault. The other trees go to lookup_forest, each run of
// them in turn, so the leaves and the fault are those of lookup_forest, on any number of
// threads. Returns false, having written nothing, when the walk takes no tree. Each item of
// its parallel::run is at most part_steps steps as the walker counts them, so opt.poll is
// asked as often as lookup_forest asks it.
bool lookup_axis_by_leaf_bits(const tree_view* trees, int tree_count, int dimension, const float* data,
                              int n, std::uint32_t* out, const parallel::options& opt, std::size_t part_steps);
// Trees too large for the walk by leaf bits whole (more than 28 splits a level with AVX-512,
// 20 with AVX2) take their top levels by it, where at least 4 levels end at no more than 64
// nodes and no path can fault, and the paired walk below them from where each sample leaves
// them.
//
// The same at a given vector level (false below AVX2 or above what the processor has).
bool lookup_axis_by_leaf_bits_at(simd::level level, const tree_view* trees, int tree_count, int dimension,
                                 const float* data, int n, std::uint32_t* out, const parallel::options& opt,
                                 std::size_t part_steps);
// As lookup_axis_by_leaf_bits_at, but no tree by leaf bits whole, and the top levels of every
// tree that has one level or more of them (for tests and benchmarks: the choice changes the
// speed only).
bool lookup_axis_by_top_levels_at(simd::level level, const tree_view* trees, int tree_count, int dimension,
                                  const float* data, int n, std::uint32_t* out, const parallel::options& opt,
                                  std::size_t part_steps);

} // namespace forest
