# SPDX-License-Identifier: BSD-3-Clause
# 32-bit Linux on a 64-bit Debian machine (gcc-multilib, g++-multilib). SSE2 arithmetic
# rounds every float and double operation to its own width, as the 64-bit builds do,
# instead of keeping x87 extended intermediates: the results are the same bits.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The kernel's asm/ headers are searched last in the 64-bit folder, as the link
# /usr/include/asm of Debian's gcc-multilib has them; that package conflicts with the
# cross compilers of other processors (the aarch64 row), so the row needs only the
# versioned g++-N-multilib.
set(CMAKE_C_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT} -idirafter /usr/include/x86_64-linux-gnu")
