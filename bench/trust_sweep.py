"""Whether trusted means right: measurements on the simulated board across circuits,
excitations and time modes, each point of plot-results' estimate against the circuit's
exact response; and whether the stated 95 % bounds hold over seeds of noise.

  trust_sweep.py BUILD_DIR [--jobs N] [--seeds N] [--real] [--stress]

The sweep: rc:1, rc:5, lowpass2:20,5, highpass2:10,0.7, bandpass2:20,2, notch2:25,5,
the cascade lowpass2:20,5+rc:5 and a third-order Butterworth tf: at 20 Hz; a chirp, a
noise and a stepped sine around the ADC's mid-range; virtual time without and with the
Pi's cost model (and with --real, real time idle, and under stress-ng with --stress).
Per cell: the share of points up to 0.4 fs that are trusted, and the count of trusted
points more than 1 dB or 10 deg off (which must be 0), at the trace's instants and
with nominal timing.

The coverage run: --seeds seeds (default 20) of --noise 20 and --noise 100, rc:5 and
lowpass2:20,5, chirp and stepped sine, at the trace's instants: the share of points up
to 0.4 fs with finite bounds whose exact response lies within both stated bounds.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from measuretools import circuit  # noqa: E402

CIRCUITS = ["rc:1", "rc:5", "lowpass2:20,5", "highpass2:10,0.7", "bandpass2:20,2", "notch2:25,5",
            "lowpass2:20,5+rc:5", "tf:1;5.04e-7,1.267e-4,0.015915,1"]
MID_VOLTS = 1.65
# The chirp and the noise: 1000 ms, 250 samples (fs 250 Hz); the stepped sine 2560 ms, 256 samples (100 Hz).
CHIRP_PERIOD, CHIRP_SAMPLES = 1000, 250
STEPS_PERIOD, STEPS_SAMPLES = 2560, 256
RUNS = 3
BAD_DB, BAD_DEG = 1.0, 10.0


def amplitude_for(model):
    """A swing that keeps the response within the ADC's range about mid-range, where the
    circuit passes DC (a high-pass or band-pass swings about 0 V whatever is done)."""
    grid = numpy.geomspace(0.5, 125, 400)
    peak = float(numpy.abs(circuit.response(circuit.parse(model), grid)).max())
    return min(1.2, 1.2 / max(peak, 1e-9))


def write_burst(folder, shape, model, period):
    """The excitation as a burst about mid-range: 100 ms of the level before, 480 ms after."""
    amplitude = f"{amplitude_for(model):.4f}"
    if shape == "chirp":
        args = ["chirp", "--frequency", "1,99", "--count", "420"]
    else:
        args = ["noise", "--count", "420", "--seed", "3"]
    made = subprocess.run([os.path.join(ROOT, "tools", "make-signal"), *args, "--offset", str(MID_VOLTS),
                           "--amplitude", amplitude, "--period", str(period), "burst.txt"], cwd=folder,
                          capture_output=True, text=True)
    if made.returncode:
        raise RuntimeError(made.stderr)
    level = f"{MID_VOLTS:.6f}\n"
    with open(os.path.join(folder, "burst.txt")) as burst:
        body = burst.read()
    with open(os.path.join(folder, "signal.txt"), "w") as signal:
        signal.write(level * 100 + body + level * 480)


def write_steps(folder, model):
    made = subprocess.run([os.path.join(ROOT, "tools", "make-signal"), "steps", "--frequency", "8,32", "--steps", "5",
                           "--settle", "2", "--tone-cycles", "4", "--offset", str(MID_VOLTS), "--amplitude",
                           f"{amplitude_for(model):.4f}", "--period", str(STEPS_PERIOD), "--samples",
                           str(STEPS_SAMPLES), "signal.txt"], cwd=folder, capture_output=True, text=True)
    if made.returncode:
        raise RuntimeError(made.stderr)


def read_table(path):
    header, rows = None, []
    with open(path) as table:
        for line in table:
            if line.startswith("# bin "):
                header = line[2:].split()
            elif not line.startswith("#"):
                rows.append([float(value) for value in line.split()])
    values = numpy.array(rows, ndmin=2)
    return {name: values[:, i] for i, name in enumerate(header)}


def measure(build, model, excitation, board, seed=1, noise=2, traced_only=False):
    """One measurement: for the trace's instants and (unless traced_only) nominal timing,
    the errors of every point up to 0.4 fs against the exact response, and the table."""
    folder = tempfile.mkdtemp(prefix="trust-")
    try:
        if excitation == "steps":
            write_steps(folder, model)
            period, samples = STEPS_PERIOD, STEPS_SAMPLES
        else:
            write_burst(folder, excitation, model, CHIRP_PERIOD)
            period, samples = CHIRP_PERIOD, CHIRP_SAMPLES
        subprocess.run([os.path.join(build, "boardsim"), "--circuit", model, *board, "--noise", str(noise),
                        "--seed", str(seed), "--log", "trace.log", "--", os.path.join(build, "measure")],
                       cwd=folder, input=f"{period}\n{samples}\n{RUNS}\nA\nsignal.txt\n", text=True,
                       capture_output=True, check=True)
        results = {}
        for method in (["trace"] if traced_only else ["trace", "nominal"]):
            extra = ["--trace", "trace.log"] if method == "trace" else []
            plotted = subprocess.run([os.path.join(ROOT, "tools", "plot-results"), "--period", str(period),
                                      "--samples", str(samples), "--signal", "signal.txt", "--bode-table",
                                      "bode.txt", *extra], cwd=folder, capture_output=True, text=True)
            if plotted.returncode:
                results[method] = None
                continue
            table = read_table(os.path.join(folder, "bode.txt"))
            fs = 1000.0 / (period // samples)
            band = (table["frequency_hz"] > 0) & (table["frequency_hz"] <= 0.4 * fs)
            exact = circuit.response(circuit.parse(model), table["frequency_hz"][band])
            with numpy.errstate(divide="ignore"):
                gain = numpy.abs(table["gain_db"][band] - 20 * numpy.log10(numpy.abs(exact)))
            phase = numpy.abs((table["phase_deg"][band] - numpy.degrees(numpy.angle(exact)) + 180) % 360 - 180)
            results[method] = dict(trusted=table["trusted"][band] == 1, gain=gain, phase=phase,
                                   gain_u=table["gain_db_u95"][band], phase_u=table["phase_deg_u95"][band])
        return results
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def cell_text(result):
    if result is None:
        return "refused"
    trusted = result["trusted"]
    bad = trusted & ((result["gain"] > BAD_DB) | (result["phase"] > BAD_DEG))
    return f"{100 * trusted.mean():3.0f} % of {len(trusted):3d}, {int(bad.sum())} wrong"


def sweep(build, modes, jobs):
    print(f"trusted share of the points up to 0.4 fs, and trusted points more than {BAD_DB:g} dB or "
          f"{BAD_DEG:g} deg off ({RUNS} runs, --noise 2)")
    cells = [(model, excitation, mode) for mode in modes for model in CIRCUITS
             for excitation in ("chirp", "noise", "steps")]
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda cell: measure(build, cell[0], cell[1], modes[cell[2]]), cells))
    total_bad = 0
    for (model, excitation, mode), result in zip(cells, results):
        for method in ("trace", "nominal"):
            r = result.get(method)
            if r is not None:
                total_bad += int((r["trusted"] & ((r["gain"] > BAD_DB) | (r["phase"] > BAD_DEG))).sum())
        print(f"  {mode:14s} {model:34s} {excitation:6s} trace: {cell_text(result['trace']):22s} "
              f"nominal: {cell_text(result['nominal'])}")
    print(f"trusted and wrong over the sweep: {total_bad}")


def coverage(build, seeds, jobs):
    print(f"coverage: the exact response within the stated bounds, points up to 0.4 fs with finite bounds, "
          f"{seeds} seeds, {RUNS} runs, at the trace's instants")
    for model in ("rc:5", "lowpass2:20,5"):
        for excitation in ("chirp", "steps"):
            for noise in (20, 100):
                with ThreadPoolExecutor(jobs) as pool:
                    results = list(pool.map(lambda seed: measure(build, model, excitation, ["--no-wait"], seed,
                                                                 noise, traced_only=True)["trace"],
                                            range(1, seeds + 1)))
                inside, points, trusted, wrong = 0, 0, 0, 0
                for r in results:
                    if r is None:
                        continue
                    finite = numpy.isfinite(r["gain_u"])
                    within = (r["gain"] <= r["gain_u"]) & (r["phase"] <= r["phase_u"])
                    inside += int(within[finite].sum())
                    points += int(finite.sum())
                    trusted += int(r["trusted"].sum())
                    wrong += int((r["trusted"] & ((r["gain"] > BAD_DB) | (r["phase"] > BAD_DEG))).sum())
                share = inside / points if points else float("nan")
                print(f"  {model:14s} {excitation:6s} --noise {noise:3d}: {100 * share:5.1f} % of {points:5d} "
                      f"points within their bounds; {trusted} trusted, {wrong} of them wrong")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--real", action="store_true", help="also real time, idle")
    parser.add_argument("--stress", action="store_true", help="with --real, also under stress-ng on every core")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    modes = {"virtual": ["--no-wait"], "virtual, pi": ["--no-wait", "--timing", "pi"]}
    sweep(args.build, modes, args.jobs)
    if args.real:
        sweep(args.build, {"real time": []}, 1)
        if args.stress and shutil.which("stress-ng"):
            stress = subprocess.Popen(["stress-ng", "--cpu", "0", "--timeout", "3600"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            try:
                sweep(args.build, {"real, loaded": []}, 1)
            finally:
                stress.terminate()
                stress.wait()
    coverage(args.build, args.seeds, args.jobs)


if __name__ == "__main__":
    main()
