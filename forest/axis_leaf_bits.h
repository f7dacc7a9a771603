// SPDX-License-Identifier: BSD-3-Clause
// The walk by leaf bits, for axis trees of at most 512 leaves whose splits are few beside
// their depth (the shallow trees of boosted models): no path is followed at all. A sample
// starts with every leaf of the tree possible, one bit a leaf in the order of the leaves from
// left to right; every split that sends it right rules out the leaves of that split's left
// subtree. The leaf that remains lowest is the one its path reaches: each leaf left of it
// lies in the left subtree of a split on that path which sent the sample right, and no split
// rules out a leaf it does not lead to. So every split is a comparison and an AND for 16
// samples at once (8 with AVX2), in vector registers, without a load that waits on the one
// before. Internal to forest_core, included by descend_axis_tree.cpp only.
#pragma once

#include "tree_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

// g++ 12's AVX-512 intrinsics start some results from an undefined register, which its
// flow analysis then reports as read uninitialised (in unpacks, shuffles and conversions).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace forest {
namespace {

// The bits of the leaves come in words of 32, one lane a sample. One split of the copy, in
// one word: its threshold, the row it tests, and the leaves of that word a sample keeps when
// the split sends it right (every bit but those of its left subtree). A split whose left
// subtree spans several words is in each of them.
struct leaf_bits_split {
    float threshold;
    std::uint32_t row;
    std::uint32_t kept_going_right;
};

constexpr std::size_t leaf_bits_most_leaves = 512;
constexpr std::size_t leaf_bits_words = leaf_bits_most_leaves / 32;
// The most exits of a copy of a tree's top levels: a sample's exit is one 64-bit word's bit.
constexpr std::size_t leaf_bits_most_exits = 64;
// The rows of a block of samples are held on the stack: 64 KiB for 64 samples.
constexpr std::size_t leaf_bits_widest = 256;
// A copy's splits a level when any tree it can take will do, whatever its shape.
constexpr std::size_t leaf_bits_any_shape = ~std::size_t{0};

#if defined(SIMD_X86)
// The blocks of samples of the two levels: 64 samples, four AVX-512 registers of 16, or
// 32, four AVX2 registers of 8; as many chains of ANDs in flight, and each split's fields
// loaded once for the block.
struct avx512_parts {
    static constexpr int lanes = 64;
};
struct avx2_parts {
    static constexpr int lanes = 32;
};
#endif

// The rows that a walk by leaf bits reads from each block of samples, by their numbers, and
// the blocks of 16 (and of 8) features that hold them: a tree's own, or those of all the
// trees that take a block of samples one after the other.
class leaf_bits_rows {
public:
    // The bytes of fill()'s `room` for the rows marked in tested[0 ... leaf_bits_widest - 1].
    static std::size_t room(const bool* tested, std::size_t& blocks16)
    {
        std::size_t rows = 0, blocks8 = 0;
        blocks16 = 0;
        for (std::size_t r = 0; r < leaf_bits_widest; ++r) {
            rows += tested[r];
            blocks16 += tested[r] && (r % 16 == 0 || !held_before(tested, r, 16));
            blocks8 += tested[r] && (r % 8 == 0 || !held_before(tested, r, 8));
        }
        return rows + blocks16 + blocks8;
    }

    void fill(const bool* tested, std::uint8_t* storage)
    {
        std::size_t blocks16 = 0;
        leaf_bits_rows::room(tested, blocks16);
        rows_ = blocks16_ = blocks8_ = 0;
        for (std::size_t r = 0; r < leaf_bits_widest; ++r)
            rows_ += tested[r];
        row_ = storage;
        block16_ = row_ + rows_;
        block8_ = block16_ + blocks16;
        std::size_t at = 0;
        for (std::size_t r = 0; r < leaf_bits_widest; ++r) {
            if (!tested[r])
                continue;
            if (r % 16 == 0 || !held_before(tested, r, 16))
                block16_[blocks16_++] = static_cast<std::uint8_t>(r / 16);
            if (r % 8 == 0 || !held_before(tested, r, 8))
                block8_[blocks8_++] = static_cast<std::uint8_t>(r / 8);
            row_[at++] = static_cast<std::uint8_t>(r);
        }
    }

