// SPDX-License-Identifier: BSD-3-Clause
// bulkPivotSolveRidge leaves its inputs as they were, byte for byte, on every way out of
// a call.
#include "untouched_cases.h"

namespace {

using embedded_host::array;
using embedded_host::make_scalar;
using embedded_host::make_single;

// The double NaN's payload 0x1234 lies in the low 29 mantissa bits, which a float has no room for,
// so narrowing alone cannot carry a small payload across.
std::vector<float> awkward_singles(std::size_t count)
{
    std::vector<float> v;
    for (double d : untouched::awkward_doubles(count))
        v.push_back(static_cast<float>(d));
    // The payload is set at single width, so it stays in the low bits. With 16 values this writes
    // index 13 alone; index 6 keeps the narrowed NaN.
    for (std::size_t i = 13; i < count; i += 14)
        v[i] = untouched::single_nan_with_payload(0x2b);
    return v;
}

TEST(InputsUntouched, BulkPivotSolveRidge)
{
    // K = 4, N = 3; the gram holds NaNs and infinities off the diagonal too.
    const array rhs = make_single(4, 3, awkward_singles(12));
    std::vector<float> g = awkward_singles(16);
    // Steps of 5 walk the diagonal of a column-major 4 x 4 matrix: 0, 5, 10, 15. The NaNs at 6 and
    // 13 lie off it and stay.
    for (int k = 0; k < 4; ++k)
        g[static_cast<std::size_t>(k * 5)] = 2.0f;
    const array gram = make_single(4, 4, g);
    const array diag = make_single(4, 1, {2.0f, -0.0f, 1.5f, untouched::single_nan_with_payload(9)});
    const array double_rhs = embedded_host::make_double(4, 3, untouched::awkward_doubles(12));
    const array K = make_scalar(4), N = make_scalar(3), five = make_scalar(5), minus = make_scalar(-1);
    // Goes in as the sixth input of the "ok" cases too, so an entry that refused NaN there would
    // fail them.
    const array unused = make_scalar(untouched::nan_with_payload(3));
    const array l1 = make_scalar(0.1), iters = make_scalar(50), ridge = make_scalar(0.01);
    const array nan = make_scalar(untouched::nan_with_payload(8));
    const array pair = make_single(1, 2, {1.0f, 2.0f});

    auto args = [&](const mxArray* r, const mxArray* k, const mxArray* it) {
        return std::vector<const mxArray*>{r, gram.get(), diag.get(), k, N.get(), unused.get(),
                                           l1.get(), it, ridge.get()};
    };
    std::vector<const mxArray*> eight = args(rhs.get(), K.get(), iters.get());
    eight.pop_back();
    // Each failing case departs from the first in one respect, so the identifier points at one
    // check. For example, double_rhs has the right shape but the wrong class, and K = 5 asks for
    // one row more than the arrays hold. The same -1 is refused as K but accepted as the iteration
    // limit.
    untouched::run_cases(mexFunction, "bulkPivotSolve", false, {
        {"a solve", 1, args(rhs.get(), K.get(), iters.get()), "ok"},
        {"no moves allowed", 1, args(rhs.get(), K.get(), minus.get()), "ok"},
        {"two outputs", 2, args(rhs.get(), K.get(), iters.get()), "bulkPivotSolve:nlhs"},
        {"eight inputs", 1, eight, "bulkPivotSolve:nrhs"},
        {"double rhs", 1, args(double_rhs.get(), K.get(), iters.get()), "bulkPivotSolve:notSingle"},
        {"K not a scalar", 1, args(rhs.get(), pair.get(), iters.get()), "bulkPivotSolve:notScalar"},
        {"max_iter NaN", 1, args(rhs.get(), K.get(), nan.get()), "bulkPivotSolve:isNaN"},
        {"K negative", 1, args(rhs.get(), minus.get(), iters.get()), "bulkPivotSolve:negative"},
        {"K beyond the arrays", 1, args(rhs.get(), five.get(), iters.get()), "bulkPivotSolve:tooSmall"},
    });
}

} // namespace
