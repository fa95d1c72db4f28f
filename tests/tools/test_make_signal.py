"""make-signal: the waveforms, the file it writes, what it refuses, what it tells."""

import os
import re
import socket
import stat
import unittest

import numpy

from tooltest import TempDirTest, run_tool

# One value a line in the "." form measure's generator reads.
VALUE_LINE = re.compile(r"\d+\.\d{6}")


def spectrum_peaks(values, bins):
    """Amplitude in volts of each of the given bins (NumPy as the reference)."""
    spectrum = numpy.fft.rfft(values - values.mean())
    return [2 * abs(spectrum[k]) / len(values) for k in bins]


def zero_crossings(values, level, periodic=False):
    """How often the values pass the level; periodic: counting the wrap too."""
    signs = numpy.sign(values - level)
    signs = signs[signs != 0]
    if periodic:
        return int(numpy.count_nonzero(signs != numpy.roll(signs, 1)))
    return int(numpy.count_nonzero(signs[1:] != signs[:-1]))


class MakeSignalTest(TempDirTest):
    def make(self, *args):
        path = self.dir / "signal.txt"
        result = run_tool("make-signal", *args, path)
        self.assertEqual(result.returncode, 0, result.stderr)
        return numpy.array([float(line) for line in path.read_text().splitlines()]), result.stdout


class WaveformTest(MakeSignalTest):
    """Each shape checked against what defines it, not against the tool's formulas."""

    def test_sines_have_their_energy_at_their_bins(self):
        cases = [
            # (arguments, bins that must carry the amplitude, amplitude)
            (["sine", "--cycles", "8", "--count", "1280"], [8], 1.0),
            # 5 Hz at a hold of 2 ms: 1000 values last 2 s, so 10 cycles.
            (["sine", "--frequency", "5", "--period", "2000", "--count", "1000"], [10], 1.0),
            # 2500 ms holds each value 2 whole ms, not 2.5: still 10 cycles.
            (["sine", "--frequency", "5", "--period", "2500", "--count", "1000"], [10], 1.0),
            (["multitone", "--cycles", "3,7,12", "--amplitude", "0.3", "--count", "600"], [3, 7, 12], 0.3),
        ]
        for args, bins, amplitude in cases:
            with self.subTest(args=args):
                values, _ = self.make(*args)
                self.assertAlmostEqual(values.mean(), 1.65, delta=1e-4)
                for peak in spectrum_peaks(values, bins):
                    self.assertAlmostEqual(peak, amplitude, delta=1e-3)
                others = numpy.abs(numpy.fft.rfft(values - values.mean()))
                others[bins] = 0
                self.assertLess(others.max() * 2 / len(values), 1e-3)

    def test_periodic_shapes_have_their_levels_and_harmonics(self):
        cases = [
            # (shape, harmonic bin of the 4-cycle fundamental, its amplitude relative
            #  to the fundamental's: square 1/3, triangle 1/9, sawtooth 1/2)
            ("square", 12, 1 / 3),
            ("triangle", 12, 1 / 9),
            ("sawtooth", 8, 1 / 2),
        ]
        for shape, harmonic, ratio in cases:
            with self.subTest(shape=shape):
                values, _ = self.make(shape, "--cycles", "4", "--count", "4000", "--offset", "1.5",
                                      "--amplitude", "0.5")
                fundamental, overtone = spectrum_peaks(values, [4, harmonic])
                self.assertAlmostEqual(overtone / fundamental, ratio, delta=0.01)
                self.assertAlmostEqual(values.max(), 2.0, delta=1e-3)
                self.assertAlmostEqual(values.min(), 1.0, delta=1e-3)
                # Four cycles pass the offset eight times, the last at the wrap.
                self.assertEqual(zero_crossings(values, 1.5, periodic=True), 8)

    def test_start_phase(self):
        # Offset equal to the amplitude and -90 degrees: the sine starts at 0 V, the
        # bottom of the DAC's range, written without a minus sign.
        values, _ = self.make("sine", "--offset", "1", "--amplitude", "1", "--phase", "-90",
                              "--count", "100")
        self.assertEqual(values[0], 0.0)
        self.assertAlmostEqual(values[50], 2.0, delta=1e-6)
        text = (self.dir / "signal.txt").read_text()
        self.assertNotIn("-", text)

    def test_chirp_runs_from_the_first_frequency_to_the_second(self):
        count, start, end = 4000, 20, 200  # cycles per file at the start and at the end
        values, _ = self.make("chirp", "--cycles", f"{start},{end}", "--count", str(count))
        window = 200
        for where, cycles_per_file in ((slice(0, window), start), (slice(count - window, count), end)):
            crossings = zero_crossings(values[where], 1.65)
            measured = crossings / 2 / (window / count)
            self.assertAlmostEqual(measured, cycles_per_file, delta=0.1 * cycles_per_file + 5)

    def test_levels_of_step_dc_and_rest(self):
        values, _ = self.make("step", "--at", "300", "--count", "1000", "--offset", "0.5",
                              "--amplitude", "2")
        self.assertTrue(numpy.all(values[:300] == 0.5))
        self.assertTrue(numpy.all(values[300:] == 2.5))
        values, _ = self.make("dc", "--offset", "3.299", "--count", "7")
        self.assertEqual(values.tolist(), [3.299] * 7)
        values, _ = self.make("sine", "--count", "50", "--rest", "20")
        self.assertEqual(len(values), 70)
        self.assertTrue(numpy.all(values[50:] == 0.0))
        self.assertGreater(values[:50].min(), 0.5)

    def test_noise_is_bounded_and_reproducible(self):
        args = ["noise", "--count", "5000", "--offset", "1.2", "--amplitude", "0.7"]
        first, _ = self.make(*args, "--seed", "7")
        again, _ = self.make(*args, "--seed", "7")
        other, _ = self.make(*args, "--seed", "8")
        numpy.testing.assert_array_equal(first, again)
        self.assertFalse(numpy.array_equal(first, other))
        self.assertGreaterEqual(first.min(), 0.5)
        self.assertLess(first.max(), 1.9)
        # Uniform in [-0.7, 0.7): standard deviation 0.7 / sqrt(3).
        self.assertAlmostEqual(first.std(), 0.7 / 3 ** 0.5, delta=0.02)
        self.assertAlmostEqual(first.mean(), 1.2, delta=0.02)


