// SPDX-License-Identifier: BSD-3-Clause
// A forest module (LEAFMAP_SKEW: skewgrove_leafmap) leaves its inputs as they were, byte
// for byte and element for element of the forest, on every way out of a call.
#include "untouched_cases.h"

namespace {

using embedded_host::array;
using embedded_host::make_cell;
using embedded_host::make_scalar;
using embedded_host::make_single;

#if defined(LEAFMAP_SKEW)
const std::string prefix = "skewgrove_leafmap";
constexpr std::size_t extra = 2; // D weights in every record
#else
const std::string prefix = "axisgrove_leafmap";
constexpr std::size_t extra = 0;
#endif
constexpr std::size_t record = 5 + extra;

// Node 1 splits on the first feature (or the projection onto (1, 0)) at 0.5; nodes 2 and
// 3 are leaves whose unread fields hold NaNs and negative zeros. `right` names node 1's
// right child.
array tree(float right)
{
    std::vector<float> t(3 * record, -0.0f);
    if (extra) {
        t[1] = 1.0f;
        t[2] = 1.0f;
    }
    t[2 + extra] = 0.5f;
    t[3 + extra] = 2.0f;
    t[4 + extra] = right;
    for (std::size_t node = 1; node < 3; ++node) {
        t[node * record] = 1.0f;
        t[node * record + 1] = untouched::single_nan_with_payload(static_cast<std::uint32_t>(node));
    }
    return make_single(record, 3, t);
}

TEST(InputsUntouched, Leafmap)
{
    const array data = make_single(2, 4, {0.2f, -0.0f, 0.7f, 1.0f, untouched::single_nan_with_payload(6), 3.0f,
                                          0.5f, std::numeric_limits<float>::denorm_min()});
    const array double_data = embedded_host::make_double(2, 4);
    std::vector<array> good, bad, cyclic;
    good.push_back(tree(3.0f));
    good.push_back(tree(2.0f));
    bad.push_back(tree(3.0f));
    bad.push_back(tree(7.0f));
    cyclic.push_back(tree(1.0f));
    const array forest = make_cell(1, 2, std::move(good));
    const array bad_forest = make_cell(1, 2, std::move(bad));
    const array cyclic_forest = make_cell(1, 1, std::move(cyclic));
    const array short_forest = make_cell(1, 1, {});
    const array two = make_scalar(2), one = make_scalar(1), nan = make_scalar(untouched::nan_with_payload(2));
    const array not_a_cell = make_single(1, 2);

    const std::string id = prefix + ":";
    untouched::run_cases(mexFunction, prefix, false, {
        {"two trees", 1, {data.get(), two.get(), forest.get()}, "ok"},
        {"no output", 0, {data.get(), two.get(), forest.get()}, id + "nlhs"},
        {"two inputs", 1, {data.get(), two.get()}, id + "nrhs"},
        {"double data", 1, {double_data.get(), two.get(), forest.get()}, id + "badData"},
        {"NaN tree count", 1, {data.get(), nan.get(), forest.get()}, id + "badTreeCount"},
        {"not a cell", 1, {data.get(), two.get(), not_a_cell.get()}, id + "badForest"},
        {"unset tree", 1, {data.get(), one.get(), short_forest.get()}, id + "badTree"},
        {"child out of range", 1, {data.get(), two.get(), bad_forest.get()}, id + "badTree"},
        {"cycle", 1, {data.get(), one.get(), cyclic_forest.get()}, id + "badTree"},
    });
}

} // namespace
