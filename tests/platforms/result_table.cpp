// SPDX-License-Identifier: BSD-3-Clause
// result_table MODULE EXPECTED [MODULE_FILE]
//
// Runs a fixed table of calls of one module and writes, one line per call, the bit
// patterns of every output (or the error the call raised). With EXPECTED a file of
// such lines, it compares instead, names each line that differs and fails; with "-"
// it prints the lines (that is how the expected files are made, on 64-bit Linux).
//
// Every build runs the same table against the same expected files, so a pass means
// the results of this processor, system and compiler are the native ones bit for bit.
// The entry is the linked mexFunction, or, given MODULE_FILE, the mexFunction of that
// module file, loaded by name as a host loads it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "embedded_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using embedded_host::array;

namespace {

// A portable sequence of test values: multiples of 1/1000 in [-1, 1], each an exact
// quotient, so every platform builds the same inputs.
class sequence {
public:
    explicit sequence(std::uint32_t seed) : state_(seed) {}
    double next()
    {
        // The state wraps modulo 2^32, which unsigned arithmetic defines, so each platform steps
        // through the same states. The low 9 bits are dropped, since the low bits of such a
        // generator repeat after short periods. From seed 1 the state becomes 1015568748, shifted
        // 1983532, modulo 2001 it is 541, and the result is -0.459. The cast to int has to come
        // before the subtraction, or values below 1000 would wrap to huge unsigned ones.
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(static_cast<int>((state_ >> 9) % 2001u) - 1000) / 1000.0;
    }
    std::vector<double> doubles(std::size_t n)
    {
        std::vector<double> v(n);
        for (double& value : v)
            value = next();
        return v;
    }
    std::vector<float> singles(std::size_t n)
    {
        std::vector<float> v(n);
        // Takes one draw per value, as doubles() does, so both move the sequence on by n. The
        // quotient is formed in double and then rounded to single.
        for (float& value : v)
            value = static_cast<float>(next());
        return v;
    }

private:
    std::uint32_t state_;
};

// One call of the table, which owns its inputs until the table is destroyed. The name is part of
// the written line and lines are compared by position, so renaming, inserting or reordering cases
// calls for new expected files.
struct call_case {
    std::string name;
    int nlhs;
    std::vector<array> inputs;
};

// Gives the bits of element i as fixed-width hex, two digits per byte: 1.0f becomes 3f800000 and
// the uint32 5 becomes 00000005. Unlike a comparison of values, this tells -0.0 from 0.0 and one
// NaN pattern from another.
template <class T>
std::string hex_of(const void* data, std::size_t i)
{
    T value;
    std::memcpy(&value, static_cast<const char*>(data) + i * sizeof(T), sizeof(T));
    // Starts at zero because a 4-byte T fills just half of it; on a little-endian machine that is
    // the low half, so the number prints as it stands.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", static_cast<int>(2 * sizeof(T)),
                  static_cast<unsigned long long>(bits));
    return text;
}

// Writes class, size and elements in storage order, column by column: a double scalar 1 gives
// "double 1x1 3ff0000000000000". An empty array ends after its size, and its null data pointer is
// not read. Elements of a class without a case here show as "?", so their values are not compared.
std::string describe_output(const mxArray* a)
{
    if (!a)
        return "none";
    std::ostringstream out;
    out << mxGetClassName(a) << " " << mxGetM(a) << "x" << mxGetN(a);
    const void* data = mxGetData(a);
    for (std::size_t i = 0; i < mxGetNumberOfElements(a); i++) {
        out << (i == 0 ? " " : ",");
        switch (mxGetClassID(a)) {
        case mxDOUBLE_CLASS:
            out << hex_of<double>(data, i);
            break;
        case mxSINGLE_CLASS:
            out << hex_of<float>(data, i);
            break;
        case mxUINT32_CLASS:
            out << hex_of<std::uint32_t>(data, i);
            break;
        default:
            out << "?";
        }
    }
    return out.str();
}

