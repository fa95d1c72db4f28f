"""measure-response on the simulated board: the five circuits at the default level, the
progress line on a terminal and not through a pipe, an interrupt mid-run, bad usage.

Usage: test_measure_response.py --measure PATH --boardsim PATH [unittest args]
"""

import argparse
import itertools
import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest

import numpy

from tooltest import TOOLS_DIR, TempDirTest, bode_table
from measuretools import circuit as circuits
from measuretools import levels, sweepplan
from measuretools.board import ADC_REFERENCE_VOLTS, ADC_STEPS
from measuretools.cli import ToolError
from measuretools.request import Request
from measuretools.signalfile import read_signal, signal_text
from measuretools.signallines import signal_lines
from measuretools.toneplan import plan_path, read_plan
from measuretools.trace import read_trace

PROGRAMS = argparse.Namespace()
RAIL_CODES = 8
# A probe's amplitude for the levels' rule alone (V).
PROBE_AMPLITUDE = 0.25
# Without per-point bounds in plot-results' table, a trusted point must lie this near the
# formula (the round trips' tolerance for a resonant circuit).
FALLBACK_DB, FALLBACK_DEG = 0.5, 5.0
# plot-results prints a gain and its bound to 0.0001 dB, a phase and its bound to 0.001
# deg: an error and its bound compared from the printed values may each be half that off.
PRINTED_DB, PRINTED_DEG = 0.0001, 0.001
# No point lies beyond this many times its 95 % bounds; over many points at least
# COVERED of them lie within the bounds (95 % bounds: a few lie outside by chance).
GROSS_BOUNDS = 2.0
COVERED = 0.9


def command(*args, output):
    return [str(TOOLS_DIR / "measure-response"), *map(str, args), "-o", str(output),
            "--measure", PROGRAMS.measure, "--boardsim", PROGRAMS.boardsim]


def bode_rows(path):
    """The joined table as dicts by column name, with its reason word ('' where trusted)."""
    table = bode_table(path)
    return [dict({name: float(values[i]) for name, values in table.columns.items()}, reason=table.reasons[i])
            for i in range(len(table))]


def lead_in(plan_path):
    """The values of the first tone's lead-in (its settling, at the offset) from a signal plan;
    without a plan (a chirp, a noise), the signal's first values that hold its first level."""
    if plan_path.is_file():
        tone = plan_path.read_text().splitlines()[1]
        return int(re.search(r"settle=(\d+)", tone).group(1))
    values = (plan_path.parent / "signal.txt").read_text().split()
    return next((i for i, value in enumerate(values) if value != values[0]), len(values))


class ResponseTest(TempDirTest):
    def run_tool(self, *args, timeout=600):
        return subprocess.run(command(*args, output=self.dir / "out"), capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)


class MeasuredTest(ResponseTest):
    """What a measurement's folder shows of its levels and its trusted points."""

    def conversions_off_the_rails(self, out):
        """Per measurement, the ADC codes of its measured runs, run 1's lead-in left out: a new
        simulator starts the circuit at rest for output B at 0 V, and the lead-in holds the offset until the
        step from there has passed. Tones at once have no lead-in: run 1 settles over the lowest
        tone's first cycle, which their estimate leaves out."""
        found = {}
        for folder in sorted(out.glob("m[0-9]*")):
            runs = read_trace(folder / "trace.log")
            self.assertGreater(len(runs), 0)
            skip = lead_in(folder / "signal.txt.plan")
            if not (folder / "signal.txt.plan").exists():
                lines = signal_lines(read_signal(str(folder / "signal.txt")))
                if lines is not None:
                    # The lowest tone's first cycle, or the settling the probe asked for.
                    settle = re.search(r"settle_ms=(\d+)", (out / "plan.txt").read_text())
                    hold_s = (runs[0].write_times[-1] - runs[0].write_times[0]) / (len(runs[0].write_times) - 1)
                    values = max(1 / lines.cycles_per_value.min(), int(settle.group(1)) / 1000 / hold_s if settle else 0)
                    skip = min(int(numpy.ceil(values)), len(runs[0].write_times) - 1)
            codes = [runs[0].codes[runs[0].sample_times >= runs[0].write_times[skip]]]
            codes += [run.codes for run in runs[1:]]
            found[folder.name] = numpy.concatenate(codes)
        return found

    def trusted_within_bounds(self, rows, circuit, covered=None):
        """The trusted rows, each checked to lie within twice its 95 % bounds of the formula
        (about four standard deviations: a bound that small is wrong, not unlucky); whether
        each lies within its bounds themselves is added to covered, for the caller to hold
        to 95 % over many points."""
        model = circuits.parse(circuit)
        trusted = [row for row in rows if row["trusted"] == 1]
        for row in trusted:
            h = circuits.response(model, row["frequency_hz"])
            error_db = abs(row["gain_db"] - 20 * numpy.log10(abs(h)))
            error_deg = abs((row["phase_deg"] - numpy.degrees(numpy.angle(h)) + 180) % 360 - 180)
            bound_db, bound_deg = row.get("gain_db_u95", FALLBACK_DB), row.get("phase_deg_u95", FALLBACK_DEG)
            self.assertLessEqual(error_db, GROSS_BOUNDS * bound_db + PRINTED_DB, row)
            self.assertLessEqual(error_deg, GROSS_BOUNDS * bound_deg + PRINTED_DEG, row)
            if covered is not None:
                covered.append(error_db <= bound_db + PRINTED_DB and error_deg <= bound_deg + PRINTED_DEG)
        return trusted


