#!/usr/bin/env bash
# Builds the project and runs every test suite. Exit status 0 only when all pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

echo "== native build and tests"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DMEASURE_WERROR=ON
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

echo "== benchmarks: they build and run (one short run; figures are not checked)"
bash scripts/bench.sh --smoke

echo "== armhf cross build and tests (under qemu-arm)"
cmake --preset armhf -DMEASURE_NATIVE_BUILD_DIR="$PWD/build/native"
cmake --build --preset armhf -j "$jobs"
ctest --preset armhf -j "$jobs"

echo "== packages (amd64 and armhf) and their contents"
bash scripts/package.sh
bash tests/packaging/check_packages.sh build/packages

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== ThreadSanitizer: sampler and generator in one run, run after run, three rounds"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target measure boardsim boardsim_preload test_faults_threads
ctest --preset tsan -j "$jobs"

echo "== fuzzing: the dialogue and the signal-file reader, 200000 inputs each"
bash fuzz/run.sh 200000

echo "== fault matrix and memcheck (native build)"
ctest --test-dir build/native --output-on-failure --no-tests=error -R '^faults\.(matrix\.|memcheck$)'
