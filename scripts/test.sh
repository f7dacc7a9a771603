#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Everything CI runs, in one command: the rows of scripts/rows.txt, each to its end
# whatever the others gave (scripts/run-rows.sh prints a line per row and a summary).
# The rows: the build, with its C++ tests and module checks through CTest; the Octave
# version matrix (scripts/test-octave.sh: the in-Octave tests, the package,
# build_toolbox.m, the forest import and the demo with Octave 7, 9 and 11; the row of
# this machine's Octave runs in build/); the other platforms with Debian's cross tools
# (scripts/test-platform.sh, one build folder each); every test again under
# AddressSanitizer and UBSan; the threaded C++ tests under ThreadSanitizer
# (scripts/test_threads_sanitized.sh); a bounded fuzzing run of every module entry
# (60 s per target, all at once); and the Python package, built as a wheel and tested
# with Debian 12's numpy and in the Debian 13 chroot (scripts/test-python.sh). Each row
# installs only what it needs.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "test.sh: takes no arguments, not $#" >&2
  echo "usage: test.sh" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$root/scripts/run-rows.sh" "$root/scripts/rows.txt"
