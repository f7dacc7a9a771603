// SPDX-License-Identifier: BSD-3-Clause
// The walk over nonzero weights, for projection trees whose weights are mostly zero (as in
// forests grown on sparse random projections): a block of samples goes down the working
// copy of the tree together (grouped_node, projection_by_nodes.h), each split splitting the
// list of the samples that reach it, and a split forms its samples' projections from its
// nonzero weights only.
//
// That gives the projection bit for bit. A zero weight's product with a finite value is +0
// or -0, and adding either to the running sum leaves the sum as it was: the sum starts at
// +0, a rounded sum is -0 only when both terms are -0, so the sum is never -0, and s + (+-0)
// is s for every other s. So for a sample whose values are all finite, the sum over the
// nonzero weights in ascending j is the projection. A sample with an infinite or NaN value
// takes the checked walk, since there a zero weight's product is NaN, unless the tree has
// no zero weight at all. (Where the
// floating-point mode reads subnormal operands as zero, x86's DAZ or ARM's FZ, a subnormal
// sum is read as zero by whatever comes next, a skipped addition or the next one or the
// comparison, so the side is the same there too.)
//
// Eight samples' sums side by side: the products cannot be loaded as vectors (each
// sample's values sit at the node's scattered positions), so a group's values for one
// position are loaded one by one, into the lanes of a register with AVX2 (gathers measured
// slower) or as eight chains of scalar additions without. The walk of a block
// (nonzero_walk.h) is compiled twice, for the build's baseline and for AVX2, which also
// finds the nonzero weights and splits the lists with vectors.
//
// Internal to forest_core, included by descend_projection_tree.cpp only.
#pragma once

