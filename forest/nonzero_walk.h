// SPDX-License-Identifier: BSD-3-Clause
// The walk over nonzero weights of one block (projection_nonzero.h), compiled there once
// for the build's baseline and once for AVX2 (FOREST_NONZERO_AVX2), each inside a namespace
// of its own; no include guard, on purpose. The AVX2 copy also finds a node's nonzero
// weights and splits its groups of samples with vectors.

// The positions j in [from, to) of the nonzero weights w[j] (NaN counts as nonzero), in
// ascending order, into at; returns their count.
inline int nonzero_positions(std::int32_t* at, const float* w, std::size_t from, std::size_t to)
{
    int k = 0;
    std::size_t j = from;
#if FOREST_NONZERO_AVX2
    // Eight weights a register: the positions of the nonzero ones first, in order.
    for (; j + avx2_width <= to; j += avx2_width) {
        const __m256 zero = _mm256_cmp_ps(_mm256_loadu_ps(w + j), _mm256_setzero_ps(), _CMP_EQ_OQ);
        const int nonzero = ~_mm256_movemask_ps(zero) & 0xff;
        const __m256i positions = _mm256_add_epi32(order_of(nonzero), _mm256_set1_epi32(static_cast<int>(j)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + k), positions);
        k += __builtin_popcount(static_cast<unsigned>(nonzero));
    }
#endif
    for (; j < to; ++j) {
        at[k] = static_cast<std::int32_t>(j);
        k += w[j] != 0.0f;
    }
    return k;
}

#if FOREST_NONZERO_AVX2
// The sums of `groups` groups of samples over the weights w[from ... to-1], all of them,
// from `rows` (the groups' values): sum[g] <- sum[g] + w[j] * rows[g][j] in ascending j, each
// product and sum rounded to single, the sums starting at 0 (`first`) or at those in
// `sums`, and ending there. Four values of each row are placed by 128-bit loads, four rows'
// halves to a register, multiplied by the four weights in both halves and turned within
// the 128-bit halves, so that register e holds product j + e of every sample of the group,
// in the same order (x w is w x). The groups' chains of additions run side by side: one
// chain alone waits on the latency of its additions.
// Adds to the sums the products of the block of four from j, its registers from `first_e` on.
template <int groups>
[[gnu::always_inline]] inline void add_dense_block(__m256 (&sum)[groups],
                                                   const float* const (&rows)[groups * nonzero_group],
                                                   const float* w, std::size_t j, int first_e)
{
    const __m256 w4 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w + j));
    __m256 turned[groups][4];
    for (int g = 0; g < groups; ++g) {
        const float* const* x = rows + g * nonzero_group;
        __m256 a[4];
        for (int q = 0; q < 4; ++q)
            a[q] = _mm256_mul_ps(w4, _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(x[q] + j)),
                                                          _mm_loadu_ps(x[4 + q] + j), 1));
        const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
        const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
        turned[g][0] = _mm256_shuffle_ps(t0, t2, 0x44);
        turned[g][1] = _mm256_shuffle_ps(t0, t2, 0xEE);
        turned[g][2] = _mm256_shuffle_ps(t1, t3, 0x44);
        turned[g][3] = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
    for (int e = first_e; e < 4; ++e)
        for (int g = 0; g < groups; ++g)
            sum[g] = _mm256_add_ps(sum[g], turned[g][e]);
}

template <int groups>
[[gnu::always_inline]] inline void add_dense_products(float* sums, bool first,
                                                      const float* const (&rows)[groups * nonzero_group],
                                                      const float* w, std::size_t from, std::size_t to)
{
    __m256 sum[groups];
    for (int g = 0; g < groups; ++g)
        sum[g] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(sums + g * nonzero_group);
    std::size_t j = from;
    for (; j + 4 <= to; j += 4)
        add_dense_block<groups>(sum, rows, w, j, 0);
    if (j < to && to - from >= 4) {
        // The last whole block, which overlaps the one before: its last to - j registers
        // are the products still to add.
        add_dense_block<groups>(sum, rows, w, to - 4, static_cast<int>(4 - (to - j)));
        j = to;
    }
    for (; j < to; ++j)
        for (int g = 0; g < groups; ++g) {
            const float* const* x = rows + g * nonzero_group;
            const __m256 v = _mm256_setr_ps(x[0][j], x[1][j], x[2][j], x[3][j], x[4][j], x[5][j], x[6][j], x[7][j]);
            sum[g] = _mm256_add_ps(sum[g], _mm256_mul_ps(_mm256_set1_ps(w[j]), v));
        }
    for (int g = 0; g < groups; ++g)
        _mm256_storeu_ps(sums + g * nonzero_group, sum[g]);
}
#endif

