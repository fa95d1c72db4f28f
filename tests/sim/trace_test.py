#!/usr/bin/python3
"""boardtrace stacked over the simulated board, and its usage.

Usage: trace_test.py GROUP [LAUNCHER PREFIX...] -- BOARDSIM BOARDTRACE MEASURE EXIT_WITH SLEEP_PACER
                     PACED_ALLOCATIONS

GROUP: "programs" (measure and sleep_pacer, and the launcher's usage) or "python3-spidev"
(Debian's python3-spidev as the client, paced with time.sleep; forking while it holds the
ADC: the child's records and the parent's each once; closing the trace's descriptor and
opening its own file on the number: no trace line in that file).
The LAUNCHER PREFIX (an emulator with BOARDSIM_EMULATOR set, for a cross build) goes in front
of every start of boardsim and boardtrace.

Stacked (`boardsim OPTIONS -- boardtrace -- CLIENT`) the tracer's next open, ioctl,
close and sleeps are the simulator's, so the trace must hold exactly the calls of the
simulator's log: per thread and in order, the same call, node, descriptor, request,
bytes sent and received, codes and result, and with a cost model (when the simulator
logs its pauses) the same pauses. The clients: measure, Debian's python3-spidev paced
with time.sleep, and sleep_pacer's absolute clock_nanosleep loop. In --speed mode the
simulator's clock is the host's monotonic clock since its start, times the speed, so
every logged call's time must fall between the trace's before_ns and after_ns of that
call, for one common start. Bad usage: one message, exit status 2, PROGRAM not started.
"""
import collections
import os
import subprocess
import sys
import tempfile

GROUP = sys.argv[1]
SPLIT = sys.argv.index("--")
PREFIX = sys.argv[2:SPLIT]
BOARDSIM, BOARDTRACE, MEASURE, EXIT_WITH, PACER, ALLOCATIONS = sys.argv[SPLIT + 1:SPLIT + 7]
SPEED = 10
# The keys that must agree between the simulator's log and the trace: of the calls on
# the nodes, and of the pauses (which the simulator logs with a cost model only).
SAME = ("call", "node", "fd", "req", "value", "tx", "rx", "channel", "mode", "code", "output", "gain",
        "enable", "result", "errno", "micros", "clock", "abstime", "ns")
PAUSES = ("usleep", "nanosleep", "clock_nanosleep", "sleep")
# The simulator's log has microseconds of its scaled clock: one unit of slack.
LOG_RESOLUTION_NS = 1000 / SPEED
MEASURE_INPUT = "1000\n100\n1\nA\nsignal.txt\n"
# measure's 100 samples and 60 values, each followed by its pause.
MEASURE_PAUSES = 100 + 60
# Debian's python3-spidev paced with time.sleep: 10 values, 25 samples.
PYTHON = ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "spidev_sleep_pacer.py"),
          "10", "2500", "25", "1000"]
PYTHON_PAUSES = 10 + 25

Case = collections.namedtuple("Case", "group name options client input pauses timed status", defaults=(0,))
RC, WIRE = ["--circuit", "rc:5"], ["--circuit", "wire"]
NO_WAIT, SPEEDED, PI = ["--no-wait"], ["--speed", str(SPEED)], ["--timing", "pi"]
# The pauses a client makes, whether the times are compared (real time: --speed), its
# exit status (measure ends with 1 after failed conversions).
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
    # More records than one chunk of the tracer's buffer holds (2 MB of records): none lost.
    ("programs", "a run longer than a chunk of the buffer", WIRE + NO_WAIT + PI,
     [PACER, "nanosleep", "12000", "50", "20", "30000"], "", 12000 + 20, False),
    ("python3-spidev", "python3-spidev time.sleep", WIRE + NO_WAIT + PI, PYTHON, "", PYTHON_PAUSES, False),
    ("python3-spidev", "python3-spidev time.sleep --speed", WIRE + SPEEDED + PI, PYTHON, "", PYTHON_PAUSES, True),
    # A thread holds what it opened until any thread closes it: one pause traced, as logged.
    ("python3-spidev", "a node closed by another thread than its opener", WIRE + NO_WAIT + PI,
     ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "spidev_handover_client.py")],
     "", 1, False),
))

failures = []


def fail(what):
    failures.append(what)


def parse(path):
    with open(path) as f:
        return [dict(t.split("=", 1) for t in line.split()) for line in f if line.strip()]


def by_thread(entries):
    threads = {}
    for e in entries:
        threads.setdefault(e["thread"], []).append(e)
    return threads


