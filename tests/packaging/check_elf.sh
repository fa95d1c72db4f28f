#!/bin/sh
# Checks that every FILE is an ELF object for the Debian architecture ARCH: the
# word size, machine and ABI that `file` and `readelf -h` report. For armhf that is
# 32-bit ARM, EABI version 5, hard-float ABI, and for executables the hard-float
# loader /lib/ld-linux-armhf.so.3 (a soft-float or ARMv6 build has another one);
# for arm64 64-bit ARM (aarch64) and the loader /lib/ld-linux-aarch64.so.1.
#
# usage: check_elf.sh ARCH FILE...     exit status 0 when every check passes
set -u
[ $# -ge 2 ] || { echo "usage: check_elf.sh ARCH FILE..." >&2; exit 2; }
arch=$1
shift

# What `file` and readelf's "Flags:" line must show, per architecture; the
# interpreter is checked for executables only.
case $arch in
  armhf)
    file_patterns='ELF 32-bit LSB|, ARM, EABI5 '
    flags_pattern='hard-float ABI'
    interpreter='/lib/ld-linux-armhf.so.3' ;;
  arm64)
    file_patterns='ELF 64-bit LSB|, ARM aarch64, '
    flags_pattern=''
    interpreter='/lib/ld-linux-aarch64.so.1' ;;
  amd64)
    file_patterns='ELF 64-bit LSB|, x86-64, '
    flags_pattern=''
    interpreter='/lib64/ld-linux-x86-64.so.2' ;;
  *) echo "check_elf.sh: no checks for architecture $arch" >&2; exit 2 ;;
esac

failures=0
fail() { echo "FAIL: $1" >&2; failures=$((failures + 1)); }

for f in "$@"; do
  description=$(file -b "$f") || { fail "$f: file cannot read it"; continue; }
  echo "$f: $description"
  old_ifs=$IFS; IFS='|'
  for p in $file_patterns; do
    case $description in *"$p"*) ;; *) fail "$f: file does not say '$p'" ;; esac
  done
  IFS=$old_ifs
  if [ -n "$flags_pattern" ]; then
    flags=$(readelf -h "$f" | sed -n 's/^ *Flags: *//p')
    echo "$f: flags $flags"
    case $flags in *"$flags_pattern"*) ;; *) fail "$f: ELF flags lack '$flags_pattern'" ;; esac
  fi
  case $description in
    *executable*|*"pie executable"*)
      case $description in *"interpreter $interpreter"*) ;; *) fail "$f: interpreter is not $interpreter" ;; esac ;;
  esac
done
[ "$failures" -eq 0 ]
