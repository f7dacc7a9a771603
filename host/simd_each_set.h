// SPDX-License-Identifier: BSD-3-Clause
// Compiles one kernel body, the file that SIMD_BODY names, once for each x86 instruction
// set: inside namespace at_avx2 for AVX2 and at_avx512 for AVX-512, each with that set's
// names of simd_vectors.h in scope; and inside at_sse2 as well where SIMD_WITH_SSE2 is
// defined and the build's baseline has SSE2. The body sees the set's `lanes` and
// `registers` and may size itself by them. On other processors it compiles nothing.
//
//   #define SIMD_BODY "kernel_lanes.h"
//   #include "simd_each_set.h"
//
// Included once per body, inside the includer's own namespace and after simd_vectors.h;
// no include guard, on purpose. It undefines SIMD_BODY and SIMD_WITH_SSE2 again.

#if !defined(SIMD_BODY)
#error "define SIMD_BODY as the kernel body's file name before including simd_each_set.h"
#endif

#if defined(SIMD_X86)

#if defined(SIMD_WITH_SSE2) && defined(__SSE2__)
SIMD_BEGIN_SSE2
namespace at_sse2 {
using namespace simd::sse2;
#include SIMD_BODY
} // namespace at_sse2
SIMD_END
#endif

SIMD_BEGIN_AVX2
namespace at_avx2 {
using namespace simd::avx2;
#include SIMD_BODY
} // namespace at_avx2
SIMD_END

SIMD_BEGIN_AVX512
namespace at_avx512 {
using namespace simd::avx512;
#include SIMD_BODY
} // namespace at_avx512
SIMD_END_AVX512

#endif

#undef SIMD_BODY
#undef SIMD_WITH_SSE2