def run_under(work, options, client, given):
    """client under the simulator and the tracer; (status, stderr, simulator log, trace)."""
    with open(os.path.join(work, "signal.txt"), "w") as f:
        f.write("".join(f"{0.5 + (k % 5) * 0.5}\n" for k in range(60)))
    sim_log, trace = os.path.join(work, "sim.log"), os.path.join(work, "trace.log")
    command = [*PREFIX, BOARDSIM, "--log", sim_log, *options, "--", BOARDTRACE, "--log", trace, "--", *client]
    done = subprocess.run(command, input=given, cwd=work, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr, parse(sim_log), parse(trace)


def check_calls(name, sim, trace, pauses):
    """The same calls, per thread and in order; the pauses too when the log has them."""
    logged_pauses = any(e["call"] in PAUSES for e in sim)
    compared = trace if logged_pauses else [e for e in trace if e["call"] not in PAUSES]
    sim_threads, trace_threads = by_thread(sim), by_thread(compared)
    if sorted(sim_threads) != sorted(trace_threads):
        fail(f"{name}: threads {sorted(sim_threads)} in the log, {sorted(trace_threads)} in the trace")
        return
    for thread, calls in sim_threads.items():
        traced = trace_threads[thread]
        if len(calls) != len(traced):
            fail(f"{name}: thread {thread}: {len(calls)} calls in the log, {len(traced)} in the trace")
            continue
        for k, (a, b) in enumerate(zip(calls, traced)):
            differ = [key for key in SAME if a.get(key) != b.get(key)]
            if differ:
                fail(f"{name}: thread {thread} call {k}: {', '.join(f'{d} {a.get(d)} vs {b.get(d)}' for d in differ)}")
                break
    traced_pauses = [e for e in trace if e["call"] in PAUSES]
    if len(traced_pauses) != pauses:
        fail(f"{name}: {len(traced_pauses)} pauses traced, expected {pauses}")
    for e in trace:
        if int(e["after_ns"]) < int(e["before_ns"]):
            fail(f"{name}: a call ends before it begins: {e}")
            break


def check_times(name, sim, trace):
    """One start of the simulator's clock puts every logged call inside its traced call."""
    traced = by_thread([e for e in trace if e["call"] not in PAUSES])
    low, high = float("-inf"), float("inf")
    for thread, calls in by_thread([e for e in sim if e["call"] not in PAUSES]).items():
        for a, b in zip(calls, traced.get(thread, [])):
            at = float(a["t"]) * 1e9 / SPEED
            low = max(low, int(b["before_ns"]) - at - LOG_RESOLUTION_NS)
            high = min(high, int(b["after_ns"]) - at + LOG_RESOLUTION_NS)
    if low > high:
        fail(f"{name}: no start of the simulator's clock fits every call (off by {(low - high) / 1000:.1f} us)")


def check_allocations():
    """The tracer allocates nothing on the paced path: a client's thread makes as many
    allocations in its paced loop (conversions, DAC writes, pauses) with the tracer as without."""
    counts = []
    with tempfile.TemporaryDirectory(prefix="trace-allocations-") as work:
        for tracer in ([], [BOARDTRACE, "--log", os.path.join(work, "trace.log"), "--"]):
            done = subprocess.run([*PREFIX, BOARDSIM, *NO_WAIT, "--", *tracer, ALLOCATIONS, "200"], cwd=work,
                                  capture_output=True, text=True, timeout=120)
            if done.returncode != 0:
                fail(f"allocations: the client ended with {done.returncode}: {done.stderr.strip()}")
                return
            counts.append(int(done.stdout))
    if counts[1] != counts[0]:
        fail(f"allocations: {counts[0]} on the paced path without the tracer, {counts[1]} with it")


def check_closed_descriptor():
    """A program that closes the trace's descriptor and opens its own file on the number gets
    no trace lines in its file; the trace, opened again, has its calls."""
    client = ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                               "spidev_closing_client.py")]
    with tempfile.TemporaryDirectory(prefix="trace-closed-") as work:
        own = os.path.join(work, "own.txt")
        status, errors, sim, trace = run_under(work, WIRE + NO_WAIT, client + [os.path.join(work, "trace.log"), own],
                                               "")
        with open(own) as f:
            leaked = f.read()
        calls = [e["call"] for e in trace]
        if status != 0 or leaked or calls.count("ioctl") != sum(e["call"] == "ioctl" for e in sim) or \
                "close" not in calls:
            fail(f"closed trace descriptor: status {status}, {len(leaked)} bytes in the program's file, "
                 f"trace calls {calls}: {errors.strip()}")


