#!/usr/bin/env python3
"""Pacing fidelity of measure on the simulated board, in real time.

Each scenario runs the unchanged program under `boardsim --report` (answers on standard
input) and, at the same time, a bare loop of the same usleep calls (bench_usleep_floor, also
under boardsim, so its usleep passes the same interposer), so both see the same machine.
From the simulator's report it takes the mean spacing of ADC conversions or DAC writes and
prints, over several runs, minimum/median/maximum of

    spacing / nominal pause      and      spacing / floor (the bare loop's mean spacing),

and, as a third figure, spacing / the same loop with one board transfer per usleep (the
driver's conversion or DAC write, also run beside it): what is left above that is the
sampler's or generator's own doing, while the floor ratio includes the simulated transfer.

Usage: pacing.py BUILD_DIR [BUILD_DIR...] [--runs N] [--floor-slack NS]
With several build directories (a build after a change and one before) their runs take turns;
the floors always come from the first, so only the program differs.
Run it in a scratch directory: measure writes its result files into the working directory.
Exit status 0 when every run finished with the expected counts, 1 otherwise, 2 on bad usage.
"""

import argparse
import math
import os
import re
import statistics
import subprocess
import sys

# One line of the simulator's report, e.g.
#   boardsim: ADC conversions: 256, spacing us mean 1036.5 min 1020.1 max 1100.2
REPORT_LINE = re.compile(
    r"^boardsim: (ADC conversions|DAC writes): (\d+), spacing us mean ([0-9.]+) min ([0-9.]+) max ([0-9.]+)$",
    re.M)
FLOOR_LINE = re.compile(r"spacing us mean ([0-9.]+) min ([0-9.]+) max ([0-9.]+)$", re.M)

SIGNAL_FILE = "pacing_signal.txt"
SIGNAL_VALUES = 1000

# Goal: the program's spacing at a 1 ms pause within 1 % of the bare usleep loop's.
FLOOR_GOAL = 1.01
GOAL_PAUSE_US = 1000


class Scenario:
    def __init__(self, name, answers, events, pause_us, count, transfer):
        self.name = name
        self.answers = answers      # the dialogue's answers, one per line
        self.events = events        # "ADC conversions" or "DAC writes"
        self.pause_us = pause_us    # the nominal pause after each event
        self.count = count          # events expected in one run
        self.transfer = transfer    # the floor tool's transfer: "adc" or "dac"


SCENARIOS = [
    # period 256 ms / 256 samples: a sample every 1 ms
    Scenario("sampler 1 ms x 256", ["256", "256", "1", "N"], "ADC conversions", 1000, 256, "adc"),
    # period 1000 ms / 100 samples: a sample every 10 ms
    Scenario("sampler 10 ms x 100", ["1000", "100", "1", "N"], "ADC conversions", 10000, 100, "adc"),
    # period 1000 ms: each of the 1000 values held 1 ms (the sampler runs beside it at 10 ms)
    Scenario("generator 1 ms x 1000", ["1000", "100", "1", "A", SIGNAL_FILE], "DAC writes", 1000,
             SIGNAL_VALUES, "dac"),
]

# The same loops with no pause (an interval of 0): the spacing is then what one conversion or
# DAC write costs on the simulated board, the part of the paced spacing the floor lacks.
COSTS = [
    Scenario("sampler 0 ms x 256", ["0", "256", "1", "N"], "ADC conversions", 0, 256, "adc"),
    Scenario("generator 0 ms x 1000", ["999", "100", "1", "A", SIGNAL_FILE], "DAC writes", 0, SIGNAL_VALUES, "dac"),
]


def write_signal():
    """One period of a sine within the DAC's range, one value per line."""
    with open(SIGNAL_FILE, "w", encoding="ascii") as f:
        for k in range(SIGNAL_VALUES):
            f.write("%.6f\n" % (1.65 + 1.2 * math.sin(2.0 * math.pi * k / SIGNAL_VALUES)))


