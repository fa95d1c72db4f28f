"""The stepped-sine plan: which values of a signal file play which tone.

make-signal steps writes it beside the signal file as FILE.plan; plot-results
reads it from there. One header line and one line per tone, key=value tokens:
  hold_ms=2 values=1025 offset=1.65 amplitude=1
  tone=1 frequency_hz=5 first=0 settle=100 measured=300 cycles=3
Values are numbered from 0; a tone plays values first .. first+settle+measured-1,
offset + amplitude sin(2 pi f (m - first - settle) hold), and its measured
part, whole cycles, begins at value first+settle. A tone line may carry its own
amplitude=A (measure-response levels each tone); without it the header's holds.
"""

import math
import os

import numpy

from .cli import ToolError
from .files import read_bounded

PLAN_SUFFIX = ".plan"
PLAN_LIMIT = 1024 * 1024


class Tone:
    def __init__(self, number, frequency_hz, first, settle, measured, cycles, amplitude=None):
        self.number, self.frequency_hz = number, frequency_hz
        self.first, self.settle, self.measured, self.cycles = first, settle, measured, cycles
        self.amplitude = amplitude  # None: the plan's

    @property
    def start(self):
        """The first value of the measured part."""
        return self.first + self.settle

    @property
    def end(self):
        """One past the tone's last value."""
        return self.first + self.settle + self.measured


class Plan:
    def __init__(self, hold_ms, offset, amplitude, tones):
        self.hold_ms, self.offset, self.amplitude, self.tones = hold_ms, offset, amplitude, tones

    @property
    def values(self):
        return self.tones[-1].end if self.tones else 0

    def signal(self):
        """The voltages the plan plays, before they are written with six decimals."""
        out = numpy.zeros(self.values)
        for tone in self.tones:
            m = numpy.arange(tone.first, tone.end) - tone.start
            amplitude = self.amplitude if tone.amplitude is None else tone.amplitude
            out[tone.first: tone.end] = self.offset + amplitude * numpy.sin(
                2 * math.pi * tone.frequency_hz * m * self.hold_ms / 1000.0)
        return out

    def text(self):
        lines = [f"hold_ms={self.hold_ms} values={self.values} offset={self.offset!r} "
                 f"amplitude={self.amplitude!r}\n"]
        for t in self.tones:
            lines.append(f"tone={t.number} frequency_hz={t.frequency_hz!r} first={t.first} settle={t.settle} "
                         f"measured={t.measured} cycles={t.cycles}"
                         + ("" if t.amplitude is None else f" amplitude={t.amplitude!r}") + "\n")
        return "".join(lines)


def plan_path(signal_path):
    return signal_path + PLAN_SUFFIX


def read_plan(path):
    """The plan at path; ToolError naming the file and line when it is not one."""
    text = read_bounded(path, PLAN_LIMIT, f"more than {PLAN_LIMIT} bytes: not a plan").decode("latin-1")
    lines = [line for line in text.split("\n") if line.strip()]
    if not lines:
        raise ToolError(f"{path}:1: an empty plan")

    def fields(number, line, keys, optional=()):
        found = dict(token.partition("=")[::2] for token in line.split())
        try:
            return ([float(found[key]) for key in keys]
                    + [float(found[key]) if key in found else None for key in optional])
        except (KeyError, ValueError):
            raise ToolError(f"{path}:{number}: expected {' '.join(k + '=' for k in keys)}") from None

    hold, values, offset, amplitude = fields(1, lines[0], ("hold_ms", "values", "offset", "amplitude"))
    tones, expected_first = [], 0
    for number, line in enumerate(lines[1:], start=2):
        n, f, first, settle, measured, cycles, own_amplitude = fields(
            number, line, ("tone", "frequency_hz", "first", "settle", "measured", "cycles"), ("amplitude",))
        if first != expected_first or measured < 1 or settle < 0 or not f > 0 or cycles < 1:
            raise ToolError(f"{path}:{number}: tone {n:g} does not follow the one before it")
        tones.append(Tone(int(n), f, int(first), int(settle), int(measured), int(cycles), own_amplitude))
        expected_first = int(first + settle + measured)
    plan = Plan(int(hold), offset, amplitude, tones)
    if plan.values != values:
        raise ToolError(f"{path}:1: values={values:g}, but the tones play {plan.values}")
    return plan


def check_plan(plan, signal, hold_ms, path, signal_path):
    """That the signal file holds what the plan plays, at the generator's hold."""
    if plan.hold_ms != hold_ms:
        raise ToolError(f"{path} does not match the period: it holds values {plan.hold_ms} ms, "
                        f"the generator {hold_ms} ms")
    if len(signal) != plan.values or numpy.abs(plan.signal() - signal).max(initial=0) > 1e-6 * 1.01:
        raise ToolError(f"{path} does not match {signal_path}: the file is not the stepped sine the "
                        "plan describes")


def find_plan(signal_path):
    """The plan beside the signal file, or None."""
    path = plan_path(signal_path)
    return (read_plan(path), path) if os.path.exists(path) else (None, path)