    std::size_t count() const { return rows_; }
    std::uint8_t row(std::size_t r) const { return row_[r]; }

#if defined(SIMD_X86)
    // The tested rows of a block of `lanes` samples one value at a time, `lanes` floats a row
    // at place row * lanes of `values`: for trees that test few rows of many features, whose
    // blocks of features would be turned mostly for rows no split tests.
    void rows_one_by_one(float* values, const float* data, std::size_t d, int count, int lanes) const
    {
        for (std::size_t r = 0; r < rows_; ++r) {
            float* to = values + std::size_t{row_[r]} * static_cast<std::size_t>(lanes);
            const float* from = data + row_[r];
            for (int i = 0; i < lanes; ++i)
                to[i] = from[static_cast<std::size_t>(i < count ? i : count - 1) * d];
        }
    }

    // The lanes' values of each row the splits test, `lanes` floats a row at place
    // row * lanes of `values`: read as a block of samples by vector loads and turned in
    // registers, a block of 16 features (8 with AVX2) at a time, those blocks only that hold
    // a tested row. A gather of the rows, whose elements are each loaded alone, took longer
    // for trees that test more than a few rows. Lanes past the last sample read the last
    // sample again; features past the last row are not read. Turning a block of 16 features
    // costs about as much as copying 3 rows one by one (8 features with AVX2, 2.5 rows).
    SIMD_TARGET_AVX512 void turn(avx512_parts, float* values, const float* data, std::size_t d, int count) const
    {
        if (rows_ < 3 * blocks16_) {
            rows_one_by_one(values, data, d, count, avx512_parts::lanes);
            return;
        }
        for (int h = 0; h < 4; ++h)
            if (count == avx512_parts::lanes)
                rows_avx512<true>(values, data, d, count, h);
            else
                rows_avx512<false>(values, data, d, count, h);
    }

