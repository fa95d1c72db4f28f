"""The stepped-sine estimator: each tone of a make-signal steps plan fitted in its
own window.

A run's conversions in a tone's window are fitted with a sine and an offset, at
the trace's instants or, without a trace, the nominal ones (timeline). At the
true instants each fit is corrected for what the DAC's steps do to it, as the
run's fitted impulse response shows, and a tone whose window's halves disagree
is flagged as not settled. Each tone's runs are brought to one frequency, judged
by their agreement and combined by H1.
"""

from dataclasses import dataclass

import numpy

from .board import ADC_STEP_VOLTS
from .estimation import Estimate, combine_h1, nothing_estimated
from .scales import FLOOR
from .timeline import spacing_summary, step_phase_spread
from .checks import apply_checks, check_run
from .verdict import QUANTISATION_STEPS, EstimateEvidence
from .impulse import ImpulseFit, held_transform, impulse_response_map
from .judging import RunJudgement, describe_runs, judge_agreement, judge_timing, keep_disturbed
from .uncertainty import (MODEL_ERROR_FACTOR, NORMAL_95, QUANTISATION_VARIANCE, h1_bounds, quantisation_errors,
                          scaled, scatter_95)


# A tone counts as settled when the fits of the two halves of its window agree
# within this (relative), or within what the residual explains.
SETTLED = 0.02
SETTLING_CHANCE = 4.0
# A tone whose fit leaves more than this (relative) was not where its window says.
TONE_RESIDUAL = 0.25
# A tone whose response is at least this share of the strongest tone's is strong: a
# share of it beyond TONE_RESIDUAL unexplained is a misfit of the record, and the runs'
# agreement is judged on the strong tones.
MISFIT_SHARE = 0.1
# A tone's residual beyond this many times the run's noise (its fit's white part,
# at least the quantisation) and beyond this share of its amplitude is not
# explained by a settled linear response.
TONE_UNEXPLAINED = 3.0
TONE_SHARE = 0.05
# A tone's correction for the DAC's steps is bounded, beyond what the knots'
# placement changes in it, by this share of itself. Samples that fall at one phase of
# the hold (the interval a whole number of holds) see the staircase's ripple as a delay
# of the tone, 67 us for rc:5 at 2 ms holds (h^2 / 12 tau), of which the correction
# leaves 9-12 us: a tenth left its 95 % bounds of 0.014-0.05 degrees short of errors
# of 0.02-0.055.
CORRECTION_SHARE = 0.2
# A window whose conversions cover less than ONE_PHASE_SPREAD of a DAC hold holds the
# step response a hold apart only, not its shape within a hold: its tones are bounded
# by ONE_PHASE_SHARE of the correction's memory part, or what the first hold's unplaced
# mass could make of them, whichever is larger (docs/estimation.md).
ONE_PHASE_SPREAD = 0.25
ONE_PHASE_SHARE = 1.0
# The points of each hold at which _mass_map integrates the fitted response.
PLACEMENT_POINTS = 201
# The DAC hold's images up to this order are looked for. What they could make of
# a tone they fold onto enters its bound: with a trace, what the run's model does
# not know of the circuit's gain at them (the model's correction takes off the
# rest); without one, that gain whole (the fit at the nominal instants, or the
# largest gain of the tones). A tone they could move by more than FOLD_SHARE is
# not trusted, and one they could move by FOLD_NAMED or more is named.
FOLD_ORDERS = 3
FOLD_SHARE = 0.1
FOLD_NAMED = 0.01


def _sine_basis(u, frequency):
    angle = 2 * numpy.pi * frequency * u
    return numpy.column_stack([numpy.ones(len(u)), numpy.cos(angle), numpy.sin(angle)])


def sine_fit(u, y, frequency):
    """y ~ c + Re(Y e^(j 2 pi f u)) by least squares: (Y, residual rms)."""
    basis = _sine_basis(u, frequency)
    solution, *_ = numpy.linalg.lstsq(basis, y, rcond=None)
    residual = y - basis @ solution
    return solution[1] - 1j * solution[2], float(numpy.sqrt(numpy.mean(residual ** 2)))


