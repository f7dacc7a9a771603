// SPDX-License-Identifier: BSD-3-Clause
// Proximities and nearest neighbours of leaf maps, on the core: the definition computed
// pair by pair here, bit for bit, on the leaves of small axis and projection forests (of
// one tree and of several, with many ties), on maps whose leaf numbers leave wide gaps,
// and at every thread count; and the quotient count / T rounded to single exactly where T
// is too large for one single division.
#include "forest_lookup.h"
#include "grove_similarity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

using map_values = std::vector<std::uint32_t>;

// A complete tree of `depth` levels of splits over d features: random features and
// thresholds (axis) or weights (projection), children of node k at 2k and 2k + 1.
std::vector<float> complete_tree(std::mt19937& rng, int depth, int d, bool projection)
{
    const std::size_t internal = (std::size_t{1} << depth) - 1;
    const std::size_t count = 2 * internal + 1;
    const std::size_t rec = projection ? static_cast<std::size_t>(d) + 5 : 5;
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> nodes(count * rec, 0.0f);
    for (std::size_t k = 1; k <= count; ++k) {
        float* node = nodes.data() + (k - 1) * rec;
        if (k > internal) {
            node[0] = 1.0f;
            continue;
        }
        if (projection) {
            node[1] = 1.0f;
            for (int j = 0; j < d; ++j)
                node[2 + j] = uniform(rng);
            node[d + 2] = 0.3f * uniform(rng);
            node[d + 3] = static_cast<float>(2 * k);
            node[d + 4] = static_cast<float>(2 * k + 1);
        } else {
            node[1] = static_cast<float>(rng() % static_cast<unsigned>(d));
            node[2] = 0.5f * uniform(rng);
            node[3] = static_cast<float>(2 * k);
            node[4] = static_cast<float>(2 * k + 1);
        }
    }
    return nodes;
}

// The leaves of n random samples in each of t trees.
map_values forest_leaves(bool projection, int t, int depth, int n, unsigned seed)
{
    std::mt19937 rng(seed);
    const int d = 3;
    std::vector<std::vector<float>> trees;
    std::vector<forest::tree_view> views;
    for (int k = 0; k < t; ++k)
        trees.push_back(complete_tree(rng, depth, d, projection));
    for (const auto& tree : trees)
        views.push_back({tree.data(), tree.size()});
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> data(static_cast<std::size_t>(d) * static_cast<std::size_t>(n));
    for (float& v : data)
        v = uniform(rng);
    map_values leaves(static_cast<std::size_t>(n) * static_cast<std::size_t>(t));
    forest::lookup_forest(projection ? forest::projection_tree_walker : forest::axis_tree_walker, views.data(), t,
                          d, data.data(), n, leaves.data(), {1, nullptr}, std::max(n, 1), 1000);
    return leaves;
}

std::size_t shared(const map_values& a, std::size_t n, std::size_t i, const map_values& b, std::size_t m,
                   std::size_t j, std::size_t t)
{
    std::size_t count = 0;
    for (std::size_t k = 0; k < t; ++k)
        count += a[i + k * n] == b[j + k * m] ? 1 : 0;
    return count;
}

template <class Value>
std::vector<Value> defined_proximity(const map_values& a, std::size_t n, const map_values& b, std::size_t m,
                                     std::size_t t)
{
    std::vector<Value> p(n * m);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i)
            p[i + j * n] = static_cast<Value>(shared(a, n, i, b, m, j, t)) / static_cast<Value>(t);
    return p;
}

// Every reference by count descending, then index ascending: the first k of each row.
std::pair<std::vector<double>, std::vector<double>> defined_neighbors(const map_values& q, std::size_t n,
                                                                      const map_values& ref, std::size_t m,
                                                                      std::size_t t, std::size_t k)
{
    std::vector<double> index(n * k), prox(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<std::size_t, std::size_t>> order;
        for (std::size_t r = 0; r < m; ++r)
            order.push_back({shared(q, n, i, ref, m, r, t), r});
        std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        for (std::size_t s = 0; s < k; ++s) {
            index[i + s * n] = static_cast<double>(order[s].second + 1);
            prox[i + s * n] = static_cast<double>(order[s].first) / static_cast<double>(t);
        }
    }
    return {index, prox};
}

template <class Value>
bool same_bits(const std::vector<Value>& x, const std::vector<Value>& y)
{
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(Value)) == 0);
}

// Every case at these thread counts, each phase on all of them (no work bound).
const int thread_counts[] = {1, 2, 3, 8};

