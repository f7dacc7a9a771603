#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what a command of the toolbox needs, when it is missing, and says what it
# installs. Alone it installs what building and the C++ tests need (compiler, CMake,
# Octave with its MEX headers, GoogleTest, Google Benchmark, binutils); each SET adds
# what one kind of test or tool needs, and nothing else is installed. As root it
# installs with apt-get; otherwise it prints the command to run. Exits 77, after a line
# "SKIPPED: ...", when the archive offers no such package.
#
#   setup.sh [SET...]
#     importer  Debian's Python with scikit-learn, XGBoost and SciPy, for the forest
#               import and its tests
#     demo      the photographs of python3-skimage that the demo learns from, and
#               OpenBLAS for Octave's own matrix products in its learning step
#     python    Debian's Python, pybind11, numpy, pytest, venv, pip, setuptools, scikit-learn,
#               XGBoost, SciPy and Dask's distributed, for the Python package; matplotlib,
#               for the pictures of its examples (examples/, run by its tests)
#     bench     the importer's Python, OpenBLAS and threadpoolctl, so that the peers of
#               bench/peers/compare_peers.py run on the BLAS their users have; R's
#               randomForest, the proximity peer of bench/python/bench_grove.py
#     linux32   the multilib of the g++ in use, for the 32-bit Linux row
#     windows   mingw-w64 and wine, 64- and 32-bit (the latter adds Debian's i386
#               architecture), for the two Windows rows
#     aarch64   Debian's aarch64 cross compiler and qemu-user, for the 64-bit ARM row
#     platforms linux32, windows and aarch64 together
#     suites    debootstrap, which makes the Debian chroots of the Octave version
#               matrix (scripts/octave-suite.sh)
#     fuzz      clang and its libFuzzer and sanitizer runtimes (scripts/fuzz.sh)
#     memcheck  valgrind (scripts/memcheck.sh)
set -euo pipefail
sets="importer python demo bench linux32 windows aarch64 platforms suites fuzz memcheck"
wanted=()
for extra in "$@"; do
  case " $sets " in
  *" $extra "*) ;;
  *)
    echo "setup.sh: no set of packages named '$extra'" >&2
    echo "usage: setup.sh [SET...]   SET one of: $sets" >&2
    exit 2
    ;;
  esac
  if [ "$extra" = platforms ]; then
    wanted+=(linux32 windows aarch64)
  else
    wanted+=("$extra")
  fi
done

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
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
# The major version of the compiler that package NAME installs: the installed one's,
# else the one Debian's package depends on.
major_version() {
  if command -v "$2" >/dev/null 2>&1; then
    "$2" -dumpversion | cut -d. -f1
    return
  fi
  # A fresh machine may not have read the archive's package lists yet.
  apt-cache show "$1" >/dev/null 2>&1 || { [ "$(id -u)" -ne 0 ] || apt-get update -qq; }
  apt-cache show --no-all-versions "$1" 2>/dev/null |
    sed -n "s/^Depends:.*\b$1-\([0-9][0-9]*\)\b.*/\1/p" | head -n 1
}
foreign=()
for extra in "${wanted[@]}"; do
  case $extra in
  importer)
    has_module sklearn || need+=(python3-sklearn)
    has_module xgboost || need+=(python3-xgboost)
    has_module scipy.io || need+=(python3-scipy)
    ;;
  python)
    [ -f /usr/include/pybind11/pybind11.h ] || need+=(pybind11-dev)
    [ -f /usr/include/python3.11/Python.h ] || ls /usr/include/python3*/Python.h >/dev/null 2>&1 ||
      need+=(python3-dev)
    has_module pybind11 || need+=(python3-pybind11)
    has_module numpy || need+=(python3-numpy)
    has_module pytest || need+=(python3-pytest)
    has_module ensurepip || need+=(python3-venv)
    has_module pip || need+=(python3-pip)
    has_module setuptools || need+=(python3-setuptools)
    has_module wheel || need+=(python3-wheel)
    has_module sklearn || need+=(python3-sklearn)
    has_module xgboost || need+=(python3-xgboost)
    has_module scipy.io || need+=(python3-scipy)
    has_module distributed || need+=(python3-distributed)
    has_module cryptography || need+=(python3-cryptography)
    has_module matplotlib || need+=(python3-matplotlib)
    ;;
  demo)
    [ -f /usr/lib/python3/dist-packages/skimage/data/camera.png ] || need+=(python3-skimage)
    installed libopenblas0-pthread || need+=(libopenblas0-pthread)
    ;;
  bench)
    has_module sklearn || need+=(python3-sklearn)
    has_module xgboost || need+=(python3-xgboost)
    has_module scipy.io || need+=(python3-scipy)
    has_module threadpoolctl || need+=(python3-threadpoolctl)
    installed libopenblas0-pthread || need+=(libopenblas0-pthread)
    # R's forest proximities, the peer of bench/python/bench_grove.py
    installed r-cran-randomforest || need+=(r-cran-randomforest)
    ;;
  linux32)
    # The multilib of the g++ it builds with, not g++-multilib: that needs gcc-multilib,
    # which conflicts with Debian's cross compilers (the aarch64 row) and only links
    # /usr/include/asm, a folder cmake/toolchains/linux-i686.cmake names itself.
    gxx=$(major_version g++ g++)
    for package in "g++-$gxx-multilib" googletest; do
      installed "$package" || need+=("$package")
    done
    ;;
  windows)
    for package in g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64; do
      installed "$package" || need+=("$package")
    done
    # 32-bit Windows programs run in Debian's 32-bit wine, from the i386 archive.
    if ! installed wine32:i386; then
      need+=(wine32:i386)
      dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || foreign+=(i386)
    fi
    ;;
  aarch64)
    # 64-bit ARM programs run under qemu's user-mode emulation.
    for package in g++-aarch64-linux-gnu qemu-user googletest; do
      installed "$package" || need+=("$package")
    done
    ;;
  suites)
    command -v debootstrap >/dev/null 2>&1 || need+=(debootstrap)
    ;;
  fuzz)
    command -v clang++ >/dev/null 2>&1 || need+=(clang)
    clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null | grep -q / ||
      need+=("libclang-rt-$(major_version clang clang++)-dev")
    ;;
  memcheck)
    command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
    ;;
  esac
done

[ ${#need[@]} -eq 0 ] && exit 0

install="apt-get install -y --no-install-recommends ${need[*]}"
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "setup.sh: installing for ${wanted[*]:-the build}: ${need[*]}"
  for arch in "${foreign[@]}"; do
    dpkg --add-architecture "$arch"
  done
  apt-get update -qq
  # A package the archive does not offer skips what needs it (exit 77), as an archive in
  # transition may; a failure to read or install from the archive is a failure.
  absent=()
  for package in "${need[@]}"; do
    [[ $(apt-cache policy "$package" 2>/dev/null) == *"Candidate: "[^\(]* ]] || absent+=("$package")
  done
  if [ ${#absent[@]} -ne 0 ]; then
    echo "SKIPPED: the package archive has no ${absent[*]}"
    exit 77
  fi
  DEBIAN_FRONTEND=noninteractive $install -o DPkg::Lock::Timeout=600
else
  echo "Missing: ${need[*]}. Install them with:" >&2
  for arch in "${foreign[@]}"; do
    echo "  sudo dpkg --add-architecture $arch" >&2
  done
  echo "  sudo apt-get update && sudo $install" >&2
  exit 1
fi
