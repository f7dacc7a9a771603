// SPDX-License-Identifier: BSD-3-Clause
// Similarity of samples by the leaves they share: the proximity of two samples is the
// number of trees in which they reach the same leaf, divided by the tree count T, as the
// quotient of the two whole numbers correctly rounded to the output's precision. No host
// header is included: the gateways (grove_proximity.cpp, grove_neighbors.cpp) read the
// maps through the host and hand raw pointers here.
//
// A leaf map is N x T uint32, column-major, as the leaf lookups return it: leaves[s + t*N]
// is the leaf of sample s in tree t, numbered from 1.
//
// Neither result is found pair by pair. For one map (the references) every tree keeps the
// list of its samples grouped by leaf (a counting sort by leaf, samples ascending in each
// group), and every sample of the other map (the queries) knows, for each tree, the group
// of its own leaf there. A query then counts, over its T groups, how often each reference
// appears: that count is the proximity's numerator. Dense proximities write each output
// column once from a counter buffer of N entries; the nearest neighbours take the K largest
// counts among the references a query touched, so the N x M matrix never exists.
//
// Work is spread over threads by parallel::run in items of output columns or of queries;
// each item's result depends on its inputs alone, so the bits never depend on the thread
// count. Items check for an interrupt between them.
#pragma once

#include "parallel.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace grove {

// A leaf map: samples x trees, column-major.
struct leaf_map {
    const std::uint32_t* leaves;
    std::size_t samples;
    std::size_t trees;
};

// A leaf number 0 at (sample, tree), both counted from 0: the first in storage order of
// the map it was found in (the lowest tree, then the lowest sample).
class zero_leaf : public std::exception {
public:
    zero_leaf(std::size_t sample, std::size_t tree) : sample_(sample), tree_(tree) {}
    std::size_t sample() const noexcept { return sample_; }
    std::size_t tree() const noexcept { return tree_; }
    const char* what() const noexcept override { return "leaf number 0"; }

private:
    std::size_t sample_;
    std::size_t tree_;
};

// Where the first leaf number 0 of a map is, searched tree by tree; none: false.
bool find_zero_leaf(const leaf_map& map, std::size_t& sample, std::size_t& tree);

// count / trees correctly rounded to single precision, for every count from 0 to trees
// (trees >= 1): one IEEE single division where both fit a single exactly (trees < 2^24),
// otherwise the double quotient with its rounding to single settled exactly.
float single_quotient(std::uint32_t count, std::uint32_t trees);

// The references' per-tree groups and the queries' group of every tree.
class leaf_groups {
public:
    // Groups the samples of `references` by leaf in every tree and finds, for each sample
    // of `queries` (the same map for a symmetric call), its leaf's group. Both maps must
    // have the same tree count and no leaf number 0 (checked by the caller first). With
    // reference_at, the groups hold places p, each standing for reference reference_at[p]
    // (a permutation), in ascending order of place; without it, the references themselves.
    leaf_groups(const leaf_map& references, const leaf_map& queries, const parallel::options& opt,
                double per_thread, const std::uint32_t* reference_at = nullptr);

    std::size_t references() const { return references_; }
    std::size_t trees() const { return trees_; }
    // The references (or places) of tree t, grouped by leaf, ascending within a group.
    const std::uint32_t* order(std::size_t t) const { return order_.data() + t * references_; }
    // The group of query q in tree t: positions [first, last) of order(t).
    std::uint32_t first(std::size_t q, std::size_t t) const { return span_[2 * (q * trees_ + t)]; }
    std::uint32_t last(std::size_t q, std::size_t t) const { return span_[2 * (q * trees_ + t) + 1]; }
    // The references that the queries' groups hold, over all queries and trees.
    std::size_t shared_total() const;

private:
    std::size_t references_;
    std::size_t trees_;
    std::vector<std::uint32_t> order_;
    std::vector<std::uint32_t> span_;
};

enum class precision { double_values, single_values };

// Bytes of work storage (beyond the outputs) the calls below take for maps of n queries
// and m references of t trees on `threads` threads; the gateways refuse a call whose
// storage cannot be counted in a size_t before asking for any.
bool work_bytes(std::size_t n, std::size_t m, std::size_t t, int threads, std::size_t& bytes);

// How the calls below spread their work: over at most opt.threads threads, and in each
// phase (the grouping, the counting) only over as many as have `per_thread` nanoseconds
// of estimated work each, the estimate being made from the groups themselves; 0 takes
// opt.threads for every phase (for tests of the thread counts).
constexpr double work_per_thread = 200e3;

// The N x M proximities of a (N x T) against b (M x T), column-major into out (doubles or
// singles by `values`). b == nullptr: a against itself, N x N, computed for one triangle
// and mirrored. The maps must hold no leaf number 0.
void proximity(const leaf_map& a, const leaf_map* b, precision values, void* out,
               const parallel::options& opt, double per_thread = work_per_thread);

// For each of the N queries, the k references (1 <= k <= M) of highest proximity,
// descending, ties to the lower reference; references that no tree shares with the query
// (proximity 0) fill a row from the lowest index. index and prox are N x k, column-major:
// index holds 1-based reference numbers; prox may be null (not wanted).
void neighbors(const leaf_map& queries, const leaf_map& references, std::size_t k, double* index,
               double* prox, const parallel::options& opt, double per_thread = work_per_thread);

} // namespace grove
