"""The stepped-sine estimator: each tone of a make-signal steps plan fitted in its
own window.

A run's conversions in a tone's window are fitted with a sine and an offset, at
the trace's instants or, without a trace, the nominal ones (Timeline). At the
true instants each fit is corrected for what the DAC's steps do to it, as the
run's fitted impulse response shows, and a tone whose window's halves disagree
is flagged as not settled. Each tone's runs are brought to one frequency, judged
by their agreement and combined by H1.
"""

import numpy

from .board import ADC_STEP_VOLTS, dac_volts, generate_interval_ms, sample_interval_ms
from .estimation import FLOOR, QUANTISATION_STEPS, Estimate, combine_h1, flag_points, spacing_summary
from .impulse import ImpulseFit, held_transform
from .judging import RunJudgement, describe_runs, judge_agreement, judge_timing, keep_disturbed
from .uncertainty import QUANTISATION_VARIANCE, h1_bounds, scaled


# A tone counts as settled when the fits of the two halves of its window agree
# within this (relative), or within what the residual explains.
SETTLED = 0.02
SETTLING_CHANCE = 4.0
# A tone whose fit leaves more than this (relative) was not where its window says.
TONE_RESIDUAL = 0.25


def _sine_basis(u, frequency):
    angle = 2 * numpy.pi * frequency * u
    return numpy.column_stack([numpy.ones(len(u)), numpy.cos(angle), numpy.sin(angle)])


def sine_fit(u, y, frequency):
    """y ~ c + Re(Y e^(j 2 pi f u)) by least squares: (Y, residual rms)."""
    basis = _sine_basis(u, frequency)
    solution, *_ = numpy.linalg.lstsq(basis, y, rcond=None)
    residual = y - basis @ solution
    return solution[1] - 1j * solution[2], float(numpy.sqrt(numpy.mean(residual ** 2)))


def sine_covariance(u, frequency, variance):
    """The 2 x 2 covariance of sine_fit's Y (real, imaginary) for samples with
    independent errors of that variance (V^2)."""
    basis = _sine_basis(u, frequency)
    unscaled = numpy.linalg.pinv(basis.T @ basis)[1:, 1:]
    # Y = a - j b: the imaginary part is -b.
    flip = numpy.diag([1.0, -1.0])
    return variance * flip @ unscaled @ flip


class Timeline:
    """One run's instants (s, from the run's first conversion) and what happened."""

    def __init__(self, sample_times, write_times, write_volts, initial_volts):
        self.sample_times, self.write_times = sample_times, write_times
        self.write_volts, self.initial_volts = write_volts, initial_volts


def nominal_timelines(table, values, period_ms):
    """Where the threads would have been with nominal timing, starting together."""
    count = table.shape[1]
    interval = sample_interval_ms(period_ms, count) / 1000.0
    hold = generate_interval_ms(period_ms) / 1000.0
    volts = dac_volts(values)
    return [Timeline(numpy.arange(count) * interval, numpy.arange(len(volts)) * hold, volts,
                     0.0 if r == 0 else volts[-1]) for r in range(table.shape[0])]


def trace_timelines(trace_runs):
    return [Timeline(run.sample_times - run.sample_times[0], run.write_times - run.sample_times[0],
                     run.write_volts, run.initial_volts) for run in trace_runs]


class RunModel:
    """A whole run's fitted impulse response (impulse_fit, with its memory limited
    when given): its fit at every sample instant and its response at any frequency."""

    def __init__(self, timeline, record, memory=None):
        self.fit = ImpulseFit(timeline.sample_times, record, timeline.write_times,
                              timeline.write_volts - timeline.initial_volts, memory)
        self.fitted = self.fit.fitted

    def response(self, frequency):
        return self.fit.response([frequency])[0]


def tone_response(timeline, record, tone, hold_s, model=None):
    """One tone of one run: (frequency, X, Y, residual rms, settling difference,
    unsettled, covariance of Y). With the run's model, the sine fit's error that the model shows
    at these instants (the DAC's steps and their jitter seen by the sampler, a
    transient) is taken off: Y = fit(record) - (fit(model) - H_model X)."""
    writes = timeline.write_times
    if tone.end > len(writes):
        return None
    start = writes[tone.start]
    end = writes[tone.end] if tone.end < len(writes) else writes[-1] + hold_s
    window = end - start
    frequency = tone.cycles / window
    inside = (timeline.sample_times >= start) & (timeline.sample_times < end)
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
    if model is not None:
        modelled, _ = sine_fit(u, model.fitted[inside], frequency)
        response -= modelled - model.response(frequency) * x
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
        short = RunModel(timeline, record, start - writes[tone.first])
        difference = min(difference, difference - halves(short.fitted[inside]), key=abs)
    settled_residual = sine_fit(u[half:], y[half:], frequency)[1]
    chance = SETTLING_CHANCE * settled_residual * 2 * numpy.sqrt(2 / max(half, 1))
    settling = abs(difference) / max(abs(response), FLOOR)
    unsettled = abs(difference) > max(SETTLED * abs(response), chance)
    variance = max(residual ** 2 * len(u) / max(len(u) - 3, 1), QUANTISATION_VARIANCE)
    return frequency, x, response, residual, settling, unsettled, sine_covariance(u, frequency, variance)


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
        self.models = []


