// SPDX-License-Identifier: BSD-3-Clause
// grove_proximity, or grove_neighbors (GROVE_NEIGHBORS), through the embedded host: the
// calling forms, every refusal with its identifier before any output exists, the same
// bits at every TOOLBOX_THREADS with no host call off the calling thread, and Ctrl-C in a
// long call, which ends it with MODULE:interrupted and leaves the next call its bits.
#include "embedded_host.h"
#include "environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using embedded_host::array;

#if defined(GROVE_NEIGHBORS)
const std::string module = "grove_neighbors";
constexpr int outputs = 2;
#else
const std::string module = "grove_proximity";
constexpr int outputs = 1;
#endif

array leaf_map(std::size_t n, std::size_t t, std::uint32_t leaves, unsigned seed)
{
    std::mt19937 rng(seed);
    array map(mxCreateNumericMatrix(n, t, mxUINT32_CLASS, mxREAL));
    auto* out = static_cast<std::uint32_t*>(mxGetData(map.get()));
    for (std::size_t i = 0; i < n * t; ++i)
        out[i] = 1 + static_cast<std::uint32_t>(rng() % leaves);
    return map;
}

array text(const char* value) { return array(mxCreateString(value)); }

std::vector<unsigned char> bytes(const mxArray* a)
{
    const auto* data = static_cast<const unsigned char*>(mxGetData(a));
    const std::size_t size = mxGetNumberOfElements(a) * mxGetElementSize(a);
    return data ? std::vector<unsigned char>(data, data + size) : std::vector<unsigned char>();
}

// The bytes of every output of a call.
std::vector<std::vector<unsigned char>> result(int nlhs, const std::vector<const mxArray*>& in)
{
    std::vector<std::vector<unsigned char>> out;
    for (const auto& a : embedded_host::call(mexFunction, nlhs, in))
        out.push_back(bytes(a.get()));
    return out;
}

std::string failure(int nlhs, const std::vector<const mxArray*>& in)
{
    try {
        embedded_host::call(mexFunction, nlhs, in);
    } catch (const embedded_host::call_error& e) {
        return e.identifier();
    }
    return "(no error)";
}

// A call large enough for every CPU: its inputs.
struct large_call {
    array a = leaf_map(1200, 40, 6, 1);
    array b = leaf_map(800, 40, 6, 2);
    array k = embedded_host::make_scalar(10);
    std::vector<const mxArray*> inputs() const
    {
#if defined(GROVE_NEIGHBORS)
        return {b.get(), a.get(), k.get()};
#else
        return {a.get(), b.get()};
#endif
    }
};

std::atomic<int> questions{0};
int interrupt_after = 0;
bool interrupt_hook() { return ++questions >= interrupt_after; }

} // namespace

#if !defined(GROVE_NEIGHBORS)
TEST(GroveProximityEntry, TheCallingFormsAgree)
{
    const array a = leaf_map(40, 5, 3, 3);
    const array none = embedded_host::make_double(0, 0);
    const array single = text("single"), dbl = text("double");
    const auto self = result(1, {a.get()});
    EXPECT_EQ(result(1, {a.get(), none.get()}), self);
    EXPECT_EQ(result(1, {a.get(), dbl.get()}), self);
    EXPECT_EQ(result(1, {a.get(), none.get(), dbl.get()}), self);
    EXPECT_EQ(result(1, {a.get(), a.get()}), self); // the same bits as the two-map form
    const auto narrow = result(1, {a.get(), single.get()});
    EXPECT_EQ(result(1, {a.get(), none.get(), single.get()}), narrow);
    EXPECT_EQ(result(1, {a.get(), a.get(), single.get()}), narrow);
    EXPECT_EQ(narrow[0].size(), 40u * 40u * 4u);
    EXPECT_EQ(result(0, {a.get()}), self); // a bare call gives ans
}
#endif

