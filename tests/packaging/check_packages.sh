#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh leaves in DIR:
#   measure_<version>_amd64.deb and measure_<version>_armhf.deb, <version> being the
#   project's version from the top-level CMakeLists.txt.
# For each: the control fields (name, version, architecture, dependencies named after
# the target's packages), the files it holds, the ELF kind of its programs; then it
# unpacks the package into a temporary root and runs that root's measure under that
# root's boardsim (the armhf one under qemu-arm), with nothing from the build tree.
#
# usage: check_packages.sh DIR        exit status 0 when every check passes
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

[ $# -eq 1 ] || { echo "usage: check_packages.sh DIR" >&2; exit 2; }
dir=$1

version=$(sed -n 's/^ *VERSION \([0-9][0-9.]*\) *$/\1/p' "$source_dir/CMakeLists.txt" | head -n 1)
[ -n "$version" ] || { echo "check_packages.sh: no project VERSION in CMakeLists.txt" >&2; exit 2; }

armhf_sysroot=/usr/arm-linux-gnueabihf
# How each package's programs are started on this machine: the armhf ones under
# qemu-user, with the launcher told to start measure the same way.
declare -A emulator=([amd64]="" [armhf]="qemu-arm -L $armhf_sysroot")

# Paths every package must hold (relative to its root).
required_files=(
  usr/bin/measure
  usr/bin/boardsim
  usr/lib/measure/libboardsim.so
  usr/bin/make-signal
  usr/bin/plot-results
  usr/share/doc/measure/README.md
)
# Libraries every package must declare, with a least version, as the target system
# names their packages.
required_depends=(libc6 libstdc++6)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d /tmp/measure-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT

check_control() {  # ARCH DEB
  local arch=$1 deb=$2 field expected actual
  for field in Package Version Architecture; do
    case $field in
      Package) expected=measure ;;
      Version) expected=$version ;;
      Architecture) expected=$arch ;;
    esac
    actual=$(dpkg-deb -f "$deb" "$field")
    [ "$actual" = "$expected" ] && pass "$arch: $field $actual" || fail "$arch: $field is '$actual', not '$expected'"
  done
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$arch: Depends: $depends"
  local lib
  for lib in "${required_depends[@]}"; do
    if [[ ",$depends," =~ [,\ ]"$lib (>= "[0-9] ]]; then pass "$arch: depends on $lib with a version"
    else fail "$arch: no versioned dependency on $lib"; fi
  done
  # The cross toolchain's own packages and architecture qualifiers do not exist on the target.
  [[ $depends == *-cross* ]] && fail "$arch: depends on a cross-toolchain package"
  [[ $depends == *:* ]] && fail "$arch: a dependency carries an architecture qualifier"
}

check_contents() {  # ARCH DEB ROOT
  local arch=$1 deb=$2 root=$3 listing f
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "${required_files[@]}"; do
    if grep -qx "\./$f" <<<"$listing"; then pass "$arch: holds /$f"; else fail "$arch: /$f missing"; fi
  done
  # Files only in the three folders of the layout, and none of the build's own
  # (headers, static libraries, tests).
  local stray
  stray=$(grep -v '/$' <<<"$listing" | grep -vE '^\./usr/(bin|lib/measure|share/doc/measure)/[^/]+$' || true)
  stray+=$(grep -E '\.(a|h|o)$|/test_|gtest' <<<"$listing" || true)
  [ -z "$stray" ] && pass "$arch: nothing else" || fail "$arch: unexpected files: $stray"
  dpkg-deb -x "$deb" "$root"
  sh "$here/check_elf.sh" "$arch" "$root/usr/bin/measure" "$root/usr/bin/boardsim" \
    "$root/usr/lib/measure/libboardsim.so" >/dev/null && pass "$arch: ELF kind" || fail "$arch: ELF kind (see above)"
}

# Runs one measurement with excitation: 100 samples, 1 run, a 100-value sine from the
# package's make-signal, on the wire circuit without real pauses.
check_run() {  # ARCH ROOT
  local arch=$1 root=$2 run=$work/run-$1
  mkdir -p "$run"
  (cd "$run" && "$root/usr/bin/make-signal" -n 100 --cycles 2 sine signal.txt >/dev/null) ||
    { fail "$arch: the package's make-signal"; return; }
  local -a prefix=()
  [ -n "${emulator[$arch]}" ] && read -r -a prefix <<<"${emulator[$arch]}"
  local status
  (cd "$run" && printf '10\n100\n1\nA\nsignal.txt\n' |
    env -u BOARDSIM_LIBRARY -u LD_PRELOAD BOARDSIM_EMULATOR="${emulator[$arch]}" \
      "${prefix[@]}" "$root/usr/bin/boardsim" --no-wait --circuit wire --log "$run/sim.log" \
      "$root/usr/bin/measure" >"$run/out" 2>"$run/err")
  status=$?
  [ "$status" -eq 0 ] && pass "$arch: measure ran, status 0" || { fail "$arch: measure ended with status $status"; cat "$run/err" >&2; }
  [ "$(tail -n 1 "$run/out")" = "Vsechno probehlo v poradku :) " ] && pass "$arch: closing line" ||
    fail "$arch: no closing line"
  local file lines
  for file in measurements_2.txt mer_2_dft.txt; do
    lines=$(cat "$run/$file" 2>/dev/null | wc -l)
    [ "$lines" -eq 100 ] && pass "$arch: $file has 100 lines" || fail "$arch: $file has $lines lines, not 100"
  done
  # The board seen was the package's simulator: its log has the transfers on both nodes.
  local node transfers
  for node in spidev0.0 spidev0.1; do
    transfers=$(grep -c "node=$node call=ioctl .*req=SPI_IOC_MESSAGE(1) " "$run/sim.log" 2>/dev/null)
    [ "${transfers:-0}" -ge 100 ] && pass "$arch: $transfers transfers on $node" || fail "$arch: $transfers transfers on $node"
  done
}

for arch in amd64 armhf; do
  deb=$dir/measure_${version}_${arch}.deb
  if [ ! -f "$deb" ]; then
    fail "$arch: no package $deb"
    continue
  fi
  echo "== $deb"
  root=$work/root-$arch
  mkdir -p "$root"
  check_control "$arch" "$deb"
  check_contents "$arch" "$deb" "$root"
  check_run "$arch" "$root"
done

if [ "$failures" -ne 0 ]; then
  echo "check_packages.sh: $failures checks failed" >&2
  exit 1
fi
echo "check_packages.sh: all checks passed"
