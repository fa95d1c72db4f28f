#!/usr/bin/python3
"""plot-results' peak memory on a trace, against the trace file's size.

For each size, measures on the simulated board (boardsim --no-wait, rc:5) ten
runs that each play a chirp of VALUES values (period 1000 ms: a value each
millisecond, 250 samples), with the call log as the trace; then runs
plot-results --signal --trace on it and reads its peak resident memory (the
child's ru_maxrss). It prints the file's size, the records kept (DAC writes and
conversions), the peak, the peak as a share of the file's size, and the peak
above that of the same tool on the same measurement without --trace (numpy and
matplotlib alone take tens of MB) per record.

Usage: trace_memory.py BUILD_DIR [--values N[,N...]] [--tools DIR]
--tools takes plot-results and make-signal from DIR (another checkout's tools/),
to compare a change with what it replaces.
BUILD_DIR holds measure and boardsim (for instance build/bench). Runs in a
scratch directory of its own. Exit status 0 when every size ran, 1 otherwise.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

TOOLS = pathlib.Path(__file__).resolve().parents[1] / "tools"
PERIOD, SAMPLES, RUNS = 1000, 250, 10


def peak_kib(command, cwd):
    """Run command; its peak resident memory in KiB (Linux gives ru_maxrss in KiB)."""
    with open(os.devnull, "w") as quiet:
        child = subprocess.Popen(command, cwd=cwd, stdout=quiet, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        error = child.stderr.read().decode()
        child.stderr.close()
    if child.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {error.strip()}")
    return usage.ru_maxrss


def measure_size(build, work, values):
    chirp = ["chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "1.5", "--phase", "-90",
             "--count", str(values), "--period", str(PERIOD), "signal.txt"]
    subprocess.run([str(TOOLS / "make-signal"), *chirp], cwd=work, check=True, capture_output=True)
    answers = f"{PERIOD}\n{SAMPLES}\n{RUNS}\nA\nsignal.txt\n"
    subprocess.run([str(build / "boardsim"), "--circuit", "rc:5", "--no-wait", "--log", "trace.log", "--",
                    str(build / "measure")], cwd=work, input=answers, text=True, check=True, capture_output=True)
    plot = [str(TOOLS / "plot-results"), "--period", str(PERIOD), "--signal", "signal.txt"]
    without = peak_kib(plot, work)
    with_trace = peak_kib(plot + ["--trace", "trace.log"], work)
    size = (work / "trace.log").stat().st_size
    records = RUNS * (values + SAMPLES)
    return size, records, with_trace * 1024, without * 1024


def main(argv):
    parser = argparse.ArgumentParser(prog="trace_memory.py")
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--tools", type=pathlib.Path, help="the tools' folder (default: this tree's tools/)")
    parser.add_argument("--values", default="10000,100000",
                        help="the chirp's values per run, comma-separated (default 10000,100000)")
    args = parser.parse_args(argv)
    build = args.build.resolve()
    global TOOLS
    TOOLS = (args.tools or TOOLS).resolve()
    print(f"{'values/run':>10} {'trace MB':>9} {'records':>9} {'peak MB':>8} {'peak/file':>9} "
          f"{'above no-trace MB':>17} {'B/record':>8}")
    try:
        for values in (int(v) for v in args.values.split(",")):
            with tempfile.TemporaryDirectory(prefix="trace-memory-") as folder:
                size, records, peak, baseline = measure_size(build, pathlib.Path(folder), values)
            print(f"{values:>10} {size / 1e6:>9.1f} {records:>9} {peak / 1e6:>8.1f} {peak / size:>9.3f} "
                  f"{(peak - baseline) / 1e6:>17.1f} {(peak - baseline) / records:>8.0f}")
    except (RuntimeError, subprocess.CalledProcessError) as error:
        print(f"trace_memory.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
