#!/usr/bin/env bash
# Installs this machine's pair of packages from DIR (measure_<version>_<arch>.deb and
# measure-tools_<version>_all.deb) with dpkg into a root of their own, runs the
# installed tools and programs there as root (make-signal, one measurement under
# boardsim, plot-results), purges both packages and fails when purging warns or
# leaves any file or folder of theirs behind, such as the byte-code that Python
# writes beside a module when it may (root may write anywhere).
#
# The root is a scratch folder with its own dpkg database (dpkg --root): the
# machine's own packages stay as they are, and runs beside each other do not meet.
# The programs run from that root on the machine's own libraries and
# /usr/bin/python3, so dependencies are not checked there (--force-depends);
# check_installable.sh checks them. The packages have no maintainer scripts, which
# dpkg would run chrooted into the root.
#
# Needs root, as dpkg does: otherwise the check is skipped (exit status 77), or
# fails with MEASURE_NO_SKIP=1.
#
# usage: check_purge.sh DIR        exit status 0 when the purge leaves nothing
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: check_purge.sh DIR" >&2; exit 2; }
dir=$1

if [ "$(id -u)" -ne 0 ]; then
  echo "check_purge.sh: needs root (dpkg --root)" >&2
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

work=$(mktemp -d /tmp/measure-purge-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"

if dpkg --root="$root" --force-depends --install "${debs[@]}" >"$work/install.log" 2>&1; then
  pass "dpkg --install of $(basename "${debs[0]}") and $(basename "${debs[1]}")"
else
  cat "$work/install.log" >&2
  fail "dpkg --install"
fi
# What the packages put there, as dpkg lists it.
installed=$(dpkg --root="$root" --listfiles measure measure-tools 2>/dev/null | grep '^/' | sort -u)
missing=$(while IFS= read -r f; do [ -e "$root$f" ] || printf ' %s' "$f"; done <<<"$installed")
[ -n "$installed" ] && [ -z "$missing" ] && pass "installed: $(wc -l <<<"$installed") paths" ||
  fail "installed files missing:$missing"

# The tools and the programs as root, each from the root, in a folder of their own.
touch "$work/installed"
run=$work/run
mkdir -p "$run"
export MPLCONFIGDIR=$work/matplotlib
# As a root shell runs them: Python's own choice of where to write byte-code.
unset PYTHONDONTWRITEBYTECODE PYTHONPYCACHEPREFIX
(cd "$run" && "$root/usr/bin/make-signal" -n 100 --cycles 2 sine signal.txt >/dev/null 2>"$run/err") &&
  pass "make-signal ran as root" || { cat "$run/err" >&2; fail "make-signal as root"; }
(cd "$run" && printf '1000\n100\n1\nA\nsignal.txt\n' |
  env -u BOARDSIM_LIBRARY -u LD_PRELOAD -u BOARDSIM_EMULATOR \
    "$root/usr/bin/boardsim" --no-wait --circuit wire "$root/usr/bin/measure" >/dev/null 2>"$run/err") &&
  pass "measure ran under boardsim as root" || { cat "$run/err" >&2; fail "measure under boardsim as root"; }
(cd "$run" && mkdir figures &&
  "$root/usr/bin/plot-results" --period 1000 --signal signal.txt -o figures >/dev/null 2>"$run/err") &&
  pass "plot-results ran as root" || { cat "$run/err" >&2; fail "plot-results as root"; }
# What the runs wrote under /usr of the root (byte-code, say), named before the purge.
written=$(cd "$root" && find usr -newer "$work/installed" -printf '/%p\n')
[ -z "$written" ] && pass "the runs wrote nothing into the installed folders" ||
  fail "the runs wrote into the installed folders: $(tr '\n' ' ' <<<"$written")"

if dpkg --root="$root" --purge measure measure-tools >"$work/purge.log" 2>&1; then
  pass "dpkg --purge"
else
  fail "dpkg --purge"
fi
# Any warning, such as "while removing measure-tools, directory ... not empty so not removed".
warnings=$(grep -i 'warning' "$work/purge.log" || true)
[ -z "$warnings" ] && pass "purge without warnings" || fail "purge warns: $warnings"
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' \
  ! -path './var/lib/dpkg/*' -printf '/%P\n')
[ -z "$left" ] && pass "nothing left but dpkg's own database" || fail "left after the purge: $(tr '\n' ' ' <<<"$left")"
state=$(find "$admin/info" -name 'measure.*' -o -name 'measure-tools.*' -o -name 'measure:*' -o -name 'measure-tools:*')
[ -z "$state" ] && pass "no package state left in dpkg's database" || fail "dpkg still holds: $state"

if [ "$failures" -ne 0 ]; then
  echo "check_purge.sh: $failures checks failed" >&2
  exit 1
fi
echo "check_purge.sh: installed, ran as root, purged, nothing left"
