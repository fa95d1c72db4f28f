"""The multisine estimator: a signal of a few lines (signallines.Lines), every tone
fitted together at the trace's true instants.

Per run the generator's real hold (the slope of its write instants) puts each
tone where it was played (its phase follows the generator's own clock, its write
instants, so a pace that wanders within the run moves the tones as played, in the
excitation and in the response alike); the conversions after the settling (the lowest tone's
first cycle, and the circuit's memory) are fitted with an offset and every tone
together, and each tone's excitation is the DAC's held output, as the trace says
it was, projected onto the tones. What the DAC's steps make of the tones beyond
them (the hold's images, which fold onto the tones where the sampler keeps one
phase of the steps, and the switch-on's rest) is taken off through a fitted
impulse response. A tone whose window's halves disagree is flagged as not settled. The runs are judged by their timing and agreement and
combined by H1 per tone.

A sum of a few lines is no broadband excitation: it tells the circuit at its
tones only, where a fitted impulse response is left undetermined between them.
"""

import math
from dataclasses import dataclass

import numpy

from .board import ADC_STEP_VOLTS, adc_volts
from .broadband import relative_time_sigma
from .checks import SAMPLE_CLIPPED, apply_checks, check_run
from .estimation import Estimate, combine_h1, nothing_estimated
from .impulse import JointImpulseFit, shifted_knots
from .judging import RunJudgement, describe_runs, judge_agreement, judge_timing, keep_disturbed
from .timeline import trace_timelines
from .uncertainty import QUANTISATION_VARIANCE, h1_bounds, scaled
from .verdict import QUANTISATION_STEPS, EstimateEvidence

# The conversions before the lowest tone's first cycle is over are its settling (in the
# first run of a start of measure), and those before the circuit's memory has passed (its
# fitted impulse response holds no more than MEMORY_TAIL of its whole beyond it), but at
# most MOST_SETTLING of the record.
SETTLING_CYCLES = 1.0
MEMORY_TAIL = 1e-3
MOST_SETTLING = 0.6
# A tone counts as settled when the fits of the window's halves agree within this
# (relative), or within this many of the difference's own standard deviations.
SETTLED = 0.02
SETTLING_CHANCE = 4.0
# A record whose fit leaves more than this share of its strongest tone unexplained is
# not the multisine its signal says.
RECORD_RESIDUAL = 0.25
# A tone whose response is at least this share of the strongest's is strong: the runs'
# agreement is judged on the strong tones.
STRONG_SHARE = 0.1


@dataclass
class TonesFit:
    """One run's fit: per tone its frequency as played (Hz), X and Y (V), Y's covariance
    ([tone, 2, 2], V^2), whether its window's halves disagree, the fit's residual (V
    rms), how far the correction for what the DAC's steps make of each tone's Y beyond
    it (taken off Y already: steps_correction) may be off (V), and the part of Y's covariance that the quantisation
    repeats in every run alike ([tone, 2, 2], V^2: coherent_quantisation)."""
    frequency: numpy.ndarray
    x: numpy.ndarray
    y: numpy.ndarray
    covariance: numpy.ndarray
    unsettled: numpy.ndarray
    residual: float
    correction_error: numpy.ndarray
    repeated: numpy.ndarray


def held_s(write_times, nominal_s):
    """How long the generator really held each value (s): the slope of these write instants
    against their number (nominal_s where there are fewer than two)."""
    if len(write_times) < 2:
        return nominal_s
    return float(numpy.polyfit(numpy.arange(len(write_times), dtype=float), write_times, 1)[0])


def played_hold_s(run, lines, nominal_s):
    """The generator's real hold over the lines' span in a run (s)."""
    return held_s(run.write_times[lines.first:lines.end], nominal_s)


def value_clock(run, hold_s):
    """The generator's clock: t (s) -> how many values it had played by then (fractional:
    its write instants interpolated, and beyond them its mean hold). A tone of c cycles
    per value stands at phase 2 pi c clock(t): where the generator's pace wanders, the
    tone's phase wanders with it, in what it plays and in what the circuit answers."""
    writes = run.write_times
    index = numpy.arange(len(writes), dtype=float)

    def clock(t):
        t = numpy.asarray(t, dtype=float)
        between = numpy.interp(t, writes, index)
        return numpy.where(t < writes[0], (t - writes[0]) / hold_s,
                           numpy.where(t > writes[-1], index[-1] + (t - writes[-1]) / hold_s, between))
    return clock