def sine_map(u, frequency):
    """The linear map from y to sine_fit's Y, as its real and imaginary parts: [2, sample]
    (Y = a - j b: the imaginary part is -b)."""
    rows = numpy.linalg.pinv(_sine_basis(u, frequency))[1:]
    return numpy.array([rows[0], -rows[1]])


def corrected_covariance(fit, inside, u, frequency, x, variance):
    """The 2 x 2 covariance of a tone's Y corrected by the run's impulse fit, for
    conversions with independent errors of that variance (V^2). The correction is
    fitted on the whole run, the tone's own conversions among them: its noise and
    the sine fit's are weighed together, as one linear map of the record. (The
    sine fit's covariance alone leaves the correction's noise to the runs'
    scatter, which three runs show only with Student's t of 4.3.)"""
    mapping = corrected_map(fit, inside, u, frequency, x)
    return variance * mapping @ mapping.T


def corrected_map(fit, inside, u, frequency, x):
    """The linear map from the whole run's record to a tone's Y corrected by the
    run's impulse fit, as its real and imaginary parts: [2, sample]."""
    window = sine_map(u, frequency)
    expected = impulse_response_map(fit.knots, [frequency])[0] * x
    through_fit = window @ fit.design[inside] - numpy.array([expected.real, expected.imag])
    mapping = -through_fit @ fit.coefficient_map()
    mapping[:, inside] += window
    return mapping


def sine_covariance(u, frequency, variance):
    """The 2 x 2 covariance of sine_fit's Y (real, imaginary) for samples with
    independent errors of that variance (V^2)."""
    mapping = sine_map(u, frequency)
    return variance * mapping @ mapping.T


class RunModel:
    """A whole run's fitted impulse response (ImpulseFit on the conversions use
    names, with its memory limited when given, or the fit given): its fit at
    every sample instant and its response at any frequency."""

    def __init__(self, timeline, record, memory=None, use=None, fit=None):
        self.use = use
        self.fit = fit or ImpulseFit(timeline.sample_times, record, *timeline.drive(), memory, use)
        self.fitted = self.fit.fitted
        self._timeline, self._record, self._fine = timeline, record, None

    def response(self, frequency):
        return self.fit.response([frequency])[0]

    def fine_fit(self):
        """The run's fit with knots one DAC hold apart (the fit itself where its knots are),
        free to follow the record hold by hold; made when first asked for."""
        if self.fit.fine_knots:
            return self.fit
        if self._fine is None:
            self._fine = ImpulseFit(self._timeline.sample_times, self._record, *self._timeline.drive(),
                                    use=self.use, fine=True)
        return self._fine


@dataclass
class ToneFit:
    """One tone of one run: its true frequency (Hz), the excitation X and response Y
    (V), the fit's residual (V rms), the window's halves' difference relative to
    |Y| and whether it shows the tone unsettled, the covariance of Y ([2, 2], V^2)
    and a bound on its model's error (V); where the run's readings are not dithered,
    what the quantiser's error makes of Y at each offset of
    uncertainty.quantisation_errors (V)."""
    frequency_hz: float
    x: complex
    y: complex
    residual: float
    settling: float
    unsettled: bool
    covariance: numpy.ndarray
    model_error: float
    quantisation: numpy.ndarray = None


def one_phase(sample_times, write_times, hold_s):
    """Where a window's conversions keep one phase of the DAC's steps (cover less
    than ONE_PHASE_SPREAD of a hold), their median time since the last write (s);
    else None."""
    if step_phase_spread(sample_times, write_times, hold_s) >= ONE_PHASE_SPREAD:
        return None
    last = numpy.maximum(numpy.searchsorted(write_times, sample_times, side="right") - 1, 0)
    since = (sample_times - write_times[last]) % hold_s
    # A phase just below a whole hold is the next write's own instant.
    since = numpy.where(since > hold_s * (1 - ONE_PHASE_SPREAD), since - hold_s, since)
    return float(max(numpy.median(since), 0.0))


