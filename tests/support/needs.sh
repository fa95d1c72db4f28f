#!/bin/sh
# Runs a test's COMMAND when the optional Debian packages it needs are there. When one
# is missing it prints which, and why, and exits 77, which ctest reports as skipped
# (the tests set SKIP_RETURN_CODE 77). With MEASURE_NO_SKIP=1 in the environment, as
# scripts/test.sh and CI run, a missing package fails the test instead.
#
# Python modules are looked for by importing them with /usr/bin/python3 under the
# test's own environment, so that a PYTHONPATH which shadows a module counts as
# missing it too.
#
# usage: needs.sh PACKAGE... -- COMMAND [ARGS...]
#   PACKAGE: python3-numpy python3-matplotlib python3-spidev python3-scipy python3-pandas
#            file valgrind man-db spi-tools xxd ngspice
set -u
usage() { echo "usage: needs.sh PACKAGE... -- COMMAND [ARGS...]" >&2; exit 2; }

missing=""
names=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  package=$1
  shift
  case $package in
    python3-numpy) module=numpy ;;
    python3-matplotlib) module=matplotlib ;;
    python3-spidev) module=spidev ;;
    python3-scipy) module=scipy ;;
    python3-pandas) module=pandas ;;
    file|valgrind|xxd|ngspice) module=""; program=$package ;;
    man-db) module=""; program=man ;;
    spi-tools) module=""; program=spi-config ;;
    *) echo "needs.sh: no check known for package '$package'" >&2; exit 2 ;;
  esac
  if [ -n "$module" ]; then
    if ! why=$(/usr/bin/python3 -c "import $module" 2>&1); then
      why=$(printf '%s\n' "$why" | tail -n 1)
      missing="$missing  $package: /usr/bin/python3 cannot import $module ($why)
"
      names="$names $package"
    fi
  elif ! command -v "$program" >/dev/null 2>&1; then
    missing="$missing  $package: no program '$program' on PATH
"
    names="$names $package"
  fi
done
[ $# -ge 2 ] || usage
shift

if [ -n "$missing" ]; then
  if [ "${MEASURE_NO_SKIP:-0}" = 1 ]; then
    printf 'FAIL: MEASURE_NO_SKIP=1, and this test needs%s\n%s' "$names" "$missing" >&2
    exit 1
  fi
  printf 'SKIPPED: needs%s\n%s' "$names" "$missing"
  echo "install with: sudo apt-get install$names"
  exit 77
fi
exec "$@"
