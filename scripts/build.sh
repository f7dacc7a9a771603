#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, then configures and builds everything into build/:
# the Octave modules and help files (build/toolbox), the C++ tests and benchmarks.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "build.sh: takes no arguments, not $#" >&2
  echo "usage: build.sh" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" -j "$(nproc)"
