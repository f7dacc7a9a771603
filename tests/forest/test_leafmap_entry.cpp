// SPDX-License-Identifier: BSD-3-Clause
// A forest module called as a host would call it, through the embedded host: the count
// errors and their order, the N x T uint32 output, how T and the forest are read, and the
// refusals of malformed inputs, none of which leaves an array behind.
// Built once per module; LEAFMAP_MODULE names the module linked in.
#include "embedded_host.h"
#include "../environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

// Checks one leafmap module from the outside: helpers build trees as flat float vectors,
// `tree_array` and `forest_of` wrap them as host arrays, and `call` runs `mexFunction` on them.
// One source serves both node layouts, with `axis_module` choosing between them and `record`
// giving the node size on which the other offsets rest. A test then compares either the leaf
// numbers, flattened column by column through `leaves_of`, or the identifier and text of the
// `call_error`. Many tests also read `live_arrays` before and after a call, so the inputs must
// exist before the first reading and the outputs be gone by the second. The later tests use the
// large `big_call` to compare runs on one thread and on several, and to interrupt calls midway.
#define LEAFMAP_TEXT(m) LEAFMAP_TEXT2(m)
// The second level is needed because `#` does not expand its operand: going through LEAFMAP_TEXT
// first replaces LEAFMAP_MODULE by its value, and only then is that turned into a string.
#define LEAFMAP_TEXT2(m) #m