struct forest_case {
    const char* name;
    bool projection;
    int trees;
    int depth;
};
const forest_case forests[] = {{"axis, one tree", false, 1, 3},
                               {"axis, 9 trees", false, 9, 2},
                               {"projection, one tree", true, 1, 3},
                               {"projection, 7 trees", true, 7, 4}};

void check_all(const map_values& a, std::size_t n, const map_values& b, std::size_t m, std::size_t t,
               const char* name)
{
    const grove::leaf_map am{a.data(), n, t}, bm{b.data(), m, t};
    const std::vector<double> want = defined_proximity<double>(a, n, b, m, t);
    const std::vector<float> want_single = defined_proximity<float>(a, n, b, m, t);
    const std::vector<double> want_self = defined_proximity<double>(a, n, a, n, t);
    for (int threads : thread_counts) {
        SCOPED_TRACE(std::string(name) + " on " + std::to_string(threads) + " threads");
        const parallel::options opt{threads, nullptr};
        std::vector<double> p(n * m), self(n * n);
        std::vector<float> single(n * m);
        grove::proximity(am, &bm, grove::precision::double_values, p.data(), opt, 0.0);
        grove::proximity(am, &bm, grove::precision::single_values, single.data(), opt, 0.0);
        grove::proximity(am, nullptr, grove::precision::double_values, self.data(), opt, 0.0);
        EXPECT_TRUE(same_bits(p, want));
        EXPECT_TRUE(same_bits(single, want_single));
        EXPECT_TRUE(same_bits(self, want_self));
        for (std::size_t k : {std::size_t{1}, std::min<std::size_t>(5, n), n}) {
            if (k == 0 || m == 0)
                continue;
            const auto want_nn = defined_neighbors(b, m, a, n, t, k);
            std::vector<double> index(m * k), prox(m * k);
            grove::neighbors(bm, am, k, index.data(), prox.data(), opt, 0.0);
            EXPECT_TRUE(same_bits(index, want_nn.first)) << "k = " << k;
            EXPECT_TRUE(same_bits(prox, want_nn.second)) << "k = " << k;
        }
    }
}

} // namespace

TEST(GroveSimilarity, ForestsOfEitherKindGiveTheDefinitionOnEveryThreadCount)
{
    for (const forest_case& f : forests) {
        // More samples than leaves: ties everywhere. The two maps are the first 70 and the
        // last 45 samples of one lookup, so they come from the same trees.
        const std::size_t n = 70, m = 45, t = static_cast<std::size_t>(f.trees);
        const map_values both = forest_leaves(f.projection, f.trees, f.depth, static_cast<int>(n + m), 1);
        map_values a, b;
        for (std::size_t k = 0; k < t; ++k) {
            a.insert(a.end(), both.begin() + static_cast<std::ptrdiff_t>(k * (n + m)),
                     both.begin() + static_cast<std::ptrdiff_t>(k * (n + m) + n));
            b.insert(b.end(), both.begin() + static_cast<std::ptrdiff_t>(k * (n + m) + n),
                     both.begin() + static_cast<std::ptrdiff_t>((k + 1) * (n + m)));
        }
        check_all(a, n, b, m, t, f.name);
    }
}

TEST(GroveSimilarity, WideLeafNumbersAreGroupedAsNarrowOnes)
{
    // leaf numbers past the counting table (the groups come from sorting) give the bits of
    // the same map renumbered 1, 2, 3
    std::mt19937 rng(5);
    const std::size_t n = 50, m = 30, t = 6;
    map_values narrow_a(n * t), narrow_b(m * t);
    for (auto& v : narrow_a)
        v = 1 + static_cast<std::uint32_t>(rng() % 3);
    for (auto& v : narrow_b)
        v = 1 + static_cast<std::uint32_t>(rng() % 3);
    auto widen = [](map_values v) {
        for (auto& x : v)
            x = x == 1 ? 7u : x == 2 ? 0x80000000u : 0xffffffffu;
        return v;
    };
    const map_values wide_a = widen(narrow_a), wide_b = widen(narrow_b);
    check_all(wide_a, n, wide_b, m, t, "wide leaf numbers");
    std::vector<double> narrow(n * n), wide(n * n);
    grove::proximity({narrow_a.data(), n, t}, nullptr, grove::precision::double_values, narrow.data(), {2, nullptr});
    grove::proximity({wide_a.data(), n, t}, nullptr, grove::precision::double_values, wide.data(), {2, nullptr});
    EXPECT_TRUE(same_bits(narrow, wide));
}

