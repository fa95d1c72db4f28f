#!/bin/sh
# Checks the functions that a program takes from shared libraries (its undefined
# dynamic symbols, version suffixes dropped): each NEED must be among them and no
# REFUSE. The armhf build uses it to show that 64-bit time and file offsets reached
# the compiler: glibc then sends ioctl to __ioctl_time64 and open to open64.
#
# usage: check_imports.sh FILE NEED... -- REFUSE...   exit status 0 when all hold
set -u
[ $# -ge 2 ] || { echo "usage: check_imports.sh FILE NEED... -- REFUSE..." >&2; exit 2; }
file=$1
shift
imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }') ||
  { echo "FAIL: readelf cannot read $file" >&2; exit 1; }

failures=0
refusing=no
for symbol in "$@"; do
  if [ "$symbol" = "--" ]; then refusing=yes; continue; fi
  if printf '%s\n' "$imports" | grep -qxF "$symbol"; then
    [ $refusing = yes ] && { echo "FAIL: $file imports $symbol" >&2; failures=$((failures + 1)); }
  else
    [ $refusing = no ] && { echo "FAIL: $file does not import $symbol" >&2; failures=$((failures + 1)); }
  fi
done
[ "$failures" -eq 0 ] && echo "$file: imports as expected"
[ "$failures" -eq 0 ]
