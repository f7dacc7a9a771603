// SPDX-License-Identifier: BSD-3-Clause
// Offset-indexed vectors, matrices, matrix views and three-dimensional arrays, the
// fatal numeric report, and small arithmetic utilities, shared by the solver and the
// conjugate-gradient minimizer.
//
// Every array lives in blocks from the standard allocator. A block holds one element
// more than its index range needs, and the handle is positioned so that the first index
// reaches the block's second element; the first element is slack that no index reaches.
// A matrix is a row table of nrow + 1 row handles over one data block of
// nrow * ncol + 1 elements, its rows consecutive in it, row by row. Elements are not
// initialised. Bounds are longs; any range lo..hi with hi >= lo - 1 may be asked for,
// a matrix needs at least one row and a three-dimensional array at least one row and
// one column. A request that cannot be had (a shorter range, a count or byte size past
// what a size_t holds, or a refusal of the allocator) is the fatal report with the
// allocator's message; blocks the call obtained before are given back first.
#pragma once

#include <climits>
#include <exception>
#include <limits>

// The element widths every build of the solver has: IEEE single and double, a 32-bit
// int, and on Linux and the 32-bit builds a long as wide as a row handle (8 bytes on
// 64-bit Linux, 4 on 32-bit builds; 64-bit Windows keeps a 4-byte long).
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "float must be IEEE single");
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "double must be IEEE double");
static_assert(sizeof(int) == 4 && CHAR_BIT == 8, "int must be 32 bits");
#if defined(__linux__) || defined(__i386__)
static_assert(sizeof(long) == sizeof(float*), "a long must be as wide as a row handle");
#endif

namespace coefsolve {

// A fatal numeric condition. It carries its report, the text for the standard error
// stream, which whoever ends the work writes (write_report) at the place where a run on
// one thread would have met the condition: the solver's driver, after the console lines
// of every earlier column. Inside a host the gateway then turns it into a host error with
// the same message, so the user's session lives on. Nothing is allocated on the way, as
// the condition may be that memory ran out.
class fatal_error : public std::exception {
public:
    // The three report lines of tarvikerror, or the message alone on its line.
    enum class report_form { banner, message_only };

    // message must outlive the exception: a string literal.
    explicit fatal_error(const char* message, report_form form = report_form::banner) noexcept
        : message_(message), form_(form)
    {
    }
    const char* what() const noexcept override { return message_; }
    report_form form() const noexcept { return form_; }

private:
    const char* message_;
    report_form form_;
};

// Writes e's report to the standard error stream and flushes it: "Tarvik run-time
// error...", the message and "...now exiting to system...", each on its own line, or
// for report_form::message_only the message and a newline.
void write_report(const fatal_error& e);

// Throws fatal_error(message) with the three-line report; message is a string literal.
[[noreturn]] void tarvikerror(const char* message);

// Vectors addressed lo..hi: one block of hi - lo + 2 elements, element i being block
// element 1 + (i - lo). Failure messages: "allocation failure in vector()" and so on
// with the allocator's name.
float* vector(long lo, long hi);
int* ivector(long lo, long hi);
unsigned char* cvector(long lo, long hi);
long* lvector(long lo, long hi);
double* dvector(long lo, long hi);

// Matrices addressed (r0..r1, c0..c1); element (i, j) is data element
// 1 + (i - r0) * ncol + (j - c0). All three report "allocation failure 1 in matrix()"
// for the row table and "allocation failure 2 in matrix()" for the data block.
float** matrix(long r0, long r1, long c0, long c1);
double** dmatrix(long r0, long r1, long c0, long c1);
int** imatrix(long r0, long r1, long c0, long c1);

// A view of rows r0..r1 of a, from its column c0 on, renumbered so that its first row
// is new_r0 and its first column new_c0: element (new_r0 + p, new_c0 + q) is
// a[r0 + p][c0 + q]. Only a row table is obtained; the data stay a's. c1 is not used.
// Failure: "allocation failure in submatrix()".
float** submatrix(float** a, long r0, long r1, long c0, long c1, long new_r0, long new_c0);

// A matrix (r0..r1, c0..c1) over nrow * ncol floats stored row by row from a: element
// (r0 + p, c0 + q) is a[p * ncol + q]. Only a row table is obtained.
// Failure: "allocation failure in convert_matrix()".
float** convert_matrix(float* a, long r0, long r1, long c0, long c1);

// A float array addressed (r0..r1, c0..c1, k0..k1): a row table of nrow + 1 entries, a
// row-column table of nrow * ncol + 1 entries and a data block of nrow * ncol * ndep + 1
// floats; element (i, j, k) is data element 1 + ((i - r0) * ncol + (j - c0)) * ndep +
// (k - k0). Failures: "allocation failure 1 in f3tensor()" (row table, and an array
// without rows or columns), "... 2 ..." (row-column table), "... 3 ..." (data).
float*** f3tensor(long r0, long r1, long c0, long c1, long k0, long k1);

// Give back what the allocator of the same bounds obtained: the data block first, then
// the tables. The upper bounds are not used. The views give back their row table only.
void free_vector(float* v, long lo, long hi);
void free_ivector(int* v, long lo, long hi);
void free_cvector(unsigned char* v, long lo, long hi);
void free_lvector(long* v, long lo, long hi);
void free_dvector(double* v, long lo, long hi);
void free_matrix(float** m, long r0, long r1, long c0, long c1);
void free_dmatrix(double** m, long r0, long r1, long c0, long c1);
void free_imatrix(int** m, long r0, long r1, long c0, long c1);
void free_submatrix(float** b, long r0, long r1, long c0, long c1);
void free_convert_matrix(float** b, long r0, long r1, long c0, long c1);
void free_f3tensor(float*** t, long r0, long r1, long c0, long c1, long k0, long k1);

// Owns a vector(1, n) for one scope, so that every way out gives it back.
class unit_vector {
public:
    explicit unit_vector(long n) : n_(n), v_(vector(1, n)) {}
    ~unit_vector() { free_vector(v_, 1, n_); }
    unit_vector(const unit_vector&) = delete;
    unit_vector& operator=(const unit_vector&) = delete;
    float* get() const noexcept { return v_; }
    float& operator[](long i) const noexcept { return v_[i]; }

private:
    long n_;
    float* v_;
};

// Squares, larger and smaller of two values. Each operand is a parameter, so it is
// evaluated once, and the functions keep nothing between calls. The larger is the first
// operand when it is strictly greater, else the second; the smaller the first when it is
// strictly less, else the second.
inline float fsqr(float a) { return a * a; }
inline double dsqr(double a) { return a * a; }
inline float fmax_of(float a, float b) { return a > b ? a : b; }
inline float fmin_of(float a, float b) { return a < b ? a : b; }
inline double dmax_of(double a, double b) { return a > b ? a : b; }
inline double dmin_of(double a, double b) { return a < b ? a : b; }
inline long lmax_of(long a, long b) { return a > b ? a : b; }
inline long lmin_of(long a, long b) { return a < b ? a : b; }
inline int imax_of(int a, int b) { return a > b ? a : b; }
inline int imin_of(int a, int b) { return a < b ? a : b; }

} // namespace coefsolve
