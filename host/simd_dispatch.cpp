// SPDX-License-Identifier: BSD-3-Clause
#include "simd_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace simd {
namespace {

level detect()
{
#if defined(SIMD_X86)
    // The checks also ask whether the operating system saves the wide registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return level::avx512;
    if (__builtin_cpu_supports("avx2"))
        return level::avx2;
#endif
    return level::plain;
}

// TOOLBOX_SIMD=plain or =avx2 in the environment caps the level for the whole process, so
// that a session can compare the variants' results or time them.
level ceiling_from_environment()
{
    const char* cap = std::getenv("TOOLBOX_SIMD");
    if (cap == nullptr || cap[0] == '\0')
        return level::avx512;
    for (level l : {level::plain, level::avx2, level::avx512})
        if (std::strcmp(cap, name(l)) == 0)
            return l;
    std::fprintf(stderr, "warning: TOOLBOX_SIMD=%s is not one of plain, avx2, avx512; it is ignored\n",
                 cap);
    std::fflush(stderr);
    return level::avx512;
}

level& ceiling_in_use()
{
    static level ceiling = ceiling_from_environment();
    return ceiling;
}

} // namespace

level supported()
{
    static const level found = detect();
    return found;
}

level active()
{
    const level found = supported();
    const level ceiling = ceiling_in_use();
    return ceiling < found ? ceiling : found;
}

at_most::at_most(level ceiling) : previous_(ceiling_in_use()) { ceiling_in_use() = ceiling; }

at_most::~at_most() { ceiling_in_use() = previous_; }

const char* name(level l)
{
    switch (l) {
    case level::avx512:
        return "avx512";
    case level::avx2:
        return "avx2";
    default:
        return "plain";
    }
}

} // namespace simd
