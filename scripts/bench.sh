#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench) and prints their ratios:
#   - the transform's summation against a floor of the same sin and cos calls;
#   - the cost of a simulated conversion with each kind of circuit;
#   - the pacing of measure on the simulated board (real time) against a bare usleep loop;
#   - what the tracer (boardtrace) adds per call and to the sampler's spacing;
#   - the response estimate in real time (--speed 1), nominal and at the trace's instants,
#     idle and under stress-ng on every core (bench/response_real_time.py);
#   - measure-response at --speed 1 on five circuits: wall time against the nominal run
#     periods, and its planning and estimate's own time (bench/measure_response_wall.py;
#     not in --smoke: it takes real time, about two minutes);
#   - plot-results' peak memory on traces of ten runs, against the file's size (bench/trace_memory.py);
#   - the spidev peer (bench/spidev_peer.py, a stepped sine with python3-spidev) against
#     measure-response on the same simulated board in real time: wall times and worst errors
#     against the exact response (bench/peer_race.py; about four minutes, --smoke one short case);
#   - plot-results on make-signal multitone files through two circuits and three timings
#     (bench/multisine_estimate.py; about a minute, --smoke one case);
#   - plot-results' time on traced measurements (bench/estimate_speed.py);
#   - --fit's intervals against the truth over 20 seeds (bench/fit_coverage.py);
#   - a stepped sine's board time against the one-after-another minimum, the probe's settling
#     in virtual time and --timing pi, and the worst errors against the exact response
#     (bench/plan_time.py, virtual time; --smoke one case of each);
#   - trusted means right: the estimate's trusted points against the exact response over
#     circuits, excitations and time modes, and its bounds' coverage over seeds of noise
#     (bench/trust_sweep.py --full, about 20 minutes; --smoke runs one cell);
#   - the bounds where noise does not average: noiseless chirps over offsets of the ADC's
#     steps, and a lead switched on with one run (bench/bound_coverage.py; --smoke two seeds).
#   - measure-response's 95 % bounds against the exact response over circuits, tones, chirp
#     and noise, three noise levels and three time modes (bench/coverage_sweep.py; about
#     40 minutes, most of it the real-time cells, three at a time; --smoke runs one cell).
#
#   scripts/bench.sh [--runs N] [--floor-slack NS]    options go to bench/pacing.py, --runs
#                                                     also to bench/trace_cost.py
#   scripts/bench.sh --smoke    warnings as errors, one short run of each: that they build and run
#
# Everything runs in a scratch directory that is removed at the end. See BENCHMARKS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

preset=bench repetitions=7 min_time=0.2
response=(--trials 5 --stress)
memory=(--values 10000,100000)
if [ "${1:-}" = "--smoke" ]; then
  [ $# -eq 1 ] || { echo "bench.sh: --smoke takes no other option" >&2; exit 2; }
  preset=bench-smoke repetitions=1 min_time=0.01
  set -- --runs 1
  response=(--trials 1)
  memory=(--values 1000)
fi
# The presets' build folders (CMakePresets.json): build/bench, build/bench-smoke.
build="$root/build/$preset"
trace_args=()
[ "$preset" = bench-smoke ] && trace_args+=(--calls 1000)
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --runs) trace_args+=(--runs "${args[i + 1]:-}") ;;
    --runs=*) trace_args+=("${args[i]}") ;;
  esac
done

# Needs CMake, a C++20 compiler and libbenchmark-dev (scripts/install-deps.sh installs them on a
# PC; on a Raspberry Pi install them with apt-get, see BENCHMARKS.md).
echo "== building the benchmarks in $build (Release, preset $preset)"
cmake --preset "$preset" >/dev/null
cmake --build "$build" -j "${MEASURE_JOBS:-$(nproc)}" --target bench_dft bench_usleep_floor bench_circuit bench_trace_calls measure \
  boardsim boardsim_preload boardtrace boardtrace_preload >/dev/null

