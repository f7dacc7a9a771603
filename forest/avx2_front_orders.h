// SPDX-License-Identifier: BSD-3-Clause
// The permutations that split a register of eight lanes by a mask, for the AVX2 copy of the
// walk over nonzero weights (projection_nonzero.h). Internal to forest_core.
#pragma once

#include "simd_vectors.h"

#include <array>
#include <cstdint>

namespace forest {
namespace {

#if defined(SIMD_X86)

constexpr int avx2_width = 8;

// For each mask of eight lanes, the lane order that puts the set lanes first, then the
// others, each in lane order: one permutation moves a register's set lanes to its front.
struct front_orders {
    std::array<std::array<std::int32_t, avx2_width>, 256> order;
    constexpr front_orders() : order()
    {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int i = 0; i < avx2_width; ++i)
                if ((m >> i) & 1)
                    order[m][k++] = i;
            for (int i = 0; i < avx2_width; ++i)
                if (!((m >> i) & 1))
                    order[m][k++] = i;
        }
    }
};
constexpr front_orders front_order{};

SIMD_TARGET_AVX2 inline __m256i order_of(int mask)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(front_order.order[mask].data()));
}

#endif

} // namespace
} // namespace forest
