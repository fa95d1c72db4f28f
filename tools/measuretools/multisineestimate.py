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

from .board import ADC_STEP_VOLTS, ADC_STEPS, adc_volts
from .broadband import relative_time_sigma
from .checks import SAMPLE_CLIPPED, apply_checks, check_run
from .estimation import Estimate, combine_h1, nothing_estimated
from .impulse import JointImpulseFit, shifted_knots
from .judging import RunJudgement, describe_runs, judge_agreement, judge_timing, keep_disturbed
from .rails import at_lower_rail, at_upper_rail
from .timeline import trace_timelines
from .uncertainty import QUANTISATION_VARIANCE, h1_bounds, scaled
from .verdict import QUANTISATION_STEPS, EstimateEvidence

# The conversions before the lowest tone's first cycle is over are its settling (in the
# first run of a start of measure), and those before the circuit's memory has passed (its
# fitted impulse response holds no more than MEMORY_TAIL of its whole beyond it, each of
# its knots less MEMORY_CHANCE of its own noise), but at most MOST_SETTLING of the record.
SETTLING_CYCLES = 1.0
MEMORY_TAIL = 1e-3
MEMORY_CHANCE = 2.0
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


# What the model makes of the DAC's steps beyond each tone is known to this share of the
# correction beyond what the model's noise and its knots' placement show: without it, a
# lead in the Pi's timing without noise (a correction of 3-9 % of the response) left errors
# of 1-2 % of it outside bounds a tenth as wide, a fifth of ten seeds' points.
IMAGE_SHARE = 0.02
# What the model's noise may make of the correction, in its standard deviations.
IMAGE_SIGMAS = 2.0


def correction_map(model, design, angles, x, frequencies):
    """The linear map from the model's coefficients to the steps' correction of each tone
    (complex, [tone, coefficient]): the tones' fit (at these phases, [conversion, tone]) of
    the model's prediction from its columns at the fitted conversions (design), less the
    model's response at the tones times their excitation x. Each image of the hold counts
    here as much as the tones' fit at the true instants takes of it: wholly where the
    sampler keeps one phase of the steps and the image folds onto the tone, hardly where
    the threads drift and it lands between the tones' lines."""
    pseudo = numpy.linalg.pinv(_basis(angles))
    count = angles.shape[1]
    tones = pseudo[1:1 + count] - 1j * pseudo[1 + count:]
    return tones @ design - model.response_map(frequencies) * x[:, None]


def image_doubt(model, part, mapping, timeline, inside, angles, x, frequencies):
    """Per tone, how far the steps' correction may be off (V): IMAGE_SIGMAS standard
    deviations of what the model's noise makes of it (through mapping, its correction_map,
    and the model's covariance: the images as they land in the tones' fit, their errors as
    correlated as the model has them), and what the knots' placement alone changes in it
    (the shifted-knot twin's correction less the model's own). part: the run's number in
    the model."""
    variance = model.noise_variance(QUANTISATION_VARIANCE)
    if not numpy.isfinite(variance):
        return numpy.full(len(frequencies), numpy.inf)
    covariance = model.coefficient_covariance(variance)
    spread = (numpy.einsum("ti,ij,tj->t", mapping.real, covariance, mapping.real)
              + numpy.einsum("ti,ij,tj->t", mapping.imag, covariance, mapping.imag))
    doubt = IMAGE_SIGMAS * numpy.sqrt(numpy.maximum(spread, 0.0))
    if model.shifted is not None:
        twin = model.shifted
        design = twin.columns(part, timeline.sample_times, *timeline.drive())[inside]
        shifted = correction_map(twin, design, angles, x, frequencies) @ twin.coefficients
        doubt = doubt + numpy.abs(shifted - mapping @ model.coefficients)
    return doubt


