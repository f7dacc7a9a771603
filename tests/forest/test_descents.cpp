// SPDX-License-Identifier: BSD-3-Clause
// The two descents on small trees: the routing rules (ties, NaN, exact leaf flags, whole
// numbers truncated), the order of the projection sum, every kind of malformed tree, and
// seeded random trees against a plain reference.
#include "descend.h"
#include "forest_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using forest::descend_axis_tree;
using forest::descend_projection_tree;
using forest::fault_kind;
using forest::tree_fault;
using leaves = std::vector<std::uint32_t>;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

using descent = void (*)(std::uint32_t*, const float*, std::size_t, int, const float*, int);

leaves run(descent descend, const std::vector<float>& tree, int d, const std::vector<float>& data,
           int n)
{
    leaves out(static_cast<std::size_t>(n), 0xdeadbeefu);
    descend(out.data(), tree.data(), tree.size(), d, data.empty() ? nullptr : data.data(), n);
    return out;
}

leaves axis(const std::vector<float>& tree, int d, const std::vector<float>& data)
{
    return run(descend_axis_tree, tree, d, data, static_cast<int>(data.size()) / d);
}

leaves projection(const std::vector<float>& tree, int d, const std::vector<float>& data)
{
    return run(descend_projection_tree, tree, d, data, static_cast<int>(data.size()) / d);
}

