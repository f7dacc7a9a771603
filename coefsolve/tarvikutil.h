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

#include <stdexcept>

namespace coefsolve {

// Thrown by tarvikerror after the report is written. Inside a host the gateway turns
// it into a host error with the same message, so the user's session lives on.
class fatal_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes "Tarvik run-time error...", the message and "...now exiting to system..." to
// the standard error stream, each on its own line, then throws fatal_error(message).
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

// Squares, larger and smaller of two values. Each operand is stored in a scratch
// variable first, so it is evaluated once; every source file that includes this header
// has its own scratch. The larger is the first operand when it is strictly greater,
// else the second; the smaller the first when it is strictly less, else the second.
namespace {

float sqrarg;
double dsqrarg;
float maxarg1, maxarg2, minarg1, minarg2;
double dmaxarg1, dmaxarg2, dminarg1, dminarg2;
long lmaxarg1, lmaxarg2, lminarg1, lminarg2;
int imaxarg1, imaxarg2, iminarg1, iminarg2;

inline float fsqr(float a)
{
    sqrarg = a;
    return sqrarg * sqrarg;
}

inline double dsqr(double a)
{
    dsqrarg = a;
    return dsqrarg * dsqrarg;
}

inline float fmax_of(float a, float b)
{
    maxarg1 = a;
    maxarg2 = b;
    return maxarg1 > maxarg2 ? maxarg1 : maxarg2;
}

inline float fmin_of(float a, float b)
{
    minarg1 = a;
    minarg2 = b;
    return minarg1 < minarg2 ? minarg1 : minarg2;
}

inline double dmax_of(double a, double b)
{
    dmaxarg1 = a;
    dmaxarg2 = b;
    return dmaxarg1 > dmaxarg2 ? dmaxarg1 : dmaxarg2;
}

inline double dmin_of(double a, double b)
{
    dminarg1 = a;
    dminarg2 = b;
    return dminarg1 < dminarg2 ? dminarg1 : dminarg2;
}

inline long lmax_of(long a, long b)
{
    lmaxarg1 = a;
    lmaxarg2 = b;
    return lmaxarg1 > lmaxarg2 ? lmaxarg1 : lmaxarg2;
}

inline long lmin_of(long a, long b)
{
    lminarg1 = a;
    lminarg2 = b;
    return lminarg1 < lminarg2 ? lminarg1 : lminarg2;
}

inline int imax_of(int a, int b)
{
    imaxarg1 = a;
    imaxarg2 = b;
    return imaxarg1 > imaxarg2 ? imaxarg1 : imaxarg2;
}

inline int imin_of(int a, int b)
{
    iminarg1 = a;
    iminarg2 = b;
    return iminarg1 < iminarg2 ? iminarg1 : iminarg2;
}

} // namespace

} // namespace coefsolve