// Turns one call into one line. A call_error is a result like any other, so refusals are compared
// by identifier and text; an exception of another type is not caught here. The outputs are
// released on return, which the count of live arrays in main relies on.
std::string run(embedded_host::entry fn, const call_case& c)
{
    std::vector<const mxArray*> inputs;
    for (const array& a : c.inputs)
        inputs.push_back(a.get());
    try {
        std::vector<array> outputs = embedded_host::call(fn, c.nlhs, inputs);
        std::string line = c.name + ":";
        for (const array& out : outputs)
            line += " [" + describe_output(out.get()) + "]";
        return line;
    } catch (const embedded_host::call_error& e) {
        return c.name + ": error id=" + e.identifier() + " " + e.what();
    }
}

array scalar(double value) { return embedded_host::make_scalar(value); }

// Appends each scalar as an array of its own, in the order given, so the position in the list
// decides which input of the module it becomes.
std::vector<array> inputs_of(std::vector<array>&& first, std::vector<double> scalars)
{
    std::vector<array> in = std::move(first);
    for (double value : scalars)
        in.push_back(scalar(value));
    return in;
}

std::vector<call_case> coefsolve_cases()
{
    const std::size_t L = 8, M = 12, N = 3;
    std::vector<call_case> cases;
    auto problem = [&](std::uint32_t seed, bool random_start, std::vector<double> scalars) {
        // Each case starts its own sequence from its seed, so adding or changing one case leaves
        // the inputs of the others as they were.
        sequence seq(seed);
        std::vector<array> in;
        in.push_back(embedded_host::make_double(L, M, seq.doubles(L * M)));
        in.push_back(embedded_host::make_double(L, N, seq.doubles(L * N)));
        // The start matrix is drawn last, so random_start does not alter the two matrices before
        // it. Random entries lie in [-0.25, 0.25]; without them the start is all zeros.
        std::vector<double> start(M * N, 0.0);
        if (random_start)
            for (double& s : start)
                s = seq.next() / 4.0;
        in.push_back(embedded_host::make_double(M, N, start));
        return inputs_of(std::move(in), std::move(scalars));
    };
    cases.push_back({"log penalty", 4, problem(1, false, {0, 100, 2.2, 0.316})});
    cases.push_back({"log penalty, random start, tolerance 0.01", 4,
                     problem(2, true, {0, 50, 1.5, 0.5, 0.01})});
    // Epsilon is the ninth scalar, so the places before it have to be filled as well, here with
    // 0.1, 100, 0 and 0.
    cases.push_back({"smoothed absolute penalty, epsilon 0.2", 4,
                     problem(3, false, {1, 100, 2.2, 0.316, 0.1, 100, 0, 0, 0.2})});
    cases.push_back({"smoothed absolute penalty, random start", 4,
                     problem(4, true, {1, 80, 0.9, 0.25, 0.05})});
    cases.push_back({"root penalty", 4, problem(5, false, {2, 100, 2.2, 0.316})});
    cases.push_back({"root penalty, random start, epsilon 0.01", 4,
                     problem(6, true, {2, 60, 1.2, 0.4, 0.1, 100, 0, 0, 0.01})});
    // Three scalars after the three matrices make six inputs, one fewer than the shortest of the
    // penalty cases above.
    cases.push_back({"too few inputs", 1, problem(7, false, {0, 100, 2.2})});
    cases.push_back({"invalid penalty", 1, problem(8, false, {3, 100, 2.2, 0.316})});
    return cases;
}

std::vector<call_case> bulkpivot_cases()
{
    const std::size_t K = 10, N = 4;
    std::vector<call_case> cases;
    auto problem = [&](std::uint32_t seed, std::vector<double> scalars) {
        sequence seq(seed);
        // The square matrix and the diagonal are drawn before the K x N matrix although they are
        // passed after it. Moving these draws would change all three inputs and with them the
        // expected lines.
        std::vector<float> gram = seq.singles(K * K);
        std::vector<float> diag(K);
        for (float& g : diag)
            g = static_cast<float>(1.5 + seq.next());
        // The diagonal entries drawn above lie in [0.5, 2.5], so they are positive whatever the
        // seed.
        std::vector<array> in;
        in.push_back(embedded_host::make_single(K, N, seq.singles(K * N)));
        in.push_back(embedded_host::make_single(K, K, gram));
        in.push_back(embedded_host::make_single(K, 1, diag));
        std::vector<array> rest = inputs_of({}, std::move(scalars));
        for (array& a : rest)
            in.push_back(std::move(a));
        return in;
    };
    // K and N can stand in this braced list of doubles because they are constants whose values
    // convert exactly; as ordinary size_t variables they would be a narrowing error.
    cases.push_back({"L1 and ridge", 1, problem(11, {K, N, 0, 0.05, 100, 0.01})});
    cases.push_back({"L1 only, three moves", 1, problem(12, {K, N, 0, 0.2, 3, 0})});
    cases.push_back({"ridge only", 1, problem(13, {K, N, 0, 0, 1000, 0.3})});
    cases.push_back({"too few inputs", 1, problem(14, {K, N, 0, 0.05, 100})});
    return cases;
}

