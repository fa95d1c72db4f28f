#!/usr/bin/env bash
# Builds the Debian packages of measure for this PC (amd64) and for the Raspberry Pi
# (armhf, cross-compiled), and copies both to build/packages/:
#   build/packages/measure_<version>_amd64.deb
#   build/packages/measure_<version>_armhf.deb
# Uses the native and armhf presets and their build directories build/native and
# build/armhf, so a build that scripts/test.sh has made is reused.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
out=build/packages
mkdir -p "$out"
rm -f "$out"/*.deb

for preset in native armhf; do
  echo "== package: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  rm -rf "build/$preset/package"
  cpack --config "build/$preset/CPackConfig.cmake" -B "build/$preset/package"
  cp build/"$preset"/package/*.deb "$out"/
done
ls -1 "$out"/*.deb
