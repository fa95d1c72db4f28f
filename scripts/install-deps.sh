#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake git file
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-numpy python3-matplotlib python3-spidev
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user dpkg-dev
  clang libclang-rt-dev valgrind
  spi-tools ngspice libeigen3-dev python3-scipy python3-pandas stress-ng xxd
  lintian scdoc man-db mmdebstrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run 'sudo scripts/install-deps.sh' once" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
