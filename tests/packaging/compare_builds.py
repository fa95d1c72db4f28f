#!/usr/bin/python3
"""Runs the same measurements with the native and with a cross build, each under
its own simulated board (a played signal, and failing transfers, refused settings
and missing nodes), and fails when the two talk to the board differently.

Evidence is the simulator's call log: per device node, the same calls in the same
order, with the same request names and codes, the same transfer record fields
(length, clock, delays, word size, chip select, the reserved bytes), the same
frames sent and received, the same meaning and results, at the same virtual times.
Buffer addresses differ between the builds; from a 32-bit build (armhf) they must
be zero-extended 32-bit pointers. The measurement table must be the same text, the
spectrum the same numbers to the printed precision, the exit status and the
messages the same.

usage: compare_builds.py [--skip-without-native] --native LAUNCHER PROGRAM
                         --cross LAUNCHER PROGRAM --emulator "qemu-arm -L /usr/arm-linux-gnueabihf"
                         [--pointer-bits 32|64]
Exit status 0 when the builds agree, 1 when they differ or the native build is
missing (77 then with --skip-without-native), 2 on bad usage.
"""

import argparse
import collections
import os
import shlex
import subprocess
import sys
import tempfile

# ADC replies that the simulator hands out in turn: both ends of the range, a code
# whose upper reply bits are set, and some in between.
CODES = [0, 4095, 2755, 1, 2048, 4094, 255, 256, 3071]
SAMPLES = 100
# Signal values for the DAC, both ends of the range at gain 2 among them.
SIGNAL = [0.0, 3.2999, 1.65, 2.048, 0.0008, 2.5, 1.0, 3.0, 0.5, 1.234567]
# Period 1000 ms: a sample every 10 ms, a DAC value every 1 ms.
ANSWERS = "1000\n%d\n1\nA\nsignal.txt\n" % SAMPLES

# The measurements, each run once per build: (name, simulator options, whether it
# must end with status 0 and at least all its transfers). The failure paths matter
# too: the error results in the log, and the program's exit status, must agree.
SCENARIOS = [
    ("played signal", [], True),
    ("failing transfers", ["--fail", "adc-transfer@40", "--fail", "dac-transfer@4"], False),
    ("refused settings", ["--fail", "adc-speed", "--fail", "dac-mode"], False),
    ("missing nodes", ["--fail", "adc-open", "--fail", "dac-open"], False),
]

# qemu-arm puts a 32-bit guest's stack and mappings below 1 GiB; on the Pi the stack
# lies near 3 GiB. A 1.5 GiB stack puts the buffers of both threads above 2 GiB, so
# that a sign-extended pointer would show in the record (32-bit builds only).
STACK_AT_THE_TOP = " -s 0x60000000"
# Fields that may differ between two runs of the same build: threads are numbered
# in the order of their first call, which the scheduler decides, and descriptor
# numbers depend on what else the process (or qemu) holds open. Times are those of
# the threads' virtual clocks (--no-wait), the same in every run.
VOLATILE = {"pid", "thread", "fd"}
ADDRESSES = ("tx_buf", "rx_buf")
# Record fields that must be present in every line of a successful transfer.
RECORD = ("tx_buf", "rx_buf", "len", "speed_hz", "delay_usecs", "bits_per_word", "cs_change",
          "tx_nbits", "rx_nbits", "word_delay_usecs", "pad", "tx")


class Entry:
    """One log line: its key=value tokens in order (a key may come twice: an ioctl
    line has the request's code and, for a conversion, the ADC code), and the first
    value of each key."""

    def __init__(self, line):
        self.tokens = [tuple(token.split("=", 1)) for token in line.split() if "=" in token]
        self.first = {}
        for key, value in self.tokens:
            self.first.setdefault(key, value)

    def get(self, key, default=None):
        return self.first.get(key, default)


def parse_log(path):
    with open(path) as log:
        return [e for e in (Entry(line) for line in log) if e.tokens]