// Node 1 sends row `row` below 0.5 to node 2, the rest to node 3; nodes 2 and 3 are leaves.
std::vector<float> axis_split(float row = 0.0f, float flag = 0.0f)
{
    return {flag, row, 0.5f, 2.0f, 3.0f, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
}

// D = 2: node 1 projects onto (1, -1) with threshold 0; nodes 2 and 3 are leaves.
std::vector<float> projection_split(float kind = 1.0f, float flag = 0.0f)
{
    return {flag, kind, 1, -1, 0, 2, 3, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
}

TEST(AxisDescent, BelowGoesLeftTiesAndNaNGoRight)
{
    EXPECT_EQ(axis(axis_split(), 1, {0.2f, 0.5f, 0.7f, nan, -inf, inf, 0.49999997f}),
              (leaves{2, 3, 3, 3, 2, 3, 2}));
    auto nan_threshold = axis_split();
    nan_threshold[2] = nan;
    EXPECT_EQ(axis(nan_threshold, 1, {-inf, 0.2f, nan}), (leaves{3, 3, 3}));
}

TEST(AxisDescent, FeatureIndexIsTheZeroBasedRowTruncated)
{
    // Sample r has 0.9 in row r and 0.1 elsewhere, so the row tested is the sample that
    // goes right.
    const std::vector<float> data = {0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f};
    const struct {
        float feature;
        leaves expected;
    } cases[] = {{0.0f, {3, 2, 2}}, {1.0f, {2, 3, 2}}, {2.0f, {2, 2, 3}},
                 {2.7f, {2, 2, 3}}, {1.999f, {2, 3, 2}}, {-0.5f, {3, 2, 2}}};
    for (const auto& c : cases)
        EXPECT_EQ(axis(axis_split(c.feature), 3, data), c.expected) << c.feature;
}

TEST(Descents, OnlyExactlyOneMarksALeaf)
{
    const float internal[] = {0.0f, 0.5f, 2.0f, nan, -1.0f, std::nextafter(1.0f, 2.0f),
                              std::nextafter(1.0f, 0.0f)};
    for (float flag : internal) {
        EXPECT_EQ(axis(axis_split(0, flag), 1, {0.2f, 0.7f}), (leaves{2, 3})) << flag;
        EXPECT_EQ(projection(projection_split(1, flag), 2, {1, 2, 2, 2}), (leaves{2, 3})) << flag;
    }
    // A leaf root: nothing else of it is read, nor any coordinate.
    EXPECT_EQ(axis({1, nan, nan, 99, -4}, 1, {nan, 0.2f, 7}), (leaves{1, 1, 1}));
    EXPECT_EQ(projection({1, nan, nan, nan, nan, 99, -4}, 2, {nan, nan, 1, 2}), (leaves{1, 1}));
}

TEST(Descents, ChildFieldsAreTruncatedAndLeavesEndThePath)
{
    // Five nodes over two levels, children stored with fractions: 2.9 is node 2.
    const std::vector<float> tree = {0, 0, 0.5f, 2.9f, 3.5f,  //
                                     0, 1, 0.5f, 4.99f, 5.0f, //
                                     1, nan, nan, nan, nan,    //
                                     1, 0, 0, 0, 0,            //
                                     1, 0, 0, 0, 0};
    EXPECT_EQ(axis(tree, 2, {0.2f, 0.2f, 0.2f, 0.7f, 0.7f, 0.2f}), (leaves{4, 5, 3}));

    const std::vector<float> skew = {0, 1, 1, 0, 0.5f, 2.9f, 3.5f, //
                                     0, 1, 0, 1, 0.5f, 4.99f, 5,   //
                                     1, nan, nan, nan, nan, nan, nan,
                                     1, 0, 0, 0, 0, 0, 0, //
                                     1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(projection(skew, 2, {0.2f, 0.2f, 0.2f, 0.7f, 0.7f, 0.2f}), (leaves{4, 5, 3}));
}

TEST(ProjectionDescent, ComparesTheProjectionWithTheThreshold)
{
    // Projections -1, 0 (a tie) and 2.
    EXPECT_EQ(projection(projection_split(), 2, {1, 2, 2, 2, 3, 1}), (leaves{2, 3, 3}));
    // NaN in a coordinate, in a weight, or from 0 x Inf makes the projection NaN: right.
    EXPECT_EQ(projection(projection_split(), 2, {nan, 5, -5, nan}), (leaves{3, 3}));
    auto weights = projection_split();
    weights[2] = nan;
    EXPECT_EQ(projection(weights, 2, {0, 5}), (leaves{3}));
    weights[2] = 0;
    EXPECT_EQ(projection(weights, 2, {inf, 5, 1, 5}), (leaves{3, 2}));
}

TEST(ProjectionDescent, SumsInAscendingOrderRoundingEveryStep)
{
    const struct {
        const char* what;
        std::vector<float> weights;
        std::vector<float> sample;
        float threshold;
        std::uint32_t expected;
    } cases[] = {
        // Each added 1 is lost to rounding: the sum stays 16777216 and goes left; the
        // last two products first, or a double accumulator, would give 16777218.
        {"ascending order", {1, 1, 1}, {16777216.0f, 1, 1}, 16777218.0f, 2},
        // 16777216 + 1 rounds to 16777216 before the -1: 16777215 goes left, where a wider
        // accumulator would tie at 16777216 and go right.
        {"no wider sum", {1, 1, 1}, {16777216.0f, 1, -1}, 16777216.0f, 2},
        // (1 + 2^-23)^2 rounds to 1 + 2^-22 and cancels exactly; a fused multiply-add
        // would keep 2^-46 and go right.
        {"products rounded",
         {-1.0f, 1.0f + 0x1p-23f, 0},
         {1.0f + 0x1p-22f, 1.0f + 0x1p-23f, 0},
         0x1p-47f,
         2},
    };
    for (const auto& c : cases) {
        std::vector<float> tree = {0, 1};
        tree.insert(tree.end(), c.weights.begin(), c.weights.end());
        tree.insert(tree.end(), {c.threshold, 2, 3});
        tree.insert(tree.end(), {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(projection(tree, 3, c.sample), leaves{c.expected}) << c.what;
    }
}

TEST(ProjectionDescent, PassThroughNodesSendEverySampleLeft)
{
    for (float kind : {0.0f, 2.0f, nan, -1.0f, std::nextafter(1.0f, 2.0f)}) {
        auto tree = projection_split(kind);
        // Weights, threshold and right child of a pass-through are never read.
        tree[2] = nan;
        tree[3] = nan;
        tree[4] = -inf;
        tree[6] = nan;
        EXPECT_EQ(projection(tree, 2, {1, 2, 2, 2, 3, 1, nan, nan}), (leaves{2, 2, 2, 2})) << kind;
    }
}

TEST(ProjectionDescent, ZeroDimensionProjectsToZero)
{
    // Records of 5 values; with no data rows every projection is 0.0.
    const struct {
        float threshold;
        std::uint32_t expected;
    } cases[] = {{0.5f, 2}, {0x1p-149f, 2}, {0.0f, 3}, {-0.0f, 3}, {-1.0f, 3}, {nan, 3}};
    for (const auto& c : cases) {
        const std::vector<float> tree = {0, 1, c.threshold, 2, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        EXPECT_EQ(run(descend_projection_tree, tree, 0, {}, 3), leaves(3, c.expected))
            << c.threshold;
    }
}

TEST(Descents, NoSamplesReadAndWriteNothing)
{
    std::uint32_t sentinel = 77;
    for (int n : {0, -1, std::numeric_limits<int>::min()}) {
        descend_axis_tree(&sentinel, nullptr, 0, 3, nullptr, n);
        descend_projection_tree(&sentinel, nullptr, 0, 3, nullptr, n);
    }
    EXPECT_EQ(sentinel, 77u);
}

struct fault_case {
    const char* what;
    std::vector<float> tree;
    std::vector<float> data;
    fault_kind kind;
    const char* field;
    std::size_t node;
    std::size_t sample;
};

void expect_fault(descent descend, int d, const fault_case& c)
{
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.data.size()) / d;
    leaves out(static_cast<std::size_t>(n));
    try {
        descend(out.data(), c.tree.data(), c.tree.size(), d, c.data.data(), n);
        ADD_FAILURE() << "no fault";
    } catch (const tree_fault& f) {
        EXPECT_EQ(f.kind(), c.kind);
        EXPECT_STREQ(f.field(), c.field);
        EXPECT_EQ(f.node(), c.node);
        EXPECT_EQ(f.sample(), c.sample);
    }
}

// Node 1 of axis_split with one field replaced.
std::vector<float> axis_with(std::size_t field, float value)
{
    auto tree = axis_split();
    tree[field] = value;
    return tree;
}

TEST(AxisDescent, MalformedTreesFaultWhereASampleMeetsThem)
{
    using namespace forest::axis_node;
    const fault_case cases[] = {
        {"child 0", axis_with(left_child, 0), {0.2f}, fault_kind::not_a_node, "left_child", 1, 1},
        {"child 0.5 truncates to 0", axis_with(left_child, 0.5f), {0.2f}, fault_kind::not_a_node, "left_child", 1, 1},
        {"child -1", axis_with(left_child, -1), {0.2f}, fault_kind::not_a_node, "left_child", 1, 1},
        {"child K + 1", axis_with(right_child, 4), {0.2f, 0.7f}, fault_kind::not_a_node, "right_child", 1, 2},
        {"child 1e30", axis_with(right_child, 1e30f), {0.7f}, fault_kind::not_a_node, "right_child", 1, 1},
        {"child NaN", axis_with(left_child, nan), {0.2f}, fault_kind::not_finite, "left_child", 1, 1},
        {"child Inf", axis_with(right_child, inf), {0.7f}, fault_kind::not_finite, "right_child", 1, 1},
        {"child -Inf", axis_with(left_child, -inf), {0.2f}, fault_kind::not_finite, "left_child", 1, 1},
        {"feature D", axis_with(feature_index, 1), {0.2f}, fault_kind::not_a_row, "feature_index", 1, 1},
        {"feature -1", axis_with(feature_index, -1), {0.2f}, fault_kind::not_a_row, "feature_index", 1, 1},
        {"feature 3e9", axis_with(feature_index, 3e9f), {0.2f}, fault_kind::not_a_row, "feature_index", 1, 1},
        {"feature NaN", axis_with(feature_index, nan), {0.2f}, fault_kind::not_finite, "feature_index", 1, 1},
        {"feature -Inf", axis_with(feature_index, -inf), {0.2f}, fault_kind::not_finite, "feature_index", 1, 1},
        // 14 values hold 2 whole records: node 3 does not exist.
        {"partial record", {0, 0, 0.5f, 2, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0}, {0.7f}, fault_kind::not_a_node, "right_child", 1, 1},
        {"self loop", axis_with(left_child, 1), {0.2f}, fault_kind::cycle, "", 1, 1},
        // 1 -> 2 -> 1 -> ...: more than K = 3 visits end on node 2.
        {"two-node loop", {0, 0, 0.5f, 2, 3, 0, 0, 0.5f, 1, 1, 1, 0, 0, 0, 0}, {0.2f}, fault_kind::cycle, "", 2, 1},
        {"only internal nodes", {0, 0, 0.5f, 1, 1}, {0.9f}, fault_kind::cycle, "", 1, 1},
        // Node 2's bad fields lie off the path of sample 1; sample 2 reaches them.
        {"found where reached", {0, 0, 0.5f, 3, 2, 0, nan, 0, 9, 9, 1, 0, 0, 0, 0}, {0.2f, 0.7f}, fault_kind::not_finite, "feature_index", 2, 2},
    };
    for (const auto& c : cases)
        expect_fault(descend_axis_tree, 1, c);
}

TEST(AxisDescent, NoRowsFaultAtTheFirstInternalNode)
{
    leaves out(2);
    try {
        descend_axis_tree(out.data(), axis_split().data(), 15, 0, nullptr, 2);
        FAIL();
    } catch (const tree_fault& f) {
        EXPECT_EQ(f.kind(), fault_kind::not_a_row);
        EXPECT_STREQ(f.what(), "node 1 (reached by sample 1): feature_index holds 0, but the data have no rows");
    }
}

std::vector<float> projection_with(std::size_t field, float value)
{
    auto tree = projection_split();
    tree[field] = value;
    return tree;
}

TEST(ProjectionDescent, MalformedTreesFaultWhereASampleMeetsThem)
{
    const std::size_t left = forest::projection_node::left_child(2);
    const std::size_t right = forest::projection_node::right_child(2);
    const fault_case cases[] = {
        {"child 0", projection_with(left, 0), {1, 2}, fault_kind::not_a_node, "left_child", 1, 1},
        {"child 0.9", projection_with(left, 0.9f), {1, 2}, fault_kind::not_a_node, "left_child", 1, 1},
        {"child K + 1", projection_with(right, 4), {1, 2, 2, 2}, fault_kind::not_a_node, "right_child", 1, 2},
        {"child NaN", projection_with(right, nan), {3, 1}, fault_kind::not_finite, "right_child", 1, 1},
        {"child -Inf", projection_with(left, -inf), {1, 2}, fault_kind::not_finite, "left_child", 1, 1},
        {"pass-through child", {0, 0, 0, 0, 0, 7, 2, 1, 0, 0, 0, 0, 0, 0}, {1, 2}, fault_kind::not_a_node, "left_child", 1, 1},
        {"partial record", {0, 1, 1, -1, 0, 2, 3, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {3, 1}, fault_kind::not_a_node, "right_child", 1, 1},
        {"pass-through loop", {0, 0, 0, 0, 0, 2, 0, 0, 2, 0, 0, 0, 1, 0}, {3, 1}, fault_kind::cycle, "", 1, 1},
        {"found where reached", {0, 1, 1, -1, 0, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 9}, {1, 2, 3, 1, 2, 2}, fault_kind::cycle, "", 3, 2},
    };
    for (const auto& c : cases)
        expect_fault(descend_projection_tree, 2, c);
}

TEST(Descents, FaultTextsNameNodeSampleFieldAndRange)
{
    const struct {
        descent descend;
        std::vector<float> tree;
        std::vector<float> data;
        const char* text;
    } cases[] = {
        {descend_axis_tree, axis_with(4, 7.5f), {0.2f, 0.7f},
         "node 1 (reached by sample 2): right_child holds 7.5, which is not a node number (1..3)"},
        {descend_axis_tree, axis_with(1, 2), {0.2f},
         "node 1 (reached by sample 1): feature_index holds 2, which is not a data row (0..0)"},
        {descend_axis_tree, axis_with(3, -inf), {0.2f},
         "node 1 (reached by sample 1): left_child holds -Inf, which has no integer value"},
        {descend_axis_tree, axis_with(3, 1), {0.2f},
         "node 1 (reached by sample 1): the path passes more than 3 nodes without reaching a leaf (a cycle)"},
        {descend_projection_tree, {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0}, {3},
         "node 1 (reached by sample 1): the path passes more than 2 nodes without reaching a leaf (a cycle)"},
    };
    for (const auto& c : cases) {
        leaves out(c.data.size());
        try {
            c.descend(out.data(), c.tree.data(), c.tree.size(), 1, c.data.data(),
                      static_cast<int>(c.data.size()));
            ADD_FAILURE() << c.text;
        } catch (const tree_fault& f) {
            EXPECT_STREQ(f.what(), c.text);
        }
    }
}

// --- Seeded random trees against a plain reference --------------------------------------

// The reference reads each record into a struct first and walks the tree recursively; the
// projection forces every product and partial sum through a float in memory.
struct ref_node {
    bool leaf;
    bool split;
    std::vector<float> weights;
    float feature;
    float threshold;
    float left;
    float right;
};

std::vector<ref_node> parse(const std::vector<float>& tree, std::size_t d, bool axis_records)
{
    std::vector<ref_node> nodes;
    const std::size_t length = axis_records ? 5 : d + 5;
    for (std::size_t at = 0; at + length <= tree.size(); at += length) {
        const float* r = &tree[at];
        ref_node n;
        n.leaf = r[0] == 1.0f;
        if (axis_records) {
            n.split = true;
            n.feature = r[1];
            n.threshold = r[2];
            n.left = r[3];
            n.right = r[4];
        } else {
            n.split = r[1] == 1.0f;
            n.weights.assign(r + 2, r + 2 + d);
            n.feature = 0;
            n.threshold = r[d + 2];
            n.left = r[d + 3];
            n.right = r[d + 4];
        }
        nodes.push_back(n);
    }
    return nodes;
}

float ordered_projection(const std::vector<float>& w, const float* x)
{
    volatile float y = 0.0f;
    for (std::size_t j = 0; j < w.size(); ++j) {
        volatile float product = w[j] * x[j];
        y = y + product;
    }
    return y;
}

std::uint32_t reference_leaf(const std::vector<ref_node>& nodes, std::size_t k, const float* x,
                             bool axis_records)
{
    const ref_node& n = nodes[k - 1];
    if (n.leaf)
        return static_cast<std::uint32_t>(k);
    bool below;
    if (axis_records)
        below = x[static_cast<int>(std::trunc(n.feature))] < n.threshold;
    else
        below = n.split ? ordered_projection(n.weights, x) < n.threshold : true;
    return reference_leaf(nodes, static_cast<std::size_t>(std::trunc(below ? n.left : n.right)), x,
                          axis_records);
}

// Values that make ties, NaN and rounding near the threshold common.
float awkward(std::mt19937& rng)
{
    static const float pool[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3.0f, 16777216.0f, -16777216.0f,
                                 1.0f + 0x1p-23f, 0x1p-24f, 1e-30f, nan};
    std::uniform_int_distribution<int> which(0, 15);
    int w = which(rng);
    if (w < 12)
        return pool[w];
    return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
}

// A tree of k nodes whose children always lie further on, at most `reach` nodes on, so
// every path ends; fields stored with fractions and internal flags other than 1.0. One
// node in `leaf_odds` is a leaf.
std::vector<float> random_tree(std::mt19937& rng, std::size_t k, int d, bool axis_records,
                               const std::vector<float>& data, int n,
                               std::size_t reach = std::numeric_limits<std::size_t>::max(),
                               int leaf_odds = 4)
{
    const std::size_t dd = static_cast<std::size_t>(d);
    const std::size_t length = axis_records ? 5 : dd + 5;
    std::vector<float> tree(k * length);
    std::uniform_real_distribution<float> fraction(0.0f, 0.99f);
    std::uniform_int_distribution<int> sample(0, n - 1);
    const float internal_flags[] = {0.0f, 0.5f, 2.0f, nan};
    for (std::size_t i = 0; i < k; ++i) {
        float* r = &tree[i * length];
        if (i + 1 == k || std::uniform_int_distribution<int>(0, leaf_odds - 1)(rng) == 0) {
            r[0] = 1.0f;
            for (std::size_t j = 1; j < length; ++j)
                r[j] = awkward(rng); // never read
            continue;
        }
        std::uniform_int_distribution<std::size_t> later(i + 2, std::min(k, i + 1 + std::min(reach, k)));
        r[0] = internal_flags[std::uniform_int_distribution<int>(0, 3)(rng)];
        const float* x = &data[static_cast<std::size_t>(sample(rng)) * dd];
        if (axis_records) {
            int f = std::uniform_int_distribution<int>(0, d - 1)(rng);
            r[1] = static_cast<float>(f) + fraction(rng);
            r[2] = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? awkward(rng) : x[f];
            r[3] = static_cast<float>(later(rng)) + fraction(rng);
            r[4] = static_cast<float>(later(rng)) + fraction(rng);
        } else {
            r[1] = std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? awkward(rng) : 1.0f;
            std::vector<float> w(dd);
            for (std::size_t j = 0; j < dd; ++j)
                r[2 + j] = w[j] = awkward(rng);
            // Thresholds at the ordered projection of a sample (a tie), at the sum taken
            // backwards (differs by rounding), or anywhere.
            float backwards = 0.0f;
            for (std::size_t j = dd; j-- > 0;)
                backwards = backwards + w[j] * x[j];
            int pick = std::uniform_int_distribution<int>(0, 2)(rng);
            r[dd + 2] = pick == 0 ? ordered_projection(w, x) : pick == 1 ? backwards : awkward(rng);
            r[dd + 3] = static_cast<float>(later(rng)) + fraction(rng);
            r[dd + 4] = static_cast<float>(later(rng)) + fraction(rng);
        }
    }
    return tree;
}

void compare_with_reference(bool axis_records)
{
    // Dimensions below, at and past the vector widths (4, 8, 16) as well as small ones.
    const int dimensions[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33};
    for (unsigned seed = 1; seed <= 48; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const int d = dimensions[seed % 12];
        const int n = 200;
        std::vector<float> data(static_cast<std::size_t>(d) * n);
        for (float& v : data)
            v = awkward(rng);
        const std::size_t k = std::uniform_int_distribution<std::size_t>(1, 60)(rng);
        auto tree = random_tree(rng, k, d, axis_records, data, n);
        // A trailing partial record is not a node.
        tree.insert(tree.end(), {0.0f, 0.0f, 0.0f, 0.0f});
        const auto nodes = parse(tree, static_cast<std::size_t>(d), axis_records);
        // Several samples are walked side by side: counts that leave a few over, and
        // fewer than fill one group, on the first samples of the same data.
        for (int m : {1, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, n}) {
            const auto got = run(axis_records ? descend_axis_tree : descend_projection_tree, tree,
                                 d, data, m);
            for (int s = 0; s < m; ++s)
                ASSERT_EQ(got[static_cast<std::size_t>(s)],
                          reference_leaf(nodes, 1, &data[static_cast<std::size_t>(s) * d],
                                         axis_records))
                    << "sample " << s << " of " << m;
        }
    }
}

TEST(ProjectionDescent, EveryVectorLevelGivesThePlainLeaves)
{
    // Larger random trees and sample counts than above, every level this machine has
    // against the plain level; deep paths, so that lanes leave and take samples often.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed + 1000);
        const int d = std::uniform_int_distribution<int>(1, 40)(rng);
        const int n = 1000 + std::uniform_int_distribution<int>(0, 40)(rng);
        std::vector<float> data(static_cast<std::size_t>(d) * static_cast<std::size_t>(n));
        for (float& v : data)
            v = awkward(rng);
        const auto tree = random_tree(rng, 400, d, false, data, n, 40, 10);
        leaves plain(static_cast<std::size_t>(n));
        forest::descend_projection_tree_at(simd::level::plain, plain.data(), tree.data(), tree.size(), d,
                                           data.data(), n);
        for (simd::level level : {simd::level::avx2, simd::level::avx512}) {
            if (level > simd::supported())
                continue;
            leaves got(static_cast<std::size_t>(n), 0xdeadbeefu);
            forest::descend_projection_tree_at(level, got.data(), tree.data(), tree.size(), d, data.data(),
                                               n);
            ASSERT_EQ(got, plain) << simd::name(level);
        }
    }
}

// A projection tree of a shape the walks by nodes split unevenly: "deep" is a spine of
// `depth` internal nodes, each with a leaf on one side (the side alternating) and every
// third a pass-through; "complete" has every internal node at depth below `depth` split.
// Weights of every kind, NaN and the infinities among them; thresholds near the middle.
std::vector<float> shaped_tree(std::mt19937& rng, bool deep, int depth, int d, bool zero_weights = true)
{
    const std::size_t dd = static_cast<std::size_t>(d), length = dd + 5;
    const float odd[] = {nan, inf, -inf, 0.0f, -0.0f, 1e-30f};
    auto weight = [&] {
        const float w = rng() % 8 == 0 ? odd[rng() % 6] : std::normal_distribution<float>(0.0f, 1.0f)(rng);
        return zero_weights || w != 0.0f ? w : 1.0f;
    };
    std::vector<float> tree;
    auto internal = [&](bool split, std::size_t left, std::size_t right) {
        std::vector<float> r(length, 0.0f);
        r[1] = split ? 1.0f : 0.0f;
        for (std::size_t j = 0; j < dd; ++j)
            r[2 + j] = weight();
        r[dd + 2] = 0.3f * std::normal_distribution<float>(0.0f, 1.0f)(rng);
        r[dd + 3] = static_cast<float>(left);
        r[dd + 4] = static_cast<float>(right);
        tree.insert(tree.end(), r.begin(), r.end());
    };
    auto leaf = [&] {
        std::vector<float> r(length, 0.0f);
        r[0] = 1.0f;
        tree.insert(tree.end(), r.begin(), r.end());
    };
    if (deep) {
        // Node 2i + 1 is the spine's i-th node, node 2i + 2 its leaf.
        for (int i = 0; i < depth; ++i) {
            const std::size_t next = static_cast<std::size_t>(2 * i + 3), own_leaf = next - 1;
            if (i % 3 == 2)
                internal(false, next, own_leaf);
            else if (i % 2 == 0)
                internal(true, own_leaf, next);
            else
                internal(true, next, own_leaf);
            leaf();
        }
        leaf();
    } else {
        const std::size_t internals = (std::size_t(1) << depth) - 1;
        for (std::size_t k = 1; k <= 2 * internals + 1; ++k) {
            if (k <= internals)
                internal(true, 2 * k, 2 * k + 1);
            else
                leaf();
        }
    }
    return tree;
}

TEST(ProjectionDescent, WalksByNodesGiveThePlainLeavesOnEveryShapeAndCount)
{
    // Every level this machine has, with and without its walk by nodes, against the plain
    // level: D on both sides of a register's width, and widths whose last block of sixteen
    // overlaps the one before by 1 to 15 values, counts that are no multiple of eight,
    // below and above the walk by nodes' least count and past one of its blocks (8,192
    // samples up to 128 features), so that splits leave from none to fifteen samples to the
    // lanes behind them, data with NaN and the infinities. From 16 features a split also
    // sends its samples' sides at its children ahead, read there in place of projections.
    struct shape {
        const char* name;
        bool deep;
        int depth;
    } shapes[] = {{"deep spine", true, 300}, {"complete", false, 7}, {"single split", false, 1}};
    const float odd[] = {nan, inf, -inf, 0.0f, -0.0f};
    for (int d : {1, 2, 7, 8, 9, 16, 20, 31, 32, 33, 47}) {
        std::mt19937 rng(static_cast<std::uint32_t>(d) + 70000u);
        const int most = d <= 2 || d == 16 ? 8200 : 1503;
        std::vector<float> data(static_cast<std::size_t>(d) * static_cast<std::size_t>(most));
        for (float& v : data)
            v = rng() % 16 == 0 ? odd[rng() % 5] : std::normal_distribution<float>(0.0f, 1.0f)(rng);
        for (const shape& sh : shapes) {
            const auto tree = shaped_tree(rng, sh.deep, sh.depth, d);
            for (int n : {7, 63, 64, 65, 203, most}) {
                SCOPED_TRACE(std::string(sh.name) + ", D = " + std::to_string(d) + ", " + std::to_string(n) +
                             " samples");
                leaves plain(static_cast<std::size_t>(n));
                forest::descend_projection_tree_at(simd::level::plain, plain.data(), tree.data(), tree.size(), d,
                                                   data.data(), n);
                for (simd::level level : {simd::level::avx2, simd::level::avx512}) {
                    if (level > simd::supported())
                        continue;
                    leaves got(static_cast<std::size_t>(n), 0xdeadbeefu);
                    forest::descend_projection_tree_at(level, got.data(), tree.data(), tree.size(), d,
                                                       data.data(), n);
                    ASSERT_EQ(got, plain) << simd::name(level);
                    leaves lanes(static_cast<std::size_t>(n), 0xdeadbeefu);
                    forest::descend_projection_tree_lanes_at(level, lanes.data(), tree.data(), tree.size(), d,
                                                             data.data(), n);
                    ASSERT_EQ(lanes, plain) << simd::name(level) << " lanes";
                    leaves by_nodes(static_cast<std::size_t>(n), 0xdeadbeefu);
                    forest::descend_projection_tree_by_nodes_at(level, by_nodes.data(), tree.data(), tree.size(),
                                                                d, data.data(), n);
                    ASSERT_EQ(by_nodes, plain) << simd::name(level) << " by nodes";
                }
                leaves nonzero(static_cast<std::size_t>(n), 0xdeadbeefu);
                forest::descend_projection_tree_nonzero(nonzero.data(), tree.data(), tree.size(), d, data.data(), n);
                ASSERT_EQ(nonzero, plain) << "over nonzero weights";
            }
        }
    }
}

TEST(ProjectionDescent, WalksByNodesSplitEveryLastSampleOfANode)
{
    // Every count of samples left at a node after its whole registers (0 to 15), at a node
    // that projects and at a child whose side its parent has found already: the root sends
    // the first `lefts` of 100 samples left, and its children and theirs split those parts
    // again by patterns of other features, with NaN and the infinities among them. A node's
    // last register may hold any number of samples, and no more than that many numbers may
    // be stored at its place in the list, which the next node's samples follow. D = 8
    // projects at every node; 16 and 20 project two levels at a time (20: the last block of
    // sixteen overlaps the one before). The trees: complete of depth 3; the same with a
    // pass-through at the root and one before the left child; and with the root's left
    // child a leaf, so that the root projects onto one child only.
    const int n = 100;
    for (int d : {8, 16, 20}) {
        const std::size_t dd = static_cast<std::size_t>(d), length = dd + 5;
        // Records numbered from 1; a split projects onto feature `f` with weight 1 and a
        // little of the next, and sends projections below `threshold` left.
        auto split = [&](int f, float threshold, int left, int right) {
            std::vector<float> r(length, 0.0f);
            r[1] = 1.0f;
            r[2 + static_cast<std::size_t>(f)] = 1.0f;
            r[2 + static_cast<std::size_t>(f + 1) % dd] = 0.25f;
            r[dd + 2] = threshold;
            r[dd + 3] = static_cast<float>(left);
            r[dd + 4] = static_cast<float>(right);
            return r;
        };
        auto pass = [&](int to) {
            std::vector<float> r(length, 0.0f);
            r[dd + 3] = static_cast<float>(to);
            return r;
        };
        std::vector<float> leaf(length, 0.0f);
        leaf[0] = 1.0f;
        // Nodes 1 to 7 split, 8 to 15 are leaves, as a complete tree numbers them.
        std::vector<std::vector<float>> complete = {split(0, 0.0f, 2, 3), split(1, 0.1f, 4, 5),
                                                    split(2, -0.2f, 6, 7), split(3, 0.3f, 8, 9),
                                                    split(4, 0.0f, 10, 11), split(5, -0.1f, 12, 13),
                                                    split(6, 0.2f, 14, 15)};
        for (int k = 0; k < 8; ++k)
            complete.push_back(leaf);
        // The same below a pass-through at the root, with one more before the left child.
        std::vector<std::vector<float>> passing = {pass(2), split(0, 0.0f, 3, 5), pass(4),
                                                   split(1, 0.1f, 6, 7), split(2, -0.2f, 8, 9),
                                                   split(3, 0.3f, 10, 11), split(4, 0.0f, 12, 13),
                                                   split(5, -0.1f, 14, 15), split(6, 0.2f, 16, 17)};
        for (int k = 0; k < 8; ++k)
            passing.push_back(leaf);
        std::vector<std::vector<float>> one_child = complete;
        one_child[0] = split(0, 0.0f, 8, 3);
        one_child[2] = split(2, 2.6f, 6, 7);
        const std::pair<const char*, std::vector<std::vector<float>>> trees[] = {
            {"complete", complete}, {"pass-throughs", passing}, {"one child a split", one_child}};
        for (const auto& [name, records] : trees) {
            std::vector<float> tree;
            for (const auto& r : records)
                tree.insert(tree.end(), r.begin(), r.end());
            for (int lefts = 0; lefts <= 40; ++lefts) {
                SCOPED_TRACE(std::string(name) + ", D = " + std::to_string(d) + ", " + std::to_string(lefts) +
                             " samples left at the root");
                std::vector<float> data(dd * n);
                for (int s = 0; s < n; ++s) {
                    float* x = data.data() + static_cast<std::size_t>(s) * dd;
                    x[0] = s < lefts ? -1.0f - static_cast<float>(s % 3) : 1.0f;
                    for (std::size_t j = 1; j < dd; ++j)
                        x[j] = static_cast<float>((s * static_cast<int>(2 * j + 5) + lefts) % 11) - 5.0f;
                    if (s % 13 == 4)
                        x[1 + static_cast<std::size_t>(s) % (dd - 1)] = nan;
                    if (s % 17 == 6)
                        x[1 + static_cast<std::size_t>(s) % (dd - 1)] = s % 2 ? inf : -inf;
                }
                auto walk = [&](simd::level level, auto descend) {
                    leaves out(static_cast<std::size_t>(n), 0xdeadbeefu);
                    descend(level, out.data(), tree.data(), tree.size(), d, data.data(), n);
                    return out;
                };
                const leaves plain = walk(simd::level::plain, forest::descend_projection_tree_at);
                if (simd::level::avx512 <= simd::supported()) {
                    ASSERT_EQ(walk(simd::level::avx512, forest::descend_projection_tree_by_nodes_at), plain);
                }
            }
        }
    }
}

TEST(ProjectionDescent, TreesWithoutZeroWeightsGiveThePlainLeavesAtAvx2)
{
    // Trees without a zero weight, which AVX2 walks over every weight, sixteen samples of a
    // node at a time and then eight, four values of each row turned at a time: D below
    // four, D whose last block of four overlaps the one before by 1 to 3 values, up to the
    // widest such tree and past it (lanes there); node counts that leave no group, one, a
    // pair and a part of a group; weights and data with NaN, the infinities and
    // subnormals; a spine with pass-throughs. Against the plain level, bit for bit.
    if (simd::level::avx2 > simd::supported())
        GTEST_SKIP() << "no AVX2 here";
    struct shape {
        const char* name;
        bool deep;
        int depth;
    } shapes[] = {{"deep spine", true, 60}, {"complete", false, 7}, {"single split", false, 1}};
    const float odd[] = {nan, inf, -inf, 1e-40f, -0.0f};
    for (int d : {1, 2, 3, 4, 5, 7, 13, 16, 31, 48, 66, 128, 256, 257}) {
        std::mt19937 rng(static_cast<std::uint32_t>(d) + 71000u);
        const int most = d <= 16 ? 8200 : 1100;
        std::vector<float> data(static_cast<std::size_t>(d) * static_cast<std::size_t>(most));
        for (float& v : data)
            v = rng() % 16 == 0 ? odd[rng() % 5] : std::normal_distribution<float>(0.0f, 1.0f)(rng);
        for (const shape& sh : shapes) {
            const auto tree = shaped_tree(rng, sh.deep, sh.depth, d, false);
            for (int n : {64, 71, 203, most}) {
                SCOPED_TRACE(std::string(sh.name) + ", D = " + std::to_string(d) + ", " + std::to_string(n) +
                             " samples");
                leaves plain(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n), 0xdeadbeefu);
                forest::descend_projection_tree_at(simd::level::plain, plain.data(), tree.data(), tree.size(), d,
                                                   data.data(), n);
                forest::descend_projection_tree_at(simd::level::avx2, got.data(), tree.data(), tree.size(), d,
                                                   data.data(), n);
                ASSERT_EQ(got, plain);
            }
        }
    }
}

TEST(ProjectionDescent, WalksByNodesRaiseThePlainWalksCycleFault)
{
    // Node 1 sends projections below 0 to leaf 2, the others to node 3, which passes them
    // back to node 1: only the samples with a positive x0 go round, the first of them
    // named. Counts past the walk by nodes' least, the cycle met early, late and in a
    // later block, there also with NaN in x1 (weight 0) from some sample on, in one sample
    // in four, which sends those round too; then a cycle two splits long, below a
    // pass-through.
    struct cycle_case {
        const char* name;
        int d, n;
        std::vector<int> round; // the samples with a positive x0
        int nan_from = 0;
    } cases[] = {
        {"first sample", 1, 100, {0}},
        {"late, two of them", 7, 300, {250, 171}},
        {"the last", 9, 64, {63}},
        {"a later block", 2, 9000, {8500, 8999}},
        {"a later block, wide", 33, 2000, {1800}},
        {"a later block of many NaN", 2, 9000, {8700}, 8300},
    };
    for (const cycle_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t dd = static_cast<std::size_t>(c.d), length = dd + 5;
        std::vector<float> tree(3 * length, 0.0f);
        tree[1] = 1.0f;
        tree[2] = 1.0f; // w0
        tree[dd + 2] = 0.0f;
        tree[dd + 3] = 2.0f;
        tree[dd + 4] = 3.0f;
        tree[length] = 1.0f;
        tree[2 * length + dd + 3] = 1.0f;
        std::vector<float> data(dd * static_cast<std::size_t>(c.n), 0.25f);
        for (int s = 0; s < c.n; ++s)
            data[static_cast<std::size_t>(s) * dd] = -1.0f - static_cast<float>(s % 5);
        for (int s : c.round)
            data[static_cast<std::size_t>(s) * dd] = 2.0f;
        for (int s = c.nan_from; c.nan_from > 0 && s < c.n; s += 4)
            data[static_cast<std::size_t>(s) * dd + 1] = nan;
        using descent_at = void (*)(simd::level, std::uint32_t*, const float*, std::size_t, int, const float*, int);
        auto fault_at = [&](simd::level level, descent_at descend = forest::descend_projection_tree_at) {
            leaves out(static_cast<std::size_t>(c.n));
            try {
                descend(level, out.data(), tree.data(), tree.size(), c.d, data.data(), c.n);
            } catch (const tree_fault& f) {
                return std::string(f.what());
            }
            return std::string("no fault");
        };
        const std::string plain = fault_at(simd::level::plain);
        const int first = std::min(*std::min_element(c.round.begin(), c.round.end()), c.nan_from > 0 ? c.nan_from : c.n);
        EXPECT_NE(plain.find("reached by sample " + std::to_string(first + 1) + ")"), std::string::npos) << plain;
        for (simd::level level : {simd::level::avx2, simd::level::avx512})
            if (level <= simd::supported()) {
                EXPECT_EQ(fault_at(level), plain) << simd::name(level);
                EXPECT_EQ(fault_at(level, forest::descend_projection_tree_by_nodes_at), plain)
                    << simd::name(level) << " by nodes";
            }
        auto nonzero = [](simd::level, std::uint32_t* out, const float* nodes, std::size_t values, int d,
                          const float* x, int n) {
            forest::descend_projection_tree_nonzero(out, nodes, values, d, x, n);
        };
        EXPECT_EQ(fault_at(simd::level::plain, nonzero), plain) << "over nonzero weights";
    }
}

TEST(ProjectionDescent, ChainsOfPassThroughsSkippedOrOnACycleEndAsThePlainWalk)
{
    // The working copy sends a child that is a pass-through on to where its chain ends; a
    // chain round a cycle of pass-throughs ends nowhere and must still fault as the plain
    // walk does, for the same first sample. D = 1; a record is {flag, kind, w0, threshold,
    // left, right}; every split sends x0 above 0 left.
    const float leaf[] = {1, 0, 0, 0, 0, 0};
    auto pass = [](float to) { return std::vector<float>{0, 0, 0, 0, to, 0}; };
    auto split = [](float left, float right) { return std::vector<float>{0, 1, -1, 0, left, right}; };
    const std::vector<float> l(leaf, leaf + 6);
    struct tree_case {
        const char* name;
        std::vector<std::vector<float>> records;
    } cases[] = {
        {"a cycle of two pass-throughs", {split(2, 3), l, pass(4), pass(3)}},
        {"from the root, a chain into that cycle", {pass(5), l, pass(4), pass(3), split(2, 6), pass(3)}},
        {"a pass-through naming itself", {split(3, 2), l, pass(3)}},
        {"chains joined in their middle, children before their nodes, no cycle",
         {pass(4), l, l, split(7, 6), pass(8), pass(5), pass(5), split(2, 3)}},
    };
    const int n = 100;
    std::vector<float> data(n);
    for (int s = 0; s < n; ++s)
        data[static_cast<std::size_t>(s)] = s % 7 == 3 && s > 40 ? -1.0f : 1.0f + static_cast<float>(s);
    using descent_at = void (*)(simd::level, std::uint32_t*, const float*, std::size_t, int, const float*, int);
    auto nonzero = [](simd::level, std::uint32_t* out, const float* nodes, std::size_t values, int d,
                      const float* x, int count) {
        forest::descend_projection_tree_nonzero(out, nodes, values, d, x, count);
    };
    const std::pair<const char*, descent_at> walks[] = {{"chosen", forest::descend_projection_tree_at},
                                                        {"lanes", forest::descend_projection_tree_lanes_at},
                                                        {"by nodes", forest::descend_projection_tree_by_nodes_at},
                                                        {"over nonzero weights", nonzero}};
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> tree;
        for (const auto& r : c.records)
            tree.insert(tree.end(), r.begin(), r.end());
        for (int m : {9, 64, n}) {
            auto end = [&](simd::level level, descent_at descend) {
                leaves out(static_cast<std::size_t>(m));
                try {
                    descend(level, out.data(), tree.data(), tree.size(), 1, data.data(), m);
                } catch (const tree_fault& f) {
                    return std::string(f.what());
                }
                std::string all;
                for (std::uint32_t leaf_number : out)
                    all += std::to_string(leaf_number) + " ";
                return all;
            };
            const std::string plain = end(simd::level::plain, forest::descend_projection_tree_at);
            if (m == n) {
                EXPECT_EQ(plain.find("node") == std::string::npos, c.records.size() == 8) << plain;
            }
            for (simd::level level : {simd::level::plain, simd::level::avx2, simd::level::avx512}) {
                if (level > simd::supported())
                    continue;
                for (const auto& [name, descend] : walks)
                    EXPECT_EQ(end(level, descend), plain) << simd::name(level) << ", " << name << ", " << m
                                                          << " samples";
            }
        }
    }
}

// Subnormals, values past the single precision's integers, zeros of both signs.
const float tricky_values[] = {0x1p-149f, -1e-40f, 16777216.0f, -16777216.0f, 1.0f + 0x1p-23f, 0.0f, -0.0f, 3.0f};

// Complete trees of 255 splits over D features, each weight drawn by `weight`, and a
// threshold at the ordered projection of a sample or at its sum taken backwards, so that a
// sum in another order, or one that skips a product it must not, takes the other side.
// Data with subnormals and large values, and from sample 1,000 on in one sample in `every`
// an infinity or NaN, one in 4·every within the first 8,192 samples (a block with more
// than 1 in 16 such samples takes the lanes in the chosen walk, one with fewer the walk
// over nonzero weights and the checked walk for those; the block's first values are
// finite, as the walk checks them in runs). With `one_zero`, the
// root's first weight is +0, the tree's only zero one if `weight` draws none. The chosen
// walk and the walk over nonzero weights must give the reference leaves.
template <class Weight>
void expect_reference_leaves_over_nonzero_weights(int d, std::uint32_t seed, Weight weight, bool one_zero = false,
                                                  int every = 8, int n = 3000)
{
    SCOPED_TRACE("D = " + std::to_string(d) + ", " + std::to_string(n) + " samples, one in " +
                 std::to_string(every) + " not finite");
    const float not_finite[] = {inf, -inf, nan};
    std::mt19937 rng(seed);
    const std::size_t dd = static_cast<std::size_t>(d), length = dd + 5;
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> data(dd * static_cast<std::size_t>(n));
    for (float& v : data)
        v = rng() % 8 == 0 ? tricky_values[rng() % 8] : normal(rng);
    for (int s = 1000; s < n; s += s < 8192 ? 4 * every : every)
        data[static_cast<std::size_t>(s) * dd + rng() % dd] = not_finite[rng() % 3];
    const std::size_t internals = 255;
    std::vector<float> tree((2 * internals + 1) * length, 0.0f);
    for (std::size_t k = 0; k < 2 * internals + 1; ++k) {
        float* r = &tree[k * length];
        if (k >= internals) {
            r[0] = 1.0f;
            continue;
        }
        r[1] = 1.0f;
        std::vector<float> w(dd);
        for (std::size_t j = 0; j < dd; ++j)
            r[2 + j] = w[j] = one_zero && k == 0 && j == 0 ? 0.0f : weight(rng);
        const float* x = &data[static_cast<std::size_t>(rng() % n) * dd];
        float backwards = 0.0f;
        for (std::size_t j = dd; j-- > 0;)
            backwards = backwards + w[j] * x[j];
        r[dd + 2] = rng() % 2 ? ordered_projection(w, x) : backwards;
        r[dd + 3] = static_cast<float>(2 * k + 2);
        r[dd + 4] = static_cast<float>(2 * k + 3);
    }
    const auto nodes = parse(tree, dd, false);
    leaves chosen(static_cast<std::size_t>(n)), nonzero(static_cast<std::size_t>(n));
    descend_projection_tree(chosen.data(), tree.data(), tree.size(), d, data.data(), n);
    forest::descend_projection_tree_nonzero(nonzero.data(), tree.data(), tree.size(), d, data.data(), n);
    for (int s = 0; s < n; ++s) {
        const std::uint32_t expected = reference_leaf(nodes, 1, &data[static_cast<std::size_t>(s) * dd], false);
        ASSERT_EQ(chosen[static_cast<std::size_t>(s)], expected) << "sample " << s;
        ASSERT_EQ(nonzero[static_cast<std::size_t>(s)], expected) << "over nonzero weights, sample " << s;
    }
}

TEST(ProjectionDescent, SparseWeightsKeepTheReferenceLeaves)
{
    // Weights mostly +0 or -0, as forests grown on sparse projections have, which the
    // modules walk over their nonzero weights; the non-finite values most often where a
    // split weighs zero. D past one scan of the weights (256); samples with infinities or
    // NaN too few and too many for the walk, and blocks of both kinds in one call.
    auto sparse = [](std::mt19937& rng) {
        std::normal_distribution<float> normal(0.0f, 1.0f);
        const float nonzero = rng() % 4 == 0 ? tricky_values[rng() % 8] : normal(rng);
        return rng() % 6 != 0 ? (rng() % 2 ? 0.0f : -0.0f) : nonzero;
    };
    for (int d : {1, 5, 32, 300})
        for (int every : {2, 8})
            expect_reference_leaves_over_nonzero_weights(d, static_cast<std::uint32_t>(d * every) + 90000u, sparse,
                                                         false, every);
    expect_reference_leaves_over_nonzero_weights(5, 93000u, sparse, false, 8, 20000);
}

TEST(ProjectionDescent, TreesWithoutZeroWeightsWalkNonFiniteSamplesOverEveryWeight)
{
    // Trees without zero weights, which the modules walk over their nonzero weights with
    // AVX2: those are every weight, so that samples with infinities or NaN take the same
    // walk; with one zero weight they must not, since its product with an infinity is NaN.
    // D from a single feature to past one scan of the weights (256), with and without a
    // remainder after the blocks of eight that such a tree's sums turn in registers.
    auto dense = [](std::mt19937& rng) {
        std::normal_distribution<float> normal(0.0f, 1.0f);
        const float w = rng() % 4 == 0 ? tricky_values[rng() % 8] : normal(rng);
        return w == 0.0f ? 1.0f : w;
    };
    for (int d : {1, 3, 8, 9, 16, 20, 33, 300}) {
        expect_reference_leaves_over_nonzero_weights(d, static_cast<std::uint32_t>(d) + 91000u, dense);
        SCOPED_TRACE("one zero weight");
        expect_reference_leaves_over_nonzero_weights(d, static_cast<std::uint32_t>(d) + 92000u, dense, true);
    }
}

TEST(AxisDescent, MatchesPlainReferenceOnRandomTrees) { compare_with_reference(true); }

TEST(AxisDescent, TreesWithNodesNoSampleCanReachOrChildrenBeforeTheirNodeKeepTheirLeaves)
{
    // A tree whose every node names a row and two later children is walked without the
    // checks; these trees are not, yet must give the same leaves and raise nothing: a
    // malformed node that no sample reaches, and the nodes renumbered so that children
    // come before their node (without a cycle).
    using namespace forest::axis_node;
    const int n = 200;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const int d = std::uniform_int_distribution<int>(1, 9)(rng);
        std::vector<float> data(static_cast<std::size_t>(d) * n);
        for (float& v : data)
            v = awkward(rng);
        const std::size_t k = std::uniform_int_distribution<std::size_t>(2, 60)(rng);
        const auto tree = random_tree(rng, k, d, true, data, n);

        auto unreached = tree;
        const float kk = static_cast<float>(k);
        const float broken[][5] = {{0, static_cast<float>(d), 0, 1, 1},
                                   {0, nan, 0, kk + 1, kk + 1},
                                   {0, 0, 0, 0, 1},
                                   {0, 0, 0, 1, kk + 5},
                                   {0, 0, 0, kk + 1, kk + 1},
                                   {0, 0, 0, 1, inf}};
        const auto& b = broken[seed % 6];
        unreached.insert(unreached.end(), b, b + 5);

        // Node 1 stays the root; the others take a random order.
        std::vector<std::size_t> place(k);
        for (std::size_t i = 0; i < k; ++i)
            place[i] = i;
        std::shuffle(place.begin() + 1, place.end(), rng);
        std::vector<float> renumbered(tree.size());
        for (std::size_t i = 0; i < k; ++i) {
            const float* from = &tree[i * length];
            float* to = &renumbered[place[i] * length];
            std::copy(from, from + length, to);
            if (from[leaf_flag] != 1.0f)
                for (std::size_t c : {left_child, right_child})
                    to[c] = static_cast<float>(place[static_cast<std::size_t>(from[c]) - 1] + 1);
        }

        for (const auto* variant : {&unreached, &renumbered}) {
            const auto nodes = parse(*variant, 5, true);
            for (int m : {1, 7, 8, 9, 33, n}) {
                const auto got = run(descend_axis_tree, *variant, d, data, m);
                for (int s = 0; s < m; ++s)
                    ASSERT_EQ(got[static_cast<std::size_t>(s)],
                              reference_leaf(nodes, 1, &data[static_cast<std::size_t>(s) * d], true))
                        << (variant == &unreached ? "unreached" : "renumbered") << ", sample "
                        << s << " of " << m;
            }
        }
    }
}
TEST(ProjectionDescent, MatchesPlainReferenceOnRandomTrees) { compare_with_reference(false); }

// --- Faults met by several samples in flight ---------------------------------------------

// Where a plain walk of the parsed tree stops: a leaf, or the first fault on the path.
struct ref_end {
    bool fault;
    fault_kind kind;
    std::string field;
    std::size_t node;  // the leaf, or the node holding the bad field
    std::size_t steps; // internal nodes passed
};

bool whole_in(float v, double lo, double hi)
{
    return std::isfinite(v) && std::trunc(v) >= lo && std::trunc(v) <= hi;
}

ref_end reference_end(const std::vector<ref_node>& nodes, const float* x, std::size_t d,
                      bool axis_records)
{
    const std::size_t k = nodes.size();
    auto bad = [](float v, const char* field, std::size_t at, std::size_t steps) {
        return ref_end{true, std::isfinite(v) ? fault_kind::not_a_node : fault_kind::not_finite,
                       field, at, steps};
    };
    std::size_t at = 1;
    for (std::size_t steps = 0;; ++steps) {
        const ref_node& n = nodes[at - 1];
        if (n.leaf)
            return {false, fault_kind::cycle, "", at, steps};
        if (steps == k)
            return {true, fault_kind::cycle, "", at, steps};
        bool below = true;
        if (axis_records) {
            if (!whole_in(n.feature, 0, static_cast<double>(d) - 1))
                return {true, std::isfinite(n.feature) ? fault_kind::not_a_row : fault_kind::not_finite,
                        "feature_index", at, steps};
            below = x[static_cast<std::size_t>(std::trunc(n.feature))] < n.threshold;
        } else if (n.split) {
            below = ordered_projection(n.weights, x) < n.threshold;
        }
        const float c = below ? n.left : n.right;
        if (!whole_in(c, 1, static_cast<double>(k)))
            return bad(c, below ? "left_child" : "right_child", at, steps);
        at = static_cast<std::size_t>(std::trunc(c));
    }
}

// Breaks a few internal nodes of a random tree: children out of range, NaN or infinite,
// rows out of range, and children pointing back, which may close a cycle.
void break_nodes(std::mt19937& rng, std::vector<float>& tree, std::size_t d, bool axis_records)
{
    const std::size_t length = axis_records ? 5 : d + 5;
    const std::size_t k = tree.size() / length;
    std::uniform_int_distribution<std::size_t> node(0, k - 1);
    const int breaks = std::uniform_int_distribution<int>(1, static_cast<int>(k / 4) + 1)(rng);
    for (int b = 0; b < breaks; ++b) {
        float* r = &tree[node(rng) * length];
        if (r[0] == 1.0f)
            continue;
        const float kk = static_cast<float>(k);
        const float child_values[] = {0.0f, -3.0f, kk + 1.0f, nan, inf, -inf, 1.0f, 1.5f};
        float& child = r[length - 1 - static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 1)(rng))];
        if (axis_records && std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
            const float rows[] = {static_cast<float>(d), -1.0f, nan, 1e10f};
            r[1] = rows[std::uniform_int_distribution<int>(0, 3)(rng)];
        } else {
            child = child_values[std::uniform_int_distribution<int>(0, 7)(rng)];
        }
    }
}