    // Samples 16h ... 16h + 15 of a block of 64 from `data`, of which `count` are there.
    template <bool full>
    SIMD_TARGET_AVX512 void rows_avx512(float* values, const float* data, std::size_t d, int count, int h) const
    {
        for (std::size_t w = 0; w < blocks16_; ++w) {
            const std::size_t first_row = block16_[w] * std::size_t{16};
            const __mmask16 present = d - first_row >= 16 ? 0xffff : static_cast<__mmask16>((1u << (d - first_row)) - 1);
            __m512 r[16];
            for (int i = 0; i < 16; ++i)
                r[i] = _mm512_maskz_loadu_ps(present, data + static_cast<std::size_t>(full || 16 * h + i < count ? 16 * h + i : count - 1) * d + first_row);
            __m512 t[16];
            for (int i = 0; i < 8; ++i) {
                t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
            }
            // u[4g + j]: in its 128-bit part L, feature 4L + j of samples 4g ... 4g + 3.
            __m512 u[16];
            for (int g = 0; g < 4; ++g) {
                const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
                const __m512d c = _mm512_castps_pd(t[4 * g + 2]), e = _mm512_castps_pd(t[4 * g + 3]);
                u[4 * g] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
                u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
                u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, e));
                u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, e));
            }
            for (int j = 0; j < 4; ++j) {
                const __m512 v0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x44);
                const __m512 v1 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xee);
                const __m512 v2 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x44);
                const __m512 v3 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xee);
                constexpr std::size_t lanes = avx512_parts::lanes;
                float* to = values + (first_row + static_cast<std::size_t>(j)) * lanes + 16 * h;
                _mm512_storeu_ps(to, _mm512_shuffle_f32x4(v0, v2, 0x88));
                _mm512_storeu_ps(to + 4 * lanes, _mm512_shuffle_f32x4(v0, v2, 0xdd));
                _mm512_storeu_ps(to + 8 * lanes, _mm512_shuffle_f32x4(v1, v3, 0x88));
                _mm512_storeu_ps(to + 12 * lanes, _mm512_shuffle_f32x4(v1, v3, 0xdd));
            }
        }
    }

    SIMD_TARGET_AVX2 void turn(avx2_parts, float* values, const float* data, std::size_t d, int count) const
    {
        if (2 * rows_ < 5 * blocks8_) {
            rows_one_by_one(values, data, d, count, avx2_parts::lanes);
            return;
        }
        for (int h = 0; h < 4; ++h)
            if (count == avx2_parts::lanes)
                rows_avx2<true>(values, data, d, count, h);
            else
                rows_avx2<false>(values, data, d, count, h);
    }

    // Samples 8h ... 8h + 7 of a block of 32 from `data`, of which `count` are there.
    template <bool full>
    SIMD_TARGET_AVX2 void rows_avx2(float* values, const float* data, std::size_t d, int count, int h) const
    {
        for (std::size_t w = 0; w < blocks8_; ++w) {
            const std::size_t first_row = block8_[w] * std::size_t{8};
            const std::size_t present = d - first_row >= 8 ? 8 : d - first_row;
            const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(present)),
                                                    _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            __m256 r[8];
            // A masked load only where the block passes the last row: a plain one is cheaper.
            for (int i = 0; i < 8; ++i) {
                const float* from = data + static_cast<std::size_t>(full || 8 * h + i < count ? 8 * h + i : count - 1) * d + first_row;
                r[i] = present == 8 ? _mm256_loadu_ps(from) : _mm256_maskload_ps(from, mask);
            }
            __m256 t[8];
            for (int i = 0; i < 4; ++i) {
                t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
            }
            // u[4g + j]: in its 128-bit part L, feature 4L + j of samples 4g ... 4g + 3.
            __m256 u[8];
            for (int g = 0; g < 2; ++g) {
                const __m256d a = _mm256_castps_pd(t[4 * g]), b = _mm256_castps_pd(t[4 * g + 1]);
                const __m256d c = _mm256_castps_pd(t[4 * g + 2]), e = _mm256_castps_pd(t[4 * g + 3]);
                u[4 * g] = _mm256_castpd_ps(_mm256_unpacklo_pd(a, c));
                u[4 * g + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(a, c));
                u[4 * g + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(b, e));
                u[4 * g + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(b, e));
            }
            for (int j = 0; j < 4; ++j) {
                float* to = values + (first_row + static_cast<std::size_t>(j)) * 32 + 8 * h;
                _mm256_storeu_ps(to, _mm256_permute2f128_ps(u[j], u[4 + j], 0x20));
                _mm256_storeu_ps(to + 4 * 32, _mm256_permute2f128_ps(u[j], u[4 + j], 0x31));
            }
        }
    }

#endif

private:
    // Whether a row before r in its block of `width` features is tested.
    static bool held_before(const bool* tested, std::size_t r, std::size_t width)
    {
        for (std::size_t q = r - r % width; q < r; ++q)
            if (tested[q])
                return true;
        return false;
    }

    std::uint8_t* row_ = nullptr;
    std::uint8_t* block16_ = nullptr;
    std::uint8_t* block8_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t blocks16_ = 0;
    std::size_t blocks8_ = 0;
};

