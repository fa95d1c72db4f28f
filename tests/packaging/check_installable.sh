#!/usr/bin/env bash
# Checks that apt can install the packages in DIR, with every dependency resolved
# from the archive, on two systems:
# - this Debian PC, as it is: its own pair (measure_<version>_<arch>.deb,
#   measure-tools_<version>_all.deb), and the armhf pair as with armhf added as a
#   foreign architecture (measure:armhf takes its libraries from armhf,
#   measure-tools its Python from the PC);
# - a fresh 64-bit Raspberry Pi OS or Debian arm64 with armhf added, as a Pi 3, 4 or
#   5 may run either measure: the arm64 pair, and the armhf pair (measure:armhf with
#   the tools on arm64's Python). An empty package database stands for the fresh
#   system. Left out when this PC is an arm64 one: the first system is then this.
# Nothing is installed (apt-get --simulate).
#
# The archive's package lists for each system come from the PC's own sources into a
# folder of their own (STATE/<system>, STATE by default build/apt-simulate), with a
# configuration of their own: the machine's apt state, its dpkg architectures and its
# sources stay as they are. Needs the network to the Debian archive for
# `apt-get update`.
#
# usage: check_installable.sh DIR [STATE]     exit status 0 when every pair resolves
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

# Writes the configuration of a system in STATE/NAME and fetches its package lists:
# NATIVE its architecture, then its foreign ones; STATUS its dpkg status file.
system() {  # NAME STATUS NATIVE FOREIGN...
  local name=$1 status=$2 arch=$3 a
  shift 2
  local where=$state/$name
  mkdir -p "$where/lists/partial" "$where/cache/archives/partial"
  {
    echo "Dir::State::Lists \"$where/lists\";"
    echo "Dir::State::status \"$status\";"
    echo "Dir::Cache \"$where/cache\";"
    echo 'Dir::Cache::pkgcache "";'
    echo 'Dir::Cache::srcpkgcache "";'
    echo "APT::Architecture \"$arch\";"
    printf 'APT::Architectures {'
    for a in "$@"; do printf ' "%s";' "$a"; done
    echo ' };'
    echo 'APT::Sandbox::User "root";'
    echo 'Acquire::Languages "none";'
  } >"$where/apt.conf"
  export APT_CONFIG=$where/apt.conf
  echo "== $name: $arch with $(printf '%s ' "${@:2}")added"
  if ! apt-get update -qq >"$where/update.log" 2>&1 || grep -q '^[EW]:' "$where/update.log"; then
    cat "$where/update.log" >&2
    echo "check_installable.sh: apt-get update failed (is the Debian archive reachable?)" >&2
    exit 1
  fi
  system_name=$name system_arch=$arch
}

simulate() {  # ARCH: the pair of ARCH on the system last set up
  local arch=$1 out label="$system_name, $1 pair"
  local -a debs=("$dir"/measure_*_"$arch".deb "$dir"/measure-tools_*_all.deb)
  for deb in "${debs[@]}"; do
    [ -f "$deb" ] || { fail "$label: no package $deb"; return; }
  done
  local qualifier=""
  [ "$arch" = "$system_arch" ] || qualifier=":$arch"
  if out=$(apt-get install --simulate --yes "${debs[@]}" 2>&1); then
    pass "$label: apt-get install --simulate resolves"
  else
    fail "$label: apt-get install --simulate fails:"
    printf '%s\n' "$out" >&2
    return
  fi
  grep -q "^Inst measure$qualifier (" <<<"$out" && pass "$label: installs measure$qualifier" ||
    fail "$label: does not install measure$qualifier"
  grep -q "^Inst measure-tools (" <<<"$out" && pass "$label: installs measure-tools" ||
    fail "$label: does not install measure-tools"
  # measure's Recommends met by the tools package (Multi-Arch: foreign), not left
  # as "Recommended packages: measure-tools:armhf".
  grep -qE '(^| )measure-tools:[a-z0-9]+( |$)' <<<"$out" &&
    fail "$label: apt asks for $(grep -oE 'measure-tools:[a-z0-9]+' <<<"$out" | head -n 1)" ||
    pass "$label: measure-tools meets measure's Recommends"
  # The tools run on the system's own Python, whatever the architecture of measure.
  local foreign_python
  foreign_python=$(grep -E "^Inst python3[^ ]*:" <<<"$out" || true)
  [ -z "$foreign_python" ] && pass "$label: no Python of another architecture" ||
    fail "$label: installs a foreign Python: $foreign_python"
  echo "$label: $(grep -c '^Inst ' <<<"$out") packages to install or upgrade"
}

system pc /var/lib/dpkg/status "$native" armhf
simulate "$native"
simulate armhf
if [ "$native" != arm64 ]; then
  mkdir -p "$state/arm64"
  : >"$state/arm64/status"
  system arm64 "$state/arm64/status" arm64 armhf
  simulate arm64
  simulate armhf
fi

if [ "$failures" -ne 0 ]; then
  echo "check_installable.sh: $failures checks failed" >&2
  exit 1
fi
echo "check_installable.sh: every pair installs"