TEST(Descents, FirstSampleInOrderNamesTheFaultAmongSamplesInFlight)
{
    // Samples walked side by side meet their faults at different depths; the one reported
    // must still be the fault of the first sample, in index order, that meets one.
    int later_met_sooner = 0;
    for (bool axis_records : {true, false}) {
        for (unsigned seed = 1; seed <= 300; ++seed) {
            SCOPED_TRACE(std::string(axis_records ? "axis" : "projection") + " seed " +
                         std::to_string(seed));
            std::mt19937 rng(seed);
            const int d = std::uniform_int_distribution<int>(1, 9)(rng);
            const std::size_t dd = static_cast<std::size_t>(d);
            const int n = std::uniform_int_distribution<int>(1, 80)(rng);
            std::vector<float> data(dd * static_cast<std::size_t>(n));
            for (float& v : data)
                v = awkward(rng);
            const std::size_t k = std::uniform_int_distribution<std::size_t>(2, 40)(rng);
            // Long paths of different lengths, so that faults lie at different depths.
            auto tree = random_tree(rng, k, d, axis_records, data, n, 3, 12);
            break_nodes(rng, tree, dd, axis_records);
            const auto nodes = parse(tree, dd, axis_records);

            std::vector<ref_end> ends;
            for (int s = 0; s < n; ++s)
                ends.push_back(reference_end(nodes, &data[static_cast<std::size_t>(s) * dd], dd,
                                             axis_records));
            std::size_t first = 0;
            while (first < ends.size() && !ends[first].fault)
                ++first;
            for (std::size_t s = first + 1; s < ends.size() && s < first + 8; ++s)
                later_met_sooner += ends[s].fault && ends[s].steps < ends[first].steps;

            leaves out(static_cast<std::size_t>(n));
            try {
                (axis_records ? descend_axis_tree : descend_projection_tree)(
                    out.data(), tree.data(), tree.size(), d, data.data(), n);
                ASSERT_EQ(first, ends.size()) << "no fault raised";
                for (std::size_t s = 0; s < ends.size(); ++s)
                    ASSERT_EQ(out[s], ends[s].node) << "sample " << s;
            } catch (const tree_fault& f) {
                ASSERT_LT(first, ends.size()) << f.what();
                EXPECT_EQ(f.sample(), first + 1) << f.what();
                EXPECT_EQ(f.node(), ends[first].node) << f.what();
                EXPECT_EQ(f.kind(), ends[first].kind) << f.what();
                EXPECT_EQ(f.field(), ends[first].field) << f.what();
            }
        }
    }
    // The trees above are only a test of the order if later samples often fault sooner.
    EXPECT_GT(later_met_sooner, 100);
}