// The copy of a tree for the walk by leaf bits: its splits word by word, and the number of
// each leaf by its bit. A node that two paths reach (a guard that sends NaN the other way
// shares its subtree with the split it guards) is taken once for each path, as the tree that
// the paths spell out has it.
class leaf_bits_copy {
public:
    // The copy of the tree when every path from its root reaches a leaf over nodes whose fields
    // pass their range tests, the paths spell out a tree of at most 512 leaves whose entries
    // (its splits in their words) are at most `per_level` times its depth and whose tested
    // rows lie in no more blocks of 16 features than its depth (unless per_level is
    // leaf_bits_any_shape), and the copy takes
    // at most 16 bytes a record of the tree; an empty copy (false from usable()) otherwise,
    // which says nothing against the tree: the other walks take it. A path round a cycle
    // spells out splits without end, so the tree fails at the 512th split.
    leaf_bits_copy(const float* nodes, const detail::limits& l, std::size_t per_level, bool own_rows = true)
    {
        spelt_tree t;
        if (!spell(nodes, l, ~std::size_t{0}, t))
            return;
        build(t, l, per_level, own_rows, nullptr, 0);
    }

    // The copy of the top levels of a tree, for a walk that goes on from where they end: the
    // most levels (up to 16) whose paths from the root end, at a leaf within them or at a node
    // of the first level below them, at no more than leaf_bits_most_exits nodes, those
    // nodes taking the place of the leaves, one of them a split: a sample's "leaf" k is exit k
    // of the levels (exit()). The copy is made in the first bytes of the `capacity` bytes of
    // `storage`, leaving `per_exit` bytes an exit at their end for the caller, with fewer levels
    // when the most do not fit; an empty copy (false from usable()) when they are fewer than
    // `least_levels`.
    leaf_bits_copy(const float* nodes, const detail::limits& l, std::size_t least_levels, unsigned char* storage,
                   std::size_t capacity, std::size_t per_exit)
    {
        spelt_tree t;
        std::size_t levels = 0;
        for (std::size_t depth = 1; depth <= top_deepest; ++depth) {
            // Levels past which no path goes on are the walk by leaf bits whole.
            if (!spell(nodes, l, depth, t) || t.leaf_count > leaf_bits_most_exits || t.splits_below == 0)
                break;
            levels = depth;
        }
        for (; levels >= std::max<std::size_t>(least_levels, 1); --levels) {
            spell(nodes, l, levels, t);
            build(t, l, leaf_bits_any_shape, false, storage, capacity, per_exit * t.leaf_count);
            if (usable()) {
                std::memcpy(exits_, t.exits, t.leaf_count * sizeof(std::uint32_t));
                top_levels_ = levels;
                return;
            }
        }
    }

    // Exit k of a copy of top levels: the sides of its path from the root, left 0 and right 1,
    // the first in bit 0, its length in bits 16 and up, and bit 31 set when it is a leaf.
    std::uint32_t exit(std::size_t k) const { return exits_[k]; }
    std::size_t exit_count() const { return top_levels_ > 0 ? leaf_count_ : 0; }
    std::size_t top_levels() const { return top_levels_; }

private:
    // The tree as its paths spell it out, depth first, left subtree first: the leaves get
    // their bits in that order.
    struct spelt {
        float threshold;
        int row;
        std::uint16_t first_leaf;       // the leaves of its left subtree: first_leaf ...
        std::uint16_t first_leaf_right; // ... first_leaf_right - 1
    };
    static constexpr std::size_t most_splits = leaf_bits_most_leaves - 1;
    static constexpr std::size_t top_deepest = 16;
    struct spelt_tree {
        spelt splits[most_splits];
        std::uint32_t leaf_numbers[leaf_bits_most_leaves];
        std::uint32_t exits[leaf_bits_most_exits]; // the paths of the first leaves, as exit() gives them
        std::size_t split_count = 0, leaf_count = 0, deepest = 0;
        std::size_t splits_below = 0; // leaves that are splits where the paths were cut
    };