def _mass_map(knots, edges):
    """The linear map from the fitted response's memory (its knots' coefficients, the
    direct term apart) to its mass between successive edges (s, from 0): [span, knot]."""
    rows = []
    for left, right in zip(edges[:-1], edges[1:]):
        t = numpy.linspace(left, right, PLACEMENT_POINTS)
        weights = numpy.full(len(t), (right - left) / (len(t) - 1))
        weights[[0, -1]] /= 2  # the trapezoid rule
        unit = numpy.eye(len(knots))
        # The last knot's value is 0: it has no coefficient.
        rows.append([weights @ numpy.interp(t, knots, unit[k], right=0.0) for k in range(len(knots) - 1)])
    return numpy.array(rows)


def unplaced_mass(fit, span, hold_s):
    """Of the fitted response's memory over its first span (s), the mass that the next two
    holds' decay, taken back geometrically, does not explain, beyond NORMAL_95 times what
    the conversions' noise makes of it; the whole span's where they do not decay, or where
    their decay is too uncertain to take back (its noise alone beyond the span's mass)."""
    if len(fit.knots) < 2:
        return 0.0
    mapping = _mass_map(fit.knots, numpy.array([0.0, span, span + hold_s, span + 2 * hold_s]))
    first, second, third = mapping @ fit.coefficients[2:]
    # Each mass is a linear map of the coefficients, and they of the record.
    record_map = mapping @ fit.coefficient_map()[2:]
    variance = fit.noise_variance(QUANTISATION_VARIANCE)

    def beyond_noise(value, gradient):
        noise = NORMAL_95 * numpy.sqrt(variance * numpy.sum((gradient @ record_map) ** 2))
        return abs(value) - noise, noise

    whole, _ = beyond_noise(first, numpy.array([1.0, 0.0, 0.0]))
    if second * third > 0 and abs(third) < abs(second):
        ratio = second / third
        excess, noise = beyond_noise(first - second * ratio, numpy.array([1.0, -2 * ratio, ratio ** 2]))
        if noise <= abs(first):
            return float(max(excess, 0.0))
    return float(max(whole, 0.0))


def _memory_correction(fit, inside, u, frequency, x):
    """The part of a tone's correction (fit(model) - H_model X) that the fitted
    response's memory makes, its knots beyond the offset and the direct term."""
    memory = numpy.array(fit.coefficients, dtype=float)
    memory[:2] = 0.0
    return sine_fit(u, fit.design[inside] @ memory, frequency)[0] - (fit.response_map([frequency])[0] @ memory) * x