TEST(Descents, AnEarlierSampleFaultingDeeperIsTheOneReported)
{
    // Node 1 sends row 0 below 0.5 down a chain 2 -> 3 -> 4 -> 5 and the rest to a right
    // child that is no node; nodes 6 and 7 are leaves. Sample 1 goes down the chain;
    // samples 2 ... 9 fault at once on node 1, so walked side by side they meet their
    // fault first.
    auto chain = [](float last_left, float first_right) {
        std::vector<float> t = {0, 0, 0.5f, 2, first_right};
        for (float next : {3.0f, 4.0f, 5.0f})
            t.insert(t.end(), {0, 0, 0.5f, next, next});
        t.insert(t.end(), {0, 0, 0.5f, last_left, 7, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0});
        return t;
    };
    std::vector<float> data(9, 0.7f);
    data[0] = 0.2f;
    const fault_case cases[] = {
        {"deeper NaN child", chain(nan, 99), data, fault_kind::not_finite, "left_child", 5, 1},
        // 1, 2, 3, 4, 5, 2, 3 pass all K = 7 nodes' worth; the eighth, node 4, is too many.
        {"deeper cycle", chain(2, 99), data, fault_kind::cycle, "", 4, 1},
        {"chain sound", chain(7, 99), data, fault_kind::not_a_node, "right_child", 1, 2},
    };
    for (const auto& c : cases)
        expect_fault(descend_axis_tree, 1, c);

    // The same with D = 1 pass-through nodes for the chain and a split at node 1.
    auto skew = [](float last_left, float first_right) {
        std::vector<float> t = {0, 1, 1, 0.5f, 2, first_right};
        for (float next : {3.0f, 4.0f, 5.0f})
            t.insert(t.end(), {0, 0, 0, 0, next, 0});
        t.insert(t.end(), {0, 0, 0, 0, last_left, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
        return t;
    };
    const fault_case skew_cases[] = {
        {"deeper NaN child", skew(nan, 99), data, fault_kind::not_finite, "left_child", 5, 1},
        {"deeper cycle", skew(2, 99), data, fault_kind::cycle, "", 4, 1},
        {"chain sound", skew(7, 99), data, fault_kind::not_a_node, "right_child", 1, 2},
    };
    for (const auto& c : skew_cases)
        expect_fault(descend_projection_tree, 1, c);
}

TEST(AxisDescent, CyclesInTreesWhoseFieldsAreAllInRangeFaultForTheFirstSampleInOrder)
{
    // Every field names a row or a node, so these trees are walked without the range tests
    // (children before their node, as guard nodes appended to a converted forest have);
    // node 3 sends row 0 from 0.8 up back to node 1, a cycle that only such samples meet:
    // 1 -> 3 -> 1 -> 3 passes all K = 4 nodes' worth, the next visit, node 1, is too many.
    // Below 0.5 ends at leaf 2, 0.5 ... 0.8 at leaf 4. The cycle is met by the first sample
    // in flight, by one taken later, by one after another sample's, by the last one, and by
    // enough samples to hold every lane while others wait, which no lane finishing shows.
    const std::vector<float> tree = {0, 0, 0.5f, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0.8f, 4, 1, 1, 0, 0, 0, 0};
    auto data_with_cycles_at = [](std::initializer_list<std::size_t> at) {
        std::vector<float> data(20);
        for (std::size_t s = 0; s < data.size(); ++s)
            data[s] = s % 3 == 0 ? 0.2f : 0.6f;
        for (std::size_t s : at)
            data[s] = 0.9f;
        return data;
    };
    const fault_case cases[] = {
        {"first in flight", tree, data_with_cycles_at({0}), fault_kind::cycle, "", 1, 1},
        {"taken later", tree, data_with_cycles_at({12}), fault_kind::cycle, "", 1, 13},
        {"two, the earlier one reported", tree, data_with_cycles_at({17, 9}), fault_kind::cycle, "", 1, 10},
        {"the last sample", tree, data_with_cycles_at({19}), fault_kind::cycle, "", 1, 20},
        {"every lane", tree, data_with_cycles_at({0, 1, 2, 3, 4, 5, 6, 7}), fault_kind::cycle, "", 1, 1},
        {"every lane, filled in turn", tree, data_with_cycles_at({11, 3, 4, 5, 6, 7, 8, 9, 10}),
         fault_kind::cycle, "", 1, 4},
        // A longer cycle behind a chain, 1 -> 3 -> 5 -> 6 -> 3, met by one sample of 64.
        {"deeper, longer cycle",
         {0, 0, 0.5f, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0.8f, 4, 5, 1, 0, 0, 0, 0, 0, 0, 0.1f, 4, 6,
          0, 0, 0.1f, 4, 3},
         [] {
             std::vector<float> data(64, 0.2f);
             data[40] = 0.9f;
             return data;
         }(),
         fault_kind::cycle, "", 6, 41},
    };
    for (const auto& c : cases) {
        expect_fault(descend_axis_tree, 1, c);
        expect_fault(forest::descend_axis_tree_unpaired, 1, c);
    }
    // Without a sample on the cycle the same tree gives the leaves.
    EXPECT_EQ(axis(tree, 1, std::vector<float>(16, 0.6f)), leaves(16, 4));
}

TEST(ProjectionDescent, RandomTreesAreSensitiveToTheOrderOfTheSum)
{
    // The random trees above would not catch a reordered sum unless their thresholds sit
    // where order matters: count the splits where the backward sum takes the other side.
    int differ = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const int d = std::uniform_int_distribution<int>(1, 9)(rng);
        std::vector<float> data(static_cast<std::size_t>(d) * 200);
        for (float& v : data)
            v = awkward(rng);
        const std::size_t k = std::uniform_int_distribution<std::size_t>(1, 60)(rng);
        const auto tree = random_tree(rng, k, d, false, data, 200);
        for (const auto& node : parse(tree, static_cast<std::size_t>(d), false)) {
            if (node.leaf || !node.split)
                continue;
            for (int s = 0; s < 200; ++s) {
                const float* x = &data[static_cast<std::size_t>(s) * static_cast<std::size_t>(d)];
                float backwards = 0.0f;
                for (std::size_t j = node.weights.size(); j-- > 0;)
                    backwards = backwards + node.weights[j] * x[j];
                differ += (ordered_projection(node.weights, x) < node.threshold) !=
                          (backwards < node.threshold);
            }
        }
    }
    EXPECT_GT(differ, 20);
}

// --- Trees that stress the working copies of the fast walks ------------------------------

// Every level this machine has, on the first m samples, against the reference.
void expect_reference_leaves(const std::vector<float>& tree, int d, const std::vector<float>& data,
                             bool axis_records, const char* what)
{
    SCOPED_TRACE(what);
    const auto nodes = parse(tree, static_cast<std::size_t>(d), axis_records);
    const int n = static_cast<int>(data.size() / static_cast<std::size_t>(std::max(d, 1)));
    for (simd::level level : {simd::level::plain, simd::level::avx2, simd::level::avx512}) {
        if (level > simd::supported())
            continue;
        for (int m : {1, 9, 16, 17, 33, 63, 64, 200, n}) {
            if (m > n)
                continue;
            // Beside the walk chosen, the other walks of a working copy: the 16-byte records
            // and the walk by leaf bits of an axis tree, the walk over nonzero weights of a
            // projection tree.
            leaves got(static_cast<std::size_t>(m), 0xdeadbeefu);
            leaves other(static_cast<std::size_t>(m), 0xdeadbeefu);
            leaves by_bits(static_cast<std::size_t>(m), 0xdeadbeefu);
            const char* other_name = axis_records ? "unpaired" : "over nonzero weights";
            if (axis_records) {
                forest::descend_axis_tree_at(level, got.data(), tree.data(), tree.size(), d, data.data(), m);
                forest::descend_axis_tree_unpaired(other.data(), tree.data(), tree.size(), d, data.data(), m);
                forest::descend_axis_tree_by_leaf_bits_at(level, by_bits.data(), tree.data(), tree.size(), d,
                                                          data.data(), m);
            } else {
                forest::descend_projection_tree_at(level, got.data(), tree.data(), tree.size(), d,
                                                   data.data(), m);
                forest::descend_projection_tree_nonzero(other.data(), tree.data(), tree.size(), d, data.data(), m);
                by_bits = got;
            }
            for (int s = 0; s < m; ++s) {
                const std::uint32_t expected =
                    reference_leaf(nodes, 1, &data[static_cast<std::size_t>(s) * std::max(d, 1)], axis_records);
                ASSERT_EQ(got[static_cast<std::size_t>(s)], expected) << simd::name(level) << ", sample " << s << " of " << m;
                ASSERT_EQ(other[static_cast<std::size_t>(s)], expected) << other_name << ", sample " << s << " of " << m;
                ASSERT_EQ(by_bits[static_cast<std::size_t>(s)], expected)
                    << "by leaf bits at " << simd::name(level) << ", sample " << s << " of " << m;
            }
        }
    }
}

// Node 1 stays the root; the other records take a random order, the child fields following.
std::vector<float> children_before_parents(std::mt19937& rng, const std::vector<float>& tree,
                                           std::size_t length, std::size_t left, std::size_t right,
                                           bool axis_records)
{
    const std::size_t k = tree.size() / length;
    std::vector<std::size_t> place(k);
    for (std::size_t i = 0; i < k; ++i)
        place[i] = i;
    std::shuffle(place.begin() + 1, place.end(), rng);
    std::vector<float> renumbered(tree.size());
    for (std::size_t i = 0; i < k; ++i) {
        const float* from = &tree[i * length];
        float* to = &renumbered[place[i] * length];
        std::copy(from, from + length, to);
        if (from[0] == 1.0f)
            continue;
        for (std::size_t c : {left, right})
            if (axis_records || c == left || from[1] == 1.0f)
                to[c] = static_cast<float>(place[static_cast<std::size_t>(from[c]) - 1] + 1) + 0.75f;
    }
    return renumbered;
}

TEST(Descents, TreesThatStressTheWorkingCopyKeepThePlainLeaves)
{
    // Weights and data of every awkward kind: both zeros, subnormals, infinities, NaN.
    const float pool[] = {0.0f, -0.0f, 0x1p-149f, -0x1p-140f, 1e-38f, inf, -inf, nan, 1.0f, -2.5f};
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed + 5000);
        const int d = std::uniform_int_distribution<int>(1, 20)(rng);
        const std::size_t dd = static_cast<std::size_t>(d);
        // More samples than one block of the walk by nodes holds, at every D here.
        const int n = 5000;
        std::vector<float> data(dd * n);
        for (float& v : data)
            v = std::uniform_int_distribution<int>(0, 5)(rng) == 0 ? pool[rng() % 10] : awkward(rng);

        for (bool axis_records : {true, false}) {
            const std::size_t length = axis_records ? 5 : dd + 5;
            const std::size_t left = axis_records ? 3 : dd + 3, right = left + 1;
            auto tree = random_tree(rng, 300, d, axis_records, data, n, 30, 12);
            if (!axis_records)
                for (std::size_t i = 0; i < 300; ++i)
                    for (std::size_t j = 0; j < dd; ++j)
                        if (rng() % 3 == 0)
                            tree[i * length + 2 + j] = pool[rng() % 10];
            expect_reference_leaves(tree, d, data, axis_records, "random");
            expect_reference_leaves(children_before_parents(rng, tree, length, left, right, axis_records), d,
                                    data, axis_records, "children before their parents");

            // Fields of negative zero and fractions: a flag of -0 is internal, a feature
            // of -0 or 0.999 is row 0, a split_kind of -0 a pass-through.
            auto signed_zeros = tree;
            for (std::size_t i = 0; i + 1 < 300; ++i) {
                float* r = &signed_zeros[i * length];
                if (r[0] == 1.0f)
                    continue;
                r[0] = -0.0f;
                if (axis_records)
                    r[1] = rng() % 2 ? -0.0f : 0.999f;
                else if (rng() % 4 == 0)
                    r[1] = -0.0f;
                r[axis_records ? 2 : dd + 2] = rng() % 2 ? -0.0f : r[axis_records ? 2 : dd + 2];
            }
            expect_reference_leaves(signed_zeros, d, data, axis_records, "negative zeros");
        }

        // Pass-through chains: every split reached through a run of up to 40 of them.
        std::vector<float> chains;
        const std::size_t length = dd + 5;
        auto add = [&](std::vector<float> r) {
            chains.insert(chains.end(), r.begin(), r.end());
            return chains.size() / length;
        };
        std::function<std::size_t(int)> grow = [&](int depth) -> std::size_t {
            std::vector<float> r(length, 0.0f);
            if (depth == 6) {
                r[0] = 1.0f;
                return add(r);
            }
            const std::size_t at = add(r);
            std::size_t last = at;
            for (int c = std::uniform_int_distribution<int>(0, 40)(rng); c > 0; --c) {
                std::vector<float> pass(length, 0.0f);
                pass[1] = c % 2 ? 2.0f : -0.0f;
                pass[dd + 4] = nan; // never read
                const std::size_t p = add(pass);
                chains[(last - 1) * length + dd + 3] = static_cast<float>(p) + 0.5f;
                last = p;
            }
            std::vector<float> split(length, 0.0f);
            split[1] = 1.0f;
            for (std::size_t j = 0; j < dd; ++j)
                split[2 + j] = rng() % 2 ? pool[rng() % 10] : awkward(rng);
            split[dd + 2] = awkward(rng);
            const std::size_t s = add(split);
            chains[(last - 1) * length + dd + 3] = static_cast<float>(s);
            const std::size_t l = grow(depth + 1);
            const std::size_t rr = grow(depth + 1);
            chains[(s - 1) * length + dd + 3] = static_cast<float>(l);
            chains[(s - 1) * length + dd + 4] = static_cast<float>(rr);
            return at;
        };
        grow(0);
        expect_reference_leaves(chains, d, data, false, "pass-through chains");
    }
}

