#!/usr/bin/python3
"""measure-response in real time, on the simulated board.

For each of five circuits, `measure-response 5,40 --tones 8 --simulate CIRCUIT --speed 1`
(real pauses, as on a Pi; the high-pass and the band-pass with --bias 1.65), and for a chirp
and a noise over 1..60 Hz through rc:5: the wall time of its runs against the board's time
of those runs (each trace's first call to its last, the probe runs included: what the board
spent, measure's own pacing in it) and against their nominal periods, and the tool's own
time for planning and for the estimate (each measurement estimated in-process, and the
join), as the tool tells them.

Usage: measure_response_wall.py BUILD_DIR
BUILD_DIR holds measure and boardsim (for instance build/bench). Runs in a scratch
directory of its own. Exit status 0 when every case was measured, 1 otherwise.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

TOOL = pathlib.Path(__file__).resolve().parents[1] / "tools" / "measure-response"
# (label, measure-response's arguments): a circuit that blocks DC swings about its reference
# node, put at mid-range (--bias 1.65); at 0 V the ADC would cut off the lower half of each swing.
CASES = [("rc:5", ["5,40", "--tones", "8", "--simulate", "rc:5"]),
         ("lowpass2:20,5", ["5,40", "--tones", "8", "--simulate", "lowpass2:20,5"]),
         ("highpass2:10,0.7 --bias 1.65", ["5,40", "--tones", "8", "--simulate", "highpass2:10,0.7", "--bias", "1.65"]),
         ("bandpass2:20,2 --bias 1.65", ["5,40", "--tones", "8", "--simulate", "bandpass2:20,2", "--bias", "1.65"]),
         ("notch2:25,5", ["5,40", "--tones", "8", "--simulate", "notch2:25,5"]),
         ("rc:5 --chirp 1,60", ["--chirp", "1,60", "--simulate", "rc:5"]),
         ("rc:5 1,60 --noise", ["1,60", "--noise", "--simulate", "rc:5"])]
WALL = re.compile(r"wall time: planning ([0-9.]+) s, runs ([0-9.]+) s for ([0-9.]+) s of nominal run periods "
                  r"and ([0-9.]+) s on the board .*estimate ([0-9.]+) s; exit status (\d+)")
TRUSTED = re.compile(r"(\d+) of (\d+) points trusted")


def main(argv):
    if len(argv) != 1:
        print("usage: measure_response_wall.py BUILD_DIR", file=sys.stderr)
        return 2
    build = pathlib.Path(argv[0]).resolve()
    failed = 0
    print(f"{'case':<29} {'nominal s':>9} {'board s':>8} {'runs s':>8} {'/board':>7} {'/nominal':>8} "
          f"{'planning s':>10} {'estimate s':>10} trusted exit")
    with tempfile.TemporaryDirectory(prefix="measure-response-bench-") as work:
        for number, (label, arguments) in enumerate(CASES):
            out = pathlib.Path(work) / f"case{number}"
            done = subprocess.run([str(TOOL), *arguments, "--speed", "1", "-o", str(out),
                                   "--measure", str(build / "measure"), "--boardsim", str(build / "boardsim")],
                                  capture_output=True, text=True, timeout=900)
            wall, trusted = WALL.search(done.stdout), TRUSTED.search(done.stdout)
            if done.returncode not in (0, 3) or not wall:
                print(f"{label}: exit status {done.returncode}\n{done.stdout}{done.stderr}", file=sys.stderr)
                failed += 1
                continue
            planning, runs, nominal, board, estimate = (float(wall.group(i)) for i in range(1, 6))
            print(f"{label:<29} {nominal:9.2f} {board:8.2f} {runs:8.2f} {runs / board:7.3f} {runs / nominal:8.3f} "
                  f"{planning:10.2f} {estimate:10.2f} {trusted.group(1)}/{trusted.group(2):<5} {wall.group(6)}")
            for line in done.stdout.splitlines():
                if line.startswith("  untrusted: "):
                    print(f"    {line.strip()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
