"""The stability margins of a measured open-loop response L = Y/X, with 95 % intervals
from the points' bounds.

Between neighbouring points the gain (dB), the phase (degrees, unwrapped along the
points) and their bounds are interpolated linearly in log frequency.

  gain crossover   where |L| = 1 (the gain crosses 0 dB); phase margin there
                   180 + phase (degrees, within -180 .. 180)
  phase crossover  where the phase crosses -180 deg (or -180 + 360 k); gain margin
                   there -gain (dB)

A crossover's 95 % interval is the stretch of frequency around it where the level
lies within the bound (|gain_db| <= gain_db_u95, |phase - level| <= phase_deg_u95):
the true crossover is where the true curve crosses, and at every frequency the true
curve lies within the bound. A margin's interval is then the least and the most the
other curve can be, within its bound, over that stretch. Interpolation between points
adds no term of its own: the points must be close enough for the curves to be straight
on log frequency between them within their bounds.

What cannot be known is said in the messages: a crossover outside the band, an
interval that reaches the band's edge, a crossover between untrusted points.
"""

import dataclasses
import math

import numpy


@dataclasses.dataclass
class Crossing:
    kind: str                 # "gain" (|L| = 1, with the phase margin) or "phase" (-180 deg, the gain margin)
    frequency_hz: float
    frequency_low_hz: float   # the 95 % interval of the crossover's frequency
    frequency_high_hz: float
    margin: float             # phase margin (degrees) or gain margin (dB)
    margin_low: float         # its 95 % interval (inf where a bound is)
    margin_high: float
    trusted: bool             # both points beside the crossover trusted, and the interval within the band
    message: str              # '' or what limits the result


@dataclasses.dataclass
class Margins:
    gain_crossovers: list     # of Crossing, ascending frequency
    phase_crossovers: list    # of Crossing
    phase_margin: Crossing    # the gain crossover with the least phase margin, or None
    gain_margin: Crossing     # the phase crossover with the least gain margin, or None
    messages: list            # sentences: every crossing's message, and what lies outside the band


def _interpolate(log_f, values, at):
    """values (may hold inf) linearly in log frequency at log frequency `at`."""
    i = min(max(int(numpy.searchsorted(log_f, at, side="right")) - 1, 0), len(log_f) - 2)
    t = (at - log_f[i]) / (log_f[i + 1] - log_f[i])
    a, b = values[i], values[i + 1]
    if not (math.isfinite(a) and math.isfinite(b)):
        return max(a, b) if t not in (0.0, 1.0) else (a if t == 0.0 else b)
    return (1 - t) * a + t * b


def _crossings(log_f, y, level):
    """(log frequency, segment) of each crossing of level by y."""
    found = []
    for i in range(len(y) - 1):
        a, b = y[i] - level, y[i + 1] - level
        if a == 0:
            found.append((log_f[i], i))
        elif a * b < 0:
            t = a / (a - b)
            found.append(((1 - t) * log_f[i] + t * log_f[i + 1], i))
    if y[-1] == level:
        found.append((log_f[-1], len(y) - 2))
    return found


def _stretch(log_f, excess, at, excess_at):
    """The interval of log frequency around `at` where excess (|curve - level| - bound,
    at the points; excess_at at `at`, <= 0) stays <= 0, and whether it reaches each
    edge of the band."""
    ends = []
    for direction in (-1, 1):
        nodes = [i for i in range(len(log_f)) if (log_f[i] - at) * direction > 0]
        nodes = nodes[::-1] if direction < 0 else nodes
        previous_f, previous = at, excess_at
        end, open_end = log_f[0] if direction < 0 else log_f[-1], True
        for i in nodes:
            if excess[i] > 0:
                if math.isfinite(previous):
                    t = -previous / (excess[i] - previous)
                    end = previous_f + t * (log_f[i] - previous_f)
                else:
                    end = log_f[i]
                open_end = False
                break
            previous_f, previous = log_f[i], excess[i]
        ends.append((end, open_end))
    return ends


