// SPDX-License-Identifier: BSD-3-Clause
// The walk by nodes of the projection descent at AVX2: a block of samples goes down the
// working copy of the tree (projection_by_nodes.h) together, as at AVX-512, but the block's
// values are first turned feature-major, so that a register's eight lanes are eight samples
// of one node and each lane forms its own projection with a broadcast weight: no transposes
// and no gathers. The turned columns stay grouped by node: each split partitions its columns,
// in sample order, into its children's. On a cycle the caller walks every sample again with
// the defining walk (plain_walks.h). Internal to forest_core, included by
// descend_projection_tree.cpp only.
#pragma once

#include "projection_by_nodes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace forest {
namespace {

#if defined(SIMD_X86)

constexpr int avx2_width = 8;

// For each mask of eight lanes, the lane order that puts the set lanes first, then the
// others, each in lane order: one permutation moves a register's left samples to its front.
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

// The columns of a block: row j (stride values apart) holds feature j of the block's
// samples, row d their sample numbers (as bits), and the rows' padding of a register lets
// the last register of any run of columns be loaded whole.
inline std::size_t turned_stride(int block) { return static_cast<std::size_t>(block) + avx2_width; }

// Values of a walk by nodes at AVX2 for a block: the turned rows, the numbers row and four
// spare rows of room for a split's right columns.
inline std::size_t turned_floats(std::size_t d, int block) { return (d + 5) * turned_stride(block); }

// Samples a block holds: the turned copy and its lists of a block stay within the three
// 4-byte lists a sample of the AVX-512 walk for its largest block (the bound that walk
// states per thread), in whole registers. Wide samples give small blocks, which the walk
// takes only while they hold enough samples a node (avx2_by_nodes_least_block).
inline int avx2_block(std::size_t d)
{
    const std::size_t bound = 3 * sizeof(std::int32_t) * 8192;
    const std::size_t per_sample = sizeof(float) * (d + 5) + 2;
    std::size_t fit = bound / per_sample;
    fit = std::min<std::size_t>(fit, 8192);
    fit -= fit % avx2_width;
    // The padding of every row comes out of the bound too.
    while (fit > 0 && turned_floats(d, static_cast<int>(fit)) * sizeof(float) + 9 * (fit / avx2_width + 1) > bound)
        fit -= avx2_width;
    return static_cast<int>(fit);
}
constexpr int avx2_by_nodes_least_block = 128;

// The walk by nodes moves every value of a sample at every split, the packed lanes turn
// each sample's products, and below eight values a lane loads them masked: on a processor
// that does 256-bit operations in two halves (AMD Zen 1), complete trees of depth 10 over
// 100,000 samples took the walk by nodes 0.15, 0.26 and 0.61 s against the lanes' 0.72,
// 1.30 and 1.46 s at D = 2, 4 and 6, but 0.51, 1.00 and 1.96 s against 0.36, 0.48 and
// 0.73 s at D = 8, 16 and 32 (bench_forest): it is taken up to this D.
constexpr std::size_t avx2_by_nodes_widest = 7;

// The lanes' projections of `groups` registers of columns from `at` in the turned rows:
// y = 0, then y = y + w[j] * x[j] for j ascending, each product and sum rounded to single.
template <int groups>
SIMD_TARGET_AVX2 inline void project_columns(__m256* y, const float* weights, const float* at,
                                             std::size_t stride, std::size_t d)
{
    for (int g = 0; g < groups; ++g)
        y[g] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < d; ++j) {
        const __m256 w = _mm256_broadcast_ss(weights + j);
        const float* row = at + j * stride;
        for (int g = 0; g < groups; ++g)
            y[g] = _mm256_add_ps(y[g], _mm256_mul_ps(w, _mm256_loadu_ps(row + g * avx2_width)));
    }
}

// The lanes that go left, threshold > y (ordered: NaN on either side goes right), of
// `groups` registers of which only the first `present` lanes hold samples: a mask a
// register into lefts_of; returns their count.
template <int groups>
SIMD_TARGET_AVX2 inline int left_lanes(std::uint8_t* lefts_of, const __m256* y, __m256 threshold, int present)
{
    int lefts = 0;
    for (int g = 0; g < groups; ++g) {
        const int here = std::min(avx2_width, present - g * avx2_width);
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(threshold, y[g], _CMP_GT_OQ)) & ((1 << here) - 1);
        lefts_of[g] = static_cast<std::uint8_t>(mask);
        lefts += __builtin_popcount(static_cast<unsigned>(mask));
    }
    return lefts;
}

