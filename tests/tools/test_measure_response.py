"""measure-response on the simulated board: the five circuits at the default level, the
progress line on a terminal and not through a pipe, an interrupt mid-run, bad usage.

Usage: test_measure_response.py --measure PATH --boardsim PATH [unittest args]
"""

import argparse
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
        step from there has passed."""
        found = {}
        for folder in sorted(out.glob("m[0-9]*")):
            runs = read_trace(folder / "trace.log")
            self.assertGreater(len(runs), 0)
            skip = lead_in(folder / "signal.txt.plan")
            codes = [runs[0].codes[runs[0].sample_times >= runs[0].write_times[skip]]]
            codes += [run.codes for run in runs[1:]]
            found[folder.name] = numpy.concatenate(codes)
        return found

    def trusted_within_bounds(self, rows, circuit):
        """The trusted rows, each checked to lie within its bounds of the formula."""
        model = circuits.parse(circuit)
        trusted = [row for row in rows if row["trusted"] == 1]
        for row in trusted:
            h = circuits.response(model, row["frequency_hz"])
            error_db = abs(row["gain_db"] - 20 * numpy.log10(abs(h)))
            error_deg = abs((row["phase_deg"] - numpy.degrees(numpy.angle(h)) + 180) % 360 - 180)
            self.assertLessEqual(error_db, row.get("gain_db_u95", FALLBACK_DB) + PRINTED_DB, row)
            self.assertLessEqual(error_deg, row.get("phase_deg_u95", FALLBACK_DEG) + PRINTED_DEG, row)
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
        DAC's 0 .. 3.3 V allow (within a few of its steps)."""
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

    def test_default_level_against_the_formula(self):
        for circuit, bias in self.CASES:
            with self.subTest(circuit=circuit, bias=bias):
                out = self.dir / "out"
                biased = [] if bias is None else ["--bias", bias]
                done = self.run_tool("5,40", "--tones", 8, "--simulate", circuit, *biased, "--no-wait", "--force")
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                rows = bode_rows(out / "bode.txt")
                self.assertEqual(len(rows), 8)
                trusted = self.trusted_within_bounds(rows, circuit)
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
                # Each measurement replots with plot-results alone, from its own folder.
                for folder in out.glob("m[0-9]*"):
                    for name in ("console.txt", "measurements_2.txt", "mer_2_dft.txt", "signal.txt",
                                 "signal.txt.plan", "trace.log"):
                        self.assertTrue((folder / name).is_file(), folder / name)
                self.assertIn("amplitude", (out / "plan.txt").read_text())

    def test_rc_is_trusted_everywhere(self):
        done = self.run_tool("5,40", "--tones", 8, "--simulate", "rc:5", "--no-wait")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("8 of 8 points trusted", done.stdout)
        # Several measurements: the low tones sampled slowly, the high ones fast.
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
             # +20 dB peaks above DC gains of 1 and 0.1: off the rails, trusted or not.
             ("lowpass2:20,10", None, 0), ("tf:0.1;1+lowpass2:20,10", None, 0)]

    # A board's own noise, an ADC step: without it a response of a few tens of steps keeps
    # its quantisation error in every run alike.
    NOISE = ["--noise-lsb", 1, "--seed", 1]

    def test_every_gain_measured_off_the_rails(self):
        for circuit, bias, least in self.CASES:
            with self.subTest(circuit=circuit, bias=bias):
                out = self.dir / "out"
                biased = [] if bias is None else ["--bias", bias]
                done = self.run_tool("5,40", "--tones", 8, "--simulate", circuit, *biased, *self.NOISE, "--no-wait",
                                     "--force")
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

    def test_a_noisy_board_is_levelled_above_its_noise(self):
        """rc:5 on a board of 150 ADC steps' noise (121 mV rms): the probe's excursions are
        mostly noise, which read as a gain of 60 at its first level and left every tone at
        24 mV. The noise's peaks are taken off the excursions and the room: every tone plays
        at least 0.5 V, and none of it reaches a rail."""
        done = self.run_tool("5,40", "--tones", 6, "--simulate", "rc:5", "--noise-lsb", 150, "--seed", 1,
                             "--no-wait", "--force")
        self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
        amplitudes = [float(a) for a in re.findall(r"amplitude=(\S+)", (self.dir / "out" / "plan.txt").read_text())]
        self.assertEqual(len(amplitudes), 6)
        self.assertGreaterEqual(min(amplitudes), 0.5, amplitudes)
        for name, found in self.conversions_off_the_rails(self.dir / "out").items():
            self.assertTrue(numpy.all((found > 0) & (found < 4095)), f"{name}: codes {found.min()} .. {found.max()}")

    def test_settling_from_the_circuit_not_the_jitter(self):
        """lowpass2:35,3 (a 27.5 ms decay) with 100 tones: the Pi's jitter in the probe tones'
        phases, read over the small steps between dense neighbours, made a long memory (898 ms
        of settling against 8 x 27.5 = 220 ms from a probe at 0.25 V; 311 ms and 43
        measurements against 285 ms and 41 in virtual time from the raised probe). The
        settling comes from the circuit: no more measurements with the jitter than without."""
        plans = {}
        for timing in ([], ["--timing", "pi"]):
            out = self.dir / "out"
            done = self.run_tool("10,60", "--tones", 100, "--runs", 1, "--simulate", "lowpass2:35,3", *timing,
                                 "--no-wait", "--force")
            self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
            settle = re.search(r"settle_ms=(\d+)", (out / "plan.txt").read_text())
            plans[tuple(timing)] = ((out / "plan.txt").read_text().count("\nmeasurement="),
                                    int(settle.group(1)) if settle else 0)
        (virtual, virtual_ms), (pi, pi_ms) = plans.values()
        self.assertLessEqual(pi, virtual, plans)
        self.assertLess(pi_ms, 1.5 * 8 * 27.5, plans)

    def test_no_level_measures_it(self):
        cases = [
            # (circuit, further options, what the line says)
            ("tf:50;1", [], r"it gains about (4[5-9]|5[0-4])(\.[0-9])? \(3[34] dB\), so one step of the DAC \(1 mV\)"),
            ("tf:200;1", [], r"even at .* its response reaches a rail of the ADC: it gains more than 33"),
            ("tf:40;1", [], r"it gains about (39|40|41) \(32 dB\)"),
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


class VerdictTest(ResponseTest):
    def test_no_point_trusted_in_a_measurement_whose_estimate_is_not(self):
        """rc:5 at --noise-lsb 150, seed 1: the runs of the first measurement disagree, so none
        of its points is trusted in the joined table (its 5 Hz point was); each measurement's
        rows are its own folder's table, which plot-results gives on the same files."""
        done = self.run_tool("5,40", "--tones", 6, "--simulate", "rc:5", "--noise-lsb", 150, "--seed", 1,
                             "--no-wait")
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
        wrong with it; the tones beside it are trusted, within their bounds of the formula."""
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                # Settling of 2 s: the notch rings for 2Q / w0 = 375 ms.
                done = self.run_tool("3,6", "--tones", 3, "--settle-ms", 2000, "--simulate", "notch2:4.243,5",
                                     "--noise-lsb", 2, "--seed", seed, "--no-wait", "--force")
                self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
                table = bode_table(self.dir / "out" / "bode.txt")
                self.assertTrue(all(verdict.trusted for verdict in table.verdicts.values()), done.stdout)
                self.assertEqual(list(table.trusted), [True, False, True], done.stdout)
                rows = bode_rows(self.dir / "out" / "bode.txt")
                model = circuits.parse("notch2:4.243,5")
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
        # One line per run: a probe run per round and two measured runs per measurement.
        self.assertEqual(len(re.findall(r"(probe run|run \d of 2) done: ", piped.stderr)),
                         (rounds + 2) * measurements, piped.stderr)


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
        for name in ("console.txt", "trace.log", "signal.txt", "signal.txt.plan"):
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


class PlanTest(TempDirTest):
    """The plan alone: what each measurement holds, and the plan file plot-results reads."""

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
                    self.assertLessEqual(m.values() * m.hold_ms, 0.9 * m.record_ms)
                    self.assertTrue(sweepplan.images_clear(m.tones, m.hold_ms, m.interval_ms))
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
