#!/usr/bin/python3
"""Whole measurements of `measure` under every fault of the simulated board, pauses skipped.

Usage: fault_matrix.py [--memcheck VALGRIND] [EMULATOR WORDS...] BOARDSIM MEASURE

Cells: each fault of the simulator, and no fault, with and without excitation, with one run and
with several; and each result file blocked by a directory of its name. For every cell the
program must end by itself, with the messages and exit status the program gives for that
failure (worked out below from what the fault does, not written down per cell), every run's
generator must have been joined (its "generate end" or its error line, never an abort), the
measurement table must hold every conversion the simulator logged (a failed one as 0.000000),
the spectrum must be the DFT of the true average of those conversions, the DAC must have been
given the signal file's values in order, and the simulator's report must show no descriptor
left open.

With --memcheck the leak-and-error check runs instead: a few cells that take the program's
different ways out, each with `measure` under valgrind's memcheck, which must report no error
and no leaked block; the checks above still apply. The simulator fills the driver's receive
buffer with process_vm_writev, a write memcheck does not see in its own process, so every reading
would look undefined: undefined-value tracking is therefore on only where no conversion reaches
the board (adc-open), and off elsewhere, where reads and writes out of bounds, bad frees and
leaks are still checked.
"""
import collections
import concurrent.futures
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

args = sys.argv[1:]
VALGRIND = None
if args[:1] == ["--memcheck"]:
    VALGRIND, args = args[1], args[2:]
PREFIX, BOARDSIM, MEASURE = args[:-2], args[-2], args[-1]

PERIOD_MS = 1000
SAMPLES = 100
SEVERAL_RUNS = 3
# Twenty values within the DAC's range at gain 2; with --circuit wire the ADC reads them back.
SIGNAL = [round(0.15 * (k + 1), 2) for k in range(20)]
OPEN_VOLTS = 1.2  # what channel 1 reads without excitation (--circuit open)
ADC_VOLTS_PER_CODE = 3.3 / 4096
DAC_VOLTS_PER_CODE = 2 * 2.048 / 4096  # gain 2
TIMEOUT_S = 120 if VALGRIND else 60

TABLE = "measurements_2.txt"
SPECTRUM = "mer_2_dft.txt"
OK_LINE = "Vsechno probehlo v poradku :) \n"
FAILED_LINE = "Mereni skoncilo s chybami.\n"
ADC_OPEN_LINE = "Nelze otevrit ADC /dev/spidev0.0\n"
DAC_OPEN_LINE = "Nelze otevrit DAC /dev/spidev0.1\n"
DAC_TRANSFER_LINE = "Chyba generatoru: error setting the dac raw value\n"
ADC_FAILED_LINE = "Prevod ADC se nezdaril u {} z {} vzorku, zapsano jako 0 V.\n"
BLOCKED_LINE = "Nelze otevrit soubor {} pro zapis.\n"


Cell = collections.namedtuple("Cell", "fault excitation runs blocked")


def name(cell):
    parts = [cell.fault or "no fault", "excitation" if cell.excitation else "no excitation", f"{cell.runs} run(s)"]
    if cell.blocked:
        parts.append(f"{cell.blocked} blocked")
    return ", ".join(parts)


# Transfer limits within the first run, at its last transfer and at the first of the second run.
FAULTS = [None, "adc-open", "adc-speed", "adc-mode", "adc-transfer@50", "adc-transfer@100", "adc-transfer@101",
          "dac-open", "dac-speed", "dac-mode", "dac-transfer@8", "dac-transfer@20", "dac-transfer@21"]
MATRIX = [Cell(f, e, r, None) for f, e, r in itertools.product(FAULTS, (False, True), (1, SEVERAL_RUNS))]
MATRIX += [Cell(None, e, r, b) for b, e, r in itertools.product((TABLE, SPECTRUM), (False, True), (1, SEVERAL_RUNS))]

# Under memcheck: the clean end, the generator's exception, a device that does not open, a
# failed conversion and a result file that cannot be written.
MEMCHECK = [Cell(None, True, 2, None), Cell("dac-transfer@21", True, 2, None), Cell("adc-open", True, 2, None),
            Cell("dac-open", True, 1, None), Cell("adc-transfer@50", False, 1, None), Cell(None, True, 1, TABLE)]


