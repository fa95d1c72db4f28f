# Writes the README as it is installed, in share/doc/measure: each link to a document
# that the packages install points where it is installed (LINKS: "source=installed ..."
# pairs, the installed name relative to share/doc/measure); a table row that links a
# document of the source tree alone (the developers' guide, say) is left out, as the
# installed README refers only to what is installed. Any other link to a file of the
# source tree stops with status 1 and names it.
#
# usage: awk -v links="docs/a.md=a.md ..." -f installed-readme.awk README.md
BEGIN {
  n = split(links, pairs, " ")
  for (i = 1; i <= n; i++) {
    eq = index(pairs[i], "=")
    target[substr(pairs[i], 1, eq - 1)] = substr(pairs[i], eq + 1)
  }
}
{
  line = $0
  out = ""
  dropped = 0
  while (match(line, /\[[^\]]*\]\([^)]*\)/)) {
    link = substr(line, RSTART, RLENGTH)
    out = out substr(line, 1, RSTART - 1)
    line = substr(line, RSTART + RLENGTH)
    middle = index(link, "](")
    text = substr(link, 2, middle - 2)
    dest = substr(link, middle + 2, length(link) - middle - 2)
    if (dest ~ /^(https?:|mailto:|#)/) {
      out = out link
    } else if (dest in target) {
      if (text == dest) sub(/.*\//, "", text)
      out = out "[" text "](" target[dest] ")"
    } else if ($0 ~ /^\|/) {
      dropped = 1
    } else {
      printf "installed-readme.awk: line %d links %s, which is not installed\n", NR, dest > "/dev/stderr"
      failed = 1
    }
  }
  if (!dropped) print out line
}
END { exit failed }
