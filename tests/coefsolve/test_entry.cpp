// SPDX-License-Identifier: BSD-3-Clause
// coefsolve's entry on the embedded host: argument counts, optional inputs and
// outputs, truncation, refusals before anything is made, and fatal conditions
// that end the call without ending the program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "embedded_host.h"

using embedded_host::array;
using embedded_host::call;
using embedded_host::call_error;
using embedded_host::make_double;
using embedded_host::make_scalar;

namespace {

// Owns the arrays of one call. Pointers handed out by inputs() are borrowed, so they hold only
// while this object lives and its members are not replaced; after assigning a new signals, start
// or scalar, ask for the inputs again.
struct problem {
    array basis, signals, start;
    std::vector<array> scalars; // inputs 4 onwards

    // count is the whole argument count, the three matrices included, so 7 gives those and four
    // scalars. A count below 3 still gives three, and count - 3 must not exceed scalars.size(), as
    // the index is not checked.
    std::vector<const mxArray*> inputs(std::size_t count) const
    {
        std::vector<const mxArray*> in = {basis.get(), signals.get(), start.get()};
        // Written as k + 3 < count because count - 3 would wrap around for an unsigned count below
        // 3.
        for (std::size_t k = 0; k + 3 < count; k++)
            in.push_back(scalars[k].get());
        return in;
    }
};

// Basis and signals depend on the shape and seed alone, never on the scalars. Two problems of
// equal shape and seed therefore differ only in their scalar inputs, which the bit comparisons
// below rely on.
problem make_problem(int rows, int cols, int n, std::vector<double> scalars, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> a(static_cast<std::size_t>(rows * cols)), xs(static_cast<std::size_t>(rows * n));
    for (double& v : a)
        v = normal(rng);
    for (double& v : xs)
        v = normal(rng);
    problem p{make_double(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), a),
              make_double(static_cast<std::size_t>(rows), static_cast<std::size_t>(n), xs),
              make_double(static_cast<std::size_t>(cols), static_cast<std::size_t>(n)),
              {}};
    for (double s : scalars)
        p.scalars.push_back(make_scalar(s));
    return p;
}

// penalty, lambda, beta, sigma
const std::vector<double> required = {0, 100, 2.2, 0.316};

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, and a NaN equals
// another only with the same payload.
std::vector<uint64_t> result_bits(const mxArray* a)
{
    std::vector<uint64_t> b(mxGetNumberOfElements(a));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!b.empty())
        std::memcpy(b.data(), mxGetPr(a), b.size() * sizeof(double));
    return b;
}

