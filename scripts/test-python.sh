#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Python package's rows: builds the wheel with pip wheel --no-build-isolation (the
# project's CMake, Debian's pybind11), installs it into a venv of Debian's python3 made
# with --system-site-packages, builds the tests' own extension (fuzz_arguments) and runs
# tests/python with pytest against them.
#
#   test-python.sh [ROW...]     ROW: 12 (Debian 12, numpy 1.24, here) or 13 (the Debian
#                               13 chroot of scripts/octave-suite.sh, numpy 2); default both
#
# TOOLBOX_JOBS caps the parallel build jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TOOLBOX_JOBS:-$(nproc)}
usage() {
  echo "test-python.sh: $1" >&2
  echo "usage: test-python.sh [ROW...]   (ROW: 12 or 13; default both)" >&2
  exit 2
}
# test-python.sh --here SOURCE WORK: one row with this system's python3.
if [ "${1:-}" = --here ]; then
  [ $# -eq 3 ] && [ -d "$2" ] || usage "--here takes a SOURCE folder and a WORK folder"
  src=$(cd "$2" && pwd) work=$3
  rm -rf "$work"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  /usr/bin/python3 -m venv --system-site-packages "$work/venv"
  # Built from a copy of python/, so that nothing is written into the sources.
  cp -r "$src/python" "$work/package"
  rm -rf "$work/package/build" "$work/package/"*.egg-info
  (cd "$work/package" && TOOLBOX_SOURCE=$src TOOLBOX_JOBS=$jobs "$work/venv/bin/pip" wheel \
     --no-build-isolation --no-deps -q -w "$work/wheels" .)
  "$work/venv/bin/pip" install --no-deps -q "$work"/wheels/sparsetoolbox-*.whl
  # The tests' own extension (tests/python/CMakeLists.txt), built with what the wheel's build
  # uses. -Wno-dev: pybind11's notes to CMake's developers, which pip hides for the wheel.
  cmake -S "$src" -B "$work/tests-build" -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTOOLBOX_PYTHON_TESTS=ON -DPYTHON_EXECUTABLE="$work/venv/bin/python" >/dev/null
  cmake --build "$work/tests-build" --target fuzz_arguments -j "$jobs" >/dev/null
  cd "$work"
  PYTHONPATH="$work/tests-build/python-tests" \
    exec "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$src/tests/python"
fi

rows=("$@")
for row in "${rows[@]}"; do
  case $row in 12 | 13) ;; *) usage "no row '$row'" ;; esac
done
[ ${#rows[@]} -gt 0 ] || rows=(12 13)
failed=()
skipped=0
for row in "${rows[@]}"; do
  echo "=== Python, Debian $row"
  start=$SECONDS
  status=0
  if [ "$row" = 12 ] && [ "$(. /etc/os-release && echo "$VERSION_ID")" = 12 ]; then
    bash "$root/scripts/setup.sh" python
    bash "$root/scripts/test-python.sh" --here "$root" "$root/build-python12" || status=$?
  else
    suite=$([ "$row" = 12 ] && echo bookworm || echo trixie)
    bash "$root/scripts/setup.sh" suites
    bash "$root/scripts/octave-suite.sh" "$suite" /usr/bin/env TOOLBOX_JOBS="$jobs" \
      bash /src/scripts/test-python.sh --here /src "/src/build-python$row" || status=$?
  fi
  case $status in
  0) echo "=== Python, Debian $row: passed in $((SECONDS - start)) s" ;;
  77) echo "=== Python, Debian $row: SKIPPED"; skipped=$((skipped + 1)) ;;
  *) echo "=== Python, Debian $row: FAILED after $((SECONDS - start)) s"; failed+=("$row") ;;
  esac
done
[ ${#failed[@]} -eq 0 ] || { echo "Python rows failed: ${failed[*]}"; exit 1; }
# Every row skipped: the archive had none of their packages.
[ "$skipped" -lt ${#rows[@]} ] || exit 77