class CircuitTest(MeasuredTest):
    """measure-response 5,40 --tones 8 at the default level: the response uses the ADC's range
    without touching its rails, and every trusted point lies within its bounds of the formula.
    A circuit that blocks DC (high-pass, band-pass) answers around 0 V, which the ADC cannot
    read below: the tool says so and names the bias, and no point it trusts touched a rail.
    With --bias 1.65 the same circuits swing around the middle of the range, and are
    measured as the others are."""

    # (circuit, boardsim's --bias or None)
    CASES = [("rc:5", None), ("lowpass2:20,5", None), ("notch2:25,5", None), ("highpass2:10,0.7", None),
             ("bandpass2:20,2", None), ("highpass2:10,0.7", 1.65), ("bandpass2:20,2", 1.65)]
    BLOCKS_DC = {"highpass2:10,0.7", "bandpass2:20,2"}
    # Trusted points at least, of 8. The biased high-pass's lowest tone (5 Hz, -15 dB) has a
    # gain bound above 1 dB: the DAC's steps pass the high-pass whole, and the response
    # there rests on what the run's model makes of them.
    LEAST_TRUSTED = {("highpass2:10,0.7", 1.65): 7}

    @staticmethod
    def at_dac_limit(plan):
        """Per measurement folder, whether every tone plays as far from the offset as the
        DAC's 0 .. 3.3 V allow (within a few of its steps); tones at once, whether their
        sum does."""
        limited, offset, name = {}, None, None
        for line in plan.read_text().splitlines():
            if line.startswith("measurement="):
                name = re.search(r"folder=(\S+)", line).group(1)
                offset = float(re.search(r"offset=(\S+)", line).group(1))
                limited[name] = True
            elif line.strip().startswith("tone="):
                amplitude = float(re.search(r"amplitude=(\S+)", line).group(1))
                room = min(offset, 3.3 - offset) - levels.DAC_MARGIN
                limited[name] = limited[name] and amplitude >= room - 0.005
        for name in limited:
            signal_file = plan.parent / name / "signal.txt"
            if not (plan.parent / name / "signal.txt.plan").exists() and signal_file.exists():
                values = numpy.array(signal_file.read_text().split(), dtype=float)
                offset = values[0]
                room = min(offset, 3.3 - offset) - levels.DAC_MARGIN
                limited[name] = numpy.abs(values - offset).max() >= room - 0.005
        return limited

    def test_broadband_through_a_resonance(self):
        """A chirp and a random-phase multisine through lowpass2:20,5 (+14 dB at 20 Hz), with
        and without the board's noise: the level keeps the peak off the rails, every trusted
        point lies within 1 dB and 10 degrees of the formula, and the formula within the 95 %
        bounds of at least 90 % of the points (of a hundred points a few may lie outside by
        chance; the record's end and the response's memory are what such a ringing circuit
        tests)."""
        model = circuits.parse("lowpass2:20,5")
        for excitation in (["--chirp", "1,99"], ["1,99", "--noise"]):
            for noise in ([], ["--noise-lsb", 2, "--seed", 1]):
                with self.subTest(excitation=excitation, noise=noise):
                    out = self.dir / "out"
                    done = self.run_tool(*excitation, "--simulate", "lowpass2:20,5", *noise, "--no-wait", "--force")
                    self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                    rows = bode_rows(out / "bode.txt")
                    within, trusted = [], 0
                    rows = [row for row in rows if row["frequency_hz"] <= 99 * 1.03]
                    for row in rows:
                        h = circuits.response(model, row["frequency_hz"])
                        error_db = abs(row["gain_db"] - 20 * numpy.log10(abs(h)))
                        error_deg = abs((row["phase_deg"] - numpy.degrees(numpy.angle(h)) + 180) % 360 - 180)
                        if row["trusted"] == 1:
                            trusted += 1
                            self.assertLessEqual(error_db, 1.0, row)
                            self.assertLessEqual(error_deg, 10.0, row)
                        if numpy.isfinite(row["gain_db_u95"]):
                            within.append(error_db <= row["gain_db_u95"] and error_deg <= row["phase_deg_u95"])
                    self.assertGreaterEqual(numpy.mean(within), 0.9)
                    self.assertGreaterEqual(trusted, 0.3 * len(rows), done.stdout)
                    for name, found in self.conversions_off_the_rails(out).items():
                        self.assertTrue(numpy.all((found > RAIL_CODES) & (found < 4095 - RAIL_CODES)),
                                        f"{name}: codes {found.min()} .. {found.max()}")

    def test_bins_beyond_the_band(self):
        """A chirp's and a noise's bins beyond the band asked for (up to 0.4 of the sampling
        rate) are listed and never trusted: rc:5 passes them well above the noise."""
        for excitation in (["--chirp", "1,30"], ["1,30", "--noise"]):
            with self.subTest(excitation=excitation):
                done = self.run_tool(*excitation, "--simulate", "rc:5", "--noise-lsb", 2, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                rows = bode_rows(self.dir / "out" / "bode.txt")
                beyond = [row for row in rows if row["frequency_hz"] > 30 * 1.03]
                inside = [row for row in rows if row["frequency_hz"] <= 30 * 1.03]
                self.assertTrue(beyond and inside)
                self.assertEqual({row["trusted"] for row in beyond}, {0.0})
                self.assertIn("beyond the band", {row["reason"] for row in beyond})
                self.assertNotIn("beyond the band", {row["reason"] for row in inside})
                self.assertNotIn("beyond the band", done.stdout)

    def test_default_level_against_the_formula(self):
        covered = []
        for circuit, bias in self.CASES:
            with self.subTest(circuit=circuit, bias=bias):
                out = self.dir / "out"
                biased = [] if bias is None else ["--bias", bias]
                done = self.run_tool("5,40", "--tones", 8, "--simulate", circuit, *biased, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                rows = bode_rows(out / "bode.txt")
                self.assertEqual(len(rows), 8)
                trusted = self.trusted_within_bounds(rows, circuit, covered)
                codes = self.conversions_off_the_rails(out)
                if circuit in self.BLOCKS_DC and bias is None:
                    self.assertIn("blocks DC", done.stdout)
                    self.assertIn("--bias 1.65", done.stdout)
                    self.assertEqual(trusted, [])
                    self.assertEqual(done.returncode, 3)
                    continue
                self.assertNotIn("blocks DC", done.stdout)
                # Most of the range used (unless the DAC's own range holds every tone back: a
                # band-pass's low tones), and none of it at the rails.
                at_dac_limit = self.at_dac_limit(out / "plan.txt")
                for name, found in codes.items():
                    self.assertTrue(numpy.all((found > RAIL_CODES) & (found < 4095 - RAIL_CODES)),
                                    f"{name}: codes {found.min()} .. {found.max()}")
                    if bias is None or not at_dac_limit[name]:
                        self.assertGreater(found.max() - found.min(), 2000, name)
                self.assertGreaterEqual(len(trusted), self.LEAST_TRUSTED.get((circuit, bias), 5), done.stdout)
                self.assertNotIn("clipped", done.stdout)
                self.assertIn(f"{len(trusted)} of 8 points trusted", done.stdout)
                if len(trusted) == 8:
                    self.assertEqual(done.returncode, 0)
                else:
                    self.assertEqual(done.stdout.count("untrusted: "), 8 - len(trusted), done.stdout)
                # Each measurement replots with plot-results alone, from its own folder: the
                # tones at once need no plan beside the signal (the signal's lines are its tones).
                for folder in out.glob("m[0-9]*"):
                    for name in ("console.txt", "measurements_2.txt", "mer_2_dft.txt", "signal.txt", "trace.log"):
                        self.assertTrue((folder / name).is_file(), folder / name)
                    self.assertFalse((folder / "signal.txt.plan").exists())
                self.assertIn("amplitude", (out / "plan.txt").read_text())
        self.assertGreaterEqual(numpy.mean(covered), COVERED, covered)

    def test_rc_is_trusted_everywhere(self):
        """At once, the eight tones fit one record; one after another, the low tones are
        sampled slowly and the high ones fast, in several measurements."""
        done = self.run_tool("5,40", "--tones", 8, "--simulate", "rc:5", "--no-wait")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("8 of 8 points trusted", done.stdout)
        self.assertEqual(len(list((self.dir / "out").glob("m[0-9]*"))), 1)
        done = self.run_tool("5,40", "--tones", 8, "--stepped", "--simulate", "rc:5", "--no-wait", "--force")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("8 of 8 points trusted", done.stdout)
        folders = list((self.dir / "out").glob("m[0-9]*"))
        intervals = [int(i) for i in re.findall(r"interval_ms=(\d+)", (self.dir / "out" / "plan.txt").read_text())]
        self.assertGreaterEqual(len(folders), 2)
        self.assertEqual(len(intervals), len(folders))
        self.assertGreater(intervals[0], intervals[-1])


class LevelTest(MeasuredTest):
    """The probe starts low and raises the level until the response stands well above the
    noise and within the ADC's range, at DC and at every tone, for any gain a user plugs in:
    DC gains of 0.01 to 10, with and without a bias, peaks up to +20 dB above the DC gain.
    The probe played 1.65 +- 0.25 V, which a DC gain of 2 clips at once: tf:2;1 was then
    measured at 0.906 +- 0.896 V, clipped again, every point distrusted though each lay
    within 0.016 dB. No level measures a gain of 50 (a DAC step moves its response by 62 ADC
    steps) or a circuit that does not answer: one line says why, status 1."""

    # (circuit, bias or None, trusted points at least of 8). A DC gain of 0.01 answers in ten
    # or twenty ADC steps at most, a few times the noise: off the rails, trusted or not.
    CASES = [("tf:2;1", None, 6), ("tf:0.5;1", None, 6), ("tf:0.053,1;0.0053,1", None, 6),
             ("tf:0.01;1", None, 0), ("tf:0.1;1", None, 6), ("tf:10;1", None, 6),
             ("tf:0.01;1", 1.65, 0), ("tf:2;1", 1.65, 6), ("tf:10;1", 1.65, 6),
             ("tf:0.053,1;0.0053,1", 1.65, 6), ("tf:20;1", None, 6),
             # +20 dB peaks above DC gains of 1 and 0.1: off the rails, trusted or not. With a
             # bias the probe's first round steps from 0 V to it, and the ringing that fits
             # into the tones read as a gain of 103: no level was found.
             ("lowpass2:20,10", None, 0), ("tf:0.1;1+lowpass2:20,10", None, 0), ("lowpass2:15,10", 1.65, 0)]

    # One after another, the probe's tones at once predict each tone's response, the switch
    # from tone to tone and the first run's step from 0 V included: resonances that ring
    # across tones, a DC gain of 10, a bias, and a band of two records whose slower one
    # cannot tell the higher tones' ringing.
    STEPPED_CASES = [("lowpass2:20,10", None, 5), ("tf:0.1;1+lowpass2:20,10", None, 5), ("tf:10;1", None, 6),
                     ("tf:2;1", 1.65, 6), ("lowpass2:20,5", None, 6, "2,60")]

    # A board's own noise, an ADC step: without it a response of a few tens of steps keeps
    # its quantisation error in every run alike.
    NOISE = ["--noise-lsb", 1, "--seed", 1]

    def test_every_gain_measured_off_the_rails(self):
        cases = [(case, []) for case in self.CASES] + [(case, ["--stepped"]) for case in self.STEPPED_CASES]
        for (circuit, bias, least, *band), mode in cases:
            with self.subTest(circuit=circuit, bias=bias, mode=mode):
                out = self.dir / "out"
                biased = [] if bias is None else ["--bias", bias]
                done = self.run_tool(*(band or ["5,40"]), "--tones", 8, *mode, "--simulate", circuit, *biased,
                                     *self.NOISE, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                self.assertIn("probe 1 at ", done.stdout)
                rows = bode_rows(out / "bode.txt")
                self.assertEqual(len(rows), 8)
                # Trusted: within the trust limits of the formula.
                model = circuits.parse(circuit)
                trusted = [row for row in rows if row["trusted"] == 1]
                for row in trusted:
                    h = circuits.response(model, row["frequency_hz"])
                    self.assertLess(abs(row["gain_db"] - 20 * numpy.log10(abs(h))), 1.0, row)
                    self.assertLess(abs((row["phase_deg"] - numpy.degrees(numpy.angle(h)) + 180) % 360 - 180), 10.0,
                                    row)
                self.assertGreaterEqual(len(trusted), least, done.stdout)
                self.assertNotIn("clipped", done.stdout)
                for name, found in self.conversions_off_the_rails(out).items():
                    self.assertTrue(numpy.all((found > RAIL_CODES) & (found < 4095 - RAIL_CODES)),
                                    f"{name}: codes {found.min()} .. {found.max()}")

    def test_tones_at_once_through_a_resonance_answer_alike(self):
        """Each tone at once gets an amplitude inverse to the circuit's gain, from the
        probe's fit of its run: the responses of the tones stand alike. The probe's run
        starts from the DAC at 0 V, and a resonance rings with that step for many of its
        tones' cycles at many times their response: fitted as if it had passed, the
        probe read 47.8 Hz through lowpass2:20,5 7.5 dB low, which then took 0.87 V of
        its record's sum, twice the response of the others."""
        # (circuit, band, tones, the most the strongest answer may stand above the weakest).
        # Q 10 rings 160 ms: some 5 % of the step still rings where the 0.8 s record's
        # settling ends, which the run's impulse fit takes off less well (1.96 before).
        cases = [("lowpass2:20,5", "2,60", 16, 1.3), ("lowpass2:20,10", "5,40", 8, 1.6)]
        for circuit, band, tones, spread in cases:
            with self.subTest(circuit=circuit):
                done = self.run_tool(band, "--tones", tones, "--simulate", circuit, *self.NOISE, "--no-wait",
                                     "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                model = circuits.parse(circuit)
                listed = re.findall(r"measurement \d+: offset [0-9.]+ V, amplitude (.*)", done.stdout)
                self.assertTrue(listed, done.stdout)
                for line in listed:
                    pairs = re.findall(r"([0-9.]+) Hz ([0-9.]+) V", line)
                    answers = [float(a) * abs(circuits.response(model, float(f))) for f, a in pairs]
                    self.assertLess(max(answers) / min(answers), spread, line)

    def test_tones_at_once_settle_at_the_pi_s_pace(self):
        """Tones at once through a resonance at the Pi's pace, which wanders: a tone settled
        over its window is not told "not settled". The halves of the window each hold their
        own part of what the DAC's steps make of the tones; compared without it, the halves
        of lowpass2:20,5's 28 and 36 Hz disagreed by 2-10 % in every draw."""
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                done = self.run_tool("2,60", "--tones", 16, "--simulate", "lowpass2:20,5", "--timing", "pi",
                                     "--noise-lsb", 2, "--seed", seed, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                self.assertNotIn("not settled", done.stdout)
                self.assertNotIn("not settled", (self.dir / "out" / "m2" / "bode.txt").read_text())

    def test_a_noisy_board_is_levelled_above_its_noise(self):
        """rc:5 on a board of 150 ADC steps' noise (121 mV rms): the probe's excursions are
        mostly noise, which read as a gain of 60 at its first level and left every tone at
        24 mV. The noise's peaks are taken off the excursions and the room: every tone plays
        at least 0.5 V, and none of it reaches a rail."""
        for stepped in ([], ["--stepped"]):
            with self.subTest(stepped=stepped):
                out = self.dir / "out"
                done = self.run_tool("5,40", "--tones", 6, *stepped, "--simulate", "rc:5", "--noise-lsb", 150,
                                     "--seed", 1, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                amplitudes = [float(a) for a in re.findall(r"amplitude=(\S+)", (out / "plan.txt").read_text())]
                self.assertEqual(len(amplitudes), 6)
                if stepped:
                    self.assertGreaterEqual(min(amplitudes), 0.5, amplitudes)
                else:
                    # At once, the tones' sum swings at least as far.
                    values = numpy.array((out / "m1" / "signal.txt").read_text().split(), dtype=float)
                    self.assertGreaterEqual((values.max() - values.min()) / 2, 0.5)
                for name, found in self.conversions_off_the_rails(out).items():
                    self.assertTrue(numpy.all((found > 0) & (found < 4095)),
                                    f"{name}: codes {found.min()} .. {found.max()}")

    def test_settling_from_the_circuit_not_the_jitter(self):
        """One tone after another, the settling comes from the circuit, with the Pi's jitter as without it: eight of
        the circuit's decay asked within a share of it, and for dense tones no more
        measurements with the jitter than without. lowpass2:35,3 (a 27.5 ms decay) with 100 tones: the jitter in
        the probe tones' phases, read over the small steps between dense neighbours, made a
        long memory (898 ms of settling against 8 x 27.5 = 220 ms from a probe at 0.25 V;
        311 ms and 43 measurements against 285 ms and 41 in virtual time from the raised
        probe). lowpass2:20,5 (80 ms) with 16 tones: the first tone of the probe's fastest
        measurement, not settled from the run's start, read the step of phase across the
        peak short (273 ms)."""
        cases = [
            # (circuit, band, tones, its decay ms, least and most share of 8 decays)
            ("lowpass2:35,3", "10,60", 100, 27.5, 0.7, 1.5),
            ("lowpass2:20,5", "2,60", 16, 79.6, 0.5, 1.5),
        ]
        for circuit, band, tones, decay_ms, least, most in cases:
            plans = {}
            for timing in ([], ["--timing", "pi"]):
                with self.subTest(circuit=circuit, timing=timing):
                    out = self.dir / "out"
                    done = self.run_tool(band, "--tones", tones, "--stepped", "--runs", 1, "--simulate", circuit,
                                         *timing, "--no-wait", "--force")
                    self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                    settle = re.search(r"settle_ms=(\d+)", (out / "plan.txt").read_text())
                    plans[tuple(timing)] = ((out / "plan.txt").read_text().count("\nmeasurement="),
                                            int(settle.group(1)) if settle else 0)
                    self.assertGreaterEqual(plans[tuple(timing)][1], least * 8 * decay_ms, plans)
                    self.assertLessEqual(plans[tuple(timing)][1], most * 8 * decay_ms, plans)
            (virtual, _), (pi, _) = plans.values()
            if tones >= 100:
                self.assertLessEqual(pi, virtual, plans)

    def test_no_level_measures_it(self):
        cases = [
            # (circuit, further options, what the line says)
            ("tf:50;1", [], r"it gains about (4[5-9]|5[0-4])(\.[0-9])? \(3[34] dB\), so one step of the DAC \(1 mV\)"),
            ("tf:200;1", [], r"even at .* its response reaches a rail of the ADC: it gains more than 33"),
            ("tf:40;1", [], r"it gains about (3[7-9]|4[0-3])(\.[0-9])? \(3[23] dB\)"),
            ("open", [], r"moves less than 8 ADC steps .*: it is dead or not connected"),
            ("tf:3;1", ["--offset", 1.5], r"at --offset 1.5 V: .* \(it centres at 3.3 V\); give another --offset"),
        ]
        for circuit, options, said in cases:
            with self.subTest(circuit=circuit, options=options):
                done = self.run_tool("5,40", "--tones", 8, "--simulate", circuit, *options, "--no-wait", "--force")
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                said_lines = [line for line in done.stderr.splitlines() if " done: " not in line]
                self.assertEqual(len(said_lines), 1, done.stderr)
                self.assertRegex(said_lines[0], r"^measure-response: no level measures this circuit.*" + said)
                self.assertFalse((self.dir / "out" / "m1").exists())
                self.assertFalse((self.dir / "out" / "bode.txt").exists())


class AccuracyTest(ResponseTest):
    """--accuracy: a measurement whose runs fall short of it is played once more for the
    runs its bounds say the noise needs, within --runs, and estimated with the runs before;
    one that reaches it, or whose bounds more runs would not narrow enough, is not (and the
    console says which)."""

    def test_runs_until_the_bounds(self):
        cases = [
            # (--noise-lsb, --accuracy, --runs)
            (3, "1,10", 6),
            (10, "0.1,1", 8),
            (10, "0.05,0.5", 8),
            (30, "0.1,1", 8),
        ]
        topped = 0
        for noise, asked, most in cases:
            with self.subTest(noise=noise, asked=asked):
                out = self.dir / f"out-{noise}-{asked}"
                done = subprocess.run(command("5,40", "--tones", 4, "--simulate", "rc:5", "--noise-lsb", noise,
                                              "--no-wait", "--accuracy", asked, "--runs", most, output=out),
                                      capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
                told = done.stdout
                self.assertIn(done.returncode, (0, 3), told + done.stderr)
                first = int(re.findall(r"measurement 1: (\d+) run\(s\) for bounds", told)[-1])
                more = re.search(r"measurement 1: bounds of \S+ dB and \S+ deg not reached in (\d+) run\(s\): "
                                 r"(\d+) more", told)
                self.assertEqual((out / "m1" / "more").is_dir(), more is not None)
                total = first
                if more:
                    topped += 1
                    self.assertEqual(int(more.group(1)), first)
                    total = first + int(more.group(2))
                    self.assertLessEqual(total, most)
                    self.assertEqual(len(read_trace(out / "m1" / "more" / "trace.log")), int(more.group(2)))
                else:
                    # Reached, or no more runs would do: the console says which.
                    self.assertTrue("reached at every point" in told or "more runs would not bring" in told
                                    or first == most, told)
                # The measurement's table rests on every run of both starts.
                if total > 1:
                    runs = ", ".join(str(r) for r in range(1, total + 1))
                    self.assertIn(f"runs {runs} agree", (out / "m1" / "bode.txt").read_text())
        self.assertGreater(topped, 0)


class VerdictTest(ResponseTest):
    def test_no_point_trusted_in_a_measurement_whose_estimate_is_not(self):
        """rc:5 at --noise-lsb 150, seed 1: the runs of the first measurement disagree, so none
        of its points is trusted in the joined table (its 5 Hz point was); each measurement's
        rows are its own folder's table, which plot-results gives on the same files."""
        done = self.run_tool("5,40", "--tones", 6, "--stepped", "--simulate", "rc:5", "--noise-lsb", 150,
                             "--seed", 1, "--no-wait")
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        out = self.dir / "out"
        joined = bode_table(out / "bode.txt")
        condemned = [number for number, verdict in joined.verdicts.items() if not verdict.trusted]
        self.assertTrue(condemned, done.stdout)
        for number in joined.verdicts:
            rows = joined.rows(joined.column("measurement") == number)
            if number in condemned:
                self.assertFalse(rows.trusted.any())
            folder = out / f"m{number}"
            replotted = subprocess.run([str(TOOLS_DIR / "plot-results"), *replot_options(out / "plan.txt", number),
                                        "--bode-table", "replot.txt", "-o", "."], cwd=folder, capture_output=True,
                                       text=True)
            self.assertEqual(replotted.returncode, 0, replotted.stderr)
            own = bode_table(folder / "replot.txt")
            self.assertEqual(own.verdict(), joined.verdict(number))
            self.assertEqual(own.reasons, rows.reasons)
            for name, values in own.columns.items():
                numpy.testing.assert_array_equal(values, rows.column(name), err_msg=name)


    def test_no_wrong_point_trusted_next_to_a_null(self):
        """A random-phase multisine through notches under the Pi's timing, five runs: no trusted
        point lies beyond the trust limits of the formula, and the formula within the bounds of
        at least 90 % of the trusted points. A notch of Q 8 at 12 Hz decays over 212 ms, and the
        753 ms record's impulse fit (its memory 0.8 of it) cut 5 % of that tail: at 11.53 Hz the
        estimate lay 1.01 dB off against a bound of 0.33 dB, trusted, and with seeds 1 and 2 a
        quarter of the trusted points lay beyond their bounds."""
        cases = [("notch2:12,8", 53), ("notch2:12,8", 1), ("notch2:12,8", 2), ("notch2:8,4", 2),
                 ("notch2:30,10", 53)]
        for circuit, seed in cases:
            with self.subTest(circuit=circuit, seed=seed):
                done = self.run_tool("2,60", "--noise", "--runs", 5, "--simulate", circuit, "--timing", "pi",
                                     "--noise-lsb", 3, "--seed", seed, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                model = circuits.parse(circuit)
                within = []
                for row in bode_rows(self.dir / "out" / "bode.txt"):
                    if row["trusted"] != 1:
                        continue
                    h = circuits.response(model, row["frequency_hz"])
                    error_db = abs(row["gain_db"] - 20 * numpy.log10(abs(h)))
                    error_deg = abs((row["phase_deg"] - numpy.degrees(numpy.angle(h)) + 180) % 360 - 180)
                    self.assertLess(error_db, 1.0, row)
                    self.assertLess(error_deg, 10.0, row)
                    within.append(error_db <= row["gain_db_u95"] + PRINTED_DB
                                  and error_deg <= row["phase_deg_u95"] + PRINTED_DEG)
                self.assertGreaterEqual(len(within), 30, done.stdout)
                self.assertGreaterEqual(numpy.mean(within), 0.9, done.stdout)

    def test_a_tone_on_a_null_condemns_only_itself(self):
        """Three tones, the middle one on a notch's null: its response is a few times the noise,
        which leaves much of it unexplained (up to 150 %), and that condemned its measurement's
        estimate (`residual`), the 3 Hz tone with it though it lay within 0.01 dB; so did its
        runs' scatter, by its noise (`runs disagree`). The null's tone is distrusted for what is
        wrong with it; the tones beside it are trusted, within their bounds of the formula. One
        after another the middle tone plays at 4.243 Hz; at once it rounds to the grid that the window
        fitted after the settling tells apart, where the notch is put for it."""
        # At once the middle tone lies where the plan puts it, on the grid the fitted window
        # tells apart: the notch is put there.
        at_once, _ = sweepplan.plan_multisine([3.0, 4.243, 6.0], 1, 3, 2000.0)
        middle = at_once[0].tones[1].frequency_hz
        cases = [(seed, ["--stepped"], "notch2:4.243,5") for seed in (1, 2, 3)]
        cases += [(seed, [], f"notch2:{middle:.6g},5") for seed in (1, 2)]
        for seed, mode, circuit in cases:
            with self.subTest(seed=seed, mode=mode):
                # Settling of 2 s: the notch rings for 2Q / w0 = 375 ms.
                done = self.run_tool("3,6", "--tones", 3, *mode, "--settle-ms", 2000, "--simulate", circuit,
                                     "--noise-lsb", 2, "--seed", seed, "--no-wait", "--force")
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                table = bode_table(self.dir / "out" / "bode.txt")
                self.assertTrue(all(verdict.trusted for verdict in table.verdicts.values()), done.stdout)
                self.assertEqual(list(table.trusted), [True, False, True], done.stdout)
                rows = bode_rows(self.dir / "out" / "bode.txt")
                model = circuits.parse(circuit)
                for row in (rows[0], rows[2]):
                    h = circuits.response(model, row["frequency_hz"])
                    self.assertLessEqual(abs(row["gain_db"] - 20 * numpy.log10(abs(h))),
                                         row["gain_db_u95"] + PRINTED_DB, row)

    def test_nothing_estimated_when_no_run_can_be_fitted(self):
        """A gain of 3 driven at 1.65 +- 1.6 V: nearly every conversion at a rail, so no run
        has enough good ones to fit. Nothing is estimated: no row (bode.txt listed 61 bins at
        gain 0 with upper bounds of -180 dB, the truth +8 to +9.5 dB), exit status 1, and
        the console does not call the runs it did not use kept."""
        done = self.run_tool("--chirp", "1,60", "--simulate", "tf:3;0.005,1", "--level", 1.6, "--offset", 1.65,
                             "--noise-lsb", 30, "--seed", 2, "--no-wait")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("nothing could be estimated", done.stdout)
        self.assertIn("no run had enough good conversions to fit", done.stdout)
        own = bode_table(self.dir / "out" / "m1" / "bode.txt")
        self.assertEqual(len(own), 0)
        self.assertEqual(own.verdict().word, "failed")
        notes = (self.dir / "out" / "m1" / "bode.txt").read_text()
        self.assertIn("too few to fit", notes)
        self.assertNotIn("kept (run", notes)
        self.assertFalse((self.dir / "out" / "bode.txt").exists())


def replot_options(plan, number):
    """plot-results' options for measurement `number`, from the replot line of plan.txt."""
    lines = [line for line in plan.read_text().splitlines() if line.strip().startswith(f"replot: cd m{number} ")]
    return lines[0].split("plot-results ", 1)[1].split()


class ProgressTest(ResponseTest):
    """On a terminal one line updated in place; through a pipe one line per run."""

    ARGS = ("5,40", "--tones", 4, "--runs", 2, "--simulate", "rc:5", "--no-wait")

    def test_terminal_and_pipe(self):
        leader, follower = pty.openpty()
        try:
            process = subprocess.Popen(command(*self.ARGS, output=self.dir / "tty"), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=follower)
            os.close(follower)
            seen = b""
            while True:
                ready, _, _ = select.select([leader], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal's other side closed
                    break
                if not chunk:
                    break
                seen += chunk
            process.communicate(timeout=300)
        finally:
            os.close(leader)
        self.assertEqual(process.returncode, 0)
        text = seen.decode()
        self.assertIn("\r\x1b[K", text)
        self.assertRegex(text, r"measurement 1 of \d, (probe run|run \d of 2): \d+ of \d+ conversions, "
                               r"[0-9.]+ s elapsed, about [0-9.]+ s left")
        # In place: no line feed from the progress itself.
        self.assertNotIn("\n", text.replace("\r\n", ""))

        piped = subprocess.run(command(*self.ARGS, output=self.dir / "pipe"), capture_output=True, text=True,
                               timeout=300)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertNotIn("\r", piped.stderr)
        measurements = len(list((self.dir / "pipe").glob("m[0-9]*")))
        rounds = len(re.findall(r"^  probe \d+ at ", piped.stdout, re.M))
        self.assertGreaterEqual(rounds, 1, piped.stdout)
        # One line per run: a probe run per round and two measured runs per measurement; where
        # the probe's last round was the measurement (tones at once), its runs are those two.
        measured_by_probe = "measured by the probe's last round" in piped.stdout
        self.assertEqual(len(re.findall(r"(probe run|run \d of 2) done: ", piped.stderr)),
                         (rounds - measured_by_probe + 2) * measurements, piped.stderr)


    def test_board_time_told_counts_the_probe_rounds(self):
        """The plan's line tells the measured runs and the probe's rounds apart: one round at
        a level given, up to six rounds else (told as one, the plan looked shorter than what
        was played); the wall time line counts the rounds played."""
        cases = [
            # (level, the most rounds told, further options)
            (None, 6, []),
            ("0.5", 1, []),
            # One after another the probe's rounds play the tones at once: their time is told.
            (None, 6, ["--stepped"]),
            ("0.5", 1, ["--stepped"]),
        ]
        figure = r"([0-9.]+)"
        printed = 0.05  # each figure's rounding at one decimal
        for level, most, options in cases:
            with self.subTest(level=level, options=options):
                done = self.run_tool("5,40", "--tones", 4, "--runs", 2, *options, "--simulate", "rc:5", "--no-wait",
                                     "--force", *([] if level is None else ["--level", level]))
                self.assertEqual(done.returncode, 0, done.stderr)
                told = done.stdout
                if most == 1:
                    found = re.search(rf"runs take {figure} s of board time and one probe round: {figure} s, ", told)
                    runs, least = map(float, found.groups())
                    round_s, longest = least - runs, least
                    first_s = round_s
                else:
                    found = re.search(rf"runs take {figure} s of board time and the probe's {figure} s a round"
                                      rf"(?: \(its first {figure} s\))?, up to {most} rounds: {figure} to {figure} s, ",
                                      told)
                    self.assertIsNotNone(found, told)
                    runs, round_s, first_s, least, longest = [None if g is None else float(g) for g in found.groups()]
                    # One after another the first round, blind, plays shorter records of the tones at once.
                    self.assertEqual(first_s is not None, bool(options), told)
                    first_s = round_s if first_s is None else first_s
                    self.assertAlmostEqual(longest, runs + first_s + (most - 1) * round_s, delta=(most + 2) * printed)
                self.assertAlmostEqual(least, runs + first_s, delta=3 * printed)
                played = len(re.findall(r"^  probe (\d+ )?at ", told, re.M))
                self.assertTrue(1 <= played <= most, told)
                # Planned anew after the probe, the measured runs take what that plan says.
                again = re.search(rf"  the runs take {figure} s of board time", told)
                measured = float(again.group(1)) if again else runs
                nominal = float(re.search(rf"runs [0-9.]+ s for {figure} s of nominal run periods", told).group(1))
                # Where the probe's last round was the measurement (tones at once), its runs
                # are the measured ones: that round is not played twice.
                probe_rounds = played - ("measured by the probe's last round" in told)
                self.assertAlmostEqual(nominal, first_s + (probe_rounds - 1) * round_s + measured,
                                       delta=(played + 2) * printed)
                if options:
                    # The probe's folders hold tones at once (no stepped plan beside their signal).
                    probes = sorted((self.dir / "out" / "probe").glob("m[0-9]*"))
                    self.assertTrue(probes)
                    for folder in probes:
                        self.assertFalse((folder / "signal.txt.plan").exists(), folder)


class InterruptTest(ResponseTest):
    """SIGINT mid-run stops measure, keeps its files, and ends with one clear line; a second
    run into the folder is refused."""

    def test_interrupt_keeps_the_files(self):
        out = self.dir / "out"
        # A quarter of real time: the measured runs take about four seconds, and the signal
        # comes with the first conversions of the first of them.
        process = subprocess.Popen(command("5,40", "--tones", 8, "--simulate", "rc:5", "--speed", 4, output=out),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        trace = out / "m1" / "trace.log"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not (trace.exists() and "call=ioctl" in trace.read_text()):
            if process.poll() is not None:
                stdout, stderr = process.communicate()
                self.fail(f"measure-response ended (status {process.returncode}) before its first measured "
                          f"run began: {stdout}{stderr}")
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130, stdout + stderr)
        last = stderr.strip().splitlines()[-1]
        self.assertRegex(last, r"^measure-response: interrupted: measure stopped; kept .*m1.*; nothing estimated$")
        for name in ("console.txt", "trace.log", "signal.txt"):
            self.assertTrue((out / "m1" / name).exists(), name)
        self.assertIn("call=ioctl", trace.read_text())
        self.assertFalse((out / "bode.txt").exists())
        again = self.run_tool("5,40", "--simulate", "rc:5", "--no-wait")
        self.assertEqual(again.returncode, 2)
        self.assertIn("holds another measurement", again.stderr)


class UsageTest(ResponseTest):
    """Bad usage: one line, exit status 2, nothing started (no folder, no file)."""

    def test_refusals(self):
        cases = [
            # (arguments, what the line says)
            (["5,400", "--simulate", "rc:5"], r"above [0-9.]+ Hz cannot be measured.*nearest band that can: 5,66"),
            (["0.0001,10", "--simulate", "rc:5"], r"below [0-9.]+ Hz cannot be measured.*nearest band that can: "),
            (["--chirp", "1,400", "--simulate", "rc:5"], r"a chirp above [0-9.]+ Hz cannot be measured"),
            (["5,40", "--tones", "0", "--simulate", "rc:5"], r"--tones: '0' lies outside 1 \.\. 200"),
            (["5,40", "--simulate", "rc5"], r"bad value for --simulate: 'rc5'"),
            (["5,40", "--simulate", "lowpass2:20"], r"bad value for --simulate"),
            (["40,5", "--simulate", "rc:5"], r"not FROM,TO"),
            (["5,abc", "--simulate", "rc:5"], r"'5,abc' is not FROM,TO"),
            (["--chirp", "1,nan", "--simulate", "rc:5"], r"'1,nan' is not FROM,TO"),
            (["5,40", "--no-wait"], r"--no-wait needs --simulate"),
            (["5,40", "--simulate", "rc:5", "--max-time", "1"], r"more than --max-time 1 s"),
            (["5,40", "--bias", "1.65"], r"--bias needs --simulate"),
            (["5,40", "--simulate", "open", "--bias", "1.65"], r"--bias needs a circuit driven by the DAC"),
            (["5,40", "--simulate", "highpass2:10,0.7", "--bias", "3.3"], r"--bias: '3.3' is not below 3.3"),
            (["5,40", "--simulate", "highpass2:10,0.7", "--bias", "-0.5"], r"--bias: '-0.5' lies outside"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                first = done.stderr.splitlines()[0]
                self.assertRegex(first, r"^measure-response: " + ".*" + said)
                self.assertFalse((self.dir / "out").exists())

    def test_folder_with_another_measurement(self):
        out = self.dir / "out"
        out.mkdir()
        (out / "plan.txt").write_text("earlier\n")
        done = self.run_tool("5,40", "--simulate", "rc:5", "--no-wait")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertRegex(done.stderr, r"^measure-response: .*out holds another measurement \(plan\.txt\); .*--force")
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["plan.txt"])
        self.assertEqual((out / "plan.txt").read_text(), "earlier\n")


def processes_in(folder):
    """The processes whose working directory lies in folder (measure and its board run in
    the measurements' folders)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and str(folder) in os.readlink(entry / "cwd"):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def cpu_seconds(pid):
    """The CPU time a process has used so far (s; 0 once it is gone)."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def trace_closes(path):
    """How many runs of the sampler a trace holds whole so far (its closes of the ADC)."""
    try:
        return path.read_text(errors="replace").count("node=spidev0.0 call=close")
    except OSError:
        return 0


def hidden_files(folder):
    return [str(path) for path in folder.rglob(".*")]


class FailureTest(ResponseTest):
    """Every failure is one line and the manual's status, never a traceback; what cannot
    work is refused before anything starts or is written."""

    def write_program(self, name, body):
        path = self.dir / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return path

    def test_each_failure_is_one_line_and_its_status(self):
        garbage = self.write_program("garbage", "echo garbage; exit 0")
        (self.dir / "dangling").symlink_to(self.dir / "nowhere" / "x")
        (self.dir / "a-file").write_text("")
        nodes = all(os.path.exists(node) for node in ("/dev/spidev0.0", "/dev/spidev0.1"))
        cases = [
            # (arguments, exit status, the last line of standard error, or None; the output folder left)
            (["--seed", "99999999999999999999999"], 2, r"refuses its options: boardsim: bad value for --seed", False),
            (["--call-cost", "abc"], 2, r"bad value for --call-cost", False),
            (["--wake-latency", "nan"], 2, r"bad value for --wake-latency", False),
            (["--stall", "1e309@1"], 2, r"bad value for --stall", False),
            (["--offset", "0"], 2, r"--offset: '0' lies outside", False),
            (["--offset", "3.3"], 2, r"--offset: '3.3' lies outside", False),
            (["-o", ""], 2, r"-o: give a folder name", False),
            (["-o", "dangling"], 2, r"dangling: a link to nothing", False),
            (["-o", "a-file/out"], 2, r"a-file/out: .*a-file is not a folder", False),
            (["-o", "a\nb"], 2, r"-o: give a folder name", False),
            (["--measure", str(garbage)], 1, r"left 0 runs in its trace.*is --measure the measure program", False),
            (["--simulate", "lowpass2:20,5", "--stepped", "--max-time", "15"], 1,
             r"the plan again takes .* --max-time 15 s", False),
        ]
        if not nodes:
            cases.append((["--no-simulate"], 2, r"/dev/spidev0\.0: no such node: .*raspi-config", False))
        for number, (extra, status, said, left) in enumerate(cases):
            with self.subTest(extra=extra):
                out = self.dir / f"out{number}"
                if extra == ["--no-simulate"]:
                    args, extra = ["5,40", "--tones", 2, "--boardtrace", PROGRAMS.boardsim], []
                elif "--simulate" in extra:
                    args = ["5,40", "--no-wait"]
                else:
                    args = ["5,40", "--tones", 2, "--simulate", "rc:5", "--no-wait"]
                command_line = command(*args, output=out) + [str(word) for word in extra]
                done = subprocess.run(command_line, capture_output=True, text=True, timeout=300,
                                      stdin=subprocess.DEVNULL, cwd=self.dir)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertRegex(done.stderr, r"(?m)^measure-response: .*" + said)
                self.assertEqual(out.exists(), left, done.stderr)
                self.assertEqual(list(self.dir.glob("a*b")) + list(self.dir.glob("nowhere")), [])

    def test_bands_and_boards_that_crashed(self):
        cases = [
            # (arguments, what the console says)
            (["--chirp", "1,3", "--simulate", "rc:5"], r"points trusted"),
            (["--chirp", "2.49,3.09", "--simulate", "rc:5"], r"points trusted"),
            (["5,5.01", "--noise", "--simulate", "rc:5"], r"1 of 1 points trusted"),
            (["5,40", "--tones", 8, "--stepped", "--simulate", "rc:5", "--call-cost", "500"],
             r"untrusted: [0-9.]+ Hz .*not recorded"),
            (["66.6,66.66", "--tones", 3, "--stepped", "--simulate", "rc:5"], r"rounds to the one at 66.6667 Hz"),
            (["66.6,66.66", "--tones", 3, "--simulate", "rc:5"], r"rounds to the one at 66\.\d+ Hz .*measured once"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                done = self.run_tool(*args, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                self.assertRegex(done.stdout, said)
                self.assertNotIn(" 0 Hz", done.stdout)
                self.assertTrue((self.dir / "out" / "bode.png").is_file())
        self.assertEqual(len(bode_rows(self.dir / "out" / "bode.txt")), 1)

    def test_names_and_streams(self):
        """A folder named in UTF-8; standard output a closed pipe or a full disk, standard
        error closed: the measurement goes on, and its status is its own."""
        done = subprocess.run(command("5,40", "--tones", 2, "--simulate", "rc:5", "--no-wait", output="měření"),
                              capture_output=True, text=True, cwd=self.dir, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("měření", (self.dir / "měření" / "plan.txt").read_text())
        base = command("5,40", "--tones", 2, "--simulate", "rc:5", "--no-wait", output=self.dir / "x")
        for number, shell in enumerate(("| head -1", "> /dev/full", "2>&- > /dev/null")):
            with self.subTest(shell=shell):
                line = " ".join(f"'{word}'" for word in base).replace(str(self.dir / "x"), str(self.dir / f"s{number}"))
                done = subprocess.run(["bash", "-c", f"{line} {shell}; echo status ${{PIPESTATUS[0]}} >&2"
                                       if "|" in shell else f"{line} {shell}; echo status $? >&2"],
                                      capture_output=True, text=True, timeout=300)
                self.assertIn("status 0", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("Exception ignored", done.stderr)
                self.assertTrue((self.dir / f"s{number}" / "bode.txt").is_file())


class StopTest(ResponseTest):
    """SIGTERM, SIGHUP and SIGKILL of the command: measure stops with it, no process and
    no temporary file is left, and SIGTERM and SIGHUP say what was kept."""

    def start(self, out, **kwargs):
        process = subprocess.Popen(command("5,40", "--tones", 8, "--simulate", "rc:5", "--speed", 4, output=out),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, **kwargs)
        trace = out / "m1" / "trace.log"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not (trace.exists() and "call=ioctl" in trace.read_text()):
            if process.poll() is not None:
                self.fail(f"ended (status {process.returncode}) before its first measured run: "
                          f"{process.communicate()}")
            time.sleep(0.01)
        return process

    def assert_nothing_left(self, out):
        deadline = time.monotonic() + 10
        while processes_in(out) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_in(out), [])
        self.assertEqual(hidden_files(out), [])

    def test_terminate_hang_up_and_kill(self):
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                out = self.dir / f"out{number}"
                process = self.start(out)
                process.send_signal(number)
                _, stderr = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 128 + number, stderr)
                self.assertRegex(stderr.strip().splitlines()[-1], r"^measure-response: interrupted: measure "
                                                                   r"stopped; kept .*m1.*; nothing estimated$")
                self.assert_nothing_left(out)
        out = self.dir / "killed"
        process = self.start(out)
        self.assertTrue(processes_in(out))
        process.kill()
        process.communicate(timeout=60)
        self.assert_nothing_left(out)

    def test_the_real_board_s_trace_is_on_disk_when_stopped(self):
        """On the board's path (measure under boardtrace; here the simulated board presents
        the nodes, as the Pi would): Ctrl-C in the first measured run keeps every run that
        had ended in the trace, and plot-results draws them from it."""
        boardtrace = pathlib.Path(PROGRAMS.boardsim).with_name("boardtrace")
        out = self.dir / "out"
        process = subprocess.Popen([PROGRAMS.boardsim, "--circuit", "rc:5", "--speed", "2", "--",
                                    str(TOOLS_DIR / "measure-response"), "5,40", "--tones", "8", "--runs", "3",
                                    "-o", str(out),
                                    "--measure", PROGRAMS.measure, "--boardtrace", str(boardtrace)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        trace = out / "m1" / "trace.log"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and trace_closes(trace) < 1:
            time.sleep(0.02)
        # Ctrl-C on a terminal: the whole foreground group (boardsim passes it by). The
        # measurement's three runs are not all done: its first run is on disk while
        # measure goes on.
        seen = trace_closes(trace)
        os.killpg(process.pid, signal.SIGINT)
        self.assertIn(seen, (1, 2))
        _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130, stderr)
        self.assertGreaterEqual(trace_closes(trace), 1, stderr)
        plan = (out / "plan.txt").read_text()
        period = re.search(r"measurement=1 folder=m1 period_ms=(\d+)", plan).group(1)
        drawn = subprocess.run([str(TOOLS_DIR / "plot-results"), "--period", period, "--signal", "signal.txt",
                                "--trace", "trace.log"], cwd=out / "m1", capture_output=True, text=True, timeout=120)
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        self.assertRegex(drawn.stdout, r"runs\.png: [1-3] run\(s\)")
        self.assertTrue((out / "m1" / "runs.png").is_file())

    def test_interrupt_while_planning(self):
        """Two hundred tones over four decades take a while to plan: Ctrl-C then ends the
        command with one line, and nothing is started."""
        out = self.dir / "out"
        process = subprocess.Popen(command("0.0083,66", "--tones", 200, "--simulate", "rc:5", "--no-wait",
                                           output=out), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        # Planning has begun once the command has spent more of the CPU than its start and
        # its imports take (well under half a second), however busy the machine is.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and cpu_seconds(process.pid) < 1.5 and process.poll() is None:
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130, stderr)
        self.assertEqual(stderr.strip().splitlines(), ["measure-response: interrupted while planning: nothing started"])
        self.assertFalse(out.exists())

    def test_hang_up_on_a_terminal(self):
        leader, follower = pty.openpty()
        try:
            out = self.dir / "tty"
            process = self.start(out, start_new_session=True, stderr_tty=None) if False else None
            process = subprocess.Popen(command("5,40", "--tones", 8, "--simulate", "rc:5", "--speed", 4, output=out),
                                       stdin=follower, stdout=follower, stderr=follower, start_new_session=True)
            os.close(follower)
            follower = None
            trace = out / "m1" / "trace.log"
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not (trace.exists() and "call=ioctl" in trace.read_text()):
                try:
                    if select.select([leader], [], [], 0.05)[0]:
                        os.read(leader, 65536)
                except OSError:
                    break
            process.send_signal(signal.SIGHUP)
            os.close(leader)
            leader = None
            process.wait(timeout=60)
            self.assertEqual(process.returncode, 128 + signal.SIGHUP)
            self.assert_nothing_left(out)
        finally:
            for descriptor in (leader, follower):
                if descriptor is not None:
                    os.close(descriptor)


class ForceTest(ResponseTest):
    """--force replaces only what plan.txt lists as an earlier sweep's, and only once the new
    sweep has a measurement; one sweep at a time in a folder."""

    ARGS = ("5,40", "--tones", 2, "--simulate", "rc:5", "--no-wait")

    def test_what_no_sweep_listed_is_left_alone(self):
        out = self.dir / "out"
        for name, text in (("probe/notes", "n"), ("m7/data", "d"), ("readme", "r")):
            (out / name).parent.mkdir(parents=True, exist_ok=True)
            (out / name).write_text(text)
        done = self.run_tool(*self.ARGS, "--force")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("which no plan.txt of this tool lists", done.stderr)
        self.assertEqual(sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()),
                         ["m7/data", "probe/notes", "readme"])

    def test_an_earlier_sweep_replaced_and_put_back(self):
        out = self.dir / "out"
        self.assertEqual(self.run_tool(*self.ARGS).returncode, 0)
        (out / "readme").write_text("mine")
        (out / "m1" / "notes").write_text("mine too")
        (out / ".bode.txt.abc123").write_text("a stopped sweep's temporary file")
        earlier = (out / "bode.txt").read_text()
        garbage = self.dir / "garbage"
        garbage.write_text("#!/bin/sh\nexit 0\n")
        garbage.chmod(0o755)
        failed = subprocess.run([*command(*self.ARGS, "--force", output=out)[:-4], "--measure", str(garbage),
                                 "--boardsim", PROGRAMS.boardsim], capture_output=True, text=True, timeout=300)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertEqual((out / "bode.txt").read_text(), earlier)
        self.assertTrue((out / ".bode.txt.abc123").exists())
        done = self.run_tool("5,40", "--tones", 3, "--simulate", "rc:5", "--no-wait", "--force")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotEqual((out / "bode.txt").read_text(), earlier)
        self.assertEqual((out / "readme").read_text(), "mine")
        self.assertEqual((out / "m1" / "notes").read_text(), "mine too")
        self.assertEqual(hidden_files(out), [])

    def test_a_linked_measurement_folder_is_not_followed(self):
        out = self.dir / "out"
        self.assertEqual(self.run_tool(*self.ARGS).returncode, 0)
        elsewhere = self.dir / "elsewhere"
        (out / "m1").rename(elsewhere)
        (out / "m1").symlink_to(elsewhere)
        before = sorted(p.name for p in elsewhere.iterdir())
        done = self.run_tool(*self.ARGS, "--force")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), before)
        self.assertFalse((out / "m1").is_symlink())

    def test_one_sweep_at_a_time(self):
        out = self.dir / "out"
        # Real time: the first sweep holds its folder for about fifteen seconds.
        first = subprocess.Popen(command("5,40", "--tones", 8, "--simulate", "rc:5", "--speed", 1, output=out),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (out / "plan.txt").exists():
            time.sleep(0.01)
        second = self.run_tool(*self.ARGS, "--force")
        still = first.poll() is None
        first.terminate()
        first.communicate(timeout=300)
        self.assertTrue(still, "the first sweep ended before the second was refused")
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertIn("is in use by another measure-response", second.stderr)


class AnalysisTest(ResponseTest):
    """The response as CSV, laid over an earlier one, fitted with a form, read as a loop."""

    def measure(self, name, circuit, *extra):
        done = subprocess.run(command("5,40", "--tones", 8, "--simulate", circuit, "--no-wait", *extra,
                                      output=self.dir / name), capture_output=True, text=True, timeout=600)
        self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
        return done.stdout

    def test_the_csv_holds_the_table_s_numbers(self):
        import csv
        import pandas
        self.measure("a", "rc:5")
        out = self.dir / "a"
        table = bode_table(out / "bode.txt")
        text = (out / "bode.txt").read_text().splitlines()
        names = next(line for line in text if line.startswith("# measurement "))[2:].split()
        printed = [dict(zip(names, line.split())) for line in text if line and not line.startswith("#")]
        with open(out / "bode.csv", newline="") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual(len(rows), len(table))
        self.assertTrue((out / "bode.csv").read_bytes().endswith(b"\r\n"))
        for row, words in zip(rows, printed):
            for name in ("frequency_hz", "gain", "gain_db", "phase_deg", "gain_db_u95", "phase_deg_u95",
                         "gain_db_upper", "trusted", "measurement"):
                self.assertEqual(row[name], words[name], name)
            self.assertEqual(row["reason"], "" if words["reason"] == "-" else words["reason"].replace("_", " "))
        frame = pandas.read_csv(out / "bode.csv")
        for name in ("frequency_hz", "gain", "gain_db", "phase_deg", "gain_db_u95", "phase_deg_u95"):
            self.assertEqual(frame[name].dtype.kind, "f", name)
        self.assertEqual(frame["trusted"].dtype.kind, "i")

    def test_compare_fit_and_margins(self):
        self.measure("seed1", "lowpass2:20,5", "--noise-lsb", 2, "--seed", 1)
        told = self.measure("seed2", "lowpass2:20,5", "--noise-lsb", 2, "--seed", 2,
                            "--compare", self.dir / "seed1", "--fit", "rc")
        self.assertRegex(told, r"compare with .*seed1: the two sets agree")
        self.assertIn("the points are not consistent with rc", told)
        self.measure("rc5", "rc:5")
        told = self.measure("rc6", "rc:6", "--compare", self.dir / "rc5", "--fit", "rc")
        self.assertRegex(told, r"compare with .*rc5: the two sets differ .* beyond their bounds at \d+ of them, "
                               r"from [0-9.]+ to [0-9.]+ Hz, by up to [0-9.]+ dB")
        self.assertRegex(told, r"tau = (5\.99\d*|6(\.0\d*)?) ms \(95 %: ")
        self.assertRegex(told, r"as a circuit: rc:(5\.99|6\.0)")
        self.assertIn("the points are consistent with rc", told)
        # A loop of DC gain 1.2 through two poles at 30 Hz crosses 0 dB at 30 sqrt(0.2) Hz, with a
        # phase margin of 180 - 2 atan(sqrt(0.2)) degrees; its phase never reaches -180 degrees.
        told = self.measure("loop", "tf:1.2;2.8145e-5,0.0106103,1", "--margins")
        found = re.search(r"margins: gain crossover at [0-9.]+ Hz \(95 %: ([0-9.]+) \.\. ([0-9.]+)\), phase margin "
                          r"[0-9.]+ deg \(95 %: ([0-9.]+) \.\. ([0-9.]+)\)", told)
        self.assertIsNotNone(found, told)
        low, high, margin_low, margin_high = (float(x) for x in found.groups())
        self.assertTrue(low <= 30 * numpy.sqrt(0.2) <= high, found.group(0))
        self.assertTrue(margin_low <= 180 - 2 * numpy.degrees(numpy.arctan(numpy.sqrt(0.2))) <= margin_high,
                        found.group(0))
        self.assertIn("the phase crossover lies outside the band", told)

    def test_fit_without_scipy(self):
        """On a Pi with only numpy and matplotlib the tools run, and --fit alone says what it
        needs in one usage line."""
        hidden = self.dir / "hidden"
        (hidden / "scipy").mkdir(parents=True)
        (hidden / "scipy" / "__init__.py").write_text("raise ImportError('scipy hidden')\n")
        environment = dict(os.environ, PYTHONPATH=str(hidden))
        for args, status in ((["--fit", "rc"], 2), (["--margins"], 0)):
            with self.subTest(args=args):
                done = subprocess.run(command("5,40", "--tones", 2, "--simulate", "rc:5", "--no-wait", *args,
                                              output=self.dir / f"out{status}"), capture_output=True, text=True,
                                      timeout=300, env=environment)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                if status == 2:
                    self.assertIn("--fit needs Python's scipy", done.stderr)

    def test_bad_values_are_one_usage_line(self):
        (self.dir / "garbage.txt").write_text("not a table\n")
        for tool, args in (("measure-response", ["5,40", "--simulate", "rc:5", "--fit", "rc3"]),
                           ("measure-response", ["5,40", "--simulate", "rc:5", "--fit", "tf:3,1"]),
                           ("measure-response", ["5,40", "--simulate", "rc:5", "--compare", "missing"]),
                           ("measure-response", ["5,40", "--simulate", "rc:5", "--compare", "garbage.txt"]),
                           ("plot-results", ["--period", "1000", "--margins"]),
                           ("plot-results", ["--period", "1000", "--fit", "notch"])):
            with self.subTest(tool=tool, args=args):
                done = subprocess.run([str(TOOLS_DIR / tool), *args], capture_output=True, text=True, cwd=self.dir,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertRegex(done.stderr.splitlines()[0], rf"^(usage: )?{tool}")
                self.assertEqual(done.stdout, "")


class PlanTest(TempDirTest):
    """The plan alone: what each measurement holds, and the plan file plot-results reads."""

    def test_random_requests_are_planned_or_refused_in_one_line(self):
        """Bands, counts and options drawn at random: each is planned, its signals written, or
        refused with a ToolError; nothing else is raised."""
        rng = numpy.random.default_rng(29)
        for _ in range(150):
            kind = str(rng.choice(["tones", "chirp", "noise"]))
            low = float(10 ** rng.uniform(-2.5, 2.2))
            high = low * float(10 ** rng.uniform(0.0005, 2.5))
            req = Request(kind, (low, high), tones=int(rng.integers(1, 201)), settle=int(rng.integers(0, 20)),
                          cycles=int(rng.integers(1, 30)), settle_ms=float(rng.choice([0, 10, 500, 5000])))
            with self.subTest(kind=kind, band=(low, high), tones=req.tones, settle=req.settle, cycles=req.cycles,
                              settle_ms=req.settle_ms):
                try:
                    plan = sweepplan.make_plan(req)
                    for m in plan.measurements:
                        m.amplitudes = [0.5] * len(m.amplitudes)
                        signal_text(m.signal())
                        if m.kind == "tones":
                            m.plan().text()
                except ToolError:
                    pass

    def test_tones_fit_their_measurements(self):
        cases = [
            # (tones, settle cycles, measured cycles, settle ms)
            (numpy.geomspace(5, 40, 8), 1, 3, 0.0),
            (numpy.geomspace(0.5, 60, 12), 2, 4, 0.0),
            (numpy.geomspace(5, 40, 8), 1, 3, 300.0),
            ([66.0], 1, 3, 0.0),
        ]
        for tones, settle, cycles, settle_ms in cases:
            with self.subTest(tones=len(tones), settle_ms=settle_ms):
                planned = sweepplan.plan_tones(list(tones), settle, cycles, settle_ms)
                played = [t for m in planned for t in m.tones]
                self.assertEqual(len(played), len(tones))
                self.assertEqual([t.number for t in played], list(range(1, len(tones) + 1)))
                for m in planned:
                    self.assertTrue(100 <= m.samples <= 256 and m.hold_ms >= 1, m.describe())
                    self.assertEqual((m.period_ms // m.samples, m.period_ms // 1000), (m.interval_ms, m.hold_ms))
                    # Free for the drift: what the generator falls behind over the values played.
                    free = m.record_ms - m.values() * m.hold_ms
                    self.assertGreaterEqual(free, min(0.1 * m.record_ms,
                                                      sweepplan.DRIFT_PER_VALUE_MS * m.values()) - 1e-9)
                    self.assertTrue(sweepplan.images_clear(m.tones, m.hold_ms, m.interval_ms))
                    # No longer than it must be: one sample fewer at this rate holds the tones at no period.
                    first = m.tones[0].number
                    self.assertTrue(all(sweepplan.tones_at([t.frequency_hz for t in m.tones], first,
                                                           period // 1000, m.interval_ms, m.samples - 1, settle,
                                                           cycles, settle_ms) is None
                                        for period in sweepplan.periods_for(m.samples - 1, m.interval_ms)),
                                    m.describe())
                    # The first tone's settling is the lead-in: where the settling is given, no more.
                    lead = m.tones[0].settle * m.hold_ms
                    if settle_ms > 0:
                        cycle_ms = 1000.0 / m.tones[0].frequency_hz
                        self.assertLessEqual(lead, max(settle_ms, settle * cycle_ms) + cycle_ms + m.hold_ms)
                    else:
                        self.assertGreaterEqual(lead, sweepplan.LEAD_IN * m.record_ms - m.hold_ms)
                    for t in m.tones:
                        self.assertLess(t.frequency_hz, 0.2 * m.rate_hz * (1 + 1e-9))
                        self.assertGreaterEqual(t.measured * m.hold_ms / m.interval_ms, 12)
                        # Whole cycles settled and measured: each tone starts at the offset.
                        settled = t.settle * m.hold_ms / 1000 * t.frequency_hz
                        self.assertLessEqual(abs(settled - round(settled)), 0.5 * m.hold_ms / 1000 * t.frequency_hz + 1e-9)
                        self.assertGreaterEqual(t.settle * m.hold_ms, settle_ms - m.hold_ms)
                # Sampled no faster than the highest tone needs: the low tones slowly.
                self.assertGreaterEqual(planned[0].interval_ms, planned[-1].interval_ms)

    def test_settling_is_as_long_as_the_records_allow(self):
        """The probe may ask for more settling than a fast-sampled high tone's record can
        hold (a jittered probe's phase reads as a long memory): the plan then settles as
        long as it can, instead of failing between the probe and the measured runs."""
        tones = numpy.geomspace(5, 40, 8).tolist()
        cases = [
            # (wanted ms, whether that much fits)
            (300.0, True),
            (2400.0, False),
            (levels.SETTLE_CAP_MS, False),
        ]
        for wanted, fits in cases:
            with self.subTest(wanted=wanted):
                planned, settling = sweepplan.plan_settled_tones(tones, 1, 3, wanted, 0.0)
                self.assertEqual(len([t for m in planned for t in m.tones]), len(tones))
                if fits:
                    self.assertEqual(settling, wanted)
                    continue
                self.assertLess(settling, wanted)
                for m in planned:
                    for t in m.tones:
                        self.assertGreaterEqual(t.settle * m.hold_ms, settling - m.hold_ms)
                with self.assertRaises(ToolError):
                    sweepplan.plan_tones(tones, 1, 3, settling + 2.0)

    def test_settling_read_from_the_phase_not_its_scatter(self):
        """The probe's tones as the Pi's timing and the hold's folded images leave them: each
        phase scattered by a degree or two, and each measurement of 8 tones off by a smooth
        error of its own (a degree or two, and a trend over its tones). The memory read is the
        circuit's longest group delay, not what the scatter makes of the small steps between
        dense neighbours (rc:5 read 37 ms so); sparse tones see less of a resonance's."""
        cases = [
            # (circuit, tones, scatter deg, each measurement's error deg, least and most share of
            # the longest group delay)
            ("rc:5", 100, 1.5, 1.0, 0.7, 1.35),
            ("rc:5", 200, 1.5, 1.0, 0.7, 1.35),
            ("lowpass2:35,3", 100, 1.5, 1.0, 0.7, 1.3),
            ("lowpass2:20,5", 16, 0.5, 1.0, 0.5, 1.3),
            ("lowpass2:20,5", 8, 0.0, 0.0, 0.3, 1.3),
        ]
        for (circuit, count, scatter, offset, least, most), seed in itertools.product(cases, range(6)):
            rng = numpy.random.default_rng(seed)
            with self.subTest(circuit=circuit, tones=count, seed=seed):
                sections = circuits.parse(circuit)
                dense = numpy.geomspace(1.0, 80.0, 20000)
                phase = numpy.unwrap(numpy.angle(circuits.response(sections, dense)))
                longest = float(numpy.max(-numpy.diff(phase) / numpy.diff(2 * numpy.pi * dense))) * 1000.0
                frequencies = numpy.geomspace(2.0, 60.0, count)
                errors = numpy.radians(scatter) * rng.standard_normal(count)
                for first in range(0, count, 8):
                    group = slice(first, first + 8)
                    errors[group] += numpy.radians(offset) * (rng.uniform(-1, 1) + rng.uniform(-1, 1)
                                                              * numpy.linspace(0, 1, len(frequencies[group])))
                responses = [levels.ToneResponse(f, h * numpy.exp(1j * e), 0.0, 1 + i // 8) for i, (f, h, e) in
                             enumerate(zip(frequencies, circuits.response(sections, frequencies), errors))]
                found = levels.decay_ms(responses)
                self.assertGreaterEqual(found, least * longest, (found, longest))
                self.assertLessEqual(found, most * longest, (found, longest))
        self.assertEqual(levels.decay_ms(responses[:1]), 0.0)

    def test_settling_from_the_tones_that_tell_the_phase(self):
        """One after another, the probe's tones at once level every record alike, for the
        strongest response: the records away from a resonance answer a few ADC steps, their
        phases tens of degrees off (lowpass2:20,5's 200 tones asked 1192 ms of settling for
        a longest group delay of 80 ms). Those tones tell no settling; tones one after
        another (no amplitude of their own) and strong ones do."""
        sections = circuits.parse("lowpass2:20,5")
        dense = numpy.geomspace(1.0, 80.0, 20000)
        phase = numpy.unwrap(numpy.angle(circuits.response(sections, dense)))
        longest = float(numpy.max(-numpy.diff(phase) / numpy.diff(2 * numpy.pi * dense))) * 1000.0
        strong, weak = numpy.geomspace(2.0, 23.0, 24), numpy.arange(23.9, 61.5, 2.656)
        for seed in range(6):
            with self.subTest(seed=seed):
                rng = numpy.random.default_rng(seed)
                # (frequencies, record, tone amplitude V, fit residual V, phase scatter deg)
                records = [(strong, 1, 0.02, 0.0005, 0.1), (weak, 2, 0.02, 0.06, 60.0)]
                responses = []
                for frequencies, number, amplitude, residual, scatter in records:
                    h = circuits.response(sections, frequencies)
                    h = h * numpy.exp(1j * numpy.radians(scatter) * rng.standard_normal(len(h)))
                    responses += [levels.ToneResponse(f, complex(r), residual, number, amplitude)
                                  for f, r in zip(frequencies, h)]
                kept = levels.telling_responses(responses)
                self.assertEqual([r.measurement for r in kept], [1] * len(strong))
                self.assertLessEqual(levels.decay_ms(kept), 1.3 * longest)
                self.assertGreaterEqual(levels.decay_ms(kept), 0.5 * longest)
        # One after another every tone tells its phase; with fewer than two telling, all stand.
        alike = [levels.ToneResponse(f, 1.0 + 0j, 0.01) for f in (2.0, 3.0, 4.0)]
        self.assertEqual(levels.telling_responses(alike), alike)
        faint = [levels.ToneResponse(f, 0.1 + 0j, 0.01, 1, 0.01) for f in (2.0, 3.0, 4.0)]
        self.assertEqual(levels.telling_responses(faint), faint)

    def test_a_round_reads_gains_only_from_tones_that_tell_them(self):
        """A probe round's gain counts a tone's response only where that tone played four
        DAC steps or more: tones at once share the probe's 5 mV, each a millivolt or so, a
        staircase whose fitted gain is noise (lowpass2:35,3's 100 tones with the Pi's timing
        read 43 there, and no level measured it)."""
        cases = [
            # (probe's amplitude V, each tone's as played (None: the probe's), the round's gain)
            (0.005, None, 40.0),             # one after another, each tone 5 DAC steps
            (0.005, [0.001, 0.0012], 1.0),   # at once: each tone a step or so, the DC gain alone
            (0.3, [0.05, 0.06], 40.0),       # at once at a level: each tone tells its gain
            (0.003, None, 1.0),              # one after another, 3 DAC steps
        ]
        for amplitude, played, gain in cases:
            with self.subTest(amplitude=amplitude, played=played):
                probed = levels.Probed(1.0, amplitude)
                probed.levels = [(10.0, levels.ToneLevel(1.0, amplitude, amplitude, False))]
                probed.dc_levels = [1.0]
                probed.responses = [levels.ToneResponse(f, complex(h), 0.0, 1, None if played is None else a)
                                    for f, h, a in zip((10.0, 20.0), (40.0, 2.0), played or (None, None))]
                self.assertAlmostEqual(levels.read_round(probed, None).gain, gain)

    def test_levels_centre_on_the_reference(self):
        """The chosen level keeps the response within the ADC's range, its centre at
        bias + g (offset - bias), g the circuit's DC gain: for a circuit that blocks DC
        the bias itself, whatever the offset."""
        cases = [
            # (bias or None, probe offset, DC gain, gain at the tone)
            (1.65, 1.65, 0.0, 1.0),   # a high-pass probed at its reference
            (1.65, 1.65, 1.0, 2.0),   # a resonant low-pass probed at its reference
            (1.0, 1.65, 0.0, 1.0),    # a high-pass whose reference lies low
            (2.5, 1.65, 0.0, 0.5),
            (1.0, 1.65, 1.0, 1.0),    # a low-pass: the bias changes nothing
            (None, 1.65, 1.0, 1.0),
        ]
        top = levels.ADC_TOP_VOLTS
        for bias, probe_offset, dc_gain, gain in cases:
            with self.subTest(bias=bias, dc_gain=dc_gain):
                reference = bias or 0.0
                probed_centre = reference + dc_gain * (probe_offset - reference)
                level = levels.ToneLevel(probed_centre, gain * PROBE_AMPLITUDE, gain * PROBE_AMPLITUDE,
                                        False)
                offset, (amplitude,), notes = levels.choose_levels([level], probe_offset, PROBE_AMPLITUDE,
                                                                  probed_centre, bias=bias, simulated=True)
                self.assertEqual(notes, [])
                centre = reference + dc_gain * (offset - reference)
                rail = levels.LEVEL_MARGIN_CODES * ADC_REFERENCE_VOLTS / ADC_STEPS
                self.assertGreater(centre - gain * amplitude, rail, (offset, amplitude))
                self.assertLess(centre + gain * amplitude, top - rail, (offset, amplitude))
                # Most of the room used: the ADC's, or the DAC's.
                room = min(levels.HEADROOM * min(centre, top - centre) / gain, min(offset, 3.3 - offset) - 0.01)
                self.assertGreater(amplitude, 0.9 * room, (offset, amplitude))

    def test_blocked_without_a_bias_names_it(self):
        level = levels.ToneLevel(0.0, 0.25, 0.25, True)
        for simulated, said in ((True, "--bias 1.65"), (False, "mid-supply bias of 1.65 V")):
            with self.subTest(simulated=simulated):
                _, _, notes = levels.choose_levels([level], 1.65, 0.25, 0.0, simulated=simulated)
                self.assertEqual(len(notes), 1)
                self.assertIn("blocks DC", notes[0])
                self.assertIn(said, notes[0])

    def test_levels_per_tone_round_trip(self):
        (m,) = sweepplan.plan_tones([10.0, 12.0], 1, 3)
        m.offset, m.amplitudes = 1.5, [0.4, 1.2]
        path = self.dir / "signal.txt"
        path.write_text("".join(f"{v:.6f}\n" for v in m.signal()))
        pathlib.Path(plan_path(str(path))).write_text(m.plan().text())
        plan = read_plan(plan_path(str(path)))
        self.assertEqual([t.amplitude for t in plan.tones], [0.4, 1.2])
        self.assertEqual(plan.amplitude, 1.2)
        values = numpy.loadtxt(path)
        self.assertLess(numpy.abs(plan.signal() - values).max(), 1e-6)
        first, second = plan.tones
        self.assertAlmostEqual(numpy.abs(values[first.start:first.end] - 1.5).max(), 0.4, delta=0.01)
        self.assertAlmostEqual(numpy.abs(values[second.start:second.end] - 1.5).max(), 1.2, delta=0.01)
        # Every tone begins at the offset: no jump between tones.
        self.assertLess(abs(values[second.first] - 1.5), 0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure", required=True)
    parser.add_argument("--boardsim", required=True)
    parsed, rest = parser.parse_known_args()
    vars(PROGRAMS).update(vars(parsed))
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