def tone_response(timeline, record, tone, hold_s, model=None, use=None, errors=None):
    """One tone of one run as a ToneFit, or None where the run did not record it whole. With
    the run's model, the sine fit's error that the model shows at these instants
    (the DAC's steps and their jitter seen by the sampler, a transient) is taken
    off: Y = fit(record) - (fit(model) - H_model X). Y then rests on the model:
    its model error is the model's own (ImpulseFit.model_error: the knots'
    placement, the memory's cut), what the knots' placement changes in the
    correction (the shifted fit's correction), and CORRECTION_SHARE of it (of its memory's part
    ONE_PHASE_SHARE, where the window's conversions keep one phase of the DAC's steps). Only
    the conversions use names
    (default all) are fitted. errors: the run's uncertainty.quantisation_errors,
    where its readings are not dithered."""
    writes = timeline.write_times
    if tone.end > len(writes):
        return None
    start = writes[tone.start]
    end = writes[tone.end] if tone.end < len(writes) else writes[-1] + hold_s
    window = end - start
    frequency = tone.cycles / window
    inside = (timeline.sample_times >= start) & (timeline.sample_times < end)
    if use is not None:
        inside &= use
    u, y = timeline.sample_times[inside] - start, record[inside]
    if len(u) < 4:
        return None
    # The sampler must cover the whole window: a generator slower than the
    # sampler can play its last tone after the record has ended.
    spacing = spacing_summary(timeline.sample_times)
    if spacing and (timeline.sample_times[0] > start or timeline.sample_times[-1] < end - 2 * spacing[0]):
        return None
    x = 2 / window * held_transform(writes - start, timeline.write_volts, timeline.initial_volts, window,
                                    [frequency])[0]
    response, residual = sine_fit(u, y, frequency)
    model_error = 0.0
    if model is not None:
        def correction_by(fit):
            return sine_fit(u, fit.fitted[inside], frequency)[0] - fit.response([frequency])[0] * x

        correction = correction_by(model.fit)
        response -= correction
        # The correction rests on the run's model: what the knots' placement
        # changes in it and in the response, and a share of it besides (a model
        # that misses the DAC's steps misses them under both knot grids).
        shifted = model.fit.shifted
        own = model.fit.model_error([frequency], model.fit.noise_variance(QUANTISATION_VARIANCE))[0]
        bounded = CORRECTION_SHARE * abs(correction)
        phase = one_phase(timeline.sample_times[inside], writes, hold_s)
        if phase is not None:
            # At one phase the direct term's part is in the record (the conversions
            # see each step as it is made); the memory's part is not, nor where
            # within the first hold after a step the response lies: mass moved
            # within a span moves the tone by at most |1 - e^(-j w span)| of it.
            memory = _memory_correction(model.fit, inside, u, frequency, x)
            span = phase + hold_s
            # Either fit's masses may show a decay the other's knots blur: the smaller counts.
            unplaced = min(unplaced_mass(model.fit, span, hold_s), unplaced_mass(model.fine_fit(), span, hold_s))
            placed = unplaced * abs(x) * 2 * abs(numpy.sin(numpy.pi * frequency * span))
            bounded = CORRECTION_SHARE * abs(correction - memory) + max(ONE_PHASE_SHARE * abs(memory), placed)
        model_error = (own * abs(x) + bounded
                       + (abs(correction - correction_by(shifted)) if shifted is not None else 0.0))
        # What is left unexplained: the record beyond both its tone and the
        # model's view of the DAC's steps (a pause of the generator in the window
        # bends the tone, and the model follows it).
        residual = sine_fit(u, y - model.fitted[inside], frequency)[1]
    # A transient still decaying makes the two halves of the window differ by
    # more than the settled second half's own residual explains: two fits of n
    # samples differ by about 2 sqrt(2/n) of it by chance.
    half = len(u) // 2

    def halves(values):
        return sine_fit(u[:half], values[:half], frequency)[0] - sine_fit(u[half:], values[half:], frequency)[0]

    difference = halves(y)
    if model is not None:
        # What a response with no more memory than the settling gave explains of
        # the halves' difference (the DAC's steps and jitter) is no transient; the
        # smaller of the two counts, as such a response misses a long tail a little.
        short = RunModel(timeline, record, start - writes[tone.first], model.use)
        difference = min(difference, difference - halves(short.fitted[inside]), key=abs)
    settled_residual = sine_fit(u[half:], y[half:], frequency)[1]
    chance = SETTLING_CHANCE * settled_residual * 2 * numpy.sqrt(2 / max(half, 1))
    settling = abs(difference) / max(abs(response), FLOOR)
    unsettled = abs(difference) > max(SETTLED * abs(response), chance)
    variance = max(residual ** 2 * len(u) / max(len(u) - 3, 1), QUANTISATION_VARIANCE)
    # What moves the tone between its window's halves (a transient left) is not
    # noise but bounds the fit as much: the halves' difference of the response as
    # estimated (with a model, corrected: what the model explains of a transient
    # it has taken off), where it exceeds what the noise makes of it by more than
    # chance (its two parts' chi-square at 95 %), less that noise, counts as the
    # complex error's standard deviation (the noise is in the fit's covariance
    # already).
    spread = difference if model is None else halves(y - model.fitted[inside])
    by_noise = sum(numpy.trace(sine_covariance(part, frequency, variance)) for part in (u[:half], u[half:]))
    moved = abs(spread) ** 2 - by_noise if abs(spread) ** 2 > scatter_95(2) * by_noise else 0.0
    if model is None:
        mapping = numpy.zeros((2, len(record)))
        mapping[:, inside] = sine_map(u, frequency)
    else:
        mapping = corrected_map(model.fit, inside, u, frequency, x)
    covariance = variance * mapping @ mapping.T + numpy.eye(2) * moved / 2
    quantisation = None
    if errors is not None:
        parts = mapping @ errors
        quantisation = parts[0] + 1j * parts[1]
    return ToneFit(frequency, x, response, residual, settling, unsettled, covariance, model_error, quantisation)


