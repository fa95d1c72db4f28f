#!/usr/bin/python3
"""A client that paces with another sleep than usleep runs in virtual and in scaled time.

Usage: sleep_pacing_test.py [LAUNCHER PREFIX...] BOARDSIM VALUES VALUE_US SAMPLES SAMPLE_US
                            [OPTION...] -- CLIENT [ARGS...]

CLIENT (sleep_pacer or spidev_sleep_pacer.py) runs under `BOARDSIM --circuit wire`, once
with --no-wait and once with --speed 10, each with the OPTIONs; it gets VALUES VALUE_US
SAMPLES SAMPLE_US appended. It writes a DAC staircase (code 100 * (k + 1) for value k,
one value every VALUE_US) from a thread while its main thread converts every SAMPLE_US.

--no-wait: no conversion gives up waiting for the writer (wait=timeout), conversion i is
logged at exactly i * SAMPLE_US of virtual time and reads the value set at or before that
time. --speed 10: the conversions' spacings on the simulated clock are SAMPLE_US on
average (they would be ten times longer if the sleeps were not scaled) and each reads a
value of the staircase. Two named cases (VirtualTime, ScaledTime) of one unittest group.
"""
import os
import subprocess
import sys
import tempfile
import unittest

DAC_STEP = 2.048 / 4096
ADC_STEP = 3.3 / 4096
SPEED = 10
# The scaled clock multiplies the host's own delays by the speed, and a busy host
# delays some pauses; the mean spacing over the run must still be within this
# fraction of the nominal one (unscaled sleeps would make it ten times as long).
SPEED_TOLERANCE = 0.5


def adc_code(dac_code):
    return int(dac_code * DAC_STEP / ADC_STEP + 1e-9)


def parse_log(path):
    lines = []
    with open(path) as f:
        for line in f:
            fields = dict(token.split("=", 1) for token in line.split())
            lines.append(fields)
    return lines


def split_arguments(argv):
    split = argv.index("--")
    head, client = argv[:split], argv[split + 1:]
    numbers_at = next(i for i, word in enumerate(head) if word.isdigit())
    numbers = [int(w) for w in head[numbers_at:numbers_at + 4]]
    return head[:numbers_at], numbers, head[numbers_at + 4:], client


LAUNCHER, (VALUES, VALUE_US, SAMPLES, SAMPLE_US), OPTIONS, CLIENT = split_arguments(sys.argv[1:])
STAIRCASE = [adc_code(100 * (k + 1)) for k in range(VALUES)]


class SleepPacing(unittest.TestCase):
    def run_client(self, mode):
        """The client under the simulator in `mode`: its codes, and the conversions the log has."""
        counts = [str(VALUES), str(VALUE_US), str(SAMPLES), str(SAMPLE_US)]
        with tempfile.TemporaryDirectory(prefix="sleep-pacing-") as work:
            log = os.path.join(work, "calls.log")
            command = [*LAUNCHER, "--circuit", "wire", "--log", log, *mode, *OPTIONS, "--", *CLIENT, *counts]
            done = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.strip())
            codes = [int(w) for w in done.stdout.split()]
            conversions = [e for e in parse_log(log)
                           if e.get("node") == "spidev0.0" and e.get("call") == "ioctl" and "channel" in e]
        self.assertEqual(len(codes), SAMPLES, "codes printed")
        self.assertEqual(len(conversions), SAMPLES, "conversions logged")
        self.assertFalse(any("wait" in e for e in conversions), "a conversion gave up waiting for the writer")
        return codes, [round(float(e["t"]) * 1e6) for e in conversions]

    def test_virtual_time(self):
        codes, times_us = self.run_client(["--no-wait"])
        expected_times = [i * SAMPLE_US for i in range(SAMPLES)]
        self.assertEqual(times_us, expected_times, "the conversions' times, us")
        self.assertEqual(codes, [STAIRCASE[min(t // VALUE_US, VALUES - 1)] for t in expected_times])

    def test_scaled_time(self):
        codes, times_us = self.run_client(["--speed", str(SPEED)])
        mean = (times_us[-1] - times_us[0]) / (SAMPLES - 1)
        self.assertLessEqual(abs(mean - SAMPLE_US), SPEED_TOLERANCE * SAMPLE_US,
                             f"mean spacing {mean:.0f} us on the simulated clock, expected {SAMPLE_US} us")
        # 0: before the first value.
        self.assertEqual([c for c in codes if c not in STAIRCASE and c != 0], [], f"codes off the staircase {STAIRCASE}")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
