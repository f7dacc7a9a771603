// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: bulkPivotSolveRidge through the embedded host. The bytes choose the
// counts, the classes and lengths of the three arrays against K and N, their values
// (NaN and infinities included) and the scalars. A call that succeeds is run again on the
// core over 2 to 8 threads, which must give the same bits.
#include "call_check.h"
#include "fuzz_calls.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    fuzz::bulkpivot_call call = fuzz::bulkpivot_arguments(in);
    const int nlhs = call.nlhs;
    const int threads = call.threads;
    const std::vector<const mxArray*>& inputs = call.inputs;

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

    // The scalars as the entry converts them: the decoding kept max_iter finite and small.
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
