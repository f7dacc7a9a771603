#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Usage: [MKOCTFILE=mkoctfile] check_exports.sh MODULE...
# A module must define exactly mexFunction and mexVersion in its dynamic symbol table,
# under the symbol version MEX (which itself shows as the absolute symbol MEX), and the
# host markers that Octave's own mkoctfile --mex puts into a module, nothing else. With
# MKOCTFILE set, a probe module built by it says which markers (Octave 10 and later:
# __octave_mex_soversion__) with which values; without it, a module has none.
set -u
status=0

defined_symbols() {
  # Local symbols are not exports (the aarch64 linker lists section symbols such as .init).
  readelf --dyn-syms -W "$1" | awk 'NR > 3 && $5 != "LOCAL" && $7 != "UND" && $8 != "" { print $8 }' | sort
}
# The int a defined data symbol holds (little-endian), read from its section.
marker_value() {
  local file=$1 symbol=$2 address bytes
  address=$(readelf --dyn-syms -W "$file" | awk -v s="$symbol" '$7 != "UND" { sub(/@.*/, "", $8) } $8 == s { print $2 }')
  [ -n "$address" ] || return 1
  bytes=$(objdump -s --start-address=0x"$address" --stop-address=$((0x$address + 4)) "$file" |
          awk '/^ [0-9a-f]+ / { print $2; exit }')
  echo $((0x${bytes:6:2}${bytes:4:2}${bytes:2:2}${bytes:0:2}))
}

markers=""
if [ -n "${MKOCTFILE:-}" ]; then
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' EXIT
  printf '#include "mex.h"\nvoid mexFunction (int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {}\n' > "$probe/probe.c"
  (cd "$probe" && "$MKOCTFILE" --mex probe.c -o probe.mex) || { echo "FAIL $MKOCTFILE --mex cannot build a probe"; exit 1; }
  markers=$(defined_symbols "$probe/probe.mex" | sed 's/@.*//' |
            grep -E '^__(octave_mex_soversion|mx_has_interleaved_complex)__$')
fi

for module in "$@"; do
  expected="MEX mexFunction@@MEX mexVersion@@MEX"
  for marker in $markers; do
    expected="$expected $marker@@MEX"
  done
  expected=$(echo "$expected" | tr ' ' '\n' | sort | tr '\n' ' ')
  defined=$(defined_symbols "$module" | tr '\n' ' ')
  if [ "$defined" != "$expected" ]; then
    echo "FAIL $module exports: $defined (expected $expected)"
    status=1
    continue
  fi
  values=""
  for marker in $markers; do
    want=$(marker_value "$probe/probe.mex" "$marker")
    have=$(marker_value "$module" "$marker")
    if [ "$have" != "$want" ]; then
      echo "FAIL $module: $marker is $have, mkoctfile gives $want"
      status=1
    fi
    values="$values $marker=$have"
  done
  echo "ok   $module exports: $defined$values"
done
exit $status
