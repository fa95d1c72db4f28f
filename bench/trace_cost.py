#!/usr/bin/env python3
"""What boardtrace adds, on the simulated board: per call, and to the sampler's spacing.

1. Per call: bench_trace_calls (conversions, DAC writes and pauses of a thread that holds the
   nodes, each loop timed as a whole) under `boardsim --no-wait`, where a pause is only its
   call, with and without `boardtrace` below the simulator, the two taking turns. Printed per
   kind of call: the mean ns of one call without and with the tracer (medians over the runs)
   and their difference, what the tracer adds.
2. Spacing: measure in real time under `boardsim --report`, once without and, at the same time
   in a directory of its own, once with `boardtrace` below the simulator; the two runs see the
   same machine. Printed per scenario: the ratio of the mean spacings of the scenario's events,
   with / without, as minimum/median/maximum over the runs.

Goals: at most 1 us added per call, a spacing ratio of at most 1.005 (median).

Usage: trace_cost.py BUILD_DIR [--runs N] [--calls N]
Run it in a scratch directory: measure writes its result files into the working directory.
Exit status 0 when every run finished as expected, 1 otherwise, 2 on bad usage.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pacing  # noqa: E402  (the scenarios and the report's lines)

CALLS_LINE = re.compile(r"^calls \d+: conversion ns ([0-9.]+) write ns ([0-9.]+) pause ns ([0-9.]+)$", re.M)
KINDS = ("conversion", "DAC write", "pause")
CALL_GOAL_NS = 1000.0
SPACING_GOAL = 1.005
# The scenarios at 1 ms: the sampler alone, and the generator (the sampler beside it).
SPACING_SCENARIOS = [s for s in pacing.SCENARIOS if s.pause_us == pacing.GOAL_PAUSE_US]


def tool(build, name):
    return os.path.join(build, name)


def traced(build, trace, command):
    """command with the tracer below the simulator: boardsim OPTIONS -- boardtrace -- PROGRAM."""
    split = command.index("--")
    return command[:split + 1] + [tool(build, "boardtrace"), "--log", trace, "--"] + command[split + 1:]


def call_costs(build, calls, trace):
    """The mean ns of a conversion, a DAC write and a pause; with `trace`, under the tracer."""
    command = [tool(build, "boardsim"), "--no-wait", "--", tool(build, "bench/bench_trace_calls"), str(calls), "1000"]
    if trace:
        command = traced(build, trace, command)
    done = subprocess.run(command, capture_output=True, text=True)
    found = CALLS_LINE.search(done.stdout)
    if done.returncode != 0 or found is None:
        raise RuntimeError("bench_trace_calls exited %d: %s%s" % (done.returncode, done.stdout, done.stderr))
    if trace and "boardtrace" in done.stderr:
        raise RuntimeError("the tracer reported: %s" % done.stderr.strip())
    return tuple(float(v) for v in found.groups())


def spacing_pair(build, scenario):
    """The mean spacing of the scenario's events without and with the tracer, run side by side."""
    def start(where, trace):
        command = [tool(build, "boardsim"), "--report", "--", tool(build, "measure")]
        if trace:
            command = traced(build, trace, command)
        program = subprocess.Popen(command, cwd=where, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        program.stdin.write("\n".join(scenario.answers) + "\n")
        program.stdin.close()
        return program

    programs = [start("plain", None), start("traced", os.path.abspath("traced/trace.log"))]
    spacings = []
    for program in programs:
        report = program.stderr.read()
        program.wait()
        if program.returncode != 0:
            raise RuntimeError("%s: measure exited %d: %s" % (scenario.name, program.returncode, report))
        spacings.append(pacing.report_spacing(scenario, report))
    return tuple(spacings)


def spread(values, digits):
    f = "%%.%df" % digits
    return ("min " + f + " median " + f + " max " + f) % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser(description="What boardtrace adds per call and to the sampler's spacing.")
    parser.add_argument("build", metavar="BUILD_DIR", help="build directory holding measure, boardsim, boardtrace "
                                                           "and bench/bench_trace_calls")
    parser.add_argument("--runs", type=int, default=41, help="runs of each part (default 41)")
    parser.add_argument("--calls", type=int, default=20000, help="calls of each kind per run (default 20000)")
    args = parser.parse_args()
    if args.runs < 1 or args.calls < 1:
        parser.error("--runs and --calls must be at least 1")

    print("tracer: %d runs, %d calls of each kind per run, %d cores" % (args.runs, args.calls, os.cpu_count() or 0))
    plain, with_trace = [], []
    for _ in range(args.runs):
        plain.append(call_costs(args.build, args.calls, None))
        with_trace.append(call_costs(args.build, args.calls, os.path.abspath("calls-trace.log")))
    worst = 0.0
    for k, kind in enumerate(KINDS):
        without = statistics.median(r[k] for r in plain)
        within = statistics.median(r[k] for r in with_trace)
        worst = max(worst, within - without)
        print("%-10s ns per call: without %.1f, with the tracer %.1f: the tracer adds %.1f ns" % (
            kind, without, within, within - without))
    print("goal at most %.0f ns added per call: %s (worst %.1f ns)" % (
        CALL_GOAL_NS, "met" if worst <= CALL_GOAL_NS else "MISSED", worst))

    # Each of the two runs side by side in a directory of its own, with the signal file.
    for where in ("plain", "traced"):
        os.makedirs(where, exist_ok=True)
        cwd = os.getcwd()
        os.chdir(where)
        pacing.write_signal()
        os.chdir(cwd)
    worst = 0.0
    for scenario in SPACING_SCENARIOS:
        ratios = []
        for _ in range(args.runs):
            without, within = spacing_pair(args.build, scenario)
            ratios.append(within / without)
        worst = max(worst, statistics.median(ratios))
        print("%-22s %s: spacing with / without the tracer %s" % (scenario.name, scenario.events, spread(ratios, 4)))
    print("goal spacing with / without <= %.3f (median): %s (worst %.4f)" % (
        SPACING_GOAL, "met" if worst <= SPACING_GOAL else "MISSED", worst))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as e:
        print("trace_cost.py: %s" % e, file=sys.stderr)
        sys.exit(1)
