#include "greedy_descent.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "simd_dispatch.h"

#if defined(SIMD_X86)
#include <immintrin.h>
#endif

namespace {

// Offsets such as j * K and o * K are formed in this type, so a large batch cannot
// overflow an int.
using offset = std::ptrdiff_t;

// What coordinate k would become if it alone were re-minimised. Both tests are strict and
// the upper one comes first, so c equal to +-l1, a NaN c, and (for a negative l1) a c
// passing both tests behave as the plain branch order says.
inline float candidate_of(float c, float l1, float denom)
{
    if (c > l1)
        return (c - l1) / denom;
    if (c < -l1)
        return (c + l1) / denom;
    return 0.0f;
}

// The drop in F if coordinate k moved from b to a. The curvature term q is the one value
// formed in double; a negative drop is clamped to a tiny positive one so that every
// non-NaN drop beats the starting best of -1.
inline float change_of(float a, float b, float c, float d, float l1, double ridge)
{
    float s = a + b;
    auto q = static_cast<float>((static_cast<double>(d) * 0.5 + ridge) * static_cast<double>(s));
    float change = (std::fabs(b) - std::fabs(a)) * l1 + (q - c) * (b - a);
    if (change < 0.0f)
        change = 1e-20f;
    return change;
}

// y[k] = y[k] - step * x[k] for k in [0, n), each product rounded before the subtraction.
// Every k is its own sum, so the four-wide form gives the bits of the plain loop.
void subtract_scaled_plain(float* y, const float* x, float step, offset n)
{
    offset k = 0;
#if defined(__SSE2__)
    const __m128 stepv = _mm_set1_ps(step);
    for (; k + 4 <= n; k += 4)
        _mm_storeu_ps(y + k, _mm_sub_ps(_mm_loadu_ps(y + k), _mm_mul_ps(stepv, _mm_loadu_ps(x + k))));
#endif
    for (; k < n; ++k)
        y[k] = y[k] - step * x[k];
}

// Fills candidate[0..K) and returns the index of the largest drop (strict comparison in
// increasing index order, so ties go to the lowest index and NaN drops never win), or -1
// when there is none. best receives that drop.
offset choose_plain(float* candidate, const float* code, const float* corr, const float* diag,
                    offset num_coords, float l1, float ridge, float& best)
{
    const float two_ridge = ridge * 2.0f;
    const double ridge_wide = static_cast<double>(ridge);
    float best_change = -1.0f;
    offset chosen = -1;
    offset k = 0;

#if defined(__SSE2__)
    // Four independent lanes, each running the plain strict scan over its own indices;
    // the lanes are merged by value and then lowest index, which is exactly the winner of
    // one strict scan over all of them in index order. The tail continues that scan with
    // higher indices only.
    if (num_coords >= 4) {
        const __m128 l1v = _mm_set1_ps(l1);
        const __m128 neg_l1v = _mm_set1_ps(-l1);
        const __m128 two_ridgev = _mm_set1_ps(two_ridge);
        const __m128d ridgev = _mm_set1_pd(ridge_wide);
        const __m128d halfv = _mm_set1_pd(0.5);
        const __m128 zerov = _mm_setzero_ps();
        const __m128 tinyv = _mm_set1_ps(1e-20f);
        const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128i fourv = _mm_set1_epi32(4);
        __m128 lane_best = _mm_set1_ps(-1.0f);
        __m128i lane_index = _mm_set1_epi32(-1);
        __m128i index = _mm_set_epi32(3, 2, 1, 0);

        for (; k + 4 <= num_coords; k += 4) {
            const __m128 c = _mm_loadu_ps(corr + k);
            const __m128 b = _mm_loadu_ps(code + k);
            const __m128 d = _mm_loadu_ps(diag + k);

            const __m128 denom = _mm_add_ps(two_ridgev, d);
            const __m128 up = _mm_div_ps(_mm_sub_ps(c, l1v), denom);
            const __m128 down = _mm_div_ps(_mm_add_ps(c, l1v), denom);
            const __m128 above = _mm_cmpgt_ps(c, l1v);
            const __m128 below = _mm_cmplt_ps(c, neg_l1v);
            const __m128 a = _mm_or_ps(_mm_and_ps(above, up),
                                       _mm_andnot_ps(above, _mm_and_ps(below, down)));
            _mm_storeu_ps(candidate + k, a);

            const __m128 s = _mm_add_ps(a, b);
            const __m128d q_lo = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(d), halfv), ridgev),
                                            _mm_cvtps_pd(s));
            const __m128d q_hi = _mm_mul_pd(
                _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(d, d)), halfv), ridgev),
                _mm_cvtps_pd(_mm_movehl_ps(s, s)));
            const __m128 q = _mm_movelh_ps(_mm_cvtpd_ps(q_lo), _mm_cvtpd_ps(q_hi));

            const __m128 shrink = _mm_mul_ps(
                _mm_sub_ps(_mm_and_ps(b, absmask), _mm_and_ps(a, absmask)), l1v);
            const __m128 pull = _mm_mul_ps(_mm_sub_ps(q, c), _mm_sub_ps(b, a));
            __m128 change = _mm_add_ps(shrink, pull);
            const __m128 negative = _mm_cmplt_ps(change, zerov);
            change = _mm_or_ps(_mm_and_ps(negative, tinyv), _mm_andnot_ps(negative, change));

            const __m128 better = _mm_cmpgt_ps(change, lane_best);
            const __m128i better_i = _mm_castps_si128(better);
            lane_best = _mm_or_ps(_mm_and_ps(better, change), _mm_andnot_ps(better, lane_best));
            lane_index = _mm_or_si128(_mm_and_si128(better_i, index),
                                      _mm_andnot_si128(better_i, lane_index));
            index = _mm_add_epi32(index, fourv);
        }

        alignas(16) float lane_values[4];
        alignas(16) int lane_indices[4];
        _mm_store_ps(lane_values, lane_best);
        _mm_store_si128(reinterpret_cast<__m128i*>(lane_indices), lane_index);
        for (int lane = 0; lane < 4; ++lane) {
            if (lane_indices[lane] < 0)
                continue;
            if (chosen < 0 || lane_values[lane] > best_change ||
                (lane_values[lane] == best_change && lane_indices[lane] < chosen)) {
                best_change = lane_values[lane];
                chosen = lane_indices[lane];
            }
        }
    }
