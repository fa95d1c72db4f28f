#!/usr/bin/env bash
# One whole measurement on the simulated board, with measure-response.
#
#   scripts/demo.sh              virtual time (--no-wait): exact, ends at once
#   scripts/demo.sh --speed 10   real pauses, ten times shorter (about 2 s of runs)
#   scripts/demo.sh --speed 1    real pauses, as on a Pi (about 20 s of runs)
#
# Builds measure and the simulator into build/demo, then measures the response of an RC
# low-pass of 5 ms (the board's output B wired to ADC channel 1 through it, 2 codes of
# noise on every conversion) at 8 tones from 5 to 40 Hz: measure-response plans the
# measurement (the tones at once), levels them from the probe, answers measure's questions on its
# standard input under boardsim, and joins plot-results' estimates at the true instants
# of the simulator's log. Everything lands in out/demo/ (each measurement of measure in
# out/demo/mN/, with its console, result files, signal, plan and log).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

time_mode=(--no-wait)
case "${1:-}" in
  "") ;;
  --speed)
    [ $# -eq 2 ] || { echo "demo.sh: --speed needs a factor, such as --speed 10" >&2; exit 2; }
    time_mode=(--speed "$2") ;;
  *) echo "demo.sh: unknown argument '$1' (try --speed 10)" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh

echo "== building measure and the simulated board in build/demo"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target measure boardsim boardsim_preload >/dev/null

echo "== measure-response 5,40 --tones 8 --simulate rc:5 ${time_mode[*]} --noise-lsb 2 -o out/demo"
status=0
"$root/tools/measure-response" 5,40 --tones 8 --simulate rc:5 "${time_mode[@]}" --noise-lsb 2 \
  -o out/demo --force --measure "$root/build/demo/measure" --boardsim "$root/build/demo/boardsim" || status=$?
echo
echo "The response is in $root/out/demo/: bode.png, runs.png, bode.txt and plan.txt; each"
echo "measurement of measure in out/demo/mN/ (console.txt, measurements_2.txt, mer_2_dft.txt,"
echo "signal.txt, trace.log), which plot-results can draw again on its own."
exit "$status"
