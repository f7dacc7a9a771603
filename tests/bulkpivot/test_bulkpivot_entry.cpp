// SPDX-License-Identifier: BSD-3-Clause
// The bulkPivotSolveRidge entry on the embedded host: the count errors and their order,
// the input refusals (all before the result exists), the conversions of the scalars, and
// failure paths that leave no array and no work storage behind.
#include "mexbinding.h"

#include "greedy_descent.h"
#include "../environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

// ---- A probe on new[]: the core takes its work arrays with it and nothing else in a call
// does, so this counts them and can make the n-th one fail.
namespace alloc_probe {
// Gates the probe: while false, new[] and delete[] behave as usual and leave the counters alone,
// so allocations by the test framework do not disturb a test's numbers.
bool counting = false;
int fail_at = 0; // 0: never
// Counts requests, not successes: the one that is made to fail is included.
int taken = 0;
int released = 0;
// Holds the first 16 requested sizes; later requests are still counted. The largest expected count
// in these tests is 9.
std::size_t sizes[16];
} // namespace alloc_probe

// Replaces the global new[] for the whole test program. std::vector allocates with plain operator
// new, so vectors filled while the probe counts do not show up here.
void* operator new[](std::size_t bytes)
{
    if (alloc_probe::counting) {
        const int n = ++alloc_probe::taken;
        if (n <= 16)
            alloc_probe::sizes[n - 1] = bytes;
        // n starts at 1, so a fail_at of 0 never matches.
        if (n == alloc_probe::fail_at)
            throw std::bad_alloc();
    }
    // malloc(0) may return null, so an empty request asks for one byte; null then means only that
    // memory ran out.
    if (void* p = std::malloc(bytes != 0 ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete[](void* p) noexcept
{
    // delete[] on null is legal and frees nothing, so counting it would make released exceed the
    // number of blocks handed out.
    if (p != nullptr && alloc_probe::counting)
        ++alloc_probe::released;
    std::free(p);
}

// The compiler may choose the sized form for a delete[]; forwarding it keeps the release count the
// same either way.
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace {

using embedded_host::array;
using embedded_host::call;
using embedded_host::call_error;
using embedded_host::live_arrays;
using embedded_host::make_scalar;
using embedded_host::make_single;

// Counts new[] and delete[] for one block. The constructor clears the counters before counting
// starts, and the destructor only stops it, so scopes must not be nested: the inner one would
// reset the outer one's counts and end its counting.
struct probe_scope {
    explicit probe_scope(int fail = 0)
    {
        alloc_probe::taken = alloc_probe::released = 0;
        alloc_probe::fail_at = fail;
        alloc_probe::counting = true;
    }
    ~probe_scope() { alloc_probe::counting = false; }
};

// Comparing bit patterns is stricter than ==: 0.0f and -0.0f compare equal as floats but differ
// here (0x00000000 and 0x80000000), while a NaN equals itself if its bits match. memcpy reads the
// bits without breaking the aliasing rules.
std::uint32_t bits(float v)
{
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

std::vector<std::uint32_t> patterns(const float* data, std::size_t n)
{
    std::vector<std::uint32_t> p;
    for (std::size_t i = 0; i < n; ++i)
        p.push_back(bits(data[i]));
    return p;
}

// A well-formed call: K = 3, N = 2, every input in its slot; a test swaps one out.
struct arguments {
    // Owns the inputs. list() hands out bare pointers into it, so an arguments object must outlive
    // the call that uses them.
    std::vector<array> in;

    arguments()
    {
        // Values run down the columns: the first right-hand side is 0.9, -0.4, 0.2 and the second
        // 0, 0.35, -1.25.
        in.push_back(make_single(3, 2, {0.9f, -0.4f, 0.2f, 0.0f, 0.35f, -1.25f}));
        in.push_back(make_single(3, 3, {1.0f, 0.2f, -0.1f, 0.2f, 1.0f, 0.3f, -0.1f, 0.3f, 1.0f}));
        // These differ from the ones on gram's diagonal, so input 3 is not just a repeat of what
        // input 2 already holds.
        in.push_back(make_single(3, 1, {1.0f, 1.5f, 0.75f}));
        in.push_back(make_scalar(3));
        in.push_back(make_scalar(2));
        in.push_back(array(mxCreateDoubleMatrix(0, 0, mxREAL)));
        in.push_back(make_scalar(0.1));
        in.push_back(make_scalar(20));
        in.push_back(make_scalar(0.01));
    }

    // Positions count from 1, as in the error texts: set(4, ...) replaces in[3], which is K. A
    // list() taken earlier still points to the replaced array, so take the list after the last
    // set().
    arguments& set(int position, array a)
    {
        in[static_cast<std::size_t>(position - 1)] = std::move(a);
        return *this;
    }

    std::vector<const mxArray*> list(std::size_t count = 9) const
    {
        std::vector<const mxArray*> v;
        // A count above nine is filled up with input 1, so the list never holds a missing pointer.
        for (std::size_t i = 0; i < count; ++i)
            v.push_back(i < in.size() ? in[i].get() : in[0].get());
        return v;
    }
};

// The result the core gives directly, for the entry to match bit for bit.
std::vector<std::uint32_t> core_result(const arguments& a, int K, int N, float l1, int max_iter,
                                       float ridge)
{
    std::vector<float> out(static_cast<std::size_t>(K) * static_cast<std::size_t>(N));
    // Only the three arrays come from a. Counts and weights are passed by the test, so a wrong
    // conversion in the entry cannot slip into the expected value as well.
    greedy_descent(out.data(), static_cast<const float*>(mxGetData(a.in[0].get())),
                   static_cast<const float*>(mxGetData(a.in[1].get())),
                   static_cast<const float*>(mxGetData(a.in[2].get())), K, N, l1, max_iter, ridge);
    return patterns(out.data(), out.size());
}

std::vector<std::uint32_t> result_of(const array& out)
{
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(mxGetClassID(out.get()), mxSINGLE_CLASS);
    return patterns(static_cast<const float*>(mxGetData(out.get())), mxGetNumberOfElements(out.get()));
}

// Runs a call that must fail; returns the error, and checks that no array of it survives.
call_error failure(int nlhs, const std::vector<const mxArray*>& inputs)
{
    // Taken once the inputs exist, so they are part of the baseline and only arrays made by the
    // call itself can raise the count.
    const std::size_t before = live_arrays();
    try {
        call(mexFunction, nlhs, inputs);
    } catch (const call_error& e) {
        EXPECT_EQ(live_arrays(), before) << e.identifier();
        return e;
    }
    ADD_FAILURE() << "the call succeeded";
    // An empty error lets the caller go on, and its own checks of identifier and text then fail
    // too.
    return call_error("", "");
}

TEST(BulkPivotEntry, CountErrorsComeFirstOutputsBeforeInputs)
{
    // The last two rows have both counts wrong and must report the outputs, which fixes the order
    // of the two checks.
    struct {
        int nlhs;
        std::size_t nrhs;
        const char* id;
        const char* text;
    } cases[] = {
        {0, 9, "bulkPivotSolve:nlhs", "One output required."},
        {2, 9, "bulkPivotSolve:nlhs", "One output required."},
        {1, 8, "bulkPivotSolve:nrhs", "Nine inputs required."},
        {1, 10, "bulkPivotSolve:nrhs", "Nine inputs required."},
        {1, 0, "bulkPivotSolve:nrhs", "Nine inputs required."},
        {0, 8, "bulkPivotSolve:nlhs", "One output required."},
        {3, 0, "bulkPivotSolve:nlhs", "One output required."},
    };
    // Every input is a string, so any input read before the counts would be refused.
    std::vector<array> strings;
    // Ten strings cover the longest list in the table, the row with ten inputs.
    for (int i = 0; i < 10; ++i)
        strings.push_back(array(mxCreateString("x")));
    for (const auto& c : cases) {
        std::vector<const mxArray*> inputs;
        for (std::size_t i = 0; i < c.nrhs; ++i)
            inputs.push_back(strings[i].get());
        const call_error e = failure(c.nlhs, inputs);
        EXPECT_EQ(e.identifier(), c.id) << c.nlhs << " outputs, " << c.nrhs << " inputs";
        EXPECT_STREQ(e.what(), c.text);
    }
}

TEST(BulkPivotEntry, BadInputsAreRefusedBeforeTheResultExists)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A function rather than a value, since set() takes ownership and each use needs a new array.
    auto complex_single = [] { return array(mxCreateNumericMatrix(3, 3, mxSINGLE_CLASS, mxCOMPLEX)); };
    struct error_case {
        const char* what;
        // std::function, because some of the changes capture nan or complex_single and so are not
        // plain function pointers.
        std::function<void(arguments&)> change;
        const char* id;
        const char* text; // null: only the identifier is checked
    };
    // The numbers in the texts show how counts are converted. N = -2.5 is reported as -2, so it is
    // truncated first. K = Inf saturates at 2147483647, and times N = 2 that gives 4294967294. For
    // 65536 times 65536 a 32-bit product would wrap to 0 and let a 6-element rhs pass, so the size
    // must be computed in 64 bits; 2147483647 squared, from the 1e12 row, still fits there.
    const error_case cases[] = {
        {"double rhs", [](arguments& a) { a.set(1, embedded_host::make_double(3, 2)); },
         "bulkPivotSolve:notSingle", "input 1 (rhs) must be a real, full single array; it is a 3x2 double array"},
        {"complex gram", [&](arguments& a) { a.set(2, complex_single()); }, "bulkPivotSolve:notSingle",
         "input 2 (gram) must be a real, full single array; it is a 3x3 complex single array"},
        {"sparse gram_diag", [](arguments& a) { a.set(3, array(mxCreateSparse(3, 1, 3, mxREAL))); },
         "bulkPivotSolve:notSingle", nullptr},
        {"text K", [](arguments& a) { a.set(4, array(mxCreateString("abc"))); }, "bulkPivotSolve:notScalar",
         "input 4 (K) must be a real numeric or logical scalar; it is a 1x3 char array"},
        {"vector N", [](arguments& a) { a.set(5, embedded_host::make_double(1, 2, {2, 2})); },
         "bulkPivotSolve:notScalar", nullptr},
        {"cell l1_weight", [](arguments& a) { a.set(7, embedded_host::make_cell(1, 1, {})); },
         "bulkPivotSolve:notScalar", nullptr},
        {"empty max_iter", [](arguments& a) { a.set(8, embedded_host::make_double(0, 0)); },
         "bulkPivotSolve:notScalar", nullptr},
        {"complex ridge_weight", [](arguments& a) { a.set(9, array(mxCreateDoubleMatrix(1, 1, mxCOMPLEX))); },
         "bulkPivotSolve:notScalar", "input 9 (ridge_weight) must be a real numeric or logical scalar; it is a 1x1 complex double array"},
        {"NaN K", [&](arguments& a) { a.set(4, make_scalar(nan)); }, "bulkPivotSolve:isNaN",
         "input 4 (K) must not be NaN"},
        {"NaN max_iter", [&](arguments& a) { a.set(8, make_scalar(nan)); }, "bulkPivotSolve:isNaN",
         "input 8 (max_iter) must not be NaN"},
        {"negative K", [](arguments& a) { a.set(4, make_scalar(-1)); }, "bulkPivotSolve:negative",
         "input 4 (K) must not be negative; it is -1"},
        {"negative N", [](arguments& a) { a.set(5, make_scalar(-2.5)); }, "bulkPivotSolve:negative",
         "input 5 (N) must not be negative; it is -2"},
        {"-Inf N", [](arguments& a) { a.set(5, make_scalar(-INFINITY)); }, "bulkPivotSolve:negative", nullptr},
        {"short rhs", [](arguments& a) { a.set(1, make_single(5, 1)); }, "bulkPivotSolve:tooSmall",
         "input 1 (rhs) must hold at least K*N = 6 elements; it holds 5"},
        {"short gram", [](arguments& a) { a.set(2, make_single(8, 1)); }, "bulkPivotSolve:tooSmall",
         "input 2 (gram) must hold at least K*K = 9 elements; it holds 8"},
        {"short gram_diag", [](arguments& a) { a.set(3, make_single(1, 2)); }, "bulkPivotSolve:tooSmall",
         "input 3 (gram_diag) must hold at least K = 3 elements; it holds 2"},
        {"K of Inf", [](arguments& a) { a.set(4, make_scalar(INFINITY)); }, "bulkPivotSolve:tooSmall",
         "input 1 (rhs) must hold at least K*N = 4294967294 elements; it holds 6"},
        {"K times N beyond 32 bits", [](arguments& a) { a.set(4, make_scalar(65536)).set(5, make_scalar(65536)); },
         "bulkPivotSolve:tooSmall", "input 1 (rhs) must hold at least K*N = 4294967296 elements; it holds 6"},
        {"K and N huge", [](arguments& a) { a.set(4, make_scalar(1e12)).set(5, make_scalar(1e12)); },
         "bulkPivotSolve:tooSmall", "input 1 (rhs) must hold at least K*N = 4611686014132420609 elements; it holds 6"},
        // When several inputs are bad, the classes of the arrays are reported first.
        {"double rhs and NaN K", [&](arguments& a) { a.set(1, embedded_host::make_double(3, 2)).set(4, make_scalar(nan)); },
         "bulkPivotSolve:notSingle", nullptr},
    };
    for (const auto& c : cases) {
        arguments a;
        c.change(a);
        // Starts after the inputs are built and changed, so only the call itself is watched.
        probe_scope probe;
        const call_error e = failure(1, a.list());
        EXPECT_EQ(e.identifier(), c.id) << c.what;
        if (c.text) {
            EXPECT_STREQ(e.what(), c.text) << c.what;
        }
        // The core takes work arrays even when N is 0, so no new[] at all means that it was not
        // reached.
        EXPECT_EQ(alloc_probe::taken, 0) << c.what << ": the core ran";
    }
}

TEST(BulkPivotEntry, ReturnsTheCoreResultAsAKByNSingleArray)
{
    arguments a;
    const auto out = call(mexFunction, 1, a.list());
    // ASSERT, since comparing the contents says little once the shape is wrong.
    ASSERT_EQ(mxGetM(out[0].get()), 3u);
    ASSERT_EQ(mxGetN(out[0].get()), 2u);
    const auto expected = core_result(a, 3, 2, 0.1f, 20, 0.01f);
    EXPECT_EQ(result_of(out[0]), expected);
    // With l1_weight at 0 the result must change; otherwise an entry that lost this weight would
    // still pass the comparison above.
    EXPECT_NE(expected, core_result(a, 3, 2, 0.0f, 20, 0.01f)); // the fixture is not trivial
}

TEST(BulkPivotEntry, ScalarsAreConvertedAsTheCoreTakesThem)
{
    // Each row: a set of scalar inputs, and the core arguments it must amount to.
    struct {
        // The doubles go in through the host, and the core_ fields go straight to greedy_descent.
        // In the rounding row, 1e-12 is far below the spacing of floats near 0.2 (about 1.5e-8),
        // so 0.2 - 1e-12 still becomes 0.2f.
        const char* what;
        double K, N, l1, max_iter, ridge;
        int core_K, core_N;
        float core_l1;
        int core_max_iter;
        float core_ridge;
    } cases[] = {
        {"counts truncate toward zero", 3.7, 2.9, 0.1, 20.99, 0.01, 3, 2, 0.1f, 20, 0.01f},
        {"N below one truncates to 0", 3, 0.9, 0.1, 20, 0.01, 3, 0, 0.1f, 20, 0.01f},
        {"K below one truncates to 0", 0.5, 2, 0.1, 20, 0.01, 0, 2, 0.1f, 20, 0.01f},
        {"max_iter of Inf saturates", 3, 2, 0.1, INFINITY, 0.01, 3, 2, 0.1f, INT_MAX, 0.01f},
        {"max_iter of -Inf saturates", 3, 2, 0.1, -INFINITY, 0.01, 3, 2, 0.1f, INT_MIN, 0.01f},
        {"max_iter of 1", 3, 2, 0.1, 1.5, 0.01, 3, 2, 0.1f, 1, 0.01f},
        {"max_iter below 1", 3, 2, 0.1, 0.99, 0.01, 3, 2, 0.1f, 0, 0.01f},
        {"weights round to the nearest float", 3, 2, 0.2 - 1e-12, 20, 0.3 + 1e-12, 3, 2, 0.2f, 20, 0.3f},
        {"infinite weights", 3, 2, INFINITY, 20, -INFINITY, 3, 2, INFINITY, 20, -INFINITY},
    };
    for (const auto& c : cases) {
        arguments a;
        a.set(4, make_scalar(c.K)).set(5, make_scalar(c.N)).set(7, make_scalar(c.l1));
        a.set(8, make_scalar(c.max_iter)).set(9, make_scalar(c.ridge));
        const auto out = call(mexFunction, 1, a.list());
        // An empty result keeps its other dimension: N = 0.9 gives 3x0 and K = 0.5 gives 0x2.
        EXPECT_EQ(mxGetM(out[0].get()), static_cast<std::size_t>(c.core_K)) << c.what;
        EXPECT_EQ(mxGetN(out[0].get()), static_cast<std::size_t>(c.core_N)) << c.what;
        EXPECT_EQ(result_of(out[0]),
                  core_result(a, c.core_K, c.core_N, c.core_l1, c.core_max_iter, c.core_ridge))
            << c.what;
    }

    // Logical and integer scalars are read by value.
    arguments a;
    // Logical true must count as a max_iter of 1, which is why the core is given 1 below instead
    // of the usual 20.
    a.set(8, array(mxCreateLogicalScalar(true)));
    // A 32-bit integer 3 has other bytes than a double 3, so reading the data as a double would
    // give a wrong K.
    embedded_host::array k(mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL));
    *static_cast<std::int32_t*>(mxGetData(k.get())) = 3;
    a.set(4, std::move(k));
    const auto out = call(mexFunction, 1, a.list());
    EXPECT_EQ(result_of(out[0]), core_result(a, 3, 2, 0.1f, 1, 0.01f));
}

TEST(BulkPivotEntry, InputSixHasNoEffect)
{
    arguments base;
    const auto expected = result_of(call(mexFunction, 1, base.list())[0]);
    // Values that other slots refuse: text and cells are neither single arrays nor scalars, a
    // 40x40 array is no scalar, and NaN is rejected for K and max_iter.
    std::vector<array> sixes;
    sixes.push_back(array(mxCreateString("anything")));
    sixes.push_back(embedded_host::make_cell(2, 2, {}));
    sixes.push_back(make_single(40, 40));
    sixes.push_back(make_scalar(std::numeric_limits<double>::quiet_NaN()));
    for (auto& six : sixes) {
        arguments a;
        a.set(6, std::move(six));
        EXPECT_EQ(result_of(call(mexFunction, 1, a.list())[0]), expected);
    }
}

TEST(BulkPivotEntry, LargerArraysAreReadAsFlatRunsOfTheirFirstElements)
{
    // Only K, N decide the shapes: a 1-by-6 rhs and a 9-by-1 gram hold the same floats.
    arguments a;
    const auto expected = result_of(call(mexFunction, 1, a.list())[0]);
    // Copied out first, because set() replaces the arrays that these values live in.
    std::vector<float> rhs(static_cast<const float*>(mxGetData(a.in[0].get())),
                           static_cast<const float*>(mxGetData(a.in[0].get())) + 6);
    std::vector<float> gram(static_cast<const float*>(mxGetData(a.in[1].get())),
                            static_cast<const float*>(mxGetData(a.in[1].get())) + 9);
    // A seventh element beyond K*N = 6: the size check asks for at least 6, and the extra value
    // must not change the result.
    rhs.push_back(42.0f);
    a.set(1, make_single(1, 7, rhs)).set(2, make_single(9, 1, gram));
    EXPECT_EQ(result_of(call(mexFunction, 1, a.list())[0]), expected);
}

TEST(BulkPivotEntry, WorkStorageIsThreeArraysOfKFloatsPerCall)
{
    // N = 0 leaves no column to solve, yet the work arrays are still taken and released.
    for (double N : {2.0, 0.0}) {
        arguments a;
        a.set(5, make_scalar(N));
        probe_scope probe;
        call(mexFunction, 1, a.list());
        // Each array is 3 floats, 12 bytes, with no guard space in this case, unlike the run on
        // several threads further down.
        ASSERT_EQ(alloc_probe::taken, 3) << "N " << N;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(alloc_probe::sizes[i], 3 * sizeof(float));
        EXPECT_EQ(alloc_probe::released, 3);
    }
}

TEST(BulkPivotEntry, AllocationFailureIsAHostErrorThatLeaksNothing)
{
    // Fails each of the three requests in turn. When request 3 fails, the two arrays already taken
    // must be released, hence fail - 1.
    for (int fail = 1; fail <= 3; ++fail) {
        arguments a;
        probe_scope probe(fail);
        const call_error e = failure(1, a.list());
        EXPECT_EQ(e.identifier(), "bulkPivotSolve:outOfMemory") << "failing new[] " << fail;
        EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos);
        EXPECT_EQ(alloc_probe::released, fail - 1) << "failing new[] " << fail;
    }
}

// ---- Threads.

TEST(BulkPivotEntry, EveryThreadTakesItsOwnWorkArraysAndAnyFailureIsTheOneThreadError)
{
    // 30 columns on 3 threads: three sets of three arrays of K floats and their guards of
    // 16 floats at both ends, all released.
    arguments a;
    const std::vector<float> rhs(3 * 30, 0.5f);
    std::vector<float> out(rhs.size());
    // Calls the core directly, not through the entry, so a failed allocation arrives as
    // std::bad_alloc and not as a host error.
    auto run = [&] {
        greedy_descent(out.data(), rhs.data(), static_cast<const float*>(mxGetData(a.in[1].get())),
                       static_cast<const float*>(mxGetData(a.in[2].get())), 3, 30, 0.1f, 20, 0.01f,
                       {3, nullptr});
    };
    {
        probe_scope probe;
        run();
        ASSERT_EQ(alloc_probe::taken, 9);
        // K = 3 plus 16 guard floats at each end makes 35 floats, 140 bytes.
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(alloc_probe::sizes[i], (3 + 32) * sizeof(float));
        EXPECT_EQ(alloc_probe::released, 9);
    }
    // Every position is tried, so a failure in the second or third set must also release the sets
    // completed before it: failing request 7 leaves six arrays to release.
    for (int fail = 1; fail <= 9; ++fail) {
        probe_scope probe(fail);
        EXPECT_THROW(run(), std::bad_alloc) << "failing new[] " << fail;
        EXPECT_EQ(alloc_probe::released, fail - 1) << "failing new[] " << fail;
    }
}

using environment = test_support::scoped_environment;

// 3,000 columns of K = 32: worth several threads.
arguments big_batch()
{
    const int K = 32, N = 3000;
    std::vector<float> rhs, gram, diag;
    // A fixed start value makes the same batch on every run, so results from separate calls can be
    // compared bit for bit.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The shift keeps the top 24 bits, which a float holds exactly; dividing by 2^24 gives [0,
        // 1) and the subtraction [-0.5, 0.5). The first state is 87628868, which becomes 342300
        // and then about -0.4796.
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    };
    for (int i = 0; i < K * N; ++i)
        rhs.push_back(next());
    // Ones on the diagonal and at most 0.05 in size elsewhere. Diagonal entries draw no number, so
    // changing that test would shift all the values after it.
    for (int o = 0; o < K; ++o)
        for (int k = 0; k < K; ++k)
            gram.push_back(k == o ? 1.0f : 0.1f * next());
    for (int k = 0; k < K; ++k)
        diag.push_back(1.0f);
    arguments a;
    // Inputs 6 to 9 keep the constructor's values, so callers compare with l1 0.1, 20 iterations
    // and ridge 0.01.
    a.set(1, make_single(K, N, rhs)).set(2, make_single(K, K, gram)).set(3, make_single(K, 1, diag));
    a.set(4, make_scalar(K)).set(5, make_scalar(N));
    return a;
}

TEST(BulkPivotEntry, TheResultDoesNotDependOnTheThreadCount)
{
    // Read before the calls and compared at the end: the count must not move, so no thread but the
    // host's own may call the host while the columns are shared out.
    const std::size_t off_thread = embedded_host::host_calls_off_thread();
    arguments a = big_batch();
    std::vector<std::uint32_t> alone, spread;
    {
        environment one("TOOLBOX_THREADS", "1");
        alone = result_of(call(mexFunction, 1, a.list())[0]);
    }
    {
        environment all("TOOLBOX_THREADS", nullptr);
        environment omp("OMP_NUM_THREADS", nullptr);
        spread = result_of(call(mexFunction, 1, a.list())[0]);
    }
    // Equal bit for bit, not just close: how the columns are divided must not affect even the
    // rounding.
    EXPECT_EQ(spread, alone);
    EXPECT_EQ(alone, core_result(a, 32, 3000, 0.1f, 20, 0.01f));
    EXPECT_EQ(embedded_host::host_calls_off_thread(), off_thread);
}

// Reports an interrupt at every poll, so the first one already ends the call.
bool always_pending() { return true; }

TEST(BulkPivotEntry, AnInterruptEndsTheCallReleasingEverything)
{
    arguments a = big_batch();
    // Computed before the hook is set, since with it in place no call on this batch would finish.
    const auto expected = result_of(call(mexFunction, 1, a.list())[0]);
    // Clears the hook even if an exception leaves the test early; otherwise it would interrupt the
    // tests that run after this one.
    struct hook_scope {
        ~hook_scope() { embedded_host::set_interrupt_hook(nullptr); }
    } restore;
    // The cast gives both list elements the same type, which the loop needs to deduce one. The
    // null run and the "1" run check that stopping works with and without that limit on threads.
    for (const char* threads : {static_cast<const char*>(nullptr), "1"}) {
        environment cap("TOOLBOX_THREADS", threads);
        embedded_host::set_interrupt_hook(always_pending);
        {
            probe_scope probe;
            const call_error e = failure(1, a.list());
            EXPECT_EQ(e.identifier(), "bulkPivotSolve:interrupted");
            EXPECT_STREQ(e.what(), "interrupted");
            // Compared with taken rather than a fixed number, because how many work arrays exist
            // depends on the number of threads.
            EXPECT_EQ(alloc_probe::released, alloc_probe::taken);
        }
        embedded_host::set_interrupt_hook(nullptr);
        // With the hook cleared, the same inputs must give the full result again, so the
        // interrupted call left nothing behind that affects the next.
        EXPECT_EQ(result_of(call(mexFunction, 1, a.list())[0]), expected);
    }
}

} // namespace
