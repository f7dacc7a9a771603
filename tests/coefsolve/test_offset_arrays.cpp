// SPDX-License-Identifier: BSD-3-Clause
// Offset-indexed arrays: every index of a range reaches its own element and every
// element is writable (a misplaced handle or a short block shows under the address
// sanitizer), matrix rows lie consecutively, views share their source's storage,
// impossible requests are the fatal report, and the small utilities of the header.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tarvikutil.h"

using namespace coefsolve;

namespace {

struct range {
    long lo, hi;
};

// Ordinary, zero-based, negative, empty and single-index ranges.
const range ranges[] = {{1, 5}, {0, 9}, {-3, 2}, {4, 3}, {1, 1}, {-7, -7}};

template <class T>
void expect_vector_reaches_its_range(T* (*make)(long, long), void (*release)(T*, long, long), range r)
{
    SCOPED_TRACE(testing::Message() << "range " << r.lo << ".." << r.hi);
    T* v = make(r.lo, r.hi);
    ASSERT_NE(v, nullptr);
    for (long i = r.lo; i <= r.hi; i++)
        v[i] = static_cast<T>(i - r.lo + 1);
    for (long i = r.lo; i <= r.hi; i++) {
        EXPECT_EQ(&v[i] - &v[r.lo], i - r.lo);
        EXPECT_EQ(v[i], static_cast<T>(i - r.lo + 1));
    }
    release(v, r.lo, r.hi);
}

} // namespace

TEST(OffsetVectors, EveryIndexOfTheRangeReachesItsOwnElement)
{
    for (const range& r : ranges) {
        expect_vector_reaches_its_range(vector, free_vector, r);
        expect_vector_reaches_its_range(ivector, free_ivector, r);
        expect_vector_reaches_its_range(cvector, free_cvector, r);
        expect_vector_reaches_its_range(lvector, free_lvector, r);
        expect_vector_reaches_its_range(dvector, free_dvector, r);
    }
}

namespace {

struct bounds2 {
    long r0, r1, c0, c1;
};

template <class T>
void expect_matrix_rows_consecutive(T** (*make)(long, long, long, long),
                                    void (*release)(T**, long, long, long, long), bounds2 b)
{
    SCOPED_TRACE(testing::Message() << "rows " << b.r0 << ".." << b.r1 << ", columns " << b.c0 << ".." << b.c1);
    const long ncol = b.c1 - b.c0 + 1;
    T** m = make(b.r0, b.r1, b.c0, b.c1);
    ASSERT_NE(m, nullptr);
    for (long i = b.r0; i <= b.r1; i++)
        for (long j = b.c0; j <= b.c1; j++)
            m[i][j] = static_cast<T>((i - b.r0) * ncol + (j - b.c0));
    for (long i = b.r0; i <= b.r1; i++)
        for (long j = b.c0; j <= b.c1; j++) {
            EXPECT_EQ(&m[i][j] - &m[b.r0][b.c0], (i - b.r0) * ncol + (j - b.c0)) << i << ", " << j;
            EXPECT_EQ(m[i][j], static_cast<T>((i - b.r0) * ncol + (j - b.c0)));
        }
    release(m, b.r0, b.r1, b.c0, b.c1);
}

} // namespace

TEST(OffsetMatrices, ElementIJIsAtRowOffsetTimesColumnsPlusColumnOffset)
{
    // matrix(1, 3, 1, 4): m[2][1] is four floats after m[1][1], m[3][4] eleven; then
    // other bases, a single element, and rows without columns.
    const bounds2 cases[] = {{1, 3, 1, 4}, {0, 0, 0, 0}, {-2, 1, 5, 7}, {3, 5, -1, -1}, {2, 4, 3, 2}};
    for (const bounds2& b : cases) {
        expect_matrix_rows_consecutive(matrix, free_matrix, b);
        expect_matrix_rows_consecutive(dmatrix, free_dmatrix, b);
        expect_matrix_rows_consecutive(imatrix, free_imatrix, b);
    }
}

TEST(OffsetMatrices, SubmatrixIsAViewOfItsSourceRenumbered)
{
    float** m = matrix(1, 4, 1, 5);
    for (long i = 1; i <= 4; i++)
        for (long j = 1; j <= 5; j++)
            m[i][j] = static_cast<float>(10 * i + j);

    // Rows 2..3 and columns 2..4, renumbered to start at (1, 1) and at (0, -3).
    const long starts[][2] = {{1, 1}, {0, -3}};
    for (const auto& start : starts) {
        const long r0 = start[0], c0 = start[1];
        float** b = submatrix(m, 2, 3, 2, 4, r0, c0);
        for (long p = 0; p < 2; p++)
            for (long q = 0; q < 3; q++)
                EXPECT_EQ(&b[r0 + p][c0 + q], &m[2 + p][2 + q]) << p << ", " << q;
        b[r0][c0] = -1.0f;
        EXPECT_EQ(m[2][2], -1.0f);
        m[3][4] = -2.0f;
        EXPECT_EQ(b[r0 + 1][c0 + 2], -2.0f);
        free_submatrix(b, r0, r0 + 1, c0, c0 + 2);
    }
    EXPECT_EQ(m[1][1], 11.0f); // the view gave back nothing of the source
    free_matrix(m, 1, 4, 1, 5);
}