// Data with ties, a NaN and the values of a fixed sequence: D rows, N columns.
array forest_data(std::size_t D, std::size_t N, std::uint32_t seed)
{
    // Needs at least one row and two columns, since data[D] is the first feature of the second
    // sample. Both special values replace values already drawn, so the rest of the sequence is
    // unaffected.
    sequence seq(seed);
    std::vector<float> data = seq.singles(D * N);
    data[0] = 0.0f;                                      // a tie with the threshold 0
    data[D] = std::numeric_limits<float>::quiet_NaN(); // NaN goes right
    return embedded_host::make_single(D, N, data);
}

std::vector<call_case> axis_cases()
{
    // Records: leaf_flag, feature_index, threshold, left_child, right_child.
    const std::vector<float> deep = {0, 0, 0.0f, 2, 3,  0, 1, 0.25f, 4, 5, 1, 0, 0, 0, 0,
                                     1, 0, 0, 0, 0,     0, 2, -0.5f, 6, 7, 1, 0, 0, 0, 0,
                                     1, 0, 0, 0, 0};
    // Child numbers count records from 1: the root is record 1, and its children here are 2 and 3,
    // both leaves.
    const std::vector<float> stump = {0, 2, 0.125f, 2, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    // The right child is 7 in a tree of three records, so a sample sent right at the root would
    // leave the tree.
    const std::vector<float> bad = {0, 1, 0.0f, 2, 7, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    auto forest = [&](std::vector<std::vector<float>> trees) {
        std::vector<array> cells;
        for (const auto& t : trees)
            cells.push_back(embedded_host::make_single(t.size(), 1, t));
        // Read before the call, because the order in which arguments are evaluated is unspecified
        // and cells may already have been moved from.
        const std::size_t count = cells.size();
        return embedded_host::make_cell(1, count, std::move(cells));
    };
    std::vector<call_case> cases;
    std::vector<array> in;
    in.push_back(forest_data(3, 40, 21));
    // The count is 2.9 while three trees are passed, the malformed one last. The next case gives
    // the same forest with a count of 3, which takes that tree in.
    in.push_back(scalar(2.9));
    in.push_back(forest({deep, stump, bad}));
    cases.push_back({"two trees of three", 1, std::move(in)});
    // A moved-from vector is valid but its content is unspecified; clear() makes it empty for the
    // next case.
    in.clear();
    in.push_back(forest_data(3, 40, 22));
    in.push_back(scalar(3));
    in.push_back(forest({deep, stump, bad}));
    cases.push_back({"a child beyond the tree", 1, std::move(in)});
    return cases;
}

// In the first tree, record 2 has split_kind 0 and names record 4 as both children, so either
// branch leads to the same place. Each tree is a matrix of 8 rows with one record per column, and
// the cell array is a column here, where axis_cases builds a row.
std::vector<call_case> projection_cases()
{
    // Records: leaf_flag, split_kind, w1 w2 w3, threshold, left_child, right_child.
    const std::vector<float> tree = {0, 1, 0.5f, -0.25f, 1, 0.1f, 2, 3,   0, 0, 0, 0, 0, 0, 4, 4,
                                     1, 0, 0, 0, 0, 0, 0, 0,              0, 1, 0.75f, 0.5f, -1, -0.2f, 5, 6,
                                     1, 0, 0, 0, 0, 0, 0, 0,              1, 0, 0, 0, 0, 0, 0, 0};
    // (1 + 2^-25) - 1 is 0 in single precision, 2^-25 in x87 extended: a sample that
    // extended intermediates would send right goes left.
    const float tiny = 1.0f / 67108864.0f; // 2^-26
    // The weights 1, 1, -1 make the projection x1 + x2 - x3, and the threshold 2^-26 lies between
    // the single-precision result 0 and the extended result 2^-25.
    const std::vector<float> extended_trap = {0, 1, 1, 1, -1, tiny, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0,
                                              1, 0, 0, 0, 0, 0, 0, 0};
    auto forest = [&](std::vector<std::vector<float>> trees) {
        std::vector<array> cells;
        for (const auto& t : trees)
            cells.push_back(embedded_host::make_single(8, t.size() / 8, t));
        return embedded_host::make_cell(trees.size(), 1, std::move(cells));
    };
    std::vector<call_case> cases;
    std::vector<array> in;
    in.push_back(forest_data(3, 40, 31));
    in.push_back(scalar(2));
    in.push_back(forest({tree, extended_trap}));
    cases.push_back({"projection trees", 1, std::move(in)});
    in.clear();
    // The samples are the columns (1, 2^-25, 1) and (1, 2^-24, 1). In the second, 1 + 2^-24 is
    // halfway between two floats and rounds to the even one, 1, so in single precision both
    // projections are 0 and fall below the threshold.
    in.push_back(embedded_host::make_single(3, 2, {1.0f, 2.0f * tiny, 1.0f, 1.0f, 4.0f * tiny, 1.0f}));
    in.push_back(scalar(1));
    in.push_back(forest({extended_trap}));
    cases.push_back({"single-precision partial sums", 1, std::move(in)});
    in.clear();
    in.push_back(forest_data(3, 4, 32));
    in.push_back(scalar(1));
    cases.push_back({"two inputs", 1, std::move(in)});
    return cases;
}

// Leaf maps of n samples and t trees with leaves 1 to `leaves`, from the sequence.
array leaf_map(std::size_t n, std::size_t t, std::uint32_t leaves, std::uint32_t seed)
{
    // leaves must not be 0, as it is the divisor below. With t = 0 the loop does not run, so the
    // null data pointer of the empty map is not touched.
    sequence values(seed);
    array map(mxCreateNumericMatrix(n, t, mxUINT32_CLASS, mxREAL));
    auto* out = static_cast<std::uint32_t*>(mxGetData(map.get()));
    // A draw of 0 gives 1000, and with 3 leaves 1000 % 3 = 1, so the sample is in leaf 2. A draw
    // of -1 gives 0 and so leaf 1, the lowest.
    for (std::size_t i = 0; i < n * t; ++i)
        out[i] = 1 + static_cast<std::uint32_t>((values.next() + 1.0) * 1000.0) % leaves;
    return map;
}

std::vector<call_case> proximity_cases()
{
    std::vector<call_case> cases;
    std::vector<array> in;
    in.push_back(leaf_map(6, 7, 3, 41));
    in.push_back(leaf_map(4, 7, 3, 42));
    cases.push_back({"two maps of 7 trees", 1, std::move(in)});
    in.clear();
    // The same seed and sizes as in the first case give the same map again. The 0 x 0 matrix holds
    // the place of the second map, so that the class name can be the third input.
    in.push_back(leaf_map(6, 7, 3, 41));
    in.push_back(embedded_host::make_double(0, 0));
    in.push_back(array(mxCreateString("single")));
    cases.push_back({"one map, single", 1, std::move(in)});
    in.clear();
    in.push_back(leaf_map(5, 3, 2, 43));
    cases.push_back({"one map of 3 trees", 1, std::move(in)});
    in.clear();
    in.push_back(leaf_map(5, 0, 2, 43));
    cases.push_back({"no trees", 1, std::move(in)});
    return cases;
}

std::vector<call_case> neighbors_cases()
{
    std::vector<call_case> cases;
    std::vector<array> in;
    in.push_back(leaf_map(5, 7, 3, 44));
    in.push_back(leaf_map(9, 7, 3, 45));
    in.push_back(scalar(4));
    cases.push_back({"5 queries, 9 references, K = 4", 2, std::move(in)});
    in.clear();
    // Nine possible leaves over just two trees make shared leaves rare, so many pairs tie at no
    // match; K equals the 4 references, so all of them must be ranked.
    in.push_back(leaf_map(3, 2, 9, 46));
    in.push_back(leaf_map(4, 2, 9, 47));
    in.push_back(scalar(4));
    cases.push_back({"few shared leaves, K = M", 2, std::move(in)});
    in.clear();
    in.push_back(leaf_map(3, 2, 9, 46));
    in.push_back(leaf_map(4, 2, 9, 47));
    in.push_back(scalar(5));
    cases.push_back({"K past M", 1, std::move(in)});
    return cases;
}

std::vector<call_case> cases_of(const std::string& module)
{
    if (module == "coefsolve")
        return coefsolve_cases();
    if (module == "bulkPivotSolveRidge")
        return bulkpivot_cases();
    if (module == "axisgrove_leafmap")
        return axis_cases();
    if (module == "skewgrove_leafmap")
        return projection_cases();
    if (module == "grove_proximity")
        return proximity_cases();
    if (module == "grove_neighbors")
        return neighbors_cases();
    // An unknown name gives an empty table, which main reports with exit code 2 instead of passing
    // with nothing run.
    return {};
}

embedded_host::entry load_entry(const char* file)
{
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(file);
    if (!module) {
        std::fprintf(stderr, "cannot load %s (error %lu)\n", file, GetLastError());
        return nullptr;
    }
    FARPROC proc = GetProcAddress(module, "mexFunction");
#else
    // RTLD_NOW resolves the module's function references at once, so an unresolved host function
    // is reported here and not in the middle of the table. The module is left loaded, since the
    // returned address is valid just as long as it is.
    void* module = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", file, dlerror());
        return nullptr;
    }
    void* proc = dlsym(module, "mexFunction");
#endif
    embedded_host::entry fn = nullptr;
    static_assert(sizeof fn == sizeof proc, "an entry is a code address");
    // Copying the bytes serves both FARPROC and void* without a cast between object and function
    // pointers. A missing symbol arrives as null, is reported below, and makes main stop with code
    // 2.
    std::memcpy(&fn, &proc, sizeof fn);
    if (!fn)
        std::fprintf(stderr, "%s has no mexFunction\n", file);
    return fn;
}

} // namespace

