#!/usr/bin/env bash
# Prints the path of a clean Debian 13 (trixie) root of this machine's architecture as a
# tarball, made once with mmdebstrap from Debian's archive and kept under the build
# folder (build/trixie/NAME.tar), so that reruns take seconds: NAME is the root's name,
# the PACKAGEs what it holds beyond apt's minimal system. Delete the tarball to have it
# made again from the archive's newest packages.
#
# usage: trixie_root.sh NAME [PACKAGE...]      exit status 0 with the path on stdout
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: trixie_root.sh NAME [PACKAGE...]" >&2; exit 2; }
name=$1
shift
cache=${MEASURE_ROOT_CACHE:-$source_dir/build/trixie}
mirror=${MEASURE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
tarball=$cache/$name.tar
if [ ! -s "$tarball" ]; then
  command -v mmdebstrap >/dev/null || { echo "trixie_root.sh: needs mmdebstrap" >&2; exit 1; }
  mkdir -p "$cache"
  include=()
  [ $# -gt 0 ] && include=("--include=$(IFS=,; echo "$*")")
  mmdebstrap --variant=apt --format=tar "${include[@]}" trixie "$cache/$name.part.tar" "$mirror" \
    >"$cache/$name.log" 2>&1 || { cat "$cache/$name.log" >&2; echo "trixie_root.sh: mmdebstrap failed" >&2; exit 1; }
  mv "$cache/$name.part.tar" "$tarball"
fi
echo "$tarball"
