#!/usr/bin/env bash
# Runs lintian (Debian's package checker) on the packages in DIR: no error and no
# warning may be reported (the packages carry their own override list in
# /usr/share/lintian/overrides, for what is meant so), and every info-level tag must
# be one explained below.
#
# usage: check_lintian.sh DIR      exit status 0 when lintian has nothing to object
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: check_lintian.sh DIR" >&2; exit 2; }
dir=$1
shopt -s nullglob
debs=("$dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "check_lintian.sh: no package in $dir" >&2; exit 1; }

# Info-level tags that are expected, as "ARCHITECTURE|extended regular expression"
# on lintian's line, each with its reason:
explained=(
  # lintian reads 4-byte runs of ARM machine code as misspelt words ("CAhC"). A real
  # misspelling would be in the text of the amd64 package too, where none is allowed.
  'armhf|^I: measure: spelling-error-in-binary [^ ]+ [^ ]+ \[usr/'
)

report=$(mktemp /tmp/measure-lintian-XXXXXX)
trap 'rm -f "$report"' EXIT
failures=0
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  echo "== lintian $(basename "$deb")"
  # --display-info: the info-level tags too, as "I: package: tag ...".
  lintian --display-info "$deb" >"$report" 2>&1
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
