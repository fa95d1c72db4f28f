#!/usr/bin/env bash
# Checks that apt can install the packages in DIR on this Debian PC, as it is, with
# every dependency resolved from the archive: the amd64 pair
# (measure_<version>_amd64.deb, measure-tools_<version>_all.deb) on the PC itself, and
# the armhf pair as on a PC with armhf added as a foreign architecture (measure:armhf
# takes its libraries from armhf, measure-tools its Python from the PC). Nothing is
# installed (apt-get --simulate).
#
# The archive's package lists for both architectures come from the PC's own sources
# into a folder of their own (STATE, default build/apt-simulate), with a configuration
# of their own: the machine's apt state, its dpkg architectures and its sources stay
# as they are. Needs the network to the Debian archive for `apt-get update`.
#
# usage: check_installable.sh DIR [STATE]     exit status 0 when both pairs resolve
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: check_installable.sh DIR [STATE]" >&2; exit 2; }
dir=$(cd "$1" && pwd) || exit 2
state=${2:-$source_dir/build/apt-simulate}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

native=$(dpkg --print-architecture)
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
cat >"$state/apt.conf" <<CONF
Dir::State::Lists "$state/lists";
Dir::Cache "$state/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Architectures { "$native"; "armhf"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
CONF
export APT_CONFIG=$state/apt.conf
if ! apt-get update -qq >"$state/update.log" 2>&1 || grep -q '^[EW]:' "$state/update.log"; then
  cat "$state/update.log" >&2
  echo "check_installable.sh: apt-get update failed (is the Debian archive reachable?)" >&2
  exit 1
fi

simulate() {  # ARCH: the pair of ARCH
  local arch=$1 out
  local -a debs=("$dir"/measure_*_"$arch".deb "$dir"/measure-tools_*_all.deb)
  for deb in "${debs[@]}"; do
    [ -f "$deb" ] || { fail "$arch: no package $deb"; return; }
  done
  local qualifier=""
  [ "$arch" = "$native" ] || qualifier=":$arch"
  if out=$(apt-get install --simulate --yes "${debs[@]}" 2>&1); then
    pass "$arch: apt-get install --simulate resolves"
  else
    fail "$arch: apt-get install --simulate fails:"
    printf '%s\n' "$out" >&2
    return
  fi
  grep -q "^Inst measure$qualifier (" <<<"$out" && pass "$arch: installs measure$qualifier" ||
    fail "$arch: does not install measure$qualifier"
  grep -q "^Inst measure-tools (" <<<"$out" && pass "$arch: installs measure-tools" ||
    fail "$arch: does not install measure-tools"
  # The tools run on the PC's Python, whatever the architecture of measure.
  local foreign_python
  foreign_python=$(grep -E "^Inst python3[^ ]*:" <<<"$out" || true)
  [ -z "$foreign_python" ] && pass "$arch: no Python of another architecture" ||
    fail "$arch: installs a foreign Python: $foreign_python"
  echo "$arch: $(grep -c '^Inst ' <<<"$out") packages to install or upgrade"
}

simulate "$native"
simulate armhf

if [ "$failures" -ne 0 ]; then
  echo "check_installable.sh: $failures checks failed" >&2
  exit 1
fi
echo "check_installable.sh: both pairs install"
