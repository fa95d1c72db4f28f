"""Whether two or more measured responses agree within their bounds, and where and by
how much they differ.

Two sets are compared at every frequency of either that lies within the other's band:
a frequency both hold (within a relative 1e-9) compares their points; elsewhere the
set without a point there is interpolated between its two neighbours, linearly in log
frequency (gain in dB, phase unwrapped in degrees), with the larger of the two
neighbours' bounds, widened by what the straight line may miss (twice the departure
of a parabola through the neighbours and the next point on either side, the larger),
and trusted only where both neighbours are. A resonance narrower than the points'
spacing is not followed even so: it shows as a difference.

At each such frequency the two agree where

  |gain_b - gain_a| <= sqrt(gain_db_u95_a^2 + gain_db_u95_b^2)     (dB)
  |phase_b - phase_a| <= sqrt(phase_deg_u95_a^2 + phase_deg_u95_b^2)  (degrees, the
                                                       difference within -180 .. 180)

the 95 % bound of a difference of two independent errors. An inf (180) bound agrees
with anything: nothing is known there. At 95 % per part a tenth of the points of two
sets that do agree show a difference by chance, so the verdict on the whole is the
chi-square of the trusted differences over their standard deviations (bound / 1.96)
against its 95 % quantile; an interpolated value reuses its neighbours, which the
larger bound it takes makes up for.
"""

import dataclasses

import numpy

from .uncertainty import NORMAL_95, scatter_95

SAME_FREQUENCY = 1e-9
# An interpolated value's bound adds this many times the parabola's departure from the
# line between its neighbours: the parabola is the error's first term, and where the
# curve bends fast (a resonance only a few points wide) the next terms are as large.
BENDING_FACTOR = 2.0


@dataclasses.dataclass
class Comparison:
    frequency_hz: numpy.ndarray          # where compared, ascending (Hz)
    gain_difference_db: numpy.ndarray    # second minus first (dB)
    phase_difference_deg: numpy.ndarray  # second minus first, within -180 .. 180 (degrees)
    gain_bound_db: numpy.ndarray         # the root-sum-square of the two gain bounds (inf: none)
    phase_bound_deg: numpy.ndarray       # likewise for the phase (inf: none)
    gain_agrees: numpy.ndarray           # bool per frequency
    phase_agrees: numpy.ndarray
    agrees: numpy.ndarray                # both
    trusted: numpy.ndarray               # both values trusted (bool)
    interpolated: numpy.ndarray          # either value interpolated (bool)
    chi_square: float                    # over the trusted, bounded differences
    dof: int
    chi_square_95: float
    consistent: bool                     # chi_square <= chi_square_95 (True with nothing to compare)
    differ_hz: numpy.ndarray             # trusted frequencies where the two do not agree
    message: str


def _at(points, frequency_hz):
    """(gain dB, phase deg, gain bound, phase bound, trusted, interpolated) of points at
    frequencies within its band."""
    f, log_f = points.frequency_hz, numpy.log(points.frequency_hz)
    gain, phase = points.gain_db, points.phase_deg
    gain_u = points.gain_db_u95
    phase_u = numpy.where(points.phase_deg_u95 >= 180, numpy.inf, points.phase_deg_u95)
    x = numpy.log(frequency_hz)
    i = numpy.clip(numpy.searchsorted(log_f, x, side="right") - 1, 0, len(f) - 2)
    t = (x - log_f[i]) / (log_f[i + 1] - log_f[i])
    exact_low = numpy.abs(frequency_hz / f[i] - 1) <= SAME_FREQUENCY
    exact_high = numpy.abs(frequency_hz / f[i + 1] - 1) <= SAME_FREQUENCY
    t = numpy.where(exact_low, 0.0, numpy.where(exact_high, 1.0, t))
    exact = exact_low | exact_high
    j = numpy.where(exact_high, i + 1, i)

    def mixed(values):
        return numpy.where(exact, values[j], (1 - t) * values[i] + t * values[i + 1])

    def bound(values, bounds):
        """The larger neighbour's bound, plus how far the line between the neighbours
        is from a parabola through them and the next point on either side."""
        bending = numpy.zeros(len(x))
        for third in (i - 1, i + 2):
            usable = (third >= 0) & (third < len(f))
            k = numpy.clip(third, 0, len(f) - 1)
            # The parabola through (i, i + 1, k) less the line through (i, i + 1): the
            # Newton term (x - x_i)(x - x_i+1) times the second divided difference.
            first = (values[i + 1] - values[i]) / (log_f[i + 1] - log_f[i])
            with numpy.errstate(divide="ignore", invalid="ignore"):
                outer = numpy.where(k > i, (values[k] - values[i + 1]) / (log_f[k] - log_f[i + 1]),
                                    (values[i] - values[k]) / (log_f[i] - log_f[k]))
                second = numpy.where(k > i, (outer - first) / (log_f[k] - log_f[i]),
                                     (first - outer) / (log_f[i + 1] - log_f[k]))
            term = numpy.abs((x - log_f[i]) * (x - log_f[i + 1]) * second)
            bending = numpy.maximum(bending, numpy.where(usable, numpy.nan_to_num(term), 0.0))
        return numpy.where(exact, bounds[j], numpy.maximum(bounds[i], bounds[i + 1]) + BENDING_FACTOR * bending)

    trusted = numpy.where(exact, points.trusted[j], points.trusted[i] & points.trusted[i + 1])
    return mixed(gain), mixed(phase), bound(gain, gain_u), bound(phase, phase_u), trusted, ~exact


