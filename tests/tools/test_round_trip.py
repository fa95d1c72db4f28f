"""Round trips: a signal from make-signal, played and measured by measure on the
simulated board, drawn by plot-results.

Usage: test_round_trip.py --measure PATH --boardsim PATH [--emulator COMMAND] [unittest args]
COMMAND, quoted for the shell, starts the board's launcher in a cross build.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import unittest

import numpy

from tooltest import SOURCE_DIR, bode_array, bode_table, TempDirTest, png_size, png_text, run_tool
from measuretools import circuit
from measuretools.cli import ToolError

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import netlists  # noqa: E402

PROGRAMS = argparse.Namespace()


def read_spectrum(path):
    bins = []
    for line in path.read_text().splitlines():
        _, real, _, imaginary = line.split()
        bins.append(complex(float(real), float(imaginary)))
    return numpy.array(bins)


class RoundTripTest(TempDirTest):
    def measure(self, circuit, period, samples, runs, signal_args, board_args=(), plot_args=(), status=0):
        """Make the signal (signal_args None: signal.txt is there), run one whole measurement on
        the board, plot it. status: measure's exit status (1 where a converter fails)."""
        if signal_args is not None:
            made = run_tool("make-signal", *signal_args, self.dir / "signal.txt")
            self.assertEqual(made.returncode, 0, made.stderr)
        answers = f"{period}\n{samples}\n{runs}\nA\nsignal.txt\n"
        command = [*PROGRAMS.emulator, PROGRAMS.boardsim, "--no-wait", "--circuit", circuit, *board_args, "--",
                   PROGRAMS.measure]
        measured = subprocess.run(command, cwd=self.dir, input=answers, capture_output=True, text=True,
                                  timeout=300)
        self.assertEqual(measured.returncode, status, measured.stderr)
        if status == 0:
            self.assertEqual(measured.stdout.count("generate end"), runs, measured.stdout)
        plotted = run_tool("plot-results", "--period", period, "--samples", samples, "--signal", "signal.txt",
                           "--bode-table", "bode.txt", *plot_args, cwd=self.dir)
        self.assertEqual(plotted.returncode, 0, plotted.stderr)
        for name in ("runs.png", "spectrum.png", "bode.png"):
            self.assertEqual(png_size(self.dir / name), (1000, 750))
        return plotted.stdout

    def bode(self):
        table = bode_array(self.dir / "bode.txt")
        return table[:, 1], table[:, 3]  # frequency in Hz, gain in dB

    def phase(self):
        return bode_array(self.dir / "bode.txt")[:, 4]


