#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Octave version matrix. For each row: builds the modules and the package tarball
# with CMake, then runs every test labelled octave (the in-Octave tests, on every vector
# level and on the plain loops; the help pages with their examples; pkg install and
# pkg test of the tarball; the build with build_toolbox.m and its tests; the forest
# import with that system's scikit-learn and XGBoost; the demo, briefly) and the checks
# of the module files (label module_files: exports and host markers, no FMA).
#
#   test-octave.sh [VERSION...]     VERSION: 7 (Debian 12), 9 (Debian 13), 11 (Debian
#                                   unstable); default: all three
#
# A row runs natively, in build/, when this machine's Octave has the row's major
# version; otherwise in a chroot of its Debian suite (scripts/octave-suite.sh), in
# build-octaveVERSION/. A row whose Octave apt cannot install prints SKIPPED and does not
# fail; any build or test failure does. Exits 77 when every row asked for was skipped. TOOLBOX_JOBS caps the parallel jobs (default: all
# cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TOOLBOX_JOBS:-$(nproc)}

usage() {
  echo "test-octave.sh: $1" >&2
  echo "usage: test-octave.sh [VERSION...]   (VERSION: 7, 9 or 11; default all three)" >&2
  exit 2
}
# test-octave.sh --here SOURCE BUILD: one row with the Octave of this system.
if [ "${1:-}" = --here ]; then
  [ $# -eq 3 ] && [ -d "$2" ] || usage "--here takes a SOURCE folder and a BUILD folder"
  src=$2 build=$3
  octave-cli --no-gui --no-history --norc --version 2>/dev/null | grep '^GNU Octave'
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" -j "$jobs" --target octave_modules > /dev/null
  ctest --test-dir "$build" -L '^(octave|module_files)$' --output-on-failure -j "$jobs"
  exit
fi

suite_of() {
  case $1 in
  7) echo bookworm ;;
  9) echo trixie ;;
  11) echo sid ;;
  *) echo "test-octave.sh: no row for Octave $1 (rows: 7 9 11)" >&2; return 1 ;;
  esac
}
native_major() {
  command -v octave-cli > /dev/null 2>&1 || return 0
  octave-cli --no-gui --no-history --norc --version 2>/dev/null |
    sed -n 's/^GNU Octave.* version \([0-9]*\)\..*/\1/p' | head -n 1
}

versions=("$@")
for version in "${versions[@]}"; do
  case $version in
  7 | 9 | 11) ;;
  *) usage "no row for Octave '$version'" ;;
  esac
done
[ ${#versions[@]} -gt 0 ] || versions=(7 9 11)
failed=()
skipped=0
for version in "${versions[@]}"; do
  suite=$(suite_of "$version")
  echo "=== Octave $version ($suite)"
  status=0
  start=$SECONDS
  if [ "$(native_major)" = "$version" ]; then
    bash "$root/scripts/setup.sh" importer
    bash "$root/scripts/test-octave.sh" --here "$root" "$root/build" || status=$?
  else
    bash "$root/scripts/setup.sh" suites
    TOOLBOX_JOBS=$jobs bash "$root/scripts/octave-suite.sh" "$suite" \
      /usr/bin/env TOOLBOX_JOBS="$jobs" bash /src/scripts/test-octave.sh --here /src "/src/build-octave$version" ||
      status=$?
  fi
  case $status in
  0) echo "=== Octave $version ($suite): passed in $((SECONDS - start)) s" ;;
  77) echo "=== Octave $version ($suite): SKIPPED"; skipped=$((skipped + 1)) ;;
  *) echo "=== Octave $version ($suite): FAILED after $((SECONDS - start)) s"; failed+=("$version") ;;
  esac
done
[ ${#failed[@]} -eq 0 ] || { echo "Octave rows failed: ${failed[*]}"; exit 1; }
# Every row skipped: the archive had none of their Octaves.
[ "$skipped" -lt ${#versions[@]} ] || exit 77
