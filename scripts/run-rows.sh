#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the rows of ROWS_FILE in turn, each to its end, whatever the rows before it gave,
# and prints one line per row as it ends: passed, FAILED or SKIPPED, with its time. The
# run ends with "N passed, N failed, N skipped" and exits 1 when a row failed.
#
#   run-rows.sh ROWS_FILE
#
# A line of ROWS_FILE is: NAME CAP NEEDS COMMAND...
#   NAME     the row's name; its whole output goes to build-logs/NAME.log (or to the
#            folder TOOLBOX_ROW_LOGS names)
#   CAP      seconds after which the row is ended, with every process it started, and
#            reported "FAILED (timed out)"
#   NEEDS    a row named before, which must have passed for this one to run (else
#            "SKIPPED (needs NEEDS)"), or - for none
#   COMMAND  a bash command, run from the repository's root
# A row that exits with 77 is SKIPPED; it says why in a line starting "SKIPPED". Lines
# starting with # and blank lines are left out.
#
# As root each row runs in a PID namespace of its own, so that ending it ends every
# process it started, daemons included (wineserver, Dask workers); otherwise in a process
# group of its own. TOOLBOX_ROW_GRACE (default 10) is the seconds a timed-out row's
# process group has between SIGTERM and SIGKILL outside a namespace.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "run-rows.sh: $1" >&2
  echo "usage: run-rows.sh ROWS_FILE" >&2
  exit 2
}
[ $# -eq 1 ] || usage "takes one ROWS_FILE, not $# arguments"
[ -f "$1" ] || usage "ROWS_FILE '$1' is not a file"
rows_file=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
grace=${TOOLBOX_ROW_GRACE:-10}

names=() caps=() needs=() commands=()
while read -r name cap need command; do
  [ -z "$name" ] || [[ $name == \#* ]] && continue
  [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] || usage "row name '$name' is not a plain word"
  [[ $cap =~ ^[0-9]+$ ]] && [ "$cap" -gt 0 ] || usage "row $name: CAP must be a positive whole number of seconds, not '$cap'"
  [ -n "$command" ] || usage "row $name has no COMMAND"
  names+=("$name") caps+=("$cap") needs+=("$need") commands+=("$command")
done < "$rows_file"
[ ${#names[@]} -gt 0 ] || usage "ROWS_FILE '$1' names no row"

logs=${TOOLBOX_ROW_LOGS:-$root/build-logs}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
cd "$root"

if [ "$(id -u)" -eq 0 ] && unshare --pid --fork --kill-child --mount-proc true 2>/dev/null; then
  isolate=(unshare --pid --fork --kill-child --mount-proc --)
else
  isolate=(setsid)
fi

# What a failed row printed that says why: the output of each failed test (CTest with
# --output-on-failure), then the end of the log.
show_failure() {
  local log=$1
  awk -v failed='([*][*][*](Failed|Timeout|Exception|Not Run)| Failed +[0-9.]+ sec)' '
    $0 ~ failed { if (blocks < 3) { show = 1; lines = 0; blocks++ } }
    / Test +#[0-9]+: / && $0 !~ failed { show = 0 }
    show && lines < 60 { print "    " $0; lines++ }' "$log"
  echo "    ... the end of the log:"
  tail -n 25 "$log" | sed 's/^/    /'
}

declare -A status_of
passed=0 failed=0 skipped=0
for i in "${!names[@]}"; do
  name=${names[$i]} cap=${caps[$i]} need=${needs[$i]}
  log=$logs/$name.log
  rel=${log#"$root/"}
  if [ "$need" != - ] && [ "${status_of[$need]:-}" != passed ]; then
    status_of[$name]=skipped
    skipped=$((skipped + 1))
    printf '%-10s SKIPPED (needs %s)\n' "$name" "$need"
    continue
  fi
  echo "=== $name: ${commands[$i]}" > "$log"
  start=$SECONDS
  # A background job starts with SIGINT and SIGQUIT ignored; a row gets them as a command
  # run from a terminal does.
  "${isolate[@]}" env --default-signal=INT,QUIT bash -c "${commands[$i]}" >> "$log" 2>&1 < /dev/null &
  pid=$!
  timed_out=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((SECONDS - start)) -ge "$cap" ] && [ "$timed_out" -eq 0 ]; then
      timed_out=1
      if [ "${isolate[0]}" = unshare ]; then
        # unshare's child, the namespace's first process, dies with it, and the kernel
        # ends every other process of the namespace.
        kill -KILL "$pid" 2>/dev/null
      else
        kill -TERM -- "-$pid" 2>/dev/null
        for ((t = 0; t < grace * 10; t++)); do
          kill -0 -- "-$pid" 2>/dev/null || break
          sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null
      fi
    fi
    sleep 0.2
  done 2>/dev/null  # not bash's own "Killed" line for the ended row
  wait "$pid" 2>/dev/null
  status=$?
  took=$((SECONDS - start))
  if [ "$timed_out" -eq 1 ]; then
    status_of[$name]=failed
    failed=$((failed + 1))
    printf '%-10s FAILED (timed out) after %d s, its cap; log: %s\n' "$name" "$took" "$rel"
    show_failure "$log"
  elif [ "$status" -eq 0 ]; then
    status_of[$name]=passed
    passed=$((passed + 1))
    printf '%-10s passed in %d s\n' "$name" "$took"
  elif [ "$status" -eq 77 ]; then
    status_of[$name]=skipped
    skipped=$((skipped + 1))
    why=$(grep -m 1 '^SKIPPED' "$log" | sed 's/^SKIPPED:* *//')
    printf '%-10s SKIPPED (%s) after %d s; log: %s\n' "$name" "${why:-exit 77}" "$took" "$rel"
  else
    status_of[$name]=failed
    failed=$((failed + 1))
    printf '%-10s FAILED (exit %d) after %d s; log: %s\n' "$name" "$status" "$took" "$rel"
    show_failure "$log"
  fi
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
