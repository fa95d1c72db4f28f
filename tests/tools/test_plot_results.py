"""plot-results: figures from small fixture files, format errors, the excitation
model and the Bode estimate against circuits whose response is known exactly."""

import os
import re
import stat
import tempfile
import unittest

import numpy

from tooltest import (TempDirTest, Timing, bode_array, dac_output, first_order_nominal, png_size, png_text,
                      run_tool, simulate_measurement, write_measurements, write_spectrum, write_trace)
from measuretools import board, nominal, signalfile, trace
from measuretools.model import Model, model_phase

# Two runs of four samples, written by hand in measure's formats.
GOOD_MEASUREMENTS = ("1.1:0.100000 1.2:0.300000 \n"
                     "2.1:1.100000 2.2:1.300000 \n"
                     "3.1:2.100000 3.2:2.300000 \n"
                     "4.1:1.000000 4.2:1.200000 \n")
# The DFT of the average 0.2, 1.2, 2.2, 1.1.
GOOD_SPECTRUM = ("Re 4.7 Im 0\n"
                 "Re -2 Im -0.1\n"
                 "Re 0.1 Im 0\n"
                 "Re -2 Im 0.1\n")


def divided(values):
    """A divider by 2 on the DAC's output, sampled as 250 samples of 4 ms over 1000
    values of 1 ms: sample n sees value 4n."""
    return 0.5 * dac_output(values)[::4]


class PlotTest(TempDirTest):
    def write_good(self):
        (self.dir / "measurements_2.txt").write_text(GOOD_MEASUREMENTS)
        (self.dir / "mer_2_dft.txt").write_text(GOOD_SPECTRUM)

    def plot(self, *args):
        return run_tool("plot-results", *args, cwd=self.dir)

    def pngs(self):
        return sorted(p.name for p in self.dir.glob("*.png"))


