#!/usr/bin/python3
"""measure under the Pi's cost model in virtual time: it drifts as on a Pi, the same on every run.

Usage: timing_pi_test.py [UNITTEST ARGUMENTS...] -- BOARDSIM MEASURE

The demo's measurement (period 1000 ms, 250 samples, 3 runs, a file of 1000 values) under
`boardsim --no-wait --timing pi --report`:
- the report's mean spacings are the nominal pauses lengthened by the preset's figures: a
  conversion by the call cost, its 24 bits at the 1096491 Hz a 250 MHz core clock gives for
  1.1 MHz and the mean wake-up latency, a DAC write by the call cost, its 16 bits at the
  17857142 Hz given for 20 MHz and the same latency;
- the same seed gives the same log and report, another seed another log;
- with --stall, the log marks the stalled pauses (stall=1, late by at least the stall) and
  the report counts as many;
- through a wire, the log's times (whole ns) tell which DAC write each conversion read.
"""
import bisect
import math
import os
import re
import subprocess
import sys
import shutil
import tempfile
import unittest

if "--" not in sys.argv or len(sys.argv) - sys.argv.index("--") != 3:
    sys.exit("usage: timing_pi_test.py [UNITTEST ARGUMENTS...] -- BOARDSIM MEASURE")
UNITTEST_ARGUMENTS = sys.argv[1:sys.argv.index("--")]
BOARDSIM, MEASURE = (os.path.abspath(word) for word in sys.argv[-2:])
PERIOD_MS, SAMPLES, RUNS, VALUES = 1000, 250, 3, 1000
ANSWERS = f"{PERIOD_MS}\n{SAMPLES}\n{RUNS}\nA\nsignal.txt\n"
# The preset's figures (README, "Time as on a Pi"), in us.
CALL_COST = 12.0
LATENCY_FIXED, LATENCY_RANDOM_MEAN = 60.0, 15.0
# The bits at the clocks a 250 MHz core clock gives: 250 MHz / 228 for 1.1 MHz, / 14 for 20 MHz.
ADC_WIRE = 24 / (250 / 228)
DAC_WIRE = 16 / (250 / 14)
# Five standard deviations of the mean of the exponential part over the run's pauses.
def tolerance(count):
    return 5 * LATENCY_RANDOM_MEAN / math.sqrt(count)


SPACING = re.compile(r"^boardsim: (ADC conversions|DAC writes): (\d+), spacing us mean ([0-9.]+) ", re.M)
STALLS = re.compile(r"^boardsim: modelled pauses: (\d+), .* stalls (\d+)$", re.M)


def per_thread(lines):
    """Each thread's lines in their order, without the buffers' addresses and the process's
    id (which the system gives anew on every start) and the descriptors' numbers (which
    depend on which of the two threads, started unsynchronised, opens its node first on
    the host); the threads' lines interleave as the host ran them."""
    threads = {}
    for line in lines:
        opened = " call=open " in line
        tokens = [t for t in line.split() if not t.startswith(("tx_buf=", "rx_buf=", "fd=", "pid="))
                  and not (opened and t.startswith("result="))]
        threads.setdefault(tokens[1], []).append(" ".join(tokens))
    return threads


class PiTiming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="timing-pi-")
        with open(os.path.join(cls.work, "signal.txt"), "w") as f:
            f.write("".join(f"{1.5 + 1.2 * math.sin(2 * math.pi * k / VALUES):.6f}\n" for k in range(VALUES)))
        cls.report, cls.log = cls.run_measure("--timing", "pi", "--seed", "5")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @classmethod
    def run_measure(cls, *options):
        log = os.path.join(cls.work, "calls.log")
        done = subprocess.run([BOARDSIM, "--circuit", "rc:5", "--no-wait", "--report", "--log", log, *options, "--",
                               MEASURE], input=ANSWERS, cwd=cls.work, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"{options}: measure ended with {done.returncode}: {done.stderr.strip()}")
        with open(log) as f:
            return done.stderr, f.read().splitlines()

    def test_mean_spacings_are_the_nominal_pauses_lengthened_by_the_presets_figures(self):
        spacings = {events: (int(count), float(mean)) for events, count, mean in SPACING.findall(self.report)}
        expected = {
            "ADC conversions": (SAMPLES * RUNS, PERIOD_MS * 1000 / SAMPLES + CALL_COST + ADC_WIRE),
            "DAC writes": (VALUES * RUNS, PERIOD_MS * 1000 / VALUES + CALL_COST + DAC_WIRE),
        }
        for events, (count, nominal_and_call) in expected.items():
            with self.subTest(events=events):
                want = nominal_and_call + LATENCY_FIXED + LATENCY_RANDOM_MEAN
                got_count, got = spacings.get(events, (0, float("nan")))
                self.assertEqual(got_count, count)
                self.assertLessEqual(abs(got - want), tolerance(count), f"mean spacing {got} us, expected {want:.1f}")

    def test_the_same_seed_gives_the_same_run(self):
        report, log = self.run_measure("--timing", "pi", "--seed", "5")
        self.assertEqual(per_thread(log), per_thread(self.log))
        self.assertEqual(report, self.report)

    def test_another_seed_gives_another_log(self):
        _, other = self.run_measure("--timing", "pi", "--seed", "6")
        self.assertNotEqual(per_thread(other), per_thread(self.log))

    def test_stalls_are_logged_and_counted(self):
        report, log = self.run_measure("--timing", "pi", "--seed", "5", "--stall", "5@2")
        stalled = [line for line in log if " stall=1" in line]
        counted = STALLS.search(report)
        self.assertTrue(stalled, "no stalled pause in the log")
        self.assertIsNotNone(counted, "the report counts no stalls")
        self.assertEqual(int(counted.group(2)), len(stalled))
        late = [int(re.search(r" late_ns=(\d+)", line).group(1)) for line in stalled]
        self.assertEqual([ns for ns in late if ns < 5_000_000], [], "stalled pauses less than 5 ms late")

    def test_the_logs_times_order_each_conversion_after_the_writes_it_saw(self):
        """Through a wire, a conversion reads the last DAC write at or before it on the board's
        clock: the log's times must tell that write for every conversion. Seeds are tried until
        a conversion and a later write share a microsecond, which a log with us times misorders."""
        for seed in range(1, 41):
            _, log = self.run_measure("--timing", "pi", "--seed", str(seed), "--circuit", "wire")
            writes, conversions = [], []
            for line in log:
                fields = dict(t.split("=", 1) for t in line.split() if "=" in t)
                if fields.get("req") != "SPI_IOC_MESSAGE(1)" or int(fields["result"]) < 0:
                    continue
                ns = round(float(fields["t"]) * 1e9)
                if fields["node"] == "spidev0.1" and fields.get("output") == "B":
                    writes.append((ns, float(fields["volts"])))
                elif fields["node"] == "spidev0.0" and fields.get("channel") == "1":
                    conversions.append((ns, float(fields["circuit_out"])))
            writes.sort()
            times = [ns for ns, _ in writes]
            shared = 0
            for ns, seen in conversions:
                before = bisect.bisect_right(times, ns)
                self.assertEqual(writes[before - 1][1] if before else 0.0, seen,
                                 f"seed {seed}: the conversion at {ns} ns read another write than its time tells")
                shared += before < len(times) and times[before] // 1000 == ns // 1000
            if shared:
                return
        self.fail("no seed put a conversion and a later DAC write in one microsecond")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *UNITTEST_ARGUMENTS])
