#!/usr/bin/python3
"""Whether a trusted point of plot-results is right, and whether its stated bounds hold.

The sweep: measure on the simulated board (boardsim --log) across circuits, excitations
and time modes; plot-results --bode-table, at the trace's instants (--trace) and with the
timing assumed nominal; every point up to 0.4 fs against the circuit's exact response
(scipy.signal.freqs on its polynomials). Per cell: the points, the points trusted, and the
points trusted and more than 1 dB or 10 deg off (which must be none).

The coverage: over seeds of --noise 20 and --noise 100 (codes, standard deviation), rc:5
and lowpass2:20,5, chirp and stepped sine, in virtual time: the share of points with
finite bounds whose exact response lies within gain_db_u95 dB and phase_deg_u95 deg
(95 % bounds: 90 to 99 % of them should hold it).

  trust_sweep.py BUILD_DIR [--full | --smoke] [--tools DIR] [--jobs N] [--seeds N]
                 [--stress-cpus LIST] [--circuit NAME ...] [--coverage-only]
  trust_sweep.py BUILD_DIR --cell CIRCUIT EXCITATION MODE SEED [--noise LSB] [--keep DIR]

The fast mode (the default): virtual time with no cost model and with the Pi's (--timing
pi), one seed a cell, coverage over 5 seeds. --full: 3 seeds a cell in virtual time, real
time (--speed 1) idle and under stress-ng, and 20 coverage seeds. --smoke: one cell (rc:5,
chirp, virtual), that the harness still runs. --circuit NAME sweeps only the circuits named,
without the coverage; --coverage-only runs the coverage alone. --cell runs one measurement and prints
plot-results' console and each point beside the exact response: the command that
reproduces a cell of the tables. BUILD_DIR holds measure and boardsim; --tools DIR holds
make-signal and plot-results (default: this checkout's tools/). Prints Markdown tables.
Exit status 0 when every measurement ran (a violation is a figure, not a failure), 1 when a
tool failed, 2 on bad usage.
"""

import argparse
import concurrent.futures
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy
import scipy.signal

ROOT = pathlib.Path(__file__).resolve().parents[1]
BAD_DB, BAD_DEG = 1.0, 10.0
RUNS = 3
SWEEP_NOISE_LSB = 2
MAX_WORKERS = 4
# The chirp and the noise: 1000 ms of 1000 values held 1 ms, 250 samples (fs 250 Hz).
BURST_PERIOD_MS, BURST_SAMPLES = 1000, 250
# A burst about the mid level: a lead-in that lets the switch-on step settle, the
# waveform, and a tail long enough for lowpass2:20,5 (decay 80 ms) to ring down.
LEAD_VALUES, BURST_VALUES, TAIL_VALUES = 150, 400, 450
MID_VOLTS = 1.65
# The largest swing of the response about the mid level, volts (the ADC reads 0 to 3.3 V).
RESPONSE_SWING_VOLTS = 1.0
# The stepped sine: the demo's five tones of 8 to 32 Hz, 2560 ms, 256 samples (fs 100 Hz).
STEPS_PERIOD_MS, STEPS_SAMPLES = 2560, 256
STEPS_ARGS = ["--frequency", "8,32", "--steps", "5"]
EXCITATIONS = ("chirp", "noise", "steps")
COVERAGE_CIRCUITS = ("rc:5", "lowpass2:20,5")
COVERAGE_EXCITATIONS = ("chirp", "steps")
COVERAGE_NOISE_LSB = (20, 100)


def _rc(tau_ms):
    return [1.0], [tau_ms / 1000.0, 1.0]


def _second_order(kind, f0_hz, q):
    w0 = 2 * math.pi * f0_hz
    num = {"lowpass2": [w0 * w0], "highpass2": [1.0, 0.0, 0.0], "bandpass2": [w0 / q, 0.0],
           "notch2": [1.0, 0.0, w0 * w0]}[kind]
    return num, [1.0, w0 / q, w0 * w0]