class RenderTest(PlotTest):
    def test_figures_are_images_of_the_requested_size(self):
        self.write_good()
        for width, height in ((640, 480), (1200, 900), (300, 1000)):
            with self.subTest(size=(width, height)):
                result = self.plot("--period", "40", "--size", f"{width}x{height}")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.pngs(), ["runs.png", "spectrum.png"])
                for name in self.pngs():
                    self.assertEqual(png_size(self.dir / name), (width, height))
                    pixels = __import__("matplotlib.image", fromlist=["imread"]).imread(self.dir / name)
                    self.assertEqual(pixels.shape[:2], (height, width))
                    self.assertGreater(pixels.std(), 0.01)  # something is drawn

    def test_axes_follow_the_sampler_interval(self):
        """The interval is period / N truncated toward zero; none means no time axis."""
        self.write_good()  # N = 4
        cases = [
            # (period, interval in ms, time axis)
            (40, 10, True),
            (43, 10, True),
            (4, 1, True),
            (3, 0, False),
            (-40, -10, False),
            (-3, 0, False),
            (2147483647, 536870911, True),
        ]
        for period, interval, timed in cases:
            with self.subTest(period=period):
                result = self.plot("--period", str(period))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"sample interval {interval} ms", result.stdout)
                runs, spectrum = png_text(self.dir / "runs.png"), png_text(self.dir / "spectrum.png")
                self.assertIn(f"sample interval {interval} ms", runs["Title"])
                if timed:
                    self.assertIn("time (ms)", runs["Description"])
                    self.assertIn("frequency (Hz)", spectrum["Description"])
                else:
                    self.assertIn("no time axis", runs["Title"])
                    self.assertIn("no time axis", spectrum["Title"])
                    self.assertIn("sample number", runs["Description"])
                    self.assertIn("bin k", spectrum["Description"])

    def test_strongest_bin_is_reported_at_its_frequency(self):
        count, period = 200, 1000  # interval 5 ms: bin k at k Hz
        t = numpy.arange(count)
        tone = 1.65 + 0.8 * numpy.cos(2 * numpy.pi * 17 * t / count) + 0.1 * numpy.cos(2 * numpy.pi * 40 * t / count)
        cases = [
            (tone, "k=17 at 17 Hz, |X|/N = 0.4"),
            # What a measurement that could not read the ADC leaves.
            (numpy.zeros(count), "every bin above DC is 0"),
        ]
        for record, told in cases:
            with self.subTest(told=told):
                write_measurements(self.dir / "measurements_2.txt", [record])
                write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(record))
                result = self.plot("--period", str(period))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(told, result.stdout)

    def test_samples_not_to_read_as_the_response_are_marked(self):
        """runs.png marks what the console says: conversions at a rail (from the table alone),
        failed ones and those next to a pause (from the trace); a clean run says nothing."""
        made = run_tool("make-signal", "chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "1.5",
                        "--phase", "-90", "--count", "800", "--rest", "200", "--period", "1000",
                        self.dir / "signal.txt")
        self.assertEqual(made.returncode, 0, made.stderr)
        values = numpy.loadtxt(self.dir / "signal.txt")
        table, trace = simulate_measurement(values, 1000, 250, 2, 5.0, Timing(84e-6, stall=(2, "sampler", 200, 0.05)))
        # Run 1: three conversions at the upper rail; run 2: conversions 101 .. 110 failed.
        sample_times, codes, write_times, volts = trace[0]
        codes = codes.copy()
        codes[[50, 51, 52]] = 4095
        trace[0] = (sample_times, codes, write_times, volts)
        table[0] = board.adc_volts(codes)
        table[1, 100:110] = 0.0
        write_measurements(self.dir / "measurements_2.txt", table)
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(table.mean(axis=0)))
        write_trace(self.dir / "trace.log", trace)
        lines = (self.dir / "trace.log").read_text().splitlines(keepends=True)
        conversions = [n for n, line in enumerate(lines) if "spidev0.0 call=ioctl" in line]
        for n in conversions[250 + 100: 250 + 110]:
            lines[n] = re.sub(r"code=\d+ result=3", "result=-1 errno=EIO", lines[n])
        (self.dir / "trace.log").write_text("".join(lines))
        # The circuit at rest at 0 V before the chirp and after it reads codes 0 .. 2: a rail's
        # readings too (the input may lie below 0 V), so they are marked.
        resting = [int(numpy.count_nonzero(trace[r][1] <= 2)) for r in (0, 1)]
        failed_at_rest = int(numpy.count_nonzero(trace[1][1][100:110] <= 2))
        below = "at the ADC's lower rail (the input may lie below it)"
        above = "at the ADC's upper rail (the input may lie above it)"
        cases = [
            # (arguments, what runs.png says of the runs)
            ([], [f"run 1: {resting[0]} of 250 conversions {below}",
                  f"run 1: 3 of 250 conversions {above}",
                  f"run 2: {resting[1] + 10 - failed_at_rest} of 250 conversions {below}"]),
            (["--trace", "trace.log", "--signal", "signal.txt"],
             [f"run 1: {resting[0]} of 250 conversions {below}",
              f"run 1: 3 of 250 conversions {above}",
              f"run 2: {resting[1] - failed_at_rest} of 250 conversions {below}",
              "run 2: 10 of 250 conversions failed", "run 2: 1 of 250 conversions next to a pause"]),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                result = self.plot("--period", "1000", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                told = [line[len("runs.png: "):] for line in result.stdout.splitlines()
                        if line.startswith("runs.png: run ")]
                comment = png_text(self.dir / "runs.png")["Comment"].splitlines()
                self.assertEqual(len(told), len(said), told)
                self.assertEqual(len(comment), len(said), comment)
                for sentence, line, marked in zip(said, told, comment):
                    self.assertTrue(line.startswith(sentence) and line.endswith("(marked)"), line)
                    self.assertTrue(marked.startswith(sentence), marked)
        write_measurements(self.dir / "measurements_2.txt", [numpy.full(250, 1.0)])
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(numpy.full(250, 1.0)))
        result = self.plot("--period", "1000")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("runs.png: run", result.stdout)
        self.assertNotIn("Comment", png_text(self.dir / "runs.png"))

    def test_help(self):
        result = run_tool("plot-results", "--help")
        self.assertEqual(result.returncode, 0)
        for word in ("--period", "--signal", "runs.png", "spectrum.png", "bode.png"):
            self.assertIn(word, result.stdout)


class BadInputTest(PlotTest):
    """A file in the wrong format: one message naming it and the line, status 2,
    and no figure written or replaced."""

    MEASUREMENT_CASES = [
        # (content of measurements_2.txt, line named)
        ("", 1),
        (GOOD_MEASUREMENTS[:-1], 4),  # cut short: no line end after the last line
        (GOOD_MEASUREMENTS.replace("2.1:1.100000 ", "2.1:1.100000"), 2),
        (GOOD_MEASUREMENTS.replace("2.2:1.300000 ", "2.2:1.300000"), 2),
        (GOOD_MEASUREMENTS.replace("0.300000", "0,300000"), 1),
        (GOOD_MEASUREMENTS.replace("0.300000", "0.3"), 1),
        (GOOD_MEASUREMENTS.replace("3.1:", "4.1:"), 3),
        (GOOD_MEASUREMENTS.replace("2.1:1.100000 2.2:1.300000", "2.2:1.300000 2.1:1.100000"), 2),
        (GOOD_MEASUREMENTS.replace(" 3.2:2.300000", ""), 3),
        (GOOD_MEASUREMENTS.replace(" \n", " \r\n", 2), 1),
        (GOOD_MEASUREMENTS + "\n", 5),
        ("Re 1 Im 0\n", 1),
        # Readings that no code of the ADC gives.
        (GOOD_MEASUREMENTS.replace("2.300000", "3.300000"), 3),
        (GOOD_MEASUREMENTS.replace("1.300000", "-0.100000"), 2),
    ]
    SPECTRUM_CASES = [
        # (content of mer_2_dft.txt, line named)
        (GOOD_SPECTRUM.replace("Im -0.1", "Im"), 2),
        (GOOD_SPECTRUM.replace("Re 0.1", "Re 0,1"), 3),
        (GOOD_SPECTRUM.replace("Re 4.7", "re 4.7"), 1),
        (GOOD_SPECTRUM.replace("Im 0\n", "Im 0 \n", 1), 1),
        (GOOD_SPECTRUM.replace("Re -2 Im 0.1\n", ""), 4),  # a bin missing
        (GOOD_SPECTRUM + "Re 0 Im 0\n", 5),  # a bin too many
        (GOOD_SPECTRUM.replace("Im 0.1\n", "Im 0.1"), 4),
        ("", 1),
    ]

    def assert_refused(self, args, named, lines=1):
        (self.dir / "runs.png").write_bytes(b"old picture")
        result = self.plot("--period", "4000", *args)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertTrue(result.stderr.startswith(f"plot-results: {named}"), result.stderr)
        self.assertEqual(result.stderr.count("\n"), lines, result.stderr)
        self.assertEqual(self.pngs(), ["runs.png"])
        self.assertEqual((self.dir / "runs.png").read_bytes(), b"old picture")
        self.assertEqual([p.name for p in self.dir.iterdir() if p.name.startswith(".")], [])

    def test_bad_measurement_files(self):
        for content, line in self.MEASUREMENT_CASES:
            with self.subTest(content=content):
                self.write_good()
                (self.dir / "measurements_2.txt").write_text(content, newline="")
                self.assert_refused([], f"measurements_2.txt:{line}: ")

    def test_bad_spectrum_files(self):
        for content, line in self.SPECTRUM_CASES:
            with self.subTest(content=content):
                self.write_good()
                (self.dir / "mer_2_dft.txt").write_text(content, newline="")
                self.assert_refused([], f"mer_2_dft.txt:{line}: ")

    def test_bad_signal_files(self):
        cases = [
            # (signal file, line named): values the generator cannot play
            ("1.0\n2.0\n3.3\n", 3),
            ("1.0\n\n\n-0.5\n", 4),
            ("0.5 1e1\n", 1),
        ]
        for content, line in cases:
            with self.subTest(content=content):
                self.write_good()
                (self.dir / "signal.txt").write_text(content)
                self.assert_refused(["--signal", "signal.txt"], f"signal.txt:{line}: ")

    def test_other_refusals(self):
        cases = [
            # (arguments, start of the message, lines: bad usage adds a hint)
            (["--samples", "5"], "measurements_2.txt:5: ", 1),
            (["--measurements", "missing.txt"], "missing.txt: No such file", 1),
            (["--output-dir", "nowhere"], "nowhere: ", 1),
            # 3 ms for 4 samples gives no sample interval, so no time course.
            (["--period", "3", "--signal", "signal.txt"], "--signal needs a sample interval", 1),
            (["--signal", "signal.txt"], "signal.txt: the excitation", 1),  # a constant signal
            (["--bode-table", "t.txt"], "--bode-table needs --signal", 2),
            (["--size", "10x10"], "argument --size", 2),
            (["--period", "2147483648"], "argument --period", 2),
        ]
        for args, named, lines in cases:
            with self.subTest(args=args):
                self.write_good()
                (self.dir / "signal.txt").write_text("1.0\n")
                self.assert_refused(args, named, lines)

    def test_inputs_beyond_what_measure_writes(self):
        """Bounded reading: more than measure can write, or a file that would not
        end, is refused at once in one line."""
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        (self.dir / "long.txt").write_text("".join(f"{i + 1}.1:1.000000 \n" for i in range(20000)))
        (self.dir / "lines.txt").write_text("".join(f"{i + 1}.1:1.000000 \n" for i in range(257)))
        (self.dir / "wide.txt").write_text("".join(f"1.{r + 1}:1.000000 " for r in range(11)) + "\n")
        (self.dir / "bins.txt").write_text("Re 1 Im 0\n" * 20000)
        with open(self.dir / "huge.txt", "w") as stream:
            stream.write("1.0\n" * (4 * 1024 * 1024 + 1))
        cases = [
            # (arguments, start of the message)
            (["--measurements", "/dev/zero"], "/dev/zero: not a regular file"),
            (["--measurements", "fifo"], "fifo: not a regular file"),
            (["--measurements", "long.txt"], "long.txt: more than"),
            (["--measurements", "lines.txt"], "lines.txt:257: more than 256 samples"),
            (["--measurements", "wide.txt"], "wide.txt:1: 11 runs"),
            (["--spectrum", "bins.txt"], "bins.txt: more than"),
            (["--spectrum", "/dev/zero"], "/dev/zero: not a regular file"),
            (["--signal", "/dev/zero"], "/dev/zero: not a regular file"),
            (["--signal", "fifo"], "fifo: not a regular file"),
            (["--signal", "huge.txt"], "huge.txt: more than"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                self.write_good()
                self.assert_refused(args, named)

    def test_special_outputs(self):
        """A figure that is a link has its target replaced; a table that is a FIFO
        is refused, and then no figure is replaced either."""
        self.write_good()
        (self.dir / "signal.txt").write_text("".join(f"{0.5 + (m // 250) % 2}\n" for m in range(1000)))
        (self.dir / "kept").mkdir()
        (self.dir / "kept" / "runs.png").write_bytes(b"old picture")
        (self.dir / "runs.png").symlink_to("kept/runs.png")
        result = self.plot("--period", "4000")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((self.dir / "runs.png").is_symlink())
        self.assertEqual(png_size(self.dir / "kept" / "runs.png"), (1000, 750))

        os.mkfifo(self.dir / "table")
        (self.dir / "kept" / "runs.png").write_bytes(b"old picture")
        result = self.plot("--period", "4000", "--signal", "signal.txt", "--bode-table", "table")
        self.assertEqual(result.returncode, 2)
        self.assertRegex(result.stderr, r"^plot-results: table: not a regular file.*\n$")
        self.assertTrue(stat.S_ISFIFO(os.stat(self.dir / "table").st_mode))
        self.assertEqual((self.dir / "kept" / "runs.png").read_bytes(), b"old picture")
        self.assertFalse((self.dir / "bode.png").exists())

    def test_an_output_that_cannot_be_written_replaces_nothing(self):
        self.write_good()
        # Period 4000 ms, 4 samples: sample n sees value 250 n, so this signal varies.
        (self.dir / "signal.txt").write_text("".join(f"{0.5 + (m // 250) % 2}\n" for m in range(1000)))
        self.assert_refused(["--signal", "signal.txt", "--bode-table", "missing/bode.txt"],
                            "missing/bode.txt: cannot write")


class SignalModelTest(unittest.TestCase):
    """The signal file as the generator reads it, and the excitation as the sampler sees it."""

    def read(self, content):
        with tempfile.NamedTemporaryFile("wb", suffix=".txt") as stream:
            stream.write(content)
            stream.flush()
            return signalfile.read_signal(stream.name).tolist()

    def test_reading_stops_where_the_generator_stops(self):
        cases = [
            (b"1\n2\n", [1.0, 2.0]),
            (b"1 2\t3\r\n0.5\x0b\x0c1.5", [1.0, 2.0, 3.0, 0.5, 1.5]),
            (b"0.25", [0.25]),
            (b"0.5V 1\n", [0.5]),
            (b"1,5\n2\n", [1.0]),
            (b"\xef\xbb\xbf1\n", []),
            (b"volts\n1\n", []),
            (b"1e-1 .5 2. +1 -0\n", [0.1, 0.5, 2.0, 1.0, 0.0]),
            (b"1.2.3\n", [1.2, 0.3]),
            (b"1 2e 3\n", [1.0]),
            (b"1 - 2\n", [1.0]),
            (b"1 0x1\n", [1.0, 0.0]),
            (b"1 1e999 2\n", [1.0]),
            (b"", []),
            (b" \n\t", []),
        ]
        for content, values in cases:
            with self.subTest(content=content):
                self.assertEqual(self.read(content), values)

    def test_dac_output_is_the_truncated_code(self):
        # At gain 2 a code is one millivolt; 1.65 V gives code 1649, 0.043 V code 42.
        volts = board.dac_volts(numpy.array([1.65, 0.043, 1.0, 0.0, 3.2999]))
        numpy.testing.assert_allclose(volts, [1.649, 0.042, 1.0, 0.0, 3.299], atol=1e-12)

    def test_sampler_sees_the_value_held_at_each_sample_time(self):
        cases = [
            # (period, samples, values in the file, value numbers seen by the first samples)
            (2560, 256, 1280, [0, 5, 10, 15]),
            # 1000 / 256 is 3 whole ms; 1000 / 1000 is 1 ms.
            (1000, 256, 1000, [0, 3, 6, 9]),
            # 2500 / 100 is 25 ms; 2500 / 1000 is 2 ms, not 2.5.
            (2500, 100, 1000, [0, 12, 25, 37, 50]),
            # The file ends after 3 values; the DAC keeps the last one.
            (5000, 100, 3, [0, 2, 2, 2]),
            # A hold of 0 ms plays the whole file before the first sample.
            (500, 100, 40, [39, 39, 39]),
            (-5000, 100, 40, [39, 39, 39]),
        ]
        for period, samples, count, seen in cases:
            with self.subTest(period=period, samples=samples):
                # Value m is (m + 0.5) mV: the DAC plays m mV, which names the value.
                values = (numpy.arange(count) + 0.5) / 1000
                excitation = nominal.excitation_as_sampled(values, period, samples)
                self.assertEqual(len(excitation), samples)
                numbers = numpy.rint(excitation * 1000).astype(int)
                self.assertEqual(numbers[: len(seen)].tolist(), seen)


class BodeTest(PlotTest):
    """The estimate against circuits whose response is known: a divider and a
    first-order low-pass solved exactly for the DAC's staircase."""

    def measure_with(self, signal_args, period, count, circuit):
        signal = self.dir / "signal.txt"
        made = run_tool("make-signal", *signal_args, signal)
        self.assertEqual(made.returncode, 0, made.stderr)
        values = numpy.array([float(v) for v in signal.read_text().split()])
        record = circuit(values)
        write_measurements(self.dir / "measurements_2.txt", [record])
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(record))
        result = self.plot("--period", str(period), "--signal", "signal.txt", "--bode-table", "bode.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.told = result.stdout
        self.assertEqual(self.pngs(), ["bode.png", "runs.png", "spectrum.png"])
        self.assertEqual(png_size(self.dir / "bode.png"), (1000, 750))
        table = bode_array(self.dir / "bode.txt")
        return table[:, 0].astype(int), table[:, 1], table[:, 2], table[:, 4]

    def test_divider_halves_every_excited_bin(self):
        # A tone of c cycles per file lies at bin c.
        tones = [3, 10, 31]
        bins, frequency, gain, phase = self.measure_with(
            ["multitone", "--cycles", ",".join(map(str, tones)), "--amplitude", "0.4", "--count", "1000"],
            1000, 250, divided)
        self.assertEqual(bins.tolist(), [0] + tones)
        numpy.testing.assert_allclose(frequency, numpy.array([0] + tones) * 1.0)  # 1 / (250 x 4 ms)
        numpy.testing.assert_allclose(gain, 0.5, rtol=2e-3)
        numpy.testing.assert_allclose(phase, 0.0, atol=0.2)

    def test_first_order_low_pass_matches_its_formula(self):
        # A chirp burst from 0 V back to 0 V, then rest: the output starts and
        # ends at rest, so the record holds the whole response.
        tau_ms, period, count = 50.0, 2560, 256
        bins, frequency, gain, phase = self.measure_with(
            ["chirp", "--frequency", "1,20", "--offset", "1.5", "--amplitude", "1.5", "--phase", "-90",
             "--count", "1000", "--rest", "280", "--period", str(period)],
            period, count, lambda values: first_order_nominal(values, period, count, tau_ms))
        expected = 1 / (1 + 2j * numpy.pi * frequency * tau_ms / 1000)
        band = frequency <= 100.0 / 10  # a tenth of the 100 Hz sampling rate
        self.assertGreater(numpy.count_nonzero(band), 20)
        error_db = 20 * numpy.log10(gain[band]) - 20 * numpy.log10(numpy.abs(expected[band]))
        self.assertLess(numpy.abs(error_db).max(), 0.1)
        # The fit holds the DAC's staircase: the 1 ms it lags the values on average
        # (a 2 ms hold) is the DAC's, not the circuit's, and is not in the phase.
        numpy.testing.assert_allclose(phase[band], numpy.degrees(numpy.angle(expected[band])), atol=0.2)

    def test_square_wave_through_a_low_pass(self):
        # The README's first measurement: a square wave of 4 cycles through rc:5, 100
        # samples of 10 ms. Resampled at some of the paces the nominal timing check
        # tries, the square's harmonics cancel exactly at excited bins: the check
        # passes those paces over without a warning (run_tool makes one an error),
        # and finds the nominal pace.
        tau_ms, period, count = 5.0, 1000, 100
        bins, frequency, gain, _ = self.measure_with(
            ["square", "--cycles", "4", "--offset", "1.65", "--amplitude", "1.0"],
            period, count, lambda values: first_order_nominal(values, period, count, tau_ms))
        self.assertEqual(bins[:3].tolist(), [0, 4, 8])
        self.assertIn("the records fit the nominal pace", self.told)
        fundamental = numpy.abs(1 / (1 + 2j * numpy.pi * frequency[1] * tau_ms / 1000))
        self.assertLess(abs(20 * numpy.log10(gain[1] / fundamental)), 0.1)



def second_order(f0, q, numerator):
    """H(j 2 pi f) of numerator(x, q) / (1 - x^2 + j x / Q), x = f / f0, written out."""
    def h(f):
        x = numpy.asarray(f, dtype=float) / f0
        return numerator(x, q) / (1 - x * x + 1j * x / q)
    return h


class ModelTest(PlotTest):
    """--model: the circuit's exact response in the table beside the estimate, and the
    difference; the same refusals as the simulated board's."""

    CASES = [
        # (--model, H(j 2 pi f) written out independently)
        ("rc:5", lambda f: 1 / (1 + 2j * numpy.pi * f * 0.005)),
        ("lowpass2:20,5", second_order(20, 5, lambda x, q: 1.0)),
        ("highpass2:7,0.6", second_order(7, 0.6, lambda x, q: -x * x)),
        ("bandpass2:10,2", second_order(10, 2, lambda x, q: 1j * x / q)),
        ("notch2:12,0.8", second_order(12, 0.8, lambda x, q: 1 - x * x)),
        ("tf:2;0.01,1", lambda f: 2 / (1 + 2j * numpy.pi * f * 0.01)),
        ("lowpass2:20,5+rc:5", lambda f: second_order(20, 5, lambda x, q: 1.0)(f) / (1 + 2j * numpy.pi * f * 0.005)),
        ("tf:0.002,1;1e-5,0.011,1", lambda f: (1 + 2j * numpy.pi * f * 0.002)
         / ((1 + 2j * numpy.pi * f * 0.01) * (1 + 2j * numpy.pi * f * 0.001))),
        ("wire", lambda f: numpy.ones_like(f)),
    ]

    def setUp(self):
        super().setUp()
        # A divider by 2 sampled as in BodeTest: the estimate is 0.5 at 0 degrees at each tone.
        made = run_tool("make-signal", "multitone", "--cycles", "3,10,31,60,90", "--amplitude", "0.3", "--count",
                        "1000", self.dir / "signal.txt")
        self.assertEqual(made.returncode, 0, made.stderr)
        values = numpy.loadtxt(self.dir / "signal.txt")
        record = divided(values)
        write_measurements(self.dir / "measurements_2.txt", [record])
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(record))

    def test_model_columns_and_differences(self):
        for model, exact in self.CASES:
            with self.subTest(model=model):
                result = self.plot("--period", "1000", "--signal", "signal.txt", "--bode-table", "bode.txt",
                                   "--model", model)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"bode.png: model {model}: ", result.stdout)
                (header,) = [line for line in (self.dir / "bode.txt").read_text().splitlines()
                             if line.startswith("# bin ")]
                self.assertTrue(header.endswith(" trusted model_gain_db model_phase_deg diff_gain_db diff_phase_deg"
                                                " gain_db_u95 phase_deg_u95 gain_db_upper reason"))
                table = bode_array(self.dir / "bode.txt")
                # The upper bound lies above the estimate, by its radial bound where that is finite.
                upper, bound = table[:, 15], table[:, 13]
                self.assertTrue(numpy.all(upper >= table[:, 3] - 1e-4), table)
                finite = numpy.isfinite(bound)
                self.assertTrue(numpy.all(upper[finite] <= table[finite, 3] + bound[finite] + 1e-4), table)
                frequency, gain_db, phase = table[:, 1], table[:, 3], table[:, 4]
                self.assertEqual(frequency[1:].tolist(), [3, 10, 31, 60, 90])
                h = exact(frequency[1:])
                numpy.testing.assert_allclose(table[1:, 9], 20 * numpy.log10(numpy.abs(h)), atol=1e-4)
                wrapped = (table[1:, 10] - numpy.degrees(numpy.angle(h)) + 180) % 360 - 180
                numpy.testing.assert_allclose(wrapped, 0, atol=1e-3)
                numpy.testing.assert_allclose(table[:, 11], gain_db - table[:, 9], atol=2e-4)
                # Where the model is 0 (at DC, for a high-pass) there is no phase to compare.
                some = numpy.abs(exact(frequency)) > 0
                wrapped = (table[some, 12] - (phase[some] - table[some, 10]) + 180) % 360 - 180
                numpy.testing.assert_allclose(wrapped, 0, atol=2e-3)
                self.assertTrue(numpy.all(numpy.abs(table[some, 12]) <= 180))
                self.assertTrue(numpy.all(numpy.isnan(table[~some, 12])))

    def test_model_phase_follows_the_estimate(self):
        # The model's phase is unwrapped along frequency and put on the estimate's branch:
        # for the fourth-order low-pass it runs on below -180 degrees without a jump.
        result = self.plot("--period", "1000", "--signal", "signal.txt", "--bode-table", "bode.txt",
                           "--model", "lowpass2:8,0.7+lowpass2:8,1.3")
        self.assertEqual(result.returncode, 0, result.stderr)
        table = bode_array(self.dir / "bode.txt")
        self.assertTrue(numpy.all(numpy.diff(table[1:, 10]) < 0), table[:, 10])
        self.assertLess(table[-1, 10], -300)

    def test_model_exact_next_to_a_zero_on_the_j_omega_axis(self):
        """notch2:25,5 turns its phase by 180 degrees at 25 Hz: the model's phase is exact at each
        point compared, however close to the zero (scipy's freqs as the reference), where
        interpolating it along a grid gave -38.6 degrees at 25.0074 Hz."""
        import scipy.signal
        model = Model.parse("notch2:25,5")
        frequency = numpy.array([5.0, 20.0, 24.99, 24.9993, 25.0074, 25.02, 30.0, 60.0])
        w0 = 2 * numpy.pi * 25
        _, h = scipy.signal.freqs([1, 0, w0 * w0], [1, w0 / 5, w0 * w0], worN=2 * numpy.pi * frequency)
        phase = model_phase(model, frequency, frequency, numpy.zeros(len(frequency)))
        wrapped = (phase - numpy.degrees(numpy.angle(h)) + 180) % 360 - 180
        numpy.testing.assert_allclose(wrapped, 0, atol=1e-6)
        self.assertAlmostEqual(phase[4] % 360, 89.83, delta=0.01)
        # On one branch: the 180 degree turn lies between 24.9993 and 25.0074 Hz, nowhere else.
        self.assertLess(numpy.abs(numpy.diff(phase[:4])).max(), 90)
        self.assertLess(numpy.abs(numpy.diff(phase[4:])).max(), 90)
        self.assertAlmostEqual(abs(phase[4] - phase[3]), 180, delta=1)

    def test_without_model_the_table_is_as_before(self):
        result = self.plot("--period", "1000", "--signal", "signal.txt", "--bode-table", "bode.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(bode_array(self.dir / "bode.txt").shape[1], 12)  # nine, the two bounds and the upper bound
        self.assertNotIn("model", result.stdout)

    def test_bad_models_are_refused(self):
        cases = [
            # (--model, what the message names)
            ("lowpass2:0,1", "(lowpass2:F0_HZ,Q needs F0_HZ above 0 Hz)"),
            ("lowpass2:20,-1", "(lowpass2:F0_HZ,Q needs Q above 0)"),
            ("notch2:abc,1", "'abc' is not a number"),
            ("tf:1;1,-1", "tf:B;A is unstable"),
            ("tf:1,0,0;1,1", "tf:B;A is improper: the numerator's degree 2 is above the denominator's 1"),
            ("tf:1;0,1", "the denominator's leading coefficient is 0"),
            ("tf:1", "separated by one ';'"),
            ("rc:5+", "element 2 of the cascade is empty"),
            ("rc:1+open", "element 2 of the cascade 'open': unknown element"),
            ("square", "(wire, rc:TAU_MS, lowpass2:F0_HZ,Q"),
            ("open", "(wire, rc:TAU_MS, lowpass2:F0_HZ,Q"),
        ]
        for model, named in cases:
            with self.subTest(model=model):
                (self.dir / "bode.png").unlink(missing_ok=True)
                result = self.plot("--period", "1000", "--signal", "signal.txt", "--model", model)
                self.assertEqual(result.returncode, 2, result.stdout)
                first = result.stderr.splitlines()[0]
                self.assertTrue(first.startswith(f"plot-results: bad value for --model: '{model}' ("), first)
                self.assertIn(named, first)
                self.assertEqual(result.stderr.count("\n"), 2, result.stderr)  # and the hint
                self.assertEqual(self.pngs(), [])
        result = self.plot("--period", "1000", "--model", "rc:5")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--model needs --signal or --trace", result.stderr)


class TraceTest(PlotTest):
    """--trace: the estimate at the true instants against |1 / (1 + j 2 pi f tau)|,
    on measurements whose threads drift as on a Pi (each pause late by 84 us plus
    an exponential 15 us), made exactly by a first-order model of the board."""

    TAU_MS, PERIOD, SAMPLES = 5.0, 1000, 250

    def measure(self, timing, runs=3):
        made = run_tool("make-signal", "chirp", "--frequency", "1,99", "--offset", "1.5", "--amplitude", "1.5",
                        "--phase", "-90", "--count", "800", "--rest", "200", "--period", self.PERIOD,
                        self.dir / "signal.txt")
        self.assertEqual(made.returncode, 0, made.stderr)
        values = numpy.loadtxt(self.dir / "signal.txt")
        table, trace = simulate_measurement(values, self.PERIOD, self.SAMPLES, runs, self.TAU_MS, timing,
                                            noise_codes=0.5)
        write_measurements(self.dir / "measurements_2.txt", table)
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(table.mean(axis=0)))
        write_trace(self.dir / "trace.log", trace)
        return trace

    def estimate(self, *extra):
        result = self.plot("--period", self.PERIOD, "--samples", self.SAMPLES, "--signal", "signal.txt",
                           "--bode-table", "bode.txt", *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        table = bode_array(self.dir / "bode.txt")
        frequency, gain_db, phase = table[:, 1], table[:, 3], table[:, 4]
        expected = 1 / (1 + 2j * numpy.pi * frequency * self.TAU_MS / 1000)
        error_db = numpy.abs(gain_db - 20 * numpy.log10(numpy.abs(expected)))
        error_deg = numpy.abs(phase - numpy.degrees(numpy.angle(expected)))
        return result.stdout, frequency, error_db, error_deg

    def test_a_stopped_measurement_draws_the_runs_that_ended(self):
        """measure stopped in its third run wrote no result files, and its trace ends in the
        middle of a line: the two runs that ended whole are drawn and estimated."""
        self.measure(Timing())
        for name in ("measurements_2.txt", "mer_2_dft.txt"):
            (self.dir / name).unlink()
        text = (self.dir / "trace.log").read_text()
        third = [i for i, line in enumerate(text.splitlines(keepends=True)) if "spidev0.0 call=open" in line][2]
        lines = text.splitlines(keepends=True)
        cut = "".join(lines[:third + 40]) + lines[third + 40][:25]
        (self.dir / "trace.log").write_text(cut)
        told, frequency, error_db, _ = self.estimate("--trace", "trace.log")
        self.assertIn("runs.png: 2 run(s) of 250 samples", told)
        self.assertIn("measurements_2.txt is missing (measure was stopped before it wrote it): the 2 run(s)", told)
        self.assertFalse((self.dir / "spectrum.png").exists())
        self.assertTrue((self.dir / "runs.png").exists())
        self.assertLess(error_db[frequency <= 25].max(), 0.3)

    def test_drifting_threads(self):
        fs = 1000.0 / (self.PERIOD // self.SAMPLES)
        cases = [
            # (stall: run, thread, pause number, seconds; the run named as left out)
            (None, None),
            ((2, "sampler", 100, 0.1), "run 2 left out: the sampler paused"),
            ((3, "generator", 400, 0.1), "run 3 left out: the generator paused"),
        ]
        for stall, named in cases:
            with self.subTest(stall=stall):
                self.measure(Timing(84e-6, 15e-6, seed=3, stall=stall))
                told, frequency, error_db, error_deg = self.estimate()
                band = frequency <= fs / 10
                self.assertGreater(error_db[band].max(), 2.0)
                self.assertIn("this estimate cannot be trusted", told)
                self.assertIn("NOT TO BE TRUSTED", png_text(self.dir / "bode.png")["Title"])

                told, frequency, error_db, error_deg = self.estimate("--trace", "trace.log")
                self.assertTrueInstantBounds(told, frequency, error_db, error_deg, fs, named)
                self.assertIn("generator runs 7.2 % slower than the sampler", told)

    def test_pauses_in_every_run_and_a_generator_that_outlasts_the_record(self):
        """At the true instants a pause only takes samples away, and the record need
        not hold the excitation's end: the bounds up to fs/10 hold, and every run
        is named."""
        fs = 1000.0 / (self.PERIOD // self.SAMPLES)
        cases = [
            # (timing, what the tool says of each run)
            (Timing(84e-6, 15e-6, seed=5, stall=[(1, "sampler", 60, 0.02), (2, "sampler", 150, 0.03),
                                                  (3, "generator", 500, 0.02)]), "disturbed"),
            # The generator 40 % behind nominal, the sampler 2 %: the chirp ends after the record.
            (Timing(84e-6, 15e-6, seed=6, generator_fixed=400e-6), None),
        ]
        for timing, said in cases:
            with self.subTest(said=said):
                trace = self.measure(timing)
                if said is None:
                    sample_times, _, write_times, _ = trace[0]
                    self.assertGreater(write_times[799], sample_times[-1])
                told, frequency, error_db, error_deg = self.estimate("--trace", "trace.log")
                band = frequency <= fs / 10
                self.assertGreater(numpy.count_nonzero(band), 20)
                self.assertLess(error_db[band].max(), 0.3)
                self.assertLess(error_deg[band].max(), 3.0)
                self.assertNotIn("cannot be trusted", told)
                self.assertNotIn("left out", told)
                for run in (1, 2, 3):
                    self.assertEqual(f"run {run} disturbed:" in told, said == "disturbed", told)

    def test_nominal_timing_that_held(self):
        self.measure(Timing())
        told, frequency, error_db, _ = self.estimate()
        self.assertLess(error_db[frequency <= 10].max(), 0.1)
        self.assertIn("fit the nominal pace", told)
        self.assertNotIn("cannot be trusted", told)
        self.assertIn("timing assumed nominal", png_text(self.dir / "bode.png")["Title"])
        # The trace shows threads that kept their pace: no drift told in rounding's digits.
        told, _, _, _ = self.estimate("--trace", "trace.log")
        self.assertEqual(told.count("the generator keeps the sampler's pace (within 0.01 %)"), 3, told)
        self.assertNotIn("% faster", told)
        self.assertNotIn("% slower", told)

    def test_what_the_trace_times_mean(self):
        """A trace's first line says what its times mean: under boardsim --speed 10 a tracer
        reads the host's clock, ten times slower than the circuit's; the estimate is on the
        circuit's frequency axis. Where the times do not measure the circuit's time, nothing
        is trusted and the console says why."""
        fs = 1000.0 / (self.PERIOD // self.SAMPLES)
        cases = [
            # (time line, the times divided by, on the circuit's axis, said)
            ("log=boardtrace time=speed speed=10 clock=host time_scale=10", 10, True,
             "taken 10 times as the circuit's time"),
            ("log=boardtrace time=virtual clock=host time_scale=none", 1, False,
             "the frequency axis cannot be the circuit's: no point is trusted"),
        ]
        for head, divided, right, said in cases:
            with self.subTest(head=head):
                self.measure(Timing())
                lines = (self.dir / "trace.log").read_text().splitlines()
                scaled = [f"t={float(line.split()[0][2:]) / divided:.9f} " + line.split(" ", 1)[1] for line in lines]
                (self.dir / "trace.log").write_text("\n".join([head] + scaled) + "\n")
                told, frequency, error_db, error_deg = self.estimate("--trace", "trace.log")
                self.assertIn(said, told)
                trusted = bode_array(self.dir / "bode.txt")[:, 8] == 1
                if right:
                    band = frequency <= fs / 10
                    self.assertLess(error_db[band].max(), 0.3)
                    self.assertTrue(trusted[band].all())
                else:
                    self.assertFalse(trusted.any())

    def test_a_trace_of_another_measurement(self):
        """One message naming both files, status 2, no picture written."""
        cases = [
            # (how the trace is damaged, start of the message)
            ("other readings", "plot-results: trace.log does not match measurements_2.txt: run 1 sample"),
            ("fewer runs", "plot-results: trace.log does not match measurements_2.txt: 2 runs in the trace, 3"),
            ("cut mid-line", "plot-results: trace.log:"),
            ("cut after a line", "plot-results: trace.log: the trace ends while spidev0.1"),
            ("other signal", "plot-results: trace.log does not match signal.txt: run 1 wrote"),
        ]
        for damage, message in cases:
            with self.subTest(damage=damage):
                trace = self.measure(Timing(84e-6, 15e-6))
                if damage == "other readings":
                    sample_times, codes, write_times, volts = trace[0]
                    trace[0] = (sample_times, codes + 1, write_times, volts)
                    write_trace(self.dir / "trace.log", trace)
                elif damage == "fewer runs":
                    write_trace(self.dir / "trace.log", trace[:2])
                elif damage.startswith("cut"):
                    text = (self.dir / "trace.log").read_text()
                    cut = len(text) - 10 if damage == "cut mid-line" else text.rindex("\n", 0, len(text) - 1) + 1
                    (self.dir / "trace.log").write_text(text[:cut])
                else:
                    (self.dir / "signal.txt").write_text((self.dir / "signal.txt").read_text() + "1.0\n")
                for name in ("runs.png", "bode.png", "spectrum.png"):
                    (self.dir / name).unlink(missing_ok=True)
                result = self.plot("--period", self.PERIOD, "--signal", "signal.txt", "--trace", "trace.log")
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertEqual(self.pngs(), [])



class BadNumberTest(PlotTest):
    """A trace or a plan with a number that is not finite or not in its range: one line
    naming the file and the line, status 2, the old figures left as they were; never a
    traceback. Made with make-signal and a first-order model of the board, one run."""

    PERIOD, SAMPLES = 2560, 256

    def setUp(self):
        super().setUp()
        made = run_tool("make-signal", "steps", "--frequency", "8,25", "--steps", "4", "--tone-cycles", "5",
                        "--settle", "1", "--period", self.PERIOD, "--samples", self.SAMPLES, "--amplitude", "1.5",
                        self.dir / "steps.txt")
        self.assertEqual(made.returncode, 0, made.stderr)
        values = numpy.loadtxt(self.dir / "steps.txt")
        table, trace = simulate_measurement(values, self.PERIOD, self.SAMPLES, 1, 5.0, Timing(84e-6, 15e-6))
        write_measurements(self.dir / "measurements_2.txt", table)
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(table.mean(axis=0)))
        write_trace(self.dir / "trace.log", trace)
        self.trace = (self.dir / "trace.log").read_text().splitlines(keepends=True)
        self.plan = (self.dir / "steps.txt.plan").read_text()

    def line_of(self, words):
        """The number (from 1) of the first trace line holding every one of words."""
        return next(n for n, line in enumerate(self.trace, start=1) if all(w in line for w in words))

    def edited_trace(self, words, old, new):
        """The trace with old replaced by new on its first line holding words, and that line's number."""
        number = self.line_of(words)
        lines = list(self.trace)
        lines[number - 1] = re.sub(old, new, lines[number - 1], count=1)
        return "".join(lines), number

    DAC, ADC = ("spidev0.1", "volts="), ("spidev0.0", "code=")
    TRACE_CASES = [
        # (a line holding these words, pattern, replacement, what the message names)
        (ADC, r"^t=\S+", "t=nan", "t=nan is not a finite number"),
        (DAC, r"^t=\S+", "t=inf", "t=inf is not a finite number"),
        (ADC, r"^t=\S+", "t=1e400", "t=1e400 is not a finite number"),
        (ADC, r"^t=\S+", "t=-0.5", "t=-0.5 lies outside"),
        (DAC, r"^t=\S+", "t=1e30", "t=1e30 lies outside"),
        (ADC, r"^t=\S+", "t=0x10", "t=0x10 is not a number"),
        (ADC, r"code=\d+", "code=4096", "code=4096 lies outside 0 .. 4095"),
        (ADC, r"code=\d+", "code=-3", "code=-3 lies outside 0 .. 4095"),
        (ADC, r"code=\d+", "code=12.5", "code=12.5 is not a whole number"),
        (DAC, r"volts=\S+", "volts=3.5", "volts=3.5 lies outside 0 .. 3.3"),
        (DAC, r"volts=\S+", "volts=-0.001", "volts=-0.001 lies outside 0 .. 3.3"),
        (DAC, r"volts=\S+", "volts=nan", "volts=nan is not a finite number"),
        (DAC, r"result=\S+", "result=nan", "result=nan is not a whole number"),
        (ADC, r"result=\S+", "result=" + "9" * 30, "result=999"),
    ]

    def assert_refused(self, args, message):
        (self.dir / "runs.png").write_bytes(b"old picture")
        result = self.plot("--period", self.PERIOD, *args)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertTrue(result.stderr.startswith("plot-results: "), result.stderr)
        self.assertIn(message, result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertEqual(self.pngs(), ["runs.png"])
        self.assertEqual((self.dir / "runs.png").read_bytes(), b"old picture")

    def test_bad_numbers_in_a_trace(self):
        for words, old, new, message in self.TRACE_CASES:
            with self.subTest(new=new):
                text, number = self.edited_trace(words, old, new)
                (self.dir / "bad.log").write_text(text)
                self.assert_refused(["--trace", "bad.log"], f"bad.log:{number}: {message}")

    def test_what_a_trace_may_hold(self):
        """The file's size is not bounded, its lines and its records are: a line beyond 64 KiB
        (a tracer writes a few kB at most) is refused at once, and so is the record past the
        bound, named by its line."""
        long = self.trace[:3] + ["t=0.1 thread=9 node=spidev0.1 call=write fd=9 tx=" + "00:" * 30000 + "\n"]
        (self.dir / "long.log").write_text("".join(long + self.trace[3:]))
        self.assert_refused(["--trace", "long.log"], "long.log:4: a line of more than 65536 bytes")
        # Lines that hold no record cost nothing to keep: other nodes' calls pass.
        (self.dir / "other.log").write_text("t=0.0 thread=7 node=spidev1.0 call=usleep micros=1 result=0\n"
                                            * 200_000 + "".join(self.trace))
        result = self.plot("--period", self.PERIOD, "--trace", "other.log", "--signal", "steps.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        original = trace.RECORD_LIMIT
        self.addCleanup(setattr, trace, "RECORD_LIMIT", original)
        trace.RECORD_LIMIT = 100
        with self.assertRaisesRegex(trace.ToolError, rf"trace.log:{self.line_of(self.ADC) + 100}: more "
                                                       "than 100 conversions and DAC writes"):
            trace.read_trace(str(self.dir / "trace.log"))

    def test_times_that_run_backwards(self):
        """Within a session a time may not go back; the threads' lines may interleave."""
        first = self.line_of(self.ADC)
        times = [re.match(r"t=(\S+)", line).group(1) for line in self.trace[first - 1: first + 1]]
        text, _ = self.edited_trace(self.ADC, r"^t=\S+", "t=" + times[1])
        lines = text.splitlines(keepends=True)
        lines[first] = re.sub(r"^t=\S+", "t=" + times[0], lines[first])
        (self.dir / "bad.log").write_text("".join(lines))
        self.assert_refused(["--trace", "bad.log"], f"bad.log:{first + 1}: time {float(times[0])} runs backwards")
        # The generator's lines ahead of the sampler's in the file: a trace as boardtrace may write it.
        dac = [line for line in self.trace if "spidev0.1" in line]
        (self.dir / "mixed.log").write_text("".join(dac + [line for line in self.trace if line not in dac]))
        result = self.plot("--period", self.PERIOD, "--trace", "mixed.log", "--signal", "steps.txt")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_duplicated_dac_lines(self):
        """Each DAC write twice at its instant: not the signal file's values, and without
        the signal file a generator with no pause between some writes, not a division by 0."""
        (self.dir / "twice.log").write_text("".join(line * (2 if "volts=" in line else 1) for line in self.trace))
        self.assert_refused(["--trace", "twice.log", "--signal", "steps.txt", "--no-plan"],
                            "twice.log does not match steps.txt: run 1 wrote 1852 DAC values")
        result = self.plot("--period", self.PERIOD, "--trace", "twice.log")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_bad_numbers_in_a_plan(self):
        cases = [
            # (pattern, replacement, what the message names)
            (r"hold_ms=\S+", "hold_ms=nan", "steps.txt.plan:1: hold_ms=nan is not a whole number"),
            (r"offset=\S+", "offset=nan", "steps.txt.plan:1: offset=nan is not a finite number"),
            (r"amplitude=\S+", "amplitude=inf", "steps.txt.plan:1: amplitude=inf is not a finite number"),
            (r"values=\S+", "values=1e400", "steps.txt.plan:1: values=1e400 is not a whole number"),
            (r"frequency_hz=\S+", "frequency_hz=nan", "steps.txt.plan:2: frequency_hz=nan is not a finite number"),
            (r"frequency_hz=\S+", "frequency_hz=1e400", "steps.txt.plan:2: frequency_hz=1e400 is not a finite number"),
            # Above what values held 2 ms apart can play.
            (r"frequency_hz=\S+", "frequency_hz=300", "steps.txt.plan:2: frequency_hz=300 lies outside 0 .. 250"),
            (r"settle=\S+", "settle=-1", "steps.txt.plan:2: settle=-1 lies outside"),
            (r"measured=\S+", "measured=1e9", "steps.txt.plan:2: measured=1e9 is not a whole number"),
            (r"cycles=\S+", "cycles=0", "steps.txt.plan:2: cycles=0 lies outside"),
            (r"tone=2 ", "tone=3 ", "steps.txt.plan:3: tone 3 does not follow"),
        ]
        for old, new, message in cases:
            with self.subTest(new=new):
                (self.dir / "steps.txt.plan").write_text(re.sub(old, new, self.plan, count=1))
                self.assert_refused(["--signal", "steps.txt"], message)

    def test_a_plan_of_tones_the_sampler_cannot_see(self):
        """The plan's 25 Hz tone against a record of 100 samples of 25 ms (20 Hz is half the rate)."""
        table = numpy.loadtxt(self.dir / "measurements_2.txt", dtype=str)
        write_measurements(self.dir / "measurements_2.txt",
                           [[float(field.split(":")[1]) for field in table[:100]]])
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.zeros(100, dtype=complex))
        self.assert_refused(["--signal", "steps.txt"], "steps.txt.plan: tone 4 at 25 Hz lies at or above half "
                                                       "the sampling rate (20 Hz)")

    def test_a_stale_plan_is_refused_or_ignored(self):
        """A plan beside a file that is not its stepped sine is refused, naming --no-plan; with
        --no-plan the file is estimated as any other signal."""
        lines = (self.dir / "steps.txt").read_text().splitlines(keepends=True)
        lines[40] = "0.100000\n" if lines[40] != "0.100000\n" else "0.200000\n"
        (self.dir / "steps.txt").write_text("".join(lines))
        self.assert_refused(["--signal", "steps.txt"], "steps.txt.plan does not match steps.txt")
        self.assert_refused(["--signal", "steps.txt"], "--no-plan")
        result = self.plot("--period", self.PERIOD, "--signal", "steps.txt", "--no-plan", "--trace", "trace.log",
                           "--bode-table", "bode.txt")
        self.assertEqual(result.returncode, 2)  # the trace played the file before the change
        self.assertIn("trace.log does not match steps.txt", result.stderr)
        result = self.plot("--period", self.PERIOD, "--signal", "steps.txt", "--no-plan", "--bode-table", "bode.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("timing assumed nominal", result.stdout)
        self.assertNotIn("tone 1", result.stdout)


class StepsTest(PlotTest):
    """A stepped sine from make-signal steps, each tone fitted in its own window,
    on drifting threads as in TraceTest."""

    PERIOD, SAMPLES = 2560, 256
    SIGNAL = ["steps", "--frequency", "8,25", "--steps", "4", "--tone-cycles", "5", "--settle", "1",
              "--period", "2560", "--samples", "256", "--amplitude", "1.5"]

    def measure(self, tau_ms, settle="1", timing=None):
        signal = [settle if word == "1" and before == "--settle" else word
                  for before, word in zip([""] + self.SIGNAL, self.SIGNAL)]
        made = run_tool("make-signal", *signal, self.dir / "steps.txt")
        self.assertEqual(made.returncode, 0, made.stderr)
        values = numpy.loadtxt(self.dir / "steps.txt")
        table, trace = simulate_measurement(values, self.PERIOD, self.SAMPLES, 3, tau_ms,
                                            timing or Timing(84e-6, 15e-6, seed=4), noise_codes=0.5)
        write_measurements(self.dir / "measurements_2.txt", table)
        write_spectrum(self.dir / "mer_2_dft.txt", numpy.fft.fft(table.mean(axis=0)))
        write_trace(self.dir / "trace.log", trace)

    def test_every_tone_matches_the_circuit(self):
        for tau_ms in (5.0, 0.0):  # rc:5 and a wire
            with self.subTest(tau_ms=tau_ms):
                self.measure(tau_ms)
                for extra in ([], ["--trace", "trace.log"]):
                    result = self.plot("--period", self.PERIOD, "--signal", "steps.txt", "--bode-table", "bode.txt",
                                       *extra)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    table = bode_array(self.dir / "bode.txt")
                    self.assertEqual(table[:, 0].tolist(), [1, 2, 3, 4])
                    expected = 1 / (1 + 2j * numpy.pi * table[:, 1] * tau_ms / 1000)
                    error_db = numpy.abs(table[:, 3] - 20 * numpy.log10(numpy.abs(expected)))
                    error_deg = numpy.abs(table[:, 4] - numpy.degrees(numpy.angle(expected)))
                    if extra:
                        self.assertLess(error_db.max(), 0.1)
                        self.assertLess(error_deg.max(), 1.0)
                        self.assertEqual(result.stdout.count(", settled"), 4, result.stdout)
                        self.assertEqual(result.stdout.count("ADC steps), residual"), 4, result.stdout)
                        self.assertNotIn("cannot be trusted", result.stdout)
                    else:
                        # The nominal windows miss the drifting tones, and the tool says so.
                        self.assertGreater(error_deg.max(), 10.0)
                        self.assertIn("cannot be trusted", result.stdout)

    def test_pauses_and_a_generator_that_outlasts_the_record(self):
        """Every run's generator pausing 20 ms inside a tone: each run named, all kept, every
        tone still within bounds. A generator 40 % behind nominal: the last tone plays after
        the record, is named and drawn apart, and the others hold."""
        cases = [
            # (timing, tones within bounds, what the tool says)
            (Timing(84e-6, 15e-6, seed=7, stall=[(1, "generator", 300, 0.02), (2, "generator", 450, 0.02),
                                                  (3, "generator", 700, 0.02)]),
             [1, 2, 3, 4], ["run 1 disturbed: the generator paused", "run 3 disturbed: the generator paused"]),
            (Timing(84e-6, 15e-6, seed=8, generator_fixed=800e-6), [1, 2, 3],
             ["run 1: tone 4 not recorded whole", "run 3: tone 4 not recorded whole",
              "tone 4: not recorded whole in any run kept"]),
        ]
        for timing, good, said in cases:
            with self.subTest(said=said[0]):
                self.measure(5.0, timing=timing)
                result = self.plot("--period", self.PERIOD, "--signal", "steps.txt", "--trace", "trace.log",
                                   "--bode-table", "bode.txt")
                self.assertEqual(result.returncode, 0, result.stderr)
                for sentence in said:
                    self.assertIn(sentence, result.stdout)
                self.assertNotIn("left out", result.stdout)
                table = bode_array(self.dir / "bode.txt")
                rows = numpy.isin(table[:, 0], good)
                expected = 1 / (1 + 2j * numpy.pi * table[rows, 1] * 5.0 / 1000)
                self.assertLess(numpy.abs(table[rows, 3] - 20 * numpy.log10(numpy.abs(expected))).max(), 0.1)
                self.assertLess(numpy.abs(table[rows, 4] - numpy.degrees(numpy.angle(expected))).max(), 1.0)
                self.assertTrue(numpy.all(table[rows, 8] == 1))
                self.assertTrue(numpy.all(table[~rows, 8] == 0))

    def test_runs_at_different_paces_compare_at_one_frequency(self):
        """Each run's generator at its own pace plays each tone at its own frequency: the runs
        are compared and combined at the tone's mean frequency, not spread by the slope."""
        self.measure(5.0, timing=Timing(84e-6, 15e-6, seed=9, generator_fixed=[84e-6, 200e-6, 300e-6]))
        result = self.plot("--period", self.PERIOD, "--signal", "steps.txt", "--trace", "trace.log",
                           "--bode-table", "bode.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        agree = re.search(r"runs 1, 2, 3 agree within ([0-9.e+-]+) dB and ([0-9.e+-]+) deg", result.stdout)
        self.assertIsNotNone(agree, result.stdout)
        self.assertLess(float(agree.group(1)), 0.05)
        self.assertLess(float(agree.group(2)), 0.5)
        table = bode_array(self.dir / "bode.txt")
        expected = 1 / (1 + 2j * numpy.pi * table[:, 1] * 5.0 / 1000)
        self.assertLess(numpy.abs(table[:, 4] - numpy.degrees(numpy.angle(expected))).max(), 0.2)

    def test_a_tone_that_has_not_settled(self):
        # 40 ms against no settling at all: the first tone starts with the jump from 0 V.
        self.measure(40.0, settle="0")
        result = self.plot("--period", self.PERIOD, "--signal", "steps.txt", "--trace", "trace.log",
                           "--bode-table", "bode.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"tone 1 at [0-9.]+ Hz: .* NOT settled")
        table = bode_array(self.dir / "bode.txt")
        self.assertEqual(table[0, 8], 0)  # not trusted

    def test_a_plan_that_does_not_match_the_file(self):
        self.measure(5.0)
        plan = self.dir / "steps.txt.plan"
        text = plan.read_text()
        cases = [
            ("hold_ms=2 ", "hold_ms=3 ", "steps.txt.plan does not match the period"),
            ("settle=", "settle=1", "steps.txt.plan:"),
            ("tone=1 frequency_hz=", "tone=1 frequency_hz=1", "steps.txt.plan does not match steps.txt"),
        ]
        for old, new, message in cases:
            with self.subTest(change=new):
                plan.write_text(text.replace(old, new, 1))
                result = self.plot("--period", self.PERIOD, "--signal", "steps.txt", "--trace", "trace.log")
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith("plot-results: " + message), result.stderr)
                self.assertEqual(self.pngs(), [])


if __name__ == "__main__":
    unittest.main()
