#!/usr/bin/env bash
# Usage: check_exports.sh MODULE...
# A module must define exactly mexFunction and mexVersion in its dynamic symbol table,
# both under the symbol version MEX (which itself shows as the absolute symbol MEX).
set -u
status=0
for module in "$@"; do
  defined=$(readelf --dyn-syms -W "$module" | awk 'NR > 3 && $7 != "UND" && $8 != "" { print $8 }' | sort | tr '\n' ' ')
  expected="MEX mexFunction@@MEX mexVersion@@MEX "
  if [ "$defined" != "$expected" ]; then
    echo "FAIL $module exports: $defined"
    status=1
  else
    echo "ok   $module exports: $defined"
  fi
done
exit $status
