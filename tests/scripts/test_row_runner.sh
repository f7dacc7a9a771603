#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The row runner on stand-in rows: a row that fails, one that hangs past its cap with a
# daemon of its own, one whose prerequisite failed and one that is skipped; the rows after
# them still run, the hung row is ended with every process it started, and the summary
# and the exit status count them.
#
#   test_row_runner.sh SOURCE
set -uo pipefail
src=${1:?usage: test_row_runner.sh SOURCE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
held=$work/held
# Only a root runner has a namespace per row, which reaches a process that left the row's
# process group; elsewhere the hung row starts no daemon.
daemon="setsid flock $held sleep 600 & while flock -n $held true; do sleep 0.05; done;"
[ "$(id -u)" -eq 0 ] || daemon=""
cat > "$work/rows.txt" <<ROWS
# name  cap  needs   command
first   60   -       echo first ran
broken  60   -       echo 'the reason it broke'; exit 3
hangs   2    -       $daemon sleep 600
after   60   broken  echo after ran
nothing 60   -       echo 'SKIPPED: the archive has no such package'; exit 77
last    60   first   echo last ran
ROWS
status=0
TOOLBOX_ROW_LOGS=$work/logs TOOLBOX_ROW_GRACE=1 bash "$src/scripts/run-rows.sh" "$work/rows.txt" \
  > "$work/out" 2>&1 || status=$?
cat "$work/out"

failures=0
expect() {  # expect PATTERN WHAT: a line of the output matches PATTERN
  grep -qE "$1" "$work/out" || { echo "FAIL: $2"; failures=$((failures + 1)); }
}
expect '^first +passed in [0-9]+ s$' "first: passed"
expect '^broken +FAILED \(exit 3\) after [0-9]+ s; log: .*/logs/broken\.log$' "broken: failed with its log's path"
expect '^    the reason it broke$' "broken: its output in the console"
expect '^hangs +FAILED \(timed out\) after [0-9]+ s, its cap' "hangs: timed out"
expect '^after +SKIPPED \(needs broken\)$' "after: skipped for its prerequisite"
expect '^nothing +SKIPPED \(the archive has no such package\)' "nothing: skipped with its reason"
expect '^last +passed in [0-9]+ s$' "last: ran after the failures"
expect '^2 passed, 2 failed, 2 skipped$' "the summary"
[ "$(tail -n 1 "$work/out")" = "2 passed, 2 failed, 2 skipped" ] || { echo "FAIL: the summary is not the last line"; failures=$((failures + 1)); }
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, not 1"; failures=$((failures + 1)); }
grep -q 'after ran' "$work/logs"/*.log && { echo "FAIL: a row ran whose prerequisite failed"; failures=$((failures + 1)); }
# The daemon of the hung row holds the lock while it lives.
if [ -z "$daemon" ]; then
  echo "not checked: whether the hung row's daemon was ended (not root)"
elif flock -n "$held" true; then
  echo "ok: the hung row's daemon was ended with it"
else
  echo "FAIL: the hung row's daemon outlived it"
  failures=$((failures + 1))
fi
echo "$((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
exit $((failures > 0))
