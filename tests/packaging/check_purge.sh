#!/usr/bin/env bash
# Installs this machine's pair of packages from DIR (measure_<version>_<arch>.deb and
# measure-tools_<version>_all.deb) with apt, --no-install-recommends, into a clean
# Debian 13 root (trixie_root.sh: apt's minimal system, nothing else), every
# dependency from the archive and the maintainer scripts run as dpkg runs them. Then,
# as root there: the README's measurement on the simulated board (make-signal, measure
# under boardsim, plot-results) and measure-response on the simulated board, from the
# installed programs alone. The runs must write nothing into the installed folders
# (byte-code beside the module, say). Then both packages are purged: no warning, and
# nothing of theirs left, not even the byte-code that measure-tools' postinst wrote.
#
# Needs root (chroot) and Debian's archive: otherwise the check is skipped (exit
# status 77), or fails with MEASURE_NO_SKIP=1.
#
# usage: check_purge.sh DIR        exit status 0 when every check passes
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: check_purge.sh DIR" >&2; exit 2; }
dir=$(cd "$1" && pwd) || exit 2

if [ "$(id -u)" -ne 0 ]; then
  echo "check_purge.sh: needs root (chroot)" >&2
  [ "${MEASURE_NO_SKIP:-0}" = 1 ] && exit 1
  exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

arch=$(dpkg --print-architecture)
shopt -s nullglob
debs=("$dir"/measure_*_"$arch".deb "$dir"/measure-tools_*_all.deb)
[ ${#debs[@]} -eq 2 ] || { echo "check_purge.sh: no measure_*_$arch.deb and measure-tools_*_all.deb in $dir" >&2; exit 1; }
tarball=$(bash "$here/trixie_root.sh" base) || exit 1

work=$(mktemp -d /tmp/measure-purge-XXXXXX)
root=$work/root
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
for m in proc dev; do
  mount --rbind "/$m" "$root/$m" && mounted=("$root/$m" "${mounted[@]}")
done
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
in_root() { chroot "$root" env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive MPLCONFIGDIR=/tmp/matplotlib sh -c "$1"; }

before=$(cd "$root" && find . -path ./proc -prune -o -path ./dev -prune -o -path ./tmp -prune -o -print | sort)
if in_root "apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb" \
    >"$work/install.log" 2>&1; then
  pass "apt-get install --no-install-recommends of $(basename "${debs[0]}") and $(basename "${debs[1]}")"
else
  cat "$work/install.log" >&2
  fail "apt-get install"
fi
installed=$(in_root "dpkg-query -L measure measure-tools" 2>/dev/null | grep '^/' | sort -u)
[ -n "$installed" ] && pass "installed: $(wc -l <<<"$installed") paths" || fail "nothing installed"
pyc=$(find "$root/usr/share/measure-tools" -name '*.pyc' 2>/dev/null | wc -l)
[ "$pyc" -gt 0 ] && pass "postinst byte-compiled the module ($pyc files)" || fail "no byte-code after postinst"

# The runs, as root, in a folder of their own.
touch "$work/installed"
sleep 1
runs=(
  "make-signal square --cycles 4 --offset 1.65 --amplitude 1.0 signal.txt"
  "printf '%s\n' 1000 100 2 A signal.txt | boardsim --circuit rc:5 --no-wait --report -- measure"
  "plot-results --period 1000 --samples 100 --signal signal.txt"
  "measure-response 5,40 --tones 8 --simulate rc:5 --no-wait"
)
mkdir -p "$root/root/run"
for run in "${runs[@]}"; do
  if in_root "cd /root/run && $run" >"$work/run.log" 2>&1; then
    pass "as root: $run"
  else
    tail -n 20 "$work/run.log" >&2
    fail "as root: $run"
  fi
done
for f in measurements_2.txt mer_2_dft.txt runs.png spectrum.png bode.png response/bode.png response/bode.txt; do
  [ -s "$root/root/run/$f" ] && pass "the runs wrote $f" || fail "the runs did not write $f"
done
written=$(cd "$root" && find usr -newer "$work/installed" -printf '/%p\n')
[ -z "$written" ] && pass "the runs wrote nothing into the installed folders" ||
  fail "the runs wrote into the installed folders: $(tr '\n' ' ' <<<"$written")"

if in_root "apt-get purge -y -qq measure measure-tools" >"$work/purge.log" 2>&1; then
  pass "apt-get purge"
else
  cat "$work/purge.log" >&2
  fail "apt-get purge"
fi
# Any warning, such as "while removing measure-tools, directory ... not empty so not removed".
warnings=$(grep -i 'warning' "$work/purge.log" || true)
[ -z "$warnings" ] && pass "purge without warnings" || fail "purge warns: $warnings"
left=$(while IFS= read -r f; do
  [ "$f" != /. ] && [ -e "$root$f" ] || continue
  grep -qxF ".$f" <<<"$before" || printf ' %s' "$f"
done <<<"$installed")
[ -z "$left" ] && pass "nothing of the packages left" || fail "left after the purge:$left"
[ ! -e "$root/usr/share/measure-tools" ] && pass "no /usr/share/measure-tools left" ||
  fail "left after the purge: $(cd "$root" && find usr/share/measure-tools | tr '\n' ' ')"
state=$(find "$root/var/lib/dpkg/info" -name 'measure.*' -o -name 'measure-tools.*' -o -name 'measure:*' -o -name 'measure-tools:*')
[ -z "$state" ] && pass "no package state left in dpkg's database" || fail "dpkg still holds: $state"

if [ "$failures" -ne 0 ]; then
  echo "check_purge.sh: $failures checks failed" >&2
  exit 1
fi
echo "check_purge.sh: installed without recommends, ran as root, purged, nothing left"