// Past 255 features an axis tree's links cannot name a row, and calls of enough samples
// take the copy of 16-byte records instead of the paired one.
TEST(AxisDescent, TreesOfMoreFeaturesThanALinkNamesKeepTheirLeaves)
{
    std::mt19937 rng(7100);
    const int d = 300, n = 700;
    std::vector<float> data(static_cast<std::size_t>(d) * n);
    for (float& v : data)
        v = awkward(rng);
    for (int t = 0; t < 4; ++t) {
        const auto tree = random_tree(rng, 400, d, true, data, n, 30, 6);
        expect_reference_leaves(tree, d, data, true, "random");
        expect_reference_leaves(children_before_parents(rng, tree, 5, 3, 4, true), d, data, true,
                                "children before their parents");
    }
}

TEST(AxisDescent, TreesOfMostlyInternalNodesSharingChildrenKeepTheirLeaves)
{
    // The working copies place the internal nodes by their ranks, held in the copy's own
    // room while it is made, which leaves room for them up to three internal nodes in four;
    // past that the nodes keep their positions. Around that share, in trees whose internal
    // nodes share their children (no cycle), at every node count modulo 4, in both copies.
    std::mt19937 rng(7300);
    const int d = 5, n = 300;
    std::vector<float> data(static_cast<std::size_t>(d) * n);
    for (float& v : data)
        v = awkward(rng);
    for (std::size_t k : {8, 9, 10, 11, 40, 41, 42, 43}) {
        for (std::size_t internal = 3 * k / 4 - 2; internal <= std::min(3 * k / 4 + 2, k - 1); ++internal) {
            std::vector<float> tree(5 * k, 1.0f);
            for (std::size_t p = 0; p < internal; ++p) {
                std::uniform_int_distribution<std::size_t> later(p + 2, k);
                const float split[] = {0.0f, static_cast<float>(rng() % d), awkward(rng),
                                       static_cast<float>(later(rng)), static_cast<float>(later(rng))};
                std::copy(split, split + 5, tree.begin() + static_cast<std::ptrdiff_t>(5 * p));
            }
            const std::string share = std::to_string(internal) + " of " + std::to_string(k) + " internal";
            expect_reference_leaves(tree, d, data, true, share.c_str());
            expect_reference_leaves(children_before_parents(rng, tree, 5, 3, 4, true), d, data, true,
                                    (share + ", children before their parents").c_str());
        }
    }
}

