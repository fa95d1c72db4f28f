#!/usr/bin/env python3
"""The transform's ratio to its floor, from bench_dft's JSON output.

Usage: dft_ratio.py BENCH_DFT_JSON
Prints, for every record length N, the median time of the summation (BM_SumDFT) and of its
floor (BM_SinCosFloor), and minimum/median/maximum over the repetitions of the paired ratio
(BM_SumDFTOverFloor's counter "ratio"); then whether N = 256 meets the goal.
Exit status 0 when the file holds the three benchmarks for N = 256, 1 otherwise.
"""

import collections
import json
import re
import statistics
import sys

GOAL_N = 256
GOAL_RATIO = 1.15
NAME = re.compile(r"^(BM_\w+)/N:(\d+)$")


def main():
    if len(sys.argv) != 2:
        print("usage: dft_ratio.py BENCH_DFT_JSON", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        report = json.load(f)
    times = collections.defaultdict(list)   # (benchmark, N) -> real times, us
    ratios = collections.defaultdict(list)  # N -> paired ratios
    for b in report["benchmarks"]:
        found = NAME.match(b.get("run_name", ""))
        if b.get("run_type") != "iteration" or found is None:
            continue
        name, n = found.group(1), int(found.group(2))
        times[(name, n)].append(b["real_time"])
        if name == "BM_SumDFTOverFloor":
            ratios[n].append(b["ratio"])
    if not ratios[GOAL_N] or not times[("BM_SumDFT", GOAL_N)] or not times[("BM_SinCosFloor", GOAL_N)]:
        print("dft_ratio.py: %s lacks the benchmarks for N = %d" % (sys.argv[1], GOAL_N), file=sys.stderr)
        return 1
    for n in sorted(ratios):
        r = ratios[n]
        print("sumDFT N=%d: median %.1f us, floor %.1f us; sumDFT / floor (paired, %d repetitions) "
              "min %.4f median %.4f max %.4f" % (
                  n, statistics.median(times[("BM_SumDFT", n)]), statistics.median(times[("BM_SinCosFloor", n)]),
                  len(r), min(r), statistics.median(r), max(r)))
    ratio = statistics.median(ratios[GOAL_N])
    print("goal sumDFT / floor <= %.2f at N=%d (median): %s (%.4f)" % (
        GOAL_RATIO, GOAL_N, "met" if ratio <= GOAL_RATIO else "MISSED", ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