def steps_correction(model, part, timeline, inside, angles, x, frequencies, doubted=True):
    """What the DAC's steps make of each tone's fit beyond the tone itself (V): the hold's
    images that fold onto the tones where the sampler keeps one phase of the steps, and
    what is left of the switch-on. model (a JointImpulseFit of the circuit, part the run's
    number in it) predicts the run's conversions from its real drive; the tones' fit of
    that prediction, less the model's response at the tones times their excitation x, is
    that part (correction_map). An error of the model at the tones cancels in the
    difference. Also what the prediction holds beyond the tones at each conversion (V): the
    circuit's answer to a pause of the generator, which is no noise of the readings; and
    how far the correction may be off (V: image_doubt; None where not doubted)."""
    if model is None:
        return (numpy.zeros(len(frequencies), dtype=complex), numpy.zeros(len(angles)),
                numpy.zeros(len(frequencies)))
    design = model.columns(part, timeline.sample_times, *timeline.drive())[inside]
    prediction = design @ model.coefficients - model.coefficients[0] + model.offsets[part]
    tones = _basis(angles) @ numpy.linalg.lstsq(_basis(angles), prediction, rcond=None)[0]
    mapping = correction_map(model, design, angles, x, frequencies)
    return (mapping @ model.coefficients, prediction - tones,
            image_doubt(model, part, mapping, timeline, inside, angles, x, frequencies) if doubted else None)


# A reading at a rail is left out of the image model where the fit of the others puts it
# beyond that rail by more than this many standard deviations (of the readings' noise and
# of the fit there).
RAIL_SIGMAS = 3.0


def image_model(checks, timelines, records, codes, designs=None):
    """The circuit's impulse response for what the DAC's steps make of the tones: fitted to
    every run at once (JointImpulseFit, with its shifted-knot twin for the knots' placement),
    on the knots of the first fitted run, over each run's good conversions (codes: the
    trace's) but those at a rail that the fit puts beyond it. A run whose drive is the same
    tones throughout leaves the response undetermined away from them (the hold's images fold
    onto the tones), and a rail may bend one run's fit; the runs together, the first started
    from the DAC's earlier level, tell it to their noise. None where no run was fitted.

    What the response is far above the tones, the switch-on's first conversions tell almost
    alone, and through a direct path (a lead's ten-fold gain there) they may read at a rail.
    Such a reading says only that the output lay at the rail or beyond: where the fit of the
    other readings puts it beyond by more than RAIL_SIGMAS of the readings' noise and its own
    spread there, it tells nothing more, and fitted as the output it is it would pull the
    response there down to what the rail allows (a lead's gain of 10 read as 2, its tones
    2.6 dB off) with no doubt left in the fit. Otherwise the output may have stood at the
    rail (a circuit at rest at 0 V when the DAC switches on), and the reading says how near.
    (The runs' own checks judge each run alone, whose fit is too uncertain there to tell.)
    designs: an impulse.Designs of the runs' columns worked out ahead, or None."""
    parts, rails, knots = [], [], None
    for check, timeline, record, run_codes in zip(checks, timelines, records, codes):
        if check.fit is None:
            continue
        knots = check.fit.knots if knots is None else knots
        low, high = at_lower_rail(run_codes) & check.use, at_upper_rail(run_codes) & check.use
        rails.append((low, high))
        parts.append((timeline.sample_times, record, *timeline.drive(), check.use & ~low & ~high))
    # Too few readings off the rails to fit the response (a probe round that clipped):
    # no model, as where no run was fitted.
    if not parts or sum(int(part[4].sum()) for part in parts) <= len(knots) + 1 + len(parts):
        return None
    model = JointImpulseFit(parts, knots, designs)
    if any((low | high).any() for low, high in rails):
        top = (ADC_STEPS - 1) * ADC_STEP_VOLTS
        variance = model.noise_variance(QUANTISATION_VARIANCE)
        kept = []
        for number, ((u, record, times, levels, use), (low, high)) in enumerate(zip(parts, rails)):
            at_rail = low | high
            if not at_rail.any():
                kept.append((u, record, times, levels, use))
                continue
            # At every instant, on the columns it was fitted on, then at the rail's.
            fitted, spread = (values[at_rail] for values in model.predict(number, u, times, levels, variance))
            margin = RAIL_SIGMAS * (math.sqrt(variance) + spread)
            beyond = numpy.where(high[at_rail], fitted > top + margin, fitted < -margin)
            within = at_rail.copy()
            within[at_rail] = ~beyond
            kept.append((u, record, times, levels, use | within))
        if any(k[4].sum() > p[4].sum() for k, p in zip(kept, parts)):
            parts = kept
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
    lag beyond which |h| holds at most MEMORY_TAIL of its integral (0 without a model),
    each knot's height less MEMORY_CHANCE of its own standard deviation: the fit's
    noise spreads over every knot, and counted whole it held the tail above MEMORY_TAIL
    to the knots' end (rc:5, 5 ms, remembered 386 ms of an 800 ms record). Neighbouring
    knots' errors are far from independent, so this errs long (20 ms: 314 ms for 138)."""
    if model is None or len(model.knots) < 2:
        return 0.0
    heights = numpy.abs(model.coefficients[2:2 + len(model.knots)])
    sigma = model.coefficient_sigma(model.noise_variance(QUANTISATION_VARIANCE))[2:2 + len(heights)]
    weight = numpy.maximum(heights - MEMORY_CHANCE * sigma, 0.0) * numpy.gradient(model.knots)[:len(heights)]
    total = weight.sum()
    if total <= 0:
        return 0.0
    tail = numpy.cumsum(weight[::-1])[::-1]
    beyond = numpy.flatnonzero(tail <= MEMORY_TAIL * total)
    return float(model.knots[beyond[0]]) if len(beyond) else float(model.knots[len(heights) - 1])


