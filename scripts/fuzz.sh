#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Fuzzes every module entry with libFuzzer for SECONDS each (default 60), all targets at
# once, starting from the seed corpus in tests/reliability/corpus. Builds the targets with
# clang, AddressSanitizer and UBSan into build-fuzz/. Prints the executions per target;
# fails when any target finds a crash, a sanitizer report, a broken promise or a hang
# (an input running longer than 10 s). What a target finds is kept in
# build-fuzz/findings/TARGET/ (replay it with build-fuzz/tests/reliability/fuzz_TARGET FILE).
# The calls run on up to TOOLBOX_THREADS threads (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "fuzz.sh: $1" >&2
  echo "usage: fuzz.sh [SECONDS]   (SECONDS a positive whole number, per target, default 60)" >&2
  exit 2
}
[ $# -le 1 ] || usage "one argument at most, not $#"
seconds=${1:-60}
[[ $seconds =~ ^[0-9]{1,9}$ ]] && [ "$((10#$seconds))" -gt 0 ] ||
  usage "SECONDS must be a positive whole number, not '$seconds'"
seconds=$((10#$seconds))
bash "$root/scripts/setup.sh" fuzz
build="$root/build-fuzz"
# One target per module of the list.
mapfile -t targets < <(awk '/^[^#]/ && NF >= 3 {print $2}' "$root/modules.txt")
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLBOX_FUZZ=ON
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=allocator_may_return_null=1
# The calls split their work over threads as in a user's session, whatever the machine's
# core count; the four targets run at once, so each gets a few.
export TOOLBOX_THREADS=${TOOLBOX_THREADS:-3}
export UBSAN_OPTIONS=print_stacktrace=1
pids=()
for t in "${targets[@]}"; do
  rm -rf "$build/corpus/$t" "$build/findings/$t"
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  # New inputs go to the first folder; the seeds in the repository stay as they are.
  "$build/tests/reliability/fuzz_$t" "$build/corpus/$t" "$root/tests/reliability/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t/" > "$build/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$t.log")
  if [ "$status" -eq 0 ]; then
    printf '%-22s %10s executions in %s s, nothing found\n' "$t" "${runs:-?}" "$seconds"
  else
    failed=1
    printf '%-22s FAILED (exit %s): %s\n' "$t" "$status" "$(ls "$build/findings/$t")"
    grep -E 'ERROR|runtime error|SUMMARY|^[A-Za-z_]+: ' "$build/fuzz_$t.log" | head -5
  fi
done
exit "$failed"