namespace {

using embedded_host::array;
using embedded_host::call;
using embedded_host::call_error;
using embedded_host::live_arrays;
using embedded_host::make_cell;
using embedded_host::make_scalar;
using embedded_host::make_single;

const std::string prefix = LEAFMAP_TEXT(LEAFMAP_MODULE);
// Depends on `prefix` being initialized first, which holds because both are defined in this order
// in the same file.
const bool axis_module = prefix == "axisgrove_leafmap";
const float nan = std::numeric_limits<float>::quiet_NaN();

// Values per node. With D = 2 a projection node takes 7: slot 0 is the leaf flag, slots 2 and 3
// hold one weight per data row, and slots 4, 5 and 6 hold the cut, left child and right child. An
// axis node takes 5 whatever D is: leaf flag, 0-based data row, cut, left child, right child.
std::size_t record(std::size_t d) { return axis_module ? 5 : d + 5; }

// Three nodes: node 1 sends samples whose first coordinate is below `cut` to node
// `left`, the rest to node `right`; nodes 2 and 3 are leaves. Data of D rows.
std::vector<float> split_tree(std::size_t d, float cut = 0.5f, float left = 2, float right = 3)
{
    // The zero fill matters: it leaves node 1 with a leaf flag of 0, which makes it a split, and
    // gives the other coordinates no weight in a projection.
    std::vector<float> t(3 * record(d), 0.0f);
    if (axis_module) {
        t[1] = 0;
        t[2] = cut;
        t[3] = left;
        t[4] = right;
    } else {
        t[1] = 1;
        // With D = 0 there are no weight slots, and slot 2 is already the cut.
        if (d > 0)
            t[2] = 1;
        t[d + 2] = cut;
        t[d + 3] = left;
        t[d + 4] = right;
    }
    // Node k starts at (k - 1) * record(d), so these two lines set the leaf flags of nodes 2 and
    // 3.
    t[record(d)] = 1;
    t[2 * record(d)] = 1;
    return t;
}

array tree_array(const std::vector<float>& values, std::size_t rows = 1)
{
    // `rows` must divide the number of values; otherwise the quotient rounds down and the shape no
    // longer matches the data.
    return make_single(rows, values.size() / rows, values);
}

array forest_of(std::vector<array> trees, std::size_t extra = 0)
{
    // The size has to be read before `trees` is moved from. The `extra` cells get no array, which
    // is how a forest with unset trees is made.
    std::size_t n = trees.size() + extra;
    return make_cell(1, n, std::move(trees));
}

// A wrong class is recorded as a failure but does not stop the helper. An output without data
// gives an empty vector, so callers can compare empty results like others.
std::vector<std::uint32_t> leaves_of(const array& out)
{
    EXPECT_EQ(mxGetClassID(out.get()), mxUINT32_CLASS);
    const auto* p = static_cast<const std::uint32_t*>(mxGetData(out.get()));
    return p ? std::vector<std::uint32_t>(p, p + mxGetNumberOfElements(out.get()))
             : std::vector<std::uint32_t>{};
}

TEST(LeafmapEntry, CountsAreTestedInputsFirst)
{
    auto data = make_single(1, 1, {0.2f});
    auto count = make_scalar(1);
    std::vector<array> trees;
    trees.push_back(tree_array(split_tree(1)));
    auto forest = forest_of(std::move(trees));
    // The cases borrow raw pointers, so `data`, `count` and `forest` above must outlive the table.
    // The first case has both counts wrong and expects the input error, which pins the order of
    // the two checks.
    const struct {
        int nlhs;
        std::vector<const mxArray*> inputs;
        const char* mnemonic;
        const char* text;
    } cases[] = {
        {0, {data.get(), count.get()}, ":nrhs", "Three intputs required."},
        {1, {data.get(), count.get()}, ":nrhs", "Three intputs required."},
        {1, {}, ":nrhs", "Three intputs required."},
        {2, {data.get(), count.get(), forest.get(), forest.get()}, ":nrhs", "Three intputs required."},
        // A wrong input 1 is not looked at before the counts.
        {0, {count.get(), count.get(), count.get()}, ":nlhs", "One Output required."},
        {2, {data.get(), count.get(), forest.get()}, ":nlhs", "One Output required."},
    };
    for (const auto& c : cases) {
        std::size_t before = live_arrays();
        try {
            call(mexFunction, c.nlhs, c.inputs);
            ADD_FAILURE() << "no error for nlhs " << c.nlhs << ", nrhs " << c.inputs.size();
        } catch (const call_error& e) {
            EXPECT_EQ(e.identifier(), prefix + c.mnemonic);
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(live_arrays(), before);
    }
}

TEST(LeafmapEntry, OneColumnPerTreeOneRowPerSample)
{
    // Samples 0.2, 0.5, 0.7, NaN; D = 2 with a second row that plays no part.
    auto data = make_single(2, 4, {0.2f, 9, 0.5f, 9, 0.7f, 9, nan, 9});
    std::vector<array> trees;
    trees.push_back(tree_array(split_tree(2)));
    trees.push_back(tree_array(split_tree(2, 0.6f, 3, 2)));
    trees.push_back(tree_array({1, 0, 0, 0, 0, 0, 0}));
    auto forest = forest_of(std::move(trees));
    auto count = make_scalar(3);
    std::size_t before = live_arrays();
    {
        // The inner block releases the output before the arrays are counted again; without it the
        // output itself would look like a leak.
        auto out = call(mexFunction, 1, {data.get(), count.get(), forest.get()});
        EXPECT_EQ(mxGetM(out[0].get()), 4u);
        EXPECT_EQ(mxGetN(out[0].get()), 3u);
        // Column-major, four samples per tree. Tree 1 cuts at 0.5: 0.2 is below and gives 2, while
        // 0.5 itself, 0.7 and NaN are not below and give 3. Tree 2 cuts at 0.6 with its children
        // swapped, giving 3, 3, 2, 2. Tree 3 is a single leaf, so each sample stays at node 1. Its
        // seven values are one projection record for D = 2, or one axis record with two values
        // left over.
        EXPECT_EQ(leaves_of(out[0]), (std::vector<std::uint32_t>{2, 3, 3, 3, 3, 3, 2, 2, 1, 1, 1, 1}));
    }
    EXPECT_EQ(live_arrays(), before);
}

TEST(LeafmapEntry, OnlyTheElementSequenceOfATreeMatters)
{
    auto data = make_single(1, 3, {0.2f, 0.5f, 0.7f});
    const auto values = split_tree(1);
    // The same values as one row, as one column per node, and as a single column. For the axis
    // layout these are 1x15, 5x3 and 15x1.
    for (std::size_t rows : {std::size_t{1}, record(1), values.size()}) {
        std::vector<array> trees;
        trees.push_back(tree_array(values, rows));
        auto forest = forest_of(std::move(trees));
        auto count = make_scalar(1);
        auto out = call(mexFunction, 1, {data.get(), count.get(), forest.get()});
        EXPECT_EQ(leaves_of(out[0]), (std::vector<std::uint32_t>{2, 3, 3})) << rows << " rows";
    }
}

TEST(LeafmapEntry, TreeCountIsTruncatedAndFurtherTreesIgnored)
{
    auto data = make_single(1, 2, {0.2f, 0.7f});
    const struct {
        double count;
        std::size_t columns;
    } cases[] = {{2.9, 2}, {2, 2}, {1.5, 1}, {0, 0}, {-0.7, 0}};
    for (const auto& c : cases) {
        std::vector<array> trees;
        trees.push_back(tree_array(split_tree(1)));
        trees.push_back(tree_array(split_tree(1, 0.6f, 3, 2)));
        // The third element is no tree at all: it is never looked at.
        trees.push_back(array(mxCreateString("not a tree")));
        auto forest = forest_of(std::move(trees));
        auto count = make_scalar(c.count);
        auto out = call(mexFunction, 1, {data.get(), count.get(), forest.get()});
        EXPECT_EQ(mxGetM(out[0].get()), 2u) << c.count;
        EXPECT_EQ(mxGetN(out[0].get()), c.columns) << c.count;
        // The full result for two trees. As the output is stored by column, a smaller tree count
        // must give a prefix of it: 2 * columns values for the two samples.
        const std::vector<std::uint32_t> all = {2, 3, 3, 2};
        EXPECT_EQ(leaves_of(out[0]), std::vector<std::uint32_t>(all.begin(), all.begin() + 2 * c.columns));
    }
}

TEST(LeafmapEntry, NoSamplesGiveNoRowsButTreesAreStillFetched)
{
    auto data = make_single(1, 0);
    auto count = make_scalar(2);
    {
        // A child out of range is met by no sample.
        std::vector<array> trees;
        trees.push_back(tree_array(split_tree(1, 0.5f, 40, 50)));
        trees.push_back(tree_array(split_tree(1)));
        auto forest = forest_of(std::move(trees));
        auto out = call(mexFunction, 1, {data.get(), count.get(), forest.get()});
        EXPECT_EQ(mxGetM(out[0].get()), 0u);
        EXPECT_EQ(mxGetN(out[0].get()), 2u);
    }
    std::vector<array> trees;
    trees.push_back(tree_array(split_tree(1)));
    // Only the class is wrong here: 15 values are enough for a node record in either layout, 5 or
    // 6 values for D = 1. The refusal therefore shows that a tree's type is checked even when no
    // sample would walk it.
    trees.push_back(embedded_host::make_double(1, 15));
    auto forest = forest_of(std::move(trees));
    EXPECT_THROW(call(mexFunction, 1, {data.get(), count.get(), forest.get()}), call_error);
}

// Each case owns its three arrays, so they stay alive for the whole loop and do not disturb the
// array counts taken around a call.
struct refusal_case {
    const char* what;
    array data;
    array count;
    array forest;
    const char* mnemonic;
    std::string text;
};

std::vector<array> three_trees()
{
    std::vector<array> trees;
    for (int i = 0; i < 3; ++i)
        trees.push_back(tree_array(split_tree(1)));
    return trees;
}

// Index 1 is the tree that the messages call tree 2, as they count from 1. The valid first tree
// must be passed without an error before the replaced one is reported.
std::vector<array> with_second(array second)
{
    auto trees = three_trees();
    trees[1] = std::move(second);
    return trees;
}

TEST(LeafmapEntry, MalformedInputsAreRefusedNamingWhatIsWrong)
{
    const std::string rec = std::to_string(record(1));
    const std::string left = std::to_string(axis_module ? 3 : 4);
    std::vector<refusal_case> cases;
    auto sample = [] { return make_single(1, 2, {0.2f, 0.7f}); };
    auto add = [&](const char* what, array data, double count, array forest, const char* m,
                   std::string text) {
        cases.push_back({what, std::move(data), make_scalar(count), std::move(forest), m, std::move(text)});
    };
    add("double data", embedded_host::make_double(1, 2), 1, forest_of(three_trees()), ":badData",
        "input 1 (data) must be a real, full single array; it is a 1x2 double array");
    add("complex data", array(mxCreateNumericMatrix(1, 2, mxSINGLE_CLASS, mxCOMPLEX)), 1,
        forest_of(three_trees()), ":badData",
        "input 1 (data) must be a real, full single array; it is a 1x2 complex single array");
    // NaN is tested apart from the range, since it has no integer value to truncate to.
    add("NaN count", sample(), std::nan(""), forest_of(three_trees()), ":badTreeCount",
        "input 2 (tree count) must not be NaN");
    // -1.5 truncates to -1 and is refused, unlike -0.7, which truncates to 0.
    add("negative count", sample(), -1.5, forest_of(three_trees()), ":badTreeCount",
        "input 2 (tree count) must not be negative; it truncates to -1");
    // Infinite counts are clamped to the limits of a 32-bit int. -Inf thus fails as a negative
    // count, while +Inf becomes 2147483647, passes as a count and fails only when compared with
    // the three trees present.
    add("-Inf count", sample(), -INFINITY, forest_of(three_trees()), ":badTreeCount",
        "input 2 (tree count) must not be negative; it truncates to -2147483648");
    add("Inf count", sample(), INFINITY, forest_of(three_trees()), ":badForest",
        "input 3 (forest) must hold at least 2147483647 trees; it holds 3");
    add("too few trees", sample(), 4, forest_of(three_trees()), ":badForest",
        "input 3 (forest) must hold at least 4 trees; it holds 3");
    // A count of 0 asks for no tree, yet the forest must still be a cell array.
    add("forest not a cell", sample(), 0, tree_array(split_tree(1)), ":badForest",
        "input 3 (forest) must be a cell array of trees; it is a 1x" +
            std::to_string(3 * record(1)) + " single array");
    add("double tree", sample(), 3, forest_of(with_second(embedded_host::make_double(5, 3))),
        ":badTree", "tree 2 of input 3 (forest) must be a real, full single array; it is a 5x3 double array");
    add("empty tree", sample(), 3, forest_of(with_second(make_single(0, 0))), ":badTree",
        "tree 2 of input 3 (forest) has 0 values; one node record takes " + rec);
    // One value less than a record, the largest size that is still too small.
    add("short tree", sample(), 3, forest_of(with_second(make_single(1, record(1) - 1))),
        ":badTree", "tree 2 of input 3 (forest) has " + std::to_string(record(1) - 1) +
                        " values; one node record takes " + rec);
    add("unset tree", sample(), 3, forest_of({}, 3), ":badTree",
        "tree 1 of input 3 (forest) is not set");
    // Sample 1 (0.2) goes left to the valid leaf 2, so the fault is met first by sample 2 (0.7),
    // which goes right. Child numbers are checked when a sample takes them, and the message names
    // that sample.
    add("child out of range", sample(), 3,
        forest_of(with_second(tree_array(split_tree(1, 0.5f, 2, 7)))), ":badTree",
        "tree 2 of input 3 (forest), node 1 (reached by sample 2): right_child holds 7, which "
        "is not a node number (1..3)");
    add("NaN child", sample(), 3, forest_of(with_second(tree_array(split_tree(1, 0.5f, nan, 3)))),
        ":badTree",
        "tree 2 of input 3 (forest), node 1 (reached by sample 1): left_child holds NaN, which "
        "has no integer value");
    // Node 1 is its own left child, so 0.2 would circle forever. A path without repeats in a
    // three-node tree passes at most 3 nodes, which makes the node count a sufficient limit.
    add("cycle", sample(), 2, forest_of(with_second(tree_array(split_tree(1, 0.5f, 1, 3)))),
        ":badTree",
        "tree 2 of input 3 (forest), node 1 (reached by sample 1): the path passes more than 3 "
        "nodes without reaching a leaf (a cycle)");
    // Rows are numbered from 0, so with D = 1 only row 0 exists. The projection layout has no row
    // number to get wrong, hence the branch.
    if (axis_module) {
        auto bad_row = split_tree(1);
        bad_row[1] = 1;
        add("feature out of range", sample(), 3, forest_of(with_second(tree_array(bad_row))),
            ":badTree",
            "tree 2 of input 3 (forest), node 1 (reached by sample 1): feature_index holds 1, "
            "which is not a data row (0..0)");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = live_arrays();
        try {
            call(mexFunction, 1, {c.data.get(), c.count.get(), c.forest.get()});
            ADD_FAILURE() << "no error";
        } catch (const call_error& e) {
            EXPECT_EQ(e.identifier(), prefix + c.mnemonic);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(live_arrays(), before);
    }
}

TEST(LeafmapEntry, DataWithoutRows)
{
    // Axis trees have no row to test; a projection of no coordinates is 0.0, below 0.5.
    auto data = make_single(0, 2);
    std::vector<array> trees;
    trees.push_back(tree_array(split_tree(0)));
    auto forest = forest_of(std::move(trees));
    auto count = make_scalar(1);
    if (axis_module) {
        EXPECT_THROW(call(mexFunction, 1, {data.get(), count.get(), forest.get()}), call_error);
    } else {
        // Both samples project to 0.0 and go left, so the output still has one value per sample
        // although the data array has no elements.
        auto out = call(mexFunction, 1, {data.get(), count.get(), forest.get()});
        EXPECT_EQ(leaves_of(out[0]), (std::vector<std::uint32_t>{2, 2}));
    }
}

// ---- Threads: the call is spread over the threads its size is worth (all the CPUs here,
// unless TOOLBOX_THREADS caps them), and nothing a caller sees depends on it.

using environment = test_support::scoped_environment;

// A complete tree of the given depth in heap order, splits on random rows and thresholds
// (projection splits onto one row), for data of D rows.
std::vector<float> random_tree(std::mt19937& rng, std::size_t d, int depth)
{
    // Needs d of at least 1: for 0, `d - 1` would wrap around to the largest size_t.
    std::uniform_int_distribution<std::size_t> row(0, d - 1);
    std::uniform_real_distribution<float> cut(0.1f, 0.9f);
    // A depth of 8 gives 255 internal nodes and 511 in all, so nodes 256 to 511 are the leaves.
    const std::size_t internal = (std::size_t{1} << depth) - 1;
    const std::size_t rec = record(d);
    std::vector<float> t((2 * internal + 1) * rec, 0.0f);
    for (std::size_t k = 1; k <= 2 * internal + 1; ++k) {
        float* node = &t[(k - 1) * rec];
        if (k > internal) {
            node[0] = 1;
            continue;
        }
        const std::size_t f = row(rng);
        if (axis_module) {
            node[1] = static_cast<float>(f);
            node[2] = cut(rng);
        } else {
            node[1] = 1;
            node[2 + f] = 1;
            node[d + 2] = cut(rng);
        }
        // The two children are the last two slots in both layouts, so no branch is needed. Node k
        // has children 2k and 2k + 1; the last internal node of a depth 8 tree, 255, points to 510
        // and 511, the end of the tree.
        node[rec - 2] = static_cast<float>(2 * k);
        node[rec - 1] = static_cast<float>(2 * k + 1);
    }
    return t;
}

// Eight trees and 20,000 samples of 6 rows: worth several threads. With a fault, tree 3
// sends sample 19,001 (and only it) to a node whose child is out of range, and tree 5
// faults for every sample.
struct big_call {
    array data, count, forest;

    explicit big_call(bool faulty)
    {
        const std::size_t d = 6, n = 20000;
        // The fixed seed makes each run build the same trees and samples, so a failure can be
        // repeated.
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> u(0.0f, 0.9f);
        std::vector<float> x(d * n);
        for (float& v : x)
            v = u(rng);
        std::vector<array> trees;
        for (int t = 0; t < 8; ++t) {
            // Drawn even for the tree that is replaced below, so the random numbers used for the
            // later trees are the same with and without the fault.
            auto values = random_tree(rng, d, 8);
            if (faulty && t == 2) {
                // The root sends row 0 at or above 0.95 to node 3, whose children are 99.
                x[19000 * d] = 0.97f;
                values = split_tree(d, 0.95f, 2, 3);
                values.resize(3 * record(d));
                // Clearing the leaf flag turns node 3 into a split. Its cut stays 0 from the zero
                // fill, and a value that is not below the cut goes right, so the error names
                // right_child.
                values[2 * record(d)] = 0; // node 3 internal, and x0 >= 0 goes right
                if (!axis_module)
                    values[2 * record(d) + 1] = 1;
                values[3 * record(d) - 2] = 99;
                values[3 * record(d) - 1] = 99;
            }
            // The last two slots of node 1 are its children, so tree 5 already fails at sample 1.
            // A thread working on tree 5 may meet that fault long before sample 19,001 of tree 3
            // is reached, which is what makes the choice of the reported error worth testing.
            if (faulty && t == 4)
                values[record(d) - 2] = values[record(d) - 1] = 99;
            trees.push_back(tree_array(values));
        }
        data = make_single(d, n, x);
        count = make_scalar(8);
        forest = forest_of(std::move(trees));
    }

    // The pointers are borrowed from this object, which must outlive the call. Their order is the
    // module's input order.
    std::vector<const mxArray*> inputs() const { return {data.get(), count.get(), forest.get()}; }
};

// The leaves of a call, or its error as "identifier: text".
std::string outcome(const big_call& c, std::vector<std::uint32_t>& leaves)
{
    try {
        // The output lives until the end of this statement, so the leaves are copied out before it
        // is released. On an error `leaves` is left as it was, empty for the callers here.
        leaves = leaves_of(call(mexFunction, 1, c.inputs())[0]);
        return "";
    } catch (const call_error& e) {
        return e.identifier() + ": " + e.what();
    }
}

TEST(LeafmapEntry, ResultsAndErrorsDoNotDependOnTheThreadCount)
{
    // Read once before both rounds and compared at the end: the count must not rise, whichever
    // threads do the work and whether or not they meet a fault.
    const std::size_t off_thread = embedded_host::host_calls_off_thread();
    for (bool faulty : {false, true}) {
        big_call c(faulty);
        std::vector<std::uint32_t> alone, spread;
        std::string alone_error, spread_error;
        const std::size_t before = live_arrays();
        {
            // The block limits the setting to this one call, so the cap of one thread is not in
            // force for the spread call that follows.
            environment one("TOOLBOX_THREADS", "1");
            alone_error = outcome(c, alone);
        }
        {
            environment all("TOOLBOX_THREADS", nullptr);
            environment omp("OMP_NUM_THREADS", nullptr);
            spread_error = outcome(c, spread);
        }
        EXPECT_EQ(live_arrays(), before);
        EXPECT_EQ(spread, alone);
        EXPECT_EQ(spread_error, alone_error);
        if (faulty) {
            // Tree 5 fails at an earlier sample, yet tree 3 must be reported: the lowest tree
            // number decides, not the lowest sample or the fault found first.
            EXPECT_EQ(spread_error, prefix + ":badTree: tree 3 of input 3 (forest), node 3 (reached by "
                                             "sample 19001): right_child holds 99, which is not a node "
                                             "number (1..3)");
        } else {
            EXPECT_EQ(alone.size(), 8u * 20000u);
        }
    }
    EXPECT_EQ(embedded_host::host_calls_off_thread(), off_thread);
}

// ---- A few samples on one thread, which the axis module walks across trees: the leaves
// and the error of the same samples at the head of a call of many, which walks tree by tree.

struct few_case {
    const char* name;
    int n;
    // Trees 0, 9, 18, ... are a leaf alone; in the others node 2 is internal.
    int faulty_tree;  // -1: none; else the tree whose node 2's left child is out of range
    int cycle_tree;   // -1: none; else the tree whose node 2 leads back to node 1
    float first_value; // row 0 of sample 1
};

std::string few_outcome(const array& data, const array& forest, int trees, std::vector<std::uint32_t>& leaves)
{
    array count = make_scalar(trees);
    try {
        leaves = leaves_of(call(mexFunction, 1, {data.get(), count.get(), forest.get()})[0]);
        return "";
    } catch (const call_error& e) {
        return e.identifier() + ": " + e.what();
    }
}

TEST(LeafmapEntry, AFewSamplesGiveTheLeavesAndErrorsOfAManySampleCall)
{
    const std::size_t d = 4;
    const int trees = 40, many = 40;
    const few_case cases[] = {
        {"one sample", 1, -1, -1, 0.3f},
        {"a few", 5, -1, -1, 0.3f},
        {"as many as the lanes and more", 16, -1, -1, 0.3f},
        {"a NaN", 3, -1, -1, nan},
        {"a fault", 4, 7, -1, 0.3f},
        {"a cycle before a fault", 4, 23, 10, 0.3f},
        {"a fault before a cycle", 2, 3, 30, 0.3f},
    };
    environment one("TOOLBOX_THREADS", "1");
    for (const few_case& c : cases) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<array> forest;
        for (int t = 0; t < trees; ++t) {
            std::vector<float> values = t % 9 == 0 ? std::vector<float>(record(d), 0.0f)
                                                   : random_tree(rng, d, 1 + t % 8);
            if (t % 9 == 0)
                values[0] = 1; // the root a leaf
            // Node 2 is reached by the samples whose row of node 1 is below its cut.
            if (t == c.faulty_tree)
                values[2 * record(d) - 2] = 1e9f;
            if (t == c.cycle_tree)
                values[2 * record(d) - 2] = values[2 * record(d) - 1] = 1;
            forest.push_back(tree_array(values));
        }
        array cell = forest_of(std::move(forest));
        std::vector<float> x(d * many);
        for (float& v : x)
            v = u(rng);
        x[0] = c.first_value;
        // The samples after the first n repeat the first: they meet no fault the first do not.
        for (int s = c.n; s < many; ++s)
            std::copy_n(x.begin(), d, x.begin() + static_cast<std::ptrdiff_t>(s * d));
        std::vector<float> head(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(c.n * d));
        std::vector<std::uint32_t> few, all;
        const std::string few_error = few_outcome(make_single(d, c.n, head), cell, trees, few);
        const std::string all_error = few_outcome(make_single(d, many, x), cell, trees, all);
        EXPECT_EQ(few_error, all_error) << c.name;
        const int first_bad = c.cycle_tree >= 0 && (c.faulty_tree < 0 || c.cycle_tree < c.faulty_tree)
                                  ? c.cycle_tree
                                  : c.faulty_tree;
        if (first_bad >= 0) {
            EXPECT_EQ(all_error.rfind(prefix + ":badTree: tree " + std::to_string(first_bad + 1) + " ", 0), 0u)
                << c.name << ": " << all_error;
            continue;
        }
        EXPECT_EQ(all_error, "") << c.name;
        ASSERT_EQ(few.size(), static_cast<std::size_t>(trees * c.n)) << c.name;
        for (int t = 0; t < trees; ++t)
            for (int s = 0; s < c.n; ++s)
                EXPECT_EQ(few[static_cast<std::size_t>(t * c.n + s)], all[static_cast<std::size_t>(t * many + s)])
                    << c.name << ", tree " << t + 1 << ", sample " << s + 1;
    }
}

int polls_before_interrupt = 0;
// The test comes before the decrement. Starting from 3, three polls see 3, 2 and 1 and let the
// call go on, and the fourth sees 0 and interrupts; starting from 0, the first poll does. Once it
// has reported an interrupt, later polls do so too, as the counter goes on falling.
bool interrupt_after_polls() { return polls_before_interrupt-- <= 0; }

TEST(LeafmapEntry, AnInterruptEndsTheCallAndTheNextCallIsAsBefore)
{
    big_call c(false);
    std::vector<std::uint32_t> expected;
    ASSERT_EQ(outcome(c, expected), "");
    const std::size_t before = live_arrays();
    struct hook_scope {
        ~hook_scope() { embedded_host::set_interrupt_hook(nullptr); }
    } restore;
    // Pending before the first item, on all threads; after the first item, on one thread,
    // whose items the calling thread takes one by one (these trees take the top levels by
    // leaf bits across trees, in two items).
    for (const char* threads : {static_cast<const char*>(nullptr), "1"}) {
        environment cap("TOOLBOX_THREADS", threads);
        polls_before_interrupt = threads ? 1 : 0;
        embedded_host::set_interrupt_hook(interrupt_after_polls);
        try {
            call(mexFunction, 1, c.inputs());
            ADD_FAILURE() << "the call was not interrupted";
        } catch (const call_error& e) {
            EXPECT_EQ(e.identifier(), prefix + ":interrupted");
            EXPECT_STREQ(e.what(), "interrupted");
        }
        EXPECT_EQ(live_arrays(), before);
        embedded_host::set_interrupt_hook(nullptr);
        std::vector<std::uint32_t> again;
        EXPECT_EQ(outcome(c, again), "");
        EXPECT_EQ(again, expected);
    }
}

} // namespace