// --- The walk by leaf bits ----------------------------------------------------------------

// A tree grown from the root, `depth` levels at most, one node in five a leaf before that,
// with the fields stored with fractions and internal flags other than 1.0. Thresholds lie
// at a sample's value (a tie), at an awkward value (NaN, both zeros, large), at an infinity,
// or anywhere. With guards, a split in three sends what fails its test through a guard, as
// the importer writes them: threshold +Inf, the split's right subtree below it, NaN and +Inf
// to the split's left subtree, which the two then share.
std::vector<float> grown_axis_tree(std::mt19937& rng, int depth, int d, const std::vector<float>& data, int n,
                                   bool guards)
{
    std::vector<float> tree;
    std::uniform_real_distribution<float> fraction(0.0f, 0.99f);
    const float internal_flags[] = {0.0f, 0.5f, 2.0f, nan};
    auto add = [&](std::initializer_list<float> record) {
        tree.insert(tree.end(), record);
        return tree.size() / 5; // its node number
    };
    std::function<std::size_t(int)> grow = [&](int level) -> std::size_t {
        if (level == depth || (level > 0 && rng() % 5 == 0))
            return add({1.0f, awkward(rng), awkward(rng), awkward(rng), awkward(rng)});
        const std::size_t at = add({0, 0, 0, 0, 0});
        const int f = static_cast<int>(rng() % static_cast<unsigned>(d));
        const float x = data[(rng() % static_cast<unsigned>(n)) * static_cast<unsigned>(d) + static_cast<unsigned>(f)];
        const float thresholds[] = {x, awkward(rng), rng() % 2 ? inf : -inf,
                                    std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng)};
        const std::size_t left = grow(level + 1), right = grow(level + 1);
        float* r = &tree[5 * (at - 1)];
        r[0] = internal_flags[rng() % 4];
        r[1] = static_cast<float>(f) + fraction(rng);
        r[2] = thresholds[rng() % 4];
        r[3] = static_cast<float>(left) + fraction(rng);
        r[4] = static_cast<float>(right) + fraction(rng);
        if (guards && rng() % 3 == 0) {
            const std::size_t guard = add({0.0f, static_cast<float>(f), inf, static_cast<float>(right),
                                           static_cast<float>(left)});
            tree[5 * (at - 1) + 4] = static_cast<float>(guard);
        }
        return at;
    };
    grow(0);
    return tree;
}

