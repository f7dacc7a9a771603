#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs an Octave session under valgrind memcheck that calls every module on valid inputs
# and along every error path (tests/reliability/sessions/every_path.m, ROUNDS times over,
# default 3), and fails on any definite or indirect leak or memory error. Octave leaks a
# little of its own at exit: those blocks are taken from a session that calls nothing
# and suppressed. Takes a few minutes; not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "memcheck.sh: $1" >&2
  echo "usage: memcheck.sh [ROUNDS]   (ROUNDS a positive whole number, default 3)" >&2
  exit 2
}
[ $# -le 1 ] || usage "one argument at most, not $#"
rounds=${1:-3}
[[ $rounds =~ ^[0-9]{1,9}$ ]] && [ "$((10#$rounds))" -gt 0 ] ||
  usage "ROUNDS must be a positive whole number, not '$rounds'"
rounds=$((10#$rounds))
bash "$root/scripts/setup.sh" memcheck
bash "$root/scripts/build.sh" >/dev/null
out="$root/build/memcheck"
mkdir -p "$out"
octave=(octave-cli --no-gui --no-history --norc)
memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect
          --errors-for-leak-kinds=definite,indirect --num-callers=30)

echo "Octave's own leaks: a session that calls nothing"
"${memcheck[@]}" --gen-suppressions=all --log-file="$out/baseline.log" "${octave[@]}" --eval '1;'
# The suppression blocks are the lines from "{" to "}" in the log.
awk '/^\{/{keep=1} keep{print} /^\}/{keep=0}' "$out/baseline.log" > "$out/octave.supp"
echo "  $(grep -c '^{' "$out/octave.supp" || true) blocks suppressed"

echo "Every path of every module, $rounds rounds"
status=0
"${memcheck[@]}" --suppressions="$out/octave.supp" --error-exitcode=99 --log-file="$out/session.log" \
  "${octave[@]}" --eval "addpath('$root/build/toolbox'); addpath('$root/tests/reliability/sessions'); every_path($rounds)" \
  2>/dev/null || status=$?
grep -E 'definitely lost|indirectly lost|possibly lost|ERROR SUMMARY' "$out/session.log" | sed 's/^==[0-9]*== /  /'
if [ "$status" -ne 0 ]; then
  echo "memcheck: the session failed (exit $status); see $out/session.log" >&2
  exit 1
fi
echo "memcheck: no leaks or memory errors"