def _butterworth3(f0_hz):
    """The third-order Butterworth low-pass at f0_hz, as boardsim's tf:B;A writes it."""
    num, den = scipy.signal.butter(3, 2 * math.pi * f0_hz, analog=True)
    num, den = num / den[-1], den / den[-1]
    return "tf:" + ",".join(repr(float(c)) for c in num[-1:]) + ";" + ",".join(repr(float(c)) for c in den), \
        ([float(num[-1])], [float(c) for c in den])


BUTTERWORTH_NAME, BUTTERWORTH_POLYS = _butterworth3(25.0)
BUTTERWORTH20_NAME, BUTTERWORTH20_POLYS = _butterworth3(20.0)
# Each circuit as boardsim names it, and its sections (numerator, denominator in s, in 1/s).
CIRCUITS = {
    "rc:1": [_rc(1)],
    "rc:5": [_rc(5)],
    "lowpass2:20,5": [_second_order("lowpass2", 20, 5)],
    "highpass2:10,0.7": [_second_order("highpass2", 10, 0.7)],
    "bandpass2:20,2": [_second_order("bandpass2", 20, 2)],
    "notch2:25,5": [_second_order("notch2", 25, 5)],
    "rc:2+lowpass2:30,2": [_rc(2), _second_order("lowpass2", 30, 2)],
    "lowpass2:20,5+rc:5": [_second_order("lowpass2", 20, 5), _rc(5)],
    BUTTERWORTH_NAME: [BUTTERWORTH_POLYS],
    BUTTERWORTH20_NAME: [BUTTERWORTH20_POLYS],
}
SHORT_NAMES = {BUTTERWORTH_NAME: "butter3 25 Hz (tf:)", BUTTERWORTH20_NAME: "butter3 20 Hz (tf:)"}


def exact(model, frequency_hz):
    response = numpy.ones(len(frequency_hz), dtype=complex)
    for num, den in CIRCUITS[model]:
        response *= scipy.signal.freqs(num, den, worN=2 * numpy.pi * numpy.asarray(frequency_hz))[1]
    return response


def check_circuits():
    """That each name means to the board what its polynomials say: the tools' parser,
    which follows boardsim's, gives the same response (a sum of no tool under test)."""
    sys.path.insert(0, str(ROOT / "tools"))
    from measuretools import circuit
    grid = numpy.geomspace(0.1, 500, 200)
    for model in CIRCUITS:
        theirs = circuit.response(circuit.parse(model), grid)
        if not numpy.allclose(theirs, exact(model, grid), rtol=1e-9, atol=1e-12):
            raise RuntimeError(f"{model}: the polynomials here and measuretools.circuit disagree")


def time_mode(mode, seed):
    """boardsim's options for a time mode (the seed drives the noise and the Pi's latencies)."""
    return {"virtual": ["--no-wait"], "pi": ["--no-wait", "--timing", "pi"],
            "real": ["--speed", "1"], "loaded": ["--speed", "1"]}[mode] + ["--seed", str(seed)]


def run(command, folder, **kwargs):
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True, **kwargs)
    if done.returncode not in (0, 2) or (done.returncode == 2 and "plot-results" not in command[0]):
        raise RuntimeError(f"{' '.join(map(str, command))} exited {done.returncode}: "
                           f"{(done.stderr or done.stdout).strip()[-400:]}")
    return done


def blocks_dc(model):
    return abs(exact(model, [0.0])[0]) < 1e-9


def bias_options(model, build):
    """A circuit that blocks DC swings about its reference node: where boardsim has --bias,
    at the mid level, as on a single-supply board; without it, about 0 V, half of every swing
    clipped at the ADC's lower rail (which the tool has to say)."""
    if blocks_dc(model) and has_bias(build):
        return ["--bias", str(MID_VOLTS)]
    return []


def has_bias(build):
    shown = subprocess.run([str(pathlib.Path(build) / "boardsim"), "--help"], capture_output=True, text=True)
    return "--bias" in shown.stdout + shown.stderr


