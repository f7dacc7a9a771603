// SPDX-License-Identifier: BSD-3-Clause
// The host binding every module gateway includes: the host's array and error calls
// (Octave's or MATLAB's mex.h; the embedded host when MEXHOST_EMBEDDED is set; the
// host's libraries libmx and libmex, declared by embedded_host.h, with MEXHOST_LIBRARIES),
// and the few helpers that give all gateways one shape:
//
//   void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
//   {
//       gateway::run({"NAME:interrupted", "NAME:outOfMemory", "NAME:internal"}, [&] {
//           ...count checks, input checks, scalars, outputs, one call into the core...
//       });
//   }
//
// Inside the body every refusal is thrown as gateway::refusal; gateway::run turns it,
// an interrupt (parallel::interrupted), an allocation failure or any other exception
// into a host error after the body's resources are released, so no C++ exception of the
// module ever leaves mexFunction (Octave aborts the whole session when one does). An
// interrupt ends the call the host's own way where the host offers one (host_interrupt.h).
#pragma once

#if defined(MEXHOST_EMBEDDED)
#include "embedded_host.h"
#elif defined(MEXHOST_LIBRARIES)
// A module linked against the host's array and error libraries (libmx, libmex), whose
// operations embedded_host.h declares with the host's contracts.
#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif
#include "embedded_host.h"
#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
#if defined(_WIN64)
// 64-bit Windows modules bind the 32-bit-index forms of these two calls; every size
// and index passed to them has been checked to fit an int.
#define mxCreateNumericMatrix(m, n, id, complexity) \
    mxCreateNumericMatrix_700(static_cast<int>(m), static_cast<int>(n), id, complexity)
#define mxGetCell(cell, i) mxGetCell_700(cell, static_cast<int>(i))
#endif
#else
// Keep the entry exported while the rest of the module is built with hidden visibility.
#pragma GCC visibility push(default)
#include <mex.h>
#pragma GCC visibility pop
#endif

#include "host_interrupt.h"
#include "parallel.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace gateway {

// A refusal of the call: an identifier (empty for a plain message) and its text.
class refusal : public std::exception {
public:
    refusal(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
    const char* id() const noexcept { return id_.c_str(); }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string id_;
    std::string text_;
};

// The host's error calls end the call by unwinding and never return, though the
// headers do not say so.
[[noreturn]] inline void raise_host_error(const char* id, const char* text)
{
    if (id[0] != '\0')
        mexErrMsgIdAndTxt(id, "%s", text);
    else
        mexErrMsgTxt(text);
    std::abort();
}

// The identifiers of the failures that every call can meet, spelled out by each module.
struct call_errors {
    const char* interrupted;   // Ctrl-C, where the host has no way of its own to stop a call
    const char* out_of_memory; // the call's work storage could not be had
    const char* internal;      // any other exception: a fault of the module itself
};

template <class Body>
void run(const call_errors& errors, Body&& body)
{
    // Copies that outlive the exception, so the host error is raised after every
    // destructor of the body has run and no exception object is left alive.
    char id[128];
    char text[1024];
    bool interrupted = false;
    try {
        body();
        return;
    } catch (const refusal& e) {
        std::snprintf(id, sizeof id, "%s", e.id());
        std::snprintf(text, sizeof text, "%s", e.what());
    } catch (const parallel::interrupted& e) {
        std::snprintf(id, sizeof id, "%s", errors.interrupted);
        std::snprintf(text, sizeof text, "%s", e.what());
        interrupted = true;
    } catch (const std::bad_alloc&) {
        std::snprintf(id, sizeof id, "%s", errors.out_of_memory);
        std::snprintf(text, sizeof text, "%s",
                      "out of memory: the work storage of this call could not be allocated");
    } catch (const std::exception& e) {
        std::snprintf(id, sizeof id, "%s", errors.internal);
        std::snprintf(text, sizeof text, "%s", e.what());
    } catch (...) {
        std::snprintf(id, sizeof id, "%s", errors.internal);
        std::snprintf(text, sizeof text, "%s", "the call failed unexpectedly");
    }
    if (interrupted)
        hand_interrupt_to_host();
    raise_host_error(id, text);
}

// How a call's work is spread: over the threads worth starting for `work` units when a
// thread needs `per_thread` of them to pay for its start, stopping at the host's interrupt.
inline parallel::options work_options(double work, double per_thread)
{
    return parallel::options{parallel::threads_for(work, per_thread), &interrupt_pending};
}

// "input 2 (signals)": how messages name an input.
inline std::string input_name(int position, const char* meaning)
{
    return "input " + std::to_string(position) + " (" + meaning + ")";
}

// "a 3x4 complex double array", "a sparse double array", "a cell array".
inline std::string describe(const mxArray* a)
{
    std::string kind = std::to_string(mxGetM(a)) + "x" + std::to_string(mxGetN(a));
    if (mxIsSparse(a))
        kind += " sparse";
    if (mxIsComplex(a))
        kind += " complex";
    kind += " ";
    kind += mxGetClassName(a);
    return "a " + kind + " array";
}

// Refuses anything but a real, full (non-sparse) array of the class wanted.
inline void require_real_full(const mxArray* a, mxClassID wanted, const char* wanted_name,
                              int position, const char* meaning, const std::string& id)
{
    if (mxGetClassID(a) != wanted || mxIsComplex(a) || mxIsSparse(a))
        throw refusal(id, input_name(position, meaning) + " must be a real, full " +
                              wanted_name + " array; it is " + describe(a));
}

// The value of a real numeric or logical scalar input.
inline double scalar(const mxArray* a, int position, const char* meaning, const std::string& id)
{
    if (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxGetNumberOfElements(a) != 1)
        throw refusal(id, input_name(position, meaning) +
                              " must be a real numeric or logical scalar; it is " + describe(a));
    return mxGetScalar(a);
}

// Truncates toward zero to an int. NaN has no integer value and is refused; infinities
// and values beyond the int range saturate to the nearest int, so that the conversion
// is always defined.
inline int truncated_int(double value, int position, const char* meaning, const std::string& id)
{
    if (std::isnan(value))
        throw refusal(id, input_name(position, meaning) + " must not be NaN");
    if (value >= 2147483648.0)
        return INT_MAX;
    if (value <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(value);
}

// A host dimension as the int the cores take, refused when it does not fit.
inline int dimension(std::size_t count, int position, const char* meaning, const char* what,
                     const std::string& id)
{
    if (count > static_cast<std::size_t>(INT_MAX))
        throw refusal(id, input_name(position, meaning) + " has " + std::to_string(count) + " " +
                              what + "; at most " + std::to_string(INT_MAX) + " are supported");
    return static_cast<int>(count);
}

} // namespace gateway
