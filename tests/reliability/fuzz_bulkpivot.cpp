// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: bulkPivotSolveRidge through the embedded host. The bytes choose the
// counts, the classes and lengths of the three arrays against K and N, their values
// (NaN and infinities included) and the scalars. A call that succeeds is run again on the
// core over 2 to 8 threads, which must give the same bits.
#include "call_check.h"
#include "fuzz_input.h"
#include "greedy_descent.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void broken(const std::string& what, const std::vector<const mxArray*>& inputs, int nlhs)
{
    std::fprintf(stderr, "bulkPivotSolveRidge: %s\n", what.c_str());
    call_check::print_inputs(stderr, inputs, nlhs);
    std::abort();
}

// Lengths near the needed one: mostly exact, sometimes one short or a few more.
std::size_t length_near(fuzz::input& in, std::size_t needed)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const int nlhs = static_cast<int>((1 + in.pick(3)) % 3);
    const int nrhs = in.pick(8) == 7 ? static_cast<int>(in.pick(11)) : 9;
    const int threads = 2 + static_cast<int>(in.pick(7));

    const std::size_t K = in.pick(7);
    const std::size_t N = in.pick(4);
    std::vector<embedded_host::array> owned;
    owned.push_back(fuzz::make_array(in, mxSINGLE_CLASS, 1, length_near(in, K * N), fuzz::pick_kind(in)));
    owned.push_back(fuzz::make_array(in, mxSINGLE_CLASS, 1, length_near(in, K * K), fuzz::pick_kind(in)));
    owned.push_back(fuzz::make_array(in, mxSINGLE_CLASS, 1, length_near(in, K), fuzz::pick_kind(in)));
    // K and N mostly as built, sometimes any number.
    const double k_value = in.pick(8) == 7 ? in.number() : static_cast<double>(K) + 0.25 * in.pick(4);
    const double n_value = in.pick(8) == 7 ? in.number() : static_cast<double>(N);
    owned.push_back(fuzz::make_scalar(in, k_value));
    owned.push_back(fuzz::make_scalar(in, n_value));
    owned.push_back(fuzz::make_array(in, mxDOUBLE_CLASS, in.pick(3), in.pick(3), fuzz::pick_kind(in)));
    owned.push_back(fuzz::make_scalar(in, in.number()));
    // The move limit stays finite and small: with a non-symmetric gram the descent may
    // move for as long as it is allowed to, which is the caller's choice.
    double max_iter = in.number();
    if (!(std::fabs(max_iter) <= 1000.0))
        max_iter = std::isnan(max_iter) ? max_iter : -1.0;
    owned.push_back(fuzz::make_scalar(in, max_iter, true));
    owned.push_back(fuzz::make_scalar(in, in.number()));
    owned.push_back(fuzz::make_scalar(in, in.number())); // one too many
    std::vector<const mxArray*> inputs;
    for (int k = 0; k < nrhs; ++k)
        inputs.push_back(owned[static_cast<std::size_t>(k)].get());

    call_check::outcome result =
        call_check::checked_call(mexFunction, nlhs, inputs, "bulkPivotSolve", false);
    if (!result.broken.empty())
        broken(result.broken, inputs, nlhs);
    if (result.failed)
        return 0;
    const mxArray* code = result.outputs[0].get();
    // A call that succeeds had K and N of 0 or more, beyond the int range saturating.
    auto count = [](double v) { return static_cast<std::size_t>(std::trunc(std::fmin(v, 2147483647.0))); };
    const std::size_t k_used = count(mxGetScalar(inputs[3]));
    const std::size_t n_used = count(mxGetScalar(inputs[4]));
    if (code == nullptr || !mxIsSingle(code) || mxIsComplex(code) || mxGetM(code) != k_used ||
        mxGetN(code) != n_used)
        broken("the code is not a K-by-N real single array", inputs, nlhs);
    if (k_used == 0 || n_used == 0)
        return 0;

    // The scalars as the entry converts them: max_iter was kept finite and small above.
    std::vector<float> spread(k_used * n_used);
    greedy_descent(spread.data(), static_cast<const float*>(mxGetData(inputs[0])),
                   static_cast<const float*>(mxGetData(inputs[1])),
                   static_cast<const float*>(mxGetData(inputs[2])), static_cast<int>(k_used),
                   static_cast<int>(n_used), static_cast<float>(mxGetScalar(inputs[6])),
                   static_cast<int>(mxGetScalar(inputs[7])),
                   static_cast<float>(mxGetScalar(inputs[8])), {threads, nullptr});
    if (std::memcmp(spread.data(), mxGetData(code), spread.size() * sizeof(float)) != 0)
        broken("the code on " + std::to_string(threads) + " threads differs", inputs, nlhs);
    return 0;
}
