#!/usr/bin/python3
"""Whether measure-response's 95 % bounds hold, across circuits, excitations, noise and time.

Each measurement: `measure-response` on the simulated board (--simulate CIRCUIT) with tones
(the default), --chirp or --noise over a band that suits the circuit, at --noise-lsb 0, 3 and
30, in virtual time (--no-wait), virtual time with the Pi's cost model (--no-wait --timing pi)
and real time (--speed 1), with several seeds. Its bode.txt (read by measuretools.bodetable)
is compared point by point with the circuit's exact response (scipy.signal.freqs on its
polynomials, checked against measuretools.circuit's reading of the name). Per cell (circuit x
excitation x noise x time mode), over its seeds, of the points in the band as measure-response
counts them: the points, those with finite bounds, the coverage (the share of the finite-bound
points whose exact gain lies within gain_db_u95 and whose exact phase lies within
phase_deg_u95; and each alone), the median bounds, the trusted points and those of them more
than 1 dB or 10 deg off (which must be none); and the same, shorter, of a chirp's or a noise's
bins beyond the band, which bode.txt holds as well. Prints Markdown: a table of the cells, the
coverage as a matrix, then a summary that names the cells of 100 finite-bound points or more
whose coverage lies outside 92-98 % and every wrong trusted point with the --cell command that
reproduces it.

  coverage_sweep.py BUILD_DIR [--quick | --smoke] [--jobs N] [--real-jobs N] [--seeds N]
                    [--real-seeds N] [--modes M,...] [--circuits NAME ...] [--keep DIR]
                    [--tools DIR]
  coverage_sweep.py BUILD_DIR --list
  coverage_sweep.py BUILD_DIR --cell CIRCUIT EXCITATION NOISE MODE SEED [--keep DIR]

BUILD_DIR holds measure and boardsim; --tools DIR holds measure-response and measuretools
(default: this checkout's tools/). --modes: virtual, pi, real (default all three; the real-time
cells run last, --real-jobs at a time, since a loaded machine disturbs real time). Virtual time
without noise is exact, so its cells run one seed: the others would repeat it. --circuits
takes the names of --list. --quick: four circuits, the two virtual modes, three seeds.
--smoke: one cell (rc:5, chirp, --noise-lsb 3, virtual, one seed), that the harness runs.
--keep DIR keeps every measurement's folder in DIR and reuses one already there that the same
command made (a sweep stopped half-way resumes). --cell runs one measurement and prints each
point beside the exact response.

Exit status 0 when every measurement ran (a miss is a figure, not a failure, and so is a
measurement that estimated nothing), 1 when one failed otherwise (bad usage of
measure-response, a crash, a timeout, a bode.txt it cannot read: each is listed), 2 on bad
usage.
"""

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy
import scipy.signal

ROOT = pathlib.Path(__file__).resolve().parents[1]
BAD_DB, BAD_DEG = 1.0, 10.0
# A 95 % bound should hold for about 95 % of the points: at a true 95 %, 92-98 of 100 points
# is what 90 runs in 100 show, of 300 points 99 in 100.
COVERAGE_LOW, COVERAGE_HIGH = 92.0, 98.0
SUMMARY_POINTS = 100
EXCITATIONS = ("tones", "chirp", "noise")
TONES = 10
NOISE_LSB = (0, 3, 30)
MODES = ("virtual", "pi", "real")
MODE_ARGS = {"virtual": ["--no-wait"], "pi": ["--no-wait", "--timing", "pi"], "real": ["--speed", "1"]}
SEEDS, REAL_SEEDS, QUICK_SEEDS = 10, 2, 3
JOBS, REAL_JOBS = 8, 3
MAX_JOBS = 12
# A real-time measurement of ten tones down to 1 Hz takes about a minute; one that runs 20
# is stuck.
TIMEOUT_S = 1200
MID_VOLTS = 1.65
# A chirp's or a noise's bin within 3 % of its band's edges is in the band, as measure-response
# counts them; its table holds the bins beyond the band as well (every tone is in it).
BAND_EDGE = 0.03