def _basis(angles):
    return numpy.column_stack([numpy.ones(len(angles)), numpy.cos(angles), numpy.sin(angles)])


def _tones(angles, volts):
    """(Y per tone, residual rms, the map from the readings to Y's real and imaginary
    parts [2, tone, sample]) of a joint fit of an offset and the tones at these phases
    ([sample, tone], rad)."""
    basis = _basis(angles)
    pseudo = numpy.linalg.pinv(basis)
    solution = pseudo @ volts
    count = angles.shape[1]
    y = solution[1:1 + count] - 1j * solution[1 + count:]
    residual = volts - basis @ solution
    dof = max(len(volts) - basis.shape[1], 1)
    return y, float(numpy.sqrt(numpy.sum(residual ** 2) / dof)), numpy.array([pseudo[1:1 + count],
                                                                               -pseudo[1 + count:]])


# The DAC's held output is projected onto the tones on a grid this many points a hold.
GRID_PER_HOLD = 8


def held_tones(run, start, end, phase, hold_s):
    """X per tone: the DAC's held output as it really was (each value from its write's
    true instant on) fitted with an offset and the tones over [start, end) (s), on a
    fine grid, phase(t) the tones' phases ([sample, tone], rad): the tones' phasors as
    the steps play them, their lag and their jitter."""
    step = hold_s / GRID_PER_HOLD
    t = numpy.arange(start + step / 2, end, step)
    index = numpy.searchsorted(run.write_times, t, side="right") - 1
    held = numpy.where(index >= 0, run.write_volts[numpy.maximum(index, 0)], run.initial_volts)
    x, _, _ = _tones(phase(t), held)
    return x


# What the run's model makes of the DAC's steps beyond each tone is known to this share of
# itself (the fitted impulse response tells the circuit only roughly far from the
# tones): that much of the correction is in the bound.
IMAGE_SHARE = 0.1


# The hold's images up to this order bound what the model does not know of the circuit there.
IMAGE_ORDERS = 3


def image_doubt(model, x, frequencies, hold_s):
    """Per tone, how far the steps' correction may be off (V): what the model does not
    know of the circuit at the hold's images (twice its response's standard deviation
    there, and what its knots' placement alone changes in it), times each image's
    amplitude (the staircase's sinc(nu hold) against the tone's), summed as if every
    image folded onto the tone."""
    if model is None:
        return numpy.zeros(len(frequencies))
    variance = model.noise_variance(QUANTISATION_VARIANCE)
    doubt = numpy.zeros(len(frequencies))
    for order in range(1, IMAGE_ORDERS + 1):
        for sign in (1, -1):
            nu = numpy.abs(frequencies + sign * order / hold_s)
            covariance = model.response_covariance(nu, variance)
            spread = 2 * numpy.sqrt(covariance[:, 0, 0] + covariance[:, 1, 1]) + numpy.abs(model.model_difference(nu))
            doubt += numpy.abs(x) * numpy.abs(numpy.sinc(nu * hold_s) / numpy.sinc(frequencies * hold_s)) * spread
    return doubt


def steps_correction(model, part, timeline, inside, angles, x, frequencies):
    """What the DAC's steps make of each tone's fit beyond the tone itself (V): the hold's
    images that fold onto the tones where the sampler keeps one phase of the steps, and
    what is left of the switch-on. model (an ImpulseFit of the circuit) predicts the
    run's conversions from its real drive; the tones' fit of that prediction, less the
    model's response at the tones times their excitation x, is that part. An error of
    the model at the tones cancels in the difference. Also what the prediction holds
    beyond the tones at each conversion (V): the circuit's answer to a pause of the
    generator, which is no noise of the readings."""
    if model is None:
        return numpy.zeros(len(frequencies), dtype=complex), numpy.zeros(len(angles))
    prediction = model.predict(part, timeline.sample_times, *timeline.drive())[inside]
    predicted, _, _ = _tones(angles, prediction)
    tones = _basis(angles) @ numpy.linalg.lstsq(_basis(angles), prediction, rcond=None)[0]
    return predicted - model.response(frequencies) * x, prediction - tones