def check_fork():
    """A child of a fork writes its own records, and the parent's only once: every conversion of
    the log is in the trace exactly once (the two processes' lines interleave as they wrote them)."""
    client = ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "spidev_fork_client.py")]
    with tempfile.TemporaryDirectory(prefix="trace-fork-") as work:
        status, errors, sim, trace = run_under(work, WIRE + NO_WAIT, client, "")
        if status != 0:
            fail(f"fork: the client ended with {status}: {errors.strip()}")
            return
        def conversions(entries):
            return sorted((e["tx"], e.get("rx"), e["result"]) for e in entries if e.get("req") == "SPI_IOC_MESSAGE(1)")
        if len(conversions(sim)) != 8 or conversions(trace) != conversions(sim):
            fail(f"fork: {len(conversions(sim))} conversions in the log, {len(conversions(trace))} in the trace")


def main():
    for case in (c for c in CASES if c.group == GROUP):
        with tempfile.TemporaryDirectory(prefix="trace-test-") as work:
            status, errors, sim, trace = run_under(work, case.options, case.client, case.input)
            if status != case.status:
                fail(f"{case.name}: the client ended with {status}, not {case.status}: {errors.strip()}")
                continue
            if "boardtrace" in errors:
                fail(f"{case.name}: the tracer reported: {errors.strip()}")
            check_calls(case.name, sim, trace, case.pauses)
            if case.timed:
                check_times(case.name, sim, trace)

    if GROUP == "python3-spidev":
        check_fork()
        check_closed_descriptor()
    elif ALLOCATIONS != "-":  # "-": a sanitizer's build, whose runtime owns malloc
        check_allocations()
    if GROUP != "programs":
        return report()
    with tempfile.TemporaryDirectory(prefix="trace-usage-") as work:
        marker = os.path.join(work, "started")
        # PROGRAM's status passes through, the default trace lands in the working directory.
        done = subprocess.run([*PREFIX, BOARDTRACE, "--", EXIT_WITH, "3", marker], cwd=work, capture_output=True, text=True)
        if done.returncode != 3 or not os.path.exists(marker):
            fail(f"status {done.returncode} passed through (expected 3), started {os.path.exists(marker)}")
        if not os.path.exists(os.path.join(work, "boardtrace-trace.log")):
            fail("no boardtrace-trace.log in the working directory")
        os.remove(marker)
        bad = (
            (["--bogus"], "unknown option '--bogus'"),
            (["--log"], "option --log needs a value"),
            (["--log="], "bad value for --log: ''"),
            (["--log", os.path.join(work, "no", "such", "dir", "t.log")], "cannot open trace file"),
            (["--log", work], "cannot open trace file"),
        )
        for options, message in bad:
            done = subprocess.run([*PREFIX, BOARDTRACE, *options, "--", EXIT_WITH, "0", marker], cwd=work,
                                  capture_output=True, text=True)
            lines = done.stderr.splitlines()
            if done.returncode != 2 or len(lines) != 1 or not lines[0].startswith("boardtrace: ") \
                    or message not in lines[0] or os.path.exists(marker):
                fail(f"{options}: status {done.returncode}, stderr {done.stderr!r}, started {os.path.exists(marker)}")
        done = subprocess.run([*PREFIX, BOARDTRACE], cwd=work, capture_output=True, text=True)
        if done.returncode != 2 or "no PROGRAM given" not in done.stderr:
            fail(f"no PROGRAM: status {done.returncode}, stderr {done.stderr!r}")
        done = subprocess.run([*PREFIX, BOARDTRACE, "--help"], cwd=work, capture_output=True, text=True)
        if done.returncode != 0 or "--log FILE" not in done.stdout:
            fail(f"--help: status {done.returncode}")
        # A trace that opens but cannot be written (a full device): PROGRAM runs on, one
        # message says so, and PROGRAM's status passes through.
        done = subprocess.run([*PREFIX, BOARDSIM, "--", BOARDTRACE, "--log", "/dev/full", "--", EXIT_WITH, "3",
                               marker, "/dev/spidev0.0"], cwd=work, capture_output=True, text=True)
        lines = done.stderr.splitlines()
        if done.returncode != 3 or len(lines) != 1 or not lines[0].startswith("boardtrace: cannot write the trace '/dev/full': "):
            fail(f"a full trace device: status {done.returncode}, stderr {done.stderr!r}")

    return report()


def report():
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