def _mean_recorded(values, recorded):
    """Per tone (column), the mean over the runs that recorded it (0 if none)."""
    count = recorded.sum(axis=0)
    return numpy.where(recorded, values, 0).sum(axis=0) / numpy.maximum(count, 1)


def _median_over_runs(per_run, recorded):
    """Per tone, the median response of the runs that recorded it (0 if none)."""
    middle = numpy.zeros(per_run.shape[1], dtype=complex)
    for i in range(per_run.shape[1]):
        values = per_run[recorded[:, i], i]
        if len(values):
            middle[i] = numpy.median(values.real) + 1j * numpy.median(values.imag)
    return middle[None, :]


def _to_common_frequency(frequency, y, models, recorded):
    """Each run played each tone at its own true frequency (its generator's pace);
    with the runs' fitted responses, move each run's Y to the tone's mean frequency
    over the runs by that response's ratio, so that the runs compare and combine at
    one frequency. In place; without models nothing changes."""
    common = _mean_recorded(frequency, recorded)
    for r, model in enumerate(models):
        if model is None:
            continue
        for i in numpy.nonzero(recorded[r])[0]:
            there = model.response(frequency[r, i])
            if there != 0:
                y[r, i] *= model.response(common[i]) / there
            frequency[r, i] = common[i]


def _missing_tones(tones, missing):
    """A note for each run that did not record some tones whole."""
    notes = []
    for r, row in enumerate(missing, start=1):
        numbers = [str(tone.number) for tone, lost in zip(tones, row) if lost]
        if numbers:
            notes.append(f"run {r}: tone{'s' if len(numbers) > 1 else ''} {', '.join(numbers)} not recorded whole "
                         "(the sampler's record or the file ended first); the run counts for the others")
    return notes


class ToneFits:
    """Per run (rows) and tone: the fits of the tones in their windows."""

    def __init__(self, runs, tones):
        shape = (runs, tones)
        self.x, self.y = numpy.zeros(shape, dtype=complex), numpy.zeros(shape, dtype=complex)
        self.frequency, self.residual, self.settling = numpy.zeros(shape), numpy.zeros(shape), numpy.zeros(shape)
        self.unsettled, self.missing = numpy.zeros(shape, dtype=bool), numpy.zeros(shape, dtype=bool)
        self.covariance = numpy.zeros(shape + (2, 2))  # of each Y
        self.model_error = numpy.zeros(shape)  # a bound on each Y's error, V
        self.models = []
        # Per run, tone and offset what the quantiser's error makes of Y (V), where
        # some run's readings are not dithered.
        self.quantisation = None
        # Per run the impulse fit at the timeline's instants, which bounds the
        # circuit's gain at the DAC hold's images (with nominal instants too: there
        # a fit the timing does not suit misses, and its bounds widen).
        self.image_fits = []


