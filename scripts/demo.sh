#!/usr/bin/env bash
# The main job: builds the toolbox, then learns a sparse basis of natural image patches
# in Octave and writes the picture of it to build/demo/sparse_basis.png.
# Usage: demo.sh [IMAGE_FOLDER [ROUNDS]]   (default: the photographs of python3-skimage)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" demo
bash "$root/scripts/build.sh"
mkdir -p "$root/build/demo"
images=${1:-}
rounds=${2:-4000}
octave-cli --no-gui --no-history --norc --eval \
  "addpath('$root/build/toolbox'); addpath('$root/demo'); sparse_coding_demo('$images', '$root/build/demo/sparse_basis.png', $rounds);"
