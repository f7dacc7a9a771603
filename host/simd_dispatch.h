// SPDX-License-Identifier: BSD-3-Clause
// Which vector instruction set the numeric kernels use. One build runs on any x86
// processor: each kernel keeps its plain loop as the reference and may add variants
// compiled for AVX2 or AVX-512 (one body per instruction set through simd_each_set.h, or
// a function marked SIMD_TARGET_AVX2 / SIMD_TARGET_AVX512), and picks among them with
// simd::pick(simd::active(), ...) once per call. Every variant gives the bits of the
// plain loop; the level only changes the speed.
//
// No host header is included: the numeric cores use this too.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define SIMD_X86 1
#define SIMD_TARGET_AVX2 __attribute__((target("avx2")))
#define SIMD_TARGET_AVX512 __attribute__((target("avx512f")))
#endif

namespace simd {

enum class level : int {
    plain = 0,  // the reference loops (with SSE2 where the build has it as its baseline)
    avx2 = 1,
    avx512 = 2, // AVX-512F
};

// The widest level this processor and its operating system support, found once.
level supported();

// The level the kernels use: supported(), unless lowered by an at_most in scope or by
// the environment variable TOOLBOX_SIMD (plain, avx2 or avx512), read at the first call.
// Any other value of TOOLBOX_SIMD is ignored with one warning line on the standard error
// stream, at that first call.
level active();

// For its scope, the kernels use at most `ceiling` (never above supported()), so that
// tests can run every variant the machine has; the cap before it (the environment's, or
// an enclosing at_most's) comes back at the end of the scope. Not for use while another
// thread runs kernels.
class at_most {
public:
    explicit at_most(level ceiling);
    ~at_most();
    at_most(const at_most&) = delete;
    at_most& operator=(const at_most&) = delete;

private:
    level previous_;
};

// "plain", "avx2", "avx512".
const char* name(level l);

#if defined(SIMD_X86)
// The variant of a kernel for level l, among its three: the one place that maps a level
// to a variant. A kernel looks its variant up once per call.
template <class Variant>
Variant pick(level l, Variant plain, Variant avx2, Variant avx512)
{
    if (l == level::avx512)
        return avx512;
    if (l == level::avx2)
        return avx2;
    return plain;
}
#endif

} // namespace simd
