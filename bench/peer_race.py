#!/usr/bin/python3
"""measure-response against the spidev peer, on the same simulated board, in real time.

For each case, on the same board settings (boardsim --circuit CIRCUIT --speed 1 --noise 2):
  - measure-response BAND --tones N as it comes (the tones at once, as many runs as its
    default accuracy needs), with --runs 1, and one tone after another (--stepped, three runs);
  - bench/spidev_peer.py over the same band and tones, a direct python3-spidev stepped sine
    (a careful user's amplitude and settling where the circuit needs them),
and prints each one's wall time and its worst gain and phase errors against the circuit's
exact response (measuretools.circuit) at the frequencies it reports: every point of
measure-response's bode.txt, trusted or not, and its trusted points alone; every tone of the
peer (which judges nothing).

Usage: peer_race.py BUILD_DIR [--smoke]
BUILD_DIR holds measure and boardsim (for instance build/bench). --smoke: one short case
(rc:5, two tones from 20 to 40 Hz, measure-response with --runs 1 only), that it runs.
Exit status 0 when every measurement ran and gave every point, 1 otherwise.
"""

import pathlib
import subprocess
import sys
import tempfile
import time

import numpy

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from measuretools import circuit  # noqa: E402
from measuretools.bodetable import read_table  # noqa: E402

TOOL = ROOT / "tools" / "measure-response"
PEER = ROOT / "bench" / "spidev_peer.py"
PYTHON = "/usr/bin/python3"
NOISE_LSB = 2
# measure-response's ways: as it comes, one run, one tone after another.
MODES = ((), ("--runs", "1"), ("--stepped",))
# (circuit, band, tones, the peer's own options, measure-response's ways)
CASES = [
    ("rc:5", (5, 40), 8, [], MODES),
    # Q 5: a 0.3 V tone swings 1.5 V at the resonance, within the ADC's range about 1.65 V,
    # and the response rings for 2 Q / w0 = 80 ms, so 600 ms of settling leaves e^-7.5.
    ("lowpass2:20,5", (2, 60), 16, ["--amplitude", "0.3", "--settle-ms", "600"], MODES),
]
SMOKE = [("rc:5", (20, 40), 2, [], (("--runs", "1"),))]


def errors(circuit_text, frequency, gain_db, phase_deg, kept=None):
    """The worst |gain error| in dB and |phase error| in degrees (wrapped) at these
    frequencies, of every point and of the kept ones (NaN when none is kept)."""
    exact = circuit.response(circuit.parse(circuit_text), frequency)
    gain_error = numpy.abs(numpy.asarray(gain_db) - 20 * numpy.log10(numpy.abs(exact)))
    phase_error = numpy.abs((numpy.asarray(phase_deg) - numpy.degrees(numpy.angle(exact)) + 180) % 360 - 180)
    kept = numpy.ones(len(gain_error), dtype=bool) if kept is None else numpy.asarray(kept, dtype=bool)
    worst = [e[kept].max() if kept.any() else numpy.nan for e in (gain_error, phase_error)]
    return gain_error.max(), phase_error.max(), *worst


def bode_table(path):
    """frequency_hz, gain_db, phase_deg and trusted of every point of measure-response's bode.txt."""
    table = read_table(str(path))
    return (table.column(name).tolist() for name in ("frequency_hz", "gain_db", "phase_deg", "trusted"))


def timed(command, **kwargs):
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, timeout=1800, **kwargs)
    return done, time.monotonic() - start


def race(build, work, case):
    text, (low, high), tones, peer_options, modes = case
    rows = []
    for number, mode in enumerate(modes):
        out = work / f"{text.replace(':', '_').replace(',', '_')}-{number}"
        done, wall = timed([PYTHON, str(TOOL), f"{low:g},{high:g}", "--tones", str(tones), *mode,
                            "--simulate", text, "--speed", "1", "--noise-lsb", str(NOISE_LSB), "-o", str(out),
                            "--measure", str(build / "measure"), "--boardsim", str(build / "boardsim")])
        if done.returncode not in (0, 3) or not (out / "bode.txt").exists():
            raise RuntimeError(f"measure-response on {text}: exit status {done.returncode}\n{done.stdout}{done.stderr}")
        frequency, gain_db, phase_deg, trusted = bode_table(out / "bode.txt")
        label = "measure-response " + (" ".join(mode) or "(as it comes)")
        rows.append((label, wall, f"{int(sum(trusted))}/{len(trusted)} trusted",
                     *errors(text, frequency, gain_db, phase_deg, numpy.array(trusted) == 1)))
    done, wall = timed([str(build / "boardsim"), "--circuit", text, "--speed", "1", "--noise", str(NOISE_LSB), "--",
                        PYTHON, str(PEER), "--band", f"{low:g},{high:g}", "--tones", str(tones), *peer_options])
    table = [line.split() for line in done.stdout.splitlines() if line and not line.startswith("#")]
    if done.returncode != 0 or len(table) != tones:
        raise RuntimeError(f"the peer on {text}: exit status {done.returncode}\n{done.stdout}{done.stderr}")
    frequency, gain_db, phase_deg = (numpy.array([float(r[i]) for r in table]) for i in range(3))
    rows.append(("spidev peer " + " ".join(peer_options), wall, f"{tones} tones", *errors(text, frequency, gain_db,
                                                                                         phase_deg)))
    return rows


def main(argv):
    if len(argv) not in (1, 2) or (len(argv) == 2 and argv[1] != "--smoke"):
        print("usage: peer_race.py BUILD_DIR [--smoke]", file=sys.stderr)
        return 2
    build = pathlib.Path(argv[0]).resolve()
    cases = SMOKE if len(argv) == 2 else CASES
    print(f"{'case':<34} {'who':<44} {'wall s':>7} {'points':>15} {'worst gain dB':>13} {'worst phase deg':>15} "
          f"{'trusted: dB':>11} {'deg':>7}")
    with tempfile.TemporaryDirectory(prefix="peer-race-") as work:
        for case in cases:
            name = f"{case[0]} {case[1][0]:g}..{case[1][1]:g} Hz, {case[2]} tones"
            try:
                rows = race(build, pathlib.Path(work), case)
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                print(f"{name}: {error}", file=sys.stderr)
                return 1
            for who, wall, points, gain_error, phase_error, kept_gain, kept_phase in rows:
                print(f"{name:<34} {who:<44} {wall:7.2f} {points:>15} {gain_error:13.4f} {phase_error:15.3f} "
                      f"{kept_gain:11.4f} {kept_phase:7.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
