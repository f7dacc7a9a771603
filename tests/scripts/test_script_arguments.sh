#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every script under scripts/ that is given a wrong argument prints what is wrong and its
# usage line on standard error and exits with status 2, before it installs, builds or runs
# anything: the tools it would call are stand-ins here that fail the test when called.
#
#   test_script_arguments.sh SOURCE
set -uo pipefail
src=${1:?usage: test_script_arguments.sh SOURCE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/images" "$work/empty"
touch "$work/images/a.png"
for tool in apt-get dpkg dpkg-query cmake ctest make g++ clang clang++ octave-cli mkoctfile \
            objdump debootstrap chroot unshare flock mount valgrind; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 97\n' "$tool" "$work" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"
# should a check be missing, the chroot script makes its lock files here
export TOOLBOX_SUITES_DIR="$work/suites"

failed=0
# check SCRIPT "WHAT IS WRONG" ARGUMENT...
check() {
  local script=$1 reason=$2
  shift 2
  rm -f "$work/called"
  local status=0
  bash "$src/scripts/$script" "$@" > "$work/out" 2> "$work/err" || status=$?
  local first last problem=""
  first=$(head -n 1 "$work/err")
  last=$(tail -n 1 "$work/err")
  [ "$status" -eq 2 ] || problem="exit status $status, not 2"
  [ "$first" = "$script: $reason" ] || problem="${problem:+$problem; }first line '$first'"
  [[ $last == "usage: $script"* ]] || problem="${problem:+$problem; }last line '$last'"
  [ "$(wc -l < "$work/err")" -le 2 ] || problem="${problem:+$problem; }more than two lines"
  [ ! -s "$work/out" ] || problem="${problem:+$problem; }output on stdout"
  [ ! -e "$work/called" ] || problem="${problem:+$problem; }called $(tr '\n' ';' < "$work/called")"
  if [ -n "$problem" ]; then
    printf 'FAILED %s %s: %s\n' "$script" "$*" "$problem"
    failed=$((failed + 1))
  else
    printf 'ok     %-26s %s\n' "$script $*" "$reason"
  fi
}

check demo.sh "at most two arguments, not 3" "$work/images" 10 extra
check demo.sh "IMAGE_FOLDER '$work/none' is not a folder" "$work/none"
check demo.sh "IMAGE_FOLDER '$work/empty' holds no png, jpg, jpeg, tif, tiff or bmp file" \
  "$work/empty"
check demo.sh "ROUNDS must be a positive whole number, not '0'" "$work/images" 0
check demo.sh "ROUNDS must be a positive whole number, not '2.5'" "$work/images" 2.5
check demo.sh "ROUNDS must be a positive whole number, not '-4'" "" -4
check demo.sh "ROUNDS must be a positive whole number, not '1e3'" "" 1e3
check fuzz.sh "SECONDS must be a positive whole number, not 'ten'" ten
check fuzz.sh "one argument at most, not 2" 10 20
check memcheck.sh "ROUNDS must be a positive whole number, not '0'" 0
check soak.sh "CALLS must be a positive whole number, not '99999999999999999999'" \
  99999999999999999999
check octave-suite.sh "no SUITE and no COMMAND"
check octave-suite.sh "SUITE is the name of a Debian suite, not '../etc'" ../etc true
check octave-suite.sh "no COMMAND to run in trixie" trixie
check test-octave.sh "no row for Octave '8'" 9 8
check test-octave.sh "--here takes a SOURCE folder and a BUILD folder" --here "$src"
check test-python.sh "no row '11'" 12 11
check test-python.sh "--here takes a SOURCE folder and a WORK folder" --here "$src"
check setup.sh "no set of packages named 'demos'" demo demos
check test-platform.sh "no platform row named 'win16'" linux32 win16
check run-rows.sh "takes one ROWS_FILE, not 0 arguments"
check run-rows.sh "ROWS_FILE '$work/none' is not a file" "$work/none"
for script in build.sh package.sh test.sh test_sanitized.sh test_threads_sanitized.sh; do
  check "$script" "takes no arguments, not 1" --help
done

echo "$failed failed"
[ "$failed" -eq 0 ]
