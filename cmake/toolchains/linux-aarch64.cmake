# SPDX-License-Identifier: BSD-3-Clause
# 64-bit ARM Linux with Debian's cross compilers (g++-aarch64-linux-gnu). Programs run under
# qemu's user-mode emulation (qemu-user), with the cross libraries as their root for the
# loader and the C and C++ libraries; nothing is registered with the kernel. Each run is
# bounded to 1200 s, as under wine: some twenty times the longest test on a loaded
# two-core machine (under a minute), so that only a hang ends one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR timeout 1200 qemu-aarch64 -L /usr/aarch64-linux-gnu)
