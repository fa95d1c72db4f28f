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

from .board import DAC_LIMIT_VOLTS, DAC_MIN_VOLTS, VALUES_PER_PERIOD
from .cli import ToolError
from .files import read_bounded
from . import keyvalue
from .keyvalue import KeyValueError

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


def lay_out_tones(frequencies, hold_ms, settle, cycles, first_number=1, settle_ms=0.0, lead_in_ms=0.0):
    """The tones as a plan plays them, one after another from value 0: each settles
    `settle` cycles (and at least settle_ms) and is measured over `cycles` whole cycles
    in a whole number of values, so that it begins and ends at the offset (sin 0) and
    the signal has no jump between tones; the first settles at least lead_in_ms too,
    so that the step from the DAC's earlier level passes. A tone's frequency is the
    nearest that a whole number of values holds in its cycles. The callers hold the
    tones to their own limits (rate, samples per tone, the record)."""
    hold_s = hold_ms / 1000.0
    tones, first = [], 0
    for number, frequency in enumerate(frequencies, start=first_number):
        measured = max(1, round(cycles / (frequency * hold_s)))
        actual = cycles / (measured * hold_s)
        settling = max(settle, math.ceil(settle_ms / 1000.0 * actual - 1e-9))
        if not tones:
            settling = max(settling, math.ceil(lead_in_ms / 1000.0 * actual - 1e-9))
        settle_values = round(settling / (actual * hold_s))
        tones.append(Tone(number, actual, first, settle_values, measured, cycles))
        first += settle_values + measured
    return tones


def plan_path(signal_path):
    return signal_path + PLAN_SUFFIX


# What a plan's numbers may be: make-signal writes no other (values and cycles
# as it bounds them, a hold that a signed 32-bit period gives).
MAX_PLAN_VALUES = 16 * 1024 * 1024
MAX_HOLD_MS = (2**31 - 1) // VALUES_PER_PERIOD
MAX_TONE_CYCLES = 1000


def _fields(path, line_number, line, keys, optional=()):
    """The numbers of keys on the line, then of the optional ones (None where
    missing): (name, low, high, whole) each; ToolError naming the line for a field
    missing, not a number, not finite or out of range."""
    found = keyvalue.fields(line)
    values = []
    for key, low, high, whole in (*keys, *optional):
        if key not in found and (key, low, high, whole) in optional:
            values.append(None)
            continue
        if key not in found:
            raise ToolError(f"{path}:{line_number}: expected {' '.join(k[0] + '=' for k in keys)}")
        try:
            values.append(keyvalue.number(found, key, low, high, whole))
        except KeyValueError as bad:
            raise ToolError(f"{path}:{line_number}: {bad}") from None
    return values


def read_plan(path):
    """The plan at path; ToolError naming the file and line when it is not one, or
    when any of its numbers is not finite or out of range."""
    text = read_bounded(path, PLAN_LIMIT, f"more than {PLAN_LIMIT} bytes: not a plan").decode("latin-1")
    lines = [(number, line) for number, line in enumerate(text.split("\n"), start=1) if line.strip()]
    if not lines:
        raise ToolError(f"{path}:1: an empty plan")
    number, header = lines[0]
    hold, values, offset, amplitude = _fields(path, number, header, (
        ("hold_ms", 1, MAX_HOLD_MS, True), ("values", 1, MAX_PLAN_VALUES, True),
        ("offset", DAC_MIN_VOLTS, DAC_LIMIT_VOLTS, False), ("amplitude", -DAC_LIMIT_VOLTS, DAC_LIMIT_VOLTS, False)))
    tones, expected_first = [], 0
    for index, (number, line) in enumerate(lines[1:]):
        n, f, first, settle, measured, cycles, own_amplitude = _fields(path, number, line, (
            ("tone", 1, MAX_PLAN_VALUES, True), ("frequency_hz", 0, 1000.0 / (2 * hold), False),
            ("first", 0, MAX_PLAN_VALUES, True), ("settle", 0, MAX_PLAN_VALUES, True),
            ("measured", 1, MAX_PLAN_VALUES, True), ("cycles", 1, MAX_TONE_CYCLES, True)),
            (("amplitude", -DAC_LIMIT_VOLTS, DAC_LIMIT_VOLTS, False),))
        # Numbered on from the first tone's number (a later part of a sweep starts above 1).
        if (tones and n != tones[0].number + index) or first != expected_first or not f > 0:
            raise ToolError(f"{path}:{number}: tone {n} does not follow the one before it")
        tones.append(Tone(n, f, first, settle, measured, cycles, own_amplitude))
        expected_first = first + settle + measured
    plan = Plan(hold, offset, amplitude, tones)
    if plan.values != values:
        raise ToolError(f"{path}:{lines[0][0]}: values={values}, but the tones play {plan.values}")
    return plan


def check_plan(plan, signal, hold_ms, path, signal_path, sample_ms=None):
    """That the signal file holds what the plan plays, at the generator's hold, and
    that the sampler (sample_ms apart, when given) can see every tone."""
    if plan.hold_ms != hold_ms:
        raise ToolError(f"{path} does not match the period: it holds values {plan.hold_ms} ms, "
                        f"the generator {hold_ms} ms")
    # A NaN anywhere fails the comparison instead of passing it.
    if len(signal) != plan.values or not numpy.abs(plan.signal() - signal).max(initial=0) <= 1e-6 * 1.01:
        raise ToolError(f"{path} does not match {signal_path}: the file is not the stepped sine the "
                        "plan describes (--no-plan reads it as a plain signal)")
    if sample_ms is not None and sample_ms > 0:
        nyquist = 1000.0 / (2 * sample_ms)
        for tone in plan.tones:
            if tone.frequency_hz >= nyquist:
                raise ToolError(f"{path}: tone {tone.number} at {tone.frequency_hz:g} Hz lies at or above "
                                f"half the sampling rate ({nyquist:g} Hz): the sampler cannot see it")


def find_plan(signal_path):
    """The plan beside the signal file and its path, or None and the path."""
    path = plan_path(signal_path)
    return (read_plan(path), path) if os.path.exists(path) else (None, path)