def _rc(tau_ms):
    return [1.0], [tau_ms / 1000.0, 1.0]


def _second_order(kind, f0_hz, q, gain=1.0):
    w0 = 2 * math.pi * f0_hz
    num = {"lowpass2": [gain * w0 * w0], "highpass2": [gain, 0.0, 0.0], "bandpass2": [gain * w0 / q, 0.0],
           "notch2": [gain, 0.0, gain * w0 * w0], "allpass2": [gain, -w0 / q, gain * w0 * w0]}[kind]
    return num, [1.0, w0 / q, w0 * w0]


def _tf(num, den):
    """boardsim's tf:B;A text of one section."""
    return "tf:" + ",".join(f"{c:.10g}" for c in num) + ";" + ",".join(f"{c:.10g}" for c in den)


def _butterworth3(f0_hz):
    num, den = scipy.signal.butter(3, 2 * math.pi * f0_hz, analog=True)
    return [float(num[-1] / den[-1])], [float(c / den[-1]) for c in den]


def _as_tf(sections):
    """One section's polynomials rounded as its tf: text gives them, so that the exact
    response is that of the circuit the board simulates."""
    (num, den), = sections
    text = _tf(num, den)
    b, a = text[3:].split(";")
    return text, [([float(c) for c in b.split(",")], [float(c) for c in a.split(",")])]


def _circuit(label, sections, band, bias=False, name=None):
    if name is None:
        name, sections = _as_tf(sections)
    return dict(name=name, label=label, sections=sections, band=band, bias=bias)


# Each circuit: boardsim's name, a short label, its sections (numerator, denominator in s, in
# 1/s), the band measured and whether it blocks DC (then its reference node at mid-range,
# --bias 1.65, as on a single-supply board; at 0 V the ADC cuts off half of every swing).
CIRCUITS = [
    _circuit("rc:5", [_rc(5)], (1, 60), name="rc:5"),
    _circuit("lowpass2:20,5", [_second_order("lowpass2", 20, 5)], (2, 60), name="lowpass2:20,5"),
    _circuit("lowpass2:35,3", [_second_order("lowpass2", 35, 3)], (2, 65), name="lowpass2:35,3"),
    _circuit("highpass2:10,0.7", [_second_order("highpass2", 10, 0.7)], (1, 60), True, name="highpass2:10,0.7"),
    _circuit("bandpass2:20,2", [_second_order("bandpass2", 20, 2)], (2, 60), True, name="bandpass2:20,2"),
    _circuit("notch2:12,8", [_second_order("notch2", 12, 8)], (2, 40), name="notch2:12,8"),
    _circuit("allpass2 15 Hz Q 1 (tf:)", [_second_order("allpass2", 15, 1)], (1, 60)),
    _circuit("rc:2+rc:25", [_rc(2), _rc(25)], (1, 60), name="rc:2+rc:25"),
    _circuit("lead tf:0.053,1;0.0053,1", [([0.053, 1.0], [0.0053, 1.0])], (1, 60), name="tf:0.053,1;0.0053,1"),
    _circuit("gain 2 (tf:2;1)", [([2.0], [1.0])], (1, 60), name="tf:2;1"),
    _circuit("gain 5 lowpass2 20 Hz Q 2 (tf:)", [_second_order("lowpass2", 20, 2, gain=5)], (2, 60)),
    _circuit("butter3 25 Hz (tf:)", [_butterworth3(25)], (2, 60)),
]
BY_NAME = {c["name"]: c for c in CIRCUITS} | {c["label"]: c for c in CIRCUITS}
QUICK_CIRCUITS = ("rc:5", "lowpass2:20,5", "notch2:12,8", "tf:0.053,1;0.0053,1")


