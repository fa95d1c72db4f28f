#!/usr/bin/env bash
# One whole measurement on the simulated board, then its plots.
#
#   scripts/demo.sh              virtual time (--no-wait): exact, ends at once
#   scripts/demo.sh --speed 10   real pauses, ten times shorter (about 2 s)
#   scripts/demo.sh --speed 1    real pauses, as on a Pi (about 3 s and 8 s)
#
# Builds measure and the simulator into build/demo, makes a chirp with
# make-signal, answers measure's questions from standard input with the board's
# output B wired to ADC channel 1 through an RC low-pass of 5 ms, and draws the
# result files with plot-results, at the true instants of the simulator's log
# (--trace). Then the same with a stepped sine. Everything lands in out/demo/
# (the stepped sine in out/demo/steps/).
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

# 1000 ms period, 250 samples: a sample every 4 ms (250 Hz), each signal value
# held 1 ms. The chirp sweeps 1 to 99 Hz in 800 values from 0 V back to 0 V,
# then rests at 0 V, so the circuit starts and ends the record at rest.
period=1000 samples=250 runs=3
rm -rf out/demo
mkdir -p out/demo
cd out/demo

echo "== making the signal"
"$root/tools/make-signal" chirp --frequency 1,99 --offset 1.5 --amplitude 1.5 --phase -90 \
  --count 800 --rest 200 --period "$period" --samples "$samples" signal.txt

measure_and_plot() {  # PERIOD SAMPLES
  echo "== measuring: boardsim --circuit rc:5 ${time_mode[*]} --noise 2 --log trace.log -- measure"
  printf '%s\n' "$1" "$2" "$runs" A signal.txt |
    "$root/build/demo/boardsim" --circuit rc:5 "${time_mode[@]}" --noise 2 --log trace.log \
    -- "$root/build/demo/measure" > console.txt
  tail -n 4 console.txt
  echo "== plotting at the true instants of trace.log"
  "$root/tools/plot-results" --period "$1" --samples "$2" --signal signal.txt --trace trace.log \
    --bode-table bode.txt
}
measure_and_plot "$period" "$samples"

# The stepped sine: 2560 ms, 256 samples (a sample every 10 ms, values held
# 2 ms), six tones from 8 to 32 Hz (the circuit's corner is at 31.8 Hz), four
# cycles each after one to settle: 2088 ms of the 2560 ms record.
echo "== making a stepped sine"
mkdir -p steps
cd steps
"$root/tools/make-signal" steps --frequency 8,32 --steps 6 --tone-cycles 4 --settle 1 --amplitude 1.5 \
  --period 2560 --samples 256 signal.txt
measure_and_plot 2560 256
echo
echo "The plots are in $root/out/demo/ and $root/out/demo/steps/: runs.png, spectrum.png, bode.png"
echo "(the console dialogue in console.txt, the simulator's log in trace.log, the estimate as"
echo "numbers in bode.txt)."