// rows[j * stride + s] <- data[s * d + j], for the block's `count` samples: eight samples
// by eight features a turn of registers, the rest one value at a time.
SIMD_TARGET_AVX2 inline void turn_block(float* rows, std::size_t stride, const float* data, int count, std::size_t d)
{
    const std::size_t whole_d = d - d % avx2_width;
    int s = 0;
    for (; s + avx2_width <= count; s += avx2_width) {
        const float* x = data + static_cast<std::size_t>(s) * d;
        for (std::size_t j = 0; j < whole_d; j += avx2_width) {
            __m256 r[avx2_width];
            for (int i = 0; i < avx2_width; ++i)
                r[i] = _mm256_loadu_ps(x + static_cast<std::size_t>(i) * d + j);
            const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
            const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
            const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
            const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
            const __m256 out[avx2_width] = {
                _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
            for (int t = 0; t < avx2_width; ++t)
                _mm256_storeu_ps(rows + (j + static_cast<std::size_t>(t)) * stride + static_cast<std::size_t>(s), out[t]);
        }
        for (int i = 0; i < avx2_width; ++i)
            for (std::size_t j = whole_d; j < d; ++j)
                rows[j * stride + static_cast<std::size_t>(s + i)] = x[static_cast<std::size_t>(i) * d + j];
    }
    for (; s < count; ++s)
        for (std::size_t j = 0; j < d; ++j)
            rows[j * stride + static_cast<std::size_t>(s)] = data[static_cast<std::size_t>(s) * d + j];
}

// The spare rows that hold a row's right columns, and how many rows later they are put
// back.
constexpr std::size_t spare_rows = 4;
constexpr std::size_t spare_delay = 3;

// Stores the first `k` lanes of v at `to`, nothing past them.
SIMD_TARGET_AVX2 inline void store_first(float* to, __m256 v, int k)
{
    alignas(32) float lanes[avx2_width];
    _mm256_store_ps(lanes, v);
    for (int i = 0; i < k; ++i)
        to[i] = lanes[i];
}

SIMD_TARGET_AVX2 inline __m256i order_of(int mask)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(front_order.order[mask].data()));
}

// Where each register's left and right columns go in a split of a node of `count` columns
// in `registers` registers by the lanes lefts_of: place[2i] within the row, place[2i + 1]
// within the spare row. Returns how many registers from the first can store whole
// registers at their places without passing the node's end.
inline int split_places(std::int32_t* place, const std::uint8_t* lefts_of, int registers, int count)
{
    int left_at = 0, right_at = 0, whole = 0;
    for (int i = 0; i < registers; ++i) {
        const int present = std::min(avx2_width, count - i * avx2_width);
        const int lefts = __builtin_popcount(lefts_of[i]);
        place[2 * i] = left_at;
        place[2 * i + 1] = right_at;
        if (left_at + avx2_width <= count)
            whole = i + 1;
        left_at += lefts;
        right_at += present - lefts;
    }
    return whole;
}

// One row of a node split by the lanes lefts_of, at the places above: the left columns
// move forward in place, in order, never past the register just loaded nor past the
// node's end; the right ones go to `spare`, in order. Columns past the node's end are
// loaded with their register and go to the spare row's end, which is not read.
SIMD_TARGET_AVX2 inline void split_row(float* row, float* spare, const std::uint8_t* lefts_of,
                                       const std::int32_t* place, int whole, int registers)
{
    for (int i = 0; i < registers; ++i) {
        const int mask = lefts_of[i];
        const __m256 v = _mm256_loadu_ps(row + i * avx2_width);
        const __m256 to_left = _mm256_permutevar8x32_ps(v, order_of(mask));
        const __m256 to_right = _mm256_permutevar8x32_ps(v, order_of(~mask & 0xff));
        if (i < whole)
            _mm256_storeu_ps(row + place[2 * i], to_left);
        else
            store_first(row + place[2 * i], to_left, __builtin_popcount(static_cast<unsigned>(mask)));
        _mm256_storeu_ps(spare + place[2 * i + 1], to_right);
    }
}