#endif

    for (; k < num_coords; ++k) {
        const float a = candidate_of(corr[k], l1, two_ridge + diag[k]);
        candidate[k] = a;
        const float change = change_of(a, code[k], corr[k], diag[k], l1, ridge_wide);
        if (change > best_change) {
            best_change = change;
            chosen = k;
        }
    }
    best = best_change;
    return chosen;
}

// The scan after the blocks: the plain strict scan over the remaining, higher indices,
// continuing from the merged best of the lanes.
inline offset finish_scan(float* candidate, const float* code, const float* corr, const float* diag,
                          offset k, offset num_coords, float l1, float ridge, float best_change,
                          offset chosen, float& best)
{
    const float two_ridge = ridge * 2.0f;
    const double ridge_wide = static_cast<double>(ridge);
    for (; k < num_coords; ++k) {
        const float a = candidate_of(corr[k], l1, two_ridge + diag[k]);
        candidate[k] = a;
        const float change = change_of(a, code[k], corr[k], diag[k], l1, ridge_wide);
        if (change > best_change) {
            best_change = change;
            chosen = k;
        }
    }
    best = best_change;
    return chosen;
}

// Merges the lanes' winners: the greatest value, and among equal values the lowest index,
// which is the winner of one strict scan over all their indices in order.
template <int lanes>
inline offset merge_lanes(const float* lane_values, const int* lane_indices, float& best_change)
{
    offset chosen = -1;
    for (int lane = 0; lane < lanes; ++lane) {
        if (lane_indices[lane] < 0)
            continue;
        if (chosen < 0 || lane_values[lane] > best_change ||
            (lane_values[lane] == best_change && lane_indices[lane] < chosen)) {
            best_change = lane_values[lane];
            chosen = lane_indices[lane];
        }
    }
    return chosen;
}

