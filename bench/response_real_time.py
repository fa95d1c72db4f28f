#!/usr/bin/python3
"""The response estimate in real time, on the simulated board.

Each trial measures the demo's chirp through rc:5 (period 1000 ms, 250 samples,
3 runs) under `boardsim --speed 1 --log trace.log`, with real pauses, then
estimates the response with plot-results twice: with the timing assumed nominal
and at the trace's instants (--trace). It prints, per trial, the worst gain and
phase error against |1 / (1 + j 2 pi f tau)| up to a tenth of the sampling rate
and the runs the tool named (left out, or disturbed and kept when every run
was); then the same under a CPU load on every core
(stress-ng --cpu N), when --stress is given.

Usage: response_real_time.py BUILD_DIR [--trials N] [--stress]
BUILD_DIR holds measure and boardsim (for instance build/bench). Runs in a
scratch directory of its own. Exit status 0 when every trial ran, 1 otherwise.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy

TOOLS = pathlib.Path(__file__).resolve().parents[1] / "tools"
sys.path.insert(0, str(TOOLS))
from measuretools.bodetable import read_table  # noqa: E402
TAU_MS, PERIOD, SAMPLES, RUNS = 5.0, 1000, 250, 3
CHIRP = ["chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "1.5", "--phase", "-90",
         "--count", "800", "--rest", "200", "--period", str(PERIOD)]


def errors(table_path):
    table = read_table(str(table_path))
    frequency, gain_db, phase = table.column("frequency_hz"), table.column("gain_db"), table.column("phase_deg")
    expected = 1 / (1 + 2j * numpy.pi * frequency * TAU_MS / 1000)
    band = frequency <= 1000.0 / (PERIOD // SAMPLES) / 10
    error_db = numpy.abs(gain_db - 20 * numpy.log10(numpy.abs(expected)))[band]
    error_deg = numpy.abs(phase - numpy.degrees(numpy.angle(expected)))[band]
    return error_db.max(), error_deg.max()


def trial(build, work):
    subprocess.run([str(TOOLS / "make-signal"), *CHIRP, "signal.txt"], cwd=work, check=True,
                   capture_output=True)
    answers = f"{PERIOD}\n{SAMPLES}\n{RUNS}\nA\nsignal.txt\n"
    subprocess.run([str(build / "boardsim"), "--circuit", f"rc:{TAU_MS:g}", "--speed", "1", "--noise", "1",
                    "--log", "trace.log", "--", str(build / "measure")], cwd=work, input=answers, text=True,
                   check=True, capture_output=True)
    figures = {}
    for name, extra in (("nominal", []), ("trace", ["--trace", "trace.log"])):
        told = subprocess.run([str(TOOLS / "plot-results"), "--period", str(PERIOD), "--samples", str(SAMPLES),
                               "--signal", "signal.txt", "--bode-table", "bode.txt", *extra], cwd=work,
                              text=True, check=True, capture_output=True).stdout
        named = re.findall(r"run (\d+) (left out|disturbed)", told)
        drift = re.findall(r"generator runs ([0-9.e+-]+) % (slower|faster)", told)
        figures[name] = (*errors(work / "bode.txt"), named, drift, "cannot be trusted" in told)
    return figures


def report(label, results):
    print(f"{label}: {len(results)} trials, worst error up to fs/10 (dB, deg)")
    for number, figures in enumerate(results, start=1):
        nominal, traced = figures["nominal"], figures["trace"]
        drifts = ", ".join(f"{value} % {way}" for value, way in traced[3])
        named = ", ".join(f"{run} {how}" for run, how in traced[2]) or "no run"
        print(f"  trial {number}: nominal {nominal[0]:.2f} dB {nominal[1]:.1f} deg"
              f"{' (says: cannot be trusted)' if nominal[4] else ''}; "
              f"--trace {traced[0]:.3f} dB {traced[1]:.2f} deg{' (says: cannot be trusted)' if traced[4] else ''}; "
              f"named: {named}; generator against sampler: {drifts}")
    worst = [max(f["trace"][i] for f in results) for i in (0, 1)]
    print(f"  worst with --trace: {worst[0]:.3f} dB, {worst[1]:.2f} deg")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--stress", action="store_true", help="also under stress-ng --cpu on every core")
    args = parser.parse_args()
    if args.trials < 1:
        parser.error("--trials must be at least 1")
    build = args.build.resolve()
    loads = [("idle", None)]
    if args.stress:
        loads.append((f"stress-ng --cpu {os.cpu_count()}", ["stress-ng", "--cpu", str(os.cpu_count()),
                                                            "--timeout", "600s", "--quiet"]))
    for label, command in loads:
        load = subprocess.Popen(command, stdout=subprocess.DEVNULL) if command else None
        try:
            results = []
            for _ in range(args.trials):
                with tempfile.TemporaryDirectory(prefix="measure-response-") as folder:
                    results.append(trial(build, pathlib.Path(folder)))
        except subprocess.CalledProcessError as error:
            print(f"response_real_time.py: {error.cmd[0]} failed: {error.stderr}", file=sys.stderr)
            return 1
        finally:
            if load:
                load.terminate()
                load.wait()
        report(label, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