def exact(circuit, frequency_hz):
    s = 2j * numpy.pi * numpy.asarray(frequency_hz, dtype=float)
    response = numpy.ones(len(s), dtype=complex)
    for num, den in circuit["sections"]:
        response *= numpy.polyval(num, s) / numpy.polyval(den, s)
    return response


def check_circuits(tools):
    """That each name means to the board what its polynomials here say: scipy's response of
    them against the tools' parser of the name (which follows boardsim's)."""
    sys.path.insert(0, str(tools))
    from measuretools import circuit as parser
    grid = numpy.geomspace(0.5, 200, 200)
    for c in CIRCUITS:
        mine = numpy.ones(len(grid), dtype=complex)
        for num, den in c["sections"]:
            mine *= scipy.signal.freqs(num, den, worN=2 * numpy.pi * grid)[1]
        if not numpy.allclose(mine, exact(c, grid), rtol=1e-9):
            raise RuntimeError(f"{c['name']}: scipy and the polynomials disagree")
        theirs = parser.response(parser.parse(c["name"]), grid)
        if not numpy.allclose(theirs, mine, rtol=1e-9, atol=1e-12):
            raise RuntimeError(f"{c['name']}: the polynomials here and measuretools.circuit disagree")


def command(job, tools, build, out):
    c = BY_NAME[job["circuit"]]
    band = f"{c['band'][0]:g},{c['band'][1]:g}"
    excitation = {"tones": [band, "--tones", str(TONES)], "chirp": ["--chirp", band],
                  "noise": [band, "--noise"]}[job["excitation"]]
    bias = ["--bias", str(MID_VOLTS)] if c["bias"] else []
    return [str(tools / "measure-response"), *excitation, "--simulate", c["name"], *bias, *MODE_ARGS[job["mode"]],
            "--noise-lsb", str(job["noise"]), "--seed", str(job["seed"]), "--measure", str(build / "measure"),
            "--boardsim", str(build / "boardsim"), "-o", str(out), "--force"]


def cell_folder(keep, job):
    c = BY_NAME[job["circuit"]]
    name = "".join(ch if ch.isalnum() or ch in ".-" else "_" for ch in c["name"])
    return keep / f"{name}.{job['excitation']}.n{job['noise']}.{job['mode']}.s{job['seed']}"


def read_table(tools, path):
    sys.path.insert(0, str(tools))
    from measuretools.bodetable import read_table as read
    return read(str(path))


def wrap_deg(d):
    return (numpy.asarray(d) + 180.0) % 360.0 - 180.0


def compare(job, table):
    """The table's points against the exact response: a dict of arrays."""
    c = BY_NAME[job["circuit"]]
    f = table.column("frequency_hz")
    truth = exact(c, f)
    with numpy.errstate(divide="ignore"):
        gain_error = table.column("gain_db") - 20 * numpy.log10(numpy.abs(truth))
    phase_error = wrap_deg(table.column("phase_deg") - numpy.degrees(numpy.angle(truth)))
    low, high = c["band"]
    band = (job["excitation"] == "tones") | ((f >= low * (1 - BAND_EDGE)) & (f <= high * (1 + BAND_EDGE)))
    return dict(frequency=f, gain_error=gain_error, phase_error=phase_error, gain_u95=table.column("gain_db_u95"),
                phase_u95=table.column("phase_deg_u95"), trusted=table.trusted,
                measurement=table.column("measurement"), band=band)


