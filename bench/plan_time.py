#!/usr/bin/python3
"""A stepped sine's board time against the one-after-another minimum.

For each circuit and tone count, `measure-response 2,60 --tones N --stepped --simulate
CIRCUIT --no-wait` (virtual time, 3 runs) is run once, and from what it played:

- probe: the probe's rounds (the console's "probe K at" lines) and their board time;
- board time: every run the sweep played, the probe's rounds included, in nominal run
  periods (measure's runs take max(record, signal) each), as its wall time line counts
  them;
- minimum: the runs asked as if each played its tones one after another with nothing
  else: per tone max(settle / f, settling) + cycles / f over the tones asked, with the
  probe's settling (plan.txt's settle_ms), times the runs;
- ratio: board time / minimum; "plan" one pass of the measured plan against one run's
  minimum;
- trusted: the points the sweep trusts.

Then the probe's settling of three dense sweeps in virtual time and with --timing pi:
the measurements, the settling (ms) and the settling the circuit needs
(SETTLE_DECAYS x its slowest decay, from its poles). And the worst gain (dB) and
phase (degrees) errors of the trusted points against the exact response, in virtual time
and with --timing pi.

Usage: plan_time.py BUILD_DIR [--smoke]
BUILD_DIR holds measure and boardsim. --smoke: one small case of each part. Exit status 0
when every sweep measured, 1 otherwise.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = ROOT / "tools" / "measure-response"
sys.path.insert(0, str(ROOT / "tools"))

import numpy  # noqa: E402

from measuretools import circuit, levels, sweepplan  # noqa: E402
from measuretools.request import DEFAULT_RUNS, Request  # noqa: E402

BAND = (2.0, 60.0)
CIRCUITS = ("rc:5", "lowpass2:20,5")
TONES = (8, 16, 50, 100, 200)
SETTLING = (("rc:5", 100), ("rc:5", 200), ("lowpass2:35,3", 100))
ACCURACY = (("rc:5", (5.0, 40.0), 8), ("lowpass2:20,5", (2.0, 60.0), 16))
PROBE_LINE = re.compile(r"^  probe \d+ at ", re.M)
SETTLED = re.compile(r" settle_ms=(\d+) \(from the probe runs\)")
RUN_MS = re.compile(r"^measurement=\d+ .* run_ms=(\d+)$", re.M)
PLAYED = re.compile(r" for ([0-9.]+) s of nominal run periods ")


def sweep(build, work, circuit_text, band, tones, extra=()):
    """(console text, plan.txt's text, bode.csv's path) of one measure-response --no-wait."""
    out = pathlib.Path(tempfile.mkdtemp(prefix="sweep-", dir=work)) / "response"
    done = subprocess.run([str(TOOL), f"{band[0]:g},{band[1]:g}", "--tones", str(tones), "--stepped",
                           "--simulate", circuit_text,
                           "--no-wait", *extra, "-o", str(out), "--measure", str(build / "measure"),
                           "--boardsim", str(build / "boardsim")], capture_output=True, text=True, timeout=1800)
    if done.returncode not in (0, 3):
        raise RuntimeError(f"{circuit_text} {tones} tones: exit status {done.returncode}\n{done.stdout}{done.stderr}")
    return done.stdout + done.stderr, (out / "plan.txt").read_text(), out / "bode.csv"


def one_after_another_s(frequencies, settle, cycles, settling_ms):
    """One run's tones played one after another with nothing else (s)."""
    return sum(max(settle / f, settling_ms / 1000.0) + cycles / f for f in frequencies)


def needed_ms(circuit_text):
    """SETTLE_DECAYS x the circuit's slowest decay (its poles' least |real part|), in ms."""
    slowest = 0.0
    for section in circuit.parse(circuit_text, "--simulate"):
        for pole in numpy.roots(section.den):
            slowest = max(slowest, 1.0 / abs(pole.real))
    return levels.SETTLE_DECAYS * 1000.0 * slowest if slowest else float("nan")


