#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Ctrl-C as a user meets it: an interactive octave-cli reads its commands from a FIFO, as
# from a terminal.
#   calls: for each module, and for axisgrove_leafmap on a forest of long chains (see
#          module_call.m), it starts a long call, sends the octave process a real SIGINT,
#          then a command that writes a marker file, and prints the time from the signal
#          to the marker. The call must have been stopped long before its end, and a
#          call then gives the same bits as before the interrupt.
#   loop:  a loop of long coefsolve calls that catches every error must stop at the
#          first Ctrl-C.
#
#   interrupt_session.sh OCTAVE_CLI TOOLBOX_DIR calls|loop [SECONDS]
#
# SECONDS (default 1) is how long the reference call of each module runs at the
# session's thread count (TOOLBOX_THREADS); the interrupted call does INTERRUPT_SCALE
# (default 10) times its work, so it would run about ten times as long, and the prompt
# must come back before half that time: a margin of some fifty times the latency seen on
# a loaded two-core machine, so that a slow machine does not fail the test, while a module
# that does not stop at all does. INTERRUPT_WORK="coefsolve=300000 axisgrove_leafmap=1e7"
# gives the reference sizes instead (module_call.m says what the numbers count),
# INTERRUPT_DELAY the seconds from a call's start to the signal (default 0.3), and
# INTERRUPT_CALLS="coefsolve axisgrove_leafmap_chains" the calls of mode calls. Exits 1 on
# a failure.
set -uo pipefail
octave_cli=$1
toolbox=$(cd "$2" && pwd)
mode=$3
seconds=${4:-1}
delay=${INTERRUPT_DELAY:-0.3}
scale=${INTERRUPT_SCALE:-10}
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t modules < <(awk '/^[^#]/ && NF >= 3 {print $2}' "$here/../../modules.txt")

