#!/usr/bin/python3
"""Whole measurements of `measure` under the simulated board, pauses skipped.

Usage: measurement_test.py [EMULATOR WORDS...] BOARDSIM MEASURE

In a cross build the emulator's command line comes first and starts the launcher.

Every case runs the program in a fresh working directory with the answers on standard input
and checks the console text, the exit status and both result files. The spectrum file is
checked against NumPy's FFT of the averaged record read back from the measurement table.
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy as np

PREFIX, BOARDSIM, MEASURE = sys.argv[1:-2], sys.argv[-2], sys.argv[-1]

PROMPTS = ("Zadejte periodu signalu (v ms): Zadejte pocet vzorku (100-256): "
           "Zadejte pocet mereni (1-10): Chcete vstup generovat? (A/N): ")
FILE_PROMPT = "Zadejte cely nazev souboru (ve formatu ____.txt) s generovanym signalem: "
OK_LINE = "Vsechno probehlo v poradku :) \n"
FAILED_LINE = "Mereni skoncilo s chybami.\n"
FAILED_CONVERSIONS = "Prevod ADC se nezdaril u {} z {} vzorku, zapsano jako 0 V.\n"
ADC_STEP = 3.3 / 4096
DFT_LINES = re.compile(r"dft\ncas vypoctu: \d+ milisekund\nto je: \d+ sekund\n")

failures = []


def check(condition, what):
    if not condition:
        failures.append(f"{current}: {what}")


def run(answers, options=(), files=None, directories=(), limits=None):
    """Runs one measurement; returns (status, stdout, stderr, directory)."""
    work = tempfile.mkdtemp(prefix="measure-e2e-")
    for name, text in (files or {}).items():
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    for name in directories:
        os.mkdir(os.path.join(work, name))
    command = [*PREFIX, BOARDSIM, "--no-wait", *options, "--", MEASURE]
    done = subprocess.run(command, input=answers, cwd=work, capture_output=True, text=True, timeout=120,
                          preexec_fn=limits)
    return done.returncode, done.stdout, done.stderr, work


def table(work):
    """The measurement table as a list of rows of voltages, checking its labels."""
    rows = []
    with open(os.path.join(work, "measurements_2.txt")) as f:
        text = f.read()
    check(text.endswith(" \n"), "table ends with a blank and a line feed")
    for k, line in enumerate(text.split("\n")[:-1], start=1):
        fields = line.split(" ")
        check(fields[-1] == "", f"line {k} ends with a blank")
        row = []
        for r, field in enumerate(fields[:-1], start=1):
            label, _, volts = field.partition(":")
            check(label == f"{k}.{r}", f"label {label} on line {k}")
            check(re.fullmatch(r"-?\d+\.\d{6}", volts) is not None, f"six decimals in {field}")
            row.append(float(volts))
        rows.append(row)
    return rows


def spectrum(work):
    with open(os.path.join(work, "mer_2_dft.txt")) as f:
        lines = f.read().split("\n")
    check(lines[-1] == "", "spectrum ends with a line feed")
    bins = []
    for line in lines[:-1]:
        m = re.fullmatch(r"Re (\S+) Im (\S+)", line)
        check(m is not None, f"spectrum line {line!r}")
        if m:
            bins.append(complex(float(m.group(1)), float(m.group(2))))
    return np.array(bins)


def check_spectrum(work, averaged):
    bins = spectrum(work)
    check(len(bins) == len(averaged), "one bin per sample")
    if len(bins) != len(averaged):
        return
    reference = np.fft.fft(np.array(averaged))
    # The table holds six decimals and the spectrum six significant digits.
    tolerance = 5e-7 * len(averaged) + 1e-5 * np.abs(reference) + 1e-4
    check(np.all(np.abs(bins - reference) <= tolerance), "spectrum is the FFT of the averaged table")


def check_mixed(block, lines, what):
    """A run's lines of the sampler and the generator may mix piece by piece: compare the
    characters, which catches any missing or extra text whatever the interleaving."""
    check(sorted(block) == sorted("".join(lines)), f"{what}: {block!r}")


def level(index):
    """The voltage of block `index` of the test signal: steps of 0.3 V, 0 to 2.7 V."""
    return 0.3 * (index % 10)


# 1000 values, one per millisecond with a period of 1000 ms. Value j belongs to block
# (j + 5) // 10, so the sample taken every 10 ms falls in the middle of a block whichever of
# two neighbouring values it meets.
SIGNAL = "".join(f"{level((j + 5) // 10):.4f}\n" for j in range(1000))


current = "without excitation"
status, out, err, work = run("1000\n100\n2\nN\n", ["--circuit", "wire"])
check(status == 0, f"status {status}")
check(err == "", f"stderr {err!r}")
expected = "start programu:\n" + PROMPTS + "Mereni 1\nsample interval: 10\nMereni 2\nsample interval: 10\n"
check(out.startswith(expected), f"stdout {out!r}")
check(DFT_LINES.fullmatch(out[len(expected):-len(OK_LINE)]) is not None, f"dft lines in {out!r}")
check(out.endswith(OK_LINE), "closing line")
rows = table(work)
check(len(rows) == 100 and all(row == [0.0, 0.0] for row in rows), "100 lines of two zero samples")
with open(os.path.join(work, "mer_2_dft.txt")) as f:
    check(f.read() == "Re 0 Im 0\n" * 100, "all-zero spectrum")
shutil.rmtree(work)

for runs in (1, 10):
    current = f"{runs} runs without excitation"
    status, out, err, work = run(f"-7 256 {runs} n\n", ["--circuit", "open", "--open-volts", "1.65"])
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    check(re.findall(r"Mereni (\d+)\n", out) == [str(r) for r in range(1, runs + 1)], f"run lines in {out!r}")
    check(out.count("sample interval: 0\n") == runs, "interval 0 for a negative period")
    rows = table(work)
    check(len(rows) == 256 and all(row == [1.65] * runs for row in rows), "256 lines of 1.65 V per run")
    check_spectrum(work, [1.65] * 256)
    shutil.rmtree(work)

current = "with excitation"
status, out, err, work = run("1000 100 3 A sig.txt\n", ["--circuit", "wire"], {"sig.txt": SIGNAL})
check(status == 0, f"status {status}")
check(err == "", f"stderr {err!r}")
head = "start programu:\n" + PROMPTS + FILE_PROMPT
check(out.startswith(head), "prompts")
body = out[len(head):]
parts = re.split(r"Mereni (\d+)\n", body)
check(parts[0] == "" and parts[1::2] == ["1", "2", "3"], f"run lines in {body!r}")
for r, block in enumerate(parts[2::2], start=1):
    if r == 3:
        tail = re.search(r"dft\n.*", block, re.S)
        check(tail is not None and tail.group(0).endswith(OK_LINE), "dft and closing lines")
        block = block[: tail.start()] if tail else block
    check_mixed(block, ["sample interval: 10\n", "generate interval: 1\n", "generate end\n"], f"run {r}")
rows = table(work)
check(len(rows) == 100, "100 lines")
for i, row in enumerate(rows):
    check(len(row) == 3, f"three runs on line {i + 1}")
    for v in row:
        check(abs(v - level(i)) <= ADC_STEP + 0.001, f"sample {i + 1}: {v} for {level(i)} V")
averaged = [sum(row) / len(row) for row in rows]
check_spectrum(work, averaged)
with open(os.path.join(work, "mer_2_dft.txt")) as f:
    excited_spectrum = f.read()
shutil.rmtree(work)

current = "signal longer than the sampling"
status, out, err, work = run("1000 100 2 A sig.txt\n", ["--circuit", "wire", "--report"],
                             {"sig.txt": SIGNAL * 2})
check(status == 0, f"status {status}")
check("boardsim: DAC writes: 4000," in err, f"every value of both runs played: {err!r}")
parts = re.split(r"Mereni \d+\n", out)
check(len(parts) == 3 and all("generate end\n" in p for p in parts[1:]), f"each run waits for its generator: {out!r}")
check(len(table(work)) == 100 and all(len(row) == 2 for row in table(work)), "100 samples per run")
shutil.rmtree(work)

current = "measurement table cannot be written"
status, out, err, work = run("1000 100 3 A sig.txt\n", ["--circuit", "wire"], {"sig.txt": SIGNAL},
                             ["measurements_2.txt"])
check(status == 1, f"status {status}")
check(err == "Nelze otevrit soubor measurements_2.txt pro zapis.\n" + FAILED_LINE, f"stderr {err!r}")
check(OK_LINE not in out, "no closing line")
with open(os.path.join(work, "mer_2_dft.txt")) as f:
    check(f.read() == excited_spectrum, "the spectrum of the true average, not of zeros")
shutil.rmtree(work)

current = "bad value in the signal file"
status, out, err, work = run("1000 100 2 A sig.txt\n", ["--circuit", "wire"], {"sig.txt": "1.0\n0.5\nkonec\n"})
check(status == 1, f"status {status}")
message = "Soubor sig.txt: neplatna hodnota na pozici 3, prehravani ukonceno.\n"
check(err == message * 2 + FAILED_LINE, f"stderr {err!r}")
check(out.count("generate end\n") == 2 and OK_LINE not in out, f"stdout {out!r}")
check(len(table(work)) == 100, "table written")
shutil.rmtree(work)

current = "value out of the DAC's range"
status, out, err, work = run("1000 100 1 A sig.txt\n", ["--circuit", "wire"], {"sig.txt": "1.0\n3.3\n1.0\n"})
check(status == 1, f"status {status}")
check(err == "Chyba generatoru: set_dac_voltage voltage out of range\n" + FAILED_LINE, f"stderr {err!r}")
check("generate end" not in out and "dft\n" in out, f"stdout {out!r}")
shutil.rmtree(work)

current = "conversions fail from the middle of the second run"
samples, limit = 100, 151  # the limit-th conversion of the program and every later one fail
status, out, err, work = run(f"1000 {samples} 2 N\n", ["--circuit", "open", "--open-volts", "1.65",
                                                       "--fail", f"adc-transfer@{limit}"])
check(status == 1, f"status {status}")
check(err == FAILED_CONVERSIONS.format(2 * samples - limit + 1, samples) + FAILED_LINE, f"stderr {err!r}")
check(OK_LINE not in out and "dft\n" in out, f"stdout {out!r}")
rows = table(work)
expected_rows = [[1.65, 1.65 if samples + i + 1 < limit else 0.0] for i in range(samples)]
check(rows == expected_rows, "the failed conversions recorded as 0 V, the others as read")
check_spectrum(work, [sum(row) / 2 for row in expected_rows])
shutil.rmtree(work)

current = "no board"
status, out, err, work = run("100 100 2 N\n", ["--fail", "adc-open", "--fail", "dac-open"])
check(status == 1, f"status {status}")
check(err == ("Nelze otevrit ADC /dev/spidev0.0\n" + FAILED_CONVERSIONS.format(100, 100)) * 2 + FAILED_LINE,
      f"stderr {err!r}")
check(all(row == [0.0, 0.0] for row in table(work)), "zeros recorded")
shutil.rmtree(work)

current = "every node closed again"
status, out, err, work = run("1000 100 2 A sig.txt\n", ["--circuit", "wire", "--report"], {"sig.txt": SIGNAL})
check(status == 0, f"status {status}")
check("boardsim: open descriptors: 0\n" in err, f"stderr {err!r}")
shutil.rmtree(work)

current = "end of input"
status, out, err, work = run("1000 100 ", ["--log", "calls.log"])
check(status == 1, f"status {status}")
check(err == "Neocekavany konec vstupu.\n", f"stderr {err!r}")
check(out == "start programu:\n" + PROMPTS[:PROMPTS.index("Chcete")], f"stdout {out!r}")
log = os.path.join(work, "calls.log")
check(not os.path.exists(log) or os.path.getsize(log) == 0, "no device call")
check(sorted(os.listdir(work)) in ([], ["calls.log"]), f"files {os.listdir(work)}")
shutil.rmtree(work)

current = "an exception reaches main"
# A thread's stack is as large as the stack limit; with 1 GiB of stack and 512 MiB of address
# space the generator thread cannot be created.
def small_address_space():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.RLIM_INFINITY))
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


with open(MEASURE, "rb") as program:
    image = program.read()
sanitized = any(name in image for name in (b"__asan_init", b"__tsan_init", b"__msan_init"))
if not PREFIX and not sanitized:  # sanitizers, like emulators, reserve more address space
    status, out, err, work = run("1000 100 2 A sig.txt\n", ["--circuit", "wire"], {"sig.txt": SIGNAL},
                                 limits=small_address_space)
    check(status == 1, f"status {status}")
    check(re.fullmatch(r"Chyba: .+\n", err) is not None, f"stderr {err!r}")
    check(out.endswith("Mereni 1\n"), f"stdout {out!r}")
    check(os.listdir(work) == ["sig.txt"], "no result file")
    shutil.rmtree(work)

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("all measurements as expected")
