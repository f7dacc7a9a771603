// SPDX-License-Identifier: BSD-3-Clause
// A table of calls, each run through call_check: the inputs must keep every byte (and a
// cell every element), the call must leave no array behind and end as the case says.
// The inputs carry values that a careless write or "clean-up" would change: NaNs with
// payloads, negative zeros, subnormals and infinities.
#pragma once

#include "call_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace untouched {

struct call_case {
    std::string name;
    int nlhs;
    std::vector<const mxArray*> inputs;
    std::string identifier; // of the expected host error; "ok" for a result
};

inline double nan_with_payload(std::uint64_t payload)
{
    const std::uint64_t bits = 0x7ff8000000000000ull | (payload & 0x0007ffffffffffffull);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline float single_nan_with_payload(std::uint32_t payload)
{
    const std::uint32_t bits = 0x7fc00000u | (payload & 0x003fffffu);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Ordinary values with the awkward ones sprinkled in every seventh place.
inline std::vector<double> awkward_doubles(std::size_t count, double scale = 1.0)
{
    const double specials[] = {nan_with_payload(0x1234), -0.0, std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::infinity()};
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = i % 7 == 6 ? specials[(i / 7) % 4] : scale * (static_cast<double>(i % 5) - 1.75);
    return v;
}

inline void run_cases(embedded_host::entry fn, const std::string& prefix, bool allow_plain,
                      const std::vector<call_case>& cases)
{
    for (const call_case& c : cases) {
        call_check::outcome result = call_check::checked_call(fn, c.nlhs, c.inputs, prefix, allow_plain);
        EXPECT_EQ(result.broken, "") << c.name;
        if (c.identifier == "ok")
            EXPECT_FALSE(result.failed) << c.name << ": " << result.message;
        else
            EXPECT_EQ(result.failed ? result.identifier : "(a result)", c.identifier) << c.name;
    }
}

} // namespace untouched
