#!/usr/bin/python3
"""Whole measurements of `measure` under every fault of the simulated board, pauses skipped.

Usage: fault_matrix.py [--memcheck VALGRIND] [UNITTEST ARGUMENTS...] -- [EMULATOR WORDS...] BOARDSIM MEASURE

Before `--`: what unittest takes (a group such as AdcFaults, one cell such as
AdcFaults.test_adc_open_excitation_3_runs, -v, -k PATTERN). After it: in a cross build the
emulator's command line, which starts the launcher, then the launcher and the program.

Cells, one test each, grouped by what fails: each fault of the simulator, and no fault, with and
without excitation, with one run and with several; each result file blocked by a directory of
its name, and each a link to /dev/full, which opens but takes no line, as a full disk. For every
cell the program must end by itself, with the messages and exit status the program gives for
that failure (worked out below from what the fault does, not written down per cell), every
run's generator must have been joined (its "generate end" or its error line, never an abort),
the measurement table must hold every conversion the simulator logged (a failed one as
0.000000), the spectrum must be the DFT of the true average of those conversions, the DAC must
have been given the signal file's values in order, and the simulator's report must show no
descriptor left open. The console is compared line by line: within a run the sampler's and the
generator's lines may come in either order, so each thread's lines are compared in their own
order, and the run's lines must be whole lines of the two threads and nothing else.

The group Memcheck is the leak-and-error check, run with --memcheck: a few cells that take the
program's different ways out, each with `measure` under valgrind's memcheck, which must report
no error and no leaked block; the checks above still apply. The simulator fills the driver's
receive buffer with process_vm_writev, a write memcheck does not see in its own process, so
every reading would look undefined: undefined-value tracking is therefore on only where no
conversion reaches the board (adc-open), and off elsewhere, where reads and writes out of
bounds, bad frees and leaks are still checked.
"""
import collections
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np


def split_arguments(argv):
    valgrind = None
    if argv[:1] == ["--memcheck"] and len(argv) > 1:
        valgrind, argv = argv[1], argv[2:]
    if "--" not in argv or len(argv) - argv.index("--") < 3:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} [--memcheck VALGRIND] [UNITTEST ARGUMENTS...] -- "
                 "[EMULATOR...] BOARDSIM MEASURE")
    at = argv.index("--")
    return valgrind, argv[:at], argv[at + 1:]


VALGRIND, UNITTEST_ARGUMENTS, PROGRAM_WORDS = split_arguments(sys.argv[1:])
PREFIX = PROGRAM_WORDS[:-2]
BOARDSIM, MEASURE = (os.path.abspath(word) for word in PROGRAM_WORDS[-2:])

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
# A node that does not open: the C library's text for the errno the simulator gives its fault.
OPEN_REASONS = {"open": "No such file or directory", "speed": "Invalid argument", "mode": "Invalid argument"}
OPEN_LINE = "Nelze otevrit {} {}: {}\n"
DAC_TRANSFER_LINE = "Chyba generatoru: error setting the dac raw value\n"
ADC_FAILED_LINE = "Prevod ADC se nezdaril u {} z {} vzorku, zapsano jako 0 V.\n"
BLOCKED_LINE = "Nelze otevrit soubor {} pro zapis.\n"
WRITE_FAILED_LINE = "Zapis do souboru {} se nezdaril.\n"
START_LINE = "start programu:\n"
PROMPT_LINE = ("Zadejte periodu signalu (v ms): Zadejte pocet vzorku (100-256): "
               "Zadejte pocet mereni (1-10): Chcete vstup generovat? (A/N): ")
FILE_PROMPT = "Zadejte cely nazev souboru (ve formatu ____.txt) s generovanym signalem: "
SAMPLER_LINE = "sample interval: 10\n"
GENERATOR_START_LINE = "generate interval: 1\n"
GENERATE_END_LINE = "generate end\n"
DFT_LINES = [re.compile(r"dft\n"), re.compile(r"cas vypoctu: \d+ milisekund\n"), re.compile(r"to je: \d+ sekund\n")]
# The generator's error lines; all others on standard error during a run are the sampler's.
def is_generator_error(line):
    return line.startswith("Nelze otevrit DAC ") or line == DAC_TRANSFER_LINE


# blocked: a result file that cannot be opened (a directory of its name); full: one that opens
# but takes no line (a link to /dev/full, as a full disk).
Cell = collections.namedtuple("Cell", "fault excitation runs blocked full", defaults=(None,))


