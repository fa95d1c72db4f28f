#!/usr/bin/python3
"""plot-results on a multisine file at the trace's instants, against the exact response.

make-signal multitone writes eight tones 5 Hz apart (5 to 40 Hz), and eight unevenly
spaced ones (neither set a whole number of cycles of the 1280-value file); measure plays each under boardsim (rc:5 and lowpass2:20,5,
--noise 2, three runs of 1280 ms, 256 samples), in virtual time, with the Pi's cost
model (--timing pi: the generator some 9 % slower than nominal, the sampler 2 %) and
under a stall of 20 ms a second; plot-results --signal --trace --bode-table estimates it, and each
tone's gain and phase are compared with the circuit's exact response (measuretools.circuit)
at the frequency it reports. Prints a Markdown table: per case the points, the trusted
ones, the worst errors of the trusted points and the share of points within their bounds.

Usage: multisine_estimate.py BUILD_DIR [--smoke]   (BUILD_DIR holds measure and boardsim)
Exit status 0 when every estimate ran, 1 otherwise.
"""

import pathlib
import subprocess
import sys
import tempfile

import numpy

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from measuretools import circuit  # noqa: E402
from measuretools.bodetable import read_table  # noqa: E402

PERIOD_MS, SAMPLES, RUNS = 1280, 256, 3
TONES = "5,10,15,20,25,30,35,40"
OFF_BINS = "5.3,10.7,15.1,20.9,25.2,30.6,35.4,39.8"
CIRCUITS = ("rc:5", "lowpass2:20,5")
MODES = {"virtual": ["--no-wait"], "pi": ["--no-wait", "--timing", "pi"],
         "stall": ["--no-wait", "--timing", "pi", "--stall", "20@1"]}


def measure(build, work, circuit_text, tones, mode, amplitude):
    folder = work / f"{circuit_text.replace(':', '_').replace(',', '_')}-{mode}-{tones.count(',')}-{tones[:3]}"
    folder.mkdir()
    subprocess.run([str(ROOT / "tools" / "make-signal"), "multitone", "--frequency", tones, "--amplitude",
                    str(amplitude), "--offset", "1.65", "--period", str(PERIOD_MS), "--count", str(PERIOD_MS),
                    "signal.txt"], cwd=folder, check=True, capture_output=True)
    answers = f"{PERIOD_MS}\n{SAMPLES}\n{RUNS}\nA\nsignal.txt\n"
    subprocess.run([str(build / "boardsim"), "--circuit", circuit_text, "--noise", "2", *MODES[mode], "--log",
                    "trace.log", "--", str(build / "measure")], cwd=folder, input=answers, text=True, check=True,
                   capture_output=True)
    done = subprocess.run([str(ROOT / "tools" / "plot-results"), "--period", str(PERIOD_MS), "--signal",
                           "signal.txt", "--trace", "trace.log", "--bode-table", "bode.txt", "-o", "."],
                          cwd=folder, capture_output=True, text=True)
    if done.returncode not in (0, 3):
        raise RuntimeError(f"plot-results in {folder}: {done.stderr}")
    return read_table(str(folder / "bode.txt"))


def main(argv):
    if argv[1:] not in ([], ["--smoke"]):
        print("usage: multisine_estimate.py BUILD_DIR [--smoke]", file=sys.stderr)
        return 2
    build = pathlib.Path(argv[0]).resolve()
    smoke = argv[1:] == ["--smoke"]
    cases = [(c, t, m) for c in CIRCUITS for t in (TONES, OFF_BINS) for m in MODES]
    if smoke:
        cases = cases[:1]
    print("| circuit | tones | timing | points | trusted | worst trusted dB | worst trusted deg | within bounds |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="multisine-") as scratch:
        for circuit_text, tones, mode in cases:
            # A resonance's peak swings further: less per tone.
            amplitude = 0.12 if circuit_text == "rc:5" else 0.05
            table = measure(build, pathlib.Path(scratch), circuit_text, tones, mode, amplitude)
            f = table.column("frequency_hz")
            exact = circuit.response(circuit.parse(circuit_text), f)
            error_db = numpy.abs(table.column("gain_db") - 20 * numpy.log10(numpy.abs(exact)))
            error_deg = numpy.abs((table.column("phase_deg") - numpy.degrees(numpy.angle(exact)) + 180) % 360 - 180)
            trusted = table.column("trusted") == 1
            within = (error_db <= table.column("gain_db_u95")) & (error_deg <= table.column("phase_deg_u95"))
            worst = (f"{error_db[trusted].max():.4f}", f"{error_deg[trusted].max():.3f}") if trusted.any() else ("-", "-")
            kind = "5 Hz apart" if tones == TONES else "uneven"
            print(f"| {circuit_text} | {kind} | {mode} | {len(f)} | {int(trusted.sum())} | {worst[0]} | {worst[1]} "
                  f"| {100 * within.mean():.0f} % |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
