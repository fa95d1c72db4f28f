#!/usr/bin/python3
"""Whole measurements of `measure` under the simulated board, pauses skipped.

Usage: measurement_test.py [UNITTEST ARGUMENTS...] -- [EMULATOR WORDS...] BOARDSIM MEASURE

Before `--`: what unittest takes (test names such as WithExcitation or
WithExcitation.test_three_runs, -v, -k PATTERN). After it: in a cross build the emulator's
command line, which starts the launcher, then the launcher and the program.

Every case runs the program in a fresh working directory with the answers on standard input
and checks the console text line by line, the exit status and both result files. The spectrum
file is checked against NumPy's FFT of the averaged record read back from the measurement table.
The lines of a run with excitation come from two threads, whose lines may come in either order:
each thread's lines are compared in their own order, and all of them as whole lines.
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np


def split_arguments(argv):
    if "--" not in argv or len(argv) - argv.index("--") < 3:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} [UNITTEST ARGUMENTS...] -- [EMULATOR...] BOARDSIM MEASURE")
    at = argv.index("--")
    return argv[:at], argv[at + 1:]


UNITTEST_ARGUMENTS, PROGRAM_WORDS = split_arguments(sys.argv[1:])
PREFIX = PROGRAM_WORDS[:-2]
BOARDSIM, MEASURE = (os.path.abspath(word) for word in PROGRAM_WORDS[-2:])

PROMPT_LINE = ("Zadejte periodu signalu (v ms): Zadejte pocet vzorku (100-256): "
               "Zadejte pocet mereni (1-10): Chcete vstup generovat? (A/N): ")
FILE_PROMPT = "Zadejte cely nazev souboru (ve formatu ____.txt) s generovanym signalem: "
START_LINE = "start programu:\n"
OK_LINE = "Vsechno probehlo v poradku :) \n"
FAILED_LINE = "Mereni skoncilo s chybami.\n"
FAILED_CONVERSIONS = "Prevod ADC se nezdaril u {} z {} vzorku, zapsano jako 0 V.\n"
ADC_STEP = 3.3 / 4096
# The transform's report: its times vary, so these lines are matched whole by pattern.
DFT_LINES = ["dft\n", re.compile(r"cas vypoctu: \d+ milisekund\n"), re.compile(r"to je: \d+ sekund\n")]


def level(index):
    """The voltage of block `index` of the test signal: steps of 0.3 V, 0 to 2.7 V."""
    return 0.3 * (index % 10)


# 1000 values, one per millisecond with a period of 1000 ms. Value j belongs to block
# (j + 5) // 10, so the sample taken every 10 ms falls in the middle of a block whichever of
# two neighbouring values it meets.
SIGNAL = "".join(f"{level((j + 5) // 10):.4f}\n" for j in range(1000))

SAMPLER_LINE = "sample interval: 10\n"
GENERATOR_LINES = ["generate interval: 1\n", "generate end\n"]


class Measurement(unittest.TestCase):
    """Each case in a fresh working directory, removed afterwards."""

    def setUp(self):
        self._work = tempfile.TemporaryDirectory(prefix="measure-e2e-")
        self.work = self._work.name

    def tearDown(self):
        self._work.cleanup()

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def measure(self, answers, options=(), limits=None, launcher=(), timeout=120):
        """Runs one measurement in the working directory; returns the finished process.
        `launcher` words come before everything else (a command that starts the rest)."""
        command = [*launcher, *PREFIX, BOARDSIM, "--no-wait", *options, "--", MEASURE]
        return subprocess.run(command, input=answers, cwd=self.work, capture_output=True, text=True,
                              timeout=timeout, preexec_fn=limits)

    # Console text.

    def assertLines(self, text, expected, what="console"):
        """`text` is exactly the lines `expected`, each a string or a pattern for a whole line."""
        lines = text.splitlines(keepends=True)
        self.assertEqual(len(lines), len(expected), f"{what}: {text!r}")
        for k, (line, want) in enumerate(zip(lines, expected), start=1):
            if isinstance(want, str):
                self.assertEqual(line, want, f"{what}, line {k}")
            else:
                self.assertIsNotNone(want.fullmatch(line), f"{what}, line {k}: {line!r}")

    def assertTwoThreads(self, text, sampler, generator, what):
        """`text` holds whole lines only: the sampler's in their order and the generator's in
        theirs, in any interleaving of the two."""
        lines = text.splitlines(keepends=True)
        self.assertEqual(sorted(lines), sorted(sampler + generator), f"{what}: {text!r}")
        generator_set = set(generator)
        self.assertEqual([line for line in lines if line not in generator_set], sampler, f"{what}: sampler's order")
        self.assertEqual([line for line in lines if line in generator_set], generator, f"{what}: generator's order")

    def run_blocks(self, out, head, runs):
        """The text of each run after `head`, split at the run lines, which must be numbered
        1 .. runs; the last block ends where the transform's lines start."""
        self.assertTrue(out.startswith(head), f"stdout {out!r}")
        parts = re.split(r"^Mereni (\d+)\n", out[len(head):], flags=re.M)
        self.assertEqual(parts[0], "", f"before the first run: {parts[0]!r}")
        self.assertEqual(parts[1::2], [str(r) for r in range(1, runs + 1)], "run lines")
        blocks = parts[2::2]
        last = blocks[-1]
        at = last.find("dft\n")
        self.assertGreaterEqual(at, 0, f"no dft line in {last!r}")
        return blocks[:-1] + [last[:at]], last[at:]

    # Result files.

    def table(self):
        """The measurement table as a list of rows of voltages, checking its labels."""
        with open(self.path("measurements_2.txt")) as f:
            text = f.read()
        self.assertTrue(text.endswith(" \n"), "table ends with a blank and a line feed")
        rows = []
        for k, line in enumerate(text.split("\n")[:-1], start=1):
            fields = line.split(" ")
            self.assertEqual(fields[-1], "", f"line {k} ends with a blank")
            row = []
            for r, field in enumerate(fields[:-1], start=1):
                label, _, volts = field.partition(":")
                self.assertEqual(label, f"{k}.{r}", f"label on line {k}")
                self.assertRegex(volts, r"^-?\d+\.\d{6}$", f"six decimals in {field}")
                row.append(float(volts))
            rows.append(row)
        return rows

    def spectrum_text(self):
        with open(self.path("mer_2_dft.txt")) as f:
            return f.read()

    def assertSpectrumOf(self, averaged):
        lines = self.spectrum_text().split("\n")
        self.assertEqual(lines[-1], "", "spectrum ends with a line feed")
        bins = []
        for line in lines[:-1]:
            m = re.fullmatch(r"Re (\S+) Im (\S+)", line)
            self.assertIsNotNone(m, f"spectrum line {line!r}")
            bins.append(complex(float(m.group(1)), float(m.group(2))))
        self.assertEqual(len(bins), len(averaged), "one bin per sample")
        reference = np.fft.fft(np.array(averaged))
        # The table holds six decimals and the spectrum six significant digits.
        tolerance = 5e-7 * len(averaged) + 1e-5 * np.abs(reference) + 1e-4
        self.assertTrue(np.all(np.abs(np.array(bins) - reference) <= tolerance), "spectrum is the FFT of the average")


