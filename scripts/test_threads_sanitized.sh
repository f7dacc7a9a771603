#!/usr/bin/env bash
# Builds the C++ tests whose calls run on worker threads with ThreadSanitizer into
# build-tsan/ and runs them at several thread counts; any report fails the run. Only
# these tests are built, so that it stays short on a small CI machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
bash "$root/scripts/setup.sh"
tests=(test_parallel test_coefsolve_entry test_bulkpivot_entry
       test_axisgrove_leafmap test_skewgrove_leafmap)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLBOX_SANITIZE_THREAD=ON
cmake --build "$build" -j "$(nproc)" --target "${tests[@]}"

# Tests ask for impossible allocations on purpose; they must fail, not abort.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1"
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
# On two cores the default would not start a second worker in most calls.
for threads in 2 3 8; do
  echo "== TOOLBOX_THREADS=$threads"
  TOOLBOX_THREADS=$threads ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "$pattern"
done
