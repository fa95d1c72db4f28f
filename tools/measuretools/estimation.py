"""What every response estimator shares: the estimate's form and its numerics.

Estimate holds a frequency response at a set of points with, at each, what tells
whether to trust it (coherence, residual, level) and the
notes on the whole, and the evidence its verdict rests on (verdict.judge).
combine_h1 combines runs by H1 with their coherence, run_spread gives their
scatter about it.
"""

import numpy

from . import verdict
from .scales import ResponseScales, to_db


# An excitation bin weaker than this (|X[k]| / N, far below the DAC's 1 mV step)
# holds only rounding: no response is estimated there.
ENERGY_FLOOR_VOLTS = 1e-6
class Estimate(ResponseScales):
    """A frequency response at a set of points, with the evidence its verdict rests on.

    frequency_hz  the points' frequencies (the true ones where the timing is known)
    response      complex Y/X at each point
    index         the point's bin (nominal and true-instant grids) or tone number
    coherence     H1 coherence of the runs at each point (1 with a single run)
    residual      what the estimate leaves unexplained at each point, relative to
                  the response (run spread, or a tone fit's residual)
    level_volts   the response's amplitude at each point, to compare with the ADC step
    notes         sentences for the console and the figure: the timing assumed,
                  the runs left out, whether the estimate as a whole can be trusted
    details       further lines for the console: each run's timing, each tone
    bounds        the points' 95 % bounds (uncertainty.Bounds): gain_db_u95 (dB) and
                  phase_deg_u95 (degrees) per point; None: not known (inf, 180)
    whole         verdict.EstimateEvidence: what is known of the estimate as a whole
    findings      per-point findings of the method beyond the common ones (the
                  keyword arguments of verdict.PointEvidence: a tone's settling, ...)
    runs          how many runs the points rest on

    verdict, flagged, good and trusted are the verdict's (verdict.judge): they
    follow the evidence, which a caller may still add to (the trace's time scale).
    """

    def __init__(self, method, frequency_hz, response, index, coherence, residual, level_volts,
                 notes, whole, bounds=None, runs=1, findings=None):
        self.method = method
        self.frequency_hz = numpy.asarray(frequency_hz, dtype=float)
        self.response = numpy.asarray(response, dtype=complex)
        self.index = numpy.asarray(index, dtype=int)
        self.coherence = numpy.asarray(coherence, dtype=float)
        self.residual = numpy.asarray(residual, dtype=float)
        self.level_volts = numpy.asarray(level_volts, dtype=float)
        self.whole = whole
        self.runs = runs
        self.findings = dict(findings or {})
        self.notes = list(notes)
        if not whole.traced:
            self.notes.append(f"{verdict.NO_TRACE.word}: {verdict.NO_TRACE.sentence}")
        self.details = []
        # Without bounds nothing is known of them: every point only an upper bound.
        points = len(self.frequency_hz)
        self.gain_db_u95 = numpy.asarray(bounds.gain_db if bounds else numpy.full(points, numpy.inf), dtype=float)
        self.phase_deg_u95 = numpy.asarray(bounds.phase_deg if bounds else numpy.full(points, 180.0), dtype=float)
        self.relative = numpy.asarray(bounds.relative if bounds else numpy.full(points, numpy.inf), dtype=float)
        self.tight = numpy.asarray(bounds.tight if bounds else numpy.zeros(points, dtype=bool), dtype=bool)
        # The part of each bound that more runs would not narrow (dB, degrees).
        self.steady_gain_db = numpy.asarray(bounds.steady_gain_db if bounds else numpy.full(points, numpy.inf))
        self.steady_phase_deg = numpy.asarray(bounds.steady_phase_deg if bounds else numpy.full(points, 180.0))
        # Where the bound reaches 0 the point is only an upper bound: |H| (1 + relative).
        self.upper_bound = ~numpy.isfinite(self.gain_db_u95)
        self.gain_db_upper = to_db(self.gain * (1 + numpy.minimum(self.relative, 1e6)))

    @property
    def verdict(self):
        evidence = verdict.PointEvidence(self.level_volts, self.coherence, self.relative, self.tight, self.runs,
                                         **self.findings)
        return verdict.judge(evidence, self.whole)

    @property
    def flagged(self):
        """Per point its reason word, '' where it is trusted."""
        return list(self.verdict.points)

    @property
    def good(self):
        return self.verdict.trusted_points

    @property
    def trusted(self):
        return self.verdict.trusted



def nothing_estimated(method, notes, traced=True):
    """The estimate where no run could be fitted (every one had too few good
    conversions): no point at all, the runs' failure its verdict."""
    empty = numpy.zeros(0)
    whole = verdict.EstimateEvidence(["failed"], 0, None, traced=traced)
    return Estimate(method, empty, empty.astype(complex), empty.astype(int), empty, empty, empty,
                    list(notes) + ["no run could be fitted: nothing estimated"], whole)


def combine_h1(x, y):
    """H1 over runs: sum Y X* / sum |X|^2, and the coherence, per point.

    x, y: [run, point] complex spectra of the excitation and the response.
    """
    cross = (y * numpy.conj(x)).sum(axis=0)
    power_x = (numpy.abs(x) ** 2).sum(axis=0)
    power_y = (numpy.abs(y) ** 2).sum(axis=0)
    with numpy.errstate(divide="ignore", invalid="ignore"):
        response = numpy.where(power_x > 0, cross / power_x, 0)
        coherence = numpy.where(power_x * power_y > 0, numpy.abs(cross) ** 2 / (power_x * power_y), 0)
    return response, numpy.clip(coherence, 0, 1)


def run_spread(x, y, response):
    """The runs' scatter about the combined response, relative to it, per point."""
    if x.shape[0] < 2:
        return numpy.zeros(x.shape[1])
    error = y - response[None, :] * x
    with numpy.errstate(divide="ignore", invalid="ignore"):
        spread = numpy.sqrt((numpy.abs(error) ** 2).sum(axis=0) / (numpy.abs(response * x) ** 2).sum(axis=0))
    return numpy.nan_to_num(spread, nan=numpy.inf)