TEST(OffsetMatrices, ConvertMatrixReadsFloatsRowByRow)
{
    float a[6] = {0, 1, 2, 3, 4, 5};
    float** m = convert_matrix(a, 1, 2, 1, 3);
    EXPECT_EQ(&m[2][1], &a[3]); // element (2, 1) is the fourth float
    for (long i = 1; i <= 2; i++)
        for (long j = 1; j <= 3; j++)
            EXPECT_EQ(&m[i][j], &a[(i - 1) * 3 + (j - 1)]);
    free_convert_matrix(m, 1, 2, 1, 3);

    float** z = convert_matrix(a, 0, 2, -1, 0); // three rows of two, other bases
    for (long i = 0; i <= 2; i++)
        for (long j = -1; j <= 0; j++)
            EXPECT_EQ(&z[i][j], &a[i * 2 + (j + 1)]);
    free_convert_matrix(z, 0, 2, -1, 0);
    EXPECT_EQ(a[5], 5.0f);
}

TEST(OffsetTensors, ElementIJKIsAtItsPlaceInOneDataBlock)
{
    struct bounds3 {
        long r0, r1, c0, c1, k0, k1;
    };
    // f3tensor(1, 2, 1, 3, 1, 4): (2, 3, 4) is the 24th float after (1, 1, 1), the last.
    const bounds3 cases[] = {
        {1, 2, 1, 3, 1, 4}, {0, 0, 0, 0, 0, 0}, {-1, 1, 2, 3, -2, 0}, {1, 2, 1, 2, 3, 2}};
    for (const bounds3& b : cases) {
        SCOPED_TRACE(testing::Message() << b.r0 << ".." << b.r1 << ", " << b.c0 << ".." << b.c1 << ", "
                                        << b.k0 << ".." << b.k1);
        const long ncol = b.c1 - b.c0 + 1, ndep = b.k1 - b.k0 + 1;
        float*** t = f3tensor(b.r0, b.r1, b.c0, b.c1, b.k0, b.k1);
        ASSERT_NE(t, nullptr);
        for (long i = b.r0; i <= b.r1; i++)
            for (long j = b.c0; j <= b.c1; j++)
                for (long k = b.k0; k <= b.k1; k++) {
                    const long place = ((i - b.r0) * ncol + (j - b.c0)) * ndep + (k - b.k0);
                    t[i][j][k] = static_cast<float>(place);
                    EXPECT_EQ(&t[i][j][k] - &t[b.r0][b.c0][b.k0], place) << i << ", " << j << ", " << k;
                }
        for (long i = b.r0; i <= b.r1; i++)
            for (long j = b.c0; j <= b.c1; j++)
                for (long k = b.k0; k <= b.k1; k++)
                    EXPECT_EQ(t[i][j][k], static_cast<float>(((i - b.r0) * ncol + (j - b.c0)) * ndep + (k - b.k0)));
        free_f3tensor(t, b.r0, b.r1, b.c0, b.c1, b.k0, b.k1);
    }
}