    // The splits and leaves of the paths from the root, each path cut after `stop_depth`
    // splits, the node there taken as a leaf; false when a split fails its range tests or the
    // paths spell out more than 512 leaves.
    static bool spell(const float* nodes, const detail::limits& l, std::size_t stop_depth, spelt_tree& t)
    {
        using namespace axis_node;
        if (l.node_count == 0 || nodes[leaf_flag] == 1.0f || static_cast<std::size_t>(l.dimension) > leaf_bits_widest)
            return false;
        struct open_split {
            std::size_t split;
            std::size_t right; // the position of its right child
            bool left_done;
        };
        open_split path[most_splits];
        std::size_t split_count = 0, leaf_count = 0, depth = 0, deepest = 0, p = 0;
        t.splits_below = 0;
        for (;;) {
            const float* node = nodes + p * length;
            const bool leaf = node[leaf_flag] == 1.0f;
            if (!leaf && depth < stop_depth) {
                int row;
                std::size_t left, right;
                if (split_count == most_splits || !detail::feature_row(node[feature_index], l, row) ||
                    !detail::child_position(node[left_child], l, left) ||
                    !detail::child_position(node[right_child], l, right))
                    return false;
                t.splits[split_count] = {node[threshold], row, static_cast<std::uint16_t>(leaf_count), 0};
                path[depth++] = {split_count++, right, false};
                deepest = depth > deepest ? depth : deepest;
                p = left;
                continue;
            }
            if (leaf_count == leaf_bits_most_leaves)
                return false;
            t.splits_below += !leaf;
            if (leaf_count < leaf_bits_most_exits && depth <= top_deepest) {
                std::uint32_t sides = 0;
                for (std::size_t i = 0; i < depth; ++i)
                    sides |= static_cast<std::uint32_t>(path[i].left_done) << i;
                t.exits[leaf_count] = sides | static_cast<std::uint32_t>(depth) << 16 |
                                      static_cast<std::uint32_t>(leaf) << 31;
            }
            t.leaf_numbers[leaf_count++] = static_cast<std::uint32_t>(p + 1);
            // On to the right side of the deepest split whose left side this leaf ends.
            while (depth > 0 && path[depth - 1].left_done)
                --depth;
            if (depth == 0)
                break;
            open_split& s = path[depth - 1];
            s.left_done = true;
            t.splits[s.split].first_leaf_right = static_cast<std::uint16_t>(leaf_count);
            p = s.right;
        }
        t.split_count = split_count;
        t.leaf_count = leaf_count;
        t.deepest = deepest;
        return true;
    }

