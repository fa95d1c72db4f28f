"""A circuit's response fitted at the true instants of a trace.

held_transform is the exact transform of the DAC's output, held between its
writes, over a window; ImpulseFit finds the piecewise-linear impulse response
that, driven by that held timeline, best explains the conversions at their true
instants (uneven, with gaps, or ending before the excitation does), and gives
that response and its covariance at any frequency. The traced and the
stepped-sine estimators and the checks of runs build on them.
"""

import threading

import numpy

from .timeline import spacing_summary
from .uncertainty import QUANTISATION_VARIANCE


def held_transform(times, levels, initial, window, frequencies):
    """The exact transform of a piecewise-constant signal over [0, window]:
    integral of x(u) e^(-j 2 pi f u) du, x = initial before times[0], then
    levels[m] from times[m] on (times relative to the window's start, s)."""
    starts = numpy.concatenate([[-numpy.inf], times])
    values = numpy.concatenate([[initial], levels])
    ends = numpy.concatenate([times, [numpy.inf]])
    a = numpy.clip(starts, 0.0, window)
    b = numpy.clip(ends, 0.0, window)
    keep = b > a
    a, b, values = a[keep], b[keep], values[keep]
    f = numpy.asarray(frequencies, dtype=float)[:, None]
    width = (b - a)[None, :]
    pieces = width * numpy.exp(-1j * numpy.pi * f * (a + b)[None, :]) * numpy.sinc(f * width)
    return pieces @ values


# The impulse response fitted at the true instants: piecewise linear, with knots
# one DAC hold apart for the first FINE_KNOTS, then each span KNOT_GROWTH times the
# one before but at most WIDEST_SPAN sampler spacings (a resonance rings through
# its response), up to IMPULSE_SHARE of the record; and a direct term (a wire's
# response is all direct). A response that rings too fast for those spans (a
# sharp resonance or a notch) gets spans of at most DENSE_SPAN sampler spacings,
# where the record shows it (impulse_fit); one still ringing where that memory ends
# (a resonance driven hard) a memory of LONGER_SHARE of the record.
FINE_KNOTS = 8
KNOT_GROWTH = 1.25
WIDEST_SPAN = 2.0
DENSE_SPAN = 1.0
IMPULSE_SHARE = 0.5
LONGER_SHARE = 0.8
# The share of the memory at its end whose response bounds what the cut lost, and
# how many of its standard deviations chance is taken to make of that response.
TAIL_SHARE = 0.1
TAIL_CHANCE_SIGMAS = 1.0


def lag_knots(first, widest, length):
    """The knots (s) of the fitted impulse response: 0, first, 2 first, ... then
    spans growing up to widest, the last knot at or beyond length (0 alone for a
    length of 0: a response without memory)."""
    knots = [0.0]
    span = first
    while knots[-1] < length:
        if len(knots) >= FINE_KNOTS:
            span = min(span * KNOT_GROWTH, max(widest, first))
        knots.append(knots[-1] + span)
    return numpy.array(knots)


class HeldIntegrals:
    """The held signal (levels[m] from times[m] on, 0 before times[0]), its integral
    and its second integral from the start, at the conversions' instants u and at
    u less a lag. The cumulative sums are taken once, and each lag's second
    integral once: a design's knots need each lag thrice, and the fits of one
    record (impulse_fit's candidates, the checks' fits) share most of their knots."""

    def __init__(self, u, times, levels):
        self.u, self.times, self.levels = u, times, levels
        spans = numpy.diff(times)
        self.first = numpy.concatenate([[0.0], numpy.cumsum(levels[:-1] * spans)])
        self.second = numpy.concatenate([[0.0], numpy.cumsum(self.first[:-1] * spans + levels[:-1] * spans ** 2 / 2)])
        self._twice = {}

    def _steps(self, at):
        step = numpy.searchsorted(self.times, at, side="right") - 1
        before = step < 0
        step = numpy.maximum(step, 0)
        return before, step, at - self.times[step]

    def held_and_once(self):
        """The held signal and its integral at u."""
        before, step, since = self._steps(self.u)
        held = numpy.where(before, 0.0, self.levels[step])
        once = numpy.where(before, 0.0, self.first[step] + self.levels[step] * since)
        return held, once

    def twice(self, lag):
        """The second integral at u - lag."""
        lag = float(lag)
        if lag not in self._twice:
            before, step, since = self._steps(self.u - lag)
            self._twice[lag] = numpy.where(before, 0.0, self.second[step] + self.first[step] * since
                                           + self.levels[step] * since ** 2 / 2)
        return self._twice[lag]


