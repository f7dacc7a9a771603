#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the Octave package build/sparsetoolbox-VERSION.tar.gz (with everything else)
# and prints how to install it.
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "package.sh: takes no arguments, not $#" >&2
  echo "usage: package.sh" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" >/dev/null
tarball=$(ls "$root"/build/sparsetoolbox-*.tar.gz)
echo "$tarball"
echo "Install it in Octave with: pkg install $tarball; then: pkg load sparsetoolbox"