class WithoutExcitation(Measurement):
    def test_two_runs_of_a_wire_without_signal_read_zero(self):
        done = self.measure("1000\n100\n2\nN\n", ["--circuit", "wire"])
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, "")
        self.assertLines(done.stdout, [START_LINE, PROMPT_LINE + "Mereni 1\n", SAMPLER_LINE, "Mereni 2\n",
                                       SAMPLER_LINE, *DFT_LINES, OK_LINE])
        rows = self.table()
        self.assertEqual(rows, [[0.0, 0.0]] * 100, "100 lines of two zero samples")
        self.assertEqual(self.spectrum_text(), "Re 0 Im 0\n" * 100, "all-zero spectrum")

    def check_runs_of_a_fixed_voltage(self, runs):
        done = self.measure(f"-7 256 {runs} n\n", ["--circuit", "open", "--open-volts", "1.65"])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        run_lines = [f"Mereni {r}\n" if k == 0 else "sample interval: 0\n" for r in range(1, runs + 1) for k in (0, 1)]
        run_lines[0] = PROMPT_LINE + run_lines[0]
        self.assertLines(done.stdout, [START_LINE, *run_lines, *DFT_LINES, OK_LINE])
        rows = self.table()
        self.assertEqual(rows, [[1.65] * runs] * 256, "256 lines of 1.65 V per run")
        self.assertSpectrumOf([1.65] * 256)

    def test_one_run(self):
        self.check_runs_of_a_fixed_voltage(1)

    def test_ten_runs(self):
        self.check_runs_of_a_fixed_voltage(10)


