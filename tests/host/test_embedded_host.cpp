// SPDX-License-Identifier: BSD-3-Clause
// The embedded host keeps the contracts the modules rely on: errors end the call and
// reach the caller with identifier and text, no array of a failed call survives, and
// gateway::run turns every exception of a body into a host error; views use the
// caller's memory in place, and calls on several threads at once keep apart.
#include "mexbinding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using embedded_host::call;
using embedded_host::call_error;
using embedded_host::live_arrays;
using embedded_host::make_scalar;

// A small entry: doubles its scalar input into output 1, makes a scratch array it
// does not return, and fails in the way its input asks for.
void doubling_entry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    gateway::run({"probe:interrupted", "probe:outOfMemory", "probe:internal"}, [&] {
        if (nrhs != 1)
            throw gateway::refusal("probe:nrhs", "One input required.");
        double v = gateway::scalar(prhs[0], 1, "value", "probe:notScalar");
        plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
        mxCreateDoubleMatrix(10, 10, mxREAL); // scratch, released by the host
        if (v == -1)
            throw std::bad_alloc();
        if (v == -2)
            throw std::runtime_error("core failed");
        if (v == -3)
            throw gateway::refusal("", "plain message");
        mxGetPr(plhs[0])[0] = 2 * v;
        if (nlhs > 1)
            plhs[1] = mxCreateDoubleScalar(v);
    });
}

struct error_case {
    double input;
    const char* id;
    const char* text;
};

TEST(EmbeddedHost, ReturnsOutputsAndReleasesScratch)
{
    auto input = make_scalar(21);
    std::size_t before = live_arrays();
    {
        auto out = call(doubling_entry, 2, {input.get()});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(mxGetPr(out[0].get())[0], 42.0);
        EXPECT_EQ(mxGetScalar(out[1].get()), 21.0);
        EXPECT_EQ(live_arrays(), before + 2); // the scratch array is gone
    }
    EXPECT_EQ(live_arrays(), before);
}

TEST(EmbeddedHost, ZeroOutputsStillOfferSlotOne)
{
    auto input = make_scalar(1);
    auto out = call(doubling_entry, 0, {input.get()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0], nullptr);
}

