#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh leaves in DIR:
#   measure_<version>_amd64.deb, measure_<version>_armhf.deb,
#   measure_<version>_arm64.deb and measure-tools_<version>_all.deb, <version> being
#   the project's version from the top-level CMakeLists.txt with the Debian revision
#   (1.0.0-1).
# For each: the control fields (name, version, architecture, maintainer, synopsis,
# dependencies named after the target's packages, libc6's version from the symbol
# versions the programs import), the files it holds, the ELF kind and hardening of the
# programs, the manual pages (check_man_pages.sh); then it unpacks each measure package
# with the tools into a temporary root and runs that root's measure under that root's
# boardsim (the armhf one under qemu-arm, the arm64 one under qemu-aarch64), with
# nothing from the build tree, and again with that root's boardtrace stacked below the
# simulator. Then lintian (check_lintian.sh) and apt (check_installable.sh) on all
# four, and the purge after a run as root (check_purge.sh) of this machine's pair.
#
# usage: check_packages.sh DIR        exit status 0 when every check passes
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

[ $# -eq 1 ] || { echo "usage: check_packages.sh DIR" >&2; exit 2; }
dir=$1

upstream=$(sed -n 's/^ *VERSION \([0-9][0-9.]*\) *$/\1/p' "$source_dir/CMakeLists.txt" | head -n 1)
[ -n "$upstream" ] || { echo "check_packages.sh: no project VERSION in CMakeLists.txt" >&2; exit 2; }
version=$upstream-1

# How each package's programs are started on this machine: the ARM ones under
# qemu-user with the cross toolchain's libraries, with the launcher told to start
# measure the same way.
declare -A emulator=([amd64]="" [armhf]="qemu-arm -L /usr/arm-linux-gnueabihf"
  [arm64]="qemu-aarch64 -L /usr/aarch64-linux-gnu")

# What each package holds (relative to its root), and nothing else but directories.
measure_files=(
  usr/bin/measure
  usr/bin/boardsim
  usr/lib/measure/libboardsim.so
  usr/bin/boardtrace
  usr/lib/measure/libboardtrace.so
  usr/share/doc/measure/README.md.gz
  usr/share/doc/measure/cost-model.md
  usr/share/doc/measure/copyright
  usr/share/doc/measure/changelog.Debian.gz
  usr/share/lintian/overrides/measure
  usr/share/man/man1/measure.1.gz
  usr/share/man/man1/boardsim.1.gz
  usr/share/man/man1/boardtrace.1.gz
  usr/share/man/man5/boardsim-log.5.gz
)
tools_files=(
  usr/bin/make-signal
  usr/bin/plot-results
  usr/bin/measure-response
  usr/share/doc/measure-tools/copyright
  usr/share/doc/measure-tools/changelog.Debian.gz
  usr/share/doc/measure-tools/estimation.md.gz
  usr/share/doc/measure-tools/bode.png
  usr/share/doc/measure-tools/bode-steps.png
  usr/share/lintian/overrides/measure-tools
  usr/share/man/man1/make-signal.1.gz
  usr/share/man/man1/plot-results.1.gz
  usr/share/man/man1/measure-response.1.gz
)
# Besides those, the tools package may hold the Python code that its two programs
# share, in one of these places.
tools_shared='^\./usr/share/measure-tools/measuretools/(commands/)?[^/]+\.py$'

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d /tmp/measure-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT

field() { dpkg-deb -f "$1" "$2"; }

check_common_control() {  # LABEL DEB PACKAGE ARCH
  local label=$1 deb=$2 package=$3 arch=$4 actual
  for pair in "Package=$package" "Version=$version" "Architecture=$arch" "Source=measure"; do
    actual=$(field "$deb" "${pair%%=*}")
    [ "$actual" = "${pair#*=}" ] && pass "$label: ${pair%%=*} $actual" ||
      fail "$label: ${pair%%=*} is '$actual', not '${pair#*=}'"
  done
  local homepage
  homepage=$(field "$deb" Homepage)
  [[ $homepage =~ ^https://[^\ ]+$ ]] && pass "$label: Homepage $homepage" || fail "$label: Homepage '$homepage' is not an https URL"
  local maintainer
  maintainer=$(field "$deb" Maintainer)
  [[ $maintainer =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\.[a-z]+\>$ && $maintainer != *@localhost* ]] &&
    pass "$label: Maintainer $maintainer" || fail "$label: Maintainer '$maintainer' is not 'Name <user@domain>'"
  # The synopsis and every line of the long description under 80 characters.
  local description long
  description=$(field "$deb" Description)
  long=$(awk 'length($0) >= 80' <<<"$description")
  [ -z "$long" ] && pass "$label: description lines under 80 characters" ||
    fail "$label: description lines of 80 characters or more: $long"
}

# The ELF files under ROOT/usr, one a line (check_contents has checked which files
# the package holds).
elf_files() {  # ROOT
  find "$1/usr" -type f | sort | while IFS= read -r f; do
    [ "$(head -c 4 "$f" | tr -d '\0')" = $'\x7fELF' ] && printf '%s\n' "$f"
  done
}

check_measure_control() {  # ARCH DEB ROOT
  local arch=$1 deb=$2 root=$3 depends
  check_common_control "$arch" "$deb" measure "$arch"
  depends=$(field "$deb" Depends)
  echo "$arch: Depends: $depends"
  [ "$(field "$deb" Recommends)" = "measure-tools" ] && pass "$arch: recommends measure-tools" ||
    fail "$arch: Recommends is '$(field "$deb" Recommends)', not measure-tools"
  # The tools take measure's programs of any architecture (measure:any).
  [ "$(field "$deb" Multi-Arch)" = allowed ] && pass "$arch: Multi-Arch: allowed" ||
    fail "$arch: Multi-Arch is '$(field "$deb" Multi-Arch)', not allowed"
  # The cross toolchain's own packages and architecture qualifiers do not exist on the target.
  [[ $depends == *-cross* ]] && fail "$arch: depends on a cross-toolchain package"
  [[ $depends == *:* ]] && fail "$arch: a dependency carries an architecture qualifier"
  [[ $depends =~ (^|,\ )libstdc\+\+6\ \(\>=\ [0-9] ]] && pass "$arch: depends on libstdc++6 with a version" ||
    fail "$arch: no versioned dependency on libstdc++6"
  # glibc names each version node after the release that brought it: the programs
  # need the newest GLIBC_x.y they import, and no newer libc6.
  local needed
  local -a elf=()
  mapfile -t elf < <(elf_files "$root")
  needed=$(readelf -V -W "${elf[@]}" |
    grep -oE 'Name: GLIBC_[0-9.]+' | sed 's/Name: GLIBC_//' | sort -uV | tail -n 1)
  if [ -z "$needed" ]; then
    fail "$arch: no GLIBC version node imported (readelf)"
  elif [[ $depends =~ (^|,\ )libc6\ \(\>=\ $needed\)(,|$) ]]; then
    pass "$arch: depends on libc6 (>= $needed), the newest GLIBC_ node imported"
  else
    fail "$arch: Depends does not say libc6 (>= $needed), the newest GLIBC_ node imported"
  fi
}

check_tools_control() {  # DEB
  local deb=$1 depends p
  check_common_control all "$deb" measure-tools all
  depends=$(field "$deb" Depends)
  echo "all: Depends: $depends"
  # Exactly what the tools import beyond the standard library, and Python itself.
  local imports expected
  imports=$(/usr/bin/python3 "$here/third_party_imports.py" "$source_dir/tools" | sort -u | tr '\n' ' ')
  expected="python3 $(for m in $imports; do
    case $m in measuretools) ;; *) printf 'python3-%s ' "$m" ;; esac; done)"
  [ "$(tr ',' ' ' <<<"$depends" | tr -s ' ' '\n' | sort | tr '\n' ' ')" = "$(tr ' ' '\n' <<<"$expected" | grep . | sort | tr '\n' ' ')" ] &&
    pass "all: depends on exactly $expected(the tools import: $imports)" ||
    fail "all: Depends '$depends', the tools import $imports"
  [ "$(field "$deb" Recommends)" = "measure:any" ] && pass "all: recommends measure:any" ||
    fail "all: Recommends is '$(field "$deb" Recommends)', not measure:any"
  # The module byte-compiled when installed, the byte-code removed before removal.
  local script
  for script in postinst:py3compile prerm:py3clean; do
    dpkg-deb -I "$deb" "${script%%:*}" 2>/dev/null | grep -q "${script#*:} -p measure-tools" &&
      pass "all: ${script%%:*} runs ${script#*:}" || fail "all: no ${script%%:*} that runs ${script#*:}"
  done
  # The tools serve measure of any architecture (measure:armhf on arm64, say).
  [ "$(field "$deb" Multi-Arch)" = foreign ] && pass "all: Multi-Arch: foreign" ||
    fail "all: Multi-Arch is '$(field "$deb" Multi-Arch)', not foreign"
}

check_contents() {  # LABEL DEB ROOT EXTRA_PATTERN FILE...
  local label=$1 deb=$2 root=$3 extra=$4 listing f
  shift 4
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "$@"; do
    grep -qx "\./$f" <<<"$listing" && pass "$label: holds /$f" || fail "$label: /$f missing"
  done
  local stray="" line
  while IFS= read -r line; do
    case $line in */) continue ;; esac
    printf '%s\n' "$@" | grep -qx "${line#./}" && continue
    [ -n "$extra" ] && [[ $line =~ $extra ]] && [[ $line != *__pycache__* ]] && continue
    stray+=" $line"
  done <<<"$listing"
  [ -z "$stray" ] && pass "$label: nothing else" || fail "$label: unexpected files:$stray"
  dpkg-deb -x "$deb" "$root"
}

