#!/usr/bin/python3
"""measure-response in real time, on the simulated board.

For each of five circuits, `measure-response 5,40 --tones 8 --simulate CIRCUIT --speed 1`
(real pauses, as on a Pi; the high-pass and the band-pass with --bias 1.65): the wall time of its runs against the sum of their nominal
periods (the probe runs included), and the tool's own time for planning and for the
estimate (each measurement estimated in-process, and the join), as the tool tells them.

Usage: measure_response_wall.py BUILD_DIR
BUILD_DIR holds measure and boardsim (for instance build/bench). Runs in a scratch
directory of its own. Exit status 0 when every circuit was measured, 1 otherwise.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

TOOL = pathlib.Path(__file__).resolve().parents[1] / "tools" / "measure-response"
# (circuit, boardsim's --bias): a circuit that blocks DC swings about its reference node,
# put at mid-range; at 0 V the ADC would cut off the lower half of each swing.
CIRCUITS = [("rc:5", None), ("lowpass2:20,5", None), ("highpass2:10,0.7", 1.65), ("bandpass2:20,2", 1.65),
            ("notch2:25,5", None)]
WALL = re.compile(r"wall time: planning ([0-9.]+) s, runs ([0-9.]+) s for ([0-9.]+) s of nominal run periods "
                  r".*estimate ([0-9.]+) s; exit status (\d+)")
TRUSTED = re.compile(r"(\d+) of (\d+) points trusted")


def main(argv):
    if len(argv) != 1:
        print("usage: measure_response_wall.py BUILD_DIR", file=sys.stderr)
        return 2
    build = pathlib.Path(argv[0]).resolve()
    failed = 0
    print(f"{'circuit':<29} {'nominal s':>9} {'runs s':>8} {'ratio':>7} {'planning s':>10} {'estimate s':>10} "
          f"{'est./nominal':>12} trusted exit")
    with tempfile.TemporaryDirectory(prefix="measure-response-bench-") as work:
        for circuit, bias in CIRCUITS:
            out = pathlib.Path(work) / circuit.replace(":", "_").replace(",", "_")
            biased = [] if bias is None else ["--bias", str(bias)]
            done = subprocess.run([str(TOOL), "5,40", "--tones", "8", "--simulate", circuit, *biased, "--speed", "1",
                                   "-o", str(out), "--measure", str(build / "measure"),
                                   "--boardsim", str(build / "boardsim")],
                                  capture_output=True, text=True, timeout=900)
            circuit += "" if bias is None else f" --bias {bias:g}"
            wall, trusted = WALL.search(done.stdout), TRUSTED.search(done.stdout)
            if done.returncode not in (0, 3) or not wall:
                print(f"{circuit}: exit status {done.returncode}\n{done.stdout}{done.stderr}", file=sys.stderr)
                failed += 1
                continue
            planning, runs, nominal, estimate = (float(wall.group(i)) for i in range(1, 5))
            print(f"{circuit:<29} {nominal:9.2f} {runs:8.2f} {runs / nominal:7.3f} {planning:10.2f} {estimate:10.2f} "
                  f"{estimate / nominal:12.3f} {trusted.group(1)}/{trusted.group(2):<5} {wall.group(5)}")
            for line in done.stdout.splitlines():
                if line.startswith("  untrusted: "):
                    print(f"    {line.strip()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
