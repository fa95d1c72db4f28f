#!/usr/bin/env bash
# Builds the Debian packages for this PC (amd64) and for the Raspberry Pi (armhf and
# arm64, cross-compiled), and copies them to build/packages/:
#   build/packages/measure_<version>_amd64.deb
#   build/packages/measure_<version>_armhf.deb
#   build/packages/measure_<version>_arm64.deb
#   build/packages/measure-tools_<version>_all.deb   (the tools, for all three)
# <version> is the project's version with the Debian revision, such as 1.0.0-1.
# Uses the native, armhf and arm64 presets and their build directories build/native,
# build/armhf and build/arm64, so a build that scripts/test.sh has made is reused.
# The maintainer field comes from the cache variable MEASURE_PACKAGE_MAINTAINER, for
# instance
#   cmake --preset native -DMEASURE_PACKAGE_MAINTAINER="Jane Doe <jane@example.net>"
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${MEASURE_JOBS:-$(nproc)}
out=build/packages
mkdir -p "$out"
rm -f "$out"/*.deb

for preset in native armhf arm64; do
  echo "== package: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  rm -rf "build/$preset/package"
  cpack --config "build/$preset/CPackConfig.cmake" -B "build/$preset/package"
  cp build/"$preset"/package/measure_*.deb "$out"/
done
# Every build makes the same architecture-independent tools package: one is enough.
cp build/native/package/measure-tools_*_all.deb "$out"/
ls -1 "$out"/*.deb