def test_name(cell):
    """A method name that says the cell: test_adc_transfer_50_excitation_3_runs."""
    parts = [cell.fault or "no_fault", "excitation" if cell.excitation else "no_excitation", f"{cell.runs}_runs"]
    if cell.blocked:
        parts.append(f"{cell.blocked}_blocked")
    if cell.full:
        parts.append(f"{cell.full}_full")
    return "test_" + re.sub(r"[^0-9a-zA-Z]+", "_", "_".join(parts)).strip("_")


# Transfer limits within the first run, at its last transfer and at the first of the second run.
FAULTS = [None, "adc-open", "adc-speed", "adc-mode", "adc-transfer@50", "adc-transfer@100", "adc-transfer@101",
          "dac-open", "dac-speed", "dac-mode", "dac-transfer@8", "dac-transfer@20", "dac-transfer@21"]
MATRIX = [Cell(f, e, r, None) for f, e, r in itertools.product(FAULTS, (False, True), (1, SEVERAL_RUNS))]
MATRIX += [Cell(None, e, r, b) for b, e, r in itertools.product((TABLE, SPECTRUM), (False, True), (1, SEVERAL_RUNS))]
MATRIX += [Cell(None, e, r, None, f)
           for f, e, r in itertools.product((TABLE, SPECTRUM), (False, True), (1, SEVERAL_RUNS))]

