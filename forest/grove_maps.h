// SPDX-License-Identifier: BSD-3-Clause
// What the two similarity gateways (grove_proximity.cpp, grove_neighbors.cpp) share: the
// leaf maps read in place and refused before anything is allocated, the work storage
// counted before it is asked for, and the outputs created only once every refusal is past.
#pragma once

#include "grove_similarity.h"
#include "mexbinding.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

namespace grove {

// The identifiers of the refusals both modules share.
struct map_errors {
    const char* not_uint32;     // a map not a real full uint32 array
    const char* bad_tree_count; // maps of different tree counts, or none
    const char* bad_leaf;       // a leaf number 0
    const char* out_of_memory;  // the outputs or the work storage cannot be had
};

// A leaf map input: real, full uint32, N x T.
inline leaf_map read_map(const mxArray* a, int position, const char* meaning,
                         const map_errors& errors)
{
    const std::string id = errors.not_uint32;
    gateway::require_real_full(a, mxUINT32_CLASS, "uint32", position, meaning, id);
    gateway::dimension(mxGetM(a), position, meaning, "rows", id);
    gateway::dimension(mxGetN(a), position, meaning, "columns", id);
    return {static_cast<const std::uint32_t*>(mxGetData(a)), mxGetM(a), mxGetN(a)};
}

// The refusals of the maps' values: tree counts, then leaf numbers 0, first map first.
inline void check_maps(const leaf_map& a, int a_position, const char* a_meaning, const leaf_map* b,
                       int b_position, const char* b_meaning, const map_errors& errors)
{
    const std::string a_name = gateway::input_name(a_position, a_meaning);
    if (a.trees == 0)
        throw gateway::refusal(errors.bad_tree_count,
                               a_name + " has no trees (0 columns); a leaf map has a column per tree");
    if (b != nullptr && b->trees != a.trees)
        throw gateway::refusal(errors.bad_tree_count,
                               gateway::input_name(b_position, b_meaning) + " has " +
                                   std::to_string(b->trees) + " trees (columns), " + a_name +
                                   " has " + std::to_string(a.trees) +
                                   "; both must come from the same forest");
    const leaf_map* maps[2] = {&a, b};
    const int positions[2] = {a_position, b_position};
    const char* meanings[2] = {a_meaning, b_meaning};
    for (int k = 0; k < 2; ++k) {
        std::size_t sample = 0, tree = 0;
        if (maps[k] != nullptr && find_zero_leaf(*maps[k], sample, tree))
            throw gateway::refusal(errors.bad_leaf,
                                   gateway::input_name(positions[k], meanings[k]) +
                                       " holds leaf number 0 for sample " + std::to_string(sample + 1) +
                                       " in tree " + std::to_string(tree + 1) +
                                       "; leaf numbers count from 1");
    }
}

// Refuses a call whose work storage and outputs (`output_bytes`) cannot be counted in
// this address space, before any of it is asked for; what can be counted but not had
// fails as the storage is taken (gateway::run's outOfMemory).
inline void check_storage(std::size_t n, std::size_t m, std::size_t t, int threads,
                          std::size_t output_values, std::size_t value_size, const map_errors& errors)
{
    std::size_t work = 0;
    const bool counted = work_bytes(n, m, t, threads, work) &&
                         output_values <= std::numeric_limits<std::size_t>::max() / value_size &&
                         work <= std::numeric_limits<std::size_t>::max() - output_values * value_size;
    if (!counted)
        throw gateway::refusal(errors.out_of_memory,
                               "out of memory: the output and work storage of this call exceed "
                               "the address space");
}

// A host array the module creates, refused as outOfMemory where the host gives none:
// a null array, or the host's own error (Octave raises one for a size it cannot have),
// which is caught here so that the call ends with this module's identifier.
inline mxArray* create_output(std::size_t rows, std::size_t columns, mxClassID cls,
                              const map_errors& errors)
{
    mxArray* out = nullptr;
    try {
        out = mxCreateNumericMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), cls,
                                    mxREAL);
    } catch (const std::exception&) {
        out = nullptr;
    }
    if (out == nullptr)
        throw gateway::refusal(errors.out_of_memory,
                               "out of memory: the " + std::to_string(rows) + "x" +
                                   std::to_string(columns) + " output of this call could not be allocated");
    return out;
}

// A number as a message shows it: as short as it reads back exactly.
inline std::string number_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    for (int digits = 1; digits < 17; ++digits) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
        if (std::strtod(shorter, nullptr) == value || value != value)
            return shorter;
    }
    return text;
}

} // namespace grove