class FileFormatTest(MakeSignalTest):
    def test_one_value_a_line_in_point_decimal_form(self):
        for shape in ("sine", "square", "triangle", "sawtooth", "step", "dc", "noise"):
            with self.subTest(shape=shape):
                self.make(shape, "--count", "37")
                text = (self.dir / "signal.txt").read_text()
                self.assertTrue(text.endswith("\n"))
                lines = text.split("\n")[:-1]
                self.assertEqual(len(lines), 37)
                for line in lines:
                    self.assertRegex(line, VALUE_LINE)
                    self.assertTrue(0 <= float(line) < 3.3)


class RefusalTest(TempDirTest):
    """Refused requests: one message, exit status 2, the old file left as it was."""

    CASES = [
        # (arguments before the file name, words the message must hold)
        (["sine", "--offset", "3", "--amplitude", "1"], "outside [0, 3.3) V"),
        (["sine", "--offset", "0.5", "--amplitude", "1"], "outside [0, 3.3) V"),
        (["dc", "--offset", "3.3"], "outside [0, 3.3) V"),
        # Rounded to six decimals it would be written as 3.300000.
        (["dc", "--offset", "3.2999999"], "outside [0, 3.3) V"),
        (["dc", "--offset", "nan"], "--offset"),
        (["sine", "--frequency", "5"], "--period"),
        (["sine", "--frequency", "5", "--period", "999"], "at least 1000 ms"),
        (["sine", "--cycles", "1", "--frequency", "5", "--period", "2000"], "not both"),
        (["chirp", "--cycles", "3"], "2 frequencies"),
        (["multitone"], "frequencies"),
        (["dc", "--cycles", "2"], "no frequency"),
        (["sine", "--cycles", "2,x"], "--cycles"),
        (["step", "--at", "2000"], "--at"),
        (["sine", "--seed", "3"], "--seed"),
        (["sine", "--count", "0"], "--count"),
        (["sine", "--samples", "100"], "--period"),
        (["wobble"], "wobble"),
        # Stepped sines that do not fit the record, or whose tones the sampler cannot resolve.
        (["steps", "--frequency", "5"], "--period and --samples"),
        (["steps", "--period", "2560", "--samples", "256"], "frequencies"),
        (["steps", "--frequency", "8,40", "--steps", "12", "--period", "2560", "--samples", "256"],
         "10 % of it must stay free"),
        (["steps", "--frequency", "40", "--tone-cycles", "2", "--period", "2560", "--samples", "256"],
         "at least 8 samples"),
        (["steps", "--frequency", "46", "--period", "2560", "--samples", "256"], "--frequency"),
        (["steps", "--frequency", "8,30,40", "--steps", "4", "--period", "2560", "--samples", "256"],
         "FROM,TO"),
        (["steps", "--frequency", "10", "--amplitude", "2", "--period", "2560", "--samples", "256"],
         "outside [0, 3.3) V"),
        (["steps", "--frequency", "10", "--period", "500", "--samples", "256"], "at least 1000 ms"),
        (["sine", "--rest-level", "1"], "--rest-level needs --rest"),
        (["sine", "--model", "rc:5"], "--model needs a --period"),
        (["sine", "--model", "rc:5", "--period", "999"], "--model needs a --period of at least 1000 ms"),
        (["sine", "--model", "lowpass2:0,1", "--period", "1000"], "lowpass2:F0_HZ,Q needs F0_HZ above 0 Hz"),
    ]
    # Numbers numpy would choke on or turn into nonsense: each refused in one message.
    RANGE_CASES = [
        (["noise", "--seed", "-1"], "--seed"),
        (["noise", "--seed", str(2**64)], "--seed"),
        (["sine", "--count", "-5"], "--count"),
        (["sine", "--count", "1000001"], "--count"),
        (["sine", "--rest", "-1"], "--rest"),
        (["sine", "--count", "600000", "--rest", "600000"], "--rest"),
        (["step", "--at", "-1"], "--at"),
        (["sine", "--cycles", "1e300"], "--cycles"),
        (["sine", "--cycles", "-2"], "--cycles"),
        (["multitone", "--cycles", "3,501", "--count", "1000"], "--cycles"),
        (["sine", "--frequency", "1e300", "--period", "2000"], "--frequency"),
        (["sine", "--frequency", "251", "--period", "2000"], "--frequency"),
        (["sine", "--phase", "1e308"], "--phase"),
        (["sine", "--amplitude", "inf"], "--amplitude"),
        (["sine", "--period", "99999999999"], "--period"),
        (["dc", "--period", "1000", "--samples", "0"], "--samples"),
        (["sine", "--rest", "5", "--rest-level", "3.3"], "--rest-level"),
        (["sine", "--rest", "5", "--rest-level", "-0.1"], "--rest-level"),
        (["sine", "--rest", "5", "--rest-level", "nan"], "--rest-level"),
    ]

    def test_refused_requests_leave_the_file_alone(self):
        target = self.dir / "signal.txt"
        for args, words in self.CASES + self.RANGE_CASES:
            with self.subTest(args=args):
                target.write_text("1.000000\n")
                result = run_tool("make-signal", *args, target)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith("make-signal: "), result.stderr)
                self.assertIn(words, result.stderr.splitlines()[0])
                # The message, and for bad usage the hint to --help: never a traceback.
                self.assertLessEqual(result.stderr.count("\n"), 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(target.read_text(), "1.000000\n")
                self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["signal.txt"])

    def test_unwritable_place(self):
        result = run_tool("make-signal", "sine", self.dir / "missing" / "signal.txt")
        self.assertEqual(result.returncode, 2)
        self.assertRegex(result.stderr, r"^make-signal: .*signal.txt: cannot write: No such file or directory\n$")

    def test_special_outputs(self):
        """A link's target is replaced and the link stays; a FIFO, a socket or a
        device (here behind a link) is refused and left as it was."""
        target = self.dir / "real.txt"
        for kind in ("link", "dangling link", "link to a link"):
            with self.subTest(kind=kind):
                link = self.dir / "signal.txt"
                for path in (link, self.dir / "middle", target):
                    if path.is_symlink() or path.exists():
                        path.unlink()
                if kind == "link":
                    target.write_text("old\n")
                    link.symlink_to(target.name)
                elif kind == "dangling link":
                    link.symlink_to(target.name)
                else:
                    target.write_text("old\n")
                    (self.dir / "middle").symlink_to(target.name)
                    link.symlink_to("middle")
                result = run_tool("make-signal", "dc", "--count", "3", link)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(link.is_symlink())
                self.assertEqual(target.read_text(), "1.650000\n" * 3)
                self.assertEqual([p.name for p in self.dir.iterdir() if p.name.startswith(".")], [])

        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(self.dir / "socket"))
        self.addCleanup(server.close)
        device = self.dir / "device"
        device.symlink_to("/dev/null")
        for path, check in ((fifo, stat.S_ISFIFO), (self.dir / "socket", stat.S_ISSOCK),
                            (device, stat.S_ISCHR)):
            with self.subTest(path=path.name):
                result = run_tool("make-signal", "dc", "--count", "3", path)
                self.assertEqual(result.returncode, 2)
                self.assertRegex(result.stderr, rf"^make-signal: .*{path.name}: not a regular file.*\n$")
                self.assertTrue(check(os.stat(path).st_mode))
        self.assertTrue(device.is_symlink())
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_help(self):
        result = run_tool("make-signal", "--help")
        self.assertEqual(result.returncode, 0)
        for shape in ("sine", "multitone", "square", "triangle", "sawtooth", "chirp", "step", "dc", "noise"):
            self.assertIn(shape, result.stdout)


