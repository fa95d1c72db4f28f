"""measure's files, read exactly as measure writes (or reads) them.

measurements_2.txt: one line per sample, fields "k.r:<%f> " side by side.
mer_2_dft.txt: one line per bin, "Re <%g> Im <%g>" in a stream's default notation.
(The signal file, which measure reads too, is signalfile's.)

Each is read within a bound a little above the most measure can write (256
samples of 10 runs), so that a wrong file such as /dev/zero is refused at once.
"""

import re

import numpy

from .board import ADC_STEP_VOLTS, ADC_STEPS, MAX_RUNS, MAX_SAMPLES
from .cli import ToolError
from .files import read_bounded

# measurements_2.txt: fields "k.r:<%f> " side by side, one line per sample.
FIELD = re.compile(r"(\d+)\.(\d+):(-?\d+\.\d{6}) ")
LINE = re.compile(rf"(?:{FIELD.pattern})+")
# mer_2_dft.txt: "Re <%g> Im <%g>" per bin, in a stream's default notation.
NUMBER_G = r"-?\d+(?:\.\d+)?(?:e[+-]\d{2,})?"
BIN_LINE = re.compile(rf"Re ({NUMBER_G}) Im ({NUMBER_G})")

# The readings measure can write: code 0 .. 4095 times the ADC's step, with six decimals.
MAX_READING_VOLTS = round((ADC_STEPS - 1) * ADC_STEP_VOLTS, 6)
# The longest field measure writes is "256.10:3.299194 "; this leaves room for
# any reading "%f" can give, and one line more than the most measure writes.
FIELD_BYTES = 40
MEASUREMENTS_LIMIT = (MAX_SAMPLES + 1) * (MAX_RUNS * FIELD_BYTES + 1)
# "Re -1.23457e+06 Im -1.23457e+06" is 31 bytes.
BIN_BYTES = 64
SPECTRUM_LIMIT = (MAX_SAMPLES + 1) * BIN_BYTES


def format_error(path, line, what):
    return ToolError(f"{path}:{line}: {what}")


def split_lines(path, data):
    """The file's lines; each must end with a line feed, as measure writes them."""
    lines = data.decode("latin-1").split("\n")
    if lines[-1] != "":
        raise format_error(path, len(lines), "the line has no line end (was the file cut short?)")
    return lines[:-1]


def read_measurements(path):
    """The runs as an array [run, sample] of volts."""
    data = read_bounded(path, MEASUREMENTS_LIMIT,
                        f"more than {MEASUREMENTS_LIMIT} bytes, more than measure writes "
                        f"({MAX_SAMPLES} samples of {MAX_RUNS} runs)")
    lines = split_lines(path, data)
    if not lines:
        raise format_error(path, 1, "no samples: the file is empty")
    if len(lines) > MAX_SAMPLES:
        raise format_error(path, MAX_SAMPLES + 1, f"more than {MAX_SAMPLES} samples, "
                           "more than measure records in a run")
    runs = None
    table = []
    for number, line in enumerate(lines, start=1):
        if not LINE.fullmatch(line):
            raise format_error(path, number, "expected fields such as "
                               f"'{number}.1:0.000000 ', each ending in a blank")
        fields = FIELD.findall(line)
        if runs is None:
            runs = len(fields)
            if runs > MAX_RUNS:
                raise format_error(path, number, f"{runs} runs, more than measure makes ({MAX_RUNS})")
        if len(fields) != runs:
            raise format_error(path, number, f"{len(fields)} runs, but line 1 has {runs}")
        for run, (sample_label, run_label, _) in enumerate(fields, start=1):
            if int(sample_label) != number or int(run_label) != run:
                raise format_error(path, number, f"field {run} is labelled {sample_label}.{run_label}:, "
                                   f"expected {number}.{run}:")
        readings = [float(volts) for _, _, volts in fields]
        for run, volts in enumerate(readings, start=1):
            if not 0.0 <= volts <= MAX_READING_VOLTS:
                raise format_error(path, number, f"field {number}.{run}: {volts:f} V lies outside the ADC's "
                                   f"readings, 0 .. {MAX_READING_VOLTS:f} V")
        table.append(readings)
    return numpy.array(table).T


def read_spectrum(path):
    """The bins as a complex array."""
    data = read_bounded(path, SPECTRUM_LIMIT,
                        f"more than {SPECTRUM_LIMIT} bytes, more than measure writes ({MAX_SAMPLES} bins)")
    bins = []
    for number, line in enumerate(split_lines(path, data), start=1):
        match = BIN_LINE.fullmatch(line)
        if not match:
            raise format_error(path, number, "expected 'Re <number> Im <number>'")
        bins.append(complex(float(match.group(1)), float(match.group(2))))
    return numpy.array(bins, dtype=complex)
