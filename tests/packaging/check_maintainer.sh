#!/bin/sh
# Configures the source tree (without tests) with each maintainer field below and checks
# what packaging makes of it: a field of the form "Name <user@host.domain>" goes
# unchanged into the control field, the copyright file's Upstream-Contact and the
# changelog's trailer line, whose date is SOURCE_DATE_EPOCH's; any other field (lintian's
# bogus-mail-host, no name) stops the configuration with a message naming it (CMake
# breaks the message's lines: compared with blanks and line ends as one blank).
#
# usage: check_maintainer.sh SOURCE_DIR WORK_DIR     exit status 0 when every case holds
set -u
[ $# -eq 2 ] || { echo "usage: check_maintainer.sh SOURCE_DIR WORK_DIR" >&2; exit 2; }
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

configure() {  # BUILD_DIR MAINTAINER
  SOURCE_DATE_EPOCH=86400 cmake -S "$source_dir" -B "$1" -DBUILD_TESTING=OFF \
    "-DMEASURE_PACKAGE_MAINTAINER=$2" >"$1.log" 2>&1
}

# accepted: the field as given
n=0
for maintainer in "Jane Doe <jane@example.net>" "Équipe de mesure <mesure@labo.example.org>"; do
  n=$((n + 1))
  build=$work/accepted-$n
  before=$failures
  if ! configure "$build" "$maintainer"; then
    fail "'$maintainer' refused:"
    cat "$build.log" >&2
    continue
  fi
  grep -qxF "set(CPACK_DEBIAN_PACKAGE_MAINTAINER \"$maintainer\")" "$build/CPackConfig.cmake" ||
    fail "'$maintainer': not the control field"
  for package in measure measure-tools; do
    doc=$build/debian-doc/$package
    grep -qxF "Upstream-Contact: $maintainer" "$doc/copyright" ||
      fail "'$maintainer': not the Upstream-Contact of $package's copyright"
    trailer=$(gzip -dc "$doc/changelog.Debian.gz" | grep '^ -- ')
    [ "$trailer" = " -- $maintainer  Fri, 02 Jan 1970 00:00:00 +0000" ] ||
      fail "'$maintainer': $package's changelog ends '$trailer'"
  done
  [ "$failures" -eq "$before" ] && echo "ok: '$maintainer' in the control field, copyright and changelog"
done

# refused
n=0
for maintainer in "measure@localhost" "Jane Doe <jane@localhost>" "Jane Doe jane@example.net" \
                  "<jane@example.net>" "Jane Doe <jane@example.net> <joe@example.net>"; do
  n=$((n + 1))
  build=$work/refused-$n
  if configure "$build" "$maintainer"; then
    fail "'$maintainer' accepted"
  elif tr -s ' \n' '  ' <"$build.log" | grep -qF "MEASURE_PACKAGE_MAINTAINER '$maintainer' is not"; then
    echo "ok: '$maintainer' refused"
  else
    fail "'$maintainer' refused without saying why:"
    cat "$build.log" >&2
  fi
done
[ "$failures" -eq 0 ]