def run(launcher, program, emulator, options, directory):
    """Runs one measurement in `directory`; returns its exit status and log."""
    os.makedirs(directory)
    with open(os.path.join(directory, "codes.txt"), "w") as f:
        f.write(" ".join(str(c) for c in CODES) + "\n")
    with open(os.path.join(directory, "signal.txt"), "w") as f:
        f.write("".join("%.6f\n" % v for v in SIGNAL))
    log = os.path.join(directory, "sim.log")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "BOARDSIM_LIBRARY")}
    env["BOARDSIM_EMULATOR"] = emulator
    # The programs run in the scratch directory: name them absolutely.
    launcher, program = os.path.abspath(launcher), os.path.abspath(program)
    command = (shlex.split(emulator) + [launcher, "--no-wait", "--circuit", "codes:codes.txt",
                                        "--log", log] + options + ["--", program])
    done = subprocess.run(command, input=ANSWERS, capture_output=True, text=True, cwd=directory,
                          env=env, timeout=300)
    return done, parse_log(log)


def by_node(entries):
    nodes = {}
    for e in entries:
        nodes.setdefault(e.get("node", "?"), []).append(e)
    return nodes


class Comparison:
    def __init__(self, pointer_bits):
        self.failures = []
        self.pointer_bits = pointer_bits
        self.highest_cross_address = 0
        self.scenario = ""

    def fail(self, text):
        if len(self.failures) < 20:
            print("FAIL: %s: %s" % (self.scenario, text), file=sys.stderr)
        self.failures.append(text)

    def address(self, where, key, native, cross):
        try:
            n, a = int(native, 16), int(cross, 16)
        except ValueError:
            self.fail("%s: %s not a hex number (native %s, cross %s)" % (where, key, native, cross))
            return
        if a >= 1 << self.pointer_bits:
            self.fail("%s: cross %s=%s is not a zero-extended %d-bit pointer"
                      % (where, key, cross, self.pointer_bits))
        self.highest_cross_address = max(self.highest_cross_address, a)
        if (n == 0) != (a == 0):
            self.fail("%s: %s is 0 in one build only (native %s, cross %s)" % (where, key, native, cross))

    def entries(self, node, native, cross):
        if len(native) != len(cross):
            self.fail("%s: %d calls natively, %d in the cross build" % (node, len(native), len(cross)))
        for i, (n, a) in enumerate(zip(native, cross)):
            where = "%s call %d (%s %s)" % (node, i + 1, n.get("call"), n.get("req", ""))
            n_keys, a_keys = [k for k, _ in n.tokens], [k for k, _ in a.tokens]
            if n_keys != a_keys:
                self.fail("%s: keys differ: native %s, cross %s" % (where, n_keys, a_keys))
                continue
            # A failed transfer (an injected fault) may be logged with fewer fields.
            if (n.get("call") == "ioctl" and n.get("req", "").startswith("SPI_IOC_MESSAGE")
                    and n.get("result") != "-1"):
                missing = [k for k in RECORD if k not in n.first]
                if missing:
                    self.fail("%s: transfer line lacks %s" % (where, missing))
            for (key, nv), (_, av) in zip(n.tokens, a.tokens):
                if key in VOLATILE or (key == "result" and n.get("call") == "open"):
                    continue
                if key in ADDRESSES:
                    self.address(where, key, nv, av)
                elif nv != av:
                    self.fail("%s: %s=%s natively, %s=%s in the cross build" % (where, key, nv, key, av))


def spectrum(path):
    bins = []
    with open(path) as f:
        for line in f:
            words = line.split()
            bins.append((float(words[1]), float(words[3])))
    return bins