def _crossing(kind, f, log_f, curve, curve_u, level, other, other_u, trusted, at, segment):
    """One Crossing: curve crosses level at log frequency `at`; other (with its bound)
    gives the margin."""
    excess = numpy.abs(curve - level) - curve_u
    (low, low_open), (high, high_open) = _stretch(log_f, excess, at, -_interpolate(log_f, curve_u, at))
    inside = [i for i in range(len(f)) if low < log_f[i] < high]
    edges = [low, at, high]
    lows = [_interpolate(log_f, other, x) - _interpolate(log_f, other_u, x) for x in edges]
    highs = [_interpolate(log_f, other, x) + _interpolate(log_f, other_u, x) for x in edges]
    lows += [other[i] - other_u[i] for i in inside]
    highs += [other[i] + other_u[i] for i in inside]
    nominal = _interpolate(log_f, other, at)
    if kind == "gain":
        offset = 180.0 + nominal
        shift = (offset + 180.0) % 360.0 - 180.0 - offset
        margin, margin_low, margin_high = offset + shift, 180.0 + min(lows) + shift, 180.0 + max(highs) + shift
        what = "the gain crossover (|L| = 1)"
    else:
        margin, margin_low, margin_high = -nominal, -max(highs), -min(lows)
        what = f"the phase crossover ({level:g} deg)"
    notes = []
    frequency = math.exp(at)
    if not (trusted[segment] and trusted[segment + 1]):
        notes.append(f"{what} at {frequency:.4g} Hz lies between untrusted points "
                     f"({f[segment]:.4g} and {f[segment + 1]:.4g} Hz)")
    if low_open or high_open:
        notes.append(f"the interval of {what} at {frequency:.4g} Hz reaches the band's "
                     + ("lower and upper edges" if low_open and high_open else "lower edge" if low_open
                        else "upper edge") + ": it may lie beyond")
    return Crossing(kind, frequency, math.exp(low), math.exp(high), float(margin), float(margin_low),
                    float(margin_high), not notes, "; ".join(notes))


def margins(points):
    """The gain and phase crossovers of the open loop at points (points.ResponsePoints,
    two or more), each with its margin; a Margins."""
    f = points.frequency_hz
    if len(f) < 2:
        raise ValueError("margins need two points or more")
    log_f = numpy.log(f)
    gain, phase = points.gain_db, points.phase_deg
    gain_u, phase_u = points.gain_db_u95, numpy.where(points.phase_deg_u95 >= 180, numpy.inf, points.phase_deg_u95)
    band = f"{f[0]:.4g} .. {f[-1]:.4g} Hz"
    gains = [_crossing("gain", f, log_f, gain, gain_u, 0.0, phase, phase_u, points.trusted, at, i)
             for at, i in _crossings(log_f, gain, 0.0)]
    levels = [-180.0 + 360.0 * k for k in range(math.floor((phase.min() + 180) / 360),
                                                math.ceil((phase.max() + 180) / 360) + 1)]
    phases = sorted((_crossing("phase", f, log_f, phase, phase_u, level, gain, gain_u, points.trusted, at, i)
                     for level in levels for at, i in _crossings(log_f, phase, level)),
                    key=lambda c: c.frequency_hz)
    messages = []
    if not gains:
        messages.append(f"the gain does not cross 0 dB within {band} (it lies from {gain.min():.3f} to "
                        f"{gain.max():.3f} dB): the gain crossover lies outside the band; no phase margin")
    if not phases:
        messages.append(f"the phase does not cross -180 deg within {band} (it lies from {phase.min():.2f} to "
                        f"{phase.max():.2f} deg): the phase crossover lies outside the band; no gain margin")
    messages += [c.message for c in gains + phases if c.message]
    return Margins(gains, phases, min(gains, key=lambda c: c.margin, default=None),
                   min(phases, key=lambda c: c.margin, default=None), messages)