check_programs() {  # ARCH ROOT
  local arch=$1 root=$2 f
  local -a elf=()
  mapfile -t elf < <(elf_files "$root")
  sh "$here/check_elf.sh" "$arch" "${elf[@]}" >/dev/null && pass "$arch: ELF kind" || fail "$arch: ELF kind (see above)"
  # Hardening: read-only relocations, bound at start-up.
  for f in "${elf[@]}"; do
    if readelf -l -W "$f" | grep -q GNU_RELRO && readelf -d -W "$f" | grep -qE '\(FLAGS\) +BIND_NOW|\(FLAGS_1\) +Flags:.* NOW'; then
      pass "$arch: ${f#"$root"} has RELRO and BIND_NOW"
    else
      fail "$arch: ${f#"$root"} lacks RELRO or BIND_NOW"
    fi
  done
}

check_pages() {  # ARCH ROOT
  local arch=$1 root=$2 program
  local -a programs=()
  for program in "$root"/usr/bin/*; do
    # The programs that answer --help are checked against their pages where they run
    # natively; measure takes no options.
    if [ "$arch" = amd64 ] && [ "$(basename "$program")" != measure ]; then
      programs+=(--help-of "$program")
    else
      programs+=("$program")
    fi
  done
  sh "$here/check_man_pages.sh" "$root/usr/share/man/man1" "${programs[@]}" &&
    pass "$arch: manual pages" || fail "$arch: manual pages (see above)"
  if [ -d "$root/usr/share/man/man5" ]; then
    sh "$here/check_man_pages.sh" "$root/usr/share/man/man5" &&
      pass "$arch: manual pages of section 5" || fail "$arch: manual pages of section 5 (see above)"
  fi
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
  # The package's tracer, stacked below its simulator, finds its library and records them.
  (cd "$run" && printf '10\n100\n1\nA\nsignal.txt\n' |
    env -u BOARDSIM_LIBRARY -u BOARDTRACE_LIBRARY -u LD_PRELOAD BOARDSIM_EMULATOR="${emulator[$arch]}" \
      "${prefix[@]}" "$root/usr/bin/boardsim" --no-wait --circuit wire -- \
      "$root/usr/bin/boardtrace" --log "$run/trace.log" -- "$root/usr/bin/measure" >"$run/out" 2>"$run/err")
  status=$?
  [ "$status" -eq 0 ] && pass "$arch: measure ran under boardtrace, status 0" ||
    { fail "$arch: measure under boardtrace ended with status $status"; cat "$run/err" >&2; }
  for node in spidev0.0 spidev0.1; do
    transfers=$(grep -c "node=$node call=ioctl .*req=SPI_IOC_MESSAGE(1) .*before_ns=" "$run/trace.log" 2>/dev/null)
    [ "${transfers:-0}" -ge 100 ] && pass "$arch: $transfers transfers on $node traced" ||
      fail "$arch: $transfers transfers on $node traced"
  done
}

tools_deb=$dir/measure-tools_${version}_all.deb
if [ -f "$tools_deb" ]; then
  echo "== $tools_deb"
  check_tools_control "$tools_deb"
  check_contents all "$tools_deb" "$work/tools" "$tools_shared" "${tools_files[@]}"
  elf=$(find "$work/tools" -type f -exec sh -c 'head -c 4 "$1" | grep -q "^.ELF"' sh {} \; -print)
  [ -z "$elf" ] && pass "all: no ELF file" || fail "all: ELF files in an Architecture: all package: $elf"
else
  fail "no package $tools_deb"
fi

for arch in amd64 armhf arm64; do
  deb=$dir/measure_${version}_${arch}.deb
  if [ ! -f "$deb" ]; then
    fail "$arch: no package $deb"
    continue
  fi
  echo "== $deb"
  root=$work/root-$arch
  mkdir -p "$root"
  check_contents "$arch" "$deb" "$root" "" "${measure_files[@]}"
  check_measure_control "$arch" "$deb" "$root"
  check_programs "$arch" "$root"
  # The tools beside the programs, as apt installs them together.
  [ -f "$tools_deb" ] && dpkg-deb -x "$tools_deb" "$root"
  check_pages "$arch" "$root"
  bash "$here/check_references.sh" "$root" && pass "$arch: manual pages and documents name installed files only" ||
    fail "$arch: manual pages or documents name files not installed (see above)"
  check_run "$arch" "$root"
done

echo "== lintian"
bash "$here/check_lintian.sh" "$dir" || fail "lintian (see above)"
echo "== lintian of Debian 13"
bash "$here/check_lintian.sh" --trixie "$dir" || fail "lintian of Debian 13 (see above)"
echo "== apt-get install --simulate"
bash "$here/check_installable.sh" "$dir" || fail "apt-get install --simulate (see above)"
echo "== install, run as root, purge"
bash "$here/check_purge.sh" "$dir"
case $? in
  0) ;;
  77) echo "skip: install and purge (not root)" ;;
  *) fail "install, run as root, purge (see above)" ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "check_packages.sh: $failures checks failed" >&2
  exit 1
fi
echo "check_packages.sh: all checks passed"