#if defined(SIMD_X86)

// GCC 12 takes the undefined first operand inside some AVX-512 builtins for a read of an
// uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight and sixteen lanes, each running the plain strict scan over its own indices, as
// the four-lane form above; every operation is the plain one, lane by lane, with q formed
// in double from the widened values and rounded once.

SIMD_TARGET_AVX2 offset choose_avx2(float* candidate, const float* code, const float* corr,
                                    const float* diag, offset num_coords, float l1, float ridge, float& best)
{
    const float two_ridge = ridge * 2.0f;
    float best_change = -1.0f;
    offset chosen = -1;
    offset k = 0;
    if (num_coords >= 8) {
        const __m256 l1v = _mm256_set1_ps(l1);
        const __m256 neg_l1v = _mm256_set1_ps(-l1);
        const __m256 two_ridgev = _mm256_set1_ps(two_ridge);
        const __m256d ridgev = _mm256_set1_pd(static_cast<double>(ridge));
        const __m256d halfv = _mm256_set1_pd(0.5);
        const __m256 zerov = _mm256_setzero_ps();
        const __m256 tinyv = _mm256_set1_ps(1e-20f);
        const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
        const __m256i eightv = _mm256_set1_epi32(8);
        __m256 lane_best = _mm256_set1_ps(-1.0f);
        __m256i lane_index = _mm256_set1_epi32(-1);
        __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

        for (; k + 8 <= num_coords; k += 8) {
            const __m256 c = _mm256_loadu_ps(corr + k);
            const __m256 b = _mm256_loadu_ps(code + k);
            const __m256 d = _mm256_loadu_ps(diag + k);

            const __m256 denom = _mm256_add_ps(two_ridgev, d);
            const __m256 up = _mm256_div_ps(_mm256_sub_ps(c, l1v), denom);
            const __m256 down = _mm256_div_ps(_mm256_add_ps(c, l1v), denom);
            const __m256 above = _mm256_cmp_ps(c, l1v, _CMP_GT_OQ);
            const __m256 below = _mm256_cmp_ps(c, neg_l1v, _CMP_LT_OQ);
            const __m256 a = _mm256_blendv_ps(_mm256_and_ps(below, down), up, above);
            _mm256_storeu_ps(candidate + k, a);

            const __m256 s = _mm256_add_ps(a, b);
            const __m256d q_lo =
                _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(d)), halfv), ridgev),
                              _mm256_cvtps_pd(_mm256_castps256_ps128(s)));
            const __m256d q_hi =
                _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(d, 1)), halfv), ridgev),
                              _mm256_cvtps_pd(_mm256_extractf128_ps(s, 1)));
            const __m256 q = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(q_lo)), _mm256_cvtpd_ps(q_hi), 1);

            const __m256 shrink =
                _mm256_mul_ps(_mm256_sub_ps(_mm256_and_ps(b, absmask), _mm256_and_ps(a, absmask)), l1v);
            const __m256 pull = _mm256_mul_ps(_mm256_sub_ps(q, c), _mm256_sub_ps(b, a));
            __m256 change = _mm256_add_ps(shrink, pull);
            change = _mm256_blendv_ps(change, tinyv, _mm256_cmp_ps(change, zerov, _CMP_LT_OQ));

            const __m256 better = _mm256_cmp_ps(change, lane_best, _CMP_GT_OQ);
            lane_best = _mm256_blendv_ps(lane_best, change, better);
            lane_index = _mm256_castps_si256(
                _mm256_blendv_ps(_mm256_castsi256_ps(lane_index), _mm256_castsi256_ps(index), better));
            index = _mm256_add_epi32(index, eightv);
        }
        alignas(32) float lane_values[8];
        alignas(32) int lane_indices[8];
        _mm256_store_ps(lane_values, lane_best);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane_indices), lane_index);
        chosen = merge_lanes<8>(lane_values, lane_indices, best_change);
    }
    return finish_scan(candidate, code, corr, diag, k, num_coords, l1, ridge, best_change, chosen, best);
}