// The sums of a group of the node's samples, from `rows` (their values), over the k
// weights at `at`: sum[g] <- sum[g] + w[at[t]] * rows[g][at[t]] for t = 0 ... k-1 in
// order, each product and sum rounded to single, the sums starting at 0 (`first`) or at
// those in `sums`, and ending there. With AVX2 the group's values for one position go
// into one register (eight loads into its lanes), one lane a sample; without, eight
// chains of scalar additions side by side. The sums are stored whole: a load that spans
// several stores waits for them to reach the cache, which on a tree of few features, its
// split following at once, doubled the split.
[[gnu::always_inline]] FOREST_SCALAR_CHAINS inline void add_group_products(float* sums, bool first,
                                                                           const float* const (&rows)[nonzero_group],
                                                                           const float* w, const std::int32_t* at,
                                                                           int k)
{
#if FOREST_NONZERO_AVX2
    static_assert(nonzero_group == avx2_width, "a group to a register");
    // Positions that follow one another (every weight of a dense split): the values of
    // each row taken four at a time, not one by one.
    if (k > 0 && at[k - 1] - at[0] == k - 1) {
        add_dense_products<1>(sums, first, rows, w, static_cast<std::size_t>(at[0]), static_cast<std::size_t>(at[0] + k));
        return;
    }
    __m256 sum = first ? _mm256_setzero_ps() : _mm256_loadu_ps(sums);
    for (int t = 0; t < k; ++t) {
        const std::size_t j = static_cast<std::size_t>(at[t]);
        const __m256 x = _mm256_setr_ps(rows[0][j], rows[1][j], rows[2][j], rows[3][j], rows[4][j], rows[5][j],
                                        rows[6][j], rows[7][j]);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(w[j]), x));
    }
    _mm256_storeu_ps(sums, sum);
#else
    float sum[nonzero_group];
    for (int g = 0; g < nonzero_group; ++g)
        sum[g] = first ? 0.0f : sums[g];
    for (int t = 0; t < k; ++t) {
        const std::size_t j = static_cast<std::size_t>(at[t]);
        const float wj = w[j];
        for (int g = 0; g < nonzero_group; ++g)
            sum[g] = sum[g] + wj * rows[g][j];
    }
    std::copy(sum, sum + nonzero_group, sums);
#endif
}

// Lists the block's `count` samples from `data` whose values are all finite (every sample
// with `all`) in lists.samples, followed by the others, and pads the list with a group of
// the first sample; returns how many are listed first, or -1 as soon as more than
// `most_others` samples have an infinite or NaN value (the lists then hold nothing useful).
inline int list_finite_samples(const nonzero_lists& lists, const float* data, int count, std::size_t d, bool all,
                               int most_others)
{
    int finite = 0, others = 0;
    // Most blocks have finite values only: passes over runs of their values say so, up to
    // the run of the first value that is not, from whose sample on they are taken one by one.
    const std::size_t values = static_cast<std::size_t>(count) * d, run = 4096;
    std::size_t checked = 0;
    if (!all)
        while (checked < values && all_finite(data + checked, std::min(run, values - checked)))
            checked += run;
    if (all || checked >= values) {
        for (int s = 0; s < count; ++s)
            lists.samples[s] = s;
        finite = count;
    } else {
        for (int s = 0; s < count; ++s) {
            if (static_cast<std::size_t>(s + 1) * d <= checked) {
                lists.samples[finite++] = s;
                continue;
            }
            if (all_finite(data + static_cast<std::size_t>(s) * d, d)) {
                lists.samples[finite++] = s;
                continue;
            }
            if (others == most_others)
                return -1;
            lists.right[others++] = s;
        }
        std::copy(lists.right, lists.right + others, lists.samples + finite);
    }
    std::fill(lists.samples + count, lists.samples + count + nonzero_group, 0);
    return finite;
}

