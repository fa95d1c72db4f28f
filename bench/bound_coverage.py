#!/usr/bin/python3
"""measure-response's 95 % bounds against the circuit's exact response, over seeds.

Each seed runs `measure-response ARGS --seed N` on the simulated board; every point of its
bode.txt is set beside the exact response (scipy.signal.freqs of the circuit's sections as
measuretools.circuit reads the name, as boardsim does). Printed per seed and in total: the
share of the points with finite bounds whose exact response lies within both gain_db_u95 and
phase_deg_u95 (a 95 % bound should hold 92-98 % of them), the points trusted, and the worst
error of a trusted point (none may be more than 1 dB or 10 deg off).

Without noise every seed measures the same: --offset-spread V moves the excitation's offset
by V a seed from 1.55 V (measure-response --offset), so that the ADC's steps fall elsewhere on
the signal in each.

  bound_coverage.py BUILD_DIR [--seeds N] [--offset-spread V] [--tools DIR] [--jobs N] -- ARGS...

  bound_coverage.py build/native --seeds 12 --offset-spread 0.00731 -- --chirp 1,60 --simulate rc:5 --no-wait
"""

import argparse
import concurrent.futures
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy
import scipy.signal

ROOT = pathlib.Path(__file__).resolve().parents[1]
BAD_DB, BAD_DEG = 1.0, 10.0
FIRST_OFFSET_VOLTS = 1.55
MAX_WORKERS = 4


def exact(sections, frequency_hz):
    response = numpy.ones(len(frequency_hz), dtype=complex)
    for section in sections:
        response *= scipy.signal.freqs(section.num, section.den, worN=2 * numpy.pi * frequency_hz)[1]
    return response


def one(args, seed):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bound-coverage-"))
    try:
        offset = ([] if args.offset_spread is None
                  else ["--offset", f"{FIRST_OFFSET_VOLTS + args.offset_spread * seed:.5f}"])
        build = args.build
        done = subprocess.run([str(args.tools / "measure-response"), *args.rest, *offset, "--seed", str(seed),
                               "-o", str(folder / "out"), "--measure", str(build / "measure"),
                               "--boardsim", str(build / "boardsim"), "--boardtrace", str(build / "boardtrace")],
                              capture_output=True, text=True, timeout=900)
        table = folder / "out" / "bode.txt"
        if not table.is_file():
            raise RuntimeError(f"seed {seed}: measure-response exited {done.returncode}: "
                               f"{(done.stderr or done.stdout).strip()[-300:]}")
        from measuretools import circuit
        from measuretools.bodetable import read_table
        columns = read_table(str(table)).columns
        name = args.rest[args.rest.index("--simulate") + 1]
        f = columns["frequency_hz"]
        truth = exact(circuit.parse(name), f)
        return dict(gain=columns["gain_db"] - 20 * numpy.log10(numpy.abs(truth)),
                    phase=(columns["phase_deg"] - numpy.degrees(numpy.angle(truth)) + 180) % 360 - 180,
                    gain_u95=columns["gain_db_u95"], phase_u95=columns["phase_deg_u95"],
                    trusted=columns["trusted"] == 1)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def figures(result):
    """(points with finite bounds, of them within both bounds, trusted, trusted and wrong,
    worst trusted dB, worst trusted deg)."""
    finite = numpy.isfinite(result["gain_u95"]) & numpy.isfinite(result["phase_u95"])
    within = (numpy.abs(result["gain"]) <= result["gain_u95"]) & (numpy.abs(result["phase"]) <= result["phase_u95"])
    trusted = result["trusted"]
    wrong = trusted & ((numpy.abs(result["gain"]) > BAD_DB) | (numpy.abs(result["phase"]) > BAD_DEG))
    worst = (float(numpy.abs(result["gain"][trusted]).max()) if trusted.any() else 0.0,
             float(numpy.abs(result["phase"][trusted]).max()) if trusted.any() else 0.0)
    return int(finite.sum()), int((within & finite).sum()), int(trusted.sum()), int(wrong.sum()), *worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--seeds", type=int, default=12)
    parser.add_argument("--offset-spread", type=float)
    parser.add_argument("--tools", type=pathlib.Path, default=ROOT / "tools")
    parser.add_argument("--jobs", type=int, default=MAX_WORKERS)
    parser.add_argument("rest", nargs="+", metavar="ARGS")
    args = parser.parse_args()
    if "--simulate" not in args.rest[:-1]:
        parser.error("ARGS must name the circuit with --simulate")
    args.build, args.tools = args.build.resolve(), args.tools.resolve()
    sys.path.insert(0, str(args.tools))
    seeds = range(1, args.seeds + 1)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(args.jobs, MAX_WORKERS))) as pool:
            results = list(pool.map(lambda seed: one(args, seed), seeds))
    except RuntimeError as error:
        print(f"bound_coverage.py: {error}", file=sys.stderr)
        return 1
    total = numpy.zeros(4, dtype=int)
    worst = [0.0, 0.0]
    for seed, result in zip(seeds, results):
        finite, within, trusted, wrong, worst_db, worst_deg = figures(result)
        total += (finite, within, trusted, wrong)
        worst = [max(worst[0], worst_db), max(worst[1], worst_deg)]
        print(f"seed {seed}: {100 * within / max(finite, 1):.1f} % of {finite} within their bounds, "
              f"{trusted} trusted, {wrong} of them wrong")
    print(f"{' '.join(args.rest)}: {100 * total[1] / max(total[0], 1):.1f} % of {total[0]} within their bounds; "
          f"{total[2]} trusted, {total[3]} more than {BAD_DB:g} dB or {BAD_DEG:g} deg off; worst trusted "
          f"{worst[0]:.3f} dB, {worst[1]:.2f} deg")
    return 0


if __name__ == "__main__":
    sys.exit(main())