SIMD_TARGET_AVX2 void subtract_scaled_avx2(float* y, const float* x, float step, offset n)
{
    offset k = 0;
    const __m256 stepv = _mm256_set1_ps(step);
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(y + k, _mm256_sub_ps(_mm256_loadu_ps(y + k), _mm256_mul_ps(stepv, _mm256_loadu_ps(x + k))));
    for (; k < n; ++k)
        y[k] = y[k] - step * x[k];
}

// Halves and wholes of sixteen floats, with AVX-512F instructions only.
SIMD_TARGET_AVX512 inline __m256 low_half(__m512 v) { return _mm512_castps512_ps256(v); }
SIMD_TARGET_AVX512 inline __m256 high_half(__m512 v)
{
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}
SIMD_TARGET_AVX512 inline __m512 join_halves(__m256 lo, __m256 hi)
{
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}
SIMD_TARGET_AVX512 inline __m512 magnitude(__m512 v)
{
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff)));
}

SIMD_TARGET_AVX512 offset choose_avx512(float* candidate, const float* code, const float* corr,
                                        const float* diag, offset num_coords, float l1, float ridge,
                                        float& best)
{
    const float two_ridge = ridge * 2.0f;
    float best_change = -1.0f;
    offset chosen = -1;
    offset k = 0;
    if (num_coords >= 16) {
        const __m512 l1v = _mm512_set1_ps(l1);
        const __m512 neg_l1v = _mm512_set1_ps(-l1);
        const __m512 two_ridgev = _mm512_set1_ps(two_ridge);
        const __m512d ridgev = _mm512_set1_pd(static_cast<double>(ridge));
        const __m512d halfv = _mm512_set1_pd(0.5);
        const __m512 zerov = _mm512_setzero_ps();
        const __m512 tinyv = _mm512_set1_ps(1e-20f);
        const __m512i sixteenv = _mm512_set1_epi32(16);
        __m512 lane_best = _mm512_set1_ps(-1.0f);
        __m512i lane_index = _mm512_set1_epi32(-1);
        __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);

        for (; k + 16 <= num_coords; k += 16) {
            const __m512 c = _mm512_loadu_ps(corr + k);
            const __m512 b = _mm512_loadu_ps(code + k);
            const __m512 d = _mm512_loadu_ps(diag + k);

            const __m512 denom = _mm512_add_ps(two_ridgev, d);
            const __m512 up = _mm512_div_ps(_mm512_sub_ps(c, l1v), denom);
            const __m512 down = _mm512_div_ps(_mm512_add_ps(c, l1v), denom);
            const __mmask16 above = _mm512_cmp_ps_mask(c, l1v, _CMP_GT_OQ);
            const __mmask16 below = _mm512_cmp_ps_mask(c, neg_l1v, _CMP_LT_OQ);
            const __m512 a = _mm512_mask_mov_ps(_mm512_maskz_mov_ps(below, down), above, up);
            _mm512_storeu_ps(candidate + k, a);

            const __m512 s = _mm512_add_ps(a, b);
            const __m512d q_lo = _mm512_mul_pd(
                _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(low_half(d)), halfv), ridgev), _mm512_cvtps_pd(low_half(s)));
            const __m512d q_hi = _mm512_mul_pd(
                _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(high_half(d)), halfv), ridgev), _mm512_cvtps_pd(high_half(s)));
            const __m512 q = join_halves(_mm512_cvtpd_ps(q_lo), _mm512_cvtpd_ps(q_hi));

            const __m512 shrink = _mm512_mul_ps(_mm512_sub_ps(magnitude(b), magnitude(a)), l1v);
            const __m512 pull = _mm512_mul_ps(_mm512_sub_ps(q, c), _mm512_sub_ps(b, a));
            __m512 change = _mm512_add_ps(shrink, pull);
            change = _mm512_mask_mov_ps(change, _mm512_cmp_ps_mask(change, zerov, _CMP_LT_OQ), tinyv);

            const __mmask16 better = _mm512_cmp_ps_mask(change, lane_best, _CMP_GT_OQ);
            lane_best = _mm512_mask_mov_ps(lane_best, better, change);
            lane_index = _mm512_mask_mov_epi32(lane_index, better, index);
            index = _mm512_add_epi32(index, sixteenv);
        }
        alignas(64) float lane_values[16];
        alignas(64) int lane_indices[16];
        _mm512_store_ps(lane_values, lane_best);
        _mm512_store_si512(lane_indices, lane_index);
        chosen = merge_lanes<16>(lane_values, lane_indices, best_change);
    }
    return finish_scan(candidate, code, corr, diag, k, num_coords, l1, ridge, best_change, chosen, best);
}