work=$(mktemp -d)
session=""
cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$session" ] && kill -0 "$session" 2>/dev/null; then
    kill -KILL "$session" 2>/dev/null
  fi
  [ -n "${INTERRUPT_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/commands"
"$octave_cli" --interactive --no-gui --no-history --norc <"$work/commands" \
  >"$work/stdout" 2>"$work/stderr" &
session=$!
exec 3>"$work/commands"

send() { printf '%s\n' "$1" >&3; }
# Waits up to $2 seconds for marker file $1.
wait_for() {
  local until=$((${EPOCHREALTIME/./} + ${2%.*} * 1000000))
  while [ ! -e "$work/$1" ]; do
    if [ "${EPOCHREALTIME/./}" -gt "$until" ] || ! kill -0 "$session" 2>/dev/null; then
      return 1
    fi
    sleep 0.002
  done
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
elapsed() { printf '%.3f' "$(( ${2/./} - ${1/./} ))e-6"; }
# The Octave commands that write a marker file $1 holding sprintf($2), whole at once.
report() {
  echo "fid = fopen ('$1.part', 'w'); fprintf (fid, $2); fclose (fid); rename ('$1.part', '$1');"
}
work_of() {
  local entry
  for entry in ${INTERRUPT_WORK:-}; do
    [ "${entry%%=*}" = "$1" ] && { echo "${entry#*=}"; return; }
  done
  echo "interrupt_work ('$1', $seconds)"
}

send "addpath ('$toolbox'); addpath ('$here'); cd ('$work');"
send "mark = @(name) fclose (fopen (name, 'w'));"
send "bits = @(a) [class(a), sprintf('%d,', size (a)), char(typecast (a(:), 'uint8'))'];"
send "mark ('ready');"
wait_for ready 60 || { fail "octave-cli did not start"; cat "$work/stderr"; exit 1; }
echo "threads: TOOLBOX_THREADS=${TOOLBOX_THREADS:-all} of $(nproc) CPUs"

# Each module, and a forest of chains, whose paths are thousands of splits long (or the
# calls INTERRUPT_CALLS names).
read -r -a calls <<<"${INTERRUPT_CALLS:-${modules[*]} axisgrove_leafmap_chains}"
[ "$mode" = calls ] || calls=()
for m in "${calls[@]}"; do
  # The reference: a call uninterrupted, and how long it takes; the call to interrupt
  # does $scale times its work.
  send "work = $(work_of "$m"); f = module_call ('$m', work); long = module_call ('$m', $scale * work); tic; ref = f (); t_ref = toc; $(report "$m.ref" "'%.3f %d', t_ref, numel (ref)")"
  if ! wait_for "$m.ref" 120; then
    fail "$m: the reference call did not end"
    break
  fi
  read -r t_ref size <"$work/$m.ref"
  send "mark ('$m.start'); out = long (); mark ('$m.finished');"
  wait_for "$m.start" 10 || { fail "$m: the call did not start"; break; }
  sleep "$delay"
  sent=$EPOCHREALTIME
  kill -INT "$session"
  send "mark ('$m.prompt');"
  if ! wait_for "$m.prompt" 60; then
    fail "$m: no prompt within 60 s of SIGINT"
    break
  fi
  back=$EPOCHREALTIME
  latency=$(elapsed "$sent" "$back")
  # Octave drops the rest of the command line after an interrupt even when the call ran
  # to its end, so the proof is the time: the prompt must come back long before the call
  # would have ended.
  [ -e "$work/$m.finished" ] && fail "$m: the call ran to its end and on"
  awk -v l="$latency" -v t="$t_ref" -v s="$scale" -v d="$delay" 'BEGIN { exit !(l < (s * t - d) / 2) }' ||
    fail "$m: the prompt came back $latency s after SIGINT, as late as the call's own end (about $scale × $t_ref s)"

  send "same = strcmp (bits (f ()), bits (ref)); $(report "$m.after" "'%d', same")"
  if ! wait_for "$m.after" 120; then
    fail "$m: the call after the interrupt did not end"
    break
  fi
  read -r same <"$work/$m.after"
  [ "$same" = 1 ] || fail "$m: the call after the interrupt gave other bits"
  printf '%-20s SIGINT to prompt %s s (a call of 1/%s of its work alone: %s s, %s output values); same bits after: %s\n' \
    "$m" "$latency" "$scale" "$t_ref" "$size" "$([ "$same" = 1 ] && echo yes || echo NO)"
done

# A loop that catches every error must stop too: the module leaves the interrupt pending.
if [ "$mode" = loop ]; then
  send "f = module_call ('coefsolve', $scale * $(work_of coefsolve)); calls = 0; mark ('loop.start'); for i = 1:100, calls = i; try, out = f (); catch, end, end; mark ('loop.finished');"
  wait_for loop.start 300 || fail "loop: did not start"
  sleep "$delay"
  kill -INT "$session"
  send "$(report loop.calls "'%d', calls")"
  if wait_for loop.calls 60; then
    calls=$(cat "$work/loop.calls")
    [ -e "$work/loop.finished" ] && fail "loop: ran to its end"
    [ "$calls" = 1 ] || fail "loop: went on to call $calls after the interrupt"
    echo "loop of 100 calls in try/catch: stopped in call $calls"
  else
    fail "loop: no prompt within 60 s of SIGINT"
  fi
fi

# A session still busy with a call that was not stopped is ended here.
send "exit"
for ((i = 0; i < 300; i++)); do
  kill -0 "$session" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$session" 2>/dev/null && kill -KILL "$session"
wait "$session"
status=$?
session=""
[ "$status" -eq 0 ] || fail "octave-cli exited with $status"
if [ "$failures" -ne 0 ]; then
  echo "--- octave-cli stderr:"
  cat "$work/stderr"
fi
echo "--- what the session printed on stderr for the interrupts:"
grep -v '^$' "$work/stderr" | sort | uniq -c
echo "$((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
exit $((failures > 0))
