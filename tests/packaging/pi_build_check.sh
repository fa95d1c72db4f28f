#!/usr/bin/env bash
# Builds on a "Pi" the way the README says: a clean Debian 13 (trixie) arm64 root, run
# under qemu-user-static through binfmt_misc, gets the committed source tree (git archive
# of HEAD), and the commands of the README's block "To build on the Pi itself" are typed
# there one by one, exactly as they stand, apt's questions answered with "y". They run as
# root, through sudo where the block says so: under binfmt_misc without its C flag (as
# Debian registers qemu) a set-user-ID sudo cannot take root's rights from a user.
# The block configures, builds, runs the tests and installs into /usr/local. Then the
# installed tools must work, and before their Python modules are there each must say
# in one line what to install (no traceback).
#
# Slow (every compiler run is emulated), so it is run by hand, not by scripts/test.sh:
#   sudo tests/packaging/pi_build_check.sh [WORK]      (WORK: build/pi-check by default)
# Needs root, mmdebstrap, qemu-user-static and binfmt-support (the aarch64 handler
# enabled, with the F flag that lets it serve a chroot), and the Debian archive. The
# clean root is made once and kept as WORK/trixie-arm64.tar; each run unpacks it anew.
#
# exit status 0 when every step passes
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=${1:-$source_dir/build/pi-check}
mirror=${MEASURE_DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "pi_build_check.sh: needs root (chroot, mmdebstrap)" >&2; exit 1; }
for tool in mmdebstrap git; do
  command -v "$tool" >/dev/null || { echo "pi_build_check.sh: needs $tool" >&2; exit 1; }
done
handler=/proc/sys/fs/binfmt_misc/qemu-aarch64
if ! grep -qx enabled "$handler" 2>/dev/null || ! grep -q '^flags: .*F' "$handler"; then
  echo "pi_build_check.sh: no enabled binfmt handler qemu-aarch64 with flag F (install qemu-user-static and binfmt-support)" >&2
  exit 1
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
started=$(date +%s)
elapsed() { echo "$(( $(date +%s) - started )) s"; }

mkdir -p "$work"
tarball=$work/trixie-arm64.tar
if [ ! -s "$tarball" ]; then
  echo "== making the clean root $tarball"
  mmdebstrap --arch=arm64 --variant=apt --format=tar --include=sudo trixie "$work/trixie-arm64.part.tar" "$mirror" ||
    { echo "pi_build_check.sh: mmdebstrap failed" >&2; exit 1; }
  mv "$work/trixie-arm64.part.tar" "$tarball"
fi

root=$work/root
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null; done
}
trap cleanup EXIT
rm -rf --one-file-system "$root"  # never into a /dev or /proc left mounted
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"  # for sudo
for m in proc dev; do
  mount --rbind "/$m" "$root/$m" && mounted=("$root/$m" "${mounted[@]}")
done
mkdir -p "$root/root/measure"
git -C "$source_dir" archive HEAD | tar -C "$root/root/measure" -x
echo "source: $(git -C "$source_dir" log -1 --format='%h %s' | cut -c1-70)"

as_user() {  # COMMAND: a bash command line, run in the source tree, "y" on its input
  { yes || true; } | chroot "$root" env -i HOME=/root USER=root LOGNAME=root \
    PATH=/usr/local/bin:/usr/bin:/bin TERM=dumb LANG=C.UTF-8 \
    bash -c "cd ~/measure && $1"
}

# The README's block: the indented lines after the paragraph that introduces it.
mapfile -t commands < <(awk '/^To build on the Pi itself/ { found = 1; next }
  found && /^    / { sub(/^    /, ""); print; inblock = 1; next }
  inblock { exit }' "$source_dir/README.md")
[ ${#commands[@]} -gt 0 ] || { echo "pi_build_check.sh: no build block in README.md" >&2; exit 1; }
for command in "${commands[@]}"; do
  echo "== $(elapsed): $command"
  step=$(date +%s)
  if as_user "$command" >"$work/step.log" 2>&1; then
    pass "$command ($(( $(date +%s) - step )) s)"
  else
    tail -n 40 "$work/step.log" >&2
    fail "$command"
    # Failed tests leave a build to install and try: go on.
    case $command in ctest*) ;; *) break ;; esac
  fi
  case $command in ctest*) grep -E 'tests passed|tests failed' "$work/step.log" ;; esac
  # Before the tools' modules are installed (the block's last line installs them): each
  # installed tool says in one line what to install.
  case $command in
    *"cmake --install"*)
      for tool in make-signal plot-results measure-response; do
        out=$(as_user "/usr/local/bin/$tool --help </dev/null" 2>&1)
        status=$?
        if [ "$status" -ne 0 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && [[ $out == "$tool: "*python3-numpy* ]]; then
          pass "$tool without numpy: $out"
        else
          fail "$tool without numpy (status $status): $out"
        fi
      done ;;
  esac
done

if [ -x "$root/usr/local/bin/measure" ]; then
  echo "== $(elapsed): the installed tools"
  if as_user 'mkdir -p ~/run && cd ~/run && make-signal square --cycles 4 --offset 1.65 --amplitude 1.0 signal.txt &&
      printf "%s\n" 1000 100 2 A signal.txt | boardsim --circuit rc:5 --no-wait -- measure >/dev/null &&
      plot-results --period 1000 --samples 100 --signal signal.txt &&
      measure-response 5,40 --tones 8 --simulate rc:5 --no-wait' >"$work/step.log" 2>&1; then
    pass "make-signal, measure under boardsim, plot-results, measure-response from /usr/local"
  else
    tail -n 40 "$work/step.log" >&2
    fail "the installed tools"
  fi
fi

echo "pi_build_check.sh: $(elapsed) in all"
if [ "$failures" -ne 0 ]; then
  echo "pi_build_check.sh: $failures steps failed" >&2
  exit 1
fi
echo "pi_build_check.sh: the README's build block works on a clean Debian 13 arm64"
