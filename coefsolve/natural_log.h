// The natural logarithm of a double, computed with IEEE double additions,
// multiplications and divisions only, so that it gives the same bits on every
// platform and compiler (with SSE2 arithmetic and no contraction), whatever the C
// library's log does. Error below one unit in the last place.
#pragma once

namespace coefsolve {

double natural_log(double x);

} // namespace coefsolve