def settling_s(timeline, lowest_hz, model):
    """How long after its first conversion a run's conversions are fitted (s): its
    settling. The first run of a start of measure settles from the DAC's earlier level; each one
    after it continues the tones where the one before ended, but for the pause between
    the two, which the circuit's memory forgets."""
    times = timeline.sample_times
    first_run = len(timeline.history_times) == 0
    settling = max(SETTLING_CYCLES / lowest_hz if first_run else 0.0, memory_s(model))
    return min(settling, MOST_SETTLING * (times[-1] - times[0]))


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
    inside = use & (times >= times[0] + settling_s(timeline, frequencies.min(), model))
    if numpy.count_nonzero(inside) < 2 * (2 * len(frequencies) + 1):
        return None
    angles = phase(times[inside])
    used = times[inside]
    x = held_tones(run, used[0], used[-1], phase, hold_s)
    images, beyond, doubt = steps_correction(model, part, timeline, inside, angles, x, frequencies)
    # Taking what the model predicts beyond the tones off the readings leaves their fit
    # as it is and its residual the readings' noise.
    volts = adc_volts(numpy.maximum(run.codes[inside], 0)) - beyond
    y, residual, mapping = _tones(angles, volts)
    if own and model is not None:
        residual = math.sqrt(model.noise_variance(0.0))
    variance = max(residual ** 2, QUANTISATION_VARIANCE)
    shared = coherent_quantisation(residual) * QUANTISATION_VARIANCE
    spread = numpy.einsum("itk,jtk->tij", mapping, mapping)
    covariance, repeated = (variance - shared) * spread, shared * spread
    y = y - images
    # The halves' responses (their own Y over their own X: the generator's pace may differ
    # between them) differ by more than chance where the tones had not settled. Each half
    # takes its own share of the steps' correction: the tones' fit over half the window
    # holds another part of what the model predicts beyond the tones, and where the
    # generator's pace wandered (real time) the halves' parts differed by 2-10 % at
    # lowpass2:20,5's 28 and 36 Hz, which settled to 0.6 %.
    half = len(used) // 2
    readings = adc_volts(numpy.maximum(run.codes[inside], 0))
    taken = numpy.flatnonzero(inside)

    def half_response(chosen):
        within = numpy.zeros(len(times), dtype=bool)
        within[taken[chosen]] = True
        own_x = held_tones(run, times[within][0], times[within][-1], phase, hold_s)
        own_images, own_beyond, _ = steps_correction(model, part, timeline, within, angles[chosen], own_x,
                                                     frequencies, doubted=False)
        found, found_residual, found_map = _tones(angles[chosen], readings[chosen] - own_beyond)
        return (found - own_images) / own_x, found_residual, found_map
    first, first_residual, first_map = half_response(slice(None, half))
    second, second_residual, second_map = half_response(slice(half, None))
    difference = numpy.abs(first - second) * numpy.abs(x)
    chance = math.sqrt(max(first_residual, second_residual) ** 2 + QUANTISATION_VARIANCE) * numpy.sqrt(
        numpy.sum(first_map ** 2, axis=(0, 2)) + numpy.sum(second_map ** 2, axis=(0, 2)))
    unsettled = (difference > SETTLED * numpy.abs(y)) & (difference > SETTLING_CHANCE * chance)
    # A half too short to tell the tones apart judges nothing: its fits are ill-conditioned.
    spacing = numpy.diff(numpy.sort(frequencies)).min() if len(frequencies) > 1 else numpy.inf
    if (used[-1] - used[0]) / 2 * spacing < 1:
        unsettled = numpy.zeros(len(frequencies), dtype=bool)
    return TonesFit(frequencies, x, y, covariance, unsettled, residual, numpy.abs(images) * IMAGE_SHARE + doubt,
                    repeated)


