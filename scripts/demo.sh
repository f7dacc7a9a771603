#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The main job: builds the toolbox, then learns a sparse basis of natural image patches
# in Octave and writes the picture of it to build/demo/sparse_basis.png.
# Usage: demo.sh [IMAGE_FOLDER [ROUNDS]]   (default: the photographs of python3-skimage)
set -euo pipefail
usage() {
  echo "demo.sh: $1" >&2
  echo "usage: demo.sh [IMAGE_FOLDER [ROUNDS]]   (ROUNDS a positive whole number, default 4000)" >&2
  exit 2
}
[ $# -le 2 ] || usage "at most two arguments, not $#"
images=${1:-}
rounds=${2:-4000}
if [ -n "$images" ]; then
  [ -d "$images" ] || usage "IMAGE_FOLDER '$images' is not a folder"
  [ -r "$images" ] && [ -x "$images" ] || usage "IMAGE_FOLDER '$images' cannot be read"
  images=$(cd "$images" && pwd)
  shopt -s nullglob
  found=("$images"/*.{png,jpg,jpeg,tif,tiff,bmp})
  [ ${#found[@]} -gt 0 ] ||
    usage "IMAGE_FOLDER '$images' holds no png, jpg, jpeg, tif, tiff or bmp file"
fi
[[ $rounds =~ ^[0-9]{1,9}$ ]] && [ "$((10#$rounds))" -gt 0 ] ||
  usage "ROUNDS must be a positive whole number, not '$rounds'"
rounds=$((10#$rounds))
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" demo
bash "$root/scripts/build.sh"
mkdir -p "$root/build/demo"
octave-cli --no-gui --no-history --norc --eval \
  "addpath('$root/build/toolbox'); addpath('$root/demo'); sparse_coding_demo('${images//\'/\'\'}', '$root/build/demo/sparse_basis.png', $rounds);"