    // The copy of a spelt tree in a room of its own of at most 16 bytes a record of the tree
    // when storage is null; else a copy of top levels, whose exits need no numbers, in
    // `capacity` bytes of `storage` less `reserved`.
    void build(const spelt_tree& t, const detail::limits& l, std::size_t per_level, bool own_rows,
               unsigned char* storage, std::size_t capacity, std::size_t reserved = 0)
    {
        const spelt* const splits = t.splits;
        const std::uint32_t* const leaf_numbers = t.leaf_numbers;
        const std::size_t split_count = t.split_count, leaf_count = t.leaf_count, deepest = t.deepest;
        // Word by word, each word's splits by the rows they test.
        const std::size_t words = (leaf_count + 31) / 32;
        std::size_t entries = 0;
        for (std::size_t i = 0; i < split_count; ++i)
            entries += (splits[i].first_leaf_right - 1u) / 32 - splits[i].first_leaf / 32 + 1;
        if ((entries + deepest - 1) / deepest > per_level) // entries > per_level * deepest
            return;
        // The rows tested, in order, and the blocks of 16 and of 8 features that hold them.
        bool tested[leaf_bits_widest] = {};
        for (std::size_t i = 0; i < split_count; ++i)
            tested[splits[i].row] = true;
        std::size_t blocks16 = 0;
        const std::size_t row_bytes = leaf_bits_rows::room(tested, blocks16);
        // The walk reads a block's tested rows from every sample, the paths the lines of a few:
        // over many features of which a tree tests a scattered few, the walk reads more lines
        // (unless the rows are turned once for many trees).
        if (per_level != leaf_bits_any_shape && own_rows && blocks16 > deepest)
            return;
        const std::size_t numbered = storage == nullptr ? leaf_count : 0;
        const std::size_t bytes = entries * sizeof(leaf_bits_split) + numbered * sizeof(std::uint32_t) +
                                  words * sizeof(std::uint16_t) + row_bytes;
        unsigned char* room = storage;
        if (storage == nullptr) {
            if (bytes > 16 * l.node_count)
                return;
            room_.reset(new (std::nothrow) unsigned char[bytes]);
            room = room_.get();
        } else if (bytes + reserved > capacity) {
            return;
        }
        if (!room)
            return;
        split_ = reinterpret_cast<leaf_bits_split*>(room);
        leaf_ = reinterpret_cast<std::uint32_t*>(split_ + entries);
        word_end_ = reinterpret_cast<std::uint16_t*>(leaf_ + numbered);
        rows_.fill(tested, reinterpret_cast<std::uint8_t*>(word_end_ + words));
        std::uint16_t by_row[most_splits];
        for (std::size_t i = 0; i < split_count; ++i)
            by_row[i] = static_cast<std::uint16_t>(i);
        std::stable_sort(by_row, by_row + split_count,
                         [&](std::uint16_t a, std::uint16_t b) { return splits[a].row < splits[b].row; });
        std::size_t at = 0;
        for (std::size_t w = 0; w < words; ++w) {
            for (std::size_t k = 0; k < split_count; ++k) {
                const std::size_t i = by_row[k];
                const std::size_t from = splits[i].first_leaf, to = splits[i].first_leaf_right;
                if (to <= 32 * w || from >= 32 * (w + 1))
                    continue;
                // The left subtree's leaves within word w: bits from ... to - 1 of it.
                const std::size_t low = from > 32 * w ? from - 32 * w : 0;
                const std::size_t high = to < 32 * (w + 1) ? to - 32 * w : 32;
                const std::uint64_t left_leaves = ((std::uint64_t{1} << high) - 1) & ~((std::uint64_t{1} << low) - 1);
                split_[at++] = {splits[i].threshold, static_cast<std::uint32_t>(splits[i].row),
                                ~static_cast<std::uint32_t>(left_leaves)};
            }
            word_end_[w] = static_cast<std::uint16_t>(at);
        }
        std::memcpy(leaf_, leaf_numbers, numbered * sizeof(std::uint32_t));
        words_ = words;
        entries_ = entries;
        leaf_count_ = leaf_count;
    }

public:
    bool usable() const { return split_ != nullptr; }

    std::size_t entries() const { return entries_; }
    // The rows the tree tests.
    const leaf_bits_rows& rows() const { return rows_; }

    // out[s] <- leaf of sample s of data (d values a sample), for s < n, at level avx2 or
    // avx512.
    void walk(simd::level level, std::uint32_t* out, const float* data, std::size_t d, int n) const
    {
#if defined(SIMD_X86)
        if (level == simd::level::avx512)
            walk_blocks<avx512_parts>(out, data, d, n);
        else
            walk_blocks<avx2_parts>(out, data, d, n);
#else
        (void)level, (void)out, (void)data, (void)d, (void)n;
#endif
    }