class SteppedSineTest(MakeSignalTest):
    """make-signal steps: whole cycles per tone, its plan beside the file."""

    def test_tones_and_plan(self):
        cases = [
            # (frequency arguments, tones expected in Hz, approximately)
            (["--frequency", "8,25", "--steps", "4"], [8, 11.7, 17.1, 25]),
            (["--frequency", "8,26", "--steps", "4", "--linear"], [8, 14, 20, 26]),
            (["--frequency", "20,10,15"], [20, 10, 15]),
        ]
        for frequencies, tones in cases:
            with self.subTest(frequencies=frequencies):
                values, told = self.make("steps", *frequencies, "--tone-cycles", "5", "--settle", "2",
                                         "--period", "2560", "--samples", "256", "--amplitude", "1.2")
                plan = (self.dir / "signal.txt.plan").read_text().splitlines()
                self.assertIn(f"{len(tones)} tones", told)
                header = dict(token.split("=") for token in plan[0].split())
                self.assertEqual(int(header["values"]), len(values))
                self.assertEqual(header["hold_ms"], "2")
                self.assertEqual(len(plan), 1 + len(tones))
                expected_first = 0
                for line, wanted in zip(plan[1:], tones):
                    tone = dict(token.split("=") for token in line.split())
                    first, settle, measured = int(tone["first"]), int(tone["settle"]), int(tone["measured"])
                    frequency = float(tone["frequency_hz"])
                    self.assertEqual(first, expected_first)
                    expected_first = first + settle + measured
                    self.assertAlmostEqual(frequency, wanted, delta=0.02 * wanted)
                    # The measured part holds 5 whole cycles: all its energy lies at bin 5.
                    part = values[first + settle: first + settle + measured]
                    self.assertEqual(measured, round(5 / (frequency * 0.002)))
                    self.assertAlmostEqual(spectrum_peaks(part, [5])[0], 1.2, delta=2e-3)
                    # The settling part holds about two cycles before it.
                    self.assertAlmostEqual(settle * 0.002 * frequency, 2, delta=0.05)
                self.assertEqual(expected_first, len(values))

    def test_another_shape_over_a_stepped_sine_takes_its_plan_away(self):
        """The plan goes with the stepped sine it describes: a stale one would make
        plot-results refuse the new file. A failed request removes nothing."""
        plan = self.dir / "signal.txt.plan"
        steps = ["steps", "--frequency", "8,25", "--steps", "4", "--tone-cycles", "5", "--period", "2560",
                 "--samples", "256"]
        self.make(*steps)
        refused = run_tool("make-signal", "dc", "--offset", "4", self.dir / "signal.txt")
        self.assertEqual(refused.returncode, 2)
        self.assertTrue(plan.exists())
        _, told = self.make("chirp", "--frequency", "1,20", "--period", "2560")
        self.assertFalse(plan.exists())
        self.assertIn("signal.txt.plan: removed", told)
        # A stepped sine over it writes its plan again; a plain file without one says nothing of plans.
        self.make(*steps)
        self.assertTrue(plan.exists())
        plan.unlink()
        _, told = self.make("dc")
        self.assertNotIn("plan", told)