// One row of a node of `count` columns in `registers` registers with only the lanes
// kept_of kept: those move forward in place, in order, never past the register just loaded
// nor past the node's end.
SIMD_TARGET_AVX2 inline void compact_row(float* row, const std::uint8_t* kept_of, int registers, int count)
{
    int kept_at = 0;
    for (int i = 0; i < registers; ++i) {
        const int mask = kept_of[i];
        const __m256 v = _mm256_permutevar8x32_ps(
            _mm256_loadu_ps(row + i * avx2_width),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(front_order.order[mask].data())));
        // Within one register the lanes not kept follow in lane order: those past the
        // node's end stay where they were.
        if (kept_at + avx2_width <= count || registers == 1)
            _mm256_storeu_ps(row + kept_at, v);
        else
            store_first(row + kept_at, v, __builtin_popcount(static_cast<unsigned>(mask)));
        kept_at += __builtin_popcount(static_cast<unsigned>(mask));
    }
}

// Puts a row's right columns back behind its `lefts` left ones, up to the node's end
// `count` and not past it.
SIMD_TARGET_AVX2 inline void copy_right_columns(float* row, const float* spare, int lefts, int count)
{
    const int rights = count - lefts;
    float* to = row + lefts;
    if (rights < avx2_width) {
        for (int i = 0; i < rights; ++i)
            to[i] = spare[i];
        return;
    }
    int i = 0;
    for (; i + avx2_width <= rights; i += avx2_width)
        _mm256_storeu_ps(to + i, _mm256_loadu_ps(spare + i));
    // The last register ends at the node's end, over columns just written the same.
    if (i < rights)
        _mm256_storeu_ps(to + rights - avx2_width, _mm256_loadu_ps(spare + rights - avx2_width));
}

