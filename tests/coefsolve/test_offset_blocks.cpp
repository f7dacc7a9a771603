// SPDX-License-Identifier: BSD-3-Clause
// The blocks the offset-indexed arrays take from the standard allocator and give back.
// malloc and free are wrapped at link time (-Wl,--wrap=malloc,--wrap=free): while a
// watch is on, the wrappers record every block obtained and given back, and can refuse
// one request, so that a failure after earlier blocks of the same call can be seen to
// leak nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvikutil.h"

// Each test makes an array inside watched(), compares the recorded sizes and addresses with the
// addresses of the array's elements, then releases it inside a second watched() and compares what
// came back. The record is one global that watched() wipes at its start, so a block's address has
// to be copied out before the release runs. The last test has one chosen request of a call refused
// and checks the message, the report and the blocks given back.
extern "C" void* __real_malloc(std::size_t bytes);
extern "C" void __real_free(void* block);

namespace {

struct block {
    void* at;
    std::size_t bytes;
};

// Plain arrays: the wrappers must not allocate.
struct allocator_watch {
    // While this is false both wrappers pass straight through, so the test framework's own memory
    // stays out of the record.
    bool on = false;
    int refuse = 0; // the request number (from 1) to refuse; 0 refuses none
    // Counts refused and failed requests too, and goes on past eight, so it can exceed
    // obtained_count.
    int requests = 0;
    block obtained[8] = {};
    int obtained_count = 0;
    void* given_back[8] = {};
    int given_back_count = 0;
} watch;

} // namespace

extern "C" void* __wrap_malloc(std::size_t bytes)
{
    if (!watch.on)
        return __real_malloc(bytes);
    // The count goes up before the comparison, so the first request is number 1 and a refuse of 0
    // matches none. With refuse 2, the first request is served, the second gets null and a third
    // would be served again.
    if (++watch.requests == watch.refuse)
        return nullptr;
    void* p = __real_malloc(bytes);
    // A block beyond the eighth is still handed out, only not recorded.
    if (p && watch.obtained_count < 8)
        watch.obtained[watch.obtained_count++] = {p, bytes};
    return p;
}

extern "C" void __wrap_free(void* p)
{
    // Freeing null is legal and gives nothing back, so it leaves no entry.
    if (watch.on && p && watch.given_back_count < 8)
        watch.given_back[watch.given_back_count++] = p;
    __real_free(p);
}

using namespace coefsolve;

namespace {

// Runs f with the watch on from a clean record; request number refuse is refused.
void watched(const std::function<void()>& f, int refuse = 0)
{
    // The fresh object also clears the counts and addresses of the run before.
    watch = allocator_watch{};
    watch.refuse = refuse;
    // Switched on last, when f is already built, so memory taken to build it is not recorded. f
    // must not let an exception out, or the watch would stay on.
    watch.on = true;
    f();
    watch.on = false;
}

// Call this with the watch off: growing the vector takes memory itself.
std::vector<std::size_t> obtained_sizes()
{
    std::vector<std::size_t> sizes;
    for (int b = 0; b < watch.obtained_count; b++)
        sizes.push_back(watch.obtained[b].bytes);
    return sizes;
}

std::vector<void*> given_back()
{
    return std::vector<void*>(watch.given_back, watch.given_back + watch.given_back_count);
}

// Checks one range lo..hi, where bytes covers hi - lo + 1 elements and the slack one. For the
// empty range 1..0 that is a single element: v[0] falls on data and v[1] just past the block, and
// only their addresses are formed.
template <class T>
void expect_vector_block(T* (*make)(long, long), void (*release)(T*, long, long), long lo, long hi,
                         std::size_t bytes)
{
    SCOPED_TRACE(testing::Message() << "range " << lo << ".." << hi);
    T* v = nullptr;
    watched([&] { v = make(lo, hi); });
    // A fatal check, because the next line reads the first entry of the record.
    ASSERT_EQ(obtained_sizes(), std::vector<std::size_t>{bytes});
    T* data = static_cast<T*>(watch.obtained[0].at);
    EXPECT_EQ(&v[lo], data + 1);
    EXPECT_EQ(&v[hi], data + (hi - lo + 1));
    watched([&] { release(v, lo, hi); });
    EXPECT_EQ(watch.requests, 0);
    EXPECT_EQ(given_back(), std::vector<void*>{data});
}

} // namespace

TEST(OffsetBlocks, AVectorIsOneBlockWithASlackElementFirst)
{
    expect_vector_block(ivector, free_ivector, 1, 5, 6 * sizeof(int));
    expect_vector_block(cvector, free_cvector, 0, 9, 11);
    // 40 bytes on the 64-bit Linux build, 20 on the 32-bit builds.
    expect_vector_block(lvector, free_lvector, 1, 4, sizeof(void*) == 8 ? 40 : 20);
    // A range across zero: five elements and the slack one make 6, with v[-2] at data + 1 and v[2]
    // at data + 5.
    expect_vector_block(dvector, free_dvector, -2, 2, 6 * sizeof(double));
    expect_vector_block(vector, free_vector, 3, 7, 6 * sizeof(float));
    expect_vector_block(vector, free_vector, 1, 0, sizeof(float)); // an empty range
}