TEST(GroveEntry, RefusalsComeWithTheirIdentifiers)
{
    const array a = leaf_map(4, 3, 2, 4), b = leaf_map(5, 3, 2, 5), narrow = leaf_map(5, 2, 2, 6);
    const array doubles = embedded_host::make_double(4, 3, std::vector<double>(12, 1.0));
    array zero = leaf_map(5, 3, 2, 7);
    static_cast<std::uint32_t*>(mxGetData(zero.get()))[7] = 0;
    const array no_trees(mxCreateNumericMatrix(4, 0, mxUINT32_CLASS, mxREAL));
    const array one = embedded_host::make_scalar(1), half = embedded_host::make_scalar(1.5);
    const array many = embedded_host::make_scalar(6), pair = embedded_host::make_double(1, 2, {1, 2});
    const array half_text = text("half"), ones = leaf_map(400000, 1, 1, 8);
    struct refusal {
        const char* what;
        int nlhs;
        std::vector<const mxArray*> inputs;
        const char* mnemonic;
    };
    const std::vector<refusal> table = {
#if defined(GROVE_NEIGHBORS)
        {"two inputs", 1, {a.get(), b.get()}, "nrhs"},
        {"three outputs", 3, {a.get(), b.get(), one.get()}, "nlhs"},
        {"double queries", 1, {doubles.get(), b.get(), one.get()}, "notUint32"},
        {"tree counts differ", 1, {a.get(), narrow.get(), one.get()}, "badTreeCount"},
        {"no trees", 1, {no_trees.get(), no_trees.get(), one.get()}, "badTreeCount"},
        {"a leaf 0", 1, {a.get(), zero.get(), one.get()}, "badLeaf"},
        {"K past M", 1, {a.get(), b.get(), many.get()}, "badK"},
        {"K a fraction", 1, {a.get(), b.get(), half.get()}, "badK"},
        {"K not a scalar", 1, {a.get(), b.get(), pair.get()}, "notScalar"},
        {"K text", 1, {a.get(), b.get(), half_text.get()}, "notScalar"},
#else
        {"no input", 1, {}, "nrhs"},
        {"two outputs", 2, {a.get()}, "nlhs"},
        {"double map", 1, {doubles.get()}, "notUint32"},
        {"double second map", 1, {a.get(), doubles.get()}, "notUint32"},
        {"no class", 1, {a.get(), b.get(), half_text.get()}, "badClass"},
        {"class not text", 1, {a.get(), b.get(), one.get()}, "badClass"},
        {"tree counts differ", 1, {a.get(), narrow.get()}, "badTreeCount"},
        {"no trees", 1, {no_trees.get()}, "badTreeCount"},
        {"a leaf 0", 1, {a.get(), zero.get()}, "badLeaf"},
        {"an output past memory", 1, {ones.get()}, "outOfMemory"},
#endif
    };
    const std::size_t live = embedded_host::live_arrays();
    for (const refusal& r : table)
        EXPECT_EQ(failure(r.nlhs, r.inputs), module + ":" + r.mnemonic) << r.what;
    EXPECT_EQ(embedded_host::live_arrays(), live);
}

TEST(GroveEntry, TheThreadCountChangesNoBit)
{
    const large_call c;
    const std::size_t off_thread = embedded_host::host_calls_off_thread();
    std::vector<std::vector<unsigned char>> one;
    {
        test_support::scoped_environment threads("TOOLBOX_THREADS", "1");
        one = result(outputs, c.inputs());
    }
    for (const char* count : {"2", "3", "8", static_cast<const char*>(nullptr)}) {
        test_support::scoped_environment threads("TOOLBOX_THREADS", count);
        EXPECT_EQ(result(outputs, c.inputs()), one) << "TOOLBOX_THREADS=" << (count ? count : "(unset)");
    }
    EXPECT_EQ(embedded_host::host_calls_off_thread(), off_thread);
}

TEST(GroveEntry, CtrlCEndsALongCallAndTheNextGivesItsBits)
{
    // On one thread the calling thread asks at every tree of the grouping and every
    // column or query after it, so an interrupt from any of these questions lands inside
    // the call; on three it asks before the first item, whatever the workers do.
    const large_call c;
    const auto before = result(outputs, c.inputs());
    const std::size_t live = embedded_host::live_arrays();
    const std::pair<const char*, int> cases[] = {{"1", 1}, {"1", 20}, {"1", 300}, {"3", 1}};
    for (const auto& [count, after] : cases) {
        test_support::scoped_environment threads("TOOLBOX_THREADS", count);
        questions = 0;
        interrupt_after = after;
        embedded_host::set_interrupt_hook(interrupt_hook);
        const std::string got = failure(outputs, c.inputs());
        embedded_host::set_interrupt_hook(nullptr);
        EXPECT_EQ(got, module + ":interrupted") << "from question " << after << " on " << count << " threads";
        EXPECT_EQ(embedded_host::live_arrays(), live);
    }
    EXPECT_EQ(result(outputs, c.inputs()), before);
}
