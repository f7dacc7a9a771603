#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Usage: [OBJDUMP=objdump] check_no_fma.sh FILE...
# Every rounding of the toolbox is its own: no fused multiply-add may appear in the
# machine code of a module, whatever the compiler's defaults or the host's flags.
# OBJDUMP must read the files' processor (a cross build gives its own): a file it cannot
# disassemble fails, as one with fused instructions does.
#
# x86: the FMA3 and FMA4 forms (vfmadd231pd, vfnmsubss, vfmaddsubpd, vfmaddpd, ...) and
# the complex half-precision ones (vfmaddcph, vfcmaddcsh).
# aarch64: the scalar fmadd, fmsub, fnmadd, fnmsub; fmla and fmls, vector and by element;
# the widening fmlal, fmlsl (and their 2, b and t forms), the SVE fmad, fmsb, fnmad, fnmsb,
# fnmla, fnmls, the brain-float bfmla, bfmls, bfmlalb, bfmlalt, the outer products fmopa,
# fmops; and the step instructions frecps and frsqrts, which round a*b and 2 - a*b once.
set -u
x86='v4?f(c?n?m(add|sub)(sub|add)?(132|213|231)?[ps][sdh]|c?maddc[ps]h)'
arm='fn?m(add|sub)|fn?mad|fn?msb|fn?ml[as]|fml[as]l[2bt]?|bfml[as]|bfmlal[bt]?|fmop[as]|frecps|frsqrts'
fused="^($x86|$arm)\$"
status=0
for file in "$@"; do
  if ! code=$("${OBJDUMP:-objdump}" -d --no-show-raw-insn "$file" 2>&1) ||
     [[ $code == *"can't disassemble"* ]]; then
    echo "FAIL $file: ${OBJDUMP:-objdump} cannot disassemble it: $(echo "$code" | grep -m1 'objdump: ')"
    status=1
    continue
  fi
  # An instruction line is "address:<TAB>mnemonic[<TAB or spaces>operands]", after any
  # {prefix}; symbol names in operands never count.
  found=$(echo "$code" | awk -F'\t' -v fused="$fused" '
    $1 ~ /^ *[0-9a-f]+:$/ && NF >= 2 {
      text = $2; sub(/^(\{[a-z0-9]+\} )+/, "", text); split(text, words, " ")
      if (words[1] ~ fused) { count++; names[words[1]] = 1 }
    }
    END {
      list = ""; for (n in names) list = list " " n
      print count + 0 list
    }')
  count=${found%% *}
  if [ "$count" != "0" ]; then
    mnemonics=$(echo "${found#* }" | tr ' ' '\n' | sort | tr '\n' ' ')
    echo "FAIL $file: $count fused multiply-add instructions: ${mnemonics% }"
    status=1
  else
    echo "ok   $file: no fused multiply-add"
  fi
done
exit $status
