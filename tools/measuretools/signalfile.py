"""The signal file that measure's generator plays: written and read here alone.

One value a line, in volts, as "%f" writes it (six decimals, never "-0.000000"),
each within the DAC's [0, 3.3) V. The generator reads decimal numbers by
formatted extraction until the end of the file or the first text that is not a
number; read_signal reads them the same way, so what it returns is what plays.
"""

import math
import re

import numpy

from .board import DAC_LIMIT_VOLTS, DAC_MIN_VOLTS
from .cli import ToolError
from .files import read_bounded
from .results import format_error

VALUE_FORMAT = "{:.6f}"
# A double as the generator's formatted extraction takes it: whitespace, a
# mantissa, and an exponent only where one follows whole.
TOKEN = re.compile(r"[ \t\n\r\v\f]*([+-]?(?:\d+\.?\d*|\.\d+))")
EXPONENT = re.compile(r"[eE][+-]?\d+")
# The signal file: what make-signal can write, with room to spare.
SIGNAL_LIMIT = 16 * 1024 * 1024


def signal_text(values):
    """The file's text, one line per value; every value checked as the text that
    will be written (ToolError naming the first outside the DAC's range)."""
    lines = []
    for index, value in enumerate(values):
        text = VALUE_FORMAT.format(value)
        if text.startswith("-") and float(text) == 0.0:
            text = text[1:]
        written = float(text)
        if not DAC_MIN_VOLTS <= written < DAC_LIMIT_VOLTS:
            low, high = numpy.nanmin(values), numpy.nanmax(values)
            raise ToolError(f"value {text} V (line {index + 1}) lies outside [0, 3.3) V, "
                            f"the DAC's range at gain 2; the signal spans {low:.6f} .. {high:.6f} V; "
                            "change --offset or --amplitude")
        lines.append(text + "\n")
    return "".join(lines)


def read_signal(path):
    """The values the generator plays, read as its formatted extraction reads them.

    Playing ends at the end of the file or at the first text that is not a
    number; what follows is ignored, as the generator ignores it.
    """
    text = read_bounded(path, SIGNAL_LIMIT,
                        f"more than {SIGNAL_LIMIT} bytes, longer than any signal file "
                        "make-signal writes").decode("latin-1")
    values = []
    position, line = 0, 1
    while True:
        match = TOKEN.match(text, position)
        if not match:
            break
        line += text.count("\n", position, match.start(1))
        start, end = match.start(1), match.end(1)
        if end < len(text) and text[end] in "eE":
            exponent = EXPONENT.match(text, end)
            if not exponent:
                break
            end = exponent.end()
        value = float(text[start:end])
        if not math.isfinite(value):
            break
        if not 0.0 <= value < DAC_LIMIT_VOLTS:
            raise format_error(path, line, f"value {text[start:end]} lies outside [0, 3.3) V, "
                               "which the generator cannot play")
        values.append(value)
        position = end
    return numpy.array(values)