// A split of the walk over nonzero weights (walk_lists, projection_by_nodes.h): the sums of
// the part of `count` samples at list[begin] over the node's nonzero weights, then the part
// ordered by side, each side in sample order.
[[gnu::always_inline]] FOREST_SCALAR_CHAINS inline split_counts split_nonzero(const float* nodes, const fields& r, const float* data,
                                                       const nonzero_lists& lists, std::int32_t node,
                                                       const grouped_node& g, int begin, int count, bool dense)
{
    // A register's room past the span, for the vector stores of nonzero_positions.
    std::int32_t at[nonzero_span + nonzero_group];
    // Held here, not read through the references again after every store to the lists.
    const std::size_t d = r.d;
    std::int32_t* const samples = lists.samples + begin;
    std::int32_t* const right_list = lists.right;
    float* const partial = lists.y;
    const float* const w = nodes + static_cast<std::size_t>(node) * r.length + projection_node::weights;
    // The next node is one of the children (or one waiting on the stack, whose weights
    // were asked for when its parent was split): their weights load while this one runs.
    for (const std::int32_t child : {g.left, g.right})
        if (child >= 0)
            detail::prefetch(nodes + static_cast<std::size_t>(child) * r.length + projection_node::weights, d);
    // The sums, span after span, wait in `partial` for the split: a group's loads then
    // wait on nothing of the group before (a split in the same loop held every group's
    // sums up behind the previous group's comparison and stores).
#if FOREST_NONZERO_AVX2
    // Every weight, with no positions to find: two groups at a time wherever more than one
    // is left (the second maybe part of a group), so that two chains of additions run side
    // by side.
    if (dense) {
        int i = 0;
        for (; i + nonzero_group < count; i += 2 * nonzero_group) {
            const float* rows[2 * nonzero_group];
            for (int lane = 0; lane < 2 * nonzero_group; ++lane)
                rows[lane] = data + static_cast<std::size_t>(samples[i + lane]) * d;
            add_dense_products<2>(partial + i, true, rows, w, 0, d);
        }
        for (; i < count; i += nonzero_group) {
            const float* rows[nonzero_group];
            group_rows(rows, samples + i, data, d);
            add_dense_products<1>(partial + i, true, rows, w, 0, d);
        }
    }
#endif
    for (std::size_t from = 0; from < d && !dense; from += nonzero_span) {
        const int k = nonzero_positions(at, w, from, std::min(from + nonzero_span, d));
        for (int i = 0; i < count; i += nonzero_group) {
            const float* rows[nonzero_group];
            group_rows(rows, samples + i, data, d);
            add_group_products(partial + i, from == 0, rows, w, at, k);
        }
    }
    // The split: the left samples move forward in place, never past the group just
    // read; the right ones wait in their list and follow them.
    int lefts = 0, rights = 0;
    const float threshold = g.threshold;
    int i = 0;
#if FOREST_NONZERO_AVX2
    // A whole group: its left numbers first, in order, stored whole at the left list's
    // end (which is at most i: the group's stores end within it), and its right ones
    // first likewise at the right list's end.
    const __m256 thresholds = _mm256_set1_ps(threshold);
    for (; i + nonzero_group <= count; i += nonzero_group) {
        // NaN on either side compares false and goes right.
        const int left = _mm256_movemask_ps(_mm256_cmp_ps(thresholds, _mm256_loadu_ps(partial + i), _CMP_GT_OQ));
        // The group's numbers, still in place: the stores of the groups before end
        // before them.
        const __m256i numbers = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + lefts),
                            _mm256_permutevar8x32_epi32(numbers, order_of(left)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(right_list + rights),
                            _mm256_permutevar8x32_epi32(numbers, order_of(~left & 0xff)));
        const int to_left = __builtin_popcount(static_cast<unsigned>(left));
        lefts += to_left;
        rights += nonzero_group - to_left;
    }
#endif
    for (; i < count; ++i) {
        const std::int32_t id = samples[i];
        // NaN on either side compares false and goes right.
        const bool left = threshold > partial[i];
        samples[lefts] = id;
        right_list[rights] = id;
        lefts += left;
        rights += !left;
    }
    std::copy(right_list, right_list + rights, samples + lefts);
    return {lefts, rights};
}

// The walk of the block's samples listed in `lists.samples` (numbers from the block's
// first, `count` of them, each with finite values only or the tree without zero weights,
// followed by a group of padding), by walk_lists: false on a cycle, as there.
FOREST_SCALAR_CHAINS inline bool descend_nonzero_block(std::uint32_t* out, const float* nodes, const fields& r, const detail::limits& l,
                                  const grouped_node* copy, const float* data, const nonzero_lists& lists, int count,
                                  bool dense, std::size_t& steps)
{
#if !FOREST_NONZERO_AVX2
    dense = false;
#endif
    auto split = [&](std::int32_t node, const grouped_node& g, int begin, int part) {
        return split_nonzero(nodes, r, data, lists, node, g, begin, part, dense);
    };
    return walk_lists(out, copy, l, lists.samples, count, steps, split);
}
