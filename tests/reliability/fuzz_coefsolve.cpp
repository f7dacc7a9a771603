// Fuzz target: coefsolve through the embedded host. The bytes choose the counts, the
// classes and shapes of A, X and S0 (mostly consistent, sometimes not), their values and
// the scalar parameters, every penalty choice and weight included.
#include "call_check.h"
#include "fuzz_input.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    // Byte 0 means "the ordinary call": seven inputs, one output.
    const int nrhs = static_cast<int>((7 + in.pick(14)) % 14);
    const int nlhs = static_cast<int>((1 + in.pick(6)) % 6);

    const std::size_t L = 1 + in.pick(6);
    const std::size_t M = 1 + in.pick(8);
    const std::size_t N = in.pick(4) == 3 ? 0 : 1 + in.pick(3);
    // Sometimes X is short of rows or S0 of values, sometimes they have more.
    const std::size_t x_rows = in.pick(8) == 7 ? in.pick(static_cast<unsigned>(L + 2)) : L;
    const std::size_t s0_rows = in.pick(8) == 7 ? in.pick(static_cast<unsigned>(M + 2)) : M;

    std::vector<embedded_host::array> owned;
    owned.push_back(fuzz::make_array(in, mxDOUBLE_CLASS, L, M, fuzz::pick_kind(in)));
    owned.push_back(fuzz::make_array(in, mxDOUBLE_CLASS, x_rows, N, fuzz::pick_kind(in)));
    owned.push_back(fuzz::make_array(in, mxDOUBLE_CLASS, s0_rows, N, fuzz::pick_kind(in)));
    // penalty, lambda, beta, sigma, tol, unused, lines, progress, epsilon, one extra.
    for (int k = 3; k < 13; ++k) {
        double value = in.number();
        if (k == 3 && in.pick(4) != 3)
            value = in.pick(3); // mostly a valid penalty choice
        if ((k == 9 || k == 10) && in.pick(16) != 15)
            value = 0.0; // the printing switches stay off in most runs
        owned.push_back(fuzz::make_scalar(in, value));
    }
    std::vector<const mxArray*> inputs;
    for (int k = 0; k < nrhs; ++k)
        inputs.push_back(owned[static_cast<std::size_t>(k)].get());

    call_check::outcome result = call_check::checked_call(mexFunction, nlhs, inputs, "coefsolve", true);
    if (!result.broken.empty())
        broken(result.broken, inputs, nlhs);
    if (result.failed) {
        // The one failure of a valid call is the fatal report; COEFSOLVE_FUZZ_FATAL stops
        // the run on it, to look for inputs that reach it.
        if (std::getenv("COEFSOLVE_FUZZ_FATAL") && result.identifier == "coefsolve:fatal")
            broken("fatal report: " + result.message, inputs, nlhs);
        return 0;
    }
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
    return 0;
}
