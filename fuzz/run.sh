#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset: clang, libFuzzer, ASan and UBSan) and runs each for a
# fixed number of inputs from its seeds in fuzz/corpus/<target>, with a fixed seed so that a run
# can be repeated. Exit status 1 on any finding (crash, failed check, sanitizer report, leak, an
# input that takes over 10 s); the input that caused it is kept and its path printed.
# Usage: fuzz/run.sh [INPUTS_PER_TARGET]   (default 200000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-200000}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${MEASURE_JOBS:-$(nproc)}"

status=0
for target in dialogue signal_file; do
  # libFuzzer adds the inputs it finds to the first directory: a scratch one, not the seeds.
  work=$(mktemp -d "/tmp/fuzz-$target-XXXXXX")
  mkdir "$work/found"
  if (cd "$work" && "$root/build/fuzz/fuzz/fuzz_$target" -runs="$runs" -seed=1 -timeout=10 \
        -print_final_stats=1 found "$root/fuzz/corpus/$target" >log.txt 2>&1); then
    tried=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt")
    echo "fuzz_$target: $tried inputs tried, no finding"
    rm -rf "$work"
  else
    tail -n 40 "$work/log.txt"
    echo "fuzz_$target: FINDING; the input and the log are in $work" >&2
    status=1
  fi
done
exit $status