def amplitude_for(model):
    """The excitation's amplitude that keeps the response within RESPONSE_SWING_VOLTS of
    the mid level."""
    peak = float(numpy.abs(exact(model, numpy.geomspace(0.1, 500, 2000))).max())
    return min(RESPONSE_SWING_VOLTS, RESPONSE_SWING_VOLTS / peak)


def write_signal(tools, folder, model, excitation, seed):
    """The played file and its period and sample count."""
    amplitude = f"{amplitude_for(model):.4f}"
    if excitation == "steps":
        run([str(tools / "make-signal"), "steps", *STEPS_ARGS, "--offset", str(MID_VOLTS), "--amplitude",
             amplitude, "--period", str(STEPS_PERIOD_MS), "--samples", str(STEPS_SAMPLES), "signal.txt"], folder)
        return STEPS_PERIOD_MS, STEPS_SAMPLES
    shape = ["chirp", "--frequency", "1,99"] if excitation == "chirp" else ["noise", "--seed", str(seed)]
    run([str(tools / "make-signal"), *shape, "--count", str(BURST_VALUES), "--offset", str(MID_VOLTS),
         "--amplitude", amplitude, "--period", str(BURST_PERIOD_MS), "burst.txt"], folder)
    level = f"{MID_VOLTS:.6f}\n"
    body = (folder / "burst.txt").read_text()
    (folder / "signal.txt").write_text(level * LEAD_VALUES + body + level * TAIL_VALUES)
    return BURST_PERIOD_MS, BURST_SAMPLES


def read_table(tools, path):
    """A --bode-table file by its columns, read by the tools' own reader."""
    sys.path.insert(0, str(tools))
    from measuretools.bodetable import read_table as read
    return read(str(path)).columns