def image_model(checks, timelines, records, designs=None):
    """The circuit's impulse response for what the DAC's steps make of the tones: fitted to
    every run at once (JointImpulseFit, with its shifted-knot twin for the knots' placement),
    on the knots of the first fitted run. A run whose drive is the same tones throughout
    leaves the response undetermined away from them (the hold's images fold onto the
    tones), and a rail may bend one run's fit; the runs together, the first started from
    the DAC's earlier level, tell it to their noise. None where no run was fitted.
    designs: an impulse.Designs of the runs' columns worked out ahead, or None."""
    parts, knots = [], None
    for check, timeline, record in zip(checks, timelines, records):
        if check.fit is None:
            continue
        knots = check.fit.knots if knots is None else knots
        parts.append((timeline.sample_times, record, *timeline.drive(), check.use))
    if not parts:
        return None
    model = JointImpulseFit(parts, knots, designs)
    # Its covariance's SVD, which image_doubt needs, while the shifted twin is fitted.
    model.covariance_ahead()
    model.shifted = JointImpulseFit(parts, shifted_knots(knots), designs)
    return model


def coherent_quantisation(residual):
    """The share of the quantisation's error that repeats from run to run: with little
    noise the ADC rounds the same signal the same way every time, so more runs do not
    average it away; Gaussian noise of sigma decorrelates it as exp(-2 pi^2 sigma^2 / q^2)
    (the rounding's dependence on the signal, q the ADC's step). sigma from the fit's
    residual, less the quantisation's own part."""
    sigma2 = max(residual ** 2 - QUANTISATION_VARIANCE, 0.0)
    return math.exp(-2 * math.pi ** 2 * sigma2 / ADC_STEP_VOLTS ** 2)


def memory_s(model):
    """How long the circuit remembers (s), as its fitted impulse response shows it: the
    lag beyond which |h| holds at most MEMORY_TAIL of its integral (0 without a model)."""
    if model is None or len(model.knots) < 2:
        return 0.0
    heights = numpy.abs(model.coefficients[2:2 + len(model.knots)])
    widths = numpy.gradient(model.knots)[:len(heights)]
    weight = heights * widths
    total = weight.sum()
    if total <= 0:
        return 0.0
    tail = numpy.cumsum(weight[::-1])[::-1]
    beyond = numpy.flatnonzero(tail <= MEMORY_TAIL * total)
    return float(model.knots[beyond[0]]) if len(beyond) else float(model.knots[len(heights) - 1])


