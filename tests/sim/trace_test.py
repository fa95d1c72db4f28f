#!/usr/bin/python3
"""boardtrace stacked over the simulated board, alone on a host without the nodes, and its usage.

Usage: trace_test.py [UNITTEST ARGUMENTS...] -- [LAUNCHER PREFIX...] BOARDSIM BOARDTRACE MEASURE
                     EXIT_WITH SLEEP_PACER PACED_ALLOCATIONS SPIDEV_CALLS

Before `--`: what unittest takes (a group such as Stacked or Alone.test_measure, -v). After
it: the LAUNCHER PREFIX (an emulator with BOARDSIM_EMULATOR set, for a cross build), which goes
in front of every start of boardsim and boardtrace, then the programs ("-" for
PACED_ALLOCATIONS in a sanitizer's build, whose runtime owns malloc).

Stacked (`boardsim OPTIONS -- boardtrace -- CLIENT`) the tracer's next open, ioctl,
close and sleeps are the simulator's, so the trace must hold exactly the calls of the
simulator's log: per thread and in order, the same call, node, descriptor, request,
bytes sent and received, codes and result, and with a cost model (when the simulator
logs its pauses) the same pauses. The clients: measure, Debian's python3-spidev paced
with time.sleep (StackedPythonSpidev, with a fork while it holds the ADC: the child's
records and the parent's each once; and a client that closes the trace's descriptor and
opens its own file on the number: no trace line in that file), and sleep_pacer's absolute
clock_nanosleep loop. In --speed mode the simulator's clock is the host's monotonic clock
since its start, times the speed, so every logged call's time must fall between the
trace's before_ns and after_ns of that call, for one common start.

Alone (`boardtrace -- CLIENT` on a host without spidev nodes) the tracer emulates nothing:
stat and access of the nodes' paths and open fail with the kernel's ENOENT, measure says so
in its open messages, and the trace records the failed opens.
Bad usage: one message, exit status 2, PROGRAM not started.
"""
import collections
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest


def split_arguments(argv):
    if "--" not in argv or len(argv) - argv.index("--") < 8:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} [UNITTEST ARGUMENTS...] -- [PREFIX...] BOARDSIM "
                 "BOARDTRACE MEASURE EXIT_WITH SLEEP_PACER PACED_ALLOCATIONS SPIDEV_CALLS")
    at = argv.index("--")
    return argv[:at], argv[at + 1:]


UNITTEST_ARGUMENTS, PROGRAM_WORDS = split_arguments(sys.argv[1:])
PREFIX = PROGRAM_WORDS[:-7]
BOARDSIM, BOARDTRACE, MEASURE, EXIT_WITH, PACER, ALLOCATIONS, CALLS = (
    word if word == "-" else os.path.abspath(word) for word in PROGRAM_WORDS[-7:])
HERE = os.path.dirname(os.path.abspath(__file__))
SPEED = 10
# The keys that must agree between the simulator's log and the trace: of the calls on
# the nodes, and of the pauses (which the simulator logs with a cost model only).
SAME = ("call", "node", "fd", "req", "value", "tx", "rx", "channel", "mode", "code", "output", "gain",
        "enable", "result", "errno", "micros", "clock", "abstime", "ns")
PAUSES = ("usleep", "nanosleep", "clock_nanosleep", "sleep")
# The simulator's log has whole nanoseconds of its scaled clock: one unit of slack.
LOG_RESOLUTION_NS = 1 / SPEED
NODES = ("/dev/spidev0.0", "/dev/spidev0.1")
MEASURE_INPUT = "1000\n100\n1\nA\nsignal.txt\n"
# measure's 100 samples and 60 values, each followed by its pause.
MEASURE_PAUSES = 100 + 60
# Debian's python3-spidev paced with time.sleep: 10 values, 25 samples.
PYTHON = ["/usr/bin/python3", os.path.join(HERE, "spidev_sleep_pacer.py"),
          "10", "2500", "25", "1000"]
