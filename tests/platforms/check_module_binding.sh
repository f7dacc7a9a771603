#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Usage: check_module_binding.sh elf|pe64|pe32 MODULE...
# How each module file meets its host. elf: every host call is bound at symbol version
# v7.0 of libmx or libmex (the exports are check_exports.sh's). pe64, pe32: the export
# table names mexFunction, undecorated, and at most the host marker
# __octave_mex_soversion__; array calls are imported from libmx.dll
# and error calls from libmex.dll, on 64-bit Windows the two calls with 32-bit indices
# by their _700 names; no other DLL is needed but the system's (and on 32-bit Windows
# the compiler's shared unwinder).
set -u
kind=$1
shift
objdump=${OBJDUMP:-objdump}
status=0
fail() { echo "FAIL $1"; status=1; }
for module in "$@"; do
  case $kind in
  elf)
    unbound=$(readelf --dyn-syms -W "$module" | awk '$7 == "UND" && $8 ~ /^me?x[A-Z]/ && $8 !~ /@v7\.0$/ { print $8 }' | tr '\n' ' ')
    bound=$(readelf --dyn-syms -W "$module" | awk '$7 == "UND" && $8 ~ /^me?x[A-Z].*@v7\.0$/' | wc -l)
    needed=$(readelf -d "$module" | grep -o 'Shared library: \[libme\?x\.so\]' | sort | tr '\n' ' ')
    [ -n "$unbound" ] && fail "$module host calls not bound at v7.0: $unbound"
    [ "$bound" -gt 0 ] || fail "$module binds no host call"
    [ "$needed" = "Shared library: [libmex.so] Shared library: [libmx.so] " ] || fail "$module needs: $needed"
    [ $status -eq 0 ] && echo "ok   $module: $bound host calls bound at v7.0 of libmx.so, libmex.so"
    ;;
  pe64|pe32)
    dump=$("$objdump" -p "$module")
    exports=$(echo "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && NF == 0 { table = 0 } table { print $NF }' | tr '\n' ' ')
    # Beside the entry, only the marker an Octave of version 10 or later looks for.
    case "$exports" in
    "mexFunction " | "__octave_mex_soversion__ mexFunction ") ;;
    *) fail "$module exports: $exports" ;;
    esac
    # "DLL Name: X" opens the list of names imported from X.
    imports=$(echo "$dump" | awk '/DLL Name:/ { dll = $3; next } /^There is|Export Tables/ { dll = "" }
                                   dll && $NF ~ /^me?x[A-Z]/ { print dll ":" $NF }' | sort)
    misplaced=$(echo "$imports" | grep -v -E '^libmx\.dll:mx[A-Z]|^libmex\.dll:mex[A-Z]' | tr '\n' ' ')
    [ -n "$imports" ] || fail "$module imports no host call"
    [ -n "$misplaced" ] && fail "$module imports from the wrong library: $misplaced"
    # Beside the host and the system, only the shared unwinder of 32-bit Windows.
    allowed='libmx.dll libmex.dll KERNEL32.dll msvcrt.dll'
    if [ "$kind" = pe64 ]; then
      wide=$(echo "$imports" | grep -E ':(mxCreateNumericMatrix|mxGetCell)$' | tr '\n' ' ')
      [ -n "$wide" ] && fail "$module binds the wide-index forms: $wide"
    else
      allowed="$allowed libgcc_s_dw2-1.dll libwinpthread-1.dll"
    fi
    for dll in $(echo "$dump" | awk '/DLL Name:/ { print $3 }'); do
      case " $allowed " in
      *" $dll "*) ;;
      *) fail "$module needs $dll" ;;
      esac
    done
    [ $status -eq 0 ] && echo "ok   $module exports: $exports imports: $(echo "$imports" | tr '\n' ' ')"
    ;;
  *)
    echo "unknown kind $kind"
    exit 2
    ;;
  esac
done
exit $status
