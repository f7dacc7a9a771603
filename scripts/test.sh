#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Everything CI runs, in one command: builds the toolbox and runs its C++ tests and
# module checks through CTest; the Octave version matrix (scripts/test-octave.sh: the
# in-Octave tests, the package, build_toolbox.m, the forest import and the demo with
# Octave 7, 9 and 11; the row of this machine's Octave runs in build/); the other
# platforms with Debian's cross tools (scripts/test-platform.sh, one build folder each);
# every test again under AddressSanitizer and UBSan; the threaded C++ tests under
# ThreadSanitizer (scripts/test_threads_sanitized.sh); and a bounded fuzzing run of
# every module entry (60 s per target, all at once). Each part is its own script, which
# installs only what its own rows need.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "test.sh: takes no arguments, not $#" >&2
  echo "usage: test.sh" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" -LE '^(octave|module_files)$'
bash "$root/scripts/test-octave.sh"

bash "$root/scripts/test-platform.sh"

bash "$root/scripts/test_sanitized.sh"
bash "$root/scripts/test_threads_sanitized.sh"
bash "$root/scripts/fuzz.sh" 60