SIMD_TARGET_AVX512 void subtract_scaled_avx512(float* y, const float* x, float step, offset n)
{
    offset k = 0;
    const __m512 stepv = _mm512_set1_ps(step);
    for (; k + 16 <= n; k += 16)
        _mm512_storeu_ps(y + k, _mm512_sub_ps(_mm512_loadu_ps(y + k), _mm512_mul_ps(stepv, _mm512_loadu_ps(x + k))));
    for (; k < n; ++k)
        y[k] = y[k] - step * x[k];
}

#pragma GCC diagnostic pop

#endif

// Estimated nanoseconds of one column of `moves` moves at most (see greedy_descent_work).
double column_cost(int num_coords, int max_iter, int moves_at_most)
{
    const double moves = std::min(std::max(max_iter, 0), moves_at_most);
    return static_cast<double>(std::max(num_coords, 1)) * (1.0 + 1.5 * moves);
}

// A sparse code takes a few moves; a column far from sparse can take up to MAX_ITER.
// The first sets the threads worth starting, the second bounds the chunks.
constexpr int typical_moves = 16;
constexpr int longest_moves = 256;

// No chunk of columns is estimated above this many nanoseconds, so that the calling
// thread asks for an interrupt every few milliseconds, also with one thread.
constexpr double chunk_bound = 4e6;

// Chunks per thread wanted: handed out one at a time, columns of uneven length still
// leave every thread about as much.
constexpr std::ptrdiff_t chunks_per_thread = 8;

// The work arrays of one thread. With several threads each array has a guard of a cache
// line at both ends: the arrays of different threads come from one allocator in a row,
// and a line shared by the end of one and the start of the next, both written at every
// iteration, would pass between the cores all the time.
struct scratch {
    std::unique_ptr<float[]> candidate, code, corr;
    std::ptrdiff_t guard = 0; // floats before each array's first element
};

constexpr std::ptrdiff_t guard_floats = 64 / sizeof(float);

// new float[count + 2 * guard]; a negative count fails as new float[count] does.
float* take_array(int count, std::ptrdiff_t guard)
{
    if (count < 0 || guard == 0)
        return new float[count];
    return new float[static_cast<std::size_t>(count) + 2 * static_cast<std::size_t>(guard)];
}

// The scan and the move of one level, chosen once per call.
struct kernels {
    offset (*choose)(float*, const float*, const float*, const float*, offset, float, float, float&);
    void (*subtract_scaled)(float*, const float*, float, offset);
};

kernels kernels_of(simd::level level)
{
#if defined(SIMD_X86)
    if (level == simd::level::avx512)
        return {choose_avx512, subtract_scaled_avx512};
    if (level == simd::level::avx2)
        return {choose_avx2, subtract_scaled_avx2};
#endif
    (void)level;
    return {choose_plain, subtract_scaled_plain};
}