class WithExcitation(Measurement):
    def test_three_runs(self):
        self.write("sig.txt", SIGNAL)
        done = self.measure("1000 100 3 A sig.txt\n", ["--circuit", "wire"])
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, "")
        blocks, tail = self.run_blocks(done.stdout, START_LINE + PROMPT_LINE + FILE_PROMPT, 3)
        for r, block in enumerate(blocks, start=1):
            self.assertTwoThreads(block, [SAMPLER_LINE], GENERATOR_LINES, f"run {r}")
        self.assertLines(tail, [*DFT_LINES, OK_LINE])
        rows = self.table()
        self.assertEqual(len(rows), 100)
        for i, row in enumerate(rows):
            self.assertEqual(len(row), 3, f"three runs on line {i + 1}")
            for v in row:
                self.assertLessEqual(abs(v - level(i)), ADC_STEP + 0.001, f"sample {i + 1}: {v} for {level(i)} V")
        self.assertSpectrumOf([sum(row) / len(row) for row in rows])

    def test_signal_longer_than_the_sampling(self):
        self.write("sig.txt", SIGNAL * 2)
        done = self.measure("1000 100 2 A sig.txt\n", ["--circuit", "wire", "--report"])
        self.assertEqual(done.returncode, 0)
        self.assertIn("boardsim: DAC writes: 4000,", done.stderr, "every value of both runs played")
        # Each run waits for its generator: both of its lines lie within the run.
        blocks, _ = self.run_blocks(done.stdout, START_LINE + PROMPT_LINE + FILE_PROMPT, 2)
        for r, block in enumerate(blocks, start=1):
            self.assertTwoThreads(block, [SAMPLER_LINE], GENERATOR_LINES, f"run {r}")
        rows = self.table()
        self.assertEqual(len(rows), 100)
        self.assertTrue(all(len(row) == 2 for row in rows), "100 samples per run")

    def test_every_node_is_closed_again(self):
        self.write("sig.txt", SIGNAL)
        done = self.measure("1000 100 2 A sig.txt\n", ["--circuit", "wire", "--report"])
        self.assertEqual(done.returncode, 0)
        self.assertIn("boardsim: open descriptors: 0\n", done.stderr)