def measure(job):
    """One measure-response (job: a dict of the cell and seed and where things are): its
    points compared, its exit status and wall time; reused from job['keep'] where the same
    command made it."""
    tools, build = pathlib.Path(job["tools"]), pathlib.Path(job["build"])
    keep = pathlib.Path(job["keep"]) if job.get("keep") else None
    scratch = None
    if keep:
        out = cell_folder(keep, job)
    else:
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="coverage-sweep-"))
        out = scratch / "response"
    try:
        argv = command(job, tools, build, out)
        record = out.parent / (out.name + ".json")
        done = None
        if keep and record.is_file():
            earlier = json.loads(record.read_text())
            if earlier.get("command") == argv:
                done = earlier
        if done is None:
            if out.exists():
                shutil.rmtree(out)
            start = time.monotonic()
            try:
                ran = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT_S)
                status, stdout, tail = ran.returncode, ran.stdout, (ran.stderr or ran.stdout).strip()[-600:]
            except subprocess.TimeoutExpired:
                status, stdout, tail = None, "", f"timed out after {TIMEOUT_S} s"
            done = dict(command=argv, status=status, wall=time.monotonic() - start, tail=tail, stdout=stdout)
            if keep:
                record.write_text(json.dumps(done))
        result = dict(status=done["status"], wall=done["wall"], stdout=done["stdout"])
        if done["status"] not in (0, 3):
            line = done["tail"].splitlines()[-1] if done["tail"] else ""
            result["failed"] = f"exit status {done['status']}: {line}"
            return result
        try:
            table = read_table(tools, out / "bode.txt")
        except Exception as error:  # the tools' own ToolError, or a table this harness cannot compare
            result["failed"] = f"bode.txt unreadable: {error}"
            return result
        result.update(compare(job, table))
        return result
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


def run_jobs(jobs, workers):
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(measure, jobs))


def wrong(r):
    return r["trusted"] & ((numpy.abs(r["gain_error"]) > BAD_DB) | (numpy.abs(r["phase_error"]) > BAD_DEG))


def cell_figures(results, in_band=True):
    """A cell's figures over the results of its seeds, of the points in the band (or beyond it)."""
    rs = [r for r in results if "failed" not in r]
    figures = dict(seeds=len(results), failed=len(results) - len(rs))
    if not rs:
        return figures | dict(points=0, finite=0, trusted=0, wrong=0)
    rs = [{key: value[r["band"] == in_band] for key, value in r.items() if isinstance(value, numpy.ndarray)}
          for r in rs]
    cat = {key: numpy.concatenate([r[key] for r in rs]) for key in ("gain_error", "phase_error", "gain_u95",
                                                                      "phase_u95", "trusted")}
    finite = numpy.isfinite(cat["gain_u95"]) & numpy.isfinite(cat["phase_u95"]) & numpy.isfinite(cat["gain_error"])
    gain_in = numpy.abs(cat["gain_error"]) <= cat["gain_u95"]
    phase_in = numpy.abs(cat["phase_error"]) <= cat["phase_u95"]
    figures.update(points=len(finite), finite=int(finite.sum()), trusted=int(cat["trusted"].sum()),
                   wrong=sum(int(wrong(r).sum()) for r in rs))
    if finite.any():
        figures.update(both=100 * float((gain_in & phase_in)[finite].mean()), gain=100 * float(gain_in[finite].mean()),
                       phase=100 * float(phase_in[finite].mean()),
                       median_db=float(numpy.median(cat["gain_u95"][finite])),
                       median_deg=float(numpy.median(cat["phase_u95"][finite])))
    return figures


def each_within(figures):
    return all(COVERAGE_LOW <= figures[key] <= COVERAGE_HIGH for key in ("gain", "phase"))


def outside(figures):
    return figures.get("finite", 0) >= SUMMARY_POINTS and not COVERAGE_LOW <= figures["both"] <= COVERAGE_HIGH


def coverage_text(f):
    if "both" not in f:
        return "no point" if not f["points"] else "no finite bound"
    text = f"{f['both']:.1f} %"
    return f"**{text}**" if outside(f) else text


