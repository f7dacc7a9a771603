#!/usr/bin/env bash
# The main job: builds the toolbox and solves a batch of signals in Octave.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
octave-cli --no-gui --no-history --norc --eval \
  "addpath('$root/build/toolbox'); run('$root/demo/solve_batch.m')"
