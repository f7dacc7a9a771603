// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: coefsolve through the embedded host. The bytes choose the counts, the
// classes and shapes of A, X and S0 (mostly consistent, sometimes not), their values and
// the scalar parameters, every penalty choice and weight included. A call the entry
// takes is then solved once more by the core on 2 to 8 threads (the bytes choose), which
// must give the result bits, the totals and the error of the call.
#include "call_check.h"
#include "cgf.h"
#include "fuzz_calls.h"
#include "mexbinding.h"
#include "tarvikutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void broken(const std::string& what, const std::vector<const mxArray*>& inputs, int nlhs)
{
    std::fprintf(stderr, "coefsolve: %s\n", what.c_str());
    call_check::print_inputs(stderr, inputs, nlhs);
    std::abort();
}

// The call of an accepted input once more through the core, on `threads` threads: its
// output bits and totals, or the message of its fatal error.
struct core_result {
    std::vector<double> out;
    double totals[3] = {0, 0, 0};
    std::string error;
};

core_result solve_on_threads(const std::vector<const mxArray*>& inputs, int threads)
{
    const int nrhs = static_cast<int>(inputs.size());
    const double defaults[12] = {0, 0, 0, 0, 0, 0, 0, 0.1, 100, 0, 0, 0.5};
    double value[12];
    for (int k = 3; k < 12; ++k)
        value[k] = k < nrhs ? mxGetScalar(inputs[static_cast<std::size_t>(k)]) : defaults[k];
    auto whole = [&](int k) { return gateway::truncated_int(value[k], k + 1, "", ""); };
    coefsolve::parameters given;
    given.A = mxGetPr(inputs[0]);
    given.L = static_cast<int>(mxGetM(inputs[0]));
    given.M = static_cast<int>(mxGetN(inputs[0]));
    given.g_sparsity_func = whole(3);
    given.lambda = value[4];
    given.beta = value[5];
    given.sigma = value[6];
    given.outflag = whole(9);
    given.g_epsilon = value[11];
    const int N = static_cast<int>(mxGetN(inputs[1]));
    core_result r;
    r.out.resize(static_cast<std::size_t>(given.M) * static_cast<std::size_t>(N));
    try {
        coefsolve::cgf(given, r.out.data(), &r.totals[0], &r.totals[1], &r.totals[2], mxGetPr(inputs[2]),
                       mxGetPr(inputs[1]), N, value[7], whole(8), whole(10), parallel::options{threads, nullptr});
    } catch (const coefsolve::fatal_error& e) {
        r.error = e.what();
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    fuzz::coefsolve_call call = fuzz::coefsolve_arguments(in);
    const int nlhs = call.nlhs;
    const std::size_t M = call.M, N = call.N;
    const std::vector<const mxArray*>& inputs = call.inputs;

    const int threads = 2 + static_cast<int>(in.pick(7));

    call_check::outcome result = call_check::checked_call(mexFunction, nlhs, inputs, "coefsolve", true);
    if (!result.broken.empty())
        broken(result.broken, inputs, nlhs);
    const bool fatal = result.failed && result.identifier == "coefsolve:fatal";
    if (fatal) {
        if (solve_on_threads(inputs, threads).error != result.message)
            broken("on " + std::to_string(threads) + " threads the core does not fail as the call did", inputs,
                   nlhs);
        // The one failure of a valid call is the fatal report; COEFSOLVE_FUZZ_FATAL stops
        // the run on it, to look for inputs that reach it.
        if (std::getenv("COEFSOLVE_FUZZ_FATAL"))
            broken("fatal report: " + result.message, inputs, nlhs);
    }
    if (result.failed)
        return 0;
    const mxArray* S = result.outputs[0].get();
    if (S == nullptr || !mxIsDouble(S) || mxIsComplex(S) || mxGetM(S) != M || mxGetN(S) != N)
        broken("output 1 is not an M-by-N real double array", inputs, nlhs);
    for (int k = 1; k < 4; ++k) {
        const mxArray* total = k < nlhs ? result.outputs[static_cast<std::size_t>(k)].get() : nullptr;
        if (k < nlhs && (total == nullptr || mxGetNumberOfElements(total) != 1))
            broken("a requested total is missing", inputs, nlhs);
    }
    // Every coefficient is a single-precision value.
    const double* s = mxGetPr(S);
    for (std::size_t i = 0; i < M * N; ++i) {
        const double v = s[i];
        if (v == v && static_cast<double>(static_cast<float>(v)) != v)
            broken("a coefficient is not a single-precision value", inputs, nlhs);
    }
    const core_result spread = solve_on_threads(inputs, threads);
    const std::string on = " on " + std::to_string(threads) + " threads";
    if (!spread.error.empty() || (M * N > 0 && std::memcmp(spread.out.data(), s, M * N * sizeof(double)) != 0))
        broken("the core does not give the call's result" + on, inputs, nlhs);
    for (int k = 1; k < 4 && k < nlhs; ++k)
        if (std::memcmp(&spread.totals[k - 1], mxGetPr(result.outputs[static_cast<std::size_t>(k)].get()),
                        sizeof(double)) != 0)
            broken("the core does not give the call's totals" + on, inputs, nlhs);
    return 0;
}