class WarningTest(MakeSignalTest):
    """Warnings on standard error, the file written all the same: a rest that the
    waveform meets with a step of its own, and a response that a circuit's peak gain
    would take beyond the ADC's 0 .. 3.3 V."""

    CHIRP = ["chirp", "--frequency", "1,99", "--phase", "-90", "--period", "1000"]
    CASES = [
        # (arguments, the warnings' beginnings, in order)
        # The demo's chirp: from 0 V back to where 0 V follows, a rest at 0 V, rc:5 within range.
        (CHIRP + ["--offset", "1.5", "--amplitude", "1.5", "--count", "800", "--rest", "200", "--model", "rc:5"], []),
        # Offset above amplitude: it starts and ends 0.7 V above the rest.
        (CHIRP + ["--offset", "1.0", "--amplitude", "0.3", "--count", "600", "--rest", "400"],
         ["the waveform ends at 0.756 V and the rest after it lies at 0.000 V", "the waveform starts at 0.699 V"]),
        (CHIRP + ["--offset", "1.0", "--amplitude", "0.3", "--count", "600", "--rest", "400",
                  "--rest-level", "0.7"], []),
        # A resonance with Q 5 takes the 1.3 V swing far beyond the rails.
        (CHIRP + ["--offset", "1.0", "--amplitude", "0.3", "--count", "600", "--rest", "400", "--rest-level",
                  "0.7", "--model", "lowpass2:20,5"], ["through lowpass2:20,5 (peak gain 5.03 at 19.8 Hz"]),
        # A high-pass answers a 0 .. 3 V chirp around 0 V; so does a sharp resonance's own gain.
        (CHIRP + ["--offset", "1.5", "--amplitude", "1.5", "--count", "800", "--rest", "200",
                  "--model", "highpass2:10,0.7"], ["through highpass2:10,0.7 (peak gain 1 at 500 Hz, 0.000 V at DC) "
                                                   "the response may swing over -1.50 .. 1.50 V"]),
        (["sine", "--period", "1000", "--amplitude", "0.01", "--model", "lowpass2:30,1000"],
         ["through lowpass2:30,1000 (peak gain 1e+03 at 30 Hz"]),
        (["sine", "--cycles", "3", "--rest", "100"], ["the waveform ends at 1.631 V", "the waveform starts at 1.649 V"]),
        (["sine", "--cycles", "3", "--rest", "100", "--rest-level", "1.65"], []),
        # A square's and a noise's own steps are as large as the step to the rest.
        (["square", "--offset", "1", "--amplitude", "1", "--rest", "10"], []),
        (["noise", "--rest", "100", "--rest-level", "1.65"], []),
        (["noise", "--rest", "100"], ["the waveform ends at", "the waveform starts at"]),
        (["step", "--offset", "0", "--amplitude", "1", "--rest", "10"], ["the waveform ends at 1.000 V"]),
        # No rest: nothing appended, nothing to meet.
        (["step", "--offset", "0", "--amplitude", "1"], []),
    ]

    def test_warnings(self):
        for args, warnings in self.CASES:
            with self.subTest(args=args):
                result = run_tool("make-signal", *args, self.dir / "signal.txt")
                self.assertEqual(result.returncode, 0, result.stderr)
                told = result.stderr.splitlines()
                self.assertEqual(len(told), len(warnings), result.stderr)
                for line, start in zip(told, warnings):
                    self.assertTrue(line.startswith("make-signal: warning: " + start), line)
                self.assertTrue((self.dir / "signal.txt").exists())

    def test_rest_level(self):
        values, _ = self.make("sine", "--count", "100", "--rest", "20", "--rest-level", "1.65")
        self.assertEqual(len(values), 120)
        self.assertTrue(numpy.all(values[100:] == 1.65))