namespace {

template <class T>
void expect_matrix_blocks(T** (*make)(long, long, long, long), void (*release)(T**, long, long, long, long))
{
    // matrix(1, 3, 1, 4): a table of 4 row handles and 13 data elements; m[2][1] is
    // data element 5 and m[3][4] the last.
    T** m = nullptr;
    watched([&] { m = make(1, 3, 1, 4); });
    ASSERT_EQ(obtained_sizes(), (std::vector<std::size_t>{4 * sizeof(T*), 13 * sizeof(T)}));
    T** table = static_cast<T**>(watch.obtained[0].at);
    T* data = static_cast<T*>(watch.obtained[1].at);
    EXPECT_EQ(&m[1], table + 1);
    EXPECT_EQ(&m[1][1], data + 1);
    EXPECT_EQ(&m[2][1], data + 5);
    EXPECT_EQ(&m[3][4], data + 12);
    watched([&] { release(m, 1, 3, 1, 4); });
    // The release is handed only m and its bounds, so the data block's address has to be read from
    // the table before the table goes.
    EXPECT_EQ(given_back(), (std::vector<void*>{data, table}));

    // Rows -1..0, columns 3..5.
    watched([&] { m = make(-1, 0, 3, 5); });
    // Two rows and a slack handle make 3, and 2 * 3 elements and a slack one make 7. Row 0 starts
    // one row of three after data + 1, at data + 4.
    ASSERT_EQ(obtained_sizes(), (std::vector<std::size_t>{3 * sizeof(T*), 7 * sizeof(T)}));
    table = static_cast<T**>(watch.obtained[0].at);
    data = static_cast<T*>(watch.obtained[1].at);
    EXPECT_EQ(&m[-1], table + 1);
    EXPECT_EQ(&m[-1][3], data + 1);
    EXPECT_EQ(&m[0][3], data + 4);
    EXPECT_EQ(&m[0][5], data + 6);
    watched([&] { release(m, -1, 0, 3, 5); });
    EXPECT_EQ(given_back(), (std::vector<void*>{data, table}));
}

} // namespace

TEST(OffsetBlocks, AMatrixIsARowTableOverOneDataBlock)
{
    expect_matrix_blocks(matrix, free_matrix);
    expect_matrix_blocks(dmatrix, free_dmatrix);
    expect_matrix_blocks(imatrix, free_imatrix);
}

TEST(OffsetBlocks, ViewsTakeAndGiveBackOnlyTheirRowTable)
{
    // Made with the watch off, so the record below holds the view's blocks alone.
    float** m = matrix(1, 4, 1, 5);
    float** b = nullptr;
    watched([&] { b = submatrix(m, 2, 3, 2, 4, 1, 1); });
    ASSERT_EQ(obtained_sizes(), std::vector<std::size_t>{3 * sizeof(float*)});
    EXPECT_EQ(&b[1], static_cast<float**>(watch.obtained[0].at) + 1);
    void* table = watch.obtained[0].at;
    // The bounds are the view's own: rows 2..3 and columns 2..4 of m, renumbered from 1. The data
    // still belongs to m, which frees it below.
    watched([&] { free_submatrix(b, 1, 2, 1, 3); });
    EXPECT_EQ(given_back(), std::vector<void*>{table});
    free_matrix(m, 1, 4, 1, 5);

    // Two rows of three floats on the stack, which must never reach free.
    float floats[6] = {};
    watched([&] { b = convert_matrix(floats, 0, 1, 1, 3); });
    ASSERT_EQ(obtained_sizes(), std::vector<std::size_t>{3 * sizeof(float*)});
    EXPECT_EQ(&b[0], static_cast<float**>(watch.obtained[0].at) + 1);
    table = watch.obtained[0].at;
    watched([&] { free_convert_matrix(b, 0, 1, 1, 3); });
    EXPECT_EQ(given_back(), std::vector<void*>{table});
}