def transfer_limit(fault, node):
    """N of a node-transfer@N fault on `node` ("adc"/"dac"), else None."""
    m = re.fullmatch(node + r"-transfer@(\d+)", fault or "")
    return int(m.group(1)) if m else None


def failed_conversions(cell, run):
    """How many of run `run`'s conversions fail: all without the node, those from the N-th
    transfer on (counted over the whole program) with adc-transfer@N, none otherwise."""
    if cell.fault == "adc-open":
        return SAMPLES
    limit = transfer_limit(cell.fault, "adc")
    if limit is None:
        return 0
    first, last = (run - 1) * SAMPLES + 1, run * SAMPLES
    return max(0, last - max(limit, first) + 1)


def expected_console(cell):
    """The error lines (in any mixing of the two threads), whether each run ends with
    "generate end", and the exit status of a cell."""
    lines = []
    adc_setup_fails = cell.fault in ("adc-open", "adc-speed", "adc-mode")
    dac_setup_fails = cell.fault in ("dac-open", "dac-speed", "dac-mode")
    dac_limit = transfer_limit(cell.fault, "dac")
    # Runs whose generator plays every value; a failed transfer counts towards the limit too,
    # and every transfer after it fails, so once a run has failed the later ones fail at once.
    played_runs = cell.runs
    if dac_limit is not None:
        played_runs = min(cell.runs, (dac_limit - 1) // len(SIGNAL))
    generate_ends = []
    for run in range(1, cell.runs + 1):
        if adc_setup_fails:
            lines.append(ADC_OPEN_LINE)
        if failed_conversions(cell, run):
            lines.append(ADC_FAILED_LINE.format(failed_conversions(cell, run), SAMPLES))
        generate_ends.append(False)
        if not cell.excitation:
            continue
        if dac_setup_fails:
            lines.append(DAC_OPEN_LINE)
        if cell.fault == "dac-open" or run > played_runs:
            lines.append(DAC_TRANSFER_LINE)  # a node that never opened fails at the first value
        else:
            generate_ends[-1] = True
    if cell.blocked:
        lines.append(BLOCKED_LINE.format(cell.blocked))
    return lines, generate_ends, (1 if lines else 0)


def expected_dac_writes(cell):
    """How many of the signal's values reach the DAC and are taken (in file order, run after run),
    and how many transfers the simulator refuses."""
    if not cell.excitation or cell.fault == "dac-open":
        return 0, 0  # no node: the driver's transfers on descriptor -1 never reach the board
    limit = transfer_limit(cell.fault, "dac")
    total = cell.runs * len(SIGNAL)
    if limit is None or limit > total:
        return total, 0
    played_runs = (limit - 1) // len(SIGNAL)
    return limit - 1, cell.runs - played_runs


def log_entries(path):
    entries = []
    with open(path) as f:
        for line in f:
            entries.append(dict(token.split("=", 1) for token in line.split() if "=" in token))
    return entries


def read_table(path, runs, problems):
    """The table's voltages as rows (one per sample) of `runs` floats, checking its labels."""
    with open(path) as f:
        lines = f.read().split("\n")
    if lines[-1] != "":
        problems.append("table does not end with a line end")
    rows = []
    for k, line in enumerate(lines[:-1], start=1):
        fields = line.split(" ")
        labels = [f.partition(":")[0] for f in fields[:-1]]
        if fields[-1] != "" or labels != [f"{k}.{r}" for r in range(1, runs + 1)]:
            problems.append(f"table line {k}: {line!r}")
            return rows
        rows.append([float(f.partition(":")[2]) for f in fields[:-1]])
    return rows


def read_spectrum(path, problems):
    bins = []
    with open(path) as f:
        for line in f.read().split("\n")[:-1]:
            m = re.fullmatch(r"Re (\S+) Im (\S+)", line)
            if not m:
                problems.append(f"spectrum line {line!r}")
                return None
            bins.append(complex(float(m.group(1)), float(m.group(2))))
    return np.array(bins)


def check_mixed(text, lines, what, problems):
    """Lines of the sampler and the generator may mix piece by piece: the characters must be
    those of the expected lines, and each line's first piece (its text up to a value) whole."""
    if sorted(text) != sorted("".join(lines)):
        problems.append(f"{what}: {text!r}, expected the lines {lines!r}")
        return
    for line in set(lines):
        piece = line.split(": ")[0].rstrip("\n")
        if text.count(piece) < lines.count(line):
            problems.append(f"{what}: {piece!r} {text.count(piece)} times, expected {lines.count(line)}")


def check_memcheck(path, problems):
    with open(path) as f:
        text = f.read()
    summary = re.findall(r"ERROR SUMMARY: (\d+) errors", text)
    if summary != ["0"]:
        problems.append(f"memcheck: {summary}\n{text}")
    if "definitely lost" in text and not re.search(r"definitely lost: 0 bytes", text):
        problems.append(f"memcheck reports a leak:\n{text}")


def run_cell(cell):
    """Runs one cell; returns the list of what went wrong (empty when all holds)."""
    problems = []
    work = tempfile.mkdtemp(prefix="measure-faults-")
    try:
        with open(os.path.join(work, "sig.txt"), "w") as f:
            f.write("".join(f"{v:.2f}\n" for v in SIGNAL))
        if cell.blocked:
            os.mkdir(os.path.join(work, cell.blocked))
        log = os.path.join(work, "board.log")
        options = ["--no-wait", "--report", "--log", log]
        options += ["--circuit", "wire"] if cell.excitation else ["--circuit", "open", "--open-volts", str(OPEN_VOLTS)]
        if cell.fault:
            options += ["--fail", cell.fault]
        program = [MEASURE]
        memcheck_log = os.path.join(work, "memcheck.txt")
        if VALGRIND:
            undefined = "yes" if cell.fault == "adc-open" else "no"
            program = [VALGRIND, "--tool=memcheck", f"--undef-value-errors={undefined}", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
                       "--errors-for-leak-kinds=definite,indirect,possible", "--error-exitcode=99",
                       f"--log-file={memcheck_log}", MEASURE]
        answers = f"{PERIOD_MS} {SAMPLES} {cell.runs} " + ("A sig.txt\n" if cell.excitation else "N\n")
        try:
            done = subprocess.run([*PREFIX, BOARDSIM, *options, "--", *program], input=answers, cwd=work,
                                  capture_output=True, text=True, timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return [f"did not end within {TIMEOUT_S} s"]
        if VALGRIND:
            check_memcheck(memcheck_log, problems)

        error_lines, generate_ends, status = expected_console(cell)
        if done.returncode != status:
            problems.append(f"exit status {done.returncode}, expected {status}; stderr {done.stderr!r}")

        # The simulator's report comes last, after the program's own lines.
        err_lines = done.stderr.splitlines(keepends=True)
        report = [line for line in err_lines if line.startswith("boardsim: ")]
        err = "".join(line for line in err_lines if not line.startswith("boardsim: "))
        if "boardsim: open descriptors: 0\n" not in report:
            problems.append(f"descriptors left open: {report!r}")
        if status == 0:
            if err or not done.stdout.endswith(OK_LINE):
                problems.append(f"clean end expected; stderr {err!r}, stdout ends {done.stdout[-80:]!r}")
        else:
            if not err.endswith(FAILED_LINE) or OK_LINE in done.stdout:
                problems.append(f"failed end expected; stderr {err!r}")
            check_mixed(err[: -len(FAILED_LINE)], error_lines, "stderr", problems)
        # Each run's generator is joined before the next run starts, so its "generate end"
        # lies within its own run's lines.
        runs_out = re.split(r"Mereni \d+\n", done.stdout)[1:]
        ends = ["generate end" in text for text in runs_out]
        if ends != generate_ends or done.stdout.count("generate end") != sum(generate_ends):
            problems.append(f"'generate end' in runs {ends}, expected {generate_ends}")

        entries = log_entries(log) if os.path.exists(log) else []
        transfers = [e for e in entries if e.get("call") == "ioctl" and e.get("req", "").startswith("SPI_IOC_MESSAGE")]
        opened = collections.Counter(e["result"] for e in entries if e.get("call") == "open" and e["result"] != "-1")
        closed = collections.Counter(e["fd"] for e in entries if e.get("call") == "close")
        if opened != closed:
            problems.append(f"descriptors opened {dict(opened)}, closed {dict(closed)}")

        # Every sample of every run, from the simulator's log of conversions.
        conversions = [e for e in transfers if e["node"] == "spidev0.0"]
        wanted = 0 if cell.fault == "adc-open" else cell.runs * SAMPLES
        if len(conversions) != wanted:
            problems.append(f"{len(conversions)} conversions reached the board, expected {wanted}")
            return problems
        taken = [e for e in conversions if e["result"] != "-1"]
        if any(e.get("channel") != "1" or e.get("mode") != "single" for e in taken):
            problems.append("a conversion of another channel or mode")
            return problems
        if conversions:
            samples = [int(e["code"]) * ADC_VOLTS_PER_CODE if e["result"] != "-1" else 0.0 for e in conversions]
        else:
            samples = [0.0] * (cell.runs * SAMPLES)  # no node: every reading is 0 V
        limit = transfer_limit(cell.fault, "adc")
        failed = [i + 1 for i, e in enumerate(conversions) if e["result"] == "-1"]
        if failed != (list(range(limit, cell.runs * SAMPLES + 1)) if limit else []):
            problems.append(f"conversions refused: {failed[:3]}...")
        # samples[(r - 1) * SAMPLES + i] is sample i + 1 of run r; the table has a line per sample.
        by_sample = np.array(samples).reshape(cell.runs, SAMPLES).T
        if cell.blocked != TABLE:
            rows = read_table(os.path.join(work, TABLE), cell.runs, problems)
            if len(rows) != SAMPLES or np.any(np.abs(np.array(rows) - by_sample) > 5.1e-7):
                problems.append("the table does not hold the conversions of the log")
        elif os.listdir(os.path.join(work, TABLE)):
            problems.append("something was written into the blocked table")
        if cell.blocked != SPECTRUM:
            bins = read_spectrum(os.path.join(work, SPECTRUM), problems)
            reference = np.fft.fft(by_sample.mean(axis=1))
            tolerance = 5e-7 * SAMPLES + 1e-5 * np.abs(reference) + 1e-4
            if bins is None or len(bins) != SAMPLES or np.any(np.abs(bins - reference) > tolerance):
                problems.append("the spectrum is not the DFT of the averaged conversions")

        # The values the generator gave the DAC: the file's, in order, run after run.
        writes = [e for e in transfers if e["node"] == "spidev0.1"]
        taken = [e for e in writes if e["result"] != "-1"]
        played, refused = expected_dac_writes(cell)
        if len(taken) != played or len(writes) - len(taken) != refused:
            problems.append(f"DAC: {len(taken)} values taken and {len(writes) - len(taken)} refused, "
                            f"expected {played} and {refused}")
        for k, e in enumerate(taken[:played]):
            value = SIGNAL[k % len(SIGNAL)]
            # The code is the voltage's whole number of steps: up to one step below it.
            if e.get("output") != "B" or not value - DAC_VOLTS_PER_CODE - 1e-9 < float(e["volts"]) <= value + 1e-9:
                problems.append(f"DAC write {k + 1}: {e.get('output')} {e.get('volts')} V for {value} V")
                break
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


cells = MEMCHECK if VALGRIND else MATRIX
workers = max(1, min(len(cells), os.cpu_count() or 1))
with concurrent.futures.ThreadPoolExecutor(workers) as pool:
    outcomes = list(pool.map(run_cell, cells))
failures = [(cell, problems) for cell, problems in zip(cells, outcomes) if problems]
for cell, problems in failures:
    print(f"FAIL {name(cell)}:")
    for p in problems:
        print(f"  {p}")
print(f"{len(cells) - len(failures)} of {len(cells)} cells hold" + (" under memcheck" if VALGRIND else ""))
sys.exit(1 if failures else 0)
