// SPDX-License-Identifier: BSD-3-Clause
// The vector forms of the scan and the move, written once over the names of simd_vectors.h
// and compiled by greedy_step.cpp once per instruction set (simd_each_set.h; no include
// guard, on purpose). Each lane runs the plain strict scan over its
// own indices, every operation the plain one lane by lane, with q formed in double from
// the widened values and rounded once. The lanes are merged by value and then lowest
// index, which is exactly the winner of one strict scan over all of them in index order
// (merge_lanes), and the plain scan goes on over the remaining, higher indices
// (scan_plain): the whole is choose_plain's answer.

offset choose(float* candidate, const float* code, const float* corr, const float* diag,
              offset num_coords, float l1, float ridge, float& best)
{
    if (num_coords < lanes)
        return scan_plain(candidate, code, corr, diag, 0, num_coords, l1, ridge, -1.0f, -1, best);
    const f32 l1v = splat(l1), neg_l1v = splat(-l1), two_ridgev = splat(ridge * 2.0f);
    const f32 zero = splat(0.0f), tiny = splat(1e-20f);
    const f64 ridge_wide = splat_wide(static_cast<double>(ridge)), half = splat_wide(0.5);
    f32 lane_best = splat(-1.0f);
    i32 lane_index = splat_int(-1);
    i32 index = lane_numbers();
    const i32 step = splat_int(lanes);
    offset k = 0;
    for (; k + lanes <= num_coords; k += lanes) {
        const f32 c = load(corr + k), b = load(code + k), d = load(diag + k);

        const f32 denom = two_ridgev + d;
        const f32 a = select(greater(c, l1v), (c - l1v) / denom,
                             select(less(c, neg_l1v), (c + l1v) / denom, zero));
        store(candidate + k, a);

        const f32 s = a + b;
        const f32 q = narrow((widen_low(d) * half + ridge_wide) * widen_low(s),
                             (widen_high(d) * half + ridge_wide) * widen_high(s));
        f32 change = (magnitude(b) - magnitude(a)) * l1v + (q - c) * (b - a);
        change = select(less(change, zero), tiny, change);

        const mask better = greater(change, lane_best);
        lane_best = select(better, change, lane_best);
        lane_index = select(better, index, lane_index);
        index = index + step;
    }
    float lane_values[lanes];
    int lane_indices[lanes];
    store(lane_values, lane_best);
    store(lane_indices, lane_index);
    float best_change = -1.0f;
    const offset chosen = merge_lanes<lanes>(lane_values, lane_indices, best_change);
    return scan_plain(candidate, code, corr, diag, k, num_coords, l1, ridge, best_change, chosen, best);
}

// y[k] = y[k] - step * x[k]: every k is its own difference, so whole vectors and then the
// plain tail give the bits of the plain loop.
void subtract_scaled(float* y, const float* x, float step, offset n)
{
    const f32 stepv = splat(step);
    offset k = 0;
    for (; k + lanes <= n; k += lanes)
        store(y + k, load(y + k) - stepv * load(x + k));
    for (; k < n; ++k)
        y[k] = y[k] - step * x[k];
}