def impulse_design(u, times, levels, knots, held=None):
    """The least-squares columns at the instants u: an offset, the direct term, and
    for each knot the held signal convolved with that knot's triangle (a ramp's
    convolution with a held signal is its second integral, shifted). held: the
    HeldIntegrals of these u, times and levels, when the caller shares one."""
    held = HeldIntegrals(u, times, levels) if held is None else held
    level, once = held.held_and_once()
    columns = [numpy.ones(len(u)), level]
    if len(knots) < 2:
        return numpy.column_stack(columns)
    twice = held.twice
    gap = knots[1] - knots[0]
    columns.append(once - twice(0.0) / gap + twice(knots[1]) / gap)
    for k in range(1, len(knots) - 1):
        left, right = knots[k] - knots[k - 1], knots[k + 1] - knots[k]
        columns.append(twice(knots[k - 1]) / left - (1 / left + 1 / right) * twice(knots[k])
                       + twice(knots[k + 1]) / right)
    return numpy.column_stack(columns)


class Designs:
    """impulse_design of runs worked out ahead (add: while later runs still play), given
    where asked for the same instants, drive and knots, bit for bit (design), and worked
    out anew otherwise. add and design may come from different threads."""

    def __init__(self):
        self._kept = {}
        self._lock = threading.Lock()

    @staticmethod
    def _key(u, knots):
        u, knots = numpy.asarray(u, dtype=float), numpy.asarray(knots, dtype=float)
        return u.tobytes(), knots.tobytes()

    def add(self, u, times, levels, knots):
        design = impulse_design(u, times, levels, knots)
        with self._lock:
            self._kept.setdefault(self._key(u, knots), []).append((times, levels, design))

    def design(self, u, times, levels, knots):
        with self._lock:
            kept = list(self._kept.get(self._key(u, knots), ()))
        for kept_times, kept_levels, design in kept:
            if same_values(kept_times, times) and same_values(kept_levels, levels):
                return design
        return impulse_design(u, times, levels, knots)


def impulse_response_map(knots, frequencies):
    """The linear map from the fit's coefficients to its response at the
    frequencies (Hz, > 0): a complex [frequency, coefficient] matrix (the offset's
    column is 0, the direct term's 1, then each triangle's transform)."""
    omega = 2 * numpy.pi * numpy.asarray(frequencies, dtype=float)
    columns = [numpy.zeros(len(omega), dtype=complex), numpy.ones(len(omega), dtype=complex)]
    if len(knots) < 2:
        return numpy.column_stack(columns)
    knots = numpy.asarray(knots, dtype=float)
    turn = numpy.exp(-1j * numpy.outer(omega, knots))
    gap = knots[1] - knots[0]
    columns.append(1 / (1j * omega) + (1 - turn[:, 1]) / (omega ** 2 * gap))
    # Each inner knot's triangle at once, each operation as for one knot alone (the
    # same values to the bit).
    left, right = knots[1:-1] - knots[:-2], knots[2:] - knots[1:-1]
    inner = -(turn[:, :-2] / left - (1 / left + 1 / right) * turn[:, 1:-1] + turn[:, 2:] / right) / (omega ** 2)[:, None]
    return numpy.column_stack([*columns, inner])