def _fit_tones(table, timelines, tones, hold_s, at_true_instants, checks):
    fits = ToneFits(table.shape[0], len(tones))
    for r, (timeline, record, check) in enumerate(zip(timelines, table, checks)):
        # At the true instants the run's own fitted response shows what the sine
        # fits make of the DAC's steps; the nominal instants are not where the
        # samples were taken.
        model = (RunModel(timeline, record, use=check.use, fit=check.fit)
                 if at_true_instants and check.fit is not None else None)
        fits.models.append(model)
        fits.image_fits.append(check.fit)
        errors = None if check.fit is None else quantisation_errors(check.fit)
        for i, tone in enumerate(tones):
            fitted = tone_response(timeline, record, tone, hold_s, model, check.use, errors)
            if fitted is None:
                fits.missing[r, i] = True  # X and Y stay 0: the run counts for the other tones only
                continue
            fits.frequency[r, i], fits.x[r, i], fits.y[r, i] = fitted.frequency_hz, fitted.x, fitted.y
            fits.residual[r, i], fits.settling[r, i] = fitted.residual, fitted.settling
            fits.unsettled[r, i], fits.covariance[r, i] = fitted.unsettled, fitted.covariance
            fits.model_error[r, i] = fitted.model_error
            if fitted.quantisation is not None:
                if fits.quantisation is None:
                    fits.quantisation = numpy.zeros(fits.x.shape + fitted.quantisation.shape, dtype=complex)
                fits.quantisation[r, i] = fitted.quantisation
    return fits


def folding_images(frequency, window, hold_s, sample_s):
    """The DAC hold's images (k / hold -/+ f, k up to FOLD_ORDERS) that the sampling
    folds onto the tone within its resolution 1 / window: (image Hz, its
    excitation relative to the tone's), the hold's sinc weighing each."""
    if hold_s <= 0 or sample_s <= 0:
        return []
    rate = 1 / sample_s
    images = []
    for k in range(1, FOLD_ORDERS + 1):
        for image in (k / hold_s - frequency, k / hold_s + frequency):
            alias = image % rate
            alias = min(alias, rate - alias)
            if abs(alias - frequency) < 1 / window:
                share = abs(numpy.sinc(image * hold_s) / numpy.sinc(frequency * hold_s))
                images.append((image, share))
    return images


def _tone_lines(tones, recorded, level, mean_frequency, relative, unsettled, settling):
    """A line per tone: its level and residual, whether it settled, or that no kept
    run recorded it."""
    lines = []
    for i, tone in enumerate(tones):
        if not recorded[:, i].any():
            lines.append(f"tone {tone.number}: not recorded whole in any run kept")
            continue
        steps = level[i] / ADC_STEP_VOLTS
        lines.append(f"tone {tone.number} at {mean_frequency[i]:.5g} Hz: response amplitude "
                     f"{level[i]:.4g} V ({steps:.0f} ADC steps), residual {100 * relative[i]:.2g} %, "
                     + ("settled" if not unsettled[i] else
                        f"NOT settled (the window's halves differ by {100 * settling[:, i].max():.2g} %)"))
    return lines