    // The leaves of `count` samples of a block whose tested rows are in place in `values`
    // (leaf_bits_rows::turn), at avx2 or avx512, each a block of that level's lanes.
    template <class Parts>
    void walk_turned(Parts, std::uint32_t* out, const float* values, int count) const
    {
#if defined(SIMD_X86)
        alignas(64) std::uint32_t bits[leaf_bits_words * Parts::lanes];
        for (std::size_t w = 0; w < words_; ++w)
            rule_out(Parts{}, values, split_ + (w > 0 ? word_end_[w - 1] : 0), split_ + word_end_[w],
                     bits + w * Parts::lanes);
        write_leaves(Parts{}, out, bits, count);
#else
        (void)out, (void)values, (void)count;
#endif
    }

private:
#if defined(SIMD_X86)
    // The leaf of each lane: the lowest bit left in the first word with one, which the walk
    // always leaves (the leaf of the lane's path; every word before it holds leaves left of
    // that one). The lowest bit's place is the exponent of the bit converted to a float.
    // Without a branch on the word, which the leaves of a block would mispredict.
    SIMD_TARGET_AVX512 void write_leaves(avx512_parts, std::uint32_t* out, const std::uint32_t* bits, int count) const
    {
        constexpr int lanes = avx512_parts::lanes;
        for (int h = 0; h < lanes / 16; ++h) {
            __m512i leaf = _mm512_setzero_si512();
            for (std::size_t w = words_; w-- > 0;) {
                const __m512i word = _mm512_loadu_si512(bits + w * static_cast<std::size_t>(lanes) + 16 * h);
                const __m512i lowest = _mm512_and_si512(word, _mm512_sub_epi32(_mm512_setzero_si512(), word));
                const __m512i exponent = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(lowest)), 23),
                                                          _mm512_set1_epi32(0xff));
                leaf = _mm512_mask_add_epi32(leaf, _mm512_test_epi32_mask(word, word), exponent,
                                             _mm512_set1_epi32(static_cast<int>(32 * w) - 127));
            }
            const int here = count - 16 * h;
            if (here <= 0)
                break;
            const __mmask16 written = here >= 16 ? 0xffff : static_cast<__mmask16>((1u << here) - 1);
            // The exits of top levels are the bits' places themselves.
            _mm512_mask_storeu_epi32(out + 16 * h, written,
                                     top_levels_ > 0 ? leaf
                                                     : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), written, leaf,
                                                                                   leaf_, 4));
        }
    }

    SIMD_TARGET_AVX2 void write_leaves(avx2_parts, std::uint32_t* out, const std::uint32_t* bits, int count) const
    {
        constexpr int lanes = avx2_parts::lanes;
        for (int h = 0; h < lanes / 8; ++h) {
            __m256i leaf = _mm256_setzero_si256();
            for (std::size_t w = words_; w-- > 0;) {
                const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + w * static_cast<std::size_t>(lanes) + 8 * h));
                const __m256i lowest = _mm256_and_si256(word, _mm256_sub_epi32(_mm256_setzero_si256(), word));
                const __m256i exponent = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(lowest)), 23),
                                                          _mm256_set1_epi32(0xff));
                const __m256i place = _mm256_add_epi32(exponent, _mm256_set1_epi32(static_cast<int>(32 * w) - 127));
                leaf = _mm256_blendv_epi8(place, leaf, _mm256_cmpeq_epi32(word, _mm256_setzero_si256()));
            }
            const int here = count - 8 * h < 8 ? count - 8 * h : 8;
            if (top_levels_ > 0 && here == 8) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * h), leaf);
                continue;
            }
            alignas(32) std::uint32_t place[8];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(place), leaf);
            for (int i = 0; i < here; ++i)
                out[8 * h + i] = top_levels_ > 0 ? place[i] : leaf_[place[i]];
        }
    }

    // A split's words for a block of samples: each lane's word of leaves, `lanes` words from
    // `bits`, ANDed with the kept leaves of every split from `split` to `end` that sends the
    // lane right (where threshold > x does not hold, NaN on either side included).
    SIMD_TARGET_AVX512 void rule_out(avx512_parts, const float* values, const leaf_bits_split* split,
                                     const leaf_bits_split* end, std::uint32_t* bits) const
    {
        __m512i b0 = _mm512_set1_epi32(-1), b1 = b0, b2 = b0, b3 = b0;
        for (; split != end; ++split) {
            const float* x = values + std::size_t{split->row} * avx512_parts::lanes;
            const __m512 t = _mm512_set1_ps(split->threshold);
            const __m512i kept = _mm512_set1_epi32(static_cast<int>(split->kept_going_right));
            b0 = _mm512_mask_and_epi32(b0, _mm512_cmp_ps_mask(t, _mm512_loadu_ps(x), _CMP_NGT_UQ), b0, kept);
            b1 = _mm512_mask_and_epi32(b1, _mm512_cmp_ps_mask(t, _mm512_loadu_ps(x + 16), _CMP_NGT_UQ), b1, kept);
            b2 = _mm512_mask_and_epi32(b2, _mm512_cmp_ps_mask(t, _mm512_loadu_ps(x + 32), _CMP_NGT_UQ), b2, kept);
            b3 = _mm512_mask_and_epi32(b3, _mm512_cmp_ps_mask(t, _mm512_loadu_ps(x + 48), _CMP_NGT_UQ), b3, kept);
        }
        _mm512_storeu_si512(bits, b0);
        _mm512_storeu_si512(bits + 16, b1);
        _mm512_storeu_si512(bits + 32, b2);
        _mm512_storeu_si512(bits + 48, b3);
    }

    SIMD_TARGET_AVX2 void rule_out(avx2_parts, const float* values, const leaf_bits_split* split,
                                   const leaf_bits_split* end, std::uint32_t* bits) const
    {
        __m256 b0 = _mm256_castsi256_ps(_mm256_set1_epi32(-1)), b1 = b0, b2 = b0, b3 = b0;
        for (; split != end; ++split) {
            const float* x = values + std::size_t{split->row} * avx2_parts::lanes;
            const __m256 t = _mm256_set1_ps(split->threshold);
            const __m256 kept = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(split->kept_going_right)));
            // A lane keeps every leaf where threshold > x, the split's kept leaves elsewhere.
            b0 = _mm256_and_ps(b0, _mm256_or_ps(_mm256_cmp_ps(t, _mm256_loadu_ps(x), _CMP_GT_OQ), kept));
            b1 = _mm256_and_ps(b1, _mm256_or_ps(_mm256_cmp_ps(t, _mm256_loadu_ps(x + 8), _CMP_GT_OQ), kept));
            b2 = _mm256_and_ps(b2, _mm256_or_ps(_mm256_cmp_ps(t, _mm256_loadu_ps(x + 16), _CMP_GT_OQ), kept));
            b3 = _mm256_and_ps(b3, _mm256_or_ps(_mm256_cmp_ps(t, _mm256_loadu_ps(x + 24), _CMP_GT_OQ), kept));
        }
        _mm256_storeu_ps(reinterpret_cast<float*>(bits), b0);
        _mm256_storeu_ps(reinterpret_cast<float*>(bits + 8), b1);
        _mm256_storeu_ps(reinterpret_cast<float*>(bits + 16), b2);
        _mm256_storeu_ps(reinterpret_cast<float*>(bits + 24), b3);
    }

    // The samples block after block: their tested rows turned into place, every word's
    // splits ruled out, the leaves written. The parts of a level are functions of their own,
    // compiled for it.
    template <class Parts>
    void walk_blocks(std::uint32_t* out, const float* data, std::size_t d, int n) const
    {
        constexpr int lanes = Parts::lanes;
        alignas(64) float values[leaf_bits_widest * lanes];
        for (int first = 0; first < n; first += lanes) {
            const int count = n - first < lanes ? n - first : lanes;
            rows_.turn(Parts{}, values, data + static_cast<std::size_t>(first) * d, d, count);
            walk_turned(Parts{}, out + first, values, count);
        }
    }
#endif

    std::unique_ptr<unsigned char[]> room_;
    leaf_bits_split* split_ = nullptr;
    std::uint32_t* leaf_ = nullptr;
    std::uint16_t* word_end_ = nullptr; // a word's splits end where the next word's begin
    std::size_t words_ = 0;
    std::size_t entries_ = 0;
    std::size_t leaf_count_ = 0;
    std::size_t top_levels_ = 0;
    std::uint32_t exits_[leaf_bits_most_exits] = {};
    leaf_bits_rows rows_;
};

} // namespace
} // namespace forest

#pragma GCC diagnostic pop
