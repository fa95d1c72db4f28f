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
value of the staircase. Exits 1 with the failures listed.
"""
import os
import subprocess
import sys
import tempfile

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


def main():
    split = sys.argv.index("--")
    head, client = sys.argv[1:split], sys.argv[split + 1:]
    numbers_at = next(i for i, word in enumerate(head) if word.isdigit())
    launcher = head[:numbers_at]
    values, value_us, samples, sample_us = (int(w) for w in head[numbers_at:numbers_at + 4])
    options = head[numbers_at + 4:]
    counts = [str(values), str(value_us), str(samples), str(sample_us)]
    staircase = [adc_code(100 * (k + 1)) for k in range(values)]
    failures = []

    for mode in (["--no-wait"], ["--speed", str(SPEED)]):
        name = " ".join(mode + options)
        with tempfile.TemporaryDirectory(prefix="sleep-pacing-") as work:
            log = os.path.join(work, "calls.log")
            command = [*launcher, "--circuit", "wire", "--log", log, *mode, *options, "--", *client, *counts]
            done = subprocess.run(command, capture_output=True, text=True, timeout=120)
            if done.returncode != 0:
                failures.append(f"{name}: exit status {done.returncode}, stderr: {done.stderr.strip()}")
                continue
            codes = [int(w) for w in done.stdout.split()]
            conversions = [e for e in parse_log(log)
                           if e.get("node") == "spidev0.0" and e.get("call") == "ioctl" and "channel" in e]
            if len(codes) != samples or len(conversions) != samples:
                failures.append(f"{name}: {len(codes)} codes printed and {len(conversions)} conversions logged, "
                                f"expected {samples}")
                continue
            if any("wait" in e for e in conversions):
                failures.append(f"{name}: a conversion gave up waiting for the writer")
            times_us = [round(float(e["t"]) * 1e6) for e in conversions]
            if mode[0] == "--no-wait":
                expected_times = [i * sample_us for i in range(samples)]
                if times_us != expected_times:
                    failures.append(f"{name}: conversions at {times_us} us, expected {expected_times}")
                expected = [staircase[min(t // value_us, values - 1)] for t in expected_times]
                if codes != expected:
                    failures.append(f"{name}: codes {codes}, expected {expected}")
            else:
                mean = (times_us[-1] - times_us[0]) / (samples - 1)
                if abs(mean - sample_us) > SPEED_TOLERANCE * sample_us:
                    failures.append(f"{name}: mean spacing {mean:.0f} us on the simulated clock, "
                                    f"expected {sample_us} us")
                if any(c not in staircase and c != 0 for c in codes):  # 0: before the first value
                    failures.append(f"{name}: codes {codes} not all from the staircase {staircase}")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