TEST(OffsetBlocks, AThreeDimensionalArrayIsTwoTablesOverOneDataBlock)
{
    // f3tensor(1, 2, 1, 3, 1, 4): tables of 3 and 7 entries and 25 data floats; element
    // (2, 3, 4) is the last data float.
    float*** t = nullptr;
    watched([&] { t = f3tensor(1, 2, 1, 3, 1, 4); });
    // The sizes are 2 + 1, 2 * 3 + 1 and 2 * 3 * 4 + 1.
    ASSERT_EQ(obtained_sizes(),
              (std::vector<std::size_t>{3 * sizeof(float**), 7 * sizeof(float*), 25 * sizeof(float)}));
    float*** rows = static_cast<float***>(watch.obtained[0].at);
    float** cells = static_cast<float**>(watch.obtained[1].at);
    float* data = static_cast<float*>(watch.obtained[2].at);
    EXPECT_EQ(&t[1], rows + 1);
    EXPECT_EQ(&t[1][1], cells + 1);
    EXPECT_EQ(&t[2][1], cells + 4);
    EXPECT_EQ(&t[2][3], cells + 6);
    EXPECT_EQ(&t[1][1][1], data + 1);
    EXPECT_EQ(&t[1][2][1], data + 5);
    // The first index skips three rows of four floats: 1 + 12 = 13.
    EXPECT_EQ(&t[2][1][1], data + 13);
    EXPECT_EQ(&t[2][3][4], data + 24);
    watched([&] { free_f3tensor(t, 1, 2, 1, 3, 1, 4); });
    EXPECT_EQ(given_back(), (std::vector<void*>{data, cells, rows}));
}

TEST(OffsetBlocks, ARefusedBlockIsReportedAfterTheBlocksBeforeItAreGivenBack)
{
    float floats[6] = {};
    float** source = matrix(1, 2, 1, 3);
    struct failure {
        const char* what;
        std::function<void()> request;
        int refused; // which request of the call the allocator refuses
        const char* message;
    };
    // The dmatrix and imatrix cases expect the text of matrix(), so the message alone does not
    // tell the three apart.
    const failure cases[] = {
        {"vector", [] { vector(1, 3); }, 1, "allocation failure in vector()"},
        {"ivector", [] { ivector(1, 3); }, 1, "allocation failure in ivector()"},
        {"cvector", [] { cvector(1, 3); }, 1, "allocation failure in cvector()"},
        {"lvector", [] { lvector(1, 3); }, 1, "allocation failure in lvector()"},
        {"dvector", [] { dvector(1, 3); }, 1, "allocation failure in dvector()"},
        {"matrix row table", [] { matrix(1, 3, 1, 4); }, 1, "allocation failure 1 in matrix()"},
        {"matrix data", [] { matrix(1, 3, 1, 4); }, 2, "allocation failure 2 in matrix()"},
        {"dmatrix row table", [] { dmatrix(1, 3, 1, 4); }, 1, "allocation failure 1 in matrix()"},
        {"dmatrix data", [] { dmatrix(1, 3, 1, 4); }, 2, "allocation failure 2 in matrix()"},
        {"imatrix data", [] { imatrix(0, 2, 0, 3); }, 2, "allocation failure 2 in matrix()"},
        {"submatrix", [=] { submatrix(source, 1, 2, 2, 3, 1, 1); }, 1, "allocation failure in submatrix()"},
        {"convert_matrix", [&] { convert_matrix(floats, 1, 2, 1, 3); }, 1,
         "allocation failure in convert_matrix()"},
        {"f3tensor row table", [] { f3tensor(1, 2, 1, 3, 1, 4); }, 1, "allocation failure 1 in f3tensor()"},
        {"f3tensor row-column table", [] { f3tensor(1, 2, 1, 3, 1, 4); }, 2,
         "allocation failure 2 in f3tensor()"},
        {"f3tensor data", [] { f3tensor(1, 2, 1, 3, 1, 4); }, 3, "allocation failure 3 in f3tensor()"},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        std::string thrown;
        std::optional<fatal_error> caught;
        watched(
            [&] {
                // Caught inside the watched call so that the watch is switched off again. The
                // counts checked below hold only if copying the message and the error takes no
                // block through the wrapped malloc.
                try {
                    c.request();
                } catch (const fatal_error& e) {
                    thrown = e.what();
                    caught.emplace(e);
                }
            },
            c.refused);
        // If nothing was thrown, the message and the report both stay empty and the comparisons
        // fail.
        if (caught)
            write_report(*caught); // the report it carries, written by whoever ends the work
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(thrown, c.message);
        EXPECT_EQ(report, std::string("Tarvik run-time error...\n") + c.message + "\n...now exiting to system...\n");
        EXPECT_EQ(watch.requests, c.refused); // nothing asked for after the refusal
        // The blocks obtained before the refusal, given back latest first.
        std::vector<void*> obtained;
        // With the third request of f3tensor refused, two tables were obtained, and the second is
        // expected back before the first. With a first request refused, both lists are empty.
        for (int b = watch.obtained_count - 1; b >= 0; b--)
            obtained.push_back(watch.obtained[b].at);
        EXPECT_EQ(watch.obtained_count, c.refused - 1);
        EXPECT_EQ(given_back(), obtained);
    }
    free_matrix(source, 1, 2, 1, 3);
}