#include "projection_by_nodes.h"
#include "avx2_front_orders.h"
#include "simd_vectors.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace forest {
namespace {

// Which samples the walk over nonzero weights may take through a tree: none (the tree takes
// another walk), those whose values are all finite, or every sample, when no weight of a
// split is zero: the sums over the nonzero weights are then the whole projections, whatever
// the values.
enum class nonzero_walk_takes { none, finite_samples, every_sample };

// The walk over nonzero weights takes a tree whose projection splits have at most `tenths`
// weights in 10 nonzero, or at most `per_split` nonzero weights a split, counted over every
// projection split, reached or not; NaN and the infinities count as nonzero. Complete trees
// of depth 10 over 100,000 samples (bench_forest, one thread) took this walk less time than
// the lanes with AVX2 from 3 in 10 on at D = 32 to 128 (at 4 in 10 the lanes were up to 9%
// faster at D = 32 and 128, and even at D = 64), and from 8 nonzero weights a split down at
// D = 8 to 24, where the lanes' cost follows D and not the weights: at D = 8 with no zero
// weights the walk took 186 ms and the lanes 199, at D = 16 with half of them zero 237 and
// 253, at D = 12 with none zero the two were even. Below D = 8 it took less than half the
// time of a walk by nodes that copied each block feature-major and moved its columns at
// every split, which it replaced, at every share measured (D = 2, 4 and 6, no zeros to three
// in four). Without AVX2 (the SSE2 baseline, whose copy of the walk is
// slower) from 2 in 10 on, at 1 in 4 the lanes being 5% faster at D = 8.
//
// With `dense_too`, also a tree none of whose weights is zero: the sums of a split then
// take every weight, with no positions to find, four values of each row at a time turned in
// registers, two groups of samples side by side (nonzero_walk.h). With AVX2 that took less
// time than the lanes on 50 complete trees of depth 10 over 100,000 samples from Octave, one
// thread (AMD EPYC, Zen 5), up to D = 256: 0.317 against 0.419 s at D = 96, 0.416 against
// 0.550 at 128, 0.512 against 0.630 at 160; at D = 256 the two were even (0.945 and 0.960
// s), at 512 the lanes took 1% less. (Before the sums took two groups at a time the lanes
// were ahead from D = 96 on.)
constexpr std::size_t dense_nonzero_most = 256;

inline nonzero_walk_takes nonzero_walk_choice(const float* nodes, const fields& r, const detail::limits& l,
                                              std::size_t tenths, std::size_t per_split, bool dense_too)
{
    auto is_split = [&](const float* node) {
        return node[projection_node::leaf_flag] != 1.0f && node[projection_node::split_kind] == 1.0f;
    };
    std::size_t splits = 0;
    for (std::size_t p = 0; p < l.node_count; ++p)
        splits += is_split(nodes + p * r.length);
    // Denser trees stop the count early, once they are neither sparse enough nor (with
    // dense_too) without zero weights.
    const std::size_t most = std::max(splits * r.d * tenths / 10, splits * per_split);
    std::size_t nonzero = 0;
    bool some_zero = false;
    for (std::size_t p = 0; p < l.node_count && (nonzero <= most || (dense_too && !some_zero)); ++p) {
        const float* node = nodes + p * r.length;
        if (!is_split(node))
            continue;
        const float* w = node + projection_node::weights;
        std::size_t here = 0;
        for (std::size_t j = 0; j < r.d; ++j)
            here += w[j] != 0.0f;
        nonzero += here;
        some_zero = some_zero || here < r.d;
    }
    if (splits == 0)
        return nonzero_walk_takes::none;
    if (nonzero == splits * r.d && (dense_too || nonzero <= most))
        return nonzero_walk_takes::every_sample;
    return nonzero > most ? nonzero_walk_takes::none : nonzero_walk_takes::finite_samples;
}

// Whether every value of a sample is finite: no value's exponent bits are all ones. (The
// sum of the exponent bits and their lowest bit reaches the sign bit exactly then; an OR
// of such sums vectorises with SSE2's instructions, where a maximum would not.)
inline bool all_finite(const float* x, std::size_t d)
{
    std::uint32_t any = 0;
    for (std::size_t j = 0; j < d; ++j) {
        std::uint32_t bits;
        std::memcpy(&bits, x + j, sizeof bits);
        any |= (bits & 0x7f800000u) + 0x00800000u;
    }
    return (any & 0x80000000u) == 0;
}

// g++ -O3 vectorises the chains of add_group_products (across t, emulating the scattered
// loads and adding lane after lane; or across the group, the sums kept in memory), which
// took half again to three times as long as these scalar chains.
#if defined(__GNUC__) && !defined(__clang__)
#define FOREST_SCALAR_CHAINS __attribute__((optimize("no-tree-vectorize", "no-tree-slp-vectorize")))
#else
#define FOREST_SCALAR_CHAINS
#endif

// Samples whose sums run side by side, and the positions of a node's weights scanned for
// nonzero ones at a time (the scan's list stays on the stack).
constexpr int nonzero_group = 8;
constexpr std::size_t nonzero_span = 256;

// Samples a block holds: as many as the lists allow, since a node's samples share its
// scan of the weights and a group's samples their loads of the positions; the samples'
// values are read where the node's weights are nonzero only (a block that fitted the
// second-level cache measured slower, and so did fetching the next groups' values ahead
// once the sums no longer waited on the split). Its three
// lists, with a group's room past their ends each, stay within the 96 KiB a thread of the
// other walks by nodes: three 4-byte lists of 8,192 samples.
constexpr int nonzero_block = 8192 - nonzero_group;

// The values of a group of a node's samples. A group reads a whole group of numbers, past
// the node's end too: those are other samples of the block, or the list's padding, all of
// them samples whose values exist; their sums are not used.
[[gnu::always_inline]] inline void group_rows(const float* (&rows)[nonzero_group], const std::int32_t* samples,
                                              const float* data, std::size_t d)
{
    for (int lane = 0; lane < nonzero_group; ++lane)
        rows[lane] = data + static_cast<std::size_t>(samples[lane]) * d;
}

// The lists of a block: the samples of every node (followed by a group of padding), the
// right samples of a split on their way back behind the left ones, and the projections of
// a split's samples; each with a group's room past the block.
struct nonzero_lists {
    std::int32_t* samples;
    std::int32_t* right;
    float* y;
};

#define FOREST_NONZERO_AVX2 0
namespace at_baseline {
#include "nonzero_walk.h"
} // namespace at_baseline
#undef FOREST_NONZERO_AVX2
#if defined(SIMD_X86)
#define FOREST_NONZERO_AVX2 1
SIMD_BEGIN_AVX2
namespace at_avx2 {
#include "nonzero_walk.h"
} // namespace at_avx2
SIMD_END
#undef FOREST_NONZERO_AVX2
#endif

// The walk over nonzero weights of n samples from `data`, block after block. A block's
// samples with an infinite or NaN value go to `one_by_one` (the checked walk) in index
// order once the others are done, so a fault raised there is the first sample's to meet
// one; but a block in which more than 1 sample in 16 has one goes to `(*other_walk)(first,
// count)` whole, where it is given (the tree's other walk, lanes that take every value as
// it comes): a sample walked one by one costs about 2.5 times a sample of the lanes, and the
// walk over nonzero weights saves about an eighth of the lanes' time at D = 32 or 128 with
// three zero weights in four (more at smaller D, and with more zeros). False on a cycle (see
// descend_nonzero_block).
template <class OneByOne, class OtherWalk>
bool descend_nonzero_blocks(simd::level level, std::uint32_t* out, const float* nodes, const fields& r,
                            const detail::limits& l, const grouped_node* copy, nonzero_walk_takes takes,
                            const float* data, int n, int block, const nonzero_lists& lists, OneByOne one_by_one,
                            const OtherWalk* other_walk, std::size_t& steps)
{
    auto list_samples = at_baseline::list_finite_samples;
    auto descend_block = at_baseline::descend_nonzero_block;
#if defined(SIMD_X86)
    if (level >= simd::level::avx2) {
        list_samples = at_avx2::list_finite_samples;
        descend_block = at_avx2::descend_nonzero_block;
    }
#else
    (void)level;
#endif
    for (int first = 0; first < n; first += block) {
        const int count = std::min(block, n - first);
        const float* x = data + static_cast<std::size_t>(first) * r.d;
        const int finite = list_samples(lists, x, count, r.d, takes == nonzero_walk_takes::every_sample,
                                        other_walk ? count / 16 : count);
        if (finite < 0) {
            (*other_walk)(first, count);
            continue;
        }
        if (!descend_block(out + first, nodes, r, l, copy, x, lists, finite, takes == nonzero_walk_takes::every_sample,
                           steps))
            return false;
        for (int i = finite; i < count; ++i)
            one_by_one(first + lists.samples[i]);
    }
    return true;
}

} // namespace
} // namespace forest