def steps_estimate(table, plan, timelines, trace_runs=None, sample_ms=0, hold_ms=0, early=None):
    """Each tone fitted in its own window at the instants of the timelines (the
    trace's, or the nominal ones), the runs combined by H1 per tone. early: the
    checks.EarlyChecks of runs checked ahead."""
    judgement = RunJudgement(table.shape[0])
    notes = []
    if trace_runs is not None:
        notes.append("stepped sine at the true instants of the trace: each tone's DAC timeline projected "
                     "exactly, the conversions in its window fitted with a sine and offset")
        notes.append("each tone's fit corrected for what the DAC's steps do to it, as the run's fitted "
                     "impulse response shows")
        timing_lines = judge_timing(trace_runs, judgement, sample_ms, hold_ms)
        notes += keep_disturbed(judgement)
    else:
        notes.append("stepped sine with timing assumed nominal (no trace given): each tone fitted in its "
                     "nominal window")
        timing_lines = []
    tones = plan.tones
    check = check_run if early is None else early.check_run
    checks = [check(r + 1, timeline, record, None if trace_runs is None else trace_runs[r].codes)
              for r, (timeline, record) in enumerate(zip(timelines, table))]
    problems, check_lines = apply_checks(judgement, checks)
    notes += check_lines
    if not judgement.kept:
        return nothing_estimated("steps", notes + describe_runs(judgement), traced=trace_runs is not None)
    fits = _fit_tones(table, timelines, tones, plan.hold_ms / 1000.0, trace_runs is not None, checks)
    x, y, missing = fits.x, fits.y, fits.missing
    notes += _missing_tones(tones, missing)
    _to_common_frequency(fits.frequency, y, fits.models, ~missing)
    per_run = y / numpy.where(x == 0, 1, x)
    # Where a run did not record a tone it stands at the others' median, so it
    # neither agrees nor disagrees there.
    per_run = numpy.where(missing, _median_over_runs(per_run, ~missing), per_run)
    level = _mean_recorded(numpy.abs(y), ~missing)
    # The runs' agreement is the strong tones' (as the record's misfit is below): a tone on
    # a null, a few times the noise, scatters by its noise, its own bound's.
    strong = level >= MISFIT_SHARE * float(level.max()) if len(level) else numpy.zeros(0, dtype=bool)
    judge_agreement(judgement, per_run, (level >= QUANTISATION_STEPS * ADC_STEP_VOLTS) & strong)
    kept = [r - 1 for r in judgement.kept] or list(range(table.shape[0]))
    recorded = ~missing[kept]
    response, coherence = combine_h1(x[kept], y[kept])
    divisor = numpy.where(x[kept] == 0, 1, x[kept])
    covariance = scaled(fits.covariance[kept], 1 / divisor)
    # A tone no kept run recorded stands at its planned frequency.
    mean_frequency = numpy.where(recorded.any(axis=0), _mean_recorded(fits.frequency[kept], recorded),
                                 [tone.frequency_hz for tone in tones])
    folds = _folds(tones, timelines, fits, kept, recorded, response, mean_frequency, plan.hold_ms / 1000.0)
    # What the folded images could make of each tone (with a model, what it does
    # not know of them) bounds it outright.
    images = _fold_shares(folds, len(tones)) * numpy.abs(response)
    bounds = h1_bounds(x[kept], per_run[kept], covariance, response,
                       model_error=MODEL_ERROR_FACTOR * numpy.abs(fits.model_error[kept] / divisor),
                       outright=images,
                       quantisation=None if fits.quantisation is None else fits.quantisation[kept] / divisor[..., None])
    relative = _mean_recorded(fits.residual[kept], recorded) / numpy.maximum(
        _mean_recorded(numpy.abs(y[kept]), recorded), FLOOR)
    noise = numpy.array([checks[r].noise for r in kept])
    unexplained = recorded.any(axis=0) & (recorded & (fits.residual[kept] > numpy.maximum(
        TONE_UNEXPLAINED * noise[:, None], TONE_SHARE * numpy.abs(y[kept])))).any(axis=0)
    unsettled = fits.unsettled[kept].any(axis=0)
    tone_lines = _tone_lines(tones, recorded, level, mean_frequency, relative, unsettled, fits.settling[kept])
    for i in numpy.flatnonzero(unexplained):
        worst = numpy.max(numpy.where(recorded[:, i], fits.residual[kept, i] / noise, 0))
        share = numpy.max(numpy.where(recorded[:, i], fits.residual[kept, i] / numpy.maximum(
            numpy.abs(y[kept, i]), FLOOR), 0))
        tone_lines.append(f"tone {tones[i].number}: its fit leaves {100 * share:.2g} % of the response, {worst:.0f} x "
                          "the run's noise: the tone is not a settled linear response there; not trusted")
    fold_lines, hold_images = _fold_lines(tones, folds)
    tone_lines += fold_lines
    notes += describe_runs(judgement)
    # The record as a whole is misfit where a strong tone is: a tone on a null (its
    # response a few times the noise) leaves much of itself unexplained by its noise
    # alone, which is its own bound's (or, beyond the noise, its own `not explained`),
    # not its neighbours'. A misfit of the whole record (tones not in their windows)
    # reaches the strong tones too.
    misfit = bool((strong & (relative > TONE_RESIDUAL)).any())
    if misfit:
        worst = float(relative[strong].max())
        notes.append(f"the sine fits leave up to {100 * worst:.2g} % of the response unexplained: the "
                     "tones were not in their windows" + (": the nominal timing did not hold; this estimate "
                                                          "cannot be trusted; give --trace" if trace_runs is None
                                                          else "; this estimate cannot be trusted"))
    # Without a trace the two threads' start skew is in every tone's phase as a
    # delay of the circuit would be, unseen by the fits, the windows' halves and
    # the runs' agreement alike.
    whole = EstimateEvidence(problems, len(judgement.kept), judgement.agree, traced=trace_runs is not None,
                             misfit=misfit)
    findings = dict(not_recorded=~recorded.any(axis=0), unsettled=unsettled, not_explained=unexplained,
                    hold_images=hold_images)
    estimate = Estimate("steps", mean_frequency, response, [t.number for t in tones], coherence,
                        relative, level, notes, whole, bounds, runs=len(kept), findings=findings)
    estimate.details = timing_lines + tone_lines
    return estimate


