#!/usr/bin/python3
"""--fit's 95 % intervals against the truth, through whole measurements.

For each seed, measure-response measures a circuit on the simulated board (virtual
time, the board's noise at 2 LSB) with --fit of its own form, and the printed 95 %
interval of each parameter is checked to hold the circuit's true value. Prints, per
circuit and parameter, in how many seeds it did.

Usage: fit_coverage.py BUILD_DIR [--seeds N]
"""

import argparse
import concurrent.futures
import pathlib
import re
import subprocess
import sys
import tempfile

TOOLS = pathlib.Path(__file__).resolve().parents[1] / "tools"
CASES = [
    # (circuit, band, tones, form, the true parameters)
    ("rc:5", "5,40", 8, "rc", {"tau": 5.0}),
    ("lowpass2:20,5", "2,60", 12, "lowpass2", {"f0": 20.0, "Q": 5.0}),
]
PARAMETER = re.compile(r"^\s+(\w+) = \S+(?: \S+)? \(95 %: (\S+) \.\. (\S+)\)$", re.M)


def one(build, folder, case, seed):
    circuit, band, tones, form, _ = case
    done = subprocess.run([str(TOOLS / "measure-response"), band, "--tones", str(tones), "--simulate", circuit,
                           "--no-wait", "--noise-lsb", "2", "--seed", str(seed), "--fit", form, "-o",
                           str(folder / f"{form}-{seed}"), "--measure", str(build / "measure"),
                           "--boardsim", str(build / "boardsim")], capture_output=True, text=True, timeout=600)
    return {name: (float(low), float(high)) for name, low, high in PARAMETER.findall(done.stdout)}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--seeds", type=int, default=20)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="fit-coverage-") as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for case in CASES:
            found = list(pool.map(lambda seed: one(args.build, pathlib.Path(work), case, seed),
                                  range(1, args.seeds + 1)))
            for name, truth in case[4].items():
                held = sum(1 for intervals in found if name in intervals
                           and intervals[name][0] <= truth <= intervals[name][1])
                print(f"{case[0]:<16} --fit {case[3]:<9} {name:<4} = {truth:g}: within the 95 % interval in "
                      f"{held} of {args.seeds} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
