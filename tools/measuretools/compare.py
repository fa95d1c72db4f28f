"""Whether two or more measured responses agree within their bounds, and where and by
how much they differ.

Two sets are compared at every frequency of either that lies within the other's band:
a frequency both hold (within a relative 1e-9) compares their points; elsewhere the
set without a point there is interpolated between its two neighbours, with a bound
widened by what the line may miss (ResponsePoints.interpolate). A resonance narrower
than the points' spacing is not followed even so: it shows as a difference.

At each such frequency the two agree where

  |gain_b - gain_a| <= sqrt(gain_db_u95_a^2 + gain_db_u95_b^2)     (dB)
  |phase_b - phase_a| <= sqrt(phase_deg_u95_a^2 + phase_deg_u95_b^2)  (degrees, the
                                                       difference within -180 .. 180)

the 95 % bound of a difference of two independent errors (gain and phase together). An
inf (180) bound agrees with anything: nothing is known there. One point in twenty of two
sets that do agree shows a difference by chance, so the verdict on the whole is the
chi-square of the trusted differences over their standard deviations (bound / POINT_95)
against its 95 % quantile; an interpolated value reuses its neighbours, which the
larger bound it takes makes up for.
"""

import dataclasses

import numpy

from .points import SAME_FREQUENCY
from .uncertainty import POINT_95, scatter_95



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
    a, b = first.interpolate(f), second.interpolate(f)
    gain_difference = b.gain_db - a.gain_db
    phase_difference = (b.phase_deg - a.phase_deg + 180.0) % 360.0 - 180.0
    gain_bound = numpy.hypot(a.gain_db_u95, b.gain_db_u95)
    phase_bound = numpy.hypot(a.phase_deg_u95, b.phase_deg_u95)
    gain_agrees = numpy.abs(gain_difference) <= gain_bound
    phase_agrees = numpy.abs(phase_difference) <= phase_bound
    agrees = gain_agrees & phase_agrees
    trusted = a.trusted & b.trusted
    normalised = numpy.concatenate([
        (gain_difference / (gain_bound / POINT_95))[trusted & numpy.isfinite(gain_bound)],
        (phase_difference / (phase_bound / POINT_95))[trusted & numpy.isfinite(phase_bound)]])
    dof = len(normalised)
    chi_square = float(numpy.sum(normalised ** 2))
    # chi-square's 95 % quantile (Wilson and Hilferty's beyond 9 degrees of freedom).
    quantile = float(dof * scatter_95(dof)) if dof else 0.0
    consistent = chi_square <= quantile
    differ = trusted & ~agrees
    message = _message(f, dof, chi_square, quantile, consistent, differ, gain_difference, phase_difference, trusted)
    return Comparison(f, gain_difference, phase_difference, gain_bound, phase_bound, gain_agrees, phase_agrees,
                      agrees, trusted, a.interpolated | b.interpolated, chi_square, dof, quantile, consistent,
                      f[differ], message)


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