std::vector<float> awkward_data(std::mt19937& rng, int d, int n)
{
    std::vector<float> data(static_cast<std::size_t>(d) * static_cast<std::size_t>(n));
    for (float& v : data)
        v = rng() % 8 == 0 ? (rng() % 2 ? inf : -inf) : awkward(rng);
    return data;
}

// A complete tree of the given depth over rows 0 ... 2, node p at 2p + 2 and 2p + 3.
std::vector<float> complete_axis_tree(int depth)
{
    const std::size_t internal = (std::size_t{1} << depth) - 1;
    std::vector<float> tree(5 * (2 * internal + 1), 1.0f);
    for (std::size_t p = 0; p < internal; ++p) {
        const float r[] = {0.0f, static_cast<float>(p % 3), static_cast<float>(p % 7) * 0.25f - 0.75f,
                           static_cast<float>(2 * p + 2), static_cast<float>(2 * p + 3)};
        std::copy(r, r + 5, tree.begin() + static_cast<std::ptrdiff_t>(5 * p));
    }
    return tree;
}

// The text of the fault the plain walk raises for the tree on the first n samples, or "".
std::string plain_axis_fault(const std::vector<float>& tree, int d, const std::vector<float>& data, int n)
{
    leaves out(static_cast<std::size_t>(n));
    try {
        forest::descend_axis_tree_at(simd::level::plain, out.data(), tree.data(), tree.size(), d, data.data(), n);
    } catch (const tree_fault& f) {
        return f.what();
    }
    return "";
}

TEST(AxisDescent, WalkByLeafBitsKeepsThePlainLeaves)
{
    // Widths below, at and past the blocks of 8 and 16 features that the walk turns, trees of
    // one word of 32 leaves and of several, shared subtrees, ties, NaN and both infinities on
    // both sides of a comparison, and records in any order.
    std::mt19937 rng(7700);
    int taken = 0, tried = 0;
    for (int d : {1, 3, 8, 9, 16, 17, 40, 256}) {
        const int n = 230;
        const auto data = awkward_data(rng, d, n);
        for (int depth : {1, 2, 5, 6, 8, 10}) {
            for (bool guards : {false, true}) {
                const auto tree = grown_axis_tree(rng, depth, d, data, n, guards);
                const std::string what = "D " + std::to_string(d) + ", depth " + std::to_string(depth) +
                                         (guards ? ", guards" : "");
                ++tried;
                taken += forest::axis_tree_walks_by_leaf_bits(simd::level::avx2, tree.data(), tree.size(), d);
                expect_reference_leaves(tree, d, data, true, what.c_str());
                expect_reference_leaves(children_before_parents(rng, tree, 5, 3, 4, true), d, data, true,
                                        (what + ", children before their parents").c_str());
            }
        }
    }
    // Most of these trees fit: at most 512 leaves (where the processor has the walk).
    if (simd::level::avx2 <= simd::supported()) {
        EXPECT_GT(taken, tried * 2 / 3);
    }
}

TEST(AxisDescent, WalkByLeafBitsTakesTreesUpTo512LeavesThatCannotFault)
{
    // Complete trees: 512 leaves fit, 1024 do not. A fault or a cycle where a sample can reach
    // it sends the tree to the checked walks, with the fault of the plain walk; one where no
    // sample can does not.
    auto complete = complete_axis_tree;
    std::mt19937 rng(7800);
    const int d = 3, n = 600;
    const auto data = awkward_data(rng, d, n);
    for (simd::level level : {simd::level::avx2, simd::level::avx512}) {
        if (level > simd::supported())
            continue;
        SCOPED_TRACE(simd::name(level));
        EXPECT_TRUE(forest::axis_tree_walks_by_leaf_bits(level, complete(9).data(), complete(9).size(), d));
        EXPECT_FALSE(forest::axis_tree_walks_by_leaf_bits(level, complete(10).data(), complete(10).size(), d));
        EXPECT_FALSE(forest::axis_tree_walks_by_leaf_bits(simd::level::plain, complete(9).data(),
                                                          complete(9).size(), d));

        struct faulty {
            const char* what;
            std::size_t field; // of node 6, at depth 2, which samples reach and leave on the left
            float value;
        };
        const faulty cases[] = {
            {"a cycle back to the root", 3, 1.0f},
            {"a child past the last node", 3, 1e6f},
            {"a NaN child", 3, nan},
            {"a row past the last", 1, 3.0f},
            {"a negative row", 1, -1.0f},
        };
        for (const faulty& c : cases) {
            SCOPED_TRACE(c.what);
            auto tree = complete(6);
            tree[5 * 5 + c.field] = c.value;
            EXPECT_FALSE(forest::axis_tree_walks_by_leaf_bits(level, tree.data(), tree.size(), d));
            const std::string plain_fault = plain_axis_fault(tree, d, data, n);
            std::string fault;
            leaves out(static_cast<std::size_t>(n));
            try {
                forest::descend_axis_tree_by_leaf_bits_at(level, out.data(), tree.data(), tree.size(), d,
                                                          data.data(), n);
            } catch (const tree_fault& f) {
                fault = f.what();
            }
            EXPECT_FALSE(plain_fault.empty());
            EXPECT_EQ(fault, plain_fault);
        }
        // Records past the tree's last leaf that no path reaches may hold anything.
        auto tree = complete(5);
        tree.insert(tree.end(), {0.0f, nan, 0.0f, 1e9f, -4.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f});
        EXPECT_TRUE(forest::axis_tree_walks_by_leaf_bits(level, tree.data(), tree.size(), d));
        expect_reference_leaves(tree, d, data, true, "unreached records");
    }
}

