// SPDX-License-Identifier: BSD-3-Clause
#include "tarvikutil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace coefsolve {

namespace {

// p advanced by plus and moved back by minus elements. Handles of this unit point
// before or past their blocks wherever the first index is not 1, so they are formed on
// the address, where wrapping is defined, never by pointer arithmetic.
template <class T>
T* moved(T* p, long plus, long minus)
{
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<T*>(address + static_cast<std::uintptr_t>(plus) * sizeof(T) -
                                static_cast<std::uintptr_t>(minus) * sizeof(T));
}

// The handle through which index first reaches the block's second element.
template <class T>
T* handle_over(T* block, long first)
{
    return moved(block, 1, first);
}

// The block that handle_over(block, first) was positioned over.
template <class T>
T* block_under(T* handle, long first)
{
    return moved(handle, first, 1);
}

// Sets n to the number of indices lo..hi; false when hi < lo - 1 or hi - lo is past a
// long.
bool extent(long lo, long hi, std::size_t& n)
{
    long last = 0;
    if (__builtin_sub_overflow(hi, lo, &last) || last < -1)
        return false;
    n = static_cast<std::size_t>(last) + 1u; // -1 wraps to 0
    return true;
}

// Sets bytes to the size of a block of elements + 1 (the slack) elements of width
// bytes; false when that does not fit a size_t.
bool block_bytes(std::size_t elements, std::size_t width, std::size_t& bytes)
{
    return !__builtin_add_overflow(elements, std::size_t{1}, &elements) &&
           !__builtin_mul_overflow(elements, width, &bytes);
}

template <class T>
T* offset_vector(long lo, long hi, const char* failure)
{
    std::size_t n = 0, bytes = 0;
    if (!extent(lo, hi, n) || !block_bytes(n, sizeof(T), bytes))
        tarvikerror(failure);
    auto* block = static_cast<T*>(std::malloc(bytes));
    if (!block)
        tarvikerror(failure);
    return handle_over(block, lo);
}

// The messages do not name the element type: every matrix reports as matrix().
template <class T>
T** offset_matrix(long r0, long r1, long c0, long c1)
{
    const char* const table_failure = "allocation failure 1 in matrix()";
    const char* const data_failure = "allocation failure 2 in matrix()";
    std::size_t nrow = 0, ncol = 0, cells = 0, table_bytes = 0, data_bytes = 0;
    // Without rows, the first row handle would be written past the table.
    if (!extent(r0, r1, nrow) || nrow == 0 || !block_bytes(nrow, sizeof(T*), table_bytes))
        tarvikerror(table_failure);
    if (!extent(c0, c1, ncol) || __builtin_mul_overflow(nrow, ncol, &cells) ||
        !block_bytes(cells, sizeof(T), data_bytes))
        tarvikerror(data_failure);

    auto** table = static_cast<T**>(std::malloc(table_bytes));
    if (!table)
        tarvikerror(table_failure);
    auto* data = static_cast<T*>(std::malloc(data_bytes));
    if (!data) {
        std::free(table);
        tarvikerror(data_failure);
    }
    for (std::size_t row = 0; row < nrow; row++)
        table[1 + row] = handle_over(data + row * ncol, c0);
    return handle_over(table, r0);
}

template <class T>
void free_offset_matrix(T** m, long r0, long c0)
{
    T** table = block_under(m, r0);
    std::free(block_under(table[1], c0));
    std::free(table);
}

} // namespace

float* vector(long lo, long hi) { return offset_vector<float>(lo, hi, "allocation failure in vector()"); }

int* ivector(long lo, long hi) { return offset_vector<int>(lo, hi, "allocation failure in ivector()"); }

unsigned char* cvector(long lo, long hi)
{
    return offset_vector<unsigned char>(lo, hi, "allocation failure in cvector()");
}

long* lvector(long lo, long hi) { return offset_vector<long>(lo, hi, "allocation failure in lvector()"); }

double* dvector(long lo, long hi) { return offset_vector<double>(lo, hi, "allocation failure in dvector()"); }

float** matrix(long r0, long r1, long c0, long c1) { return offset_matrix<float>(r0, r1, c0, c1); }

double** dmatrix(long r0, long r1, long c0, long c1) { return offset_matrix<double>(r0, r1, c0, c1); }

int** imatrix(long r0, long r1, long c0, long c1) { return offset_matrix<int>(r0, r1, c0, c1); }

float** submatrix(float** a, long r0, long r1, long c0, long /*c1*/, long new_r0, long new_c0)
{
    const char* const failure = "allocation failure in submatrix()";
    std::size_t nrow = 0, table_bytes = 0;
    if (!extent(r0, r1, nrow) || !block_bytes(nrow, sizeof(float*), table_bytes))
        tarvikerror(failure);
    auto** table = static_cast<float**>(std::malloc(table_bytes));
    if (!table)
        tarvikerror(failure);
    for (std::size_t row = 0; row < nrow; row++) {
        float* source_row = *moved(a, r0 + static_cast<long>(row), 0);
        table[1 + row] = moved(source_row, c0, new_c0);
    }
    return handle_over(table, new_r0);
}