PYTHON_PAUSES = 10 + 25

Case = collections.namedtuple("Case", "group name options client input pauses timed status tracer_first",
                              defaults=(0, False))
RC, WIRE = ["--circuit", "rc:5"], ["--circuit", "wire"]
NO_WAIT, SPEEDED, PI = ["--no-wait"], ["--speed", str(SPEED)], ["--timing", "pi"]
# The pauses a client makes, whether the times are compared (real time: --speed), its
# exit status (measure ends with 1 after failed conversions), and whether boardtrace starts
# boardsim (the other stacking order, which must record the same).
CASES = tuple(Case(*c) for c in (
    ("programs", "measure --no-wait", RC + NO_WAIT, [MEASURE], MEASURE_INPUT, MEASURE_PAUSES, False),
    ("programs", "measure --speed", RC + SPEEDED, [MEASURE], MEASURE_INPUT, MEASURE_PAUSES, True),
    # With a cost model the simulator logs the pauses too: they must agree as well.
    ("programs", "measure --timing pi", RC + NO_WAIT + PI + ["--seed", "3"], [MEASURE], MEASURE_INPUT,
     MEASURE_PAUSES, False),
    ("programs", "measure --timing pi --speed", RC + SPEEDED + PI, [MEASURE], MEASURE_INPUT, MEASURE_PAUSES, True),
    # Failed transfers: the same records, result and errno.
    ("programs", "measure, failing conversions", RC + NO_WAIT + ["--fail", "adc-transfer@40"], [MEASURE],
     MEASURE_INPUT, MEASURE_PAUSES, False, 1),
    # clock_nanosleep with TIMER_ABSTIME, a deadline of CLOCK_MONOTONIC read by the client.
    ("programs", "clock_nanosleep TIMER_ABSTIME --speed", WIRE + SPEEDED + PI,
     [PACER, "abstime", "10", "2500", "25", "1000"], "", PYTHON_PAUSES, True),
    # Every call recorded: on a descriptor inherited across exec; those before an exec; those of
    # a forked child that ends with _exit (no destructors); the pauses of threads numbered past
    # 255 (each holds the ADC while it pauses).
    ("programs", "a descriptor inherited across exec", WIRE + NO_WAIT + PI,
     [CALLS, "open A /dev/spidev0.0 rw", "exec", "msg A 018000", "usleep 100", "close A"], "", 1, False),
    ("programs", "the records before an exec", WIRE + NO_WAIT,
     [CALLS, "open A /dev/spidev0.0 rw", *["msg A 018000"] * 50, "close A", "exec", "usleep 0"], "", 0, False),
    ("programs", "a forked child that ends with _exit", WIRE + NO_WAIT,
     [CALLS, "open A /dev/spidev0.0 rw", "fork", *["msg A 018000"] * 100, "_exit"], "", 0, False),
    ("programs", "pauses of 300 threads", WIRE + NO_WAIT + PI,
     [CALLS, "threads 300", "open A /dev/spidev0.0 rw", "usleep 100", "close A"], "", 300, False),
    # The other stacking order: boardtrace -- boardsim -- CLIENT records the same.
    ("programs", "measure --timing pi, boardtrace first", RC + NO_WAIT + PI + ["--seed", "3"], [MEASURE],
     MEASURE_INPUT, MEASURE_PAUSES, False, 0, True),
    ("programs", "clock_nanosleep TIMER_ABSTIME --speed, boardtrace first", WIRE + SPEEDED + PI,
     [PACER, "abstime", "10", "2500", "25", "1000"], "", PYTHON_PAUSES, True, 0, True),
    # More records than one chunk of the tracer's buffer holds (2 MB of records): none lost.
    ("programs", "a run longer than a chunk of the buffer", WIRE + NO_WAIT + PI,
     [PACER, "nanosleep", "12000", "50", "20", "30000"], "", 12000 + 20, False),
    # Transfers in place (tx_buf == rx_buf): the trace has the bytes sent, not those received
    # over them; alone, beside another record, and to the DAC.
    ("programs", "transfers in place", WIRE + NO_WAIT,
     [CALLS, "open A /dev/spidev0.1 rw", "msg A 9a5a/i", "open B /dev/spidev0.0 rw", "msg B 018000/i",
      "msg B 018000/i 018000", "msg B 018000/c/i 018000/i"], "", 0, False),
    ("python3-spidev", "python3-spidev time.sleep", WIRE + NO_WAIT + PI, PYTHON, "", PYTHON_PAUSES, False),
    ("python3-spidev", "python3-spidev time.sleep --speed", WIRE + SPEEDED + PI, PYTHON, "", PYTHON_PAUSES, True),
    # A thread holds what it opened until any thread closes it: one pause traced, as logged.
    ("python3-spidev", "a node closed by another thread than its opener", WIRE + NO_WAIT + PI,
     ["/usr/bin/python3", os.path.join(HERE, "spidev_handover_client.py")],
     "", 1, False),
))


