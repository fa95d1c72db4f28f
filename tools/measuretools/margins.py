"""The stability margins of a measured open-loop response L = Y/X, with 95 % intervals
from the points' bounds.

Between neighbouring points the gain (dB) and the phase (degrees, unwrapped along the
points) are interpolated linearly in log frequency, their bounds widened by what the
line may miss (ResponsePoints.interpolate).

  gain crossover   where |L| = 1 (the gain crosses 0 dB); phase margin there
                   180 + phase (degrees, within -180 .. 180)
  phase crossover  where the phase crosses -180 deg (or -180 + 360 k); gain margin
                   there -gain (dB)

A crossover's 95 % interval is the stretch of frequency around it where the level
lies within the bound (|gain_db| <= gain_db_u95, |phase - level| <= phase_deg_u95):
the true crossover is where the true curve crosses, and at every frequency the true
curve lies within the bound. A margin's interval is then the least and the most the
other curve can be, within its bound, over that stretch (followed on a grid of
SUBDIVISIONS steps between each two points).

What cannot be known is said in the messages: a crossover outside the band, an
interval that reaches the band's edge, a crossover between untrusted points.
"""

import dataclasses
import math

import numpy

# Steps between each two points over which a crossover's stretch is followed.
SUBDIVISIONS = 16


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
    on the grid log_f; excess_at at `at`, <= 0) stays <= 0, and whether it reaches each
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


def _curves(kind, curves):
    """(the crossing curve, its bound, the margin's curve, its bound) of Interpolated."""
    if kind == "gain":
        return curves.gain_db, curves.gain_db_u95, curves.phase_deg, curves.phase_deg_u95
    return curves.phase_deg, curves.phase_deg_u95, curves.gain_db, curves.gain_db_u95


def _crossing(kind, points, grid, dense, level, at, segment):
    """One Crossing: the curve of kind crosses level at log frequency `at` (between the
    points segment and segment + 1); the other curve gives the margin. grid: a fine
    log-frequency grid over the band, dense: the curves there."""
    curve, curve_u, other, other_u = _curves(kind, dense)
    here = _curves(kind, points.interpolate([math.exp(at)]))
    (low, low_open), (high, high_open) = _stretch(grid, numpy.abs(curve - level) - curve_u, at, -here[1][0])
    edges = _curves(kind, points.interpolate(numpy.exp([low, high])))
    inside = (grid > low) & (grid < high)
    least = min(numpy.min(edges[2] - edges[3]), numpy.min((other - other_u)[inside], initial=numpy.inf),
                here[2][0] - here[3][0])
    most = max(numpy.max(edges[2] + edges[3]), numpy.max((other + other_u)[inside], initial=-numpy.inf),
               here[2][0] + here[3][0])
    nominal = here[2][0]
    if kind == "gain":
        offset = 180.0 + nominal
        shift = (offset + 180.0) % 360.0 - 180.0 - offset
        margin, margin_low, margin_high = offset + shift, 180.0 + least + shift, 180.0 + most + shift
        what = "the gain crossover (|L| = 1)"
    else:
        margin, margin_low, margin_high = -nominal, -most, -least
        what = f"the phase crossover ({level:g} deg)"
    notes = []
    frequency, f = math.exp(at), points.frequency_hz
    if not (points.trusted[segment] and points.trusted[segment + 1]):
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
    # The fine grid: the points and SUBDIVISIONS steps between each two.
    steps = numpy.arange(SUBDIVISIONS) / SUBDIVISIONS
    grid = numpy.append((log_f[:-1, None] + numpy.diff(log_f)[:, None] * steps).ravel(), log_f[-1])
    dense = points.interpolate(numpy.exp(grid))
    band = f"{f[0]:.4g} .. {f[-1]:.4g} Hz"
    gains = [_crossing("gain", points, grid, dense, 0.0, at, i) for at, i in _crossings(log_f, gain, 0.0)]
    levels = [-180.0 + 360.0 * k for k in range(math.floor((phase.min() + 180) / 360),
                                                math.ceil((phase.max() + 180) / 360) + 1)]
    phases = sorted((_crossing("phase", points, grid, dense, level, at, i)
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
