#!/usr/bin/env bash
# Builds the toolbox and runs every test: the C++ tests, the module checks and the
# in-Octave tests, all through CTest; then builds and tests the other platforms with
# Debian's cross tools (`cmake --workflow --preset NAME`, one build folder each).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

bash "$root/scripts/setup.sh" platforms
cd "$root"
for platform in linux32 win64 win32; do
  cmake --workflow --preset "$platform"
done
