#!/usr/bin/python3
"""ngspice as the judge of the simulated board's linear circuits.

Usage: ngspice_oracle.py [EMULATOR WORDS...] BOARDSIM MEASURE

For each netlist (an RC low-pass, a series RLC low-pass with Q = 5, a unity-gain Sallen-Key
low-pass around an ideal amplifier) `measure` runs under `boardsim --log` with the
circuit's transfer function as `--circuit tf:B;A`, playing a chirp through the resonance.
The DAC writes of that run become a PWL source of the netlist, ngspice's transient analysis
(`ngspice -b`) computes the output, and at every conversion instant it must agree with what
the board answered:

- the circuit's output before quantisation (`circuit_out`) within kOutputBound;
- the code within one step of the converter: the code of ngspice's voltage, give or take one
  where that voltage lies within kOutputBound of a step's edge.

kOutputBound = 50 uV, 1/16 of the ADC step: ngspice is run with reltol 1e-7 and at most a
10 us step, and its output is interpolated linearly to the conversion instants, an error of
about h^2/8 |y''| = 1e-10 s^2 x 4e4 V/s^2 (the largest curvature here) = 4 uV; its PWL source
ramps over 1 ns where the board's DAC steps, a shift of the output by at most 1 ns x |y'|,
below 1 uV. The log's six decimals add 0.5 uV.

Each netlist is judged in two time modes: the virtual clock alone, where every instant is a
sum of whole-microsecond pauses and the log's times are exact, and the Pi's timing
(`--timing pi`, seeded), where wake-up latencies and transfer times make the
instants uneven and the log truncates them to whole microseconds. There each true instant
lies up to 1 us after its logged one, and the output at a conversion differs from the output
at the logged instants by at most 1 us x sum |dV_i| |h(t - t_i)| over the DAC steps dV_i
before it (h the impulse response, from the poles' residues): that is added to the bound of
that conversion. (The call's fixed cost comes before the exchange, after the logged time, for
writes and conversions alike: a common shift, which a time-invariant circuit does not see.)

One unittest case per netlist and time mode (NgspiceOracle.test_rc_virtual, ...). Exits 77
with the reason when ngspice is not installed (ctest counts it as skipped).
"""
import itertools
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from netlists import NETLISTS, available, run, tf_option  # noqa: E402

PREFIX, BOARDSIM, MEASURE = sys.argv[1:-2], sys.argv[-2], sys.argv[-1]
SKIP = 77
ADC_STEP = 3.3 / 4096
OUTPUT_BOUND = 50e-6
RAMP_S = 1e-9


def chirp(count, f_from, f_to, offset, amplitude, hold_s):
    """A linear chirp held for hold_s per value."""
    t = np.arange(count) * hold_s
    span = count * hold_s
    phase = 2 * np.pi * (f_from * t + (f_to - f_from) * t * t / (2 * span))
    return offset + amplitude * np.sin(phase)


# (name, boardsim's time options, whether the log's times are exact)
TIME_MODES = [
    ("virtual", ["--no-wait"], True),
    ("pi", ["--no-wait", "--timing", "pi", "--seed", "3"], False),
]
LOG_RESOLUTION_S = 1e-6


def run_board(work, circuit, values, time_options):
    with open(os.path.join(work, "sig.txt"), "w") as f:
        f.write("".join(f"{v:.6f}\n" for v in values))
    log = os.path.join(work, "calls.log")
    command = [*PREFIX, BOARDSIM, *time_options, "--circuit", circuit, "--log", log, "--", MEASURE]
    done = subprocess.run(command, input="1000\n100\n1\nA\nsig.txt\n", cwd=work, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"measure under boardsim: status {done.returncode}: {done.stderr}")
    writes, conversions = [], []
    with open(log) as f:
        for line in f:
            fields = dict(token.split("=", 1) for token in line.split() if "=" in token)
            if fields.get("call") != "ioctl" or not fields.get("req", "").startswith("SPI_IOC_MESSAGE"):
                continue
            if fields.get("node") == "spidev0.1" and fields.get("output") == "B":
                writes.append((float(fields["t"]), float(fields["volts"])))
            elif fields.get("node") == "spidev0.0" and "circuit_out" in fields:
                conversions.append((float(fields["t"]), float(fields["circuit_out"]), int(fields["code"])))
    return writes, conversions


def pwl(writes, end):
    """The DAC's held output as PWL points: 0 V until the first write, a 1 ns ramp at each."""
    points = [(0.0, 0.0)]
    last = 0.0
    for t, v in writes:
        if t > points[-1][0]:
            points.append((t, last))
        points.append((t + RAMP_S, v))
        last = v
    points.append((end, last))
    return " ".join(f"{t:.9f} {v:.6f}" for t, v in points)


