// SPDX-License-Identifier: BSD-3-Clause
// The projections of a round of lanes at each vector level: y[i] is the projection of lane
// i's sample onto lane i's node weights, each y[i] taking its products in ascending j with
// every product and partial sum rounded to single, exactly as the defining walk
// (plain_walks.h) forms it. The vector levels run one body (projection_sums.h) across
// lanes, never within one sum. Internal to forest_core, included by
// descend_projection_tree.cpp only.
#pragma once

#include "simd_vectors.h"
#include "tree_walk.h"

#include <cstddef>
#include <cstdint>

namespace forest {
namespace {

// The projections of a round: y[i] = the in-order projection of lane i, whose node's
// weights start at w[i] and whose sample at x[i], for every lane of the group.
using projector = void (*)(float* y, const float* const* w, const float* const* x, std::size_t d);

// The grouped lanes of the plain and AVX2 levels. (Sixteen lanes at AVX2, in two sets,
// measured slower.)
constexpr int plain_group = 8;
constexpr int avx2_group = 8;

// The plain loop across the lanes, for processors without the vector forms.
[[maybe_unused]] void project_portable(float* y, const float* const* w, const float* const* x, std::size_t d)
{
    for (int i = 0; i < plain_group; ++i)
        y[i] = 0.0f;
    for (std::size_t j = 0; j < d; ++j)
        for (int i = 0; i < plain_group; ++i)
            y[i] = y[i] + w[i][j] * x[i][j];
}

#define SIMD_BODY "projection_sums.h"
#define SIMD_WITH_SSE2
#include "simd_each_set.h"

// The plain level takes SSE2's four lanes to a register where the build has them.
#if defined(FOREST_SSE_LANES)
constexpr projector project_plain = at_sse2::project_group<plain_group>;
#else
constexpr projector project_plain = project_portable;
#endif

#if defined(SIMD_X86)
constexpr projector project_avx2 = at_avx2::project_group<avx2_group>;

// The AVX-512 lanes' width: one register of single values.
constexpr int avx512_width = simd::avx512::lanes;

// The addresses, as project_sets asks for them, of lanes that the engines hold as 32-bit
// offsets from base: j is added to the offset, not to a pointer (projection_sums.h).
struct at_offsets {
    const float* base;
    const std::int32_t* offsets;
    const float* operator()(int lane, std::size_t j) const
    {
        return base + (offsets[lane] + static_cast<std::int32_t>(j));
    }
};
#endif

} // namespace
} // namespace forest
