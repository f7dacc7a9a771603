#!/usr/bin/env bash
# Installs what building and testing the toolbox needs (compiler, CMake, Octave with
# its MEX headers, GoogleTest, Google Benchmark, binutils, and Debian's Python with
# scikit-learn, XGBoost and SciPy for the forest import), when it is missing.
# As root it installs with apt-get; otherwise it prints the command to run.
#
#   setup.sh [demo] [platforms] [suites] [fuzz] [memcheck]
#     demo      also the photographs of python3-skimage that the demo learns from
#     platforms also the cross tools of the other platforms (32-bit Linux, 64- and
#               32-bit Windows with wine to run their tests)
#     suites    also debootstrap, which makes the Debian chroots of the Octave version
#               matrix (scripts/octave-suite.sh)
#     fuzz      also clang and its libFuzzer and sanitizer runtimes (scripts/fuzz.sh)
#     memcheck  also valgrind (scripts/memcheck.sh)
set -euo pipefail
for extra in "$@"; do
  case $extra in
  demo | platforms | suites | fuzz | memcheck) ;;
  *)
    echo "setup.sh: no set of packages named '$extra'" >&2
    echo "usage: setup.sh [demo] [platforms] [suites] [fuzz] [memcheck]" >&2
    exit 2
    ;;
  esac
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
has_module sklearn || need+=(python3-sklearn)
has_module xgboost || need+=(python3-xgboost)
has_module scipy.io || need+=(python3-scipy)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
foreign=()
for extra in "$@"; do
  case $extra in
  demo)
    [ -f /usr/lib/python3/dist-packages/skimage/data/camera.png ] || need+=(python3-skimage)
    ;;
  platforms)
    # The 32-bit row takes the multilib of the g++ it builds with, not g++-multilib: that
    # needs gcc-multilib, which conflicts with Debian's cross compilers (the aarch64 row) and
    # only links /usr/include/asm, a folder cmake/toolchains/linux-i686.cmake names itself.
    # 64-bit ARM programs run under qemu's user-mode emulation (qemu-user).
    gxx=$(g++ -dumpversion 2>/dev/null ||
          apt-cache show --no-all-versions g++ 2>/dev/null | sed -n 's/^Depends:.* g++-\([0-9][0-9]*\) .*/\1/p')
    for package in "g++-${gxx%%.*}-multilib" g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix g++-aarch64-linux-gnu qemu-user googletest wine wine64; do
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