TEST(EmbeddedHost, ErrorsEndTheCallWithIdentifierAndTextAndLeakNothing)
{
    const error_case cases[] = {
        {-1, "probe:outOfMemory", "out of memory: the work storage of this call could not be allocated"},
        {-2, "probe:internal", "core failed"},
        {-3, "", "plain message"},
    };
    for (const auto& c : cases) {
        auto input = make_scalar(c.input);
        std::size_t before = live_arrays();
        try {
            call(doubling_entry, 1, {input.get()});
            ADD_FAILURE() << "no error for " << c.input;
        } catch (const call_error& e) {
            EXPECT_EQ(e.identifier(), c.id);
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(live_arrays(), before) << c.input;
    }
}

TEST(EmbeddedHost, InputChecksNameTheInput)
{
    auto text = embedded_host::array(mxCreateString("abc"));
    try {
        call(doubling_entry, 1, {text.get()});
        FAIL();
    } catch (const call_error& e) {
        EXPECT_EQ(e.identifier(), "probe:notScalar");
        EXPECT_STREQ(e.what(),
                     "input 1 (value) must be a real numeric or logical scalar; it is a 1x3 char array");
    }
    EXPECT_THROW(call(doubling_entry, 1, {}), call_error);
}

TEST(EmbeddedHost, ArraysAreZeroFilledColumnMajorAndEmptyOnesHaveNoData)
{
    auto a = embedded_host::make_double(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(mxGetM(a.get()), 2u);
    EXPECT_EQ(mxGetN(a.get()), 3u);
    EXPECT_EQ(mxGetPr(a.get())[1 + 2 * 2], 6.0);
    EXPECT_EQ(mxGetScalar(a.get()), 1.0);

    embedded_host::array u(mxCreateNumericMatrix(4, 1, mxUINT32_CLASS, mxREAL));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(static_cast<unsigned*>(mxGetData(u.get()))[i], 0u);
    EXPECT_STREQ(mxGetClassName(u.get()), "uint32");

    // A large block, asked for large pages, is zero too, also where earlier ones were
    // written and freed: the third takes the memory of the second, which the allocator
    // keeps for reuse once the first has gone back to the system.
    const std::size_t large = std::size_t(6) << 18;
    for (int round = 0; round < 3; ++round) {
        embedded_host::array big(mxCreateNumericMatrix(large, 1, mxUINT32_CLASS, mxREAL));
        auto* values = static_cast<unsigned*>(mxGetData(big.get()));
        EXPECT_EQ(std::count(values, values + large, 0u), static_cast<std::ptrdiff_t>(large));
        std::fill(values, values + large, 7u);
    }

    embedded_host::array empty(mxCreateNumericMatrix(0, 5, mxSINGLE_CLASS, mxREAL));
    EXPECT_EQ(mxGetData(empty.get()), nullptr);
    EXPECT_EQ(mxGetNumberOfElements(empty.get()), 0u);

    // A sparse array with room for no stored value has elements but no data: its scalar
    // is 0, as a host gives it.
    embedded_host::array sparse(mxCreateSparse(3, 2, 0, mxREAL));
    EXPECT_EQ(mxGetNumberOfElements(sparse.get()), 6u);
    EXPECT_EQ(mxGetScalar(sparse.get()), 0.0);
}

TEST(EmbeddedHost, CellsOwnTheirElements)
{
    std::size_t before = live_arrays();
    {
        std::vector<embedded_host::array> elements;
        elements.push_back(make_scalar(3));
        auto cell = embedded_host::make_cell(1, 2, std::move(elements));
        EXPECT_TRUE(mxIsCell(cell.get()));
        EXPECT_EQ(mxGetScalar(mxGetCell(cell.get(), 0)), 3.0);
        EXPECT_EQ(mxGetCell(cell.get(), 1), nullptr);
    }
    EXPECT_EQ(live_arrays(), before);
}

TEST(Gateway, TruncatedIntRefusesNaNAndSaturates)
{
    struct {
        double in;
        int out;
    } cases[] = {{2.9, 2},          {-0.7, 0},         {-2.9, -2},       {INFINITY, INT_MAX},
                 {-INFINITY, INT_MIN}, {1e10, INT_MAX}, {-1e10, INT_MIN}, {2147483647.9, INT_MAX},
                 {-2147483648.9, INT_MIN}};
    for (const auto& c : cases)
        EXPECT_EQ(gateway::truncated_int(c.in, 4, "count", "m:nan"), c.out) << c.in;
    EXPECT_THROW(gateway::truncated_int(NAN, 4, "count", "m:nan"), gateway::refusal);
}

// A view is the caller's memory: read and written in place, left alone when released.
TEST(EmbeddedHost, ViewsUseTheCallersMemoryInPlace)
{
    std::vector<float> memory = {1, 2, 3, 4, 5, 6};
    const std::size_t before = live_arrays();
    {
        auto view = embedded_host::make_view(mxSINGLE_CLASS, 2, 3, memory.data());
        EXPECT_EQ(mxGetData(view.get()), memory.data());
        EXPECT_EQ(mxGetM(view.get()), 2u);
        EXPECT_EQ(mxGetN(view.get()), 3u);
        EXPECT_EQ(mxGetScalar(view.get()), 1.0);
        static_cast<float*>(mxGetData(view.get()))[5] = 60;
        auto empty = embedded_host::make_view(mxDOUBLE_CLASS, 0, 3, memory.data());
        EXPECT_EQ(mxGetData(empty.get()), nullptr); // as for every empty array
        EXPECT_EQ(live_arrays(), before + 2);
    }
    EXPECT_EQ(live_arrays(), before);
    EXPECT_EQ(memory[5], 60.0f);
    EXPECT_THROW(embedded_host::make_view(mxCELL_CLASS, 1, 1, memory.data()),
                 std::invalid_argument);
}

// Calls on several threads at once: each gets its own outputs and errors, and each
// releases its own scratch.
TEST(EmbeddedHost, CallsOnSeveralThreadsAtOnceKeepApart)
{
    const std::size_t before = live_arrays();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 500; ++round) {
                auto input = make_scalar(round % 7 == 0 ? -2.0 : t * 1000.0 + round);
                try {
                    auto out = call(doubling_entry, 1, {input.get()});
                    if (mxGetPr(out[0].get())[0] != 2 * (t * 1000.0 + round))
                        ++wrong;
                } catch (const call_error& e) {
                    if (round % 7 != 0 || e.identifier() != "probe:internal")
                        ++wrong;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(live_arrays(), before);
}

} // namespace