def _settling_clips(check, timeline, lowest_hz, model):
    """A first run whose readings reached a rail only while it settled from the DAC's
    earlier level (the step to the tones rings through the circuit's memory, which the
    tones' fit leaves out, settling_s; the impulse fits leave the clipped readings out)
    is no clipped run: the tones were not driven beyond the rails (a resonance's second
    overshoot of the step, after the lowest tone's first cycle, met the tones' peak at
    a rail)."""
    if "clipped" not in check.problems or len(timeline.history_times):
        return
    clipped = (check.flags & SAMPLE_CLIPPED) != 0
    settled = timeline.sample_times >= timeline.sample_times[0] + settling_s(timeline, lowest_hz, model)
    if (clipped & settled).any():
        return
    check.problems = [problem for problem in check.problems if problem != "clipped"]
    check.lines = [line for line in check.lines if "clipped" not in line]
    check.lines.append(f"run {check.number}: {int(clipped.sum())} conversions at a rail while it settled from the "
                       "DAC's earlier level, before the tones are fitted: not a clipped run")


def combined_frequency(frequencies, x):
    """Where the runs' responses combined by H1 stand ([run, tone] frequencies as played,
    X): H1 weighs each run's response by |X|^2, so, the response about linear over the
    runs' few per cent of the generator's pace, the sum is the circuit's at the runs'
    frequencies weighed alike. The runs' median frequency is not: a run played 2 % slower
    than the rest, near a resonance, moved the combined gain 0.08 dB off the median's."""
    power = numpy.abs(x) ** 2
    total = power.sum(axis=0)
    weighed = (power * frequencies).sum(axis=0) / numpy.where(total > 0, total, 1.0)
    return numpy.where(total > 0, weighed, numpy.median(frequencies, axis=0))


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
    model = image_model(checks, timelines, table, [run.codes for run in trace_runs],
                        early.designs if early is not None else None)
    for check, timeline, run in zip(checks, timelines, trace_runs):
        lowest = float(lines.cycles_per_value.min()) / played_hold_s(run, lines, hold_ms / 1000.0)
        _settling_clips(check, timeline, lowest, model)
    problems, check_lines = apply_checks(judgement, checks)
    notes += check_lines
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
    frequency = combined_frequency(numpy.array([fits[r].frequency for r in kept]), x[kept])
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
