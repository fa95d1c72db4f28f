#!/bin/sh
# Makes one manual page: scdoc's roff from SOURCE, the sed script's changes
# (no-hyphenation.sed), and, when the page has a table, the first line '\" t that
# tells man (and lintian's groff check) to run tbl on it; then PAGE.gz, compressed
# as Debian installs pages (no name, no time in the header).
#
# usage: make-page.sh SCDOC SOURCE SED_SCRIPT PAGE
set -eu
scdoc=$1 source=$2 script=$3 page=$4
"$scdoc" <"$source" | sed -f "$script" >"$page.roff"
if grep -q '^\.TS' "$page.roff"; then
  { printf '%s\n' "'\\\" t"; cat "$page.roff"; } >"$page"
else
  cat "$page.roff" >"$page"
fi
rm "$page.roff"
gzip -9nc "$page" >"$page.gz"