def measure(job):
    """One measurement (a dict of job's fields): per method ("trace", "nominal") the points
    up to 0.4 fs with their errors against the exact response, or the refusal's line."""
    build, tools = pathlib.Path(job["build"]), pathlib.Path(job["tools"])
    keep = job.get("keep")
    folder = pathlib.Path(keep) if keep else pathlib.Path(tempfile.mkdtemp(prefix="trust-sweep-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        period, samples = write_signal(tools, folder, job["model"], job["excitation"], job["seed"])
        command = [str(build / "boardsim"), "--circuit", job["model"], *bias_options(job["model"], build),
                   *time_mode(job["mode"], job["seed"]),
                   "--noise", str(job["noise"]), "--log", "trace.log", "--", str(build / "measure")]
        if job.get("cpus"):
            command = ["taskset", "-c", job["cpus"], *command]
        run(command, folder, input=f"{period}\n{samples}\n{RUNS}\nA\nsignal.txt\n")
        fs = 1000.0 / (period // samples)
        results = {}
        for method in job.get("methods", ("trace", "nominal")):
            extra = ["--trace", "trace.log"] if method == "trace" else []
            (folder / f"plots-{method}").mkdir(exist_ok=True)
            plotted = run([str(tools / "plot-results"), "--period", str(period), "--samples", str(samples),
                           "--signal", "signal.txt", "--bode-table", f"bode-{method}.txt", *extra,
                           "-o", f"plots-{method}"], folder)
            if plotted.returncode:
                results[method] = {"refused": plotted.stderr.strip()}
                continue
            table = read_table(tools, folder / f"bode-{method}.txt")
            f = table["frequency_hz"]
            band = (f > 0) & (f <= 0.4 * fs)
            truth = exact(job["model"], f[band])
            with numpy.errstate(divide="ignore"):
                gain_error = table["gain_db"][band] - 20 * numpy.log10(numpy.abs(truth))
            phase_error = (table["phase_deg"][band] - numpy.degrees(numpy.angle(truth)) + 180) % 360 - 180
            missing = numpy.full(band.sum(), numpy.nan)
            results[method] = {
                "frequency": f[band], "trusted": table["trusted"][band] == 1,
                "gain_error": gain_error, "phase_error": phase_error,
                "gain_u95": table.get("gain_db_u95", missing)[band] if "gain_db_u95" in table else missing,
                "phase_u95": table.get("phase_deg_u95", missing)[band] if "phase_deg_u95" in table else missing,
                # The stated upper bound less the truth (another checkout's tools may not state it).
                "upper_margin": (table["gain_db_upper"][band] - 20 * numpy.log10(numpy.abs(truth))
                                 if "gain_db_upper" in table else gain_error),
                "console": plotted.stdout}
        return results
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


def wrong(result):
    off = (numpy.abs(result["gain_error"]) > BAD_DB) | (numpy.abs(result["phase_error"]) > BAD_DEG)
    return result["trusted"] & off


def run_jobs(jobs, workers):
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(measure, jobs))


def cell_figures(results):
    """Over a cell's seeds: points, trusted, wrong, the worst trusted error, refusals."""
    points = trusted = bad = refused = 0
    worst_db = worst_deg = 0.0
    for result in results:
        if "refused" in result:
            refused += 1
            continue
        points += len(result["trusted"])
        trusted += int(result["trusted"].sum())
        bad += int(wrong(result).sum())
        if result["trusted"].any():
            worst_db = max(worst_db, float(numpy.abs(result["gain_error"][result["trusted"]]).max()))
            worst_deg = max(worst_deg, float(numpy.abs(result["phase_error"][result["trusted"]]).max()))
    return points, trusted, bad, worst_db, worst_deg, refused


def cell_text(figures):
    points, trusted, bad, _, _, refused = figures
    if points == 0:
        return f"refused ({refused})" if refused else "no point"
    text = f"{100 * trusted / points:.0f} % of {points}" + (f", **{bad} wrong**" if bad else "")
    return text + (f", {refused} refused" if refused else "")


def print_sweep_table(figures, seeds, biased=False):
    """figures[(mode, model, excitation, method)] as cell_figures gives them; seeds per mode;
    biased: whether the circuits that block DC ran with --bias."""
    modes = list(seeds)
    print(f"Trusted share of the points up to 0.4 fs, of how many (over the seeds), {RUNS} runs, --noise "
          f"{SWEEP_NOISE_LSB}; in bold the trusted points more than {BAD_DB:g} dB or {BAD_DEG:g}° off.\n")
    columns = [(mode, method) for mode in modes for method in ("trace", "nominal")]
    names = [f"{mode} ×{seeds[mode]}, {method}" for mode, method in columns]
    print("| circuit | excitation | " + " | ".join(names) + " |")
    print("| --- | --- |" + " --- |" * len(columns))
    rows = dict.fromkeys((model, excitation) for (_, model, excitation, _) in figures)
    for model, excitation in rows:
        cells = [cell_text(figures[(mode, model, excitation, method)]) for mode, method in columns]
        name = SHORT_NAMES.get(model, model) + (f" (--bias {MID_VOLTS})" if biased and blocks_dc(model) else "")
        print(f"| {name} | {excitation} | " + " | ".join(cells) + " |")
    print()
    for method in ("trace", "nominal"):
        points, trusted, bad = (sum(f[i] for (_, _, _, m), f in figures.items() if m == method) for i in range(3))
        print(f"- {method}: {trusted} of {points} points trusted ({100 * trusted / max(points, 1):.0f} %), "
              f"{bad} of them wrong")


def cell_command(args, model, excitation, mode, seed, noise=SWEEP_NOISE_LSB):
    tools = "" if args.tools == ROOT / "tools" else f" --tools {args.tools}"
    build = os.path.relpath(args.build, ROOT) if args.build.is_relative_to(ROOT) else args.build
    return (f"/usr/bin/python3 bench/trust_sweep.py {build}{tools} --cell '{model}' {excitation} {mode} {seed}"
            + (f" --noise {noise}" if noise != SWEEP_NOISE_LSB else ""))


def sweep(args, modes, seeds):
    cells = [(mode, model, excitation) for mode in modes for model in args.circuit or CIRCUITS
             for excitation in EXCITATIONS]
    if args.smoke:
        cells = [("virtual", "rc:5", "chirp")]
    base = dict(build=str(args.build), tools=str(args.tools), noise=SWEEP_NOISE_LSB)
    by_cell, violations, refusals = {}, [], []
    for mode in dict.fromkeys(c[0] for c in cells):
        jobs = [dict(base, model=model, excitation=excitation, mode=mode, seed=seed,
                     cpus=args.stress_cpus if mode == "loaded" else None)
                for (m, model, excitation) in cells if m == mode for seed in range(1, seeds[mode] + 1)]
        stress = None
        if mode == "loaded":
            stress = subprocess.Popen(["taskset", "-c", args.stress_cpus or f"0-{os.cpu_count() - 1}",
                                       "stress-ng", "--cpu", str(args.stress_count), "--timeout", "3600s", "--quiet"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            results = run_jobs(jobs, 1 if mode == "loaded" else args.jobs)
        finally:
            if stress:
                stress.terminate()
                stress.wait()
        for job, result in zip(jobs, results):
            by_cell.setdefault((mode, job["model"], job["excitation"]), []).append(result)
            for method, r in result.items():
                if "refused" in r:
                    refusals.append((mode, job["model"], job["excitation"], job["seed"], method, r["refused"]))
                elif wrong(r).any():
                    violations.append((mode, job["model"], job["excitation"], job["seed"], method, r))

    figures = {(mode, model, excitation, method): cell_figures([r[method] for r in results])
               for (mode, model, excitation), results in by_cell.items() for method in ("trace", "nominal")}
    print_sweep_table(figures, {mode: len(results) for (mode, _, _), results in by_cell.items()}, has_bias(args.build))
    if violations:
        print("\nTrusted points more than 1 dB or 10° off:\n")
        grouped = {}
        for mode, model, excitation, seed, method, r in violations:
            grouped.setdefault((mode, model, excitation), []).append((seed, method, r))
        for (mode, model, excitation), found in grouped.items():
            parts, worst = [], (0.0, 0.0)
            for method in ("trace", "nominal"):
                mine = [(seed, r) for seed, m, r in found if m == method]
                if not mine:
                    continue
                count = sum(int(wrong(r).sum()) for _, r in mine)
                frequencies = numpy.concatenate([r["frequency"][wrong(r)] for _, r in mine])
                seeds = ", ".join(str(seed) for seed, _ in mine)
                parts.append(f"{method} {count} (seed {seeds}; {frequencies.min():.0f}-{frequencies.max():.0f} Hz)")
                for _, r in mine:
                    bad = wrong(r)
                    worst = (max(worst[0], float(numpy.abs(r["gain_error"][bad]).max())),
                             max(worst[1], float(numpy.abs(r["phase_error"][bad]).max())))
            print(f"- {mode}, {SHORT_NAMES.get(model, model)}, {excitation}: {'; '.join(parts)}; worst "
                  f"{worst[0]:.2f} dB, {worst[1]:.1f}°: `{cell_command(args, model, excitation, mode, found[0][0])}`")
    if refusals:
        print("\nRefused by plot-results:\n")
        for mode, model, excitation, seed, method, line in refusals:
            print(f"- {mode}, {model}, {excitation}, seed {seed}, {method}: {line}")
    print()
    return violations


def coverage(args, seeds):
    base = dict(build=str(args.build), tools=str(args.tools), mode="virtual")
    combos = [(model, excitation, noise) for model in COVERAGE_CIRCUITS for excitation in COVERAGE_EXCITATIONS
              for noise in COVERAGE_NOISE_LSB]
    jobs = [dict(base, model=model, excitation=excitation, noise=noise, seed=seed)
            for (model, excitation, noise) in combos for seed in range(1, seeds + 1)]
    results = run_jobs(jobs, args.jobs)
    print(f"Coverage over {seeds} seeds, {RUNS} runs, virtual time, points up to 0.4 fs: of the points with "
          "finite bounds, the share whose exact response lies within both gain_db_u95 and phase_deg_u95 "
          "(target 90-99 %); the median bounds; the points that are only an "
          "upper bound (infinite gain bound) and how many of those bounds (gain_db_upper) lie at or above "
          "the truth; the trusted points "
          "and how many of them are more than 1 dB or 10° off.\n")
    print("| circuit | excitation | --noise (codes) | method | coverage | median bound | upper bounds (above truth) "
          "| trusted (wrong) |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    outside, wrong_seeds = [], []
    for model, excitation, noise in combos:
        pairs = [(j, r) for j, r in zip(jobs, results)
                 if (j["model"], j["excitation"], j["noise"]) == (model, excitation, noise)]
        mine = [r for _, r in pairs]
        for method in ("trace", "nominal"):
            rs = [r[method] for r in mine if "refused" not in r[method]]
            if not rs:
                print(f"| {model} | {excitation} | {noise} | {method} | refused | | | |")
                continue
            gain_u = numpy.concatenate([r["gain_u95"] for r in rs])
            phase_u = numpy.concatenate([r["phase_u95"] for r in rs])
            gain_e = numpy.abs(numpy.concatenate([r["gain_error"] for r in rs]))
            phase_e = numpy.abs(numpy.concatenate([r["phase_error"] for r in rs]))
            finite = numpy.isfinite(gain_u) & numpy.isfinite(phase_u)
            upper = numpy.isinf(gain_u)
            signed = numpy.concatenate([r["upper_margin"] for r in rs])
            within = (gain_e <= gain_u) & (phase_e <= phase_u)
            trusted = sum(int(r["trusted"].sum()) for r in rs)
            bad = sum(int(wrong(r).sum()) for r in rs)
            if finite.any():
                share = 100 * within[finite].mean()
                text = f"{share:.1f} % of {int(finite.sum())}"
                if not 90 <= share <= 99:
                    text = f"**{text}**"
                    outside.append((model, excitation, noise, method, share))
                median = f"{numpy.median(gain_u[finite]):.2f} dB, {numpy.median(phase_u[finite]):.1f}°"
            else:
                text, median = "no finite bound", ""
            for j, r in pairs:
                if "refused" not in r[method] and wrong(r[method]).any():
                    wrong_seeds.append((model, excitation, noise, method, j["seed"], int(wrong(r[method]).sum())))
            print(f"| {model} | {excitation} | {noise} | {method} | {text} | {median} | "
                  f"{int(upper.sum())} ({int((signed[upper] >= 0).sum())}) | {trusted} ({bad}) |")
    print()
    for model, excitation, noise, method, share in outside:
        print(f"- outside 90-99 %: {model}, {excitation}, --noise {noise}, {method}: {share:.1f} %; "
              f"seed N of 1..{seeds}: "
              f"`{cell_command(args, model, excitation, 'virtual', 'N', noise)}`")
    grouped = {}
    for model, excitation, noise, method, seed, count in wrong_seeds:
        grouped.setdefault((model, excitation, noise, method), []).append((seed, count))
    for (model, excitation, noise, method), found in grouped.items():
        seeds_text = ", ".join(str(seed) for seed, _ in found)
        print(f"- trusted and wrong: {model}, {excitation}, --noise {noise}, {method}: "
              f"{sum(count for _, count in found)} point(s) in seed {seeds_text}; "
              f"`{cell_command(args, model, excitation, 'virtual', found[0][0], noise)}`")
    print()
    return outside


def one_cell(args):
    model, excitation, mode, seed = args.cell
    if model not in CIRCUITS or excitation not in EXCITATIONS or mode not in ("virtual", "pi", "real", "loaded"):
        fail(f"--cell: circuit one of {', '.join(CIRCUITS)}; excitation chirp, noise or steps; "
             "mode virtual, pi, real or loaded")
    result = measure(dict(build=str(args.build), tools=str(args.tools), model=model, excitation=excitation, mode=mode,
                          seed=int(seed), noise=args.noise, keep=str(args.keep) if args.keep else None,
                          cpus=args.stress_cpus if mode == "loaded" else None))
    for method, r in result.items():
        print(f"== {method}")
        if "refused" in r:
            print(r["refused"])
            continue
        print(r["console"].rstrip())
        print("frequency_hz trusted gain_error_db phase_error_deg gain_db_u95 phase_deg_u95")
        for i in range(len(r["frequency"])):
            flag = "  <- trusted and wrong" if wrong(r)[i] else ""
            print(f"{r['frequency'][i]:9.3f} {int(r['trusted'][i])} {r['gain_error'][i]:+8.3f} "
                  f"{r['phase_error'][i]:+8.2f} {r['gain_u95'][i]:8.3f} {r['phase_u95'][i]:7.2f}{flag}")
    if args.keep:
        print(f"files in {args.keep}")


def fail(message):
    print(f"trust_sweep.py: {message}", file=sys.stderr)
    sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--tools", type=pathlib.Path, default=ROOT / "tools")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--jobs", type=int, default=MAX_WORKERS)
    parser.add_argument("--seeds", type=int, help="coverage seeds (default 5, 20 with --full)")
    parser.add_argument("--stress-cpus", help="CPU list (taskset) for the loaded cells and stress-ng "
                                              "(default: unpinned, stress-ng on every core)")
    parser.add_argument("--circuit", action="append", help="sweep only this circuit (repeat for more)")
    parser.add_argument("--coverage-only", action="store_true", help="the coverage alone, without the sweep")
    parser.add_argument("--cell", nargs=4, metavar=("CIRCUIT", "EXCITATION", "MODE", "SEED"))
    parser.add_argument("--noise", type=float, default=SWEEP_NOISE_LSB, help="with --cell: boardsim --noise")
    parser.add_argument("--keep", type=pathlib.Path, help="with --cell: keep the measurement's files here")
    args = parser.parse_args()
    for model in args.circuit or []:
        if model not in CIRCUITS:
            fail(f"--circuit: '{model}' is none of {', '.join(CIRCUITS)}")
    if args.full and args.smoke:
        fail("--full and --smoke exclude each other")
    if args.coverage_only and (args.smoke or args.circuit):
        fail("--coverage-only takes neither --smoke nor --circuit")
    if not 1 <= args.jobs <= MAX_WORKERS:
        fail(f"--jobs must be 1 to {MAX_WORKERS} (the machine is shared)")
    args.build, args.tools = args.build.resolve(), args.tools.resolve()
    for path in (args.build / "measure", args.build / "boardsim", args.tools / "make-signal",
                 args.tools / "plot-results"):
        if not path.is_file():
            fail(f"{path} not found")
    if args.cell:
        one_cell(args)
        return 0
    # stress-ng keeps one worker busy on each CPU it may use.
    args.stress_count = len(os.sched_getaffinity(0))
    if args.stress_cpus:
        pinned = subprocess.run(["taskset", "-c", args.stress_cpus, "nproc"], capture_output=True, text=True)
        if pinned.returncode:
            fail(f"--stress-cpus: {pinned.stderr.strip()}")
        args.stress_count = int(pinned.stdout)
    if args.full and not shutil.which("stress-ng"):
        fail("--full needs stress-ng (scripts/install-deps.sh installs it)")
    modes = {"virtual": 3 if args.full else 1, "pi": 3 if args.full else 1}
    if args.full:
        modes.update(real=1, loaded=1)
    try:
        check_circuits()
        if not args.coverage_only:
            sweep(args, modes, modes)
        if not args.smoke and not args.circuit:
            coverage(args, args.seeds or (20 if args.full else 5))
    except RuntimeError as error:
        print(f"trust_sweep.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
