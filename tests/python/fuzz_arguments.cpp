// SPDX-License-Identifier: BSD-3-Clause
// The tests' own extension, fuzz_arguments: a fuzz corpus file as the call it stands for,
// in Python values. The fuzz targets' decoding (tests/reliability/fuzz_calls.h) turns the
// bytes into host arrays, and each array becomes the Python value of its class and shape,
// so that the corpus is the same calls here as in the targets. scripts/test-python.sh
// builds it for test_fuzz_corpus.py; the package does not ship it.
//
//   decode(module, data) -> (nlhs, inputs)
//     inputs  one value per host input, in the host's shape: an F-ordered numpy array of
//             the host's class (float64, float32, int32, uint32, bool, complex128, complex64) for
//             a numeric or logical array, a str for text, a scipy.sparse csc_matrix for a
//             sparse array, a list of the elements in storage order for a cell (None for
//             an empty slot)
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "fuzz_calls.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

const char* dtype_name(const mxArray* a)
{
    const bool complex = mxIsComplex(a);
    switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return complex ? "complex128" : "float64";
    case mxSINGLE_CLASS: return complex ? "complex64" : "float32";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxLOGICAL_CLASS: return "bool";
    default:
        throw std::logic_error(std::string("the decoder made a ") + mxGetClassName(a) +
                               " array, which has no Python value here");
    }
}

py::object python_value(const mxArray* a)
{
    if (a == nullptr)
        return py::none();
    const std::size_t m = mxGetM(a), n = mxGetN(a), count = mxGetNumberOfElements(a);
    if (mxIsCell(a)) {
        py::list elements;
        for (std::size_t i = 0; i < count; ++i)
            elements.append(python_value(mxGetCell(a, i)));
        return elements;
    }
    if (mxIsSparse(a)) // the decoder's sparse arrays hold no values
        return py::module_::import("scipy.sparse").attr("csc_matrix")(py::make_tuple(m, n));
    if (mxGetClassID(a) == mxCHAR_CLASS) {
        const auto* chars = static_cast<const char16_t*>(mxGetData(a));
        return py::cast(chars ? std::u16string(chars, chars + count) : std::u16string());
    }
    py::dtype dtype(dtype_name(a));
    const auto rows = static_cast<py::ssize_t>(m), cols = static_cast<py::ssize_t>(n);
    const py::ssize_t size = dtype.itemsize();
    py::array out(dtype, {rows, cols}, {size, size * rows});
    const void* real = mxGetData(a);
    if (real == nullptr) // an empty array
        return out;
    auto* to = static_cast<unsigned char*>(out.mutable_data());
    if (!mxIsComplex(a)) {
        std::memcpy(to, real, count * static_cast<std::size_t>(size));
        return out;
    }
    // numpy interleaves the parts. The embedded host gives the imaginary part of a double
    // array only; the decoder writes none, so a single's stays zero as it was created.
    const std::size_t part = static_cast<std::size_t>(size) / 2;
    const void* imag = mxGetPi(a);
    std::memset(to, 0, count * static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(to + 2 * i * part, static_cast<const unsigned char*>(real) + i * part, part);
        if (imag != nullptr)
            std::memcpy(to + (2 * i + 1) * part, static_cast<const unsigned char*>(imag) + i * part, part);
    }
    return out;
}

py::tuple call_of(int nlhs, const std::vector<const mxArray*>& inputs)
{
    py::list values;
    for (const mxArray* a : inputs)
        values.append(python_value(a));
    return py::make_tuple(nlhs, values);
}

py::tuple decode(const std::string& module, const py::bytes& data)
{
    const std::string bytes = data;
    fuzz::input in(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (module == "coefsolve") {
        const fuzz::coefsolve_call call = fuzz::coefsolve_arguments(in);
        return call_of(call.nlhs, call.inputs);
    }
    if (module == "bulkPivotSolveRidge") {
        const fuzz::bulkpivot_call call = fuzz::bulkpivot_arguments(in);
        return call_of(call.nlhs, call.inputs);
    }
    if (module == "axisgrove_leafmap" || module == "skewgrove_leafmap") {
        const fuzz::leafmap_call call = fuzz::leafmap_arguments(in, module == "skewgrove_leafmap");
        return call_of(call.nlhs, call.inputs);
    }
    if (module == "grove_proximity" || module == "grove_neighbors") {
        const fuzz::grove_call call = fuzz::grove_arguments(in, module == "grove_neighbors");
        return call_of(call.nlhs, call.inputs);
    }
    throw py::value_error("no fuzz target for a module named " + module);
}

} // namespace

PYBIND11_MODULE(fuzz_arguments, m)
{
    m.doc() = "The calls of the fuzz corpus as Python values (a test-only extension).";
    m.def("decode", &decode, py::arg("module"), py::arg("data"));
}