// Exits with 0 when all lines match or were printed, 1 when lines differ or arrays are left alive,
// and 2 when the table could not be run or compared.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: result_table MODULE EXPECTED|- [MODULE_FILE]\n");
        return 2;
    }
    const std::string module = argv[1];
#if defined(LINKED_MODULE)
    // A module file on the command line comes before the linked entry. Without LINKED_MODULE the
    // name mexFunction is not used, so the program links without one and needs the third argument.
    embedded_host::entry fn = argc > 3 ? load_entry(argv[3]) : mexFunction;
#else
    embedded_host::entry fn = argc > 3 ? load_entry(argv[3]) : nullptr;
#endif
    std::vector<std::string> lines;
    {
        // The table lives in this inner block so that its input arrays are gone before live arrays
        // are counted; otherwise they would be taken for leaks.
        const std::vector<call_case> cases = cases_of(module);
        if (!fn || cases.empty()) {
            std::fprintf(stderr, "no entry or no table for %s\n", module.c_str());
            return 2;
        }
        for (const call_case& c : cases)
            lines.push_back(run(fn, c));
    }
    // Checked before anything is printed, so a table that leaks cannot be written out as an
    // expected file.
    if (embedded_host::live_arrays() != 0) { // the calls leaked an array
        std::fprintf(stderr, "%zu arrays left alive\n", embedded_host::live_arrays());
        return 1;
    }

    if (std::strcmp(argv[2], "-") == 0) {
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
        return 0;
    }
    std::ifstream expected_file(argv[2]);
    if (!expected_file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    std::vector<std::string> expected;
    for (std::string line; std::getline(expected_file, line);)
        expected.push_back(line);
    int differ = 0;
    // Runs to the end of the longer list, so missing and surplus lines both count: 6 results
    // against 8 expected lines give at least 2 differences, shown as "(no line)".
    for (std::size_t i = 0; i < lines.size() || i < expected.size(); i++) {
        const std::string got = i < lines.size() ? lines[i] : "(no line)";
        const std::string want = i < expected.size() ? expected[i] : "(no line)";
        if (got != want) {
            ++differ;
            std::printf("DIFFERS line %zu\n  expected %s\n  got      %s\n", i + 1, want.c_str(), got.c_str());
        }
    }
    std::printf("%s: %zu calls, %d lines differ from %s\n", module.c_str(), lines.size(), differ, argv[2]);
    return differ == 0 ? 0 : 1;
}