# Under memcheck: the clean end, the generator's exception, a device that does not open, a
# failed conversion, a result file that cannot be opened and one that takes no line.
MEMCHECK = [Cell(None, True, 2, None), Cell("dac-transfer@21", True, 2, None), Cell("adc-open", True, 2, None),
            Cell("dac-open", True, 1, None), Cell("adc-transfer@50", False, 1, None), Cell(None, True, 1, TABLE),
            Cell(None, False, 1, None, SPECTRUM)]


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
    """What each run prints, per thread: for run r, (sampler's error lines, generator's error
    lines, generator's lines on standard output); then the error lines after the runs and the
    exit status of the cell."""
    adc_setup_fails = cell.fault in ("adc-open", "adc-speed", "adc-mode")
    dac_setup_fails = cell.fault in ("dac-open", "dac-speed", "dac-mode")
    dac_limit = transfer_limit(cell.fault, "dac")
    # Runs whose generator plays every value; a failed transfer counts towards the limit too,
    # and every transfer after it fails, so once a run has failed the later ones fail at once.
    played_runs = cell.runs
    if dac_limit is not None:
        played_runs = min(cell.runs, (dac_limit - 1) // len(SIGNAL))
    runs = []
    for run in range(1, cell.runs + 1):
        sampler, generator, generator_out = [], [], []
        if adc_setup_fails:
            sampler.append(OPEN_LINE.format("ADC", "/dev/spidev0.0", OPEN_REASONS[cell.fault[4:]]))
        if failed_conversions(cell, run):
            sampler.append(ADC_FAILED_LINE.format(failed_conversions(cell, run), SAMPLES))
        if cell.excitation:
            if dac_setup_fails:
                generator.append(OPEN_LINE.format("DAC", "/dev/spidev0.1", OPEN_REASONS[cell.fault[4:]]))
            generator_out.append(GENERATOR_START_LINE)
            if cell.fault == "dac-open" or run > played_runs:
                generator.append(DAC_TRANSFER_LINE)  # a node that never opened fails at the first value
            else:
                generator_out.append(GENERATE_END_LINE)
        runs.append((sampler, generator, generator_out))
    after = [BLOCKED_LINE.format(cell.blocked)] if cell.blocked else []
    if cell.full:
        after.append(WRITE_FAILED_LINE.format(cell.full))
    failed = after or any(sampler or generator for sampler, generator, _ in runs)
    return runs, after, (1 if failed else 0)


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


def match_lines(lines, expected):
    """Whether `lines` are exactly `expected`, each a string or a pattern for a whole line."""
    return len(lines) == len(expected) and all(
        line == want if isinstance(want, str) else want.fullmatch(line) is not None for line, want in zip(lines, expected))


def check_two_threads(lines, mine, others, is_others, what, problems):
    """`lines` are the lines of two threads: `mine` in their order and `others` (those for which
    is_others holds) in theirs, in any interleaving, and nothing else."""
    got_mine = [line for line in lines if not is_others(line)]
    got_others = [line for line in lines if is_others(line)]
    if got_mine != mine or got_others != others:
        problems.append(f"{what}: {lines!r}, expected {mine!r} and {others!r} in any interleaving")


def check_console(cell, stdout, stderr, problems):
    """Both console streams line by line; the run blocks of standard error are cut by the
    count of lines each run prints there."""
    runs, after, status = expected_console(cell)
    head = [START_LINE, PROMPT_LINE + (FILE_PROMPT if cell.excitation else "")]
    out = stdout.splitlines(keepends=True)
    err = stderr.splitlines(keepends=True)
    if not out or not out[0] == START_LINE or len(out) < 2 or not out[1].startswith(head[1]):
        problems.append(f"stdout does not start with the dialogue: {stdout[:200]!r}")
        return
    out[1] = out[1][len(head[1]):]
    position = 1
    for run, (sampler, generator, generator_out) in enumerate(runs, start=1):
        if out[position:position + 1] != [f"Mereni {run}\n"]:
            problems.append(f"run line {run} expected at line {position + 1} of stdout: {out[position:position + 1]!r}")
            return
        block = out[position + 1:position + 2 + len(generator_out)]
        check_two_threads(block, [SAMPLER_LINE], generator_out, lambda line: line.startswith("generate "),
                          f"stdout of run {run}", problems)
        position += 2 + len(generator_out)
    tail = DFT_LINES + ([OK_LINE] if status == 0 else [])
    if not match_lines(out[position:], tail):
        problems.append(f"stdout after the runs: {out[position:]!r}")

    position = 0
    for run, (sampler, generator, _) in enumerate(runs, start=1):
        block = err[position:position + len(sampler) + len(generator)]
        check_two_threads(block, sampler, generator, is_generator_error, f"stderr of run {run}",
                          problems)
        position += len(sampler) + len(generator)
    tail = after + ([FAILED_LINE] if status == 1 else [])
    if err[position:] != tail:
        problems.append(f"stderr after the runs: {err[position:]!r}, expected {tail!r}")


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
        if cell.full:
            os.symlink("/dev/full", os.path.join(work, cell.full))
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

        _, _, status = expected_console(cell)
        if done.returncode != status:
            problems.append(f"exit status {done.returncode}, expected {status}; stderr {done.stderr!r}")

        # The simulator's report comes last, after the program's own lines.
        err_lines = done.stderr.splitlines(keepends=True)
        report = [line for line in err_lines if line.startswith("boardsim: ")]
        err = "".join(line for line in err_lines if not line.startswith("boardsim: "))
        if "boardsim: open descriptors: 0\n" not in report:
            problems.append(f"descriptors left open: {report!r}")
        check_console(cell, done.stdout, err, problems)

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
        if cell.full == TABLE:
            pass  # nothing to read back; the average is still taken, as the spectrum shows
        elif cell.blocked != TABLE:
            rows = read_table(os.path.join(work, TABLE), cell.runs, problems)
            if len(rows) != SAMPLES or np.any(np.abs(np.array(rows) - by_sample) > 5.1e-7):
                problems.append("the table does not hold the conversions of the log")
        elif os.listdir(os.path.join(work, TABLE)):
            problems.append("something was written into the blocked table")
        if SPECTRUM not in (cell.blocked, cell.full):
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


class Cells(unittest.TestCase):
    """A group of cells, one test method each (added below)."""

    def check_cell(self, cell):
        problems = run_cell(cell)
        self.assertEqual(problems, [], "\n  ".join(["", *problems]))


def add_group(name, cells, doc, condition=None):
    """A test class `name` with one test per cell."""
    group = type(name, (Cells,), {"__doc__": doc})
    for cell in cells:
        def test(self, cell=cell):
            if condition:
                condition(self)
            self.check_cell(cell)
        test.__name__ = test_name(cell)
        setattr(group, test.__name__, test)
    globals()[name] = group


def needs_valgrind(test):
    if not VALGRIND:
        test.skipTest("needs --memcheck VALGRIND")


def not_under_valgrind(test):
    if VALGRIND:
        test.skipTest("a matrix cell, not a memcheck cell")


add_group("NoFault", [c for c in MATRIX if c.fault is None and not c.blocked and not c.full],
          "A board without a fault.", not_under_valgrind)
add_group("AdcFaults", [c for c in MATRIX if (c.fault or "").startswith("adc-")], "Each fault of the ADC node.",
          not_under_valgrind)
add_group("DacFaults", [c for c in MATRIX if (c.fault or "").startswith("dac-")], "Each fault of the DAC node.",
          not_under_valgrind)
add_group("BlockedFiles", [c for c in MATRIX if c.blocked], "Each result file blocked by a directory.",
          not_under_valgrind)
add_group("UnwritableFiles", [c for c in MATRIX if c.full], "Each result file a link to /dev/full.",
          not_under_valgrind)
add_group("Memcheck", MEMCHECK, "Cells under valgrind's memcheck.", needs_valgrind)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *UNITTEST_ARGUMENTS])