def time_table(build, work, circuits, tone_counts):
    print(f"{'circuit':<15} {'tones':>5} {'probe':>5} {'probe s':>7} {'meas.':>5} {'settle ms':>9} {'board s':>8} "
          f"{'minimum s':>9} {'ratio':>6} {'plan':>5} {'trusted':>7}")
    for circuit_text in circuits:
        for tones in tone_counts:
            console, record, bode = sweep(build, work, circuit_text, BAND, tones)
            trusted = numpy.genfromtxt(bode, delimiter=",", names=True, dtype=None, encoding="utf-8")["trusted"]
            request = Request("tones", BAND, tones, stepped=True)
            first = sweepplan.make_plan(request)
            rounds = len(PROBE_LINE.findall(console))
            settled = SETTLED.search(record)
            settling = float(settled.group(1)) if settled else request.settle_ms
            measured = [int(ms) for ms in RUN_MS.findall(record)]
            board = float(PLAYED.search(console).group(1))
            one = one_after_another_s(first.frequencies, request.settle, request.cycles, settling)
            asked = DEFAULT_RUNS * one
            probe = board - DEFAULT_RUNS * sum(measured) / 1000.0
            print(f"{circuit_text:<15} {tones:5d} {rounds:5d} {probe:7.1f} {len(measured):5d} {settling:9.0f} "
                  f"{board:8.1f} {asked:9.1f} {board / asked:6.2f} {sum(measured) / 1000.0 / one:5.2f} "
                  f"{int(trusted.sum()):3d}/{len(trusted):<3d}")


def settling_table(build, work, cases):
    print(f"{'circuit':<15} {'tones':>5} {'timing':>7} {'meas.':>5} {'settle ms':>9} {'needed ms':>9}")
    for circuit_text, tones in cases:
        for timing in ("virtual", "pi"):
            extra = () if timing == "virtual" else ("--timing", "pi")
            _, record, _ = sweep(build, work, circuit_text, BAND, tones, extra)
            settled = SETTLED.search(record)
            print(f"{circuit_text:<15} {tones:5d} {timing:>7} {len(RUN_MS.findall(record)):5d} "
                  f"{settled.group(1) if settled else '-':>9} {needed_ms(circuit_text):9.0f}")


def accuracy_table(build, work, cases):
    print(f"{'circuit':<15} {'band':>8} {'tones':>5} {'timing':>7} {'trusted':>7} {'gain dB':>8} {'phase deg':>9}")
    for circuit_text, band, tones in cases:
        for timing in ("virtual", "pi"):
            extra = () if timing == "virtual" else ("--timing", "pi")
            _, _, bode = sweep(build, work, circuit_text, band, tones, extra)
            table = numpy.genfromtxt(bode, delimiter=",", names=True, dtype=None, encoding="utf-8")
            trusted = table[table["trusted"] == 1]
            exact = circuit.response(circuit.parse(circuit_text, "--simulate"), trusted["frequency_hz"])
            gain = numpy.abs(trusted["gain_db"] - 20 * numpy.log10(numpy.abs(exact)))
            phase = numpy.abs((trusted["phase_deg"] - numpy.degrees(numpy.angle(exact)) + 180) % 360 - 180)
            print(f"{circuit_text:<15} {f'{band[0]:g}..{band[1]:g}':>8} {tones:5d} {timing:>7} "
                  f"{len(trusted):3d}/{len(table):<3d} {gain.max(initial=0):8.4f} {phase.max(initial=0):9.4f}")


def main(argv):
    smoke = "--smoke" in argv
    argv = [a for a in argv if a != "--smoke"]
    if len(argv) != 1:
        print("usage: plan_time.py BUILD_DIR [--smoke]", file=sys.stderr)
        return 2
    build = pathlib.Path(argv[0]).resolve()
    with tempfile.TemporaryDirectory(prefix="plan-time-bench-") as work:
        try:
            time_table(build, work, CIRCUITS[:1] if smoke else CIRCUITS, TONES[:1] if smoke else TONES)
            print()
            settling_table(build, work, [(SETTLING[0][0], 16)] if smoke else SETTLING)
            print()
            accuracy_table(build, work, ACCURACY[:1] if smoke else ACCURACY)
        except RuntimeError as error:
            print(error, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