def impulse_frequency_response(coefficients, knots, frequencies):
    """The fitted response (direct term and triangles) at the frequencies (Hz, > 0)."""
    return impulse_response_map(knots, frequencies) @ coefficients


class ImpulseFit:
    """The impulse response, driven by the held DAC timeline (levels from times on,
    0 before), that best explains the conversions at their true instants u.

    Gaps and uneven spacing only change which equations there are, and the record
    need not hold the excitation's end. The response lasts IMPULSE_SHARE of the
    record, or memory (s) when given. use (bool per sample, default all) names the
    conversions fitted: a failed or clipped one is not a reading of the circuit.

    knots, coefficients  the fitted response (impulse_frequency_response)
    fitted               the fit at every instant of u, used or not (V)
    design               its columns at every instant of u ([conversion, coefficient])
    residual_rms         the fit's residual over the used conversions (V)
    dof                  used conversions less the fit's rank

    held: the HeldIntegrals of u, times and levels, for fits of one record to share.
    """

    def __init__(self, u, record, times, levels, memory=None, use=None, fine=False, knots=None,
                 widest_span=WIDEST_SPAN, held=None):
        hold, sampler = spacing_summary(times), spacing_summary(u)
        # Knots one DAC hold apart, but no closer than half the sampler's spacing: a
        # sampler whose instants keep one phase of the DAC's steps cannot tell finer
        # detail apart (fine: one hold apart all the same, to test for such detail).
        first = max(hold[0] if hold else 0.0, 0.0 if fine or not sampler else sampler[0] / 2) or 1e-3
        widest = max(widest_span * sampler[0], first) if sampler else first
        if knots is None:
            knots = lag_knots(first, widest, IMPULSE_SHARE * (u[-1] - u[0]) if memory is None else memory)
        self.knots = numpy.asarray(knots, dtype=float)
        # The same fit on the shifted knots (impulse_fit sets it): what the knots'
        # placement alone changes in the response; and where the fit took a longer
        # memory, the fit with the usual one (memory_change).
        self.shifted = None
        self.shorter = None
        self.lengthened = False
        self.fine_knots, self.widest_span = fine, widest_span
        design = impulse_design(u, times, levels, self.knots, held)
        self.use = numpy.ones(len(u), dtype=bool) if use is None else numpy.asarray(use, dtype=bool)
        used = design[self.use]
        self.coefficients, _, rank, _ = numpy.linalg.lstsq(used, record[self.use], rcond=None)
        self.fitted = design @ self.coefficients
        residual = record[self.use] - self.fitted[self.use]
        self.dof = int(numpy.count_nonzero(self.use) - rank)
        self.residual_rms = float(numpy.sqrt(numpy.mean(residual ** 2))) if len(residual) else 0.0
        self.residual = numpy.where(self.use, record - self.fitted, 0.0)
        self.design = design
        self._unscaled_matrix = None
        self._coefficient_map = None
        self._response_map = None  # (the frequencies as given, as float bytes; the map)

    @property
    def _unscaled(self):
        """(A^T A)^+ from the used columns' singular values, dropping those lstsq
        drops; taken when first needed (a candidate fit that is not chosen never is)."""
        if self._unscaled_matrix is None:
            used = self.design[self.use]
            _, singular, right = numpy.linalg.svd(used, full_matrices=False)
            keep = singular > singular.max() * max(used.shape) * numpy.finfo(float).eps if len(singular) else []
            self._unscaled_matrix = (right[keep].T / singular[keep] ** 2) @ right[keep]
        return self._unscaled_matrix

    def coefficient_map(self):
        """The linear map from the record to the coefficients, [coefficient,
        conversion] (a conversion not used weighs 0): what anything computed from
        the coefficients makes of the conversions' noise."""
        if self._coefficient_map is None:
            self._coefficient_map = numpy.zeros((self.design.shape[1], len(self.use)))
            self._coefficient_map[:, self.use] = self._unscaled @ self.design[self.use].T
        return self._coefficient_map

    def coefficient_sigma(self, variance):
        """Per coefficient its standard deviation, for conversions with independent errors
        of that variance (V^2)."""
        return numpy.sqrt(numpy.maximum(numpy.diag(self._unscaled), 0.0) * variance)

    def fitted_sigma(self, variance):
        """Per conversion the standard deviation of the fit's value there (V), for
        conversions with independent errors of that variance (V^2)."""
        spread = variance * numpy.einsum("ij,jk,ik->i", self.design, self._unscaled, self.design)
        return numpy.sqrt(numpy.maximum(spread, 0.0))

    def noise_variance(self, floor):
        """The residual's variance per conversion (residual sum over dof), at least floor (V^2)."""
        total = float(numpy.sum(self.residual[self.use] ** 2))
        return max(total / self.dof if self.dof > 0 else numpy.inf, floor)

    def response_map(self, frequencies):
        """impulse_response_map of the fit's knots, kept for the last frequencies asked:
        the response, its bounds and its covariance all ask for the same ones."""
        key = numpy.asarray(frequencies, dtype=float)
        key = (key.shape, key.tobytes())
        if self._response_map is None or self._response_map[0] != key:
            self._response_map = (key, impulse_response_map(self.knots, frequencies))
        return self._response_map[1]

    def response(self, frequencies):
        return self.response_map(frequencies) @ self.coefficients

    def model_difference(self, frequencies):
        """The response less that of the fit on the shifted knots, per frequency
        (complex; 0 without that fit): a response the knots cannot represent
        differs between the two grids, one they represent does not."""
        if self.shifted is None:
            return numpy.zeros(len(numpy.atleast_1d(frequencies)), dtype=complex)
        return self.response(frequencies) - self.shifted.response(frequencies)

    def truncation(self, frequencies, variance):
        """What the response's memory still held at its end, per frequency: the
        magnitude of the response of the knots in its last TAIL_SHARE, beyond
        what conversions with independent errors of that variance (V^2) make of
        it by chance (a long memory's last knots are poorly determined, and that
        is in the response's covariance already). A response that has not died
        out by then is cut there, and its cut tail is about as large (0 for a
        response without memory)."""
        if len(self.knots) < 2 or not numpy.isfinite(variance):
            # No memory, or a fit with no degrees of freedom left: its covariance is
            # unbounded already, and nothing is known of its tail.
            return numpy.zeros(len(numpy.atleast_1d(frequencies)))
        mapping = self.response_map(frequencies)
        # The map's columns: the offset, the direct term, then one per knot but the last.
        tail = numpy.zeros(mapping.shape[1], dtype=bool)
        tail[2:] = self.knots[:-1] >= (1 - TAIL_SHARE) * self.knots[-1]
        part = mapping[:, tail]
        size = numpy.abs(part @ self.coefficients[tail])
        spread = variance * numpy.einsum("fi,ij,fj->f", part, self._unscaled[numpy.ix_(tail, tail)], part.conj()).real
        return numpy.maximum(size - TAIL_CHANCE_SIGMAS * numpy.sqrt(numpy.maximum(spread, 0)), 0.0)

    def difference_by_chance(self, frequencies, variance, other=None):
        """Per frequency the rms size of model_difference (or of the difference from
        another fit of the same record) that conversions with independent errors of
        that variance (V^2) make of it alone: the two fits weigh the same noise
        differently (0 without the shifted fit)."""
        frequencies = numpy.atleast_1d(frequencies)
        other = self.shifted if other is None else other
        if other is None or not numpy.isfinite(variance):
            return numpy.zeros(len(frequencies))
        mapping = (self.response_map(frequencies) @ self.coefficient_map()
                   - other.response_map(frequencies) @ other.coefficient_map())
        return numpy.sqrt(variance * numpy.sum(numpy.abs(mapping) ** 2, axis=1))

    def memory_change(self, frequencies, variance):
        """Where the fit took the longer memory (a response still ringing where the usual
        one ends), what that lengthening changed in the response, per frequency (real,
        >= 0), beyond what the noise makes of the two fits' difference: a decay that
        slow goes on past the longer memory's end too, and its cut tail is about as
        large (0 where the usual memory stands)."""
        frequencies = numpy.atleast_1d(frequencies)
        if self.shorter is None or not numpy.isfinite(variance):
            return numpy.zeros(len(frequencies))
        change = numpy.abs(self.response(frequencies) - self.shorter.response(frequencies)) ** 2
        chance = self.difference_by_chance(frequencies, variance, self.shorter) ** 2
        return numpy.sqrt(numpy.maximum(change - chance, 0.0))

    def placement_error(self, frequencies, variance):
        """What the knots' placement changes in the response, per frequency (real,
        >= 0), for conversions of that variance (V^2): model_difference's size
        beyond what the noise makes of it (difference_by_chance, taken off in
        quadrature: the noise is in the response's covariance already)."""
        placement = numpy.abs(self.model_difference(frequencies)) ** 2
        return numpy.sqrt(numpy.maximum(placement - self.difference_by_chance(frequencies, variance) ** 2, 0.0))

    def model_error(self, frequencies, variance):
        """A bound on the response's error that is not noise, per frequency (real,
        >= 0), for conversions of that variance (V^2): what the knots' placement
        changes (placement_error) and what the memory's cut loses (truncation)."""
        return self.placement_error(frequencies, variance) + numpy.maximum(
            self.truncation(frequencies, variance), self.memory_change(frequencies, variance))

    def coefficient_covariance(self, variance):
        """The coefficients' covariance, for conversions with independent errors of that
        variance (V^2)."""
        return variance * self._unscaled

    def response_covariance(self, frequencies, variance):
        """Per frequency the 2 x 2 covariance of the response's real and imaginary
        parts, for conversions with independent errors of that variance (V^2)."""
        mapping = self.response_map(frequencies)
        real, imaginary = mapping.real, mapping.imag
        covariance = numpy.empty((len(mapping), 2, 2))
        for i, (a, b) in enumerate(((real, real), (real, imaginary), (imaginary, imaginary))):
            value = variance * numpy.einsum("fi,ij,fj->f", a, self._unscaled, b)
            if i == 0:
                covariance[:, 0, 0] = value
            elif i == 1:
                covariance[:, 0, 1] = covariance[:, 1, 0] = value
            else:
                covariance[:, 1, 1] = value
        return covariance