def _image_gain(fit, image, largest, corrected):
    """What the circuit's gain at an image could move a tone by: with the run's
    impulse fit, and the tone corrected by that fit's view of the DAC's steps
    (at the true instants), what the fit does not know of its response there
    (its 95 % bound and what the knots' placement changes); uncorrected, that
    response's size as well; without a fit, the largest gain of the tones."""
    if fit is None:
        return largest
    variance = fit.noise_variance(QUANTISATION_VARIANCE)
    covariance = fit.response_covariance([image], variance)[0]
    unknown = NORMAL_95 * float(numpy.sqrt(numpy.trace(covariance))) + float(fit.placement_error([image], variance)[0])
    return unknown if corrected else abs(fit.response([image])[0]) + unknown


def _folds(tones, timelines, fits, kept, recorded, response, frequency, hold_s):
    """Per tone onto which the DAC hold's images fold: (tone index, its frequency,
    the images, and what they could make of its response, relative)."""
    folds = []
    largest = numpy.abs(response).max() if len(response) else 0.0
    for i, tone in enumerate(tones):
        if not recorded[:, i].any() or frequency[i] <= 0:
            continue
        r = kept[int(numpy.argmax(recorded[:, i]))]
        spacing = spacing_summary(timelines[r].sample_times)
        window = tone.cycles / frequency[i]
        images = folding_images(frequency[i], window, hold_s, spacing[0] if spacing else 0.0)
        if images:
            corrected = fits.models[r] is not None
            share = sum(part * _image_gain(fits.image_fits[r], image, largest, corrected)
                        for image, part in images) / max(abs(response[i]), FLOOR)
            folds.append((i, frequency[i], images, share))
    return folds


def _fold_shares(folds, count):
    shares = numpy.zeros(count)
    for i, _, _, share in folds:
        shares[i] = share
    return shares


def _fold_lines(tones, folds):
    """A line for each tone onto which the DAC hold's images fold where they could
    make more than FOLD_SHARE of its response; one line naming the others they
    could move by FOLD_NAMED or more (their bounds hold it). Returns (lines, per
    tone whether its images could make more than FOLD_SHARE)."""
    lines, named = [], []
    beyond = numpy.zeros(len(tones), dtype=bool)
    for i, frequency, images, share in folds:
        if share > FOLD_SHARE:
            beyond[i] = True
            shown = " and ".join(f"{image:.4g}" for image, _ in images[:2])
            lines.append(f"tone {tones[i].number} at {frequency:.5g} Hz: the DAC hold's images at {shown} Hz fold "
                         f"onto it at this sampling rate and could make {100 * share:.0f} % of its response; "
                         "not trusted")
        elif share >= FOLD_NAMED:
            named.append((tones[i].number, share))
    if named:
        numbers = ", ".join(str(number) for number, _ in named)
        lines.append(f"tone{'s' if len(named) > 1 else ''} {numbers}: the DAC hold's images fold onto "
                     f"{'them' if len(named) > 1 else 'it'} at this sampling rate and could move "
                     f"{'each' if len(named) > 1 else 'it'} by up to {100 * max(s for _, s in named):.2g} %; "
                     "the bounds hold that")
    return lines, beyond
