#!/usr/bin/env bash
# Usage: check_no_fma.sh FILE...
# Every rounding of the toolbox is its own: no fused multiply-add may appear in the
# machine code of a module, whatever the compiler's defaults or the host's flags.
set -u
status=0
for file in "$@"; do
  count=$("${OBJDUMP:-objdump}" -d --no-show-raw-insn "$file" | grep -c -E '\bv?f(n)?m(add|sub)[0-9]{3}')
  if [ "$count" != "0" ]; then
    echo "FAIL $file: $count fused multiply-add instructions"
    status=1
  else
    echo "ok   $file: no fused multiply-add"
  fi
done
exit $status