// The walk by nodes of one block of `count` samples from `data`, in the turned copy `rows`
// (turned_floats(d, block) values). A node's lanes go left when threshold > y (ordered: NaN
// goes right); its columns, in every row, are then split in sample order, the left ones
// moved forward in place and the right ones through the spare row behind them.
//
// Returns false, having maybe written some leaves, when a path passes more than K nodes.
// Adds the steps taken to `steps`: each node's count of samples.
SIMD_TARGET_AVX2 bool descend_turned_block(std::uint32_t* out, const float* nodes, const fields& r,
                                           const detail::limits& l, const grouped_node* copy,
                                           const float* data, int count, int block, float* rows,
                                           std::uint8_t* lefts_of, std::int32_t* place, std::size_t& steps)
{
    const std::size_t d = r.d;
    const std::size_t stride = turned_stride(block);
    float* const numbers = rows + d * stride;
    float* const spare = numbers + stride;
    turn_block(rows, stride, data, count, d);
    for (int s = 0; s < count; ++s) {
        const std::int32_t id = s;
        std::memcpy(numbers + s, &id, sizeof id);
    }
    // The padding is loaded, never used: zero, so that nothing reads undefined values.
    for (std::size_t j = 0; j <= d; ++j)
        std::memset(rows + j * stride + count, 0, sizeof(float) * (stride - static_cast<std::size_t>(count)));

    struct pending {
        std::int32_t node;
        int begin;
        int count;
        std::size_t depth;
    };
    std::vector<pending> stack;
    stack.push_back({0, 0, count, 0});
    while (!stack.empty()) {
        pending at = stack.back();
        stack.pop_back();
        for (;;) {
            if (at.node < 0) {
                const std::uint32_t leaf = static_cast<std::uint32_t>(-at.node);
                for (int i = at.begin; i < at.begin + at.count; ++i) {
                    std::int32_t id;
                    std::memcpy(&id, numbers + i, sizeof id);
                    out[id] = leaf;
                }
                break;
            }
            if (at.count == 0)
                break;
            if (at.depth++ > l.node_count)
                return false;
            steps += static_cast<std::size_t>(at.count);
            const grouped_node& g = copy[static_cast<std::size_t>(at.node)];
            if (!g.split) {
                at.node = g.left;
                continue;
            }
            const float* weights = nodes + static_cast<std::size_t>(at.node) * r.length + projection_node::weights;
            const __m256 threshold = _mm256_set1_ps(g.threshold);
            const int registers = (at.count + avx2_width - 1) / avx2_width;
            int lefts = 0;
            const float* base = rows + at.begin;
            int k = 0;
            // Four registers side by side, so that one chain of additions runs while the
            // others' products are formed.
            for (; k + 4 <= registers; k += 4) {
                __m256 y[4];
                project_columns<4>(y, weights, base + k * avx2_width, stride, d);
                lefts += left_lanes<4>(lefts_of + k, y, threshold, at.count - k * avx2_width);
            }
            for (; k < registers; ++k) {
                __m256 y[1];
                project_columns<1>(y, weights, base + k * avx2_width, stride, d);
                lefts += left_lanes<1>(lefts_of + k, y, threshold, at.count - k * avx2_width);
            }
            // A child that is a leaf takes its lanes' leaf at once, and its columns are
            // dropped: the other child's move forward in place, or stay where they are.
            if (g.left < 0 || g.right < 0) {
                const bool kept_left = g.right < 0;
                const std::uint32_t dropped_leaf = static_cast<std::uint32_t>(-(kept_left ? g.right : g.left));
                for (int i = 0; i < registers; ++i) {
                    const int present = std::min(avx2_width, at.count - i * avx2_width);
                    const int kept = kept_left ? lefts_of[i] : ~lefts_of[i] & ((1 << present) - 1);
                    for (unsigned m = ~static_cast<unsigned>(kept) & ((1u << present) - 1); m; m &= m - 1) {
                        std::int32_t id;
                        std::memcpy(&id, numbers + at.begin + i * avx2_width + __builtin_ctz(m), sizeof id);
                        out[id] = dropped_leaf;
                    }
                    lefts_of[i] = static_cast<std::uint8_t>(kept);
                }
                const int kept_count = kept_left ? lefts : at.count - lefts;
                if (kept_left ? g.left < 0 : g.right < 0) {
                    // Both children are leaves.
                    const std::uint32_t leaf = static_cast<std::uint32_t>(-(kept_left ? g.left : g.right));
                    for (int i = 0; i < registers; ++i)
                        for (unsigned m = lefts_of[i]; m; m &= m - 1) {
                            std::int32_t id;
                            std::memcpy(&id, numbers + at.begin + i * avx2_width + __builtin_ctz(m), sizeof id);
                            out[id] = leaf;
                        }
                    break;
                }
                if (kept_count < at.count)
                    for (std::size_t j = 0; j <= d; ++j)
                        compact_row(rows + j * stride + at.begin, lefts_of, registers, at.count);
                at.node = kept_left ? g.left : g.right;
                at.count = kept_count;
                continue;
            }
            // Every row, the numbers with them, split by the same lanes. A node of one
            // register splits each row within it: its left lanes first, then the others in
            // lane order, which leaves the lanes past the node's end where they were.
            if (registers == 1) {
                const __m256i order =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(front_order.order[lefts_of[0]].data()));
                float* row = rows + at.begin;
                for (std::size_t j = 0; j <= d; ++j, row += stride)
                    _mm256_storeu_ps(row, _mm256_permutevar8x32_ps(_mm256_loadu_ps(row), order));
            } else {
                const int whole = split_places(place, lefts_of, registers, at.count);
                // The right columns of a row wait in one of the spare rows until `delay`
                // rows later, when their stores have left the core's store queue: read back
                // at once, they would wait for it.
                for (std::size_t j = 0; j <= d + spare_delay; ++j) {
                    if (j >= spare_delay) {
                        const std::size_t back = j - spare_delay;
                        copy_right_columns(rows + back * stride + at.begin, spare + (back % spare_rows) * stride,
                                           lefts, at.count);
                    }
                    if (j <= d)
                        split_row(rows + j * stride + at.begin, spare + (j % spare_rows) * stride, lefts_of,
                                  place, whole, registers);
                }
            }
            stack.push_back({g.right, at.begin + lefts, at.count - lefts, at.depth});
            at.node = g.left;
            at.count = lefts;
        }
    }
    return true;
}

// The walk by nodes at AVX2 over blocks of the samples, block after block, in `rows`
// (turned_floats(d, block) values) and `lefts_of` (a byte a register of a block). False on a
// cycle, as above.
bool descend_turned_blocks(std::uint32_t* out, const float* nodes, const fields& r, const detail::limits& l,
                           const grouped_node* copy, const float* data, int n, int block, float* rows,
                           std::uint8_t* lefts_of, std::int32_t* place, std::size_t& steps)
{
    for (int first = 0; first < n; first += block) {
        const int count = std::min(block, n - first);
        if (!descend_turned_block(out + first, nodes, r, l, copy, data + static_cast<std::size_t>(first) * r.d,
                                  count, block, rows, lefts_of, place, steps))
            return false;
    }
    return true;
}

#endif

} // namespace
} // namespace forest