def _fit_tones(table, timelines, tones, hold_s, at_true_instants):
    fits = ToneFits(table.shape[0], len(tones))
    for r, (timeline, record) in enumerate(zip(timelines, table)):
        # At the true instants the run's own fitted response shows what the sine
        # fits make of the DAC's steps; the nominal instants are not where the
        # samples were taken.
        model = RunModel(timeline, record) if at_true_instants and len(timeline.write_times) else None
        fits.models.append(model)
        for i, tone in enumerate(tones):
            fitted = tone_response(timeline, record, tone, hold_s, model)
            if fitted is None:
                fits.missing[r, i] = True  # X and Y stay 0: the run counts for the other tones only
                continue
            (fits.frequency[r, i], fits.x[r, i], fits.y[r, i], fits.residual[r, i], fits.settling[r, i],
             fits.unsettled[r, i], fits.covariance[r, i]) = fitted
    return fits


def _tone_lines(tones, recorded, flagged, level, mean_frequency, relative, unsettled, settling):
    """A line per tone; a tone no kept run recorded, or one not settled, is flagged."""
    lines = []
    for i, tone in enumerate(tones):
        if not recorded[:, i].any():
            flagged[i] = "not recorded"
            lines.append(f"tone {tone.number}: not recorded whole in any run kept")
            continue
        if not flagged[i] and unsettled[i]:
            flagged[i] = "settling"
        steps = level[i] / ADC_STEP_VOLTS
        lines.append(f"tone {tone.number} at {mean_frequency[i]:.5g} Hz: response amplitude "
                     f"{level[i]:.4g} V ({steps:.0f} ADC steps), residual {100 * relative[i]:.2g} %, "
                     + ("settled" if not unsettled[i] else
                        f"NOT settled (the window's halves differ by {100 * settling[:, i].max():.2g} %)"))
    return lines


def steps_estimate(table, plan, timelines, trace_runs=None, sample_ms=0, hold_ms=0):
    """Each tone fitted in its own window at the instants of the timelines (the
    trace's, or the nominal ones), the runs combined by H1 per tone."""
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
    fits = _fit_tones(table, timelines, tones, plan.hold_ms / 1000.0, trace_runs is not None)
    x, y, missing = fits.x, fits.y, fits.missing
    notes += _missing_tones(tones, missing)
    _to_common_frequency(fits.frequency, y, fits.models, ~missing)
    per_run = y / numpy.where(x == 0, 1, x)
    # Where a run did not record a tone it stands at the others' median, so it
    # neither agrees nor disagrees there.
    per_run = numpy.where(missing, _median_over_runs(per_run, ~missing), per_run)
    level = _mean_recorded(numpy.abs(y), ~missing)
    judge_agreement(judgement, per_run, level >= QUANTISATION_STEPS * ADC_STEP_VOLTS)
    kept = [r - 1 for r in judgement.kept] or list(range(table.shape[0]))
    recorded = ~missing[kept]
    response, coherence = combine_h1(x[kept], y[kept])
    covariance = scaled(fits.covariance[kept], 1 / numpy.where(x[kept] == 0, 1, x[kept]))
    bounds = h1_bounds(x[kept], per_run[kept], covariance, response)
    relative = _mean_recorded(fits.residual[kept], recorded) / numpy.maximum(
        _mean_recorded(numpy.abs(y[kept]), recorded), FLOOR)
    mean_frequency = _mean_recorded(fits.frequency[kept], recorded)
    flagged = flag_points(level, coherence, len(kept), bounds)
    tone_lines = _tone_lines(tones, recorded, flagged, level, mean_frequency, relative,
                             fits.unsettled[kept].any(axis=0), fits.settling[kept])
    notes += describe_runs(judgement)
    trusted = bool(judgement.kept) and judgement.agree is not False
    if relative.max() > TONE_RESIDUAL:
        trusted = False
        notes.append(f"the sine fits leave up to {100 * relative.max():.2g} % of the response unexplained: the "
                     "tones were not in their windows" + (": the nominal timing did not hold; this estimate "
                                                          "cannot be trusted; give --trace" if trace_runs is None
                                                          else "; this estimate cannot be trusted"))
    elif trace_runs is None:
        notes.append("only a trace shows whether the tones played at their nominal pace (--trace)")
    estimate = Estimate("steps", mean_frequency, response, [t.number for t in tones], coherence,
                        relative, level, flagged, notes, trusted, bounds)
    estimate.judgement = judgement
    estimate.details = timing_lines + tone_lines
    return estimate