TEST(AxisDescent, WalkByLeafBitsAcrossTreesKeepsThePlainLeaves)
{
    // Blocks of samples through every tree, the rows turned once for all of them: trees that
    // test a scattered few of 200 features (which the walk of one tree leaves to the paired
    // walk), guards, a tree that is a leaf, a last block short of the lanes, items cut down to
    // one block, on one thread and on several. A tree the walk cannot take leaves the output
    // untouched.
    std::mt19937 rng(7900);
    for (int d : {17, 200}) {
        const int n = 64 * 5 + 37;
        const auto data = awkward_data(rng, d, n);
        std::vector<std::vector<float>> trees;
        while (trees.size() < 12) {
            auto tree = grown_axis_tree(rng, 1 + static_cast<int>(trees.size() % 4), d, data, n, trees.size() % 3 == 1);
            if (forest::axis_tree_walks_by_leaf_bits(simd::level::avx2, tree.data(), tree.size(), d) ||
                simd::level::avx2 > simd::supported())
                trees.push_back(std::move(tree));
        }
        trees.push_back({1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        std::vector<forest::tree_view> views;
        for (const auto& tree : trees)
            views.push_back({tree.data(), tree.size()});
        const int count = static_cast<int>(views.size());
        leaves expected;
        for (const auto& tree : trees) {
            const auto nodes = parse(tree, static_cast<std::size_t>(d), true);
            for (int s = 0; s < n; ++s)
                expected.push_back(reference_leaf(nodes, 1, &data[static_cast<std::size_t>(s * d)], true));
        }
        for (simd::level level : {simd::level::avx2, simd::level::avx512}) {
            if (level > simd::supported())
                continue;
            for (int threads : {1, 3}) {
                for (std::size_t part_steps : {std::size_t{1}, std::size_t{1} << 20}) {
                    SCOPED_TRACE("D " + std::to_string(d) + " at " + simd::name(level) + " on " +
                                 std::to_string(threads) + " threads, parts of " + std::to_string(part_steps));
                    leaves out(expected.size(), 0xdeadbeefu);
                    ASSERT_TRUE(forest::lookup_axis_by_leaf_bits_at(level, views.data(), count, d, data.data(), n,
                                                                    out.data(), {threads, nullptr}, part_steps));
                    EXPECT_EQ(out, expected);
                }
            }
            // A tree of 512 leaves, of more splits a level than the walk takes whole, takes its top
            // levels by leaf bits; with a fault anywhere in its records it goes to the walks of one
            // tree, and a fault there is that walk's, named by its place in the whole forest;
            // alone, it is then not taken.
            std::vector<float> wide(5 * 1023, 1.0f);
            for (std::size_t p = 0; p < 511; ++p) {
                const float r[] = {0.0f, static_cast<float>(p % 3), 0.0f, static_cast<float>(2 * p + 2),
                                   static_cast<float>(2 * p + 3)};
                std::copy(r, r + 5, wide.begin() + static_cast<std::ptrdiff_t>(5 * p));
            }
            auto with_wide = views;
            with_wide.insert(with_wide.begin() + 3, {wide.data(), wide.size()});
            leaves wide_expected(expected.begin(), expected.begin() + 3 * n);
            const auto wide_nodes = parse(wide, static_cast<std::size_t>(d), true);
            for (int s = 0; s < n; ++s)
                wide_expected.push_back(reference_leaf(wide_nodes, 1, &data[static_cast<std::size_t>(s * d)], true));
            wide_expected.insert(wide_expected.end(), expected.begin() + 3 * n, expected.end());
            leaves out(wide_expected.size(), 0xdeadbeefu);
            EXPECT_TRUE(forest::lookup_axis_by_leaf_bits_at(level, with_wide.data(), count + 1, d, data.data(), n,
                                                            out.data(), {3, nullptr}, 1000));
            EXPECT_EQ(out, wide_expected);
            auto unreached_fault = wide;
            unreached_fault.insert(unreached_fault.end(), {0.0f, -1.0f, 0.0f, 1.0f, 1.0f});
            const forest::tree_view unreached{unreached_fault.data(), unreached_fault.size()};
            EXPECT_TRUE(forest::lookup_axis_by_leaf_bits_at(level, with_wide.data() + 3, 1, d, data.data(), n,
                                                            out.data(), {1, nullptr}, 1000));
            EXPECT_FALSE(forest::lookup_axis_by_leaf_bits_at(level, &unreached, 1, d, data.data(), n, out.data(),
                                                             {1, nullptr}, 1000));
            auto broken = wide;
            broken[5 * 1 + 1] = -1.0f; // a row before the first, at node 2
            with_wide[3] = {broken.data(), broken.size()};
            const std::string plain_fault = plain_axis_fault(broken, d, data, n);
            ASSERT_FALSE(plain_fault.empty());
            try {
                forest::lookup_axis_by_leaf_bits_at(level, with_wide.data(), count + 1, d, data.data(), n, out.data(),
                                                    {3, nullptr}, 1000);
                ADD_FAILURE() << "no fault";
            } catch (const forest::forest_fault& f) {
                EXPECT_EQ(f.tree(), 3u);
                EXPECT_EQ(std::string(f.what()), plain_fault);
            }
        }
    }
}

TEST(AxisDescent, TopLevelsByLeafBitsKeepThePlainLeaves)
{
    // Trees too large for the walk by leaf bits whole, as random-trees embeddings grow them
    // (leaves at every depth, the top levels nearly complete): their top levels across trees
    // by leaf bits, the paired walk from where each sample leaves them. Guards sharing
    // subtrees, ties, NaN and both infinities in the data and the thresholds, records in any
    // order, widths up to the paired copy's 255 rows, counts below the lanes and past the
    // blocks, items cut down to one block, one thread and several; beside them trees taken
    // whole, trees that are a leaf and a tree walked alone.
    std::mt19937 rng(8100);
    for (int d : {1, 17, 40, 255}) {
        const int n = 64 * 4 + 9;
        const auto data = awkward_data(rng, d, n);
        std::vector<std::vector<float>> trees;
        for (int depth : {9, 10, 11, 12})
            for (bool guards : {false, true}) {
                trees.push_back(grown_axis_tree(rng, depth, d, data, n, guards));
                trees.push_back(children_before_parents(rng, trees.back(), 5, 3, 4, true));
            }
        trees.push_back(grown_axis_tree(rng, 3, d, data, n, false));
        trees.push_back({1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        auto alone = grown_axis_tree(rng, 10, d, data, n, false);
        alone.insert(alone.end(), {0.0f, nan, 0.0f, 1.0f, 1.0f}); // a record no path reaches
        trees.push_back(alone);
        std::vector<forest::tree_view> views;
        for (const auto& tree : trees)
            views.push_back({tree.data(), tree.size()});
        const int count = static_cast<int>(views.size());
        for (simd::level level : {simd::level::avx2, simd::level::avx512}) {
            if (level > simd::supported())
                continue;
            // The deep trees take the top levels, by themselves and by the shape's choice.
            int taken = 0, chosen = 0;
            leaves scratch(static_cast<std::size_t>(n));
            for (int t = 0; t < 8; ++t) {
                taken += forest::lookup_axis_by_top_levels_at(level, &views[static_cast<std::size_t>(t)], 1, d,
                                                              data.data(), n, scratch.data(), {1, nullptr}, 1000);
                chosen += forest::lookup_axis_by_leaf_bits_at(level, &views[static_cast<std::size_t>(t)], 1, d,
                                                              data.data(), n, scratch.data(), {1, nullptr}, 1000);
            }
            EXPECT_GE(taken, 6) << simd::name(level);
            EXPECT_GE(chosen, 6) << simd::name(level);
            for (int m : {64 * 3 + 15, n}) {
                leaves expected;
                for (const auto& tree : trees) {
                    const auto nodes = parse(tree, static_cast<std::size_t>(d), true);
                    for (int s = 0; s < m; ++s)
                        expected.push_back(reference_leaf(nodes, 1, &data[static_cast<std::size_t>(s * d)], true));
                }
                for (int threads : {1, 3}) {
                    for (std::size_t part_steps : {std::size_t{1}, std::size_t{1} << 20}) {
                        SCOPED_TRACE("D " + std::to_string(d) + ", " + std::to_string(m) + " samples at " +
                                     simd::name(level) + " on " + std::to_string(threads) + " threads, parts of " +
                                     std::to_string(part_steps));
                        leaves out(expected.size(), 0xdeadbeefu);
                        ASSERT_TRUE(forest::lookup_axis_by_top_levels_at(level, views.data(), count, d, data.data(),
                                                                         m, out.data(), {threads, nullptr},
                                                                         part_steps));
                        EXPECT_EQ(out, expected) << "top levels wherever they fit";
                        std::fill(out.begin(), out.end(), 0xdeadbeefu);
                        ASSERT_TRUE(forest::lookup_axis_by_leaf_bits_at(level, views.data(), count, d, data.data(),
                                                                        m, out.data(), {threads, nullptr},
                                                                        part_steps));
                        EXPECT_EQ(out, expected) << "walks chosen by shape";
                    }
                }
            }
        }
    }
}

TEST(AxisDescent, TopLevelsByLeafBitsLeaveTreesThatCanFaultToTheCheckedWalks)
{
    // A complete tree of depth 9, whose top 6 levels end at 64 nodes, broken below them where
    // samples reach: a cycle back up (every field in range), a child past the last node, a
    // NaN child, a row past the last. The tree goes to the walks of one tree, which raise the
    // plain walk's fault; the same cycle where no path reaches it leaves the tree to the top
    // levels.
    const auto complete = complete_axis_tree(9);
    std::mt19937 rng(8200);
    const int d = 3, n = 300;
    const auto data = awkward_data(rng, d, n);
    // The node at depth 7 that sample 0 passes, and the child field it takes there.
    std::size_t below = 0;
    for (int level = 0; level < 7; ++level) {
        const float* r = &complete[5 * below];
        below = r[2] > data[static_cast<std::size_t>(r[1])] ? 2 * below + 1 : 2 * below + 2;
    }
    const float* r = &complete[5 * below];
    const std::size_t taken = r[2] > data[static_cast<std::size_t>(r[1])] ? 3 : 4;
    struct faulty {
        const char* what;
        std::size_t field;
        float value;
    };
    const faulty cases[] = {
        {"a cycle back to the root", taken, 1.0f},
        {"a cycle back to its parent", taken, static_cast<float>((below - 1) / 2 + 1)},
        {"a child past the last node", taken, 1e6f},
        {"a NaN child", taken, nan},
        {"a row past the last", 1, 3.0f},
    };
    for (simd::level level : {simd::level::avx2, simd::level::avx512}) {
        if (level > simd::supported())
            continue;
        SCOPED_TRACE(simd::name(level));
        leaves out(static_cast<std::size_t>(n));
        const forest::tree_view whole{complete.data(), complete.size()};
        EXPECT_TRUE(forest::lookup_axis_by_leaf_bits_at(level, &whole, 1, d, data.data(), n, out.data(),
                                                        {1, nullptr}, 1000));
        for (const faulty& c : cases) {
            SCOPED_TRACE(c.what);
            auto tree = complete;
            tree[5 * below + c.field] = c.value;
            // Beside the tree intact, so that the walk takes a tree and walks this one alone.
            const forest::tree_view views[] = {whole, {tree.data(), tree.size()}};
            const std::string plain_fault = plain_axis_fault(tree, d, data, n);
            ASSERT_FALSE(plain_fault.empty());
            std::string fault;
            leaves both(2 * static_cast<std::size_t>(n));
            try {
                forest::lookup_axis_by_top_levels_at(level, views, 2, d, data.data(), n, both.data(), {1, nullptr},
                                                     1000);
            } catch (const forest::forest_fault& f) {
                EXPECT_EQ(f.tree(), 1u);
                fault = f.what();
            }
            EXPECT_EQ(fault, plain_fault);
        }
        auto unreached = complete;
        unreached.insert(unreached.end(), {0.0f, 0.0f, 0.0f, 1024.0f, 1025.0f, 0.0f, 0.0f, 0.0f, 1024.0f, 1.0f});
        const forest::tree_view view{unreached.data(), unreached.size()};
        ASSERT_TRUE(forest::lookup_axis_by_top_levels_at(level, &view, 1, d, data.data(), n, out.data(),
                                                         {1, nullptr}, 1000));
        const auto nodes = parse(unreached, static_cast<std::size_t>(d), true);
        for (int s = 0; s < n; ++s)
            ASSERT_EQ(out[static_cast<std::size_t>(s)],
                      reference_leaf(nodes, 1, &data[static_cast<std::size_t>(s * d)], true))
                << "sample " << s;
    }
}

TEST(Descents, NodeNumbersUpToTwoToTheTwentyFourthReachTheirLeaves)
{
    // 2^24 nodes, the most that single precision numbers one by one, and enough samples
    // (a quarter of the nodes) for the fast walks to copy the tree. D = 1 for the axis tree,
    // D = 0 for the projection tree: records of 5 values either way.
    const std::size_t k = std::size_t(1) << 24;
    const int n = static_cast<int>(k / 4);
    std::vector<float> data(static_cast<std::size_t>(n));
    for (int s = 0; s < n; ++s)
        data[static_cast<std::size_t>(s)] = static_cast<float>(s % 3);
    std::vector<float> tree(5 * k, 1.0f);
    // Node 1 sends values below 1 to node 2^24, the rest to node 2^24 - 1; on the
    // projection tree it is a split of threshold 0.5 over a projection of 0: all to 2^24.
    for (bool axis_records : {true, false}) {
        const float root[] = {0.0f, axis_records ? 0.0f : 1.0f, axis_records ? 1.0f : 0.5f, 16777216.0f,
                              16777215.0f};
        std::copy(root, root + 5, tree.begin());
        leaves got(static_cast<std::size_t>(n), 0xdeadbeefu);
        (axis_records ? descend_axis_tree : descend_projection_tree)(got.data(), tree.data(), tree.size(),
                                                                     axis_records ? 1 : 0, data.data(), n);
        for (int s = 0; s < n; ++s) {
            const std::uint32_t expected = !axis_records || s % 3 == 0 ? 16777216u : 16777215u;
            ASSERT_EQ(got[static_cast<std::size_t>(s)], expected) << (axis_records ? "axis" : "projection")
                                                                  << ", sample " << s;
        }
    }
}

} // namespace