def parse(path):
    """The lines of the calls (the time line at the head left out)."""
    with open(path) as f:
        return [dict(t.split("=", 1) for t in line.split()) for line in f if " node=" in line]


def first_line(path):
    with open(path) as f:
        return f.readline().rstrip("\n")


def by_thread(entries):
    threads = {}
    for e in entries:
        threads.setdefault(e["thread"], []).append(e)
    return threads


def run_under(work, options, client, given, tracer_first=False):
    """client under the simulator and the tracer (boardsim first, or boardtrace); (status, stderr,
    simulator log, trace)."""
    with open(os.path.join(work, "signal.txt"), "w") as f:
        f.write("".join(f"{0.5 + (k % 5) * 0.5}\n" for k in range(60)))
    sim_log, trace = os.path.join(work, "sim.log"), os.path.join(work, "trace.log")
    simulator, tracer = [BOARDSIM, "--log", sim_log, *options, "--"], [BOARDTRACE, "--log", trace, "--"]
    command = [*PREFIX, *(tracer + simulator if tracer_first else simulator + tracer), *client]
    done = subprocess.run(command, input=given, cwd=work, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr, parse(sim_log), parse(trace)


class StackedCases(unittest.TestCase):
    """The trace of a client under the simulator against the simulator's own log."""

    def check_case(self, case):
        if PREFIX and any(step.split()[:1] == ["exec"] for step in case.client[1:]):
            self.skipTest("the emulator does not follow an exec of the target program")
        with tempfile.TemporaryDirectory(prefix="trace-test-") as work:
            status, errors, sim, trace = run_under(work, case.options, case.client, case.input, case.tracer_first)
        self.assertEqual(status, case.status, f"the client's exit status: {errors.strip()}")
        self.assertNotIn("boardtrace", errors, "the tracer reported")
        self.check_calls(sim, trace, case.pauses)
        if case.timed:
            self.check_times(sim, trace)

    def check_calls(self, sim, trace, pauses):
        """The same calls, per thread and in order; the pauses too when the log has them."""
        logged_pauses = any(e["call"] in PAUSES for e in sim)
        compared = trace if logged_pauses else [e for e in trace if e["call"] not in PAUSES]
        sim_threads, trace_threads = by_thread(sim), by_thread(compared)
        self.assertEqual(sorted(sim_threads), sorted(trace_threads), "threads in the log and in the trace")
        for thread, calls in sim_threads.items():
            traced = trace_threads[thread]
            self.assertEqual(len(calls), len(traced), f"thread {thread}: calls in the log and in the trace")
            for k, (a, b) in enumerate(zip(calls, traced)):
                differ = [key for key in SAME if a.get(key) != b.get(key)]
                self.assertFalse(differ, f"thread {thread} call {k}: "
                                 + ", ".join(f"{d} {a.get(d)} vs {b.get(d)}" for d in differ))
        self.assertEqual(sum(e["call"] in PAUSES for e in trace), pauses, "pauses traced")
        for e in trace:
            self.assertGreaterEqual(int(e["after_ns"]), int(e["before_ns"]), f"a call ends before it begins: {e}")

    def check_times(self, sim, trace):
        """One start of the simulator's clock puts every logged call inside its traced call."""
        traced = by_thread([e for e in trace if e["call"] not in PAUSES])
        low, high = float("-inf"), float("inf")
        for thread, calls in by_thread([e for e in sim if e["call"] not in PAUSES]).items():
            for a, b in zip(calls, traced.get(thread, [])):
                at = float(a["t"]) * 1e9 / SPEED
                low = max(low, int(b["before_ns"]) - at - LOG_RESOLUTION_NS)
                high = min(high, int(b["after_ns"]) - at + LOG_RESOLUTION_NS)
        self.assertLessEqual(low, high, f"no start of the simulator's clock fits every call "
                             f"(off by {(low - high) / 1000:.1f} us)")


def add_cases(cls, group):
    """One test method of `cls` for each case of `group`, named after the case."""
    for case in (c for c in CASES if c.group == group):
        name = "test_" + "".join(ch if ch.isalnum() else "_" for ch in case.name).strip("_")
        setattr(cls, name, lambda self, case=case: self.check_case(case))
    return cls


class Stacked(StackedCases):
    """measure and sleep_pacer under the simulator and the tracer."""


class StackedPythonSpidev(StackedCases):
    """Debian's python3-spidev under the simulator and the tracer."""

    def test_fork_writes_each_record_once(self):
        """A child of a fork writes its own records, and the parent's only once: every conversion
        of the log is in the trace exactly once (the two processes' lines interleave as they wrote
        them)."""
        client = ["/usr/bin/python3", os.path.join(HERE, "spidev_fork_client.py")]
        with tempfile.TemporaryDirectory(prefix="trace-fork-") as work:
            status, errors, sim, trace = run_under(work, WIRE + NO_WAIT, client, "")
        self.assertEqual(status, 0, errors.strip())

        def conversions(entries):
            return sorted((e["tx"], e.get("rx"), e["result"]) for e in entries if e.get("req") == "SPI_IOC_MESSAGE(1)")
        self.assertEqual(len(conversions(sim)), 8)
        self.assertEqual(conversions(trace), conversions(sim))

    def test_closed_trace_descriptor_leaks_nothing(self):
        """A program that closes the trace's descriptor and opens its own file on the number gets
        no trace lines in its file; the trace, opened again, has its calls."""
        client = ["/usr/bin/python3", os.path.join(HERE, "spidev_closing_client.py")]
        with tempfile.TemporaryDirectory(prefix="trace-closed-") as work:
            own = os.path.join(work, "own.txt")
            status, errors, sim, trace = run_under(work, WIRE + NO_WAIT, client + [os.path.join(work, "trace.log"), own],
                                                   "")
            with open(own) as f:
                leaked = f.read()
        calls = [e["call"] for e in trace]
        self.assertEqual(status, 0, errors.strip())
        self.assertEqual(leaked, "", "trace lines in the program's file")
        self.assertEqual(calls.count("ioctl"), sum(e["call"] == "ioctl" for e in sim), f"trace calls {calls}")
        self.assertIn("close", calls)


add_cases(Stacked, "programs")
add_cases(StackedPythonSpidev, "python3-spidev")


class TimeLines(unittest.TestCase):
    """Each file's first line says what its times mean, for every stacking of the launchers; where
    it gives a factor, the trace's spacing of the conversions times the factor is the log's."""

    CASES = [
        # (boardsim options, the log's line, the trace's line)
        ([], "log=boardsim time=real time_scale=1", "log=boardtrace time=real clock=host time_scale=1"),
        (SPEEDED, f"log=boardsim time=speed speed={SPEED} time_scale=1",
         f"log=boardtrace time=speed speed={SPEED} clock=host time_scale={SPEED}"),
        ([*SPEEDED, "--virtual-clock"], f"log=boardsim time=speed speed={SPEED} time_scale=1",
         f"log=boardtrace time=speed speed={SPEED} clock=board time_scale=1"),
        (NO_WAIT, "log=boardsim time=virtual time_scale=1", "log=boardtrace time=virtual clock=host time_scale=none"),
        ([*NO_WAIT, "--virtual-clock"], "log=boardsim time=virtual time_scale=1",
         "log=boardtrace time=virtual clock=board time_scale=1"),
    ]

    def test_stackings(self):
        for options, log_line, trace_line in self.CASES:
            with self.subTest(options=options), tempfile.TemporaryDirectory(prefix="trace-times-") as work:
                status, errors, sim, trace = run_under(work, options, [MEASURE], MEASURE_INPUT)
                self.assertEqual(status, 0, errors.strip())
                self.assertEqual(first_line(os.path.join(work, "sim.log")), log_line)
                self.assertEqual(first_line(os.path.join(work, "trace.log")), trace_line)
                factor = trace_line.rpartition("=")[2]
                if factor == "none":
                    continue
                spacing = [median_spacing([float(e["t"]) for e in entries if e["node"] == "spidev0.0"
                                           and e.get("req") == "SPI_IOC_MESSAGE(1)"]) for entries in (sim, trace)]
                self.assertAlmostEqual(spacing[1] * float(factor) / spacing[0], 1.0, delta=0.05,
                                       msg=f"median spacing {spacing[0]} s in the log, {spacing[1]} s in the trace")

    def test_a_board_below_that_does_not_say_its_mode(self):
        """boardtrace where a simulated board's options are set but its mode is not (the
        board not started by boardsim): the times cannot be told."""
        with tempfile.TemporaryDirectory(prefix="trace-times-") as work:
            trace = os.path.join(work, "trace.log")
            environment = {k: v for k, v in os.environ.items() if k != "BOARDSIM_TIME"}
            environment["BOARDSIM_OPTIONS"] = "--no-wait"
            done = subprocess.run([*PREFIX, BOARDTRACE, "--log", trace, "--", EXIT_WITH, "0"], cwd=work,
                                  env=environment, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(first_line(trace), "log=boardtrace time=unknown clock=host time_scale=unknown")


def median_spacing(times):
    spacing = sorted(b - a for a, b in zip(times, times[1:]))
    return spacing[len(spacing) // 2]


def descendants(root):
    """The processes below `root`, from /proc: {pid: its command line's words}."""
    children = collections.defaultdict(list)
    commands = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rpartition(")")[2].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                commands[int(entry)] = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        children[parent].append(int(entry))
    found, todo = {}, list(children[root])
    while todo:
        pid = todo.pop()
        found[pid] = commands.get(pid, [])
        todo += children[pid]
    return found


def count_in(path, text):
    try:
        with open(path) as f:
            return sum(text in line for line in f)
    except FileNotFoundError:
        return 0


def wait_for(condition, seconds, step=0.01):
    """Whether `condition()` came true within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Signals(unittest.TestCase):
    """measure stopped by a signal under the simulator, with the tracer below it: the trace
    holds every call made before the signal, and measure ends as it does without the tracer.
    The trace also grows while the program runs, not only at its end."""

    OPENED_ADC = "node=spidev0.0 call=open"
    CONVERSION = "req=SPI_IOC_MESSAGE(1)"
    # Three runs of 1 s each; the signal comes during the second.
    INPUT = "1000\n100\n3\nA\nsignal.txt\n"
    SPEED = 2
    # How far the start of the simulator's clock worked out from the trace may be off: a
    # call's time in the log lies between its before_ns and after_ns.
    SLACK_NS = 200_000

    def start(self, work, options, traced):
        with open(os.path.join(work, "signal.txt"), "w") as f:
            f.write("".join(f"{0.5 + (k % 5) * 0.5}\n" for k in range(60)))
        sim_log, trace = os.path.join(work, "sim.log"), os.path.join(work, "trace.log")
        tracer = [BOARDTRACE, "--log", trace, "--"] if traced else []
        program = subprocess.Popen([*PREFIX, BOARDSIM, "--log", sim_log, *options, "--", *tracer, MEASURE], cwd=work,
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(program.stderr.close)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        program.stdin.write(self.INPUT)
        program.stdin.close()
        return program, sim_log, trace

    def measure_of(self, program):
        """measure's process below the launchers (the deepest one that runs MEASURE)."""
        found = {}
        wait_for(lambda: found.update(descendants(program.pid)) or
                 any(MEASURE in words for words in found.values()), 10)
        running = [pid for pid, words in found.items() if MEASURE in words]
        self.assertTrue(running, "measure's process not found")
        return max(running, key=lambda pid: len(descendants_chain(pid, program.pid)))

    def stopped(self, sig, traced):
        """measure under the simulator (and the tracer) stopped by `sig` during its second run:
        (exit status, stderr, simulator log, trace, CLOCK_MONOTONIC ns just before the signal)."""
        with tempfile.TemporaryDirectory(prefix="trace-signal-") as work:
            program, sim_log, trace = self.start(work, RC + ["--speed", str(self.SPEED)], traced)
            pid = self.measure_of(program)
            self.assertTrue(wait_for(lambda: count_in(sim_log, self.OPENED_ADC) >= 2, 60), "no second run")
            sent_ns = time.monotonic_ns()
            os.kill(pid, sig)
            errors = program.stderr.read()
            status = program.wait(timeout=120)
            with open(trace if traced else sim_log) as f:
                self.assertTrue(f.read().endswith("\n"), "a line cut short")
            return status, errors, parse(sim_log), parse(trace) if traced else [], sent_ns

    def test_a_stop_signal_keeps_every_call_made_before_it(self):
        """Each thread's trace is the start of its calls in the log, and lacks at most the one
        call that the signal met of those made before the signal was sent (the other threads
        go on calling while the trace is written out; those calls may be missing)."""
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                untraced_status = self.stopped(sig, False)[0]
                status, errors, sim, trace, sent_ns = self.stopped(sig, True)
                self.assertEqual(status, untraced_status, f"the exit status with the tracer and without: {errors}")
                self.assertNotIn("boardtrace", errors, "the tracer reported")
                calls = by_thread([e for e in trace if e["call"] not in PAUSES])
                self.assertGreater(sum(e.get("req") == "SPI_IOC_MESSAGE(1)" for e in trace), 100,
                                   "the first run's conversions in the trace")
                # The simulator's clock is the host's since its start, times the speed: its start
                # is at least each traced call's before_ns less the call's time in the log.
                host = lambda e: float(e["t"]) * 1e9 / self.SPEED
                start = float("-inf")
                for thread, logged in by_thread(sim).items():
                    traced = calls.get(thread, [])
                    for k, (a, b) in enumerate(zip(logged, traced)):
                        differ = [key for key in SAME if a.get(key) != b.get(key)]
                        self.assertFalse(differ, f"thread {thread} call {k}: {differ}")
                        start = max(start, int(b["before_ns"]) - host(a))
                for thread, logged in by_thread(sim).items():
                    missing = logged[len(calls.get(thread, [])):]
                    before = [e for e in missing if start + host(e) < sent_ns - self.SLACK_NS]
                    self.assertLessEqual(len(before), 1, f"thread {thread}: calls made before the signal and "
                                         f"not in the trace: {before}")

    def test_a_program_with_its_own_handling_sees_and_keeps_it(self):
        """Python asks every signal's action at its start and handles SIGINT itself: what it
        reports and how it ends are the same with the tracer in front of it."""
        if PREFIX:
            self.skipTest("the host's Python is no program of the target")
        if ALLOCATIONS == "-":
            self.skipTest("a sanitizer's build: ThreadSanitizer's runtime cannot be preloaded into Python")
        script = ("import os, signal\n"
                  "print([str(signal.getsignal(s)) for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)])\n"
                  "try:\n    os.kill(os.getpid(), signal.SIGINT)\nexcept KeyboardInterrupt:\n    print('handled')\n"
                  "signal.signal(signal.SIGTERM, signal.SIG_DFL)\nos.kill(os.getpid(), signal.SIGTERM)\n")
        results = []
        with tempfile.TemporaryDirectory(prefix="trace-own-") as work:
            for tracer in ([], [BOARDTRACE, "--log", os.path.join(work, "trace.log"), "--"]):
                done = subprocess.run([*tracer, "/usr/bin/python3", "-c", script], cwd=work, capture_output=True,
                                      text=True, timeout=120)
                results.append((done.returncode, done.stdout, done.stderr))
        self.assertEqual(results[1], results[0])
        self.assertIn("handled", results[0][1])

    def test_records_reach_the_file_while_the_program_runs(self):
        """In real time, a conversion is in the trace within 2 s of the simulator's first (the
        writer's period is 20 ms; the buffer's chunk would take 10 s of conversions to fill)."""
        with tempfile.TemporaryDirectory(prefix="trace-running-") as work:
            program, sim_log, trace = self.start(work, RC, True)
            pid = self.measure_of(program)
            self.assertTrue(wait_for(lambda: count_in(sim_log, self.CONVERSION) > 0, 60), "no conversion logged")
            seen = wait_for(lambda: count_in(trace, self.CONVERSION) > 0, 2)
            running = program.poll() is None
            os.kill(pid, signal.SIGTERM)
            program.stderr.read()
            program.wait(timeout=120)
        self.assertTrue(running, "measure ended before the check")
        self.assertTrue(seen, "no conversion in the trace 2 s after the first one was made")


def descendants_chain(pid, root):
    """The parents of `pid` up to `root`."""
    chain = []
    while pid not in (root, 0, 1):
        chain.append(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rpartition(")")[2].split()[1])
        except OSError:
            break
    return chain


class Allocations(unittest.TestCase):
    def test_paced_path_allocates_nothing(self):
        """The tracer allocates nothing on the paced path: a client's thread makes as many
        allocations in its paced loop (conversions, DAC writes, pauses) with the tracer as without."""
        if ALLOCATIONS == "-":
            self.skipTest("a sanitizer's build: its runtime owns malloc")
        counts = []
        with tempfile.TemporaryDirectory(prefix="trace-allocations-") as work:
            for tracer in ([], [BOARDTRACE, "--log", os.path.join(work, "trace.log"), "--"]):
                done = subprocess.run([*PREFIX, BOARDSIM, *NO_WAIT, "--", *tracer, ALLOCATIONS, "200"], cwd=work,
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr.strip())
                counts.append(int(done.stdout))
        self.assertEqual(counts[1], counts[0], "allocations on the paced path without the tracer, and with it")


class Alone(unittest.TestCase):
    """boardtrace without boardsim on a host without the nodes: the kernel answers every call."""

    def setUp(self):
        if any(os.path.exists(node) for node in NODES):
            self.skipTest("this host has spidev nodes")
        self.work = tempfile.mkdtemp(prefix="trace-alone-")
        self.trace = os.path.join(self.work, "trace.log")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.work], check=True)

    def trace_alone(self, client, given=""):
        done = subprocess.run([*PREFIX, BOARDTRACE, "--log", self.trace, "--", *client], input=given, cwd=self.work,
                              capture_output=True, text=True, timeout=120)
        return done, parse(self.trace)

    def test_stat_access_and_open_get_the_kernels_enoent(self):
        steps = [f"{verb} {path}" for path in (*NODES, NODES[0] + "/") for verb in ("stat", "access")]
        done, trace = self.trace_alone([CALLS, *steps, f"open A {NODES[0]} rw", f"open B {NODES[1]} r"])
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = [f"{step} -1 ENOENT" for step in steps] + ["open A -1 ENOENT", "open B -1 ENOENT"]
        self.assertEqual(done.stdout.splitlines(), expected)
        self.assertEqual([(e["call"], e["node"], e["result"], e["errno"]) for e in trace],
                         [("open", "spidev0.0", "-1", "ENOENT"), ("open", "spidev0.1", "-1", "ENOENT")])

    def test_measure_reports_the_failed_opens_and_the_trace_records_them(self):
        with open(os.path.join(self.work, "signal.txt"), "w") as f:
            f.write("1.0\n" * 60)
        done, trace = self.trace_alone([MEASURE], MEASURE_INPUT)
        self.assertEqual(done.returncode, 1, done.stderr)
        errors = done.stderr.splitlines()
        self.assertIn(f"Nelze otevrit ADC {NODES[0]}: No such file or directory", errors)
        self.assertIn(f"Nelze otevrit DAC {NODES[1]}: No such file or directory", errors)
        opens = sorted((e["node"], e["path"], e["result"], e["errno"]) for e in trace if e["call"] == "open")
        self.assertEqual(opens, [("spidev0.0", NODES[0], "-1", "ENOENT"), ("spidev0.1", NODES[1], "-1", "ENOENT")])
        self.assertEqual([e for e in trace if e["call"] != "open"], [], "calls after the failed opens")


class Usage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trace-usage-")
        self.marker = os.path.join(self.work, "started")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.work], check=True)

    def run_tool(self, *words):
        return subprocess.run([*PREFIX, *words], cwd=self.work, capture_output=True, text=True, timeout=120)

    def test_status_passes_through_and_the_default_trace_is_in_the_working_directory(self):
        done = self.run_tool(BOARDTRACE, "--", EXIT_WITH, "3", self.marker)
        self.assertEqual(done.returncode, 3)
        self.assertTrue(os.path.exists(self.marker), "PROGRAM started")
        self.assertTrue(os.path.exists(os.path.join(self.work, "boardtrace-trace.log")))

    def test_bad_usage_gives_one_message_and_status_2(self):
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        bad = (
            (["--bogus"], "unknown option '--bogus'"),
            (["--log"], "option --log needs a value"),
            (["--log="], "bad value for --log: ''"),
            (["--log", os.path.join(self.work, "no", "such", "dir", "t.log")], "cannot open trace file"),
            (["--log", self.work], "cannot open trace file"),
            # Refused at once, never waited on.
            (["--log", fifo], f"cannot open trace file '{fifo}': it is neither a regular file nor a character device"),
        )
        for options, message in bad:
            with self.subTest(options=options):
                done = self.run_tool(BOARDTRACE, *options, "--", EXIT_WITH, "0", self.marker)
                lines = done.stderr.splitlines()
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("boardtrace: ") and message in lines[0], lines[0])
                self.assertFalse(os.path.exists(self.marker), "PROGRAM started")
        done = self.run_tool(BOARDTRACE)
        self.assertEqual(done.returncode, 2)
        self.assertIn("no PROGRAM given", done.stderr)

    def test_help(self):
        done = self.run_tool(BOARDTRACE, "--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("--log FILE", done.stdout)

    def test_a_trace_that_cannot_be_written_gives_one_message(self):
        """A trace that opens but cannot be written (a full device): PROGRAM runs on, one
        message says so, and PROGRAM's status passes through."""
        done = self.run_tool(BOARDSIM, "--", BOARDTRACE, "--log", "/dev/full", "--", EXIT_WITH, "3", self.marker,
                             "/dev/spidev0.0")
        lines = done.stderr.splitlines()
        self.assertEqual(done.returncode, 3)
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("boardtrace: cannot write the trace '/dev/full': "), lines[0])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *UNITTEST_ARGUMENTS])
