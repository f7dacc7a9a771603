// SPDX-License-Identifier: BSD-3-Clause
#include "tree_walk.h"

#include <cmath>
#include <cstdio>

namespace forest {

// Formats the message once into the fixed buffer text_, in two parts: where the fault was met,
// then what is wrong there. node and sample arrive already counted from 1.
tree_fault::tree_fault(fault_kind kind, const char* field, float value, std::size_t node,
                       std::size_t sample, std::size_t node_count, int dimension)
    : kind_(kind), field_(field), value_(value), node_(node), sample_(sample),
      node_count_(node_count), dimension_(dimension)
{
    int used = std::snprintf(text_, sizeof text_, "node %zu (reached by sample %zu): ", node, sample);
    // snprintf returns the length the full text would have had, or a negative number on failure. A
    // failure lets the second part start the buffer; a length of sizeof text_ or more means the
    // first part filled it.
    std::size_t at = used > 0 ? static_cast<std::size_t>(used) : 0;
    if (at >= sizeof text_)
        return;
    char* rest = text_ + at;
    std::size_t room = sizeof text_ - at;
    switch (kind) {
    case fault_kind::not_a_node:
        std::snprintf(rest, room, "%s holds %.9g, which is not a node number (1..%zu)", field,
                      static_cast<double>(value), node_count);
        break;
    case fault_kind::not_a_row:
        if (dimension > 0)
            std::snprintf(rest, room, "%s holds %.9g, which is not a data row (0..%d)", field,
                          static_cast<double>(value), dimension - 1);
        else
            std::snprintf(rest, room, "%s holds %.9g, but the data have no rows", field,
                          static_cast<double>(value));
        break;
    case fault_kind::not_finite:
        // NaN is tested first: it compares false with 0 and would otherwise print as -Inf.
        std::snprintf(rest, room, "%s holds %s, which has no integer value", field,
                      std::isnan(value) ? "NaN" : value > 0 ? "Inf" : "-Inf");
        break;
    case fault_kind::cycle:
        std::snprintf(rest, room,
                      "the path passes more than %zu nodes without reaching a leaf (a cycle)",
                      node_count);
        break;
    }
}

namespace detail {

void fail(fault_kind kind, const char* field, float value, std::size_t position, int sample,
          const limits& l)
{
    // A non-finite field is reported as such whichever range test it failed. A cycle keeps its
    // kind, since its message does not use value.
    if (kind != fault_kind::cycle && !std::isfinite(value))
        kind = fault_kind::not_finite;
    // Position 4 and sample 2 are reported as node 5, sample 3.
    throw tree_fault(kind, field, value, position + 1, static_cast<std::size_t>(sample) + 1,
                     l.node_count, l.dimension);
}

} // namespace detail
} // namespace forest