// Columns first ... last - 1 with one thread's work arrays. The kernels come by value:
// read at every iteration, they must not share a cache line with what another thread
// writes, such as the calling thread's own locals.
void descend_columns(const kernels use, scratch& work, offset first, offset last, float* out,
                     const float* rhs, const float* gram, const float* gram_diag, offset K,
                     float l1_weight, int max_iter, float ridge_weight)
{
    float* candidate = work.candidate.get() + work.guard;
    float* code = work.code.get() + work.guard;
    float* corr = work.corr.get() + work.guard;
    for (offset j = first; j < last; ++j) {
        const float* y = rhs + j * K;
        for (offset k = 0; k < K; ++k) {
            code[k] = 0.0f;
            corr[k] = y[k];
        }

        // corr[k] = y_k - sum_{i != k} G(k,i) code[i] between iterations; each move keeps
        // it so from one column of gram, so neither G*x nor F is ever formed in full.
        for (int iter = 0; iter < max_iter;) {
            float best = 0.0f;
            const offset o = use.choose(candidate, code, corr, gram_diag, K, l1_weight,
                                        ridge_weight, best);
            if (o < 0)
                break;

            const float step = candidate[o] - code[o];
            const float* column = gram + o * K;
            // corr[o] itself does not change: the diagonal of gram is never read.
            use.subtract_scaled(corr, column, step, o);
            use.subtract_scaled(corr + o + 1, column + o + 1, step, K - o - 1);
            code[o] = candidate[o];

            // After the move: the move whose drop fell below the threshold is still made.
            if (static_cast<double>(best) < 1e-5)
                break;
            ++iter;
        }

        float* x = out + j * K;
        for (offset k = 0; k < K; ++k)
            x[k] = code[k];
    }
}

} // namespace

double greedy_descent_work(int num_coords, int num_cols, int max_iter)
{
    return num_cols > 0 ? column_cost(num_coords, max_iter, typical_moves) * static_cast<double>(num_cols)
                        : 0.0;
}

void greedy_descent(float* out, const float* rhs, const float* gram, const float* gram_diag,
                    int num_coords, int num_cols, float l1_weight, int max_iter,
                    float ridge_weight)
{
    greedy_descent(out, rhs, gram, gram_diag, num_coords, num_cols, l1_weight, max_iter,
                   ridge_weight, parallel::options{});
}

void greedy_descent(float* out, const float* rhs, const float* gram, const float* gram_diag,
                    int num_coords, int num_cols, float l1_weight, int max_iter,
                    float ridge_weight, const parallel::options& opt)
{
    const offset N = num_cols > 0 ? num_cols : 0;
    const offset threads = std::max(opt.threads, 1);
    // Columns per chunk: enough chunks for every thread, none longer than the bound.
    const offset longest = std::max<offset>(
        1, static_cast<offset>(chunk_bound / column_cost(num_coords, max_iter, longest_moves)));
    const offset share = (N + chunks_per_thread * threads - 1) / (chunks_per_thread * threads);
    const offset chunk = std::max<offset>(1, std::min(threads > 1 ? share : N, longest));
    const offset chunks = (N + chunk - 1) / chunk;

    // As many threads as parallel::run will use, each with its work arrays, taken here on
    // the calling thread; a negative num_coords fails with std::bad_array_new_length.
    const std::size_t workers =
        static_cast<std::size_t>(std::min<offset>(threads, std::max<offset>(chunks, 1)));
    std::vector<scratch> work(workers);
    const std::ptrdiff_t guard = workers > 1 ? guard_floats : 0;
    for (scratch& w : work) {
        w.guard = guard;
        w.candidate.reset(take_array(num_coords, guard));
        w.code.reset(take_array(num_coords, guard));
        w.corr.reset(take_array(num_coords, guard));
    }

    const kernels use = kernels_of(simd::active());
    const offset K = num_coords;
    parallel::options run_opt = opt;
    run_opt.threads = static_cast<int>(workers);
    parallel::run(static_cast<std::size_t>(chunks), run_opt, [&](std::size_t item, int worker) {
        const offset first = static_cast<offset>(item) * chunk;
        descend_columns(use, work[static_cast<std::size_t>(worker)], first,
                        std::min(first + chunk, N), out, rhs, gram, gram_diag, K, l1_weight,
                        max_iter, ridge_weight);
    });

    // Released in the order they were taken.
    for (scratch& w : work) {
        w.candidate.reset();
        w.code.reset();
        w.corr.reset();
    }
}