def fit_run(run, timeline, use, lines, hold_ms, model=None, own=False, part=0):
    """The TonesFit of one run at its true instants (its trace Run and its Timeline),
    over its good conversions (use); model an ImpulseFit of the circuit, for what the
    DAC's steps make of the tones (steps_correction), own whether it was fitted to this
    run (its noise is then the fit's own, counted over its degrees of freedom: its
    prediction holds some of the readings' noise), part the run's number among the
    model's runs (its offset)."""
    if len(run.write_times) < 2:
        return None
    hold_s = played_hold_s(run, lines, hold_ms / 1000.0)
    frequencies = lines.cycles_per_value / hold_s
    clock = value_clock(run, hold_s)

    def phase(t):
        return 2 * numpy.pi * numpy.outer(clock(t), lines.cycles_per_value)
    times = run.sample_times
    # The first run of a start of measure settles from the DAC's earlier level; each one
    # after it continues the tones where the one before ended, but for the pause between
    # the two, which the circuit's memory forgets.
    first_run = len(timeline.history_times) == 0
    settling = max(SETTLING_CYCLES / frequencies.min() if first_run else 0.0, memory_s(model))
    settled_from = times[0] + min(settling, MOST_SETTLING * (times[-1] - times[0]))
    inside = use & (times >= settled_from)
    if numpy.count_nonzero(inside) < 2 * (2 * len(frequencies) + 1):
        return None
    angles = phase(times[inside])
    used = times[inside]
    x = held_tones(run, used[0], used[-1], phase, hold_s)
    images, beyond = steps_correction(model, part, timeline, inside, angles, x, frequencies)
    # Taking what the model predicts beyond the tones off the readings leaves their fit
    # as it is and its residual the readings' noise.
    volts = adc_volts(numpy.maximum(run.codes[inside], 0)) - beyond
    y, residual, mapping = _tones(angles, volts)
    if own:
        residual = math.sqrt(model.noise_variance(0.0))
    variance = max(residual ** 2, QUANTISATION_VARIANCE)
    shared = coherent_quantisation(residual) * QUANTISATION_VARIANCE
    spread = numpy.einsum("itk,jtk->tij", mapping, mapping)
    covariance, repeated = (variance - shared) * spread, shared * spread
    y = y - images
    doubt = image_doubt(model, x, frequencies, hold_s)
    # The halves' responses (their own Y over their own X: the generator's pace may differ
    # between them) differ by more than chance where the tones had not settled.
    half = len(used) // 2
    first, first_residual, first_map = _tones(angles[:half], volts[:half])
    second, second_residual, second_map = _tones(angles[half:], volts[half:])
    first_x = held_tones(run, used[0], used[half - 1], phase, hold_s)
    second_x = held_tones(run, used[half], used[-1], phase, hold_s)
    difference = numpy.abs(first / first_x - second / second_x) * numpy.abs(x)
    chance = math.sqrt(max(first_residual, second_residual) ** 2 + QUANTISATION_VARIANCE) * numpy.sqrt(
        numpy.sum(first_map ** 2, axis=(0, 2)) + numpy.sum(second_map ** 2, axis=(0, 2)))
    unsettled = (difference > SETTLED * numpy.abs(y)) & (difference > SETTLING_CHANCE * chance)
    # A half too short to tell the tones apart judges nothing: its fits are ill-conditioned.
    spacing = numpy.diff(numpy.sort(frequencies)).min() if len(frequencies) > 1 else numpy.inf
    if (used[-1] - used[0]) / 2 * spacing < 1:
        unsettled = numpy.zeros(len(frequencies), dtype=bool)
    return TonesFit(frequencies, x, y, covariance, unsettled, residual, numpy.abs(images) * IMAGE_SHARE + doubt,
                    repeated)


def _settling_clips(check, timeline, lowest_hz):
    """A first run whose readings reached a rail only while it settled from the DAC's
    earlier level (the step to the tones, within the lowest tone's first cycle, which the
    fit leaves out) is no clipped run: the tones were not driven beyond the rails."""
    if "clipped" not in check.problems or len(timeline.history_times):
        return
    clipped = (check.flags & SAMPLE_CLIPPED) != 0
    settled = timeline.sample_times >= timeline.sample_times[0] + SETTLING_CYCLES / lowest_hz
    if (clipped & settled).any():
        return
    check.problems = [problem for problem in check.problems if problem != "clipped"]
    check.lines = [line for line in check.lines if "clipped" not in line]
    check.lines.append(f"run {check.number}: {int(clipped.sum())} conversions at a rail while it settled from the "
                       "DAC's earlier level, before the tones are fitted: not a clipped run")