# A finer fit replaces the one before it where it explains this much more than
# its extra columns would by chance (the F statistic of the residuals' reduction
# per column against the finer fit's residual variance) and leaves at most 1 /
# ratio of the other's residual sum: strict bars, so that on a sound record the
# usual fit, with fewer columns and less noise, is kept. Knots a DAC hold apart
# must explain far more (FINER_*) than denser wide spans (DENSER_*), which a
# resonance ringing through the record needs: there the usual spans leave a
# structured residual a few times the noise.
FINER_F, FINER_RATIO = 10.0, 4.0
DENSER_F, DENSER_RATIO = 3.0, 1.5


def shifted_knots(knots):
    """The knots beyond the first FINE_KNOTS moved half a span later (the last
    kept): where the spans widen, the grid whose triangles peak where the usual
    ones cross. The first ones stay: a sampler that keeps one phase of the DAC's
    steps cannot tell detail there apart, so moved they would change only what
    the record does not hold."""
    if len(knots) <= FINE_KNOTS:
        return knots
    later = knots[FINE_KNOTS - 1:]
    return numpy.concatenate([knots[:FINE_KNOTS], (later[:-1] + later[1:]) / 2, [later[-1]]])


def impulse_fit(u, record, times, levels, memory=None, use=None, held=None):
    """The ImpulseFit with its usual knots or, where the record shows detail
    the usual knots miss, a finer one: a memory of LONGER_SHARE of the record
    (a response still ringing where the usual memory ends), spans of at most
    DENSE_SPAN sampler spacings (a response ringing fast through its memory),
    knots a DAC hold apart (a response faster than the sampler, sampled at one
    phase of the DAC's steps), or these together; with the same fit on the
    shifted knots beside it (its shifted), whose difference bounds what the
    knots cannot represent. held: the HeldIntegrals of u, times and levels, when
    the caller shares one (one is made otherwise, for the candidates to share)."""
    held = HeldIntegrals(u, times, levels) if held is None else held
    chosen = _chosen_fit(u, record, times, levels, memory, use, held)
    if len(chosen.knots) > FINE_KNOTS:
        chosen.shifted = ImpulseFit(u, record, times, levels, use=use, knots=shifted_knots(chosen.knots), held=held)
    return chosen


