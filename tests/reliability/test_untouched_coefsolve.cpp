// SPDX-License-Identifier: BSD-3-Clause
// coefsolve leaves its inputs as they were, byte for byte, on every way out of a call.
#include "untouched_cases.h"

#include <cmath>

namespace {

using embedded_host::array;
using embedded_host::make_double;
using embedded_host::make_scalar;

TEST(InputsUntouched, Coefsolve)
{
    // A 4 x 6 basis, 3 signals; the awkward values sit in the signals and starts, so that
    // some columns run on NaNs and infinities.
    std::vector<double> a(24);
    // Sine is zero only at multiples of pi, so the whole-number arguments 1 to 24 give no zero
    // entry and no empty basis column.
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = std::sin(static_cast<double>(i) + 1.0);
    const array A = make_double(4, 6, a);
    // Both arrays have their NaN at index 6, which is column 2 in either shape (4 or 6 rows).
    // Column 1 stays finite, and column 3 of the starts holds a negative zero at index 13, so one
    // call mixes ordinary and NaN columns.
    const array X = make_double(4, 3, untouched::awkward_doubles(12, 0.5));
    const array S0 = make_double(6, 3, untouched::awkward_doubles(18, 0.1));
    const array short_X = make_double(3, 3, untouched::awkward_doubles(9));
    const array single_A(mxCreateNumericMatrix(4, 6, mxSINGLE_CLASS, mxREAL));
    // With the 1 x 1 signal these shapes agree (1 row, 200000 coefficients, 1 signal), so the call
    // passes the size checks and ends in the fatal error instead.
    const array huge_A = make_double(1, 200000);
    const array huge_S0 = make_double(200000, 1);
    const array one = make_double(1, 1, {1.0});
    // Indexed by the penalty number it holds; 0 to 2 are accepted and 3 is the first one refused.
    const array pen[] = {make_scalar(0), make_scalar(1), make_scalar(2), make_scalar(3)};
    const array lambda = make_scalar(100), beta = make_scalar(2.2), sigma = make_scalar(0.316);
    const array tol = make_scalar(0.1), unused = make_scalar(100), off = make_scalar(0), eps = make_scalar(0.5);
    const array nan = make_scalar(untouched::nan_with_payload(77));
    const array pair = make_double(1, 2, {1.0, untouched::nan_with_payload(5)});
    // Compares equal to 0, so the call solves as penalty 0, but differs in the sign bit, which a
    // byte comparison sees.
    const array negative_zero = make_scalar(-0.0);

    auto args = [&](const mxArray* a_, const mxArray* x_, const mxArray* s_, const mxArray* p_) {
        return std::vector<const mxArray*>{a_, x_, s_, p_, lambda.get(), beta.get(), sigma.get()};
    };
    // The five extra scalars (0.1, 100, 0, 0, 0.5) equal the defaults that fuzz_coefsolve.cpp
    // fills in for a shorter call, apart from what a case passes as `lines`, the tenth input.
    auto twelve = [&](const mxArray* p_, const mxArray* lines) {
        return std::vector<const mxArray*>{A.get(), X.get(), S0.get(), p_, lambda.get(),
                                           beta.get(), sigma.get(), tol.get(), unused.get(),
                                           lines, off.get(), eps.get()};
    };
    // An expected "" is met only by a call that fails with an empty identifier, since run_cases
    // reads a success as "(a result)". The cases hold bare pointers, so the arrays above must live
    // until this returns.
    untouched::run_cases(mexFunction, "coefsolve", true, {
        {"penalty 0", 1, args(A.get(), X.get(), S0.get(), pen[0].get()), "ok"},
        {"penalty 1, four outputs", 4, args(A.get(), X.get(), S0.get(), pen[1].get()), "ok"},
        {"penalty 2, twelve inputs", 2, twelve(pen[2].get(), off.get()), "ok"},
        {"negative zero as penalty", 1, args(A.get(), X.get(), S0.get(), negative_zero.get()), "ok"},
        {"six inputs", 1, {A.get(), X.get(), S0.get(), pen[0].get(), lambda.get(), beta.get()}, ""},
        {"no output", 0, args(A.get(), X.get(), S0.get(), pen[0].get()), ""},
        {"single basis", 1, args(single_A.get(), X.get(), S0.get(), pen[0].get()), "coefsolve:notDouble"},
        {"signals short of rows", 1, args(A.get(), short_X.get(), S0.get(), pen[0].get()), "coefsolve:tooSmall"},
        {"starts short of values", 1, args(A.get(), X.get(), one.get(), pen[0].get()), "coefsolve:tooSmall"},
        {"penalty not a scalar", 1, args(A.get(), X.get(), S0.get(), pair.get()), "coefsolve:notScalar"},
        {"penalty NaN", 1, args(A.get(), X.get(), S0.get(), nan.get()), "coefsolve:isNaN"},
        {"penalty 3", 1, args(A.get(), X.get(), S0.get(), pen[3].get()), "coefsolve:penalty"},
        {"work arrays too large", 1, args(huge_A.get(), one.get(), huge_S0.get(), pen[0].get()), "coefsolve:fatal"},
        {"result-line switch NaN", 1, twelve(pen[0].get(), nan.get()), "coefsolve:isNaN"},
    });
}

} // namespace