class PlayingTimeTest(MakeSignalTest):
    """How long the file plays: the generator holds each value period/1000 whole ms,
    truncated toward zero as C divides, and pauses not at all for a hold below 1 ms."""

    def test_playing_time(self):
        cases = [
            # (period, values, hold the generator uses in ms, whether it pauses)
            (2000, 1000, 2, True),
            (2500, 1000, 2, True),
            (5000, 300, 5, True),
            (999, 1000, 0, False),
            (-2500, 1000, -2, False),
            (2000000000, 10, 2000000, True),
        ]
        for period, count, hold, pauses in cases:
            with self.subTest(period=period):
                _, told = self.make("dc", "--count", str(count), "--period", str(period))
                self.assertIn(f"{count} values", told)
                self.assertIn(f"generate interval {hold} ms", told)
                if pauses:
                    self.assertIn(f"plays for {count * hold} ms", told)
                else:
                    self.assertIn("no pause", told)

    def test_recording_time(self):
        cases = [
            # (period, samples, sample interval in ms)
            (1000, 256, 3),
            (2560, 256, 10),
            (-1000, 100, -10),
            (50, 100, 0),
        ]
        for period, samples, interval in cases:
            with self.subTest(period=period, samples=samples):
                _, told = self.make("dc", "--period", str(period), "--samples", str(samples))
                self.assertIn(f"sample interval {interval} ms", told)
                if interval > 0:
                    self.assertIn(f"records {samples} x {interval} = {samples * interval} ms", told)


if __name__ == "__main__":
    unittest.main()
