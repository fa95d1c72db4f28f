#!/usr/bin/env bash
# Runs lintian (Debian's package checker) on the packages in DIR: no error and no
# warning may be reported (the packages carry their own override list in
# /usr/share/lintian/overrides, for what is meant so), and every info-level tag must
# be one explained below.
#
# This machine's lintian by default; with --trixie Debian 13's, run in a clean trixie
# root that holds lintian (trixie_root.sh; needs root for chroot), so that the
# packages pass the checks of both releases (Debian 13's lintian also runs groff on
# every manual page).
#
# usage: check_lintian.sh [--trixie] DIR    exit status 0 when lintian has nothing to object
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
trixie=no
if [ "${1:-}" = --trixie ]; then trixie=yes; shift; fi
[ $# -eq 1 ] || { echo "usage: check_lintian.sh [--trixie] DIR" >&2; exit 2; }
dir=$1
shopt -s nullglob
debs=("$dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "check_lintian.sh: no package in $dir" >&2; exit 1; }

run_lintian() { lintian --display-info "$1"; }  # DEB
if [ $trixie = yes ]; then
  tarball=$(bash "$here/trixie_root.sh" lintian lintian man-db) || exit 1
  root=$(mktemp -d /tmp/measure-lintian-root-XXXXXX)
  tar -C "$root" -xf "$tarball"
  mkdir -p "$root/tmp/debs"
  cp "${debs[@]}" "$root/tmp/debs/"
  run_lintian() {
    chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
      lintian --display-info "/tmp/debs/$(basename "$1")"
  }
  echo "lintian $(chroot "$root" lintian --version | sed 's/^Lintian v//') (Debian 13)"
else
  echo "lintian $(lintian --version | sed 's/^Lintian v//') (this machine)"
fi

# Info-level tags that are expected, as "ARCHITECTURE|extended regular expression"
# on lintian's line, each with its reason:
explained=(
  # lintian reads 4-byte runs of ARM machine code as misspelt words ("CAhC"). A real
  # misspelling would be in the text of the amd64 package too, where none is allowed.
  'armhf|^I: measure: spelling-error-in-binary [^ ]+ [^ ]+ \[usr/'
)

report=$(mktemp /tmp/measure-lintian-XXXXXX)
trap 'rm -f "$report"; [ $trixie = yes ] && rm -rf --one-file-system "$root"' EXIT
failures=0
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  echo "== lintian $(basename "$deb")"
  # --display-info: the info-level tags too, as "I: package: tag ...".
  run_lintian "$deb" >"$report" 2>&1
  status=$?
  output=$(grep -v '^running with root privileges' "$report")
  [ -n "$output" ] && printf '%s\n' "$output"
  if [ "$status" -ne 0 ]; then
    echo "FAIL: lintian exited with status $status" >&2
    failures=$((failures + 1))
  fi
  while IFS= read -r line; do
    case $line in
      E:*|W:*) echo "FAIL: $line" >&2; failures=$((failures + 1)) ;;
      I:*)
        known=no
        for entry in "${explained[@]}"; do
          [ "${entry%%|*}" = "$arch" ] && [[ $line =~ ${entry#*|} ]] && known=yes
        done
        [ $known = yes ] || { echo "FAIL: unexplained: $line" >&2; failures=$((failures + 1)); } ;;
    esac
  done <<<"$output"
done
if [ "$failures" -ne 0 ]; then
  echo "check_lintian.sh: $failures objections" >&2
  exit 1
fi
echo "check_lintian.sh: ${#debs[@]} packages, no error, no warning, no unexplained info"
