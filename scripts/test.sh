#!/usr/bin/env bash
# Builds the project and runs every test suite, each stage with its CMake preset
# (CMakePresets.json). Exit status 0 only when all pass.
#
# It installs what is missing first (scripts/install-deps.sh), so every optional
# package is there: a test that would be skipped for want of one fails instead
# (MEASURE_NO_SKIP=1, see tests/support/needs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export MEASURE_NO_SKIP=1

jobs=${MEASURE_JOBS:-$(nproc)}

echo "== native build and tests"
cmake --preset native
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

echo "== native tests as on a Pi with only the build's packages: the others hidden, their tests skipped by name"
/usr/bin/python3 tests/support/run_without_optional.py build/native -j "$jobs"

echo "== benchmarks: they build and run (one short run; figures are not checked)"
bash scripts/bench.sh --smoke

echo "== armhf cross build and tests (under qemu-arm)"
cmake --preset armhf -DMEASURE_NATIVE_BUILD_DIR="$PWD/build/native"
cmake --build --preset armhf -j "$jobs"
ctest --preset armhf -j "$jobs"

echo "== arm64 cross build and tests (under qemu-aarch64)"
cmake --preset arm64 -DMEASURE_NATIVE_BUILD_DIR="$PWD/build/native"
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64 -j "$jobs"

echo "== packages (amd64, armhf, arm64 and the tools): contents, manual pages, lintian of Debian 12 and 13, apt, install and purge in a clean Debian 13, two builds alike"
bash scripts/package.sh
bash tests/packaging/check_packages.sh build/packages
bash tests/packaging/check_reproducible.sh

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== ThreadSanitizer: sampler and generator in one run, the tracer below the simulator (and stopped by signals), shell clients that fork, three rounds"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target measure boardsim boardsim_preload test_faults_threads \
  boardtrace boardtrace_preload sim_exit_with sim_sleep_pacer sim_spidev_calls test_trace_signals
ctest --preset tsan -j "$jobs"

echo "== fuzzing: the dialogue and the signal-file reader, 200000 inputs each"
bash fuzz/run.sh 200000

echo "== fault matrix and memcheck (native build)"
ctest --preset native -R '^faults\.(matrix\.|memcheck$)'