// Drops the outputs and returns only the message. id is written only when the call throws, and
// "(no error)" makes a missing refusal fail the comparison with the expected text.
std::string error_of(const std::vector<const mxArray*>& inputs, int nlhs, std::string* id = nullptr)
{
    try {
        call(mexFunction, nlhs, inputs);
    } catch (const call_error& e) {
        if (id)
            *id = e.identifier();
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(CoefsolveEntry, InputCountIsTestedBeforeOutputCount)
{
    auto p = make_problem(4, 3, 2, required);
    // Starts non-empty so that the later comparison with "" proves the identifier was overwritten
    // by an empty one.
    std::string id = "x";
    // Both counts are wrong here, six inputs (no sigma) and no output, so the message tells which
    // test comes first.
    EXPECT_EQ(error_of(p.inputs(6), 0, &id), "cgf requires at least 7 input arguments.");
    EXPECT_EQ(id, "");
    EXPECT_EQ(error_of(p.inputs(7), 0, &id), "cgf requires 1 output argument.");
    EXPECT_EQ(id, "");
}

TEST(CoefsolveEntry, OutputsAsFarAsRequested)
{
    auto p = make_problem(6, 4, 3, required);
    // 6 asks for two outputs more than the entry fills, so slots 4 and 5 must come back null.
    for (int nlhs : {1, 2, 4, 6}) {
        auto out = call(mexFunction, nlhs, p.inputs(7));
        ASSERT_EQ(mxGetM(out[0].get()), 4u);
        ASSERT_EQ(mxGetN(out[0].get()), 3u);
        for (int k = 1; k < nlhs; k++) {
            if (k < 4) {
                // Must be an ASSERT, since the next line reads through the pointer.
                ASSERT_NE(out[static_cast<std::size_t>(k)], nullptr) << nlhs;
                EXPECT_GT(mxGetScalar(out[static_cast<std::size_t>(k)].get()), 0.0);
            } else {
                EXPECT_EQ(out[static_cast<std::size_t>(k)], nullptr) << "slot " << k << " stays unfilled";
            }
        }
    }
}

TEST(CoefsolveEntry, OptionalInputsDefaultAndExtraOnesAreIgnored)
{
    // tolerance 0.1, input 9 100, lines off, progress off, epsilon 0.5
    std::vector<double> all = required;
    // Four required scalars and these six make ten, inputs 4 to 13. Index 5 is therefore input 9,
    // and 12345 is input 13, one past the last that is used.
    all.insert(all.end(), {0.1, 100, 0, 0, 0.5, 12345});
    for (int choice : {0, 1, 2}) {
        all[0] = choice;
        auto p = make_problem(8, 5, 3, all, 40u + static_cast<uint32_t>(choice));
        // The bits are copied out because the returned arrays are temporaries that die at the end
        // of this statement.
        auto seven = result_bits(call(mexFunction, 1, p.inputs(7))[0].get());
        EXPECT_EQ(seven, result_bits(call(mexFunction, 1, p.inputs(12))[0].get())) << choice;
        EXPECT_EQ(seven, result_bits(call(mexFunction, 1, p.inputs(13))[0].get())) << choice;
        // Input 9 has no effect.
        p.scalars[5] = make_scalar(-3);
        EXPECT_EQ(seven, result_bits(call(mexFunction, 1, p.inputs(12))[0].get())) << choice;
    }
}

TEST(CoefsolveEntry, ScalarsAreTruncatedAndTheToleranceIsAFloat)
{
    // Row by row: 1.9 becomes 1, so the choice is cut and not rounded; -0.5 becomes 0, so the cut
    // is toward zero, where a floor would give -1; 0.1 acts as the nearest float; and switches of
    // 0.5 become 0, which leaves the same run as seven inputs.
    struct {
        std::vector<double> given, meant;
    } cases[] = {
        {{1.9, 100, 2.2, 0.316}, {1, 100, 2.2, 0.316}},
        {{-0.5, 100, 2.2, 0.316}, {0, 100, 2.2, 0.316}},
        {{2, 100, 2.2, 0.316, 0.1}, {2, 100, 2.2, 0.316, static_cast<double>(0.1f)}},
        {{2, 100, 2.2, 0.316, 0.1, 100, 0.5, 0.5}, {2, 100, 2.2, 0.316}},
    };
    for (const auto& c : cases) {
        auto given = make_problem(7, 6, 2, c.given);
        auto meant = make_problem(7, 6, 2, c.meant);
        // The argument count follows each list's length, so the last row compares a call of 11
        // inputs with one of 7.
        EXPECT_EQ(result_bits(call(mexFunction, 1, given.inputs(3 + c.given.size()))[0].get()),
                  result_bits(call(mexFunction, 1, meant.inputs(3 + c.meant.size()))[0].get()));
    }
}

TEST(CoefsolveEntry, ColumnsAreIndependentAndNoColumnsIsEmpty)
{
    auto p = make_problem(5, 4, 1, required);
    // Storage is by columns, so two columns of five rows take ten values and the second begins at
    // offset 5.
    std::vector<double> twice(10);
    std::memcpy(twice.data(), mxGetPr(p.signals.get()), 5 * sizeof(double));
    std::memcpy(twice.data() + 5, mxGetPr(p.signals.get()), 5 * sizeof(double));
    // Assigned only after both copies, as it releases the array they read from. start must grow
    // along with it, to 4 coefficients for each of 2 signals.
    p.signals = make_double(5, 2, twice);
    p.start = make_double(4, 2);
    auto out = call(mexFunction, 1, p.inputs(7));
    const double* s = mxGetPr(out[0].get());
    // s + 4 is the second column of the 4-by-2 result.
    EXPECT_EQ(0, std::memcmp(s, s + 4, 4 * sizeof(double)));
    // A double survives the trip through float unchanged only if it already held a float's value.
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(static_cast<double>(static_cast<float>(s[j])), s[j]) << "every value is a float";

    p.signals = make_double(5, 0);
    p.start = make_double(4, 0);
    auto none = call(mexFunction, 4, p.inputs(7));
    EXPECT_EQ(mxGetM(none[0].get()), 4u);
    EXPECT_EQ(mxGetN(none[0].get()), 0u);
    // With no column to work on, the three further outputs are zero, where a normal run gives
    // positive values.
    for (int k = 1; k < 4; k++)
        EXPECT_EQ(mxGetScalar(none[static_cast<std::size_t>(k)].get()), 0.0);
}

TEST(CoefsolveEntry, ConsoleLinesWhenSwitchedOn)
{
    std::vector<double> s = required;
    // Inputs 8 to 11: the last two switch on the result lines, which go to stdout, and the
    // progress counter, which goes to stderr.
    s.insert(s.end(), {0.1, 100, 1, 1});
    auto p = make_problem(5, 3, 3, s);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto out = call(mexFunction, 4, p.inputs(11));
    std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r1\r2\r3");
    std::size_t count = 0;
    // Each record opens with a newline, so the pattern includes it. Searching on from at + 1 moves
    // past the match just counted.
    for (std::size_t at = lines.find("\nfret="); at != std::string::npos; at = lines.find("\nfret=", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);
    int niters = 0, fcount = 0, gcount = 0;
    float fret = 0;
    // Reads the first record only. All four conversions must succeed, or the checks below would
    // look at the initial zeros; success also means lines is not empty, which back() needs.
    ASSERT_EQ(std::sscanf(lines.c_str(), "\nfret=%f  niters=%d  fcount=%d  gcount=%d\n", &fret, &niters, &fcount,
                          &gcount),
              4);
    EXPECT_GE(niters, 1);
    EXPECT_EQ(lines.back(), '\n');
}

TEST(CoefsolveEntry, BadInputsAreRefusedBeforeAnythingIsMade)
{
    auto good = make_problem(4, 3, 2, required);
    auto single = array(mxCreateNumericMatrix(4, 3, mxSINGLE_CLASS, mxREAL));
    auto complex = array(mxCreateDoubleMatrix(4, 2, mxCOMPLEX));
    auto sparse = array(mxCreateSparse(4, 3, 2, mxREAL));
    auto short_signals = make_double(3, 2);
    // Five values in all, against the 3 * 2 = 6 needed; it is the number of values that counts in
    // the message, not the shape.
    auto short_start = make_double(5, 1);
    auto pair = make_double(1, 2);
    // One element, so only its char class can be the reason for refusal.
    auto text = array(mxCreateString("a"));
    auto nan = make_scalar(NAN);
    // Too large for a 32-bit int, so it has to be refused by its value: converting such a double
    // to int is undefined.
    auto big = make_scalar(1e10);
    // The first whole number past the choices 0, 1 and 2 used above.
    auto three = make_scalar(3);
    auto logical_true = array(mxCreateLogicalScalar(true));

    struct refusal_case {
        // Counted from 0, while the messages number the inputs from 1.
        int slot;
        const mxArray* value;
        const char* id;
        const char* text;
    } cases[] = {
        {0, single.get(), "coefsolve:notDouble",
         "input 1 (basis A) must be a real, full double array; it is a 4x3 single array"},
        {1, complex.get(), "coefsolve:notDouble",
         "input 2 (signals) must be a real, full double array; it is a 4x2 complex double array"},
        {2, sparse.get(), "coefsolve:notDouble",
         "input 3 (starting coefficients) must be a real, full double array; it is a 4x3 sparse double array"},
        {1, short_signals.get(), "coefsolve:tooSmall",
         "input 2 (signals) must have at least 4 rows, as many as the basis; it has 3"},
        {2, short_start.get(), "coefsolve:tooSmall",
         "input 3 (starting coefficients) must hold at least 6 values (3 coefficients for each of 2 signals); it holds 5"},
        {4, pair.get(), "coefsolve:notScalar",
         "input 5 (lambda) must be a real numeric or logical scalar; it is a 1x2 double array"},
        {6, text.get(), "coefsolve:notScalar",
         "input 7 (sigma) must be a real numeric or logical scalar; it is a 1x1 char array"},
        {3, nan.get(), "coefsolve:isNaN", "input 4 (penalty choice) must not be NaN"},
        {3, big.get(), "coefsolve:penalty", "Error: sparsity function is not properly specified!"},
        {3, three.get(), "coefsolve:penalty", "Error: sparsity function is not properly specified!"},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, so that exactly one input is bad at a time.
        auto in = good.inputs(7);
        in[static_cast<std::size_t>(c.slot)] = c.value;
        // Taken once all inputs exist, so an unchanged count afterwards means the refused call
        // left no array behind.
        std::size_t arrays = embedded_host::live_arrays();
        std::string id;
        EXPECT_EQ(error_of(in, 1, &id), c.text);
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_EQ(embedded_host::live_arrays(), arrays);
    }
    // Coefficients times signals beyond 32 bits are counted, not wrapped around (as a
    // size_t product would be on 32-bit hosts).
    {
        // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits; the single starting value would then
        // pass as enough.
        auto wide_basis = make_double(1, 65536), wide_signals = make_double(1, 65536), one = make_double(1, 1);
        auto wide = good.inputs(7);
        wide[0] = wide_basis.get();
        wide[1] = wide_signals.get();
        wide[2] = one.get();
        std::string id;
        EXPECT_EQ(error_of(wide, 1, &id), "input 3 (starting coefficients) must hold at least 4294967296 values "
                                          "(65536 coefficients for each of 65536 signals); it holds 1");
        EXPECT_EQ(id, "coefsolve:tooSmall");
    }
    // Optional scalars are checked too, a NaN switch refused and an infinite one on.
    auto in = good.inputs(7);
    auto tolerance = make_scalar(0.1), unused = make_scalar(0), inf = make_scalar(INFINITY);
    // These become inputs 8, 9 and 10, so the NaN sits at in[9].
    in.insert(in.end(), {tolerance.get(), unused.get(), nan.get()});
    EXPECT_EQ(error_of(in, 1), "input 10 (result-line switch) must not be NaN");
    // Replaces the NaN with a logical true, which must count as on; the infinite value pushed next
    // is input 11, the progress switch.
    in[9] = logical_true.get();
    in.push_back(inf.get());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(call(mexFunction, 1, in));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fret="), std::string::npos);
    // One progress mark for each of the two signals shows that the infinite switch was taken as
    // on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r1\r2");
}

TEST(CoefsolveEntry, AllocationFailureEndsTheCallAndTheNextCallWorks)
{
    // A'A of a 1-by-200000 basis needs 320 GB.
    auto huge = make_problem(1, 200000, 1, required);
    // Counted after the problem is built, so its own arrays do not enter the comparison.
    std::size_t arrays = embedded_host::live_arrays();
    testing::internal::CaptureStderr();
    std::string id;
    // The basis itself takes only 1.6 MB; it is the 200000 * 200000 doubles of the product that
    // cannot be had. The failure reaches the host as an ordinary call error, besides the report on
    // stderr.
    EXPECT_EQ(error_of(huge.inputs(7), 1, &id), "allocation failure in init_global_arrays()");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tarvik run-time error...\nallocation failure in init_global_arrays()\n...now exiting to system...\n");
    EXPECT_EQ(id, "coefsolve:fatal");
    EXPECT_EQ(embedded_host::live_arrays(), arrays);

    // A small problem in the same process shows that the failed call left no state that spoils the
    // next.
    auto p = make_problem(4, 3, 2, required);
    EXPECT_NO_THROW(call(mexFunction, 1, p.inputs(7)));
}
