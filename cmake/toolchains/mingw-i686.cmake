# SPDX-License-Identifier: BSD-3-Clause
# 32-bit Windows with Debian's mingw-w64 (i686-w64-mingw32), its POSIX-threads compilers (the C++
# thread support GoogleTest needs). Programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(TOOLBOX_DLLTOOL i686-w64-mingw32-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# SSE2 arithmetic, not x87 extended intermediates: the same bits as the 64-bit builds.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# One unwinder for the modules, the host libraries and the programs: with the DWARF
# unwinding of 32-bit Windows, an error raised in the host library unwinds only through
# frames registered with the same unwinder, so every DLL and program shares the
# compiler's libgcc_s_dw2-1.dll (which needs libwinpthread-1.dll). Both are copied beside
# the modules and the programs.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-shared-libgcc -static-libstdc++")
endforeach()
set(TOOLBOX_RUNTIME_DLLS libgcc_s_dw2-1.dll libwinpthread-1.dll)
