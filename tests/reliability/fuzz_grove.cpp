// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: grove_proximity, or grove_neighbors (GROVE_NEIGHBORS), through the embedded
// host. The bytes choose the counts, the calling form, the maps (classes, shapes, tree
// counts, leaf numbers 0 and near the top of uint32) and CLASS or K.
//
// Besides what every call must keep, a well-formed call is held to the definition,
// computed pair by pair here: the count of trees in which two samples share a leaf, over
// T, in the output's precision; for the neighbours the K references of most such trees,
// ties to the lower index. The core is held to the same bits again on 1 to 8 threads.
#include "call_check.h"
#include "fuzz_calls.h"
#include "grove_similarity.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(GROVE_NEIGHBORS)
const char* const module = "grove_neighbors";
constexpr bool neighbors = true;
#else
const char* const module = "grove_proximity";
constexpr bool neighbors = false;
#endif

[[noreturn]] void broken(const std::string& what, const std::vector<const mxArray*>& inputs, int nlhs)
{
    std::fprintf(stderr, "%s: %s\n", module, what.c_str());
    call_check::print_inputs(stderr, inputs, nlhs);
    std::abort();
}

bool has_zero(const std::vector<std::uint32_t>& map)
{
    return std::find(map.begin(), map.end(), 0u) != map.end();
}

std::size_t shared(const std::vector<std::uint32_t>& a, std::size_t n, std::size_t i,
                   const std::vector<std::uint32_t>& b, std::size_t m, std::size_t j, std::size_t t)
{
    std::size_t count = 0;
    for (std::size_t k = 0; k < t; ++k)
        count += a[i + k * n] == b[j + k * m] ? 1 : 0;
    return count;
}

template <class Value>
bool same_bits(const Value* x, const std::vector<Value>& y)
{
    return y.empty() || std::memcmp(x, y.data(), y.size() * sizeof(Value)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const fuzz::grove_call call = fuzz::grove_arguments(in, neighbors);
    const int threads = 1 + static_cast<int>(in.pick(8));
    const std::vector<const mxArray*>& inputs = call.inputs;
    const int nlhs = call.nlhs;
    call_check::outcome result = call_check::checked_call(mexFunction, nlhs, inputs, module, false);
    if (!result.broken.empty())
        broken(result.broken, inputs, nlhs);

    const std::size_t n = call.n, t = call.ta;
    const bool maps_ok = call.a_expected && (!call.with_b || call.b_expected) && t > 0 &&
                         (!call.with_b || call.tb == t) && !has_zero(call.a) &&
                         (!call.with_b || !has_zero(call.b));
    const std::vector<std::uint32_t>& b = call.with_b ? call.b : call.a;
    const std::size_t m = call.with_b ? call.m : n;
    const grove::leaf_map a_map{call.a.data(), n, t};
    const grove::leaf_map b_map{b.data(), m, t};

    if (!neighbors) {
        const bool well_formed = maps_ok && nlhs <= 1 && call.class_expected &&
                                 !inputs.empty() && inputs.size() <= 3;
        if (!well_formed)
            return 0;
        if (result.failed)
            broken("a well-formed call failed: " + result.message, inputs, nlhs);
        const mxArray* p = result.outputs[0].get();
        if (!p || mxGetM(p) != n || mxGetN(p) != m ||
            mxGetClassID(p) != (call.single ? mxSINGLE_CLASS : mxDOUBLE_CLASS))
            broken("the proximities are not an N-by-M array of the class asked for", inputs, nlhs);
        std::vector<double> expected_d;
        std::vector<float> expected_s;
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t c = shared(call.a, n, i, b, m, j, t);
                expected_d.push_back(static_cast<double>(c) / static_cast<double>(t));
                expected_s.push_back(static_cast<float>(c) / static_cast<float>(t));
            }
        const bool same = call.single ? same_bits(static_cast<const float*>(mxGetData(p)), expected_s)
                                      : same_bits(mxGetPr(p), expected_d);
        if (!same)
            broken("the proximities differ from the definition", inputs, nlhs);
        std::vector<double> again_d(n * m);
        std::vector<float> again_s(n * m);
        grove::proximity(a_map, call.with_b ? &b_map : nullptr,
                         call.single ? grove::precision::single_values : grove::precision::double_values,
                         call.single ? static_cast<void*>(again_s.data()) : again_d.data(), {threads, nullptr}, 0.0);
        if (call.single ? again_s != expected_s : again_d != expected_d)
            broken("the core on " + std::to_string(threads) + " threads differs from the definition", inputs,
                   nlhs);
        return 0;
    }

    // K from 0 to M as a double first: a conversion of any other value is undefined
    const bool k_in_range = call.k >= 0.0 && call.k <= static_cast<double>(call.m);
    const std::size_t k = k_in_range ? static_cast<std::size_t>(call.k) : 0;
    const bool k_ok = call.k_expected && k_in_range && static_cast<double>(k) == call.k &&
                      (call.m == 0 ? k == 0 : k >= 1);
    const bool well_formed = maps_ok && call.with_b && nlhs <= 2 && inputs.size() == 3 && k_ok;
    if (!well_formed)
        return 0;
    if (result.failed)
        broken("a well-formed call failed: " + result.message, inputs, nlhs);
    // Every reference by (count descending, index ascending): the first k of each row.
    std::vector<double> index(n * k), prox(n * k);
    for (std::size_t q = 0; q < n; ++q) {
        std::vector<std::pair<std::size_t, std::size_t>> order; // (count, reference)
        for (std::size_t r = 0; r < m; ++r)
            order.push_back({shared(call.a, n, q, call.b, m, r, t), r});
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        for (std::size_t s = 0; s < k; ++s) {
            index[q + s * n] = static_cast<double>(order[s].second + 1);
            prox[q + s * n] = static_cast<double>(order[s].first) / static_cast<double>(t);
        }
    }
    const mxArray* got_index = result.outputs[0].get();
    if (!got_index || mxGetM(got_index) != n || mxGetN(got_index) != k || !mxIsDouble(got_index) ||
        !same_bits(mxGetPr(got_index), index))
        broken("the indices differ from the definition", inputs, nlhs);
    if (nlhs == 2) {
        const mxArray* got_prox = result.outputs[1].get();
        if (!got_prox || mxGetM(got_prox) != n || mxGetN(got_prox) != k || !mxIsDouble(got_prox) ||
            !same_bits(mxGetPr(got_prox), prox))
            broken("the proximities differ from the definition", inputs, nlhs);
    }
    std::vector<double> again_index(n * k), again_prox(n * k);
    grove::neighbors(a_map, b_map, k, again_index.data(), again_prox.data(), {threads, nullptr}, 0.0);
    if (again_index != index || again_prox != prox)
        broken("the core on " + std::to_string(threads) + " threads differs from the definition", inputs, nlhs);
    return 0;
}
