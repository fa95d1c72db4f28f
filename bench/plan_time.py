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

With --trust, last, the stepped sine's trust across circuits: 12 tones over a band that
suits each circuit, at --noise-lsb 0, 3 and 30, in virtual time and with --timing pi (seed
1): per circuit over its six cells the points trusted, those of them more than 1 dB or 10
deg off the exact response (which must be none), the points whose exact response lies within
their 95 % bounds of those with finite bounds, and the board time played.

Usage: plan_time.py BUILD_DIR [--smoke] [--trust]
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
# (circuit, band, bias or None) of the trust part, and its noise levels (ADC steps).
TRUST = (("rc:5", (2.0, 60.0), None), ("lowpass2:20,5", (2.0, 60.0), None), ("lowpass2:35,3", (10.0, 60.0), None),
         ("notch2:12,8", (4.0, 40.0), None), ("tf:0.1;1+lowpass2:20,10", (5.0, 40.0), None),
         ("tf:0.01,0;0.01,1", (5.0, 40.0), 1.65))
TRUST_NOISE = (0, 3, 30)
TRUST_TONES = 12
# Printed bounds: the last decimal of bode.csv's gain_db_u95 and phase_deg_u95.
PRINTED_DB, PRINTED_DEG = 5e-5, 5e-4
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
            table, gain, phase = errors(bode, circuit_text)
            chosen = table["trusted"] == 1
            print(f"{circuit_text:<15} {f'{band[0]:g}..{band[1]:g}':>8} {tones:5d} {timing:>7} "
                  f"{int(chosen.sum()):3d}/{len(table):<3d} {gain[chosen].max(initial=0):8.4f} "
                  f"{phase[chosen].max(initial=0):9.4f}")


def errors(bode, circuit_text):
    """(table, |gain error| dB, |phase error| deg) of a bode.csv against the exact response."""
    table = numpy.genfromtxt(bode, delimiter=",", names=True, dtype=None, encoding="utf-8")
    exact = circuit.response(circuit.parse(circuit_text, "--simulate"), table["frequency_hz"])
    gain = numpy.abs(table["gain_db"] - 20 * numpy.log10(numpy.abs(exact)))
    phase = numpy.abs((table["phase_deg"] - numpy.degrees(numpy.angle(exact)) + 180) % 360 - 180)
    return table, gain, phase


def trust_table(build, work, cases, noises):
    print(f"{'circuit':<24} {'band':>8} {'trusted':>8} {'wrong':>5} {'within bounds':>13} {'board s':>8}")
    for circuit_text, band, bias in cases:
        trusted = points = wrong = within = finite = 0
        board = 0.0
        for noise in noises:
            for timing in ((), ("--timing", "pi")):
                extra = (*timing, "--noise-lsb", str(noise), "--seed", "1") + (() if bias is None else
                                                                               ("--bias", f"{bias:g}"))
                console, _, bode = sweep(build, work, circuit_text, band, TRUST_TONES, extra)
                board += float(PLAYED.search(console).group(1))
                table, gain, phase = errors(bode, circuit_text)
                chosen = table["trusted"] == 1
                bounded = numpy.isfinite(table["gain_db_u95"]) & numpy.isfinite(table["phase_deg_u95"])
                held = (gain <= table["gain_db_u95"] + PRINTED_DB) & (phase <= table["phase_deg_u95"] + PRINTED_DEG)
                trusted += int(chosen.sum())
                points += len(table)
                wrong += int(((gain > 1.0) | (phase > 10.0))[chosen].sum())
                within += int(held[bounded].sum())
                finite += int(bounded.sum())
        print(f"{circuit_text:<24} {f'{band[0]:g}..{band[1]:g}':>8} {f'{trusted}/{points}':>8} {wrong:5d} "
              f"{f'{within}/{finite}':>13} {board:8.1f}")


def main(argv):
    smoke, trust = "--smoke" in argv, "--trust" in argv
    argv = [a for a in argv if a not in ("--smoke", "--trust")]
    if len(argv) != 1:
        print("usage: plan_time.py BUILD_DIR [--smoke] [--trust]", file=sys.stderr)
        return 2
    build = pathlib.Path(argv[0]).resolve()
    with tempfile.TemporaryDirectory(prefix="plan-time-bench-") as work:
        try:
            time_table(build, work, CIRCUITS[:1] if smoke else CIRCUITS, TONES[:1] if smoke else TONES)
            print()
            settling_table(build, work, [(SETTLING[0][0], 16)] if smoke else SETTLING)
            print()
            accuracy_table(build, work, ACCURACY[:1] if smoke else ACCURACY)
            if trust:
                print()
                trust_table(build, work, TRUST[:1] if smoke else TRUST, TRUST_NOISE[:1] if smoke else TRUST_NOISE)
        except RuntimeError as error:
            print(error, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