class Failures(Measurement):
    def test_measurement_table_cannot_be_opened(self):
        self.write("sig.txt", SIGNAL)
        reference = self.measure("1000 100 3 A sig.txt\n", ["--circuit", "wire"])
        self.assertEqual(reference.returncode, 0)
        excited_spectrum = self.spectrum_text()
        os.remove(self.path("measurements_2.txt"))
        os.mkdir(self.path("measurements_2.txt"))
        done = self.measure("1000 100 3 A sig.txt\n", ["--circuit", "wire"])
        self.assertEqual(done.returncode, 1)
        self.assertLines(done.stderr, ["Nelze otevrit soubor measurements_2.txt pro zapis.\n", FAILED_LINE])
        self.assertNotIn(OK_LINE, done.stdout)
        self.assertEqual(self.spectrum_text(), excited_spectrum, "the spectrum of the true average, not of zeros")

    def test_bad_value_in_the_signal_file(self):
        self.write("sig.txt", "1.0\n0.5\nkonec\n")
        done = self.measure("1000 100 2 A sig.txt\n", ["--circuit", "wire"])
        self.assertEqual(done.returncode, 1)
        message = "Soubor sig.txt: neplatna hodnota na pozici 3, prehravani ukonceno.\n"
        self.assertLines(done.stderr, [message, message, FAILED_LINE])
        blocks, tail = self.run_blocks(done.stdout, START_LINE + PROMPT_LINE + FILE_PROMPT, 2)
        for r, block in enumerate(blocks, start=1):
            self.assertTwoThreads(block, [SAMPLER_LINE], GENERATOR_LINES, f"run {r}")
        self.assertLines(tail, DFT_LINES)
        self.assertEqual(len(self.table()), 100, "table written")

    def test_value_out_of_the_dac_range(self):
        self.write("sig.txt", "1.0\n3.3\n1.0\n")
        done = self.measure("1000 100 1 A sig.txt\n", ["--circuit", "wire"])
        self.assertEqual(done.returncode, 1)
        self.assertLines(done.stderr, ["Chyba generatoru: set_dac_voltage voltage out of range\n", FAILED_LINE])
        blocks, tail = self.run_blocks(done.stdout, START_LINE + PROMPT_LINE + FILE_PROMPT, 1)
        self.assertTwoThreads(blocks[0], [SAMPLER_LINE], ["generate interval: 1\n"], "run 1")
        self.assertLines(tail, DFT_LINES)

    def test_conversions_fail_from_the_middle_of_the_second_run(self):
        samples, limit = 100, 151  # the limit-th conversion of the program and every later one fail
        done = self.measure(f"1000 {samples} 2 N\n", ["--circuit", "open", "--open-volts", "1.65",
                                                      "--fail", f"adc-transfer@{limit}"])
        self.assertEqual(done.returncode, 1)
        self.assertLines(done.stderr, [FAILED_CONVERSIONS.format(2 * samples - limit + 1, samples), FAILED_LINE])
        self.assertLines(done.stdout, [START_LINE, PROMPT_LINE + "Mereni 1\n", SAMPLER_LINE, "Mereni 2\n",
                                       SAMPLER_LINE, *DFT_LINES])
        rows = self.table()
        expected_rows = [[1.65, 1.65 if samples + i + 1 < limit else 0.0] for i in range(samples)]
        self.assertEqual(rows, expected_rows, "the failed conversions recorded as 0 V, the others as read")
        self.assertSpectrumOf([sum(row) / 2 for row in expected_rows])

    def test_no_board(self):
        # An earlier measurement's files in the folder are replaced, not left to pass for
        # this one's: what the folder holds is always the last run's, and the status says
        # whether it failed.
        for name in ("measurements_2.txt", "mer_2_dft.txt"):
            with open(self.path(name), "w") as f:
                f.write("an earlier result\n")
        done = self.measure("100 100 2 N\n", ["--fail", "adc-open", "--fail", "dac-open"])
        self.assertEqual(done.returncode, 1)
        self.assertLines(done.stderr, ["Nelze otevrit ADC /dev/spidev0.0: No such file or directory\n",
                                       FAILED_CONVERSIONS.format(100, 100)] * 2
                         + [FAILED_LINE])
        self.assertTrue(all(row == [0.0, 0.0] for row in self.table()), "zeros recorded")
        self.assertSpectrumOf([0.0] * 100)

    def test_end_of_input(self):
        done = self.measure("1000 100 ", ["--log", "calls.log"])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "Neocekavany konec vstupu.\n")
        self.assertEqual(done.stdout, START_LINE + PROMPT_LINE[:PROMPT_LINE.index("Chcete")])
        log = self.path("calls.log")
        calls = [line for line in open(log) if " node=" in line] if os.path.exists(log) else []
        self.assertEqual(calls, [], "no device call")
        self.assertIn(sorted(os.listdir(self.work)), ([], ["calls.log"]))

    def test_an_exception_reaches_main(self):
        with open(MEASURE, "rb") as program:
            image = program.read()
        if PREFIX or any(name in image for name in (b"__asan_init", b"__tsan_init", b"__msan_init")):
            self.skipTest("sanitizers, like emulators, reserve more address space")

        # A thread's stack is as large as the stack limit; with 1 GiB of stack and 512 MiB of
        # address space the generator thread cannot be created.
        def small_address_space():
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.RLIM_INFINITY))
            resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))

        self.write("sig.txt", SIGNAL)
        done = self.measure("1000 100 2 A sig.txt\n", ["--circuit", "wire"], limits=small_address_space)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^Chyba: .+\n$")
        self.assertTrue(done.stdout.endswith("Mereni 1\n"), f"stdout {done.stdout!r}")
        self.assertEqual(os.listdir(self.work), ["sig.txt"], "no result file")


