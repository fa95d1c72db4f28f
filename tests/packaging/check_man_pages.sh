#!/bin/sh
# Checks the manual pages in MANDIR (NAME.SECTION.gz, as the build and the packages
# hold them): every page renders with man -l, with no warning from groff, has a NAME
# section, begins with '\" t when it holds a table, and breaks no word across two lines (an option or a path split by
# hyphenation, "--pe-" "riod", cannot be copied); every PROGRAM has a page NAME.1.gz; for each --help-of PROGRAM, every option that
# its --help names (-x, --long) stands in its page, so that the two cannot drift apart.
#
# usage: check_man_pages.sh MANDIR [PROGRAM | --help-of PROGRAM]...
#   exit status 0 when every check passes
set -u
[ $# -ge 1 ] || { echo "usage: check_man_pages.sh MANDIR [PROGRAM | --help-of PROGRAM]..." >&2; exit 2; }
mandir=$1
shift

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d /tmp/measure-man-XXXXXX)
trap 'rm -rf "$work"' EXIT

pages=$(ls "$mandir"/*.[1-8].gz 2>/dev/null)
[ -n "$pages" ] || { fail "no page in $mandir"; exit 1; }
for page in $pages; do
  name=$(basename "$page" .gz)
  section=${name##*.}
  name=${name%.[1-8]}
  # 80 columns, as a terminal shows it; groff's warnings go to standard error.
  if MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/$name.txt" 2>"$work/$name.err" &&
     [ ! -s "$work/$name.err" ] && grep -q '^NAME' "$work/$name.txt" &&
     grep -q "^ *$name - " "$work/$name.txt"; then
    echo "ok: $name($section) renders ($(wc -l <"$work/$name.txt") lines)"
  else
    fail "$name($section) does not render cleanly:"
    cat "$work/$name.err" >&2
  fi
  # A page with a table says so on its first line, or man and lintian's groff check
  # run no tbl on it ("tbl preprocessor failed").
  if gzip -dc "$page" | grep -q '^\.TS'; then
    [ "$(gzip -dc "$page" | head -n 1)" = "'\\\" t" ] ||
      fail "$name($section) has a table but does not begin with '\\\" t"
  fi
  # A line that ends in a letter or digit and a hyphen (groff's is U+2010) has a word
  # broken at its end.
  broken=$(grep -nE '[[:alnum:]_/.](-|‐)$' "$work/$name.txt")
  [ -z "$broken" ] || fail "$name($section) breaks words across lines:
$broken"
done

help_of=no
for program in "$@"; do
  if [ "$program" = "--help-of" ]; then help_of=yes; continue; fi
  name=$(basename "$program")
  page=$mandir/$name.1.gz
  if [ ! -f "$page" ]; then
    fail "$name has no page $page"
    help_of=no
    continue
  fi
  [ $help_of = yes ] || continue
  help_of=no
  if ! "$program" --help >"$work/$name.help" 2>&1 </dev/null; then
    fail "$name --help failed:"
    cat "$work/$name.help" >&2
    continue
  fi
  # So wide that no option is broken across lines by hyphenation.
  MANWIDTH=1000 man -E UTF-8 -l "$page" >"$work/$name.wide" 2>/dev/null
  options=$(grep -oE '(^|[^A-Za-z0-9_-])--?[A-Za-z][A-Za-z0-9_-]*' "$work/$name.help" |
    sed 's/^[^-]*//' | sort -u)
  [ -n "$options" ] || { fail "$name --help names no option"; continue; }
  absent=""
  for option in $options; do
    grep -qE -e "(^|[^A-Za-z0-9_-])$option([^A-Za-z0-9_-]|\$)" "$work/$name.wide" || absent="$absent $option"
  done
  if [ -z "$absent" ]; then
    echo "ok: $name(1) has all $(echo "$options" | wc -l) options of $name --help"
  else
    fail "$name(1) lacks options of $name --help:$absent"
  fi
done
[ "$failures" -eq 0 ]
