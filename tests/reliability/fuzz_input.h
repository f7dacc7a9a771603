// SPDX-License-Identifier: BSD-3-Clause
// Turns the fuzzer's bytes into the arguments of a call: counts, classes, shapes and
// values. Once the bytes run out every choice reads as 0, which is always the ordinary
// one (the expected class, a small ordinary value), so a short input is a plain call.
#pragma once

#include "embedded_host.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace fuzz {

class input {
public:
    input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // 0 ... n-1.
    unsigned pick(unsigned n) { return n == 0 ? 0 : byte() % n; }

    // Mostly the values people pass, sometimes the awkward ones, sometimes any bit pattern.
    double number()
    {
        static const double table[] = {0.0,   1.0,  0.5,   2.0,    -1.0,  0.1,   3.0,    -0.5,
                                       1.9,   -0.7, 100.0, 1e-3,   1e-30, 1e30,  -1e30,  -0.0,
                                       2.5,   7.0,  4.0,   -3.0,   1e300, 1e-310, 65535.0, 16777217.0,
                                       2147483647.0, 2147483648.0, -2147483649.0, 4294967296.0,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::denorm_min()};
        const unsigned choice = byte();
        constexpr unsigned entries = sizeof table / sizeof table[0];
        if (choice < 128)
            return table[choice % 8];
        if (choice < 240)
            return table[choice % entries];
        if (choice < 248)
            return static_cast<double>(static_cast<std::int8_t>(byte())) / 8.0;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = bits << 8 | byte();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    float single_number()
    {
        if (pick(16) == 15) {
            std::uint32_t bits = 0;
            for (int i = 0; i < 4; ++i)
                bits = bits << 8 | byte();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        return static_cast<float>(number());
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The kinds of array a caller can pass by mistake; 0 is the one the module expects.
enum class kind : unsigned {
    expected,
    other_float, // single where double is wanted and the other way round
    integer,
    logical,
    text,
    complex,
    sparse,
    cell,
    count
};

inline kind pick_kind(input& in)
{
    // Seven in eight arrays are of the expected kind.
    if (in.pick(8) != 7)
        return kind::expected;
    return static_cast<kind>(in.pick(static_cast<unsigned>(kind::count)));
}

// An m x n array of the given kind, for a module that expects class `wanted` (double or
// single). Values come from the input.
inline embedded_host::array make_array(input& in, mxClassID wanted, std::size_t m, std::size_t n,
                                       kind k)
{
    using embedded_host::array;
    const std::size_t count = m * n;
    auto fill = [&](mxArray* a, mxClassID cls) {
        void* data = mxGetData(a);
        for (std::size_t i = 0; data && i < count; ++i) {
            if (cls == mxDOUBLE_CLASS)
                static_cast<double*>(data)[i] = in.number();
            else if (cls == mxSINGLE_CLASS)
                static_cast<float*>(data)[i] = in.single_number();
            else
                static_cast<std::int32_t*>(data)[i] = static_cast<std::int8_t>(in.byte());
        }
        return a;
    };
    const mxClassID other = wanted == mxDOUBLE_CLASS ? mxSINGLE_CLASS : mxDOUBLE_CLASS;
    switch (k) {
    case kind::expected:
        return array(fill(mxCreateNumericMatrix(m, n, wanted, mxREAL), wanted));
    case kind::other_float:
        return array(fill(mxCreateNumericMatrix(m, n, other, mxREAL), other));
    case kind::integer:
        return array(fill(mxCreateNumericMatrix(m, n, mxINT32_CLASS, mxREAL), mxINT32_CLASS));
    case kind::logical:
        return array(mxCreateLogicalScalar(in.byte() & 1));
    case kind::text:
        return array(mxCreateString(in.byte() & 1 ? "abc" : ""));
    case kind::complex: {
        array a(fill(mxCreateNumericMatrix(m, n, wanted, mxCOMPLEX), wanted));
        return a;
    }
    case kind::sparse:
        return array(mxCreateSparse(m, n, in.pick(4), mxREAL));
    case kind::cell:
    case kind::count:
        break;
    }
    return array(mxCreateCellMatrix(m, n));
}

// A scalar input: mostly a real double, sometimes a logical or single one, and unless
// the value must be kept (near enough), an int32 or an array of any kind and values.
inline embedded_host::array make_scalar(input& in, double value, bool keep_value = false)
{
    using embedded_host::array;
    switch (in.pick(keep_value ? 14 : 16)) {
    case 12:
        return array(mxCreateLogicalScalar(value != 0.0));
    case 13: {
        array a(mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxREAL));
        *static_cast<float*>(mxGetData(a.get())) = static_cast<float>(value);
        return a;
    }
    case 14: {
        array a(mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL));
        *static_cast<std::int32_t*>(mxGetData(a.get())) =
            static_cast<std::int8_t>(in.byte());
        return a;
    }
    case 15:
        return make_array(in, mxDOUBLE_CLASS, in.pick(3), in.pick(3), pick_kind(in));
    default:
        return embedded_host::make_scalar(value);
    }
}

} // namespace fuzz
