// SPDX-License-Identifier: BSD-3-Clause
// What every call of a module must keep, whatever it is given: its inputs byte for byte,
// no array left behind, and an end that is either a result or a host error of the
// module. Used by the fuzz targets and by the tests that the inputs stay untouched.
#pragma once

#include "embedded_host.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace call_check {

// An input as the module sees it: class, flags, shape and the bytes of its data; a cell
// with each of its elements, recursively.
struct snapshot {
    mxClassID cls = mxUNKNOWN_CLASS;
    bool complex = false;
    bool sparse = false;
    std::size_t m = 0;
    std::size_t n = 0;
    std::vector<unsigned char> real;
    std::vector<unsigned char> imag;
    std::vector<snapshot> cells;
    bool unset = false; // an empty cell slot

    bool operator==(const snapshot& o) const
    {
        return cls == o.cls && complex == o.complex && sparse == o.sparse && m == o.m &&
               n == o.n && real == o.real && imag == o.imag && cells == o.cells && unset == o.unset;
    }
    bool operator!=(const snapshot& o) const { return !(*this == o); }
};

inline std::vector<unsigned char> bytes_of(const void* data, std::size_t count)
{
    const auto* p = static_cast<const unsigned char*>(data);
    return data ? std::vector<unsigned char>(p, p + count) : std::vector<unsigned char>();
}

inline snapshot take(const mxArray* a)
{
    snapshot s;
    if (a == nullptr) {
        s.unset = true;
        return s;
    }
    s.cls = mxGetClassID(a);
    s.complex = mxIsComplex(a);
    s.sparse = mxIsSparse(a);
    s.m = mxGetM(a);
    s.n = mxGetN(a);
    const std::size_t count = mxGetNumberOfElements(a);
    if (s.cls == mxCELL_CLASS) {
        for (std::size_t i = 0; i < count; ++i)
            s.cells.push_back(take(mxGetCell(a, i)));
    } else if (!s.sparse) {
        // Sparse storage is not laid out as m*n values; no module reads it.
        const std::size_t bytes = count * mxGetElementSize(a);
        s.real = bytes_of(mxGetData(a), bytes);
        if (s.complex)
            s.imag = bytes_of(mxGetPi(a), bytes);
    }
    return s;
}

inline std::vector<snapshot> take_all(const std::vector<const mxArray*>& inputs)
{
    std::vector<snapshot> all;
    for (const mxArray* a : inputs)
        all.push_back(take(a));
    return all;
}

// The inputs of a call as Octave expressions, for a report that lets a finding be
// replayed in a session: single(...), int32(...), logical(...), cells of them.
inline void print_array(std::FILE* out, const mxArray* a)
{
    if (a == nullptr) {
        std::fprintf(out, "[]");
        return;
    }
    const mxClassID cls = mxGetClassID(a);
    const std::size_t m = mxGetM(a), n = mxGetN(a), count = mxGetNumberOfElements(a);
    if (cls == mxCELL_CLASS) {
        std::fprintf(out, "reshape({");
        for (std::size_t i = 0; i < count; ++i) {
            std::fprintf(out, i ? ", " : "");
            print_array(out, mxGetCell(a, i));
        }
        std::fprintf(out, "}, %zu, %zu)", m, n);
        return;
    }
    if (mxIsSparse(a)) {
        std::fprintf(out, "sparse(%zu, %zu)", m, n);
        return;
    }
    const void* data = mxGetData(a);
    std::fprintf(out, "%s(reshape([", mxGetClassName(a));
    for (std::size_t i = 0; data && i < count; ++i) {
        double v = 0.0;
        switch (cls) {
        case mxDOUBLE_CLASS: v = static_cast<const double*>(data)[i]; break;
        case mxSINGLE_CLASS: v = static_cast<const float*>(data)[i]; break;
        case mxINT32_CLASS: v = static_cast<const std::int32_t*>(data)[i]; break;
        case mxUINT32_CLASS: v = static_cast<const std::uint32_t*>(data)[i]; break;
        case mxLOGICAL_CLASS:
        case mxUINT8_CLASS: v = static_cast<const std::uint8_t*>(data)[i]; break;
        case mxCHAR_CLASS: v = static_cast<const std::uint16_t*>(data)[i]; break;
        default: break;
        }
        std::fprintf(out, "%s%.17g", i ? " " : "", v);
    }
    std::fprintf(out, "], %zu, %zu)%s)", m, n, mxIsComplex(a) ? " * complex(1, 0)" : "");
}

inline void print_inputs(std::FILE* out, const std::vector<const mxArray*>& inputs, int nlhs)
{
    std::fprintf(out, "nlhs = %d; args = {", nlhs);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        std::fprintf(out, k ? ", " : "");
        print_array(out, inputs[k]);
    }
    std::fprintf(out, "};\n");
}

// How one call ended.
struct outcome {
    bool failed = false;        // ended in a host error
    std::string identifier;     // of the host error
    std::string message;        // of the host error
    std::vector<embedded_host::array> outputs;
    std::string broken;         // a promise the call did not keep; empty when all were kept
};

// Calls fn as a host would and checks what every call must keep. Error identifiers must
// start with "prefix:" (or be empty where allow_plain says plain messages exist).
inline outcome checked_call(embedded_host::entry fn, int nlhs,
                            const std::vector<const mxArray*>& inputs, const std::string& prefix,
                            bool allow_plain)
{
    outcome result;
    const std::vector<snapshot> before = take_all(inputs);
    const std::size_t live_before = embedded_host::live_arrays();
    std::size_t outputs_alive = 0;
    try {
        result.outputs = embedded_host::call(fn, nlhs, inputs);
        for (const auto& output : result.outputs)
            outputs_alive += output ? 1 : 0;
    } catch (const embedded_host::call_error& e) {
        result.failed = true;
        result.identifier = e.identifier();
        result.message = e.what();
    } catch (const std::exception& e) {
        result.broken = std::string("an exception that is not a host error left the entry: ") + e.what();
        return result;
    } catch (...) {
        result.broken = "an exception that is not a host error left the entry";
        return result;
    }
    if (take_all(inputs) != before)
        result.broken = "an input array was written";
    else if (result.failed && result.message.empty())
        result.broken = "a host error without a message";
    else if (result.failed && !(result.identifier.rfind(prefix + ":", 0) == 0 ||
                                (allow_plain && result.identifier.empty())))
        result.broken = "a host error with the identifier '" + result.identifier + "'";
    else if (embedded_host::live_arrays() != live_before + outputs_alive)
        result.broken = "arrays of the call were left alive";
    return result;
}

} // namespace call_check
