#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Soak run: one Octave session calls each module CALLS times (default 100000), mixing
# valid calls and every error path, and prints its resident memory before and after
# each module's run; fails when a call ends unexpectedly or the memory grows by more
# than 4 MiB. Takes several minutes; not part of CI. The modules' reports on standard
# error (the fatal paths write one per call) are dropped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "soak.sh: $1" >&2
  echo "usage: soak.sh [CALLS]   (CALLS a positive whole number, per module, default 100000)" >&2
  exit 2
}
[ $# -le 1 ] || usage "one argument at most, not $#"
calls=${1:-100000}
[[ $calls =~ ^[0-9]{1,9}$ ]] && [ "$((10#$calls))" -gt 0 ] ||
  usage "CALLS must be a positive whole number, not '$calls'"
calls=$((10#$calls))
bash "$root/scripts/build.sh" >/dev/null
octave-cli --no-gui --no-history --norc --eval \
  "addpath('$root/build/toolbox'); addpath('$root/tests/reliability/sessions'); soak($calls)" 2>/dev/null