TEST(GroveSimilarity, EmptyMapsAndFewTouchedReferences)
{
    const map_values none;
    const map_values a = {1, 2, 3, 4, 1, 1, 2, 2}; // 4 samples, 2 trees
    // no output value to write: nothing is written (the output is null)
    const grove::leaf_map empty{none.data(), 0, 2};
    grove::proximity(empty, nullptr, grove::precision::double_values, nullptr, {3, nullptr}, 0.0);
    grove::proximity({a.data(), 4, 2}, &empty, grove::precision::single_values, nullptr, {3, nullptr}, 0.0);
    grove::neighbors(empty, {a.data(), 4, 2}, 2, nullptr, nullptr, {3, nullptr}, 0.0);
    // query (1, 9) shares tree 1's leaf with reference 1 alone: then 2, 3, 4 at proximity 0
    const map_values q = {1, 9};
    std::vector<double> index(4), prox(4);
    grove::neighbors({q.data(), 1, 2}, {a.data(), 4, 2}, 4, index.data(), prox.data(), {1, nullptr}, 0.0);
    EXPECT_EQ(index, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(prox, (std::vector<double>{0.5, 0, 0, 0}));
    const map_values q2 = {3, 2};
    grove::neighbors({q2.data(), 1, 2}, {a.data(), 4, 2}, 4, index.data(), nullptr, {1, nullptr}, 0.0);
    EXPECT_EQ(index, (std::vector<double>{3, 4, 1, 2}));
}

namespace {

// c / t correctly rounded to single by long division: 24 bits from the first 1, then the
// rounding bit and whether anything remains, to nearest, ties to even.
float divided_to_single(std::uint64_t c, std::uint64_t t)
{
    if (c == 0)
        return 0.0f;
    if (c >= t)
        return c == t ? 1.0f : NAN;
    std::uint64_t rest = c, mantissa = 0;
    int position = 0, bits = 0;
    while (bits < 25) {
        rest *= 2;
        const std::uint64_t bit = rest >= t ? 1 : 0;
        rest -= bit * t;
        ++position;
        if (bits > 0 || bit) {
            mantissa = mantissa * 2 + bit;
            ++bits;
        }
    }
    const bool half = (mantissa & 1) != 0;
    mantissa >>= 1;
    if (half && (rest != 0 || (mantissa & 1) != 0))
        ++mantissa;
    return static_cast<float>(std::ldexp(static_cast<double>(mantissa), -(position - 1)));
}

// The inverse of an odd t modulo 2^25.
std::uint64_t inverse(std::uint64_t t)
{
    std::uint64_t x = 1;
    for (int i = 0; i < 5; ++i)
        x = x * (2 - t * x);
    return x & ((std::uint64_t{1} << 25) - 1);
}

} // namespace

TEST(GroveSimilarity, SingleQuotientsOfManyTreesAreRoundedOnce)
{
    int double_rounding_misled = 0;
    for (std::uint64_t t : {16777215ull, 16777217ull, 16777219ull, 123456789ull, 2147483647ull, 4000000001ull,
                            4294967295ull}) {
        std::vector<std::uint64_t> counts = {0, 1, 2, t / 3, t / 2, t - 1, t};
        // Counts whose quotient lies within 2^-57 of the midpoint of two singles, so that
        // the double quotient is that midpoint: c * 2^25 = M * t + 1 or M * t - 1, M odd.
        if (t % 2 == 1) {
            const std::uint64_t span = std::uint64_t{1} << 25, inv = inverse(t);
            for (std::uint64_t whole : {span - inv, inv}) {
                const std::uint64_t product = whole * t;
                if (whole >= span / 2 && (product + 1) % span == 0)
                    counts.push_back((product + 1) / span);
                if (whole >= span / 2 && (product - 1) % span == 0)
                    counts.push_back((product - 1) / span);
            }
        }
        for (std::uint64_t c : counts) {
            const float want = divided_to_single(c, t);
            const float got = grove::single_quotient(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(t));
            EXPECT_EQ(got, want) << c << " / " << t;
            const float twice = static_cast<float>(static_cast<double>(c) / static_cast<double>(t));
            double_rounding_misled += twice != want ? 1 : 0;
        }
    }
    // the table holds cases where rounding the double quotient again would be wrong
    EXPECT_GT(double_rounding_misled, 0);
}
