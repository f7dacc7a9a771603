// SPDX-License-Identifier: BSD-3-Clause
// The call each fuzz target makes, from its bytes: the output count and the input arrays
// of one call of a module, and what the target needs besides them to check the call.
// The Python package's corpus test (tests/python/fuzz_arguments.cpp) reads the seed
// corpus with these too, so that a corpus file is the same call there.
#pragma once

#include "fuzz_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <utility>
#include <vector>

namespace fuzz {

// --- coefsolve ----------------------------------------------------------------------

struct coefsolve_call {
    int nlhs = 1;
    std::size_t M = 0; // columns of A
    std::size_t N = 0; // columns of X and S0
    std::vector<embedded_host::array> owned;
    std::vector<const mxArray*> inputs;
};

// The counts, the classes and shapes of A, X and S0 (mostly consistent, sometimes not),
// their values and the scalar parameters, every penalty choice and weight included.
inline coefsolve_call coefsolve_arguments(input& in)
{
    coefsolve_call call;
    // Byte 0 means "the ordinary call": seven inputs, one output.
    const int nrhs = static_cast<int>((7 + in.pick(14)) % 14);
    call.nlhs = static_cast<int>((1 + in.pick(6)) % 6);

    const std::size_t L = 1 + in.pick(6);
    const std::size_t M = 1 + in.pick(8);
    const std::size_t N = in.pick(4) == 3 ? 0 : 1 + in.pick(3);
    // Sometimes X is short of rows or S0 of values, sometimes they have more.
    const std::size_t x_rows = in.pick(8) == 7 ? in.pick(static_cast<unsigned>(L + 2)) : L;
    const std::size_t s0_rows = in.pick(8) == 7 ? in.pick(static_cast<unsigned>(M + 2)) : M;
    call.M = M;
    call.N = N;

    std::vector<embedded_host::array>& owned = call.owned;
    owned.push_back(make_array(in, mxDOUBLE_CLASS, L, M, pick_kind(in)));
    owned.push_back(make_array(in, mxDOUBLE_CLASS, x_rows, N, pick_kind(in)));
    owned.push_back(make_array(in, mxDOUBLE_CLASS, s0_rows, N, pick_kind(in)));
    // penalty, lambda, beta, sigma, tol, unused, lines, progress, epsilon, one extra.
    for (int k = 3; k < 13; ++k) {
        double value = in.number();
        if (k == 3 && in.pick(4) != 3)
            value = in.pick(3); // mostly a valid penalty choice
        if ((k == 9 || k == 10) && in.pick(16) != 15)
            value = 0.0; // the printing switches stay off in most runs
        owned.push_back(make_scalar(in, value));
    }
    for (int k = 0; k < nrhs; ++k)
        call.inputs.push_back(owned[static_cast<std::size_t>(k)].get());
    return call;
}

// --- bulkPivotSolveRidge ------------------------------------------------------------

struct bulkpivot_call {
    int nlhs = 1;
    int threads = 2; // of the core's second run, read where the bytes have it
    std::vector<embedded_host::array> owned;
    std::vector<const mxArray*> inputs;
};

// Lengths near the needed one: mostly exact, sometimes one short or a few more.
inline std::size_t length_near(input& in, std::size_t needed)
{
    switch (in.pick(8)) {
    case 6:
        return needed == 0 ? 0 : needed - 1;
    case 7:
        return needed + in.pick(4);
    default:
        return needed;
    }
}

// The counts, the classes and lengths of the three arrays against K and N, their values
// (NaN and infinities included) and the scalars.
inline bulkpivot_call bulkpivot_arguments(input& in)
{
    bulkpivot_call call;
    call.nlhs = static_cast<int>((1 + in.pick(3)) % 3);
    const int nrhs = in.pick(8) == 7 ? static_cast<int>(in.pick(11)) : 9;
    call.threads = 2 + static_cast<int>(in.pick(7));

    const std::size_t K = in.pick(7);
    const std::size_t N = in.pick(4);
    std::vector<embedded_host::array>& owned = call.owned;
    owned.push_back(make_array(in, mxSINGLE_CLASS, 1, length_near(in, K * N), pick_kind(in)));
    owned.push_back(make_array(in, mxSINGLE_CLASS, 1, length_near(in, K * K), pick_kind(in)));
    owned.push_back(make_array(in, mxSINGLE_CLASS, 1, length_near(in, K), pick_kind(in)));
    // K and N mostly as built, sometimes any number.
    const double k_value = in.pick(8) == 7 ? in.number() : static_cast<double>(K) + 0.25 * in.pick(4);
    const double n_value = in.pick(8) == 7 ? in.number() : static_cast<double>(N);
    owned.push_back(make_scalar(in, k_value));
    owned.push_back(make_scalar(in, n_value));
    owned.push_back(make_array(in, mxDOUBLE_CLASS, in.pick(3), in.pick(3), pick_kind(in)));
    owned.push_back(make_scalar(in, in.number()));
    // The move limit stays finite and small: with a non-symmetric gram the descent may
    // move for as long as it is allowed to, which is the caller's choice.
    double max_iter = in.number();
    if (!(std::fabs(max_iter) <= 1000.0))
        max_iter = std::isnan(max_iter) ? max_iter : -1.0;
    owned.push_back(make_scalar(in, max_iter, true));
    owned.push_back(make_scalar(in, in.number()));
    owned.push_back(make_scalar(in, in.number())); // one too many
    for (int k = 0; k < nrhs; ++k)
        call.inputs.push_back(owned[static_cast<std::size_t>(k)].get());
    return call;
}

// --- axisgrove_leafmap and skewgrove_leafmap ----------------------------------------

// Single values per node record: skew (projection) trees hold a weight per feature.
inline std::size_t record_length(bool skew, std::size_t d) { return skew ? d + 5 : 5; }

// A tree of k nodes in heap order (children of node i at 2i and 2i+1), then broken here
// and there by the input.
inline std::vector<float> make_tree(input& in, bool skew, std::size_t d)
{
    const std::size_t k = 1 + in.pick(9);
    const std::size_t rec = record_length(skew, d);
    std::vector<float> t(k * rec, 0.0f);
    for (std::size_t i = 1; i <= k; ++i) {
        float* node = t.data() + (i - 1) * rec;
        const bool internal = 2 * i + 1 <= k;
        node[0] = internal ? 0.0f : 1.0f;
        const std::size_t left = skew ? d + 3 : 3;
        if (skew) {
            node[1] = in.pick(8) == 7 ? 0.0f : 1.0f;
            for (std::size_t j = 0; j < d; ++j)
                node[2 + j] = in.single_number();
            node[d + 2] = in.single_number();
        } else {
            node[1] = d == 0 ? 0.0f : static_cast<float>(in.pick(static_cast<unsigned>(d)));
            node[2] = in.single_number();
        }
        node[left] = static_cast<float>(2 * i);
        node[left + 1] = static_cast<float>(2 * i + 1);
        // Breakage: a toggled leaf flag, a child anywhere in the tree (cycles) or just out
        // of it, or any value in any field.
        switch (in.pick(16)) {
        case 11:
            node[0] = internal ? 1.0f : 0.0f;
            break;
        case 12:
            node[left + in.pick(2)] = static_cast<float>(in.pick(static_cast<unsigned>(k + 2)));
            break;
        case 13:
            node[left + in.pick(2)] = static_cast<float>(in.pick(static_cast<unsigned>(k + 1))) + 0.9f;
            break;
        case 14:
        case 15:
            node[in.pick(static_cast<unsigned>(rec))] = in.single_number();
            break;
        default:
            break;
        }
    }
    // A trailing partial record.
    if (in.pick(8) == 7)
        t.resize(t.size() + 1 + in.pick(static_cast<unsigned>(rec - 1)), 1.0f);
    return t;
}

inline embedded_host::array single_row(const std::vector<float>& values, std::size_t rows)
{
    if (rows == 0 || values.size() % rows != 0)
        rows = 1;
    return embedded_host::make_single(rows, values.size() / rows, values);
}

struct leafmap_call {
    int nlhs = 1;
    int nrhs = 3;
    std::size_t d = 0; // features
    std::size_t n = 0; // samples
    bool data_expected = true; // data is the D-by-N single array of the samples
    std::vector<float> samples;
    std::vector<std::vector<float>> trees; // the node records each tree was built with
    std::size_t held = 0;                  // trees in the forest
    bool forest_is_cell = true;
    embedded_host::array data;
    embedded_host::array forest;
    embedded_host::array count; // T
    std::vector<const mxArray*> inputs;
};

// The counts, the data, T and a forest of trees that are mostly well formed, with
// fields, records, classes and lengths broken at random: children out of range or
// pointing back up the tree (cycles), rows out of range, NaN and infinities, trailing
// partial records, trees built for another dimension.
inline leafmap_call leafmap_arguments(input& in, bool skew)
{
    leafmap_call call;
    call.nrhs = in.pick(8) == 7 ? static_cast<int>(in.pick(5)) : 3;
    call.nlhs = static_cast<int>((1 + in.pick(3)) % 3);

    const std::size_t d = in.pick(4);
    // Mostly a few samples; sometimes enough (up to 164) for the walks that copy the
    // trees and keep many samples in flight or go down a tree by nodes.
    std::size_t n = in.pick(6);
    if (n == 5)
        n += 40 * in.pick(4) + in.pick(40);
    call.d = d;
    call.n = n;
    const kind data_kind = pick_kind(in);
    call.data_expected = data_kind == kind::expected;
    call.samples.resize(d * n);
    for (float& v : call.samples)
        v = in.single_number();
    call.data = data_kind == kind::expected ? embedded_host::make_single(d, n, call.samples)
                                            : make_array(in, mxSINGLE_CLASS, d, n, data_kind);

    // Trees, each mostly for this dimension, sometimes for another one (projection trees).
    const std::size_t held = in.pick(5);
    call.held = held;
    std::vector<std::vector<float>>& trees = call.trees;
    std::vector<embedded_host::array> tree_arrays;
    for (std::size_t t = 0; t < held; ++t) {
        const std::size_t built_for = skew && in.pick(8) == 7 ? in.pick(4) : d;
        trees.push_back(make_tree(in, skew, built_for));
        const kind tree_kind = in.pick(16) == 15 ? pick_kind(in) : kind::expected;
        if (tree_kind == kind::expected) {
            if (in.pick(16) == 15)
                trees.back().resize(in.pick(static_cast<unsigned>(record_length(skew, d))));
            const std::size_t rows = in.pick(2) == 1 ? record_length(skew, built_for) : 1;
            tree_arrays.push_back(single_row(trees.back(), rows));
        } else {
            tree_arrays.push_back(make_array(in, mxSINGLE_CLASS, 1, trees.back().size(), tree_kind));
        }
    }
    // T: mostly a count within the forest, sometimes any number.
    const double t_value = in.pick(8) == 7 ? in.number() : static_cast<double>(in.pick(static_cast<unsigned>(held + 1)));
    call.forest_is_cell = in.pick(16) != 15;
    call.forest = call.forest_is_cell ? embedded_host::make_cell(1, held, std::move(tree_arrays))
                                      : make_array(in, mxSINGLE_CLASS, 1, held, kind::expected);
    call.count = make_scalar(in, t_value);

    call.inputs = {call.data.get(), call.count.get(), call.forest.get(), call.count.get()};
    call.inputs.resize(static_cast<std::size_t>(call.nrhs));
    return call;
}

// --- grove_proximity and grove_neighbors --------------------------------------------

// A leaf map of n samples and t trees: mostly leaves 1 to a few in each tree (so that
// samples share leaves), sometimes a leaf number 0 or numbers near the top of uint32.
inline std::vector<std::uint32_t> make_leaf_map(input& in, std::size_t n, std::size_t t)
{
    std::vector<std::uint32_t> leaves(n * t);
    const unsigned spread = 1 + in.pick(5);
    for (std::uint32_t& leaf : leaves) {
        switch (in.pick(64)) {
        case 62:
            leaf = 0;
            break;
        case 63:
            leaf = 0xffffffffu - in.pick(3);
            break;
        default:
            leaf = 1 + in.pick(spread);
        }
    }
    return leaves;
}

inline embedded_host::array uint32_matrix(const std::vector<std::uint32_t>& values, std::size_t m,
                                          std::size_t n)
{
    embedded_host::array a(mxCreateNumericMatrix(m, n, mxUINT32_CLASS, mxREAL));
    if (!values.empty())
        std::memcpy(mxGetData(a.get()), values.data(), values.size() * sizeof(std::uint32_t));
    return a;
}

struct grove_call {
    int nlhs = 1;
    std::size_t n = 0, m = 0;  // samples of the first and the second map
    std::size_t ta = 0, tb = 0; // their trees
    std::vector<std::uint32_t> a, b;
    bool a_expected = true, b_expected = true; // uint32 maps as built
    bool with_b = true;        // a second map passed (proximity: else A against itself)
    bool class_expected = true; // proximity: no class, or "double" or "single"
    bool single = false;        // proximity: "single" asked for
    double k = 1.0;             // neighbors
    bool k_expected = true;     // neighbors: K a real double scalar
    std::vector<embedded_host::array> owned;
    std::vector<const mxArray*> inputs;
};

inline embedded_host::array map_array(input& in, const std::vector<std::uint32_t>& values, std::size_t n,
                                      std::size_t t, bool& expected)
{
    const kind k = pick_kind(in);
    expected = k == kind::expected;
    return expected ? uint32_matrix(values, n, t) : make_array(in, mxDOUBLE_CLASS, n, t, k);
}

// The counts, the maps (of the same tree count mostly, sometimes of another or none),
// their classes and values, and CLASS or K.
inline grove_call grove_arguments(input& in, bool neighbors)
{
    grove_call call;
    call.nlhs = static_cast<int>((1 + in.pick(neighbors ? 4 : 3)) % (neighbors ? 4 : 3));
    std::size_t n = in.pick(6);
    if (n == 5)
        n += in.pick(80);
    std::size_t m = in.pick(6);
    if (m == 5)
        m += in.pick(80);
    const std::size_t t = in.pick(8) == 7 ? in.pick(3) : 1 + in.pick(4);
    call.n = n;
    call.m = m;
    call.ta = t;
    call.tb = in.pick(8) == 7 ? in.pick(5) : t;
    call.a = make_leaf_map(in, n, call.ta);
    call.b = make_leaf_map(in, m, call.tb);
    call.owned.push_back(map_array(in, call.a, n, call.ta, call.a_expected));
    call.owned.push_back(map_array(in, call.b, m, call.tb, call.b_expected));
    int nrhs;
    if (neighbors) {
        // K mostly from 1 to M, sometimes just outside, a fraction, or any number.
        double k = 1.0 + in.pick(static_cast<unsigned>(m + 1));
        switch (in.pick(8)) {
        case 6: k = in.pick(2) ? 0.0 : static_cast<double>(m + 1); break;
        case 7: k = in.pick(2) ? k + 0.5 : in.number(); break;
        default: break;
        }
        call.k = k;
        const std::size_t before = call.owned.size();
        call.owned.push_back(make_scalar(in, k));
        const mxArray* k_array = call.owned[before].get();
        call.k_expected = mxGetClassID(k_array) == mxDOUBLE_CLASS && mxGetNumberOfElements(k_array) == 1 &&
                          !mxIsComplex(k_array) && !mxIsSparse(k_array);
        if (call.k_expected)
            call.k = mxGetScalar(k_array); // the array may hold another value than k

        nrhs = in.pick(8) == 7 ? static_cast<int>(in.pick(5)) : 3;
        for (int i = 0; i < std::min(nrhs, 3); ++i)
            call.inputs.push_back(call.owned[static_cast<std::size_t>(i)].get());
        if (nrhs > 3)
            call.inputs.push_back(call.owned[0].get());
        return call;
    }
    // The forms: (A), (A, B), (A, [], CLASS), (A, B, CLASS), (A, CLASS); sometimes none or four.
    const unsigned form = in.pick(16) == 15 ? 5 + in.pick(2) : in.pick(5);
    const unsigned text = in.pick(8);
    call.single = text % 2 == 1;
    call.class_expected = text < 6;
    static const char* const others[] = {"", "doubles"};
    embedded_host::array kind_array(mxCreateString(text < 6 ? (call.single ? "single" : "double")
                                                            : others[text - 6]));
    if (text == 7 && in.pick(2) == 1)
        kind_array = make_scalar(in, 1.0);
    call.owned.push_back(std::move(kind_array));
    call.owned.push_back(embedded_host::make_double(0, 0));
    const mxArray* a = call.owned[0].get();
    const mxArray* b = call.owned[1].get();
    const mxArray* cls = call.owned[2].get();
    const mxArray* none = call.owned[3].get();
    switch (form) {
    case 0: call.inputs = {a}; call.with_b = false; call.class_expected = true; call.single = false; break;
    case 1: call.inputs = {a, b}; call.class_expected = true; call.single = false; break;
    case 2: call.inputs = {a, none, cls}; call.with_b = false; break;
    case 3: call.inputs = {a, b, cls}; break;
    case 4: call.inputs = {a, cls}; call.with_b = false; break;
    case 5: call.inputs = {}; break;
    default: call.inputs = {a, b, cls, a}; break;
    }
    return call;
}

} // namespace fuzz
