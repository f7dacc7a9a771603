#include "tarvikutil.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace coefsolve {

float* vector(long lo, long hi)
{
    // hi - lo + 2 floats; a count that is not positive or whose byte size does not fit
    // a size_t cannot be had and is reported as an allocation failure.
    long count = 0;
    if (__builtin_sub_overflow(hi, lo, &count) || __builtin_add_overflow(count, 2L, &count) ||
        count <= 0 ||
        static_cast<unsigned long>(count) > std::numeric_limits<std::size_t>::max() / sizeof(float))
        tarvikerror("allocation failure in vector()");
    auto* block = static_cast<float*>(std::malloc(static_cast<std::size_t>(count) * sizeof(float)));
    if (!block)
        tarvikerror("allocation failure in vector()");
    return block + 1 - lo;
}

void free_vector(float* v, long lo, long /*hi*/) { std::free(v + lo - 1); }

void tarvikerror(const char* message)
{
    std::fprintf(stderr, "Tarvik run-time error...\n");
    std::fprintf(stderr, "%s\n", message);
    std::fprintf(stderr, "...now exiting to system...\n");
    std::fflush(stderr);
    throw fatal_error(message);
}

} // namespace coefsolve
