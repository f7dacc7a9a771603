#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every source file of the tree under git names its licence in one line,
# "SPDX-License-Identifier: BSD-3-Clause" (after the help text in the help files).
# Lists the files that do not and fails; outside a git checkout there is nothing to read.
#
#   check_licence_headers.sh SOURCE
set -uo pipefail
src=${1:?usage: check_licence_headers.sh SOURCE}
cd "$src" || exit 1
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: nothing to check"
  exit 0
fi
missing=$(git ls-files -- '*.cpp' '*.h' '*.m' '*.py' '*.sh' '*.cmake' '*.in' 'CMakeLists.txt' '*/CMakeLists.txt' |
          grep -v '^tests/reliability/corpus/' |
          while read -r file; do
            [ -f "$file" ] && ! grep -q 'SPDX-License-Identifier: BSD-3-Clause' "$file" && echo "$file"
          done)
if [ -n "$missing" ]; then
  echo "without an SPDX-License-Identifier line:"
  echo "$missing"
  exit 1
fi
echo "every source file names its licence"
