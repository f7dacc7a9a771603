#!/usr/bin/env bash
# Builds the toolbox and runs every test: the C++ tests, the module checks and the
# in-Octave tests, all through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