TEST(OffsetArrays, ImpossibleRequestsAreTheFatalReportWithTheAllocatorsMessage)
{
    float data[6] = {};
    float** source = matrix(1, 2, 1, 3);
    struct refusal {
        const char* what;
        std::function<void()> request;
        const char* message;
    };
    std::vector<refusal> cases = {
        {"vector below an empty range", [] { vector(1, -1); }, "allocation failure in vector()"},
        {"ivector, shorter range", [] { ivector(5, 3); }, "allocation failure in ivector()"},
        {"cvector, range past long", [] { cvector(LONG_MIN, LONG_MAX); }, "allocation failure in cvector()"},
        {"lvector, shorter range", [] { lvector(0, -2); }, "allocation failure in lvector()"},
        {"matrix without rows", [] { matrix(1, 0, 1, 3); }, "allocation failure 1 in matrix()"},
        {"matrix, shorter column range", [] { matrix(1, 3, 1, -5); }, "allocation failure 2 in matrix()"},
        {"imatrix without rows", [] { imatrix(3, 1, 1, 1); }, "allocation failure 1 in matrix()"},
        {"submatrix, shorter row range", [=] { submatrix(source, 3, 1, 1, 3, 1, 1); },
         "allocation failure in submatrix()"},
        {"convert_matrix without rows", [&] { convert_matrix(data, 2, 1, 1, 3); },
         "allocation failure in convert_matrix()"},
        {"f3tensor without rows", [] { f3tensor(1, 0, 1, 2, 1, 2); }, "allocation failure 1 in f3tensor()"},
        {"f3tensor without columns", [] { f3tensor(1, 2, 1, 0, 1, 2); }, "allocation failure 1 in f3tensor()"},
        {"f3tensor, shorter depth range", [] { f3tensor(1, 2, 1, 2, 1, -1); }, "allocation failure 3 in f3tensor()"},
    };
    // Counts and byte sizes past a size_t, where a long reaches that far (not with a
    // 32-bit long beside a 64-bit size_t). LONG_MAX / 4 + 1 doubles and the slack one
    // take 2^64 + 8 bytes with a 64-bit long, 2^32 + 8 with a 32-bit one: wrapped, a
    // tiny block. So do two rows of half as many.
    if (static_cast<unsigned long>(LONG_MAX) >= SIZE_MAX / 2) {
        const long wraps = LONG_MAX / 4;
        const refusal past_size_t[] = {
            {"ivector, bytes past size_t", [] { ivector(1, LONG_MAX); }, "allocation failure in ivector()"},
            {"dvector, bytes wrap", [=] { dvector(0, wraps); }, "allocation failure in dvector()"},
            {"matrix, row table past size_t", [] { matrix(0, LONG_MAX - 1, 1, 1); },
             "allocation failure 1 in matrix()"},
            {"dmatrix, data bytes wrap", [=] { dmatrix(1, 2, 0, wraps / 2); }, "allocation failure 2 in matrix()"},
            {"imatrix, rows times columns past size_t", [] { imatrix(1, 4, 0, LONG_MAX - 1); },
             "allocation failure 2 in matrix()"},
            {"submatrix, row table past size_t", [=] { submatrix(source, 0, LONG_MAX - 1, 1, 3, 1, 1); },
             "allocation failure in submatrix()"},
            {"f3tensor, row-column table past size_t", [] { f3tensor(1, 2, 0, LONG_MAX - 1, 1, 1); },
             "allocation failure 2 in f3tensor()"},
            {"f3tensor, data past size_t", [] { f3tensor(1, 2, 1, 3, 0, LONG_MAX - 1); },
             "allocation failure 3 in f3tensor()"},
        };
        cases.insert(cases.end(), std::begin(past_size_t), std::end(past_size_t));
    }
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        std::string thrown;
        try {
            c.request();
        } catch (const fatal_error& e) {
            thrown = e.what();
            write_report(e); // the report it carries, written once, by whoever ends the work
        }
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(thrown, c.message);
        EXPECT_EQ(report, std::string("Tarvik run-time error...\n") + c.message + "\n...now exiting to system...\n");
    }
    free_matrix(source, 1, 2, 1, 3);
}

TEST(OffsetArrays, SquaresAndLargerAndSmallerOfTwo)
{
    EXPECT_EQ(fsqr(-3.0f), 9.0f);
    EXPECT_EQ(fsqr(1e20f), INFINITY); // a float square stays a float
    EXPECT_EQ(dsqr(1e20), 1e40);

    // The larger is the first only when strictly greater, so ties and NaN give the second.
    EXPECT_EQ(fmax_of(2.0f, 1.0f), 2.0f);
    EXPECT_EQ(fmax_of(1.0f, 2.0f), 2.0f);
    EXPECT_TRUE(std::signbit(fmax_of(0.0f, -0.0f)));
    EXPECT_FALSE(std::signbit(fmax_of(-0.0f, 0.0f)));
    EXPECT_EQ(fmax_of(NAN, 1.0f), 1.0f);
    EXPECT_TRUE(std::isnan(fmax_of(1.0f, NAN)));
    EXPECT_EQ(fmin_of(1.0f, 2.0f), 1.0f);
    EXPECT_TRUE(std::signbit(fmin_of(0.0f, -0.0f)));
    EXPECT_EQ(fmin_of(NAN, 1.0f), 1.0f);

    EXPECT_EQ(dmax_of(1.5, -2.0), 1.5);
    EXPECT_EQ(dmin_of(1.5, -2.0), -2.0);
    EXPECT_EQ(dmax_of(NAN, 3.0), 3.0);
    EXPECT_EQ(lmax_of(LONG_MIN, LONG_MAX), LONG_MAX);
    EXPECT_EQ(lmin_of(LONG_MIN, LONG_MAX), LONG_MIN);
    EXPECT_EQ(imax_of(-1, INT_MIN), -1);
    EXPECT_EQ(imin_of(-1, INT_MIN), INT_MIN);
}