def _better(coarse, finer, least_f, ratio):
    """Whether the finer fit explains the record significantly better. One that
    leaves less than the ADC's quantisation per degree of freedom fits the noise,
    not the circuit (a long memory with dense spans has columns to spare)."""
    extra = coarse.dof - finer.dof
    if extra <= 0 or finer.dof <= 0:
        return False
    kept, left = float(numpy.sum(coarse.residual ** 2)), float(numpy.sum(finer.residual ** 2))
    if left < finer.dof * QUANTISATION_VARIANCE:
        return False
    return ((kept - left) / extra) / (left / finer.dof) > least_f and left * ratio < kept


def _chosen_fit(u, record, times, levels, memory, use, held):
    chosen = _finest_fit(u, record, times, levels, memory, use, held)
    if chosen.lengthened:
        # The same fit with the usual memory, for what the lengthening changed.
        chosen.shorter = ImpulseFit(u, record, times, levels, None, use, fine=chosen.fine_knots,
                                    widest_span=chosen.widest_span, held=held)
    return chosen


def _finest_fit(u, record, times, levels, memory, use, held):
    usual = ImpulseFit(u, record, times, levels, memory, use, held=held)
    lengthened = False
    if memory is None and len(u) > 1:
        # A memory cut too early leaves the ringing's tail in the residual: the longer
        # memory is taken where it explains clearly more.
        span_s = LONGER_SHARE * (u[-1] - u[0])
        longer = ImpulseFit(u, record, times, levels, span_s, use, held=held)
        if len(longer.knots) > len(usual.knots) and _better(usual, longer, DENSER_F, DENSER_RATIO):
            usual, memory, lengthened = longer, span_s, True
    dense = ImpulseFit(u, record, times, levels, memory, use, widest_span=DENSE_SPAN, held=held)
    span = WIDEST_SPAN
    if len(dense.knots) > len(usual.knots) and _better(usual, dense, DENSER_F, DENSER_RATIO):
        usual, span = dense, DENSE_SPAN
    chosen = usual
    if len(usual.knots) >= 2 and len(times) >= 2 and usual.knots[1] > spacing_summary(times)[0] * (1 + 1e-9):
        fine = ImpulseFit(u, record, times, levels, memory, use, fine=True, widest_span=span, held=held)
        if _better(usual, fine, FINER_F, FINER_RATIO):
            chosen = fine
    chosen.lengthened = lengthened
    return chosen


