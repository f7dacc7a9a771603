#!/usr/bin/env bash
# Installs what building and testing the toolbox needs (compiler, CMake, Octave with
# its MEX headers, GoogleTest, Google Benchmark, binutils, and Debian's Python with
# scikit-learn, XGBoost and SciPy for the forest import), when it is missing.
# As root it installs with apt-get; otherwise it prints the command to run.
#
#   setup.sh [demo] [bench] [platforms] [suites] [fuzz] [memcheck]
#     demo      also the photographs of python3-skimage that the demo learns from, and
#               OpenBLAS for Octave's own matrix products in its learning step
#     bench     also OpenBLAS and threadpoolctl, so that the peers of
#               bench/peers/compare_peers.py run on the BLAS their users have
#     platforms also the cross tools of the other platforms (32-bit Linux, 64- and
#               32-bit Windows with wine to run their tests)
#     suites    also debootstrap, which makes the Debian chroots of the Octave version
#               matrix (scripts/octave-suite.sh)
#     fuzz      also clang and its libFuzzer and sanitizer runtimes (scripts/fuzz.sh)
#     memcheck  also valgrind (scripts/memcheck.sh)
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
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
foreign=()
for extra in "$@"; do
  case $extra in
  demo)
    [ -f /usr/lib/python3/dist-packages/skimage/data/camera.png ] || need+=(python3-skimage)
    installed libopenblas0-pthread || need+=(libopenblas0-pthread)
    ;;
  bench)
    installed libopenblas0-pthread || need+=(libopenblas0-pthread)
    has_module threadpoolctl || need+=(python3-threadpoolctl)
    ;;
  platforms)
    for package in g++-multilib g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64; do
      installed "$package" || need+=("$package")
    done
    # 32-bit Windows programs run in Debian's 32-bit wine, from the i386 archive.
    if ! installed wine32:i386; then
      need+=(wine32:i386)
      dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || foreign+=(i386)
    fi
    ;;
  suites)
    command -v debootstrap >/dev/null 2>&1 || need+=(debootstrap)
    ;;
  fuzz)
    command -v clang++ >/dev/null 2>&1 || need+=(clang)
    clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null | grep -q / ||
      need+=(libclang-rt-14-dev)
    ;;
  memcheck)
    command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
    ;;
  esac
done

[ ${#need[@]} -eq 0 ] && exit 0

install="apt-get install -y --no-install-recommends ${need[*]}"
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing: ${need[*]}"
  for arch in "${foreign[@]}"; do
    dpkg --add-architecture "$arch"
  done
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $install -o DPkg::Lock::Timeout=600
else
  echo "Missing: ${need[*]}. Install them with:" >&2
  for arch in "${foreign[@]}"; do
    echo "  sudo dpkg --add-architecture $arch" >&2
  done
  echo "  sudo apt-get update && sudo $install" >&2
  exit 1
fi
