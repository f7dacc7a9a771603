#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the C++ tests whose calls run on worker threads with ThreadSanitizer into
# build-tsan/ and runs them at several thread counts; any report fails the run. Only
# these tests are built, so that it stays short on a small CI machine. TOOLBOX_JOBS caps
# the parallel jobs (default: all cores).
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "test_threads_sanitized.sh: takes no arguments, not $#" >&2
  echo "usage: test_threads_sanitized.sh" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
jobs=${TOOLBOX_JOBS:-$(nproc)}
bash "$root/scripts/setup.sh"
# The tests whose calls run on worker threads (the runner, the embedded host taking calls
# on several threads at once, the module entries through the
# embedded host, the cores' own threaded tests) and the fuzz corpus replays; those that
# this tree does not define are left out.
mapfile -t modules < <(awk '/^[^#]/ && NF >= 3 {print $2}' "$root/modules.txt")
wanted=(test_parallel test_embedded_host test_coefsolve_entry test_coefsolve_threads test_coefsolve_minimizer
        test_coefsolve_energy test_greedy_descent test_bulkpivot_entry test_forest_lookup
        test_axisgrove_leafmap test_skewgrove_leafmap test_grove_similarity test_grove_proximity
        test_grove_neighbors "${modules[@]/#/fuzz_}")
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLBOX_SANITIZE_THREAD=ON
defined=$(cmake --build "$build" --target help)
tests=()
for t in "${wanted[@]}"; do
  grep -qE "^\.\.\. $t( |\$)" <<<"$defined" && tests+=("$t")
done
cmake --build "$build" -j "$jobs" --target "${tests[@]}"

# Tests ask for impossible allocations on purpose; they must fail, not abort.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1"
# A test is named after its program; the replays of the fuzz corpus after their module.
pattern="^($(IFS='|'; echo "${tests[*]}" | sed 's/fuzz_/fuzz_corpus_/g'))\$"
# On two cores the default would not start a second worker in most calls.
for threads in 2 3 8; do
  echo "== TOOLBOX_THREADS=$threads"
  TOOLBOX_THREADS=$threads ctest --test-dir "$build" --output-on-failure -j "$jobs" -R "$pattern"
done
