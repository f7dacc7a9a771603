// SPDX-License-Identifier: BSD-3-Clause
// The projections of sets of lanes, written once over the names of simd_vectors.h and
// compiled by projectors.h once per instruction set (simd_each_set.h; no include guard,
// on purpose). Each lane's projection takes its products in ascending j, every product
// and partial sum rounded to single, exactly as projection_walk() forms it
// (plain_walks.h). The products are formed a block of `lanes` at a time, one register per
// lane; the block is turned so that register t holds product j + t of every lane, and
// those registers are added to the lanes' sums in order of t. The last, partial block
// loads only the products that exist and adds only those registers.

// sum[s] receives the projections of lanes s * lanes ... s * lanes + lanes - 1;
// weights(i, j) and sample(i, j) are the addresses of lane i's weight j and sample value
// j. Given j, an engine whose lanes hold 32-bit offsets adds j to the offset, not to a
// pointer (at_offsets, projectors.h): the compiler then keeps the offsets across the
// blocks rather than a pointer a lane, which ran out of registers and cost the AVX-512
// engines about a tenth of their time. The sets go through each block side by side, so
// that one set's chain of additions runs while the other's products are formed and
// turned. Always inlined, so that the engines' own vector registers need not be saved
// around a call.
template <int sets, class Weights, class Samples>
[[gnu::always_inline]] inline void project_sets(f32 (&sum)[sets], Weights weights, Samples sample, std::size_t d)
{
    for (int s = 0; s < sets; ++s)
        sum[s] = splat(0.0f);
    std::size_t j = 0;
    // Whole blocks: a fixed count of registers, so that all of them stay in registers.
    for (; j + lanes <= d; j += lanes) {
        f32 r[sets][lanes];
        for (int s = 0; s < sets; ++s) {
            for (int i = 0; i < lanes; ++i)
                r[s][i] = load(weights(s * lanes + i, j)) * load(sample(s * lanes + i, j));
            transpose(r[s]);
        }
        for (int t = 0; t < lanes; ++t)
            for (int s = 0; s < sets; ++s)
                sum[s] = sum[s] + r[s][t];
    }
    if (j == d)
        return;
    const std::size_t left = d - j;
    if (d >= static_cast<std::size_t>(lanes)) {
        // The last whole block, which overlaps the one before: its last `left` registers
        // are the products still to add, with plain loads within the rows.
        const std::size_t from = d - lanes;
        for (int s = 0; s < sets; ++s) {
            f32 r[lanes];
            for (int i = 0; i < lanes; ++i)
                r[i] = load(weights(s * lanes + i, from)) * load(sample(s * lanes + i, from));
            transpose(r);
            for (int t = lanes - static_cast<int>(left); t < lanes; ++t)
                sum[s] = sum[s] + r[t];
        }
        return;
    }
    f32 r[sets][lanes];
    for (int s = 0; s < sets; ++s) {
        for (int i = 0; i < lanes; ++i)
            r[s][i] = load_first(weights(s * lanes + i, j), left) * load_first(sample(s * lanes + i, j), left);
        transpose(r[s]);
    }
    for (std::size_t t = 0; t < left; ++t)
        for (int s = 0; s < sets; ++s)
            sum[s] = sum[s] + r[s][t];
}

// The projections of a group of lanes given by pointers: y[i] for the lane whose node's
// weights start at w[i] and whose sample at x[i].
template <int group>
void project_group(float* y, const float* const* w, const float* const* x, std::size_t d)
{
    static_assert(group % lanes == 0, "whole sets of lanes");
    constexpr int sets = group / lanes;
    f32 sum[sets];
    project_sets<sets>(sum, [w](int i, std::size_t j) { return w[i] + j; }, [x](int i, std::size_t j) { return x[i] + j; }, d);
    for (int s = 0; s < sets; ++s)
        store(y + s * lanes, sum[s]);
}
