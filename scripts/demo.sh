#!/usr/bin/env bash
# One whole measurement on the simulated board, then its plots.
#
#   scripts/demo.sh              virtual time (--no-wait): exact, ends at once
#   scripts/demo.sh --speed 10   real pauses, ten times shorter (about 2 s)
#
# Builds measure and the simulator into build/demo, makes a chirp with
# make-signal, answers measure's questions from standard input with the board's
# output B wired to ADC channel 1 through an RC low-pass of 5 ms, and draws the
# result files with plot-results. Everything it writes lands in out/demo/.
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

echo "== measuring: boardsim --circuit rc:5 ${time_mode[*]} --noise 2 -- measure"
printf '%s\n' "$period" "$samples" "$runs" A signal.txt |
  "$root/build/demo/boardsim" --circuit rc:5 "${time_mode[@]}" --noise 2 -- "$root/build/demo/measure" \
  > console.txt
tail -n 4 console.txt

echo "== plotting"
"$root/tools/plot-results" --period "$period" --samples "$samples" --signal signal.txt \
  --bode-table bode.txt
echo
echo "The plots are in $root/out/demo/: runs.png, spectrum.png, bode.png"
echo "(the console dialogue in console.txt, the estimate as numbers in bode.txt)."