def multisine_estimate(table, lines, trace_runs, sample_ms, hold_ms, early=None):
    """Every line of the signal fitted in every run at the trace's instants, the runs
    combined by H1 per tone. early: the checks.EarlyChecks of runs checked ahead."""
    judgement = RunJudgement(table.shape[0])
    notes = ["multisine at the true instants of the trace: the tones fitted together in each run where the "
             "generator played them, after the lowest tone's first cycle and the circuit's memory; each tone's "
             "excitation as the DAC's steps play it, what the steps make of it beyond the tone taken off through "
             "the fitted impulse response"]
    timing_lines = judge_timing(trace_runs, judgement, sample_ms, hold_ms)
    notes += keep_disturbed(judgement)
    timelines = trace_timelines(trace_runs)
    check = check_run if early is None else early.check_run
    checks = [check(r + 1, timeline, record, trace_runs[r].codes)
              for r, (timeline, record) in enumerate(zip(timelines, table))]
    lowest = float(lines.cycles_per_value.min()) / (hold_ms / 1000.0)
    for check, timeline in zip(checks, timelines):
        _settling_clips(check, timeline, lowest)
    problems, check_lines = apply_checks(judgement, checks)
    notes += check_lines
    model = image_model(checks, timelines, table, early.designs if early is not None else None)
    # The model holds every run's readings: each run's noise is the model's own.
    fits, part = [], 0
    for run, timeline, check in zip(trace_runs, timelines, checks):
        if check.fit is None:
            fits.append(None)
            continue
        fits.append(fit_run(run, timeline, check.use, lines, hold_ms, model, True, part))
        part += 1
    for r, found in enumerate(fits):
        if found is None and checks[r].fit is not None:
            judgement.leave_out(r + 1, "too few good conversions after the settling to fit every tone")
    if not judgement.kept or all(found is None for found in fits):
        return nothing_estimated("multisine", notes + describe_runs(judgement))
    count = len(lines.cycles_per_value)
    usable = [r for r in range(len(fits)) if fits[r] is not None]
    x = numpy.array([fits[r].x if fits[r] is not None else numpy.zeros(count) for r in range(len(fits))])
    y = numpy.array([fits[r].y if fits[r] is not None else numpy.zeros(count) for r in range(len(fits))])
    per_run = y / numpy.where(x == 0, 1, x)
    level = numpy.abs(y[usable]).mean(axis=0)
    strong = level >= STRONG_SHARE * float(level.max())
    judge_agreement(judgement, per_run, (level >= QUANTISATION_STEPS * ADC_STEP_VOLTS) & strong)
    kept = [r - 1 for r in judgement.kept if fits[r - 1] is not None] or usable
    frequency = numpy.median([fits[r].frequency for r in kept], axis=0)
    response, coherence = combine_h1(x[kept], y[kept])
    covariance = scaled(numpy.array([fits[r].covariance for r in kept]), 1 / numpy.where(x[kept] == 0, 1,
                                                                                         x[kept]))
    divisor = numpy.where(x[kept] == 0, 1, x[kept])
    images = numpy.array([fits[r].correction_error for r in kept])
    # The quantisation every run repeats does not average over them: the runs' mean of it, whole.
    repeated = scaled(numpy.array([fits[r].repeated for r in kept]), 1 / divisor).mean(axis=0)
    bounds = h1_bounds(x[kept], per_run[kept], covariance, response,
                       2 * numpy.pi * frequency * relative_time_sigma(trace_runs), systematic=repeated,
                       model_error=numpy.abs(images / divisor))
    residual = numpy.array([fits[r].residual for r in kept])
    relative = residual.mean() / numpy.maximum(numpy.abs(y[kept]).mean(axis=0), numpy.finfo(float).tiny)
    unsettled = numpy.array([fits[r].unsettled for r in kept]).any(axis=0)
    misfit = bool(float(residual.max()) > RECORD_RESIDUAL * float(level.max()))
    tone_lines = [f"tone {i + 1} ({frequency[i]:.4g} Hz): its window's halves disagree: not settled"
                  for i in numpy.flatnonzero(unsettled)]
    if misfit:
        notes.append(f"the fit of every tone leaves {1000 * residual.max():.3g} mV rms, over "
                     f"{100 * RECORD_RESIDUAL:g} % of the strongest tone: the record is not the signal's "
                     "tones; this estimate cannot be trusted")
    notes += describe_runs(judgement)
    step_mv = 1000 * ADC_STEP_VOLTS
    timing_lines = [f"{line}; the tones' fit leaves {1000 * fits[r].residual:.3g} mV rms (ADC step {step_mv:.3g} mV)"
                    if fits[r] is not None else line for r, line in enumerate(timing_lines)]
    whole = EstimateEvidence(problems, len(judgement.kept), judgement.agree, misfit=misfit)
    estimate = Estimate("multisine", frequency, response, numpy.arange(1, count + 1), coherence,
                        relative, level, notes, whole, bounds, runs=len(kept), findings=dict(unsettled=unsettled))
    estimate.details = timing_lines + tone_lines
    return estimate