def _grid(a, b):
    """The frequencies of either set within the other's band, each once."""
    low = max(a.frequency_hz[0], b.frequency_hz[0]) * (1 - SAME_FREQUENCY)
    high = min(a.frequency_hz[-1], b.frequency_hz[-1]) * (1 + SAME_FREQUENCY)
    every = numpy.sort(numpy.concatenate([a.frequency_hz, b.frequency_hz]))
    every = every[(every >= low) & (every <= high)]
    keep = numpy.ones(len(every), dtype=bool)
    keep[1:] = every[1:] / every[:-1] - 1 > SAME_FREQUENCY
    return every[keep]


def compare(first, second):
    """How second (points.ResponsePoints) differs from first; a Comparison. ValueError
    when either has fewer than two points."""
    if len(first) < 2 or len(second) < 2:
        raise ValueError("comparing needs two points or more in each set")
    f = _grid(first, second)
    ga, pa, gua, pua, ta, ia = _at(first, f)
    gb, pb, gub, pub, tb, ib = _at(second, f)
    gain_difference = gb - ga
    phase_difference = (pb - pa + 180.0) % 360.0 - 180.0
    with numpy.errstate(invalid="ignore"):
        gain_bound, phase_bound = numpy.hypot(gua, gub), numpy.hypot(pua, pub)
    gain_agrees = numpy.abs(gain_difference) <= gain_bound
    phase_agrees = numpy.abs(phase_difference) <= phase_bound
    agrees = gain_agrees & phase_agrees
    trusted = ta & tb
    normalised = numpy.concatenate([
        (gain_difference / (gain_bound / NORMAL_95))[trusted & numpy.isfinite(gain_bound)],
        (phase_difference / (phase_bound / NORMAL_95))[trusted & numpy.isfinite(phase_bound)]])
    dof = len(normalised)
    chi_square = float(numpy.sum(normalised ** 2))
    # chi-square's 95 % quantile (Wilson and Hilferty's beyond 9 degrees of freedom).
    quantile = float(dof * scatter_95(dof)) if dof else 0.0
    consistent = chi_square <= quantile
    differ = trusted & ~agrees
    message = _message(f, dof, chi_square, quantile, consistent, differ, gain_difference, phase_difference, trusted)
    return Comparison(f, gain_difference, phase_difference, gain_bound, phase_bound, gain_agrees, phase_agrees,
                      agrees, trusted, ia | ib, chi_square, dof, quantile, consistent, f[differ], message)


def compare_sets(sets):
    """Every pair (i, j, compare(sets[i], sets[j])) with i < j, of two or more sets."""
    if len(sets) < 2:
        raise ValueError("comparing needs two sets or more")
    return [(i, j, compare(sets[i], sets[j])) for i in range(len(sets)) for j in range(i + 1, len(sets))]


def _message(f, dof, chi_square, quantile, consistent, differ, gain_difference, phase_difference, trusted):
    if len(f) == 0:
        return "the two sets share no band: nothing compared"
    if dof == 0:
        return f"{len(f)} frequencies within both bands, none trusted in both with a bound: nothing compared"
    verdict = "agree" if consistent else "differ"
    text = (f"the two sets {verdict} at the {int(trusted.sum())} trusted frequencies of "
            f"{f[0]:.4g} .. {f[-1]:.4g} Hz: chi-square {chi_square:.4g} for {dof} (95 % quantile {quantile:.4g})")
    if differ.any():
        worst_gain = numpy.max(numpy.abs(gain_difference[differ]))
        worst_phase = numpy.max(numpy.abs(phase_difference[differ]))
        text += (f"; beyond their bounds at {int(differ.sum())} of them, from {f[differ][0]:.4g} to "
                 f"{f[differ][-1]:.4g} Hz, by up to {worst_gain:.3f} dB and {worst_phase:.2f} deg")
    return text
