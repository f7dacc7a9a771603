#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The time from Ctrl-C (a real SIGINT to an interactive octave-cli) to the next prompt, in
# forest lookups whose paths are long: 100 chains of 5,001 nodes over 100,000 samples of 2
# features (module_call.m's axisgrove_leafmap_chains, 10^7 sample-trees of about 830
# splits each), at 1 and 2 threads and at every CPU, on a quiet machine and with a busy
# loop on every CPU the session may use. Each line is one interrupt; ROUNDS (default 3)
# interrupts a setting, each at another delay after the call's start.
#
#   interrupt_latency.sh OCTAVE_CLI TOOLBOX_DIR [ROUNDS]
#
# Pin it to the cores to measure on: taskset -c 8-14 bash bench/forest/interrupt_latency.sh ...
# SAMPLES=N changes the sample count (the call then runs N / 100,000 as long).
set -uo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "interrupt_latency.sh: takes 2 or 3 arguments, not $#" >&2
  echo "usage: interrupt_latency.sh OCTAVE_CLI TOOLBOX_DIR [ROUNDS]" >&2
  exit 2
fi
octave_cli=$1
toolbox=$2
rounds=${3:-3}
case $rounds in
  '' | *[!0-9]* | 0)
    echo "interrupt_latency.sh: ROUNDS must be a positive whole number, not '$rounds'" >&2
    echo "usage: interrupt_latency.sh OCTAVE_CLI TOOLBOX_DIR [ROUNDS]" >&2
    exit 2
    ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
session="$here/../../tests/octave/interrupt_session.sh"
cpus=$(nproc)
work=$((${SAMPLES:-100000} * 100))

load=()
stop_load() {
  local pid
  for pid in "${load[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  load=()
}
trap stop_load EXIT

echo "chains: $work sample-trees; $cpus CPUs; $rounds interrupts a setting"
for machine in quiet loaded; do
  if [ "$machine" = loaded ]; then
    for ((i = 0; i < cpus; i++)); do
      (while :; do :; done) &
      load+=($!)
    done
  fi
  for threads in 1 2 "$cpus"; do
    for ((r = 1; r <= rounds; r++)); do
      delay=$(awk -v r="$r" 'BEGIN { printf "%.2f", 0.3 + 0.37 * (r - 1) }')
      line=$(TOOLBOX_THREADS=$threads INTERRUPT_CALLS=axisgrove_leafmap_chains \
        INTERRUPT_WORK="axisgrove_leafmap_chains=$work" INTERRUPT_DELAY=$delay \
        bash "$session" "$octave_cli" "$toolbox" calls | grep 'SIGINT to prompt')
      latency=$(sed -n 's/.*SIGINT to prompt \([0-9.]*\) s.*/\1/p' <<<"$line")
      alone=$(sed -n 's/.*the call alone: \([0-9.]*\) s.*/\1/p' <<<"$line")
      printf '%-6s threads %-3s delay %s s: SIGINT to prompt %s s (the call alone %s s)\n' \
        "$machine" "$threads" "$delay" "${latency:-?}" "${alone:-?}"
    done
  done
  stop_load
done