class JointImpulseFit(ImpulseFit):
    """One impulse response fitted to several runs of one circuit at once, on the same
    knots, each run with an offset of its own (its drive is relative to the output before
    its own history): parts is [(u, record, times, levels, use)] per run, as ImpulseFit
    takes them. Where every run but the first plays the same periodic drive, one run alone
    leaves the response undetermined away from the drive's lines; the first run's start
    from the DAC's earlier level tells the rest, and together they tell it to their noise.
    The response, its covariance and its noise are ImpulseFit's over the runs' rows
    stacked; predict gives one run's conversions. designs: a Designs of the runs'
    columns worked out ahead, or None."""

    def __init__(self, parts, knots, designs=None):
        self.knots = numpy.asarray(knots, dtype=float)
        self.shifted, self.shorter, self.lengthened = None, None, False
        self.fine_knots, self.widest_span = False, WIDEST_SPAN
        blocks, records = [], []
        # Each run's columns at all its instants, for predict to take again.
        self._designs = []
        for number, (u, record, times, levels, use) in enumerate(parts):
            whole = impulse_design(u, times, levels, self.knots) if designs is None else \
                designs.design(u, times, levels, self.knots)
            self._designs.append(((u, times, levels), whole))
            design = whole[use]
            offsets = numpy.zeros((len(design), len(parts) - 1))
            if number:
                offsets[:, number - 1] = 1.0
                design = design.copy()
                design[:, 0] = 0.0
            blocks.append(numpy.hstack([design, offsets]))
            records.append(numpy.asarray(record, dtype=float)[use])
        design, record = numpy.concatenate(blocks), numpy.concatenate(records)
        self.use = numpy.ones(len(record), dtype=bool)
        solution, _, rank, _ = numpy.linalg.lstsq(design, record, rcond=None)
        self.offsets = numpy.concatenate([[solution[0]], solution[design.shape[1] - (len(parts) - 1):]])
        self.coefficients = solution[:design.shape[1] - (len(parts) - 1)]
        self.fitted = design @ solution
        self.residual = record - self.fitted
        self.dof = int(len(record) - rank)
        self.residual_rms = float(numpy.sqrt(numpy.mean(self.residual ** 2))) if len(record) else 0.0
        # The response's covariance: the runs' offsets are nuisance columns, their part of
        # (A^T A)^+ is dropped with them.
        self.design = design
        self._columns = len(self.coefficients)
        self._unscaled_matrix = None
        self._coefficient_map = None
        self._response_map = None
        self._ahead = None

    def covariance_ahead(self):
        """Begins the SVD behind the response's covariance in a thread of its own, for the
        caller to go on meanwhile (LAPACK runs outside Python's lock); its first use waits
        for it. The same SVD as where it is taken when first used."""
        self._ahead = threading.Thread(target=lambda: self._unscaled, daemon=True)
        self._ahead.start()

    @property
    def _unscaled(self):
        ahead = self._ahead
        if ahead is not None and ahead is not threading.current_thread():
            ahead.join()
            self._ahead = None
        if self._unscaled_matrix is None:
            _, singular, right = numpy.linalg.svd(self.design, full_matrices=False)
            keep = singular > singular.max() * max(self.design.shape) * numpy.finfo(float).eps
            whole = (right[keep].T / singular[keep] ** 2) @ right[keep]
            self._unscaled_matrix = whole[:self._columns, :self._columns]
        return self._unscaled_matrix

    def columns(self, part, u, times, levels):
        """impulse_design of a run (part: its number in parts) at its instants u for its
        drive: the columns it was fitted on where they are the same, bit for bit."""
        if 0 <= part < len(self._designs):
            fitted, design = self._designs[part]
            if all(same_values(a, b) for a, b in zip(fitted, (u, times, levels))):
                return design
        return impulse_design(u, times, levels, self.knots)

    def predict(self, part, u, times, levels, variance=None):
        """The fit at a run's instants u for its drive, with that run's offset (part: its
        number in parts); with variance (V^2), also each value's standard deviation, for
        conversions with independent errors of that variance (the offset's own left out)."""
        design = self.columns(part, u, times, levels)
        prediction = design @ self.coefficients - self.coefficients[0] + self.offsets[part]
        if variance is None:
            return prediction
        spread = variance * numpy.einsum("ij,jk,ik->i", design, self._unscaled, design)
        return prediction, numpy.sqrt(numpy.maximum(spread, 0.0))


def same_values(a, b):
    """Whether two arrays (or numbers) hold the same values, bit for bit: what was worked
    out ahead on the one stands for the other."""
    a, b = numpy.asarray(a), numpy.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