float** convert_matrix(float* a, long r0, long r1, long c0, long c1)
{
    const char* const failure = "allocation failure in convert_matrix()";
    std::size_t nrow = 0, table_bytes = 0;
    // Without rows, the first row handle would be written past the table.
    if (!extent(r0, r1, nrow) || nrow == 0 || !block_bytes(nrow, sizeof(float*), table_bytes))
        tarvikerror(failure);
    auto** table = static_cast<float**>(std::malloc(table_bytes));
    if (!table)
        tarvikerror(failure);
    float* row_start = a;
    for (std::size_t row = 0; row < nrow; row++) {
        table[1 + row] = moved(row_start, 0, c0);
        row_start = moved(moved(row_start, c1, c0), 1, 0); // ncol further on
    }
    return handle_over(table, r0);
}

float*** f3tensor(long r0, long r1, long c0, long c1, long k0, long k1)
{
    const char* const rows_failure = "allocation failure 1 in f3tensor()";
    const char* const cells_failure = "allocation failure 2 in f3tensor()";
    const char* const data_failure = "allocation failure 3 in f3tensor()";
    std::size_t nrow = 0, ncol = 0, ndep = 0, cells = 0, values = 0;
    std::size_t rows_bytes = 0, cells_bytes = 0, data_bytes = 0;
    // Without rows or columns, the first entries would be written past their tables.
    if (!extent(r0, r1, nrow) || !extent(c0, c1, ncol) || nrow == 0 || ncol == 0 ||
        !block_bytes(nrow, sizeof(float**), rows_bytes))
        tarvikerror(rows_failure);
    if (__builtin_mul_overflow(nrow, ncol, &cells) || !block_bytes(cells, sizeof(float*), cells_bytes))
        tarvikerror(cells_failure);
    if (!extent(k0, k1, ndep) || __builtin_mul_overflow(cells, ndep, &values) ||
        !block_bytes(values, sizeof(float), data_bytes))
        tarvikerror(data_failure);

    auto*** rows = static_cast<float***>(std::malloc(rows_bytes));
    if (!rows)
        tarvikerror(rows_failure);
    auto** cell_table = static_cast<float**>(std::malloc(cells_bytes));
    if (!cell_table) {
        std::free(rows);
        tarvikerror(cells_failure);
    }
    auto* data = static_cast<float*>(std::malloc(data_bytes));
    if (!data) {
        std::free(cell_table);
        std::free(rows);
        tarvikerror(data_failure);
    }
    for (std::size_t row = 0; row < nrow; row++)
        rows[1 + row] = handle_over(cell_table + row * ncol, c0);
    for (std::size_t cell = 0; cell < cells; cell++)
        cell_table[1 + cell] = handle_over(data + cell * ndep, k0);
    return handle_over(rows, r0);
}

void free_vector(float* v, long lo, long /*hi*/) { std::free(block_under(v, lo)); }

void free_ivector(int* v, long lo, long /*hi*/) { std::free(block_under(v, lo)); }

void free_cvector(unsigned char* v, long lo, long /*hi*/) { std::free(block_under(v, lo)); }

void free_lvector(long* v, long lo, long /*hi*/) { std::free(block_under(v, lo)); }

void free_dvector(double* v, long lo, long /*hi*/) { std::free(block_under(v, lo)); }

void free_matrix(float** m, long r0, long /*r1*/, long c0, long /*c1*/) { free_offset_matrix(m, r0, c0); }

void free_dmatrix(double** m, long r0, long /*r1*/, long c0, long /*c1*/) { free_offset_matrix(m, r0, c0); }

void free_imatrix(int** m, long r0, long /*r1*/, long c0, long /*c1*/) { free_offset_matrix(m, r0, c0); }

void free_submatrix(float** b, long r0, long /*r1*/, long /*c0*/, long /*c1*/)
{
    std::free(block_under(b, r0));
}

void free_convert_matrix(float** b, long r0, long /*r1*/, long /*c0*/, long /*c1*/)
{
    std::free(block_under(b, r0));
}

void free_f3tensor(float*** t, long r0, long /*r1*/, long c0, long /*c1*/, long k0, long /*k1*/)
{
    float*** rows = block_under(t, r0);
    float** cell_table = block_under(rows[1], c0);
    std::free(block_under(cell_table[1], k0));
    std::free(cell_table);
    std::free(rows);
}

void write_report(const fatal_error& e)
{
    if (e.form() == fatal_error::report_form::banner) {
        std::fprintf(stderr, "Tarvik run-time error...\n");
        std::fprintf(stderr, "%s\n", e.what());
        std::fprintf(stderr, "...now exiting to system...\n");
    } else {
        std::fprintf(stderr, "%s\n", e.what());
    }
    std::fflush(stderr);
}

void tarvikerror(const char* message) { throw fatal_error(message); }

} // namespace coefsolve