def transient(work, name, body, writes, end):
    data = os.path.join(work, f"{name}.data")
    run(work, name, f"* {name}\n"
                    f"vin in 0 pwl({pwl(writes, end)})\n"
                    f"{body}"
                    ".options reltol=1e-7 abstol=1e-15 vntol=1e-9 chgtol=1e-18\n"
                    ".control\n"
                    f"tran 10u {end:.6f} 0 10u uic\n"
                    f"wrdata {data} v(out)\n"
                    "quit\n.endc\n.end\n")
    table = np.loadtxt(data)
    return table[:, 0], table[:, 1]


def impulse_response(num, den):
    """h(t) of B(s) / A(s), strictly proper with distinct poles: sum of r_i e^(p_i t)."""
    poles = np.roots(den)
    residues = np.polyval(num, poles) / np.polyval(np.polyder(den), poles)
    return lambda t: np.real(np.exp(np.multiply.outer(t, poles)) @ residues)


def resolution_bounds(writes, conversions, num, den):
    """Per conversion, 1 us x sum |dV_i| |h(t - t_i)| over the DAC steps before it."""
    h = impulse_response(num, den)
    times = np.array([t for t, _ in writes])
    steps = np.abs(np.diff([0.0] + [v for _, v in writes]))
    bounds = []
    for t, _, _ in conversions:
        before = times <= t
        bounds.append(LOG_RESOLUTION_S * float(steps[before] @ np.abs(h(t - times[before]))))
    return bounds


def code_of(volts):
    return min(max(math.floor(volts / ADC_STEP), 0), 4095)


def compare(conversions, times, volts, extra_bounds):
    """(worst |circuit_out - ngspice|, a line for every conversion out of its bound)."""
    worst, problems = 0.0, []
    for (t, out, code), extra in zip(conversions, extra_bounds):
        expected = float(np.interp(t, times, volts))
        worst = max(worst, abs(out - expected))
        bound = OUTPUT_BOUND + extra
        if abs(out - expected) > bound:
            problems.append(f"t {t:.6f}: circuit_out {out:.6f}, ngspice {expected:.6f} "
                            f"(bound {bound * 1e6:.1f} uV)")
        allowed = {code_of(expected)}
        allowed |= {code_of(expected - bound), code_of(expected + bound)}
        if code not in allowed:
            problems.append(f"t {t:.6f}: code {code}, ngspice's voltage {expected:.6f} gives {sorted(allowed)}")
    return worst, problems


# 1000 values held 1 ms each, 100 conversions 10 ms apart: a chirp from 2 to 45 Hz around
# 1.65 V, small enough that the RLC's resonance (x5) stays inside the converter's range.
VALUES = chirp(1000, 2.0, 45.0, 1.65, 0.25, 1e-3)


class NgspiceOracle(unittest.TestCase):
    """ngspice's transient analysis against the board's answer at every conversion."""

    def judge(self, netlist, time_mode):
        name, body, num, den = netlist
        mode, time_options, exact = time_mode
        work = tempfile.mkdtemp(prefix=f"ngspice-{name}-{mode}-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        writes, conversions = run_board(work, tf_option(num, den), VALUES, time_options)
        self.assertEqual((len(writes), len(conversions)), (len(VALUES), 100),
                         "DAC writes and conversions in the log")
        spacing = np.diff([t for t, _, _ in conversions])
        if not exact:
            self.assertGreaterEqual(np.ptp(spacing), 10e-6,
                                    "the conversions are evenly spaced: the Pi's timing did not take effect")
        end = max(writes[-1][0], conversions[-1][0]) + 0.01
        times, volts = transient(work, name, body, writes, end)
        extra = [0.0] * len(conversions) if exact else resolution_bounds(writes, conversions, num, den)
        worst, problems = compare(conversions, times, volts, extra)
        swing = max(c[1] for c in conversions) - min(c[1] for c in conversions)
        print(f"{name} ({mode}): {len(conversions)} conversions {1e6 * spacing.min():.1f} .. "
              f"{1e6 * spacing.max():.1f} us apart, worst |circuit_out - ngspice| {worst * 1e6:.2f} uV, "
              f"bound up to {(OUTPUT_BOUND + max(extra)) * 1e6:.1f} uV, output swing {swing:.3f} V",
              file=sys.stderr)
        self.assertEqual(problems, [])
        self.assertGreaterEqual(swing, 0.2, "the run did not excite the circuit")


def _add_cases():
    for netlist, time_mode in itertools.product(NETLISTS, TIME_MODES):
        def case(self, netlist=netlist, time_mode=time_mode):
            self.judge(netlist, time_mode)
        setattr(NgspiceOracle, f"test_{netlist[0]}_{time_mode[0]}", case)


_add_cases()

if __name__ == "__main__":
    if not available():
        print("ngspice is not installed (scripts/install-deps.sh installs it): the comparison is skipped")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]])