class WireTest(RoundTripTest):
    """On a wire the spectrum's peak lies at the signal's bin, with its amplitude."""

    def test_peak_at_the_signal_bin(self):
        cases = [
            # (period, samples, runs, signal, bin of the tone)
            # 1280 values of 2 ms fill the 256 x 10 ms record: 8 cycles, bin 8.
            (2560, 256, 2, ["sine", "--cycles", "8", "--count", "1280"], 8),
            # Interval 5 ms: bin k lies at k / (200 x 5 ms) = k Hz.
            (1000, 200, 1, ["sine", "--frequency", "12", "--period", "1000", "--count", "1000"], 12),
            # Interval 3 whole ms, not 3.906: bin 10 lies at 10 / 0.768 s.
            (1000, 256, 1, ["sine", "--frequency", str(10 / 0.768), "--period", "1000", "--count", "1000"], 10),
            (5000, 100, 3, ["square", "--cycles", "3", "--amplitude", "0.5", "--count", "1000"], 3),
        ]
        for period, samples, runs, signal, peak in cases:
            with self.subTest(period=period, samples=samples, signal=signal):
                told = self.measure("wire", period, samples, runs, signal)
                self.assertIn(f"strongest bin above DC k={peak} ", told)
                spectrum = read_spectrum(self.dir / "mer_2_dft.txt")
                half = numpy.abs(spectrum[1: samples // 2 + 1])
                self.assertEqual(int(numpy.argmax(half)) + 1, peak)
                # The wire passes the tone whole: the estimate is 0 dB at its bin.
                frequency, gain_db = self.bode()
                at_peak = numpy.isclose(frequency, peak * 1000.0 / (samples * (period // samples)))
                self.assertEqual(numpy.count_nonzero(at_peak), 1)
                self.assertLess(abs(gain_db[at_peak][0]), 0.05)


class FirstOrderTest(RoundTripTest):
    """The simulator's rc circuit against |1 / (1 + j 2 pi f tau)|."""

    def test_bode_estimate_matches_the_formula(self):
        tau_ms, period, samples = 50, 2560, 256
        # A chirp burst from 0 V back to 0 V, then 0 V until the record ends: the
        # circuit starts and ends at rest, so the record holds its whole response.
        self.measure(f"rc:{tau_ms}", period, samples, 1,
                     ["chirp", "--frequency", "1,20", "--offset", "1.5", "--amplitude", "1.5",
                      "--phase", "-90", "--count", "1000", "--rest", "280", "--period", str(period)])
        frequency, gain_db = self.bode()
        sample_rate = 1000.0 / (period // samples)
        band = frequency <= sample_rate / 10
        formula_db = -10 * numpy.log10(1 + (2 * numpy.pi * frequency * tau_ms / 1000) ** 2)
        self.assertGreaterEqual(numpy.count_nonzero(band), 20)
        error = numpy.abs(gain_db - formula_db)[band]
        self.assertLess(error.max(), 1.0, f"worst error {error.max():.3f} dB")
        # Not a wire: at a tenth of the sampling rate the circuit takes away 10 dB.
        self.assertLess(gain_db[band][-1], -9.0)


class TraceTest(RoundTripTest):
    """The simulator's log as the trace: the demo's chirp through rc:5, three runs."""

    def test_estimate_at_the_logged_instants(self):
        tau_ms, period, samples = 5, 1000, 250
        told = self.measure(f"rc:{tau_ms}", period, samples, 3,
                            ["chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "1.5",
                             "--phase", "-90", "--count", "800", "--rest", "200", "--period", str(period)],
                            ["--log", "trace.log", "--noise", "1"], ["--trace", "trace.log"])
        self.assertIn("at the true instants", told)
        self.assertNotIn("left out", told)
        frequency, gain_db = self.bode()
        expected = 1 / (1 + 2j * numpy.pi * frequency * tau_ms / 1000)
        band = frequency <= 25
        self.assertGreater(numpy.count_nonzero(band), 20)
        self.assertLess(numpy.abs(gain_db - 20 * numpy.log10(numpy.abs(expected)))[band].max(), 0.3)
        self.assertLess(numpy.abs(self.phase() - numpy.degrees(numpy.angle(expected)))[band].max(), 3.0)
        self.assertLess(numpy.abs(gain_db - 20 * numpy.log10(numpy.abs(expected)))[frequency <= 100].max(), 1.0)


class PiTimingTest(RoundTripTest):
    """The demo's measurements under the simulator's Pi-like cost model (--timing pi with a
    seed, so every run repeats exactly): the generator falls about 6 % behind the sampler, as on
    a Pi, and the estimate at the logged instants must still match the circuit."""

    CHIRP = ["chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "1.5", "--phase", "-90",
             "--count", "800", "--rest", "200", "--period", "1000"]
    # The demo's stepped sine: six tones from 8 to 32 Hz, four cycles each after one to settle.
    STEPS = ["steps", "--frequency", "8,32", "--steps", "6", "--tone-cycles", "4", "--settle", "1",
             "--amplitude", "1.5", "--period", "2560", "--samples", "256"]

    def errors(self, tau_ms):
        """Per point of bode.txt: frequency, |gain error| in dB and |phase error| in degrees."""
        table = bode_array(self.dir / "bode.txt")
        frequency = table[:, 1]
        expected = 1 / (1 + 2j * numpy.pi * frequency * tau_ms / 1000)
        return (frequency, numpy.abs(table[:, 3] - 20 * numpy.log10(numpy.abs(expected))),
                numpy.abs(table[:, 4] - numpy.degrees(numpy.angle(expected))))

    def replot(self, period, samples, *extra):
        plotted = run_tool("plot-results", "--period", period, "--samples", samples, "--signal", "signal.txt",
                           "--bode-table", "bode.txt", *extra, cwd=self.dir)
        self.assertEqual(plotted.returncode, 0, plotted.stderr)
        return plotted.stdout

    def test_chirp_through_rc5(self):
        fs = 250.0
        cases = [
            # (seed, stalls, the run named and left out); seeds 7 and 14 stall one pause by 100 ms
            (1, [], None),
            (7, ["--stall", "100@0.2"], "run 1 left out: the sampler paused 10"),
            (14, ["--stall", "100@0.2"], "run 2 left out: the generator paused 10"),
        ]
        for seed, stalls, named in cases:
            with self.subTest(seed=seed, stalls=stalls):
                board = ["--timing", "pi", "--seed", str(seed), "--noise", "2", "--log", "trace.log", *stalls]
                told = self.measure("rc:5", 1000, 250, 3, self.CHIRP, board)
                self.assertEqual((self.dir / "trace.log").read_text().count(" stall=1"), 1 if stalls else 0)
                # Nominal timing: the model bites, and the tool says so on the console and in the figure.
                frequency, error_db, _ = self.errors(5)
                self.assertGreater(error_db[frequency <= fs / 10].max(), 2.0)
                self.assertIn("this estimate cannot be trusted", told)
                self.assertIn("NOT TO BE TRUSTED", png_text(self.dir / "bode.png")["Title"])

                told = self.replot(1000, 250, "--trace", "trace.log")
                frequency, error_db, error_deg = self.errors(5)
                self.assertTrueInstantBounds(told, frequency, error_db, error_deg, fs, named)
                self.assertRegex(told, r"the generator runs [1-9][0-9.]* % slower than the sampler")

    def test_stepped_sine(self):
        for board_circuit, tau_ms in (("rc:5", 5), ("wire", 0)):
            for seed in (1, 2, 3):
                with self.subTest(circuit=board_circuit, seed=seed):
                    told = self.measure(board_circuit, 2560, 256, 3, self.STEPS,
                                        ["--timing", "pi", "--seed", str(seed), "--noise", "2", "--log", "trace.log"],
                                        ["--trace", "trace.log"])
                    _, error_db, error_deg = self.errors(tau_ms)
                    self.assertEqual(len(error_db), 6)
                    self.assertLess(error_db.max(), 0.1)
                    self.assertLess(error_deg.max(), 1.0)
                    self.assertEqual(len(re.findall(r"ADC steps\), residual [0-9.e+-]+ %, settled", told)), 6, told)
                    self.assertNotIn("cannot be trusted", told)
                    # The nominal windows miss the drifting tones, and the tool says so.
                    told = self.replot(2560, 256)
                    self.assertIn("this estimate cannot be trusted", told)
                    self.assertIn("NOT TO BE TRUSTED", png_text(self.dir / "bode.png")["Title"])


    def test_bad_input_replaces_no_picture(self):
        """A trace of another measurement, a trace cut short, a plan that does not match the
        file: one message naming the file, status 2, and the last good pictures stay as they were."""
        board = ["--timing", "pi", "--noise", "2", "--log", "trace.log"]
        self.measure("rc:5", 1000, 250, 3, self.CHIRP, [*board, "--seed", "1"])
        os.replace(self.dir / "trace.log", self.dir / "other.log")
        self.measure("rc:5", 1000, 250, 3, self.CHIRP, [*board, "--seed", "2"], ["--trace", "trace.log"])
        text = (self.dir / "trace.log").read_text()
        line_end = text.rindex("\n", 0, len(text) // 2) + 1
        (self.dir / "cut.log").write_text(text[:line_end + 10])
        (self.dir / "ended.log").write_text(text[:line_end])
        cases = [
            # (period, samples, trace, start of the message)
            (1000, 250, "other.log", "plot-results: other.log does not match measurements_2.txt: run 1 sample "),
            (1000, 250, "cut.log", "plot-results: cut.log:"),
            (1000, 250, "ended.log", "plot-results: ended.log: the trace ends while"),
            (2560, 256, "trace.log", "plot-results: signal.txt.plan does not match signal.txt"),
        ]
        for period, samples, trace, message in cases:
            with self.subTest(trace=trace, message=message):
                if period == 2560 and not (self.dir / "signal.txt.plan").exists():
                    self.measure("rc:5", 2560, 256, 3, self.STEPS, [*board, "--seed", "3"], ["--trace", "trace.log"])
                    plan = self.dir / "signal.txt.plan"
                    plan.write_text(plan.read_text().replace("tone=2 frequency_hz=", "tone=2 frequency_hz=1", 1))
                pictures = {name: (self.dir / name).read_bytes() for name in ("runs.png", "spectrum.png", "bode.png")}
                result = run_tool("plot-results", "--period", period, "--samples", samples, "--signal", "signal.txt",
                                  "--trace", trace, cwd=self.dir)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                for name, picture in pictures.items():
                    self.assertEqual((self.dir / name).read_bytes(), picture, name)


class ModelTest(RoundTripTest):
    """--model: the same circuits as the board's, and their response against ngspice's .ac."""

    CIRCUITS = [
        "wire", "rc:5", "lowpass2:20,5", "highpass2:7,0.6", "bandpass2:1e+1,2", "notch2:12,0.8",
        "tf:1;0.005,1", "tf:1;-1,-2,-1", "lowpass2:100,0.707+rc:2", "tf:3;2+rc:1.5+tf:1e+0;1",
        "rc:", "rc:0", "rc:-1", "rc:5ms", "lowpass2:0,1", "lowpass2:20", "lowpass2:20,0", "highpass2:x,1",
        "bandpass2:,1", "notch2:", "lowpass2:0x10,1", "lowpass2:1e400,1", "tf:1;inf,1", "tf:1;nan,1",
        "tf:1,2", "tf:1;2;3", "tf:;1", "tf:1;", "tf:1;1,,1", "tf:1,0,0;1,1", "tf:1;0,1", "tf:0,1;1,1",
        "tf:1;1,-1", "tf:1;1,0", "tf:1;1,0,1", "tf:1;1,1,2,3", "tf:1;" + ",".join(["1"] * 18),
        "+rc:1", "rc:1+", "rc:1++rc:2", "rc:1+wire", "rc:1+open", "square",
        "+".join(["lowpass2:1,1"] * 8 + ["rc:1"]),
        "tf:1;+1,+1", "tf:+2;+.5,1+rc:+1", "tf:1;1e-400,1", "tf:1e-310;1,1", "rc:1e-400",
        "lowpass2:1e-200,1", "lowpass2:1e20,1", "lowpass2:1,1e-12", "tf:1;1e300,1e-300", "tf:1e300;1e-300,1",
        "tf:1;1e-100,1", "tf:1;1e-20,1", "tf:1e-20,1;1,1", "rc:1e-7", "rc:1e9", "rc:1e-6", "tf:1e3;1,1e9,1e3",
        "highpass2:1e-3,1", "rc:1+tf:1;1e-20,1",
    ]
    # Unknown names: each tool lists what it takes (the board also open and codes:FILE).
    NAMED_APART = {"square"}
    BOARD_PREFIX = "boardsim: bad value for --circuit: "
    MODEL_PREFIX = "bad value for --model: "

    def test_model_accepts_and_refuses_as_the_board_does(self):
        for text in self.CIRCUITS:
            with self.subTest(circuit=text):
                board = subprocess.run([*PROGRAMS.emulator, PROGRAMS.boardsim, "--circuit", text, "--help"],
                                       capture_output=True, text=True, timeout=60)
                try:
                    circuit.parse(text)
                    refusal = None
                except ToolError as error:
                    refusal = str(error)
                if board.returncode == 0:
                    self.assertIsNone(refusal)
                    continue
                self.assertEqual(board.returncode, 2, board.stderr)
                self.assertIsNotNone(refusal, board.stderr)
                self.assertTrue(board.stderr.startswith(self.BOARD_PREFIX), board.stderr)
                self.assertTrue(refusal.startswith(self.MODEL_PREFIX), refusal)
                if text in self.NAMED_APART:
                    self.assertTrue(refusal.startswith(f"{self.MODEL_PREFIX}'{text}' ("), refusal)
                else:
                    self.assertEqual(refusal[len(self.MODEL_PREFIX):],
                                     board.stderr[len(self.BOARD_PREFIX):].rstrip("\n"))

    def test_model_against_ngspice_ac(self):
        """At every plotted frequency, --model's gain and phase against ngspice's .ac of the same
        netlist: a linear solve at each frequency, exact but for rounding, so the bound is the
        table's own rounding (4 decimals of dB, 3 of a degree)."""
        if not netlists.available():
            reason = "ngspice is not installed (scripts/install-deps.sh installs it)"
            if os.environ.get("MEASURE_NO_SKIP") == "1":
                self.fail(f"MEASURE_NO_SKIP=1: {reason}")
            self.skipTest(reason)
        for name, body, num, den in netlists.NETLISTS:
            with self.subTest(netlist=name):
                model = netlists.tf_option(num, den)
                self.measure(model, 1000, 100, 1,
                             ["chirp", "--frequency", "2,45", "--offset", "1.65", "--amplitude", "0.25",
                              "--count", "1000", "--period", "1000"], plot_args=["--model", model])
                table = bode_array(self.dir / "bode.txt")
                plotted = table[:, 1] > 0
                frequency = table[plotted, 1]
                self.assertGreater(len(frequency), 20)
                spice = netlists.ac_response(str(self.dir), name, body, frequency)
                numpy.testing.assert_allclose(table[plotted, 9], 20 * numpy.log10(numpy.abs(spice)), atol=2e-4)
                wrapped = (table[plotted, 10] - numpy.degrees(numpy.angle(spice)) + 180) % 360 - 180
                numpy.testing.assert_allclose(wrapped, 0, atol=2e-3)


def bode_columns(path):
    """The columns of a --bode-table file by their names."""
    return bode_table(path).columns


class TrustTest(RoundTripTest):
    """Measurements that go wrong, in virtual time: no point trusted that lies more than 1 dB or
    10 degrees from the circuit's formula anywhere up to 0.4 fs, and the console names why."""

    DEMO_CHIRP = ["chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "1.5", "--phase", "-90",
                  "--count", "800", "--rest", "200", "--period", "1000"]

    def check_trusted_points(self, model, fs):
        """The trusted points up to 0.4 fs against the formula; returns the table's columns."""
        columns = bode_columns(self.dir / "bode.txt")
        frequency, trusted = columns["frequency_hz"], columns["trusted"] == 1
        exact = circuit.response(circuit.parse(model), frequency)
        gain_error = numpy.abs(columns["gain_db"] - 20 * numpy.log10(numpy.abs(exact)))
        phase_error = numpy.abs((columns["phase_deg"] - numpy.degrees(numpy.angle(exact)) + 180) % 360 - 180)
        wrong = trusted & (frequency <= 0.4 * fs) & ((gain_error > 1.0) | (phase_error > 10.0))
        self.assertFalse(wrong.any(), f"trusted but wrong at {frequency[wrong]} Hz")
        return columns, gain_error, phase_error

    def test_no_point_trusted_where_the_estimate_is_not(self):
        """The demo chirp at --noise 300: its runs are clipped (their noise cut off at the lower
        rail) and disagree, so the estimate as a whole is not trusted, and neither is any of its
        points (bins 1 and 2 were marked trusted, 0.46 and 0.65 dB off against bounds of 0.39
        and 0.50 dB)."""
        told = self.measure("rc:5", 1000, 250, 3, self.DEMO_CHIRP, ["--noise", "300", "--log", "trace.log"],
                            ["--trace", "trace.log"])
        self.assertIn("NOT TO BE TRUSTED", png_text(self.dir / "bode.png")["Title"])
        table = bode_table(self.dir / "bode.txt")
        self.assertFalse(table.verdict().trusted, told)
        self.assertFalse(table.trusted.any(), told)
        self.assertIn(table.verdict().word, table.reasons)

    def test_readings_piled_at_a_rail_are_clipped(self):
        """The demo chirp rests at 0 V and swings down to it at every trough. At --noise 300
        (242 mV rms) 24 to 35 of each run's 250 conversions lie at the lower rail, where
        Gaussian noise about the fit puts 16 to 23: the noise is cut off there, which biased
        the gain by about 0.5 dB, yet the fit never put the input beyond the rail and at most
        one reading was left out. Each run is clipped. At --noise 2 the rests at 0 V have their
        noise cut too, but no more readings at the rail than the noise puts there: not clipped."""
        cases = [
            # (--noise, --seed, clipped)
            ("300", None, True), ("300", "4", True), ("300", "5", True),
            ("2", None, False), ("2", "4", False), ("2", "5", False),
        ]
        for noise, seed, clipped in cases:
            with self.subTest(noise=noise, seed=seed):
                seeded = [] if seed is None else ["--seed", seed]
                told = self.measure("rc:5", 1000, 250, 3, self.DEMO_CHIRP,
                                    ["--noise", noise, *seeded, "--log", "trace.log"], ["--trace", "trace.log"])
                piled = re.findall(r"run (\d): \d+ of 250 conversions at the ADC's lower rail \(Gaussian noise "
                                   r"about the fit would put \d+ there: the noise is cut off\): clipped", told)
                table = bode_table(self.dir / "bode.txt")
                if clipped:
                    self.assertEqual(sorted(piled), ["1", "2", "3"], told)
                    self.assertEqual(table.verdict().word, "clipped", told)
                    self.assertFalse(table.trusted.any())
                else:
                    self.assertNotIn("clipped", told)
                    self.assertTrue(table.verdict().trusted, told)

    def test_readings_at_rest_at_the_rail_do_not_bias_the_gain(self):
        """The demo chirp at --noise 2 rests at 0 V, where its readings are cut at 0: fitted as
        they read, they lifted the fit off the rail, and the gain at the bins up to 10 Hz lay
        -0.0018 dB off on average over 12 seeds (-0.0002 to -0.0033), the formula within the
        gain bound of 63 % of the bins up to 5 Hz. Fitted at their expected value given the fit
        and its noise, the low bins are unbiased and within their bounds as 95 % bounds hold."""
        errors, within = [], []
        for seed in ("1", "2", "3", "4", "5", "6"):
            with self.subTest(seed=seed):
                self.measure("rc:5", 1000, 250, 3, self.DEMO_CHIRP, ["--noise", "2", "--seed", seed, "--log",
                                                                     "trace.log"],
                             ["--model", "rc:5", "--trace", "trace.log"])
                columns = bode_columns(self.dir / "bode.txt")
                low = columns["frequency_hz"] <= 10.0
                errors.append(numpy.mean(columns["diff_gain_db"][low]))
                within += list(numpy.abs(columns["diff_gain_db"][low]) <= columns["gain_db_u95"][low])
        self.assertLess(abs(numpy.mean(errors)), 0.0008, errors)
        self.assertGreaterEqual(numpy.mean(within), 0.85, errors)

    def test_measurements_that_go_wrong(self):
        cases = [
            # (circuit, signal, board options, runs, with the trace, measure's status, said on the console)
            ("lowpass2:20,5", ["chirp", "--frequency", "1,99", "--offset", "1.0", "--amplitude", "0.3", "--phase",
                               "-90", "--count", "600", "--rest", "400", "--period", "1000"], [], 1, True, 0,
             "run 1: 5[0-9] of 250 conversions at the ADC's lower rail: clipped"),
            ("rc:5", self.DEMO_CHIRP, ["--fail", "adc-transfer@150"], 1, True, 1,
             r"run 1: 101 of 250 conversions failed \(result=-1 in the trace\): fitted on the 149 good ones"),
            # The second run's converter fails throughout: left out, the first run kept.
            ("rc:5", self.DEMO_CHIRP, ["--fail", "adc-transfer@200"], 2, True, 1,
             r"run 2: 250 of 250 conversions failed or clipped, 0 left: too few to fit"),
            # Without the trace the failed conversions read 0 V, as a rail does.
            ("rc:5", self.DEMO_CHIRP, ["--fail", "adc-transfer@150"], 1, False, 1,
             r"run 1: 10[0-9] of 250 conversions at the ADC's lower rail: clipped \(or failed"),
            ("lowpass2:20,5", ["chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "0.2",
                               "--count", "1000", "--period", "1000"], [], 1, False, 0,
             "the excitation does not start and end at one rest level within the record"),
            # The demo's 0 .. 3 V chirp swings these around 0 V, and clips the notch slightly.
            ("highpass2:10,0.7", self.DEMO_CHIRP, ["--noise", "2"], 3, True, 0,
             "run 1: 1[0-9][0-9] of 250 conversions at the ADC's lower rail: clipped"),
            ("bandpass2:20,2", self.DEMO_CHIRP, ["--noise", "2"], 3, True, 0,
             "run 2: 1[0-9][0-9] of 250 conversions at the ADC's lower rail: clipped"),
            ("notch2:25,5", self.DEMO_CHIRP, ["--noise", "2"], 3, True, 0,
             "run 3: [0-9]+ of 250 conversions at the ADC's upper rail: clipped"),
        ]
        for model, signal, board, runs, traced, status, said in cases:
            with self.subTest(model=model, board=board, traced=traced):
                told = self.measure(model, 1000, 250, runs, signal, ["--log", "trace.log", *board],
                                    ["--model", model, *(["--trace", "trace.log"] if traced else [])], status)
                self.assertRegex(told, said)
                self.check_trusted_points(model, 250.0)
                # Each reason once.
                lines = [line for line in told.splitlines() if line.startswith("bode.png: ")]
                self.assertEqual(len(lines), len(set(lines)), told)

    def test_a_stepped_sine_at_a_null(self):
        """The notch's 25 Hz null, 10 ms sampling, a 2 ms hold: the hold's images at 475 and 525 Hz
        fold onto the tone, which is named and not trusted."""
        signal = ["steps", "--frequency", "15,25,35", "--tone-cycles", "4", "--settle", "4", "--amplitude", "1.5",
                  "--period", "2560", "--samples", "256"]
        for traced in (True, False):
            with self.subTest(traced=traced):
                told = self.measure("notch2:25,5", 2560, 256, 3, signal, ["--noise", "2", "--log", "trace.log"],
                                    ["--model", "notch2:25,5", *(["--trace", "trace.log"] if traced else [])])
                self.assertIn("tone 2 at 25 Hz: the DAC hold's images at 475 and 525 Hz fold onto it", told)
                columns, _, _ = self.check_trusted_points("notch2:25,5", 100.0)
                self.assertEqual(columns["trusted"][1], 0)

    def test_a_slow_stepped_sine_at_one_phase(self):
        """Tones of 1 to 3.6 Hz at 13 ms holds, a conversion every 52 ms: in virtual time every
        conversion falls on a write, and the trace's instants say so. Each tone's formula lies
        within its bounds (without noise, through rc:2+rc:25 they lay 0.08 to 0.30 deg off
        against bounds of 0.02 to 0.09 deg, through rc:2 1.2 to 3.4 deg against 0.1 to 4).
        Under the Pi's cost model the threads drift across the hold and the bounds stay the
        fit's."""
        signal = ["steps", "--frequency", "1,1.5,2.35,3.6", "--tone-cycles", "3", "--settle", "1", "--amplitude",
                  "1.2", "--period", "13000", "--samples", "246"]
        cases = [
            # (circuit, board options, the widest phase bound of tone 1 in degrees or None)
            ("rc:2+rc:25", [], None),
            ("rc:2", [], None),
            ("rc:2+rc:25", ["--timing", "pi"], 0.1),
        ]
        for model, board, widest in cases:
            with self.subTest(model=model, board=board):
                told = self.measure(model, 13000, 246, 3, signal, ["--noise", "2", "--log", "trace.log", *board],
                                    ["--model", model, "--trace", "trace.log"])
                columns, gain_error, phase_error = self.check_trusted_points(model, 1000 / 52)
                if widest is None:
                    # What the record cannot tell is bounded as it stands, at every tone.
                    within = (gain_error <= columns["gain_db_u95"]) & (phase_error <= columns["phase_deg_u95"])
                    self.assertTrue(within.all(), told)
                else:
                    self.assertLess(columns["phase_deg_u95"][0], widest, told)

    def test_a_response_the_knots_cannot_represent(self):
        """rc:2 then lowpass2:30,2 at 83 .. 93 Hz (a third of fs, about -22 dB): a fitted impulse
        response whose knots cannot follow it is off by 1 .. 2.6 dB there with a noise bound under
        1 dB; the bound holds the knots' error, so no such point is trusted. Without the trace
        the true instants are not known: no point is trusted, and the console says why."""
        model, mid = "rc:2+lowpass2:30,2", "1.650000\n"
        made = run_tool("make-signal", "chirp", "--frequency", "1,99", "--count", "400", "--offset", "1.65",
                        "--amplitude", "0.5", "--period", "1000", self.dir / "burst.txt")
        self.assertEqual(made.returncode, 0, made.stderr)
        (self.dir / "signal.txt").write_text(mid * 150 + (self.dir / "burst.txt").read_text() + mid * 450)
        for traced in (True, False):
            with self.subTest(traced=traced):
                told = self.measure(model, 1000, 250, 3, None, ["--noise", "2", "--seed", "1", "--log", "trace.log"],
                                    ["--model", model, *(["--trace", "trace.log"] if traced else [])])
                columns, _, _ = self.check_trusted_points(model, 250.0)
                trusted = columns["trusted"] == 1
                if traced:
                    self.assertGreater(numpy.count_nonzero(trusted[columns["frequency_hz"] <= 25.0]), 20)
                else:
                    self.assertFalse(trusted.any())
                    self.assertIn("no trace: the true instants are not known; give --trace", told)

    def test_the_demo_chirp_is_tight_where_clean(self):
        """The demo's chirp through rc:5, three runs, --noise 2: at least 90 % of the points up to
        fs/10 trusted and within 0.1 dB, the median gain bound at most 0.1 dB, and the formula
        within the bounds at most points."""
        self.measure("rc:5", 1000, 250, 3, self.DEMO_CHIRP, ["--noise", "2", "--log", "trace.log"],
                     ["--model", "rc:5", "--trace", "trace.log"])
        columns, gain_error, phase_error = self.check_trusted_points("rc:5", 250.0)
        band = columns["frequency_hz"] <= 25.0
        good = (columns["trusted"] == 1) & (gain_error <= 0.1)
        self.assertGreaterEqual(numpy.count_nonzero(good[band]), 0.9 * numpy.count_nonzero(band))
        self.assertLessEqual(numpy.median(columns["gain_db_u95"][band]), 0.1)
        within = (gain_error <= columns["gain_db_u95"]) & (phase_error <= columns["phase_deg_u95"])
        self.assertGreaterEqual(numpy.mean(within[columns["frequency_hz"] <= 100.0]), 0.85)


class ResonanceTest(RoundTripTest):
    """A resonant low-pass, lowpass2:20,5 (a peak of +14 dB at 20 Hz), measured as a lab would,
    on the virtual clock with and without the Pi's timing: within 0.5 dB and 5 degrees of
    --model at every trusted point up to a tenth of the sampling rate (without the trace,
    at every tone there, none of them trusted)."""

    MODEL = "lowpass2:20,5"
    GAIN_DB, PHASE_DEG = 0.5, 5.0
    MID_VOLTS = 1.65

    def chirp(self):
        """The chirp of 1 .. 60 Hz as a burst around the mid-range level: the peak's gain of 5
        swings the output around it (a burst from 0 V would be clipped at 0 V). 100 ms of the
        level before it, as the previous run's generator writes for about 60 ms into the next
        run with the Pi's timing, and 480 ms after it, six times the decay 2Q / w0 = 80 ms: from
        the second run on the circuit is at rest at the level at both ends of each record. The
        first run starts it from 0 V: that jump is in the run's DAC timeline, so the impulse
        response fitted at the true instants explains it and no run is left out."""
        made = run_tool("make-signal", "chirp", "--frequency", "1,60", "--offset", str(self.MID_VOLTS),
                        "--amplitude", "0.4", "--count", "420", "--period", "1000", self.dir / "burst.txt")
        self.assertEqual(made.returncode, 0, made.stderr)
        level = f"{self.MID_VOLTS:.6f}\n"
        burst = (self.dir / "burst.txt").read_text()
        (self.dir / "signal.txt").write_text(level * 100 + burst + level * 480)
        return 1000, 250, 4

    def steps(self, frequencies, settle, cycles):
        """A stepped sine, each tone settling for at least three decays (240 ms): a few tones
        per record, so the band is covered by several measurements. Three runs: with two, a
        tone on which the first run (from rest at 0 V) differs a little has a bound of
        Student's t for one degree of freedom, 12.7 times its scatter."""
        def make():
            made = run_tool("make-signal", "steps", "--frequency", frequencies, "--settle", str(settle),
                            "--tone-cycles", str(cycles), "--offset", str(self.MID_VOLTS), "--amplitude", "0.3",
                            "--period", "1535", "--samples", "256", self.dir / "signal.txt")
            self.assertEqual(made.returncode, 0, made.stderr)
            return 1535, 256, 3
        return make

    def test_estimate_against_the_model(self):
        excitations = {
            "chirp": self.chirp,
            "steps 4, 8 Hz": self.steps("4,8", 2, 1),
            "steps 12, 16 Hz": self.steps("12,16", 4, 2),
            "steps 18, 20, 22 Hz": self.steps("18,20,22", 6, 1),
        }
        cases = [
            # (excitation, --timing, with the trace)
            ("chirp", "none", True),
            ("chirp", "pi", True),
            ("steps 4, 8 Hz", "none", False),
            ("steps 4, 8 Hz", "pi", True),
            ("steps 12, 16 Hz", "none", False),
            ("steps 12, 16 Hz", "pi", True),
            ("steps 18, 20, 22 Hz", "none", False),
            ("steps 18, 20, 22 Hz", "none", True),
            ("steps 18, 20, 22 Hz", "pi", True),
        ]
        for excitation, timing, traced in cases:
            with self.subTest(excitation=excitation, timing=timing, trace=traced):
                period, samples, runs = excitations[excitation]()
                told = self.measure(self.MODEL, period, samples, runs, None,
                                    ["--timing", timing, "--log", "trace.log"],
                                    ["--model", self.MODEL, *(["--trace", "trace.log"] if traced else [])])
                if timing == "pi":
                    # The cost model took effect: the generator falls behind the sampler.
                    self.assertRegex(told, r"the generator runs [1-9][0-9.]* % slower than the sampler")
                if excitation == "chirp":
                    self.assertNotIn("left out", told)
                    self.assertIn("runs 1, 2, 3, 4 agree", told)
                table = bode_array(self.dir / "bode.txt")
                frequency, trusted = table[:, 1], table[:, 8] == 1
                band = (frequency > 0) & (frequency <= 1000.0 / (period // samples) / 10)
                tones = excitation.startswith("steps")
                if not traced:
                    # Without the trace the threads' start skew is unknown, and no point is
                    # trusted; in virtual time the nominal instants are the true ones, and
                    # every tone in the band is as near the model as a trusted one must be.
                    self.assertFalse(numpy.any(trusted), table)
                    self.assertIn("no trace: the true instants are not known; give --trace", told)
                    self.assertGreaterEqual(numpy.count_nonzero(band), 2)
                    self.assertLess(numpy.abs(table[band, 11]).max(), self.GAIN_DB, table[band])
                    self.assertLess(numpy.abs(table[band, 12]).max(), self.PHASE_DEG, table[band])
                    continue
                if tones:
                    # Every tone in the band is trusted: settled, fitted, the runs agreeing.
                    self.assertTrue(numpy.all(trusted[band]), table[band])
                    self.assertGreaterEqual(numpy.count_nonzero(band), 2)
                else:
                    self.assertGreaterEqual(numpy.count_nonzero(band & trusted), 20)
                    # The band holds the peak, and the estimate found it.
                    self.assertGreater(table[band & trusted, 3].max(), 13.5)
                checked = band & trusted
                gain_error, phase_error = numpy.abs(table[checked, 11]), numpy.abs(table[checked, 12])
                self.assertLess(gain_error.max(), self.GAIN_DB, table[checked])
                self.assertLess(phase_error.max(), self.PHASE_DEG, table[checked])
                # The console tells the same largest differences.
                told_db, told_deg = re.search(rf"model {re.escape(self.MODEL)}: up to fs/10 the trusted points "
                                              r"lie within ([0-9.]+) dB and ([0-9.]+) deg", told).groups()
                self.assertAlmostEqual(float(told_db), gain_error.max(), delta=1e-3)
                self.assertAlmostEqual(float(told_deg), phase_error.max(), delta=1e-2)

    def test_nominal_estimate_does_not_vouch_for_the_pi_timing(self):
        """Without the trace the stepped sine's tones are looked for in their nominal windows;
        with the Pi's timing they are not there (the windows' halves differ), and the tool trusts
        no point."""
        period, samples, runs = self.steps("18,20,22", 6, 1)()
        told = self.measure(self.MODEL, period, samples, runs, None, ["--timing", "pi"], ["--model", self.MODEL])
        self.assertIn("NOT settled", told)
        self.assertIn(f"model {self.MODEL}: no trusted point up to fs/10 to compare", told)
        table = bode_array(self.dir / "bode.txt")
        self.assertFalse(numpy.any(table[:, 8] == 1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure", required=True)
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--emulator", default="")
    parsed, rest = parser.parse_known_args()
    vars(PROGRAMS).update(vars(parsed))
    PROGRAMS.emulator = shlex.split(parsed.emulator)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