def print_table(cells, figures, beyond):
    """One row per cell: figures of the points in the band, beyond those of the points past it."""
    print("| circuit | excitation | noise LSB | time | seeds | points | finite bounds | coverage | gain only "
          "| phase only | median bound | trusted | trusted wrong "
          "| beyond the band: points, coverage, trusted (wrong) |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for cell in cells:
        f, b = figures[cell], beyond[cell]
        circuit, excitation, noise, mode = cell
        seeds = f"{f['seeds']}" + (f" ({f['failed']} failed)" if f["failed"] else "")
        shares = [coverage_text(f), "", "", ""]
        if "both" in f:
            shares[1:] = [f"{f['gain']:.1f} %", f"{f['phase']:.1f} %",
                          f"{f['median_db']:.2f} dB, {f['median_deg']:.1f}°"]
        bad = f"**{f['wrong']}**" if f["wrong"] else "0"
        past = ""
        if b["points"]:
            shares_past = f"{b['both']:.1f} % of {b['finite']}" if "both" in b else "no bound"
            past = f"{b['points']}, {shares_past}, {b['trusted']} ({'**%d**' % b['wrong'] if b['wrong'] else 0})"
        print(f"| {BY_NAME[circuit]['label']} | {excitation} | {noise} | {mode} | {seeds} | {f['points']} "
              f"| {f['finite']} | " + " | ".join(shares) + f" | {f['trusted']} | {bad} | {past} |")
    print()


def print_matrix(cells, figures):
    """The coverage alone, a row per circuit and excitation, a column per noise and time mode."""
    columns = list(dict.fromkeys((noise, mode) for (_, _, noise, mode) in cells))
    rows = list(dict.fromkeys((circuit, excitation) for (circuit, excitation, _, _) in cells))
    print("Coverage of the points in the band (of how many with finite bounds), by noise (LSB) and time mode; "
          "a cell's trusted points more than 1 dB or 10° off after a +:\n")
    print("| circuit | excitation | " + " | ".join(f"{noise}, {mode}" for noise, mode in columns) + " |")
    print("| --- | --- |" + " --- |" * len(columns))
    for circuit, excitation in rows:
        texts = []
        for noise, mode in columns:
            f = figures.get((circuit, excitation, noise, mode))
            if f is None:
                texts.append("")
                continue
            text = coverage_text(f) + (f" of {f['finite']}" if "both" in f else "")
            texts.append(text + (f" **+{f['wrong']}**" if f["wrong"] else ""))
        print(f"| {BY_NAME[circuit]['label']} | {excitation} | " + " | ".join(texts) + " |")
    print()


def cell_command(args, cell, seed):
    circuit, excitation, noise, mode = cell
    build = os.path.relpath(args.build, ROOT) if args.build.is_relative_to(ROOT) else args.build
    tools = "" if args.tools == ROOT / "tools" else f" --tools {args.tools}"
    return (f"/usr/bin/python3 bench/coverage_sweep.py {build}{tools} --cell '{circuit}' {excitation} {noise} "
            f"{mode} {seed}")


def print_wrong(args, cells, by_cell):
    """Every trusted point more than BAD_DB or BAD_DEG off, a line per measurement."""
    print(f"Trusted points more than {BAD_DB:g} dB or {BAD_DEG:g}° off (each measurement's: frequency, gain and "
          "phase error, their bounds in brackets):\n")
    found = 0
    for cell in cells:
        for seed, r in by_cell[cell]:
            if "failed" in r or not wrong(r).any():
                continue
            bad = numpy.flatnonzero(wrong(r))
            found += len(bad)
            where = "beyond the band" if not r["band"][bad].any() else \
                "in the band" if r["band"][bad].all() else "in and beyond the band"
            points = "; ".join(f"{r['frequency'][i]:.4g} Hz (m{r['measurement'][i]:.0f}) {r['gain_error'][i]:+.2f} dB "
                               f"({r['gain_u95'][i]:.2f}) {r['phase_error'][i]:+.1f}° ({r['phase_u95'][i]:.1f})"
                               for i in bad)
            print(f"- {BY_NAME[cell[0]]['label']}, {cell[1]}, --noise-lsb {cell[2]}, {cell[3]}, seed {seed}, "
                  f"{len(bad)} point(s) {where}: {points}: `{cell_command(args, cell, seed)}`")
    if not found:
        print("- none")
    print()


def print_summary(args, cells, figures, beyond, by_cell):
    print(f"Cells of {SUMMARY_POINTS} finite-bound points or more in the band whose coverage lies outside "
          f"{COVERAGE_LOW:g}-{COVERAGE_HIGH:g} %:\n")
    misses = [cell for cell in cells if outside(figures[cell])]
    alone = [cell for cell in misses if each_within(figures[cell])]
    for cell in misses:
        f = figures[cell]
        circuit, excitation, noise, mode = cell
        print(f"- {BY_NAME[circuit]['label']}, {excitation}, --noise-lsb {noise}, {mode}: {f['both']:.1f} % of "
              f"{f['finite']} (gain {f['gain']:.1f} %, phase {f['phase']:.1f} %"
              + (", each within the range)" if cell in alone else ")"))
    if not misses:
        print("- none")
    whole = sum(figures[cell]["finite"] >= SUMMARY_POINTS for cell in cells)
    print(f"\n{len(misses)} of {whole} cells: {sum(figures[c]['both'] < COVERAGE_LOW for c in misses)} below, "
          f"{sum(figures[c]['both'] > COVERAGE_HIGH for c in misses)} above; in {len(alone)} of them the gain's and "
          "the phase's coverage each lie within the range (each part of a point's bound holds 97.5 % alone, so "
          "that both hold together for 95 %).")
    small = [cell for cell in cells if 0 < figures[cell]["finite"] < SUMMARY_POINTS
             and not COVERAGE_LOW <= figures[cell]["both"] <= COVERAGE_HIGH]
    if small:
        print(f"\n(and {len(small)} cell(s) of fewer points outside that range, too few to tell)")
    print()
    print_wrong(args, cells, by_cell)
    failures = [(cell, seed, r["failed"]) for cell in cells for seed, r in by_cell[cell] if "failed" in r]
    if failures:
        print("Measurements that failed (exit status 1: measure-response estimated nothing):\n")
        for cell, seed, line in failures:
            print(f"- {BY_NAME[cell[0]]['label']}, {cell[1]}, --noise-lsb {cell[2]}, {cell[3]}, seed {seed}: {line}")
        print()
    for name, group in (("in the band", figures), ("beyond the band", beyond)):
        total = sum(group[c]["finite"] for c in cells)
        held = sum(group[c]["finite"] * group[c].get("both", 0) / 100 for c in cells)
        print(f"- {name}: {held / max(total, 1) * 100:.1f} % of {total} finite-bound points within their bounds "
              f"(of {sum(group[c]['points'] for c in cells)} points); {sum(group[c]['trusted'] for c in cells)} "
              f"trusted, {sum(group[c]['wrong'] for c in cells)} of them more than {BAD_DB:g} dB or {BAD_DEG:g}° off")
    print()


def sweep(args):
    circuits = [BY_NAME[name]["name"] for name in args.circuits]
    cells = [(circuit, excitation, noise, mode) for mode in args.modes for circuit in circuits
             for excitation in EXCITATIONS for noise in NOISE_LSB]
    if args.smoke:
        cells = [("rc:5", "chirp", 3, "virtual")]
    base = dict(build=str(args.build), tools=str(args.tools), keep=str(args.keep) if args.keep else None)

    def seeds(cell):
        if args.smoke or (cell[3] == "virtual" and cell[2] == 0):
            return 1
        return args.real_seeds if cell[3] == "real" else args.seeds

    by_cell, walls = {}, {}
    for mode in dict.fromkeys(cell[3] for cell in cells):
        jobs = [dict(base, circuit=c, excitation=e, noise=n, mode=m, seed=seed)
                for (c, e, n, m) in cells if m == mode for seed in range(1, seeds((c, e, n, m)) + 1)]
        start = time.monotonic()
        results = run_jobs(jobs, args.real_jobs if mode == "real" else args.jobs)
        walls[mode] = (time.monotonic() - start, len(jobs), sum(r["wall"] for r in results))
        for job, result in zip(jobs, results):
            cell = (job["circuit"], job["excitation"], job["noise"], job["mode"])
            by_cell.setdefault(cell, []).append((job["seed"], result))
    figures = {cell: cell_figures([r for _, r in by_cell[cell]]) for cell in cells}
    beyond = {cell: cell_figures([r for _, r in by_cell[cell]], in_band=False) for cell in cells}
    print(f"measure-response, {TONES} tones (the default excitation, at once) / --chirp / --noise over each circuit's "
          "band, the tones' runs as many as the default accuracy needs, 3 of a chirp or a noise; a circuit that blocks DC with --bias {MID_VOLTS}. Per cell over its seeds: "
          "the points in the band (as measure-response counts them), those with finite bounds, the coverage (the "
          "share of those whose exact gain lies within gain_db_u95 and exact phase within phase_deg_u95; and each "
          f"alone), the median bounds, the trusted points and those more than {BAD_DB:g} dB or {BAD_DEG:g}° off; "
          "then the same of the chirp's and the noise's bins beyond the band, which bode.txt holds too. In bold: "
          f"coverage outside {COVERAGE_LOW:g}-{COVERAGE_HIGH:g} % over {SUMMARY_POINTS} points or more, and any "
          "wrong trusted point.\n")
    print("| circuit | band Hz | boardsim circuit |")
    print("| --- | --- | --- |")
    for name in circuits if not args.smoke else ["rc:5"]:
        c = BY_NAME[name]
        print(f"| {c['label']} | {c['band'][0]}-{c['band'][1]} | `{c['name']}`{' --bias 1.65' if c['bias'] else ''} |")
    print()
    print_table(cells, figures, beyond)
    print_matrix(cells, figures)
    print_summary(args, cells, figures, beyond, by_cell)
    for mode, (wall, count, own) in walls.items():
        jobs = args.real_jobs if mode == "real" else args.jobs
        print(f"- {mode}: {count} measurements in {wall:.0f} s, {jobs} at a time; their own wall times "
              f"(as they ran, when reused from --keep) add up to {own:.0f} s")
    print()
    return [r for results in by_cell.values() for _, r in results if "failed" in r and r["status"] != 1]


def one_cell(args):
    circuit, excitation, noise, mode, seed = args.cell
    if circuit not in BY_NAME or excitation not in EXCITATIONS or mode not in MODES:
        fail(f"--cell: CIRCUIT one of --list, EXCITATION one of {', '.join(EXCITATIONS)}, MODE one of "
             f"{', '.join(MODES)}")
    try:
        job = dict(build=str(args.build), tools=str(args.tools), keep=str(args.keep) if args.keep else None,
                   circuit=BY_NAME[circuit]["name"], excitation=excitation, noise=int(noise), mode=mode, seed=int(seed))
    except ValueError:
        fail("--cell: NOISE and SEED are whole numbers")
    print(" ".join(f"'{a}'" if ";" in a else a for a in command(job, args.tools, args.build, "OUTPUT")))
    r = measure(job)
    print(r["stdout"].rstrip())
    if "failed" in r:
        print(f"estimated nothing: {r['failed']}")
        return 1
    print("measurement frequency_hz trusted gain_error_db phase_error_deg gain_db_u95 phase_deg_u95")
    bad = wrong(r)
    for i in range(len(r["frequency"])):
        out = (abs(r["gain_error"][i]) > r["gain_u95"][i]) or (abs(r["phase_error"][i]) > r["phase_u95"][i])
        flag = "  <- trusted and wrong" if bad[i] else ("  <- outside its bounds" if out else "")
        print(f"m{r['measurement'][i]:<3.0f} {r['frequency'][i]:9.3f} {int(r['trusted'][i])} "
              f"{r['gain_error'][i]:+8.3f} "
              f"{r['phase_error'][i]:+8.2f} {r['gain_u95'][i]:8.3f} {r['phase_u95'][i]:7.2f}{flag}")
    if args.keep:
        print(f"files in {cell_folder(args.keep, job)}")
    return 0


def fail(message):
    print(f"coverage_sweep.py: {message}", file=sys.stderr)
    sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--tools", type=pathlib.Path, default=ROOT / "tools",
                        help="the folder of measure-response and measuretools (this checkout's tools/)")
    parser.add_argument("--jobs", type=int, default=JOBS, help=f"measurements at a time in virtual time ({JOBS})")
    parser.add_argument("--real-jobs", type=int, default=REAL_JOBS,
                        help=f"measurements at a time in real time ({REAL_JOBS})")
    parser.add_argument("--seeds", type=int,
                        help=f"seeds a cell in the two virtual modes ({SEEDS}; --quick {QUICK_SEEDS})")
    parser.add_argument("--real-seeds", type=int, default=REAL_SEEDS, help=f"seeds a real-time cell ({REAL_SEEDS})")
    parser.add_argument("--modes", default=",".join(MODES), help="time modes, comma-separated: virtual,pi,real")
    parser.add_argument("--circuits", nargs="+", metavar="NAME", help="only these circuits (names as --list shows)")
    parser.add_argument("--list", action="store_true", help="list the circuits and end")
    parser.add_argument("--quick", action="store_true", help="four circuits, virtual and pi, three seeds")
    parser.add_argument("--smoke", action="store_true", help="one cell, that the harness runs")
    parser.add_argument("--keep", type=pathlib.Path, help="keep the measurements here and reuse those already there")
    parser.add_argument("--cell", nargs=5, metavar=("CIRCUIT", "EXCITATION", "NOISE", "MODE", "SEED"))
    args = parser.parse_args()
    if args.list:
        for c in CIRCUITS:
            print(f"{c['name']}\t{c['label']}")
        return 0
    if args.quick and args.smoke:
        fail("--quick and --smoke exclude each other")
    for jobs in (args.jobs, args.real_jobs):
        if not 1 <= jobs <= MAX_JOBS:
            fail(f"--jobs and --real-jobs must be 1 to {MAX_JOBS} (the machine is shared)")
    if (args.seeds is not None and args.seeds < 1) or args.real_seeds < 1:
        fail("--seeds and --real-seeds must be at least 1")
    args.modes = [m for m in args.modes.split(",") if m]
    if not args.modes or any(m not in MODES for m in args.modes):
        fail(f"--modes: a comma-separated list of {', '.join(MODES)}")
    if args.quick:
        args.modes = [m for m in args.modes if m != "real"] or ["virtual"]
    args.seeds = args.seeds or (QUICK_SEEDS if args.quick else SEEDS)
    for name in args.circuits or []:
        if name not in BY_NAME:
            fail(f"--circuits: '{name}' is none of --list's names")
    args.circuits = args.circuits or (list(QUICK_CIRCUITS) if args.quick else [c["name"] for c in CIRCUITS])
    args.build, args.tools = args.build.resolve(), args.tools.resolve()
    for path in (args.build / "measure", args.build / "boardsim", args.tools / "measure-response"):
        if not path.is_file():
            fail(f"{path} not found")
    if args.keep:
        args.keep = args.keep.resolve()
        args.keep.mkdir(parents=True, exist_ok=True)
    try:
        check_circuits(args.tools)
        if args.cell:
            return one_cell(args)
        start = time.monotonic()
        broken = sweep(args)
        print(f"Wall time of the sweep: {time.monotonic() - start:.0f} s.")
        if broken:
            print(f"coverage_sweep.py: {len(broken)} measurement(s) failed (listed above)", file=sys.stderr)
            return 1
    except RuntimeError as error:
        print(f"coverage_sweep.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