work=$(mktemp -d /tmp/measure-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== transform: sumDFT against its sin/cos floor ($(nproc) cores)"
"$build/bench/bench_dft" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="$min_time" --benchmark_out=dft.json --benchmark_out_format=json >/dev/null 2>bench_dft.log \
  || { cat bench_dft.log >&2; exit 1; }
/usr/bin/python3 "$root/bench/dft_ratio.py" dft.json

echo "== one simulated conversion with each kind of circuit (virtual clock; medians)"
"$build/bench/bench_circuit" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true >circuit.txt 2>bench_circuit.log || { cat bench_circuit.log >&2; exit 1; }
grep -E '^(Benchmark|BM_)' circuit.txt | grep -vE '_(mean|stddev|cv) '

echo "== pacing on the simulated board (real time) against a bare usleep loop"
/usr/bin/python3 "$root/bench/pacing.py" "$build" "$@"

echo "== the tracer: what boardtrace adds per call and to the spacing (simulated board)"
/usr/bin/python3 "$root/bench/trace_cost.py" "$build" "${trace_args[@]}"

echo "== the response estimate in real time (--speed 1): nominal and at the trace's instants"
/usr/bin/python3 "$root/bench/response_real_time.py" "$build" "${response[@]}"

echo "== plot-results' peak memory on a trace of ten runs, against the file's size"
/usr/bin/python3 "$root/bench/trace_memory.py" "$build" "${memory[@]}"

smoke=()
[ "$preset" = bench-smoke ] && smoke=(--smoke)
echo "== the spidev peer against measure-response, on the same simulated board in real time"
/usr/bin/python3 "$root/bench/peer_race.py" "$build" "${smoke[@]}"

echo "== plot-results on multisine files at the trace's instants, against the exact response"
/usr/bin/python3 "$root/bench/multisine_estimate.py" "$build" "${smoke[@]}"

echo "== plot-results' time on traced measurements (the least of three runs; --smoke: one)"
/usr/bin/python3 "$root/bench/estimate_speed.py" "$build" "${smoke[@]}"

echo "== --fit's 95 % intervals against the truth, through whole measurements (--smoke: two seeds)"
if [ "$preset" = bench-smoke ]; then
  /usr/bin/python3 "$root/bench/fit_coverage.py" "$build" --seeds 2
else
  /usr/bin/python3 "$root/bench/fit_coverage.py" "$build"
fi

echo "== a stepped sine's board time against playing its tones one after another (virtual time)"
/usr/bin/python3 "$root/bench/plan_time.py" "$build" "${smoke[@]}"

if [ "$preset" != bench-smoke ]; then
  echo "== measure-response in real time (--speed 1): wall time against the nominal run periods"
  /usr/bin/python3 "$root/bench/measure_response_wall.py" "$build"
fi

echo "== trusted means right: the sweep of circuits, excitations and time modes, and the bounds' coverage"
if [ "$preset" = bench-smoke ]; then
  /usr/bin/python3 "$root/bench/trust_sweep.py" "$build" --smoke
else
  trust_jobs=${MEASURE_JOBS:-4}
  /usr/bin/python3 "$root/bench/trust_sweep.py" "$build" --full --jobs "$((trust_jobs < 4 ? trust_jobs : 4))"
fi

echo "== the bounds where noise does not average (--smoke: two seeds of one case)"
coverage_seeds=12
[ "$preset" = bench-smoke ] && coverage_seeds=2
/usr/bin/python3 "$root/bench/bound_coverage.py" "$build" --seeds "$coverage_seeds" --offset-spread 0.00731 -- \
  --chirp 1,60 --simulate rc:5 --no-wait
if [ "$preset" != bench-smoke ]; then
  /usr/bin/python3 "$root/bench/bound_coverage.py" "$build" --seeds 12 --offset-spread 0.00731 -- \
    --chirp 1,60 --simulate 'tf:0.053,1;0.0053,1' --no-wait
  /usr/bin/python3 "$root/bench/bound_coverage.py" "$build" --seeds 12 -- \
    --chirp 1,60 --simulate 'tf:0.053,1;0.0053,1' --no-wait --noise-lsb 2 --runs 1
fi

echo "== measure-response's bounds across circuits: coverage of the exact response, trusted points right"
if [ "$preset" = bench-smoke ]; then
  /usr/bin/python3 "$root/bench/coverage_sweep.py" "$build" --smoke
else
  cover_jobs=${MEASURE_JOBS:-8}
  /usr/bin/python3 "$root/bench/coverage_sweep.py" "$build" --jobs "$((cover_jobs < 8 ? cover_jobs : 8))"
fi
