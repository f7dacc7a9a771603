// SPDX-License-Identifier: BSD-3-Clause
// The embedded host: the array, cell and error calls that the modules make, with the
// contracts a MATLAB-compatible host gives them, for running a module's mexFunction
// in plain C++ (tests, benchmarks, programs) without Octave or MATLAB.
//
// Contracts kept from the real hosts:
// - arrays are column-major, zero-filled on creation, with separate real and imaginary
//   parts; the data pointer of an empty array is null;
// - an array created during a call and not returned in an output slot is released when
//   the call ends, and every array created during a call is released when the call
//   ends in an error;
// - mexErrMsgTxt and mexErrMsgIdAndTxt end the call: here they throw
//   embedded_host::call_error, which embedded_host::call hands to its caller.
//
// Arrays made outside a call (a test's inputs) belong to whoever made them: hold them
// in embedded_host::array, or release them with mxDestroyArray.
//
// Calls may run on several threads at once (a binding that releases its interpreter's
// lock): each call keeps the arrays it creates apart from the others'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

typedef std::size_t mwSize;
typedef std::size_t mwIndex;
typedef bool mxLogical;
typedef char16_t mxChar;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

struct mxArray_tag;
typedef struct mxArray_tag mxArray;

extern "C" {
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID id, mxComplexity complexity);
mxArray* mxCreateLogicalScalar(mxLogical value);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity);
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
void mxDestroyArray(mxArray* a);

double* mxGetPr(const mxArray* a);
double* mxGetPi(const mxArray* a);
void* mxGetData(const mxArray* a);
std::size_t mxGetM(const mxArray* a);
std::size_t mxGetN(const mxArray* a);
std::size_t mxGetNumberOfElements(const mxArray* a);
std::size_t mxGetElementSize(const mxArray* a);
double mxGetScalar(const mxArray* a);
mxClassID mxGetClassID(const mxArray* a);
const char* mxGetClassName(const mxArray* a);
bool mxIsDouble(const mxArray* a);
bool mxIsSingle(const mxArray* a);
bool mxIsCell(const mxArray* a);
bool mxIsComplex(const mxArray* a);
bool mxIsSparse(const mxArray* a);
bool mxIsNumeric(const mxArray* a);
bool mxIsLogical(const mxArray* a);

int mxGetString(const mxArray* a, char* buffer, mwSize length);
mxArray* mxGetCell(const mxArray* cell, mwIndex i);
// The 32-bit-index forms of two calls, which modules built for 64-bit Windows bind;
// a negative size or index gives a null result.
mxArray* mxCreateNumericMatrix_700(int m, int n, mxClassID id, mxComplexity complexity);
mxArray* mxGetCell_700(const mxArray* cell, int i);
// The cell takes ownership of value; the element it held before is released.
void mxSetCell(mxArray* cell, mwIndex i, mxArray* value);

void mexErrMsgTxt(const char* text);
void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
}

namespace embedded_host {

// A host error: the call ended through mexErrMsgTxt or mexErrMsgIdAndTxt.
class call_error : public std::runtime_error {
public:
    call_error(std::string identifier, const std::string& message)
        : std::runtime_error(message), identifier_(std::move(identifier))
    {
    }
    // Empty for mexErrMsgTxt.
    const std::string& identifier() const noexcept { return identifier_; }

private:
    std::string identifier_;
};

struct array_release {
    void operator()(mxArray* a) const noexcept { mxDestroyArray(a); }
};
using array = std::unique_ptr<mxArray, array_release>;

using entry = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Calls a module entry as a host would. Returns max(nlhs, 1) output slots, a slot the
// module did not fill being empty. Throws call_error when the call ends in a host
// error; no array of the call survives it.
std::vector<array> call(entry fn, int nlhs, const std::vector<const mxArray*>& inputs);

// Convenience makers for inputs (owned by the caller).
array make_double(std::size_t m, std::size_t n, const std::vector<double>& values = {});
array make_single(std::size_t m, std::size_t n, const std::vector<float>& values = {});
array make_scalar(double value);
array make_cell(std::size_t m, std::size_t n, std::vector<array> elements);
// An m-by-n array of class cls whose data is the caller's memory, column-major, used in
// place: nothing is copied, and the memory must outlive the array. Releasing the array
// leaves the memory alone. Throws std::invalid_argument for a class without numeric
// data.
array make_view(mxClassID cls, std::size_t m, std::size_t n, void* data);

// Arrays alive now, made by any means: lets a test show that a call leaks none.
std::size_t live_arrays() noexcept;

// The host's interrupt flag (Ctrl-C), as modules see it: hook() answers whether an
// interrupt is pending; no hook (the default), never. Modules ask on the calling thread.
using interrupt_hook = bool (*)();
void set_interrupt_hook(interrupt_hook hook) noexcept;
bool interrupt_pending();

// Host calls made, while a call was in progress, from a thread that was not itself in a
// call: a host serves a module on its calling thread only, so a module must make none.
// Every operation above counts itself here. With calls on several threads at once, what
// one caller does between its own calls counts too: read it with one caller at a time.
void note_host_call() noexcept;
std::size_t host_calls_off_thread() noexcept;

} // namespace embedded_host
