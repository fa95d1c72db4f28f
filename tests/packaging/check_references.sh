#!/usr/bin/env bash
# Checks that the manual pages and the documents installed under ROOT (the packages
# unpacked together, or a `cmake --install` with DESTDIR) refer only to files that
# are installed there:
# - every manual page (usr/share/man/man*/*.gz), as man renders it: each path under
#   /usr/share/doc/ that it names exists under ROOT, and it names no document of the
#   source tree (a word ending in .md: docs/estimation.md, BENCHMARKS.md);
# - every document in usr/share/doc/*/ (*.md, *.md.gz): each link and picture that it
#   shows ([text](target), ![text](target)), other than a web address or an anchor,
#   is a file under ROOT, relative to the document's folder or absolute; and every
#   path under /usr/share/doc/ that it names exists.
#
# usage: check_references.sh ROOT      exit status 0 when every reference resolves
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: check_references.sh ROOT" >&2; exit 2; }
root=$(cd "$1" && pwd) || exit 2

failures=0
checked=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Paths under /usr/share/doc/ named in TEXT, without the punctuation that ends a sentence.
doc_paths() { grep -oE '/usr/share/doc/[^[:space:]`"()<>]+' | sed -E 's/[.,;:]+$//'; }

shopt -s nullglob
for page in "$root"/usr/share/man/man*/*.gz; do
  name=$(basename "$page" .gz)
  text=$(MANWIDTH=1000 man -E UTF-8 -l "$page" 2>/dev/null) || { fail "$name: man cannot render it"; continue; }
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    checked=$((checked + 1))
    [ -e "$root$path" ] || fail "$name names $path, which is not installed"
  done < <(doc_paths <<<"$text")
  while IFS= read -r word; do
    [ -n "$word" ] || continue
    case $word in /usr/share/doc/*) continue ;; esac
    checked=$((checked + 1))
    fail "$name names $word, a document that is not installed"
  done < <(grep -oE '[^[:space:]`"()<>]+\.md(\.gz)?\b' <<<"$text")
done

for doc in "$root"/usr/share/doc/*/*.md "$root"/usr/share/doc/*/*.md.gz; do
  label=${doc#"$root"}
  folder=$(dirname "$doc")
  case $doc in *.gz) text=$(gzip -dc "$doc") ;; *) text=$(cat "$doc") ;; esac
  while IFS= read -r target; do
    [ -n "$target" ] || continue
    case $target in http://*|https://*|mailto:*|'#'*) continue ;; esac
    checked=$((checked + 1))
    target=${target%%#*}
    case $target in
      /*) [ -e "$root$target" ] || fail "$label links $target, which is not installed" ;;
      *) [ -e "$folder/$target" ] || fail "$label links $target, which is not installed" ;;
    esac
  done < <(grep -oE '\]\([^)]+\)' <<<"$text" | sed -E 's/^\]\(//; s/\)$//; s/ .*//')
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    checked=$((checked + 1))
    [ -e "$root$path" ] || fail "$label names $path, which is not installed"
  done < <(doc_paths <<<"$text")
done

if [ "$failures" -ne 0 ]; then
  echo "check_references.sh: $failures of $checked references name files that are not installed" >&2
  exit 1
fi
echo "check_references.sh: $checked references, each to an installed file"
