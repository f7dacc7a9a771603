#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds everything with AddressSanitizer and UBSan into build-asan/ and runs every test
# there, the in-Octave tests included; any report fails the run.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "test_sanitized.sh: takes no arguments, not $#" >&2
  echo "usage: test_sanitized.sh" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# The benchmarks are no test: they are not built here.
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLBOX_SANITIZE=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$root/build-asan" -j "$(nproc)"
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$root/build-asan" --output-on-failure -j "$(nproc)"
