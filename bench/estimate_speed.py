#!/usr/bin/python3
"""plot-results' time on traced measurements, and the same table from another checkout's tools.

Makes three measurements with measure-response on the simulated board (--speed 10, so the
trace's instants are uneven as in real time; --noise-lsb 2): stepped sines on rc:5 and
lowpass2:20,5 (whose long memory has many knots), a chirp on lowpass2:20,5 and a noise on
notch2:25,5, each measurement's folder kept whole. Then runs
`plot-results --period P --samples S --signal signal.txt --trace trace.log --bode-table T`
in each folder (the replot line of plan.txt), REPEAT times, and prints the least wall time per
case, and the least time of its estimate alone (plot-results' estimate(), loaded in a process
of its own, after reading the files, before the figures). With --tools DIR it runs
DIR/plot-results as well, prints both sets of times and the ratios, and compares the two bode
tables and console texts byte for byte: a change meant to make the estimate faster must leave
them as they were.

Usage: estimate_speed.py BUILD_DIR [--repeat N] [--tools DIR] [--smoke]
BUILD_DIR holds measure and boardsim (for instance build/bench). --smoke: the stepped sine
only, once. Runs in a scratch directory of its own. Exit status 0 when everything ran (and,
with --tools, every table matched), 1 otherwise.
"""

import argparse
import pathlib
import re
import subprocess
import sys
import tempfile
import time

TOOLS = pathlib.Path(__file__).resolve().parents[1] / "tools"
PYTHON = "/usr/bin/python3"
CASES = [
    ("steps rc:5", ["5,40", "--tones", "8", "--simulate", "rc:5"]),
    ("steps lowpass2:20,5", ["2,60", "--tones", "12", "--simulate", "lowpass2:20,5"]),
    ("chirp lowpass2:20,5", ["--chirp", "1,99", "--simulate", "lowpass2:20,5"]),
    ("noise notch2:25,5", ["2,60", "--noise", "--simulate", "notch2:25,5"]),
]
REPLOT = re.compile(r"replot: cd (m\d+) && plot-results (.*)")
# Run in the measurement's folder: argv[1] plot-results, argv[2] the repeats, then its arguments.
ESTIMATE_ONLY = """
import importlib.machinery, importlib.util, os, sys, time
sys.path.insert(0, os.path.dirname(os.path.realpath(sys.argv[1])))
try:
    from measuretools.commands.plot_results import parse_arguments
    from measuretools import estimator
    args = parse_arguments(sys.argv[3:])
    inputs = estimator.Inputs(estimator.Files(args.measurements, args.spectrum, args.signal, args.trace,
                                              args.no_plan), args.period, args.samples)
    def estimate():
        estimator.estimate(inputs, args.min_level)
except ImportError:  # a checkout whose plot-results holds its own estimate
    loader = importlib.machinery.SourceFileLoader("plot_results", sys.argv[1])
    tool = importlib.util.module_from_spec(importlib.util.spec_from_loader("plot_results", loader))
    loader.exec_module(tool)
    args = tool.parse_arguments(sys.argv[3:])
    inputs = tool.Inputs(args)
    def estimate():
        tool.estimate(inputs, args)
best = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    estimate()
    best = min(best, time.perf_counter() - start)
print(best)
"""


def replot(tool, folder, arguments, table, repeat):
    """The least wall time of `repeat` runs, the least time of the estimate alone, and the
    last run's table and console text."""
    best = float("inf")
    for _ in range(repeat):
        start = time.monotonic()
        done = subprocess.run([PYTHON, str(tool), *arguments, "--bode-table", table], cwd=folder,
                              capture_output=True)
        best = min(best, time.monotonic() - start)
        if done.returncode != 0:
            raise RuntimeError(f"{tool} in {folder}: exit status {done.returncode}\n{done.stderr.decode()}")
    alone = subprocess.run([PYTHON, "-c", ESTIMATE_ONLY, str(tool), str(repeat), *arguments], cwd=folder,
                           capture_output=True, text=True)
    if alone.returncode != 0:
        raise RuntimeError(f"{tool}'s estimate in {folder}: exit status {alone.returncode}\n{alone.stderr}")
    return best, float(alone.stdout), (folder / table).read_bytes(), done.stdout + done.stderr


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", type=pathlib.Path)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--tools", type=pathlib.Path, help="another checkout's tools/, to compare with")
    p.add_argument("--smoke", action="store_true")
    a = p.parse_args(argv)
    build = a.build.resolve()
    cases, repeat = (CASES[:1], 1) if a.smoke else (CASES, a.repeat)
    other = None if a.tools is None else a.tools.resolve() / "plot-results"
    # whole: plot-results' wall time; estimate: its estimate alone; other: DIR's; ratios other / this.
    print(f"{'case':<28} {'whole s':>7} {'estimate s':>10}" + ("" if other is None else
          f" {'other whole':>11} {'estimate':>8} {'ratio':>6} {'estimate':>8} same"))
    failed = 0
    with tempfile.TemporaryDirectory(prefix="estimate-speed-") as work:
        for name, options in cases:
            out = pathlib.Path(work) / name.replace(" ", "_").replace(":", "_").replace(",", "_")
            made = subprocess.run([PYTHON, str(TOOLS / "measure-response"), *options, "--speed", "10",
                                   "--noise-lsb", "2", "-o", str(out), "--measure", str(build / "measure"),
                                   "--boardsim", str(build / "boardsim")], capture_output=True, text=True)
            if made.returncode not in (0, 3):
                print(f"{name}: measure-response exit status {made.returncode}\n{made.stdout}{made.stderr}",
                      file=sys.stderr)
                return 1
            for folder, arguments in REPLOT.findall((out / "plan.txt").read_text()):
                label, folder = f"{name} {folder}", out / folder
                try:
                    this, alone, table, told = replot(TOOLS / "plot-results", folder, arguments.split(), "this.txt",
                                                      repeat)
                    line = f"{label:<28} {this:7.2f} {alone:10.3f}"
                    if other is not None:
                        that, other_alone, other_table, other_told = replot(other, folder, arguments.split(),
                                                                            "other.txt", repeat)
                        same = table == other_table and told == other_told
                        failed += not same
                        line += (f" {that:11.2f} {other_alone:8.3f} {that / this:6.2f} {other_alone / alone:8.2f} "
                                 f"{'yes' if same else 'NO'}")
                except RuntimeError as error:
                    print(error, file=sys.stderr)
                    return 1
                print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