def as_root_in_own_mounts(test):
    """Skips `test` unless it can mount file systems in a mount namespace of its own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        test.skipTest("needs root and unshare for a private mount")


class ResultFiles(Measurement):
    """A result file that opens but cannot be written is reported, after its close."""

    def check_write_failure(self, done, names):
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertLines(done.stderr, [f"Zapis do souboru {name} se nezdaril.\n" for name in names] + [FAILED_LINE])
        self.assertNotIn(OK_LINE, done.stdout)
        self.assertRegex(done.stdout, r"to je: \d+ sekund\n\Z", "the transform is still reported")

    def test_a_link_to_dev_full(self):
        for name in ("measurements_2.txt", "mer_2_dft.txt"):
            with self.subTest(name):
                for old in ("measurements_2.txt", "mer_2_dft.txt"):
                    if os.path.lexists(self.path(old)):
                        os.remove(self.path(old))
                os.symlink("/dev/full", self.path(name))
                done = self.measure("1000 100 2 N\n", ["--circuit", "open", "--open-volts", "1.65"])
                self.check_write_failure(done, [name])
                if name == "mer_2_dft.txt":
                    self.assertEqual(self.table(), [[1.65, 1.65]] * 100, "the table is written whole")
                else:
                    self.assertSpectrumOf([1.65] * 100)  # the average is still taken

    def test_a_full_file_system(self):
        as_root_in_own_mounts(self)
        # An 8 kB tmpfs holds a part of the table only, and nothing of the spectrum; the results
        # are copied out before the private mount goes away with its namespace.
        script = ('mount -t tmpfs -o size=8k tmpfs "$0" && cd "$0" && "$@"; status=$?; '
                  'cp measurements_2.txt mer_2_dft.txt "$0.out/" 2>/dev/null; exit $status')
        full = self.path("full")
        os.mkdir(full)
        os.mkdir(full + ".out")
        done = self.measure("1000 256 10 N\n", ["--circuit", "open", "--open-volts", "1.65"],
                            launcher=["unshare", "--mount", "sh", "-c", script, full])
        self.check_write_failure(done, ["measurements_2.txt", "mer_2_dft.txt"])
        with open(os.path.join(full + ".out", "measurements_2.txt")) as f:
            self.assertLess(f.read().count("\n"), 256, "a part of the table only")


class SignalFile(Measurement):
    """The signal file is read again in every run: only a regular file will do, and a change
    after run 1 is reported."""

    def test_a_fifo_is_refused_without_waiting_for_a_writer(self):
        self.write("sig.txt", "1.0\n")
        os.mkfifo(self.path("sig.fifo"))
        done = self.measure("1000 100 1 A sig.fifo sig.txt\n", ["--circuit", "wire"], timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "Soubor sig.fifo neni obycejny soubor\n")
        self.assertTrue(done.stdout.startswith(START_LINE + PROMPT_LINE + FILE_PROMPT + FILE_PROMPT + "Mereni 1\n"))

    def test_standard_input_as_a_pipe_is_refused(self):
        self.write("sig.txt", "1.0\n")
        done = self.measure("1000 100 2 A /dev/stdin sig.txt\n", ["--circuit", "wire", "--report"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stderr.startswith("Soubor /dev/stdin neni obycejny soubor\nboardsim: "), done.stderr)
        self.assertIn("boardsim: DAC writes: 2\n", done.stderr, "sig.txt played in both runs")

    def test_a_file_shortened_after_the_first_run(self):
        # Run 1 plays 10 values in 10 ms and samples for a second; when its generator has ended,
        # the file is cut to 3 values, so run 2 plays fewer.
        self.write("sig.txt", "1.0\n" * 10)
        command = [*PREFIX, BOARDSIM, "--circuit", "wire", "--", MEASURE]
        with subprocess.Popen(command, cwd=self.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) as process:
            process.stdin.write("1000 100 2 A sig.txt\n")
            process.stdin.close()
            out = []
            for line in process.stdout:
                out.append(line)
                if line == "generate end\n" and out.count(line) == 1:
                    self.write("sig.txt", "1.0\n2.0\n3.0\n")
            err = process.stderr.read()
            status = process.wait(timeout=60)
        self.assertEqual(status, 1, err)
        self.assertLines(err, ["Soubor sig.txt: v mereni 2 prehrano 3 hodnot, v mereni 1 10.\n", FAILED_LINE])
        self.assertEqual(out.count("generate end\n"), 2)


class Descriptors(Measurement):
    """Started with a standard descriptor closed, the program does not hand it to a node. The
    board here is /dev of a private mount: the nodes are plain files, which take the open and
    refuse the SPI requests as the kernel refuses them on a file that is not a node."""

    def run_with_node_files(self, nodes, close_stderr):
        as_root_in_own_mounts(self)
        if PREFIX:
            self.skipTest("the emulator opens files of its own before the program's first")
        script = ('mount -t tmpfs -o size=64k tmpfs /dev && mknod -m 666 /dev/null c 1 3 && '
                  'for node in $NODES; do : > "/dev/$node"; done && '
                  + ('"$@" 2>&-' if close_stderr else '"$@"') +
                  '; status=$?; for node in $NODES; do cp "/dev/$node" "$0/$node.after"; done; exit $status')
        env = dict(os.environ, NODES=" ".join(nodes))
        return subprocess.run(["unshare", "--mount", "sh", "-c", script, self.work, MEASURE], input="0 100 1 N\n",
                              cwd=self.work, capture_output=True, text=True, timeout=60, env=env)

    def test_closed_standard_error_does_not_go_to_the_adc_node(self):
        done = self.run_with_node_files(["spidev0.0", "spidev0.1"], close_stderr=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertLines(done.stdout, [START_LINE, PROMPT_LINE + "Mereni 1\n", "sample interval: 0\n", *DFT_LINES])
        with open(self.path("spidev0.0.after")) as f:
            self.assertEqual(f.read(), "", "nothing written to the ADC node")
        self.assertEqual(len(self.table()), 100)

    def test_the_reason_a_node_does_not_open(self):
        cases = [([], "No such file or directory"), (["spidev0.0"], "Inappropriate ioctl for device")]
        for nodes, reason in cases:
            with self.subTest(nodes=nodes):
                done = self.run_with_node_files(nodes, close_stderr=False)
                self.assertEqual(done.returncode, 1)
                self.assertLines(done.stderr, [f"Nelze otevrit ADC /dev/spidev0.0: {reason}\n",
                                               FAILED_CONVERSIONS.format(100, 100), FAILED_LINE])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *UNITTEST_ARGUMENTS])