def measure_spacing(build, scenario):
    """Runs measure under boardsim --report; returns the report's text on standard error."""
    program = subprocess.run([os.path.join(build, "boardsim"), "--report", "--", os.path.join(build, "measure")],
                             input="\n".join(scenario.answers) + "\n",
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if program.returncode != 0:
        raise RuntimeError("%s: measure exited %d: %s" % (scenario.name, program.returncode, program.stderr))
    return report_spacing(scenario, program.stderr)


def report_spacing(scenario, report):
    """The mean spacing of the scenario's events in the simulator's report, in us."""
    for events, count, mean, _, _ in REPORT_LINE.findall(report):
        if events == scenario.events:
            if int(count) != scenario.count:
                raise RuntimeError("%s: %s %s, expected %d" % (scenario.name, count, events, scenario.count))
            return float(mean)
    raise RuntimeError("%s: no spacing of %s in the report:\n%s" % (scenario.name, scenario.events, report))


def start_floor(build, scenario, floor_slack, transfer):
    tool = os.path.join(build, "bench", "bench_usleep_floor")
    # Under boardsim too, so that its usleep passes the same interposer as the program's.
    command = [os.path.join(build, "boardsim"), "--", tool, str(scenario.pause_us), str(scenario.count),
               str(floor_slack)] + transfer
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def floor_spacing(scenario, floor):
    out, err = floor.communicate()
    if floor.returncode != 0:
        raise RuntimeError("%s: floor exited %d: %s" % (scenario.name, floor.returncode, err))
    found = FLOOR_LINE.search(out)
    if found is None:
        raise RuntimeError("%s: no spacing in the floor's output: %s" % (scenario.name, out))
    return float(found.group(1))


def run_once(build, floor_build, scenario, floor_slack):
    """The program's mean spacing and, measured at the same time, the bare floor's and the floor's
    with one transfer per usleep, in us."""
    floors = [start_floor(floor_build, scenario, floor_slack, []),
              start_floor(floor_build, scenario, floor_slack, [scenario.transfer])]
    try:
        spacing = measure_spacing(build, scenario)
    finally:
        for f in floors:
            f.wait()
    return (spacing,) + tuple(floor_spacing(scenario, f) for f in floors)


def spread(values):
    return "min %.4f median %.4f max %.4f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser(description="Pacing of measure against a bare usleep loop.")
    parser.add_argument("builds", nargs="+", metavar="BUILD_DIR",
                        help="build directory holding measure, boardsim and bench/; with several "
                             "(such as a build after a change and one before), their runs take turns "
                             "and the floors always come from the first")
    parser.add_argument("--runs", type=int, default=41, help="runs per scenario (default 41)")
    parser.add_argument("--floor-slack", type=int, default=1,
                        help="timer slack of the floor loop in ns, 0 for the inherited default (default 1)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    write_signal()
    print("pacing: %d runs per scenario, %d cores, floor slack %s" % (
        args.runs, os.cpu_count() or 0, "%d ns" % args.floor_slack if args.floor_slack else "inherited"))
    # Builds and scenarios take turns, so that a busy spell of a shared machine hits all alike.
    results = {b: [([], [], []) for _ in SCENARIOS] for b in args.builds}
    costs = {b: [[] for _ in COSTS] for b in args.builds}
    for _ in range(args.runs):
        for build in args.builds:
            for scenario, (spacings, floors, transfers) in zip(SCENARIOS, results[build]):
                spacing, floor, transfer = run_once(build, args.builds[0], scenario, args.floor_slack)
                spacings.append(spacing)
                floors.append(floor)
                transfers.append(transfer)
            for scenario, cost in zip(COSTS, costs[build]):
                cost.append(measure_spacing(build, scenario))

    for build in args.builds:
        if len(args.builds) > 1:
            print("-- %s" % build)
        goal_ratios = []
        for scenario, (spacings, floors, transfers) in zip(SCENARIOS, results[build]):
            nominal = [s / scenario.pause_us for s in spacings]
            over_floor = [s / f for s, f in zip(spacings, floors)]
            over_transfer = [s / t for s, t in zip(spacings, transfers)]
            if scenario.pause_us == GOAL_PAUSE_US:
                goal_ratios.append(statistics.median(over_floor))
            print("%-22s %s: mean spacing us median %.1f, floor %.1f" % (
                scenario.name, scenario.events, statistics.median(spacings), statistics.median(floors)))
            print("  spacing / nominal  %s" % spread(nominal))
            print("  spacing / floor    %s" % spread(over_floor))
            print("  spacing / (floor + one %s transfer)  %s" % (scenario.transfer, spread(over_transfer)))
        for scenario, cost in zip(COSTS, costs[build]):
            print("%-22s %s with no pause: mean spacing us median %.2f (the simulated board's cost)" % (
                scenario.name, scenario.events, statistics.median(cost)))
        worst = max(goal_ratios)
        print("goal spacing / floor <= %.2f at 1 ms (median): %s (worst %.4f)" % (
            FLOOR_GOAL, "met" if worst <= FLOOR_GOAL else "MISSED", worst))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as e:
        print("pacing.py: %s" % e, file=sys.stderr)
        sys.exit(1)
