#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The rows of the other platforms, each built with Debian's cross tools and tested under
# its emulator (CMakePresets.json, cmake/toolchains/): installs what a row needs
# (setup.sh linux32, windows or aarch64) and runs `cmake --workflow --preset NAME`, which
# configures, builds and tests into build-NAME/.
#
#   test-platform.sh [NAME...]   NAME: linux32, win64, win32, aarch64; default: all four
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "test-platform.sh: $1" >&2
  echo "usage: test-platform.sh [NAME...]   (NAME: linux32, win64, win32, aarch64)" >&2
  exit 2
}
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(linux32 win64 win32 aarch64)
for row in "${rows[@]}"; do
  case $row in
  linux32 | win64 | win32 | aarch64) ;;
  *) usage "no platform row named '$row'" ;;
  esac
done
cd "$root"
# The presets fix no job count: every core this machine has, for the builds and the tests.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for row in "${rows[@]}"; do
  case $row in
  win64 | win32) bash scripts/setup.sh windows ;;
  *) bash scripts/setup.sh "$row" ;;
  esac
  cmake --workflow --preset "$row"
done
