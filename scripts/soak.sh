#!/usr/bin/env bash
# Soak run: one Octave session calls each module CALLS times (default 100000), mixing
# valid calls and every error path, and prints its resident memory before and after
# each module's run; fails when a call ends unexpectedly or the memory grows by more
# than 4 MiB. Takes several minutes; not part of CI. The modules' reports on standard
# error (the fatal paths write one per call) are dropped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
calls=${1:-100000}
bash "$root/scripts/build.sh" >/dev/null
octave-cli --no-gui --no-history --norc --eval \
  "addpath('$root/build/toolbox'); addpath('$root/tests/reliability/sessions'); soak($calls)" 2>/dev/null