def main():
    parser = argparse.ArgumentParser(prog="compare_builds.py")
    parser.add_argument("--native", nargs=2, required=True, metavar=("LAUNCHER", "PROGRAM"))
    parser.add_argument("--cross", nargs=2, required=True, metavar=("LAUNCHER", "PROGRAM"))
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--pointer-bits", type=int, choices=(32, 64), default=32,
                        help="the cross build's pointer size (default 32)")
    parser.add_argument("--skip-without-native", action="store_true",
                        help="exit with status 77 (skipped) when the native build is missing")
    args = parser.parse_args()
    missing = [p for p in args.native if not os.access(p, os.X_OK)]
    if missing:
        print("compare_builds.py: no native build: %s" % ", ".join(missing), file=sys.stderr)
        return 77 if args.skip_without_native else 1

    check = Comparison(args.pointer_bits)
    cross_emulator = args.emulator + (STACK_AT_THE_TOP if args.pointer_bits == 32 else "")
    lines = 0
    with tempfile.TemporaryDirectory(prefix="measure-builds-") as top:
        for number, (name, options, complete) in enumerate(SCENARIOS):
            check.scenario = name
            where = os.path.join(top, str(number))
            native_run, native = run(*args.native, "", options, os.path.join(where, "native"))
            cross_run, cross = run(*args.cross, cross_emulator, options,
                                   os.path.join(where, "cross"))
            lines += len(native)
            if native_run.returncode != cross_run.returncode:
                check.fail("exit status %d natively, %d in the cross build"
                           % (native_run.returncode, cross_run.returncode))
            # The sampler's and the generator's messages are written in pieces without
            # a lock, so their order on standard error varies from run to run; the
            # characters written do not.
            if collections.Counter(native_run.stderr) != collections.Counter(cross_run.stderr):
                check.fail("standard error differs: native %r, cross %r"
                           % (native_run.stderr, cross_run.stderr))
            compare_logs(check, native, cross)
            compare_files(check, os.path.join(where, "native"), os.path.join(where, "cross"))
            if complete:
                if native_run.returncode != 0:
                    check.fail("measure ended with status %d: %s"
                               % (native_run.returncode, native_run.stderr))
                # Something to compare: every conversion and every value of the signal file.
                for node, least in (("spidev0.0", SAMPLES), ("spidev0.1", len(SIGNAL))):
                    count = len([e for e in native if e.get("node") == node
                                 and e.get("req") == "SPI_IOC_MESSAGE(1)"])
                    if count < least:
                        check.fail("%s: only %d transfers, %d expected" % (node, count, least))
                requests = sorted({(e.get("req"), e.get("req_code")) for e in native if e.get("call") == "ioctl"})
                print("requests seen:", ", ".join("%s %s" % r for r in requests))

    # A sign-extended pointer differs from a zero-extended one only above 2 GiB.
    if args.pointer_bits == 32 and check.highest_cross_address < 1 << 31:
        check.scenario = "all"
        check.fail("no cross buffer above 2 GiB (highest 0x%x): the test would miss a sign extension"
                   % check.highest_cross_address)
    if check.failures:
        print("compare_builds.py: %d differences in %d log lines of %d measurements"
              % (len(check.failures), lines, len(SCENARIOS)), file=sys.stderr)
        return 1
    print("compare_builds.py: %d log lines of %d measurements, the same in both builds"
          % (lines, len(SCENARIOS)))
    return 0


def compare_logs(check, native, cross):
    native_nodes, cross_nodes = by_node(native), by_node(cross)
    if set(native_nodes) != set(cross_nodes):
        check.fail("nodes differ: native %s, cross %s" % (sorted(native_nodes), sorted(cross_nodes)))
    for node in sorted(set(native_nodes) & set(cross_nodes)):
        check.entries(node, native_nodes[node], cross_nodes[node])


def compare_files(check, native_dir, cross_dir):
    """The result files: present in both builds or in neither; the table the same text,
    the spectrum the same numbers to the printed precision."""
    for name in ("measurements_2.txt", "mer_2_dft.txt"):
        n_path, a_path = os.path.join(native_dir, name), os.path.join(cross_dir, name)
        if os.path.exists(n_path) != os.path.exists(a_path):
            check.fail("%s written by one build only" % name)
    n_path, a_path = (os.path.join(d, "measurements_2.txt") for d in (native_dir, cross_dir))
    if os.path.exists(n_path) and os.path.exists(a_path):
        with open(n_path) as n, open(a_path) as a:
            if n.read() != a.read():
                check.fail("measurements_2.txt differs between the builds")
    n_path, a_path = (os.path.join(d, "mer_2_dft.txt") for d in (native_dir, cross_dir))
    if not (os.path.exists(n_path) and os.path.exists(a_path)):
        return
    n_bins, a_bins = spectrum(n_path), spectrum(a_path)
    if len(n_bins) != len(a_bins):
        check.fail("mer_2_dft.txt: %d bins natively, %d in the cross build" % (len(n_bins), len(a_bins)))
    # Six significant digits are printed; the C maths libraries of the two builds
    # may differ in the last bits of sin and cos.
    scale = max([abs(x) for b in n_bins for x in b] + [1e-12])
    for k, (nb, ab) in enumerate(zip(n_bins, a_bins)):
        for part, x, y in (("Re", nb[0], ab[0]), ("Im", nb[1], ab[1])):
            if abs(x - y) > 2e-5 * max(abs(x), abs(y)) + 1e-9 * scale:
                check.fail("mer_2_dft.txt bin %d: %s %g natively, %g in the cross build" % (k, part, x, y))


if __name__ == "__main__":
    sys.exit(main())
