#!/usr/bin/env bash
# Installs what building and testing the toolbox needs (compiler, CMake, Octave with
# its MEX headers, GoogleTest, Google Benchmark, binutils, and Debian's Python with
# scikit-learn, XGBoost and SciPy for the forest import), when it is missing.
# `setup.sh demo` adds the photographs of python3-skimage that the demo learns from.
# As root it installs with apt-get; otherwise it prints the command to run.
set -euo pipefail

need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v objdump >/dev/null 2>&1 || need+=(binutils)
command -v octave-cli >/dev/null 2>&1 || need+=(octave)
command -v mkoctfile >/dev/null 2>&1 || need+=(liboctave-dev)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# Debian's own python3, not whichever python3 comes first on PATH.
has_module() { [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import $1" >/dev/null 2>&1; }
has_module sklearn || need+=(python3-sklearn)
has_module xgboost || need+=(python3-xgboost)
has_module scipy.io || need+=(python3-scipy)
if [ "${1:-}" = demo ]; then
  [ -f /usr/lib/python3/dist-packages/skimage/data/camera.png ] || need+=(python3-skimage)
fi

[ ${#need[@]} -eq 0 ] && exit 0

install="apt-get install -y --no-install-recommends ${need[*]}"
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $install -o DPkg::Lock::Timeout=600
else
  echo "Missing: ${need[*]}. Install them with:" >&2
  echo "  sudo apt-get update && sudo $install" >&2
  exit 1
fi
