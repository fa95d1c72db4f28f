"""The nominal estimator: the response with the timing assumed nominal (no trace).

The excitation is rebuilt as the sampler saw it if both threads had kept their
nominal pauses and started together; its DFT names the excited bins. At each,
a run's response is that of the impulse response fitted to its conversions at
the nominal instants (as the traced estimator fits at the true ones), so the
record need not start or end at rest; the runs are checked and combined by H1.
Whether the nominal timing held is judged by the fit's residual, the runs'
agreement and, where the record is at rest, the pace check: the generator's
pace against the sampler's that makes the impulse response most compact.
"""

import numpy

from .board import ADC_STEP_VOLTS, DAC_STEP_VOLTS, dac_volts, generate_interval_ms, sample_interval_ms
from .estimation import ENERGY_FLOOR_VOLTS, Estimate, combine_h1, nothing_estimated, run_spread
from .checks import apply_checks, check_run
from .verdict import NO_TRACE, QUANTISATION_STEPS, EstimateEvidence
from .impulse import ImpulseFit
from .judging import RunJudgement, describe_runs, judge_agreement
from .timeline import nominal_timelines
from .uncertainty import MODEL_ERROR_FACTOR, QUANTISATION_VARIANCE, h1_bounds, isotropic, quantisation_errors


def excitation_as_sampled(values, period_ms, sample_count):
    """The DAC output at each nominal sample time, both threads starting together.

    Value m is set at m x hold ms and held; after the last value the DAC keeps
    it. A hold of 0 ms or less plays every value before the first sample.
    """
    interval = sample_interval_ms(period_ms, sample_count)
    hold = generate_interval_ms(period_ms)
    output = dac_volts(values)
    if len(output) == 0:
        return numpy.zeros(sample_count)
    if hold <= 0:
        return numpy.full(sample_count, output[-1])
    index = (numpy.arange(sample_count) * interval) // hold
    return output[numpy.minimum(index, len(output) - 1)]


def excited_bins(spectrum, level_db):
    """Bins 0 .. N/2 whose magnitude is within level_db of the strongest bin above DC.

    A bin below ENERGY_FLOOR_VOLTS (|X[k]| / N) carries nothing but rounding.
    """
    magnitude = numpy.abs(spectrum[: len(spectrum) // 2 + 1]) / len(spectrum)
    above_dc = magnitude[1:]
    reference = above_dc.max() if len(above_dc) and above_dc.max() >= ENERGY_FLOOR_VOLTS else magnitude[0]
    threshold = max(reference * 10 ** (level_db / 20), ENERGY_FLOOR_VOLTS)
    return numpy.nonzero(magnitude >= threshold)[0]


# The nominal timing check: the generator's pace against the sampler's is tried
# over this range, and a pace this far from nominal that makes the impulse
# response this much more compact says the nominal timing did not hold.
PACE_RANGE = (0.8, 1.25)
PACE_STEP = 0.0025
PACE_DEVIATION = 0.01
COMPACTNESS_GAIN = 0.1
# The impulse response's compactness: the largest share of its energy in any
# (circular) window of this fraction of the record.
COMPACT_WINDOW = 1 / 20


def compactness(record_spectrum, excitation, bins, count):
    """How much of the impulse response Y/X (at the bins, 0 elsewhere) lies in
    its most energetic window of COMPACT_WINDOW of the record.

    A pace can leave a bin without excitation (a square wave resampled so that a
    harmonic cancels): where the record has energy there, that excitation cannot
    have made the record, so it scores 0; where the record has none, the bin
    tells nothing and is left out."""
    silent = excitation[bins] == 0
    if numpy.any(silent & (record_spectrum[bins] != 0)):
        return 0.0
    bins = bins[~silent]
    half = numpy.zeros(count // 2 + 1, dtype=complex)
    half[bins] = record_spectrum[bins] / excitation[bins]
    energy = numpy.fft.irfft(half, count) ** 2
    width = max(1, int(count * COMPACT_WINDOW))
    windows = numpy.convolve(numpy.concatenate([energy, energy[:width]]), numpy.ones(width), "valid")[:count]
    total = energy.sum()
    return float(windows.max() / total) if total > 0 else 0.0


def pace_check(record_spectrum, values, period_ms, count, bins):
    """(best pace, compactness there, compactness at the nominal pace): the
    generator's hold scaled by the pace that makes the estimate's impulse
    response most compact. A circuit's response is short against a record that
    holds it whole, and a wrong pace smears it over the record."""
    interval = sample_interval_ms(period_ms, count)
    hold = generate_interval_ms(period_ms)
    output = dac_volts(values)
    bins = bins[bins > 0]

    def excitation(pace):
        index = numpy.floor(numpy.arange(count) * interval / (hold * pace) + 1e-9).astype(int)
        return numpy.fft.fft(output[numpy.minimum(index, len(output) - 1)])

    paces = numpy.arange(PACE_RANGE[0], PACE_RANGE[1] + PACE_STEP / 2, PACE_STEP)
    scores = [compactness(record_spectrum, excitation(pace), bins, count) for pace in paces]
    best = int(numpy.argmax(scores))
    return float(paces[best]), scores[best], compactness(record_spectrum, excitation(1.0), bins, count)


def nominal_estimate(runs, values, period_ms, level_db):
    """The response at the excited bins, with the timing assumed nominal.

    runs: [run, sample] volts; values: the signal file's values. The bins are
    those the excitation as the sampler would have seen it excites; above DC
    each run's response there is that of the impulse response fitted at the
    nominal instants to its good conversions (the DAC's held timeline, so the
    record need not start or end at rest and the hold's half-step delay is
    the circuit's), at DC the spectra's ratio. The runs are checked, combined
    (H1, which for one excitation is their mean) and judged by their
    agreement. None when nothing above DC is excited.
    """
    count = runs.shape[1]
    interval = sample_interval_ms(period_ms, count)
    sampled = excitation_as_sampled(values, period_ms, count)
    excitation = numpy.fft.fft(sampled)
    bins = excited_bins(excitation, level_db)
    if not numpy.any(bins > 0):
        return None
    frequency = bins * 1000.0 / (count * interval)
    above = bins > 0
    x = numpy.repeat(excitation[bins][None, :], runs.shape[0], axis=0)
    spectra = numpy.fft.fft(runs, axis=1)[:, bins]
    checks = [check_run(r + 1, timeline, record)
              for r, (timeline, record) in enumerate(zip(nominal_timelines(runs, values, period_ms), runs))]
    per_run = spectra / x
    covariance = isotropic(count * numpy.array([_variance(check) for check in checks])[:, None] / 2
                           / numpy.abs(x) ** 2)
    # What the fit's model does not know, as at the trace's instants (traced).
    model_error = numpy.zeros(per_run.shape)
    # Readings no noise dithers: their quantiser's error as the fits make it (uncertainty).
    quantisation = None
    for r, check in enumerate(checks):
        if check.fit is not None:
            errors = quantisation_errors(check.fit)
            per_run[r, above] = check.fit.response(frequency[above])
            covariance[r, above] = check.fit.response_covariance(frequency[above], _variance(check))
            model_error[r, above] = check.fit.model_error(frequency[above], _variance(check))
            if errors is not None:
                if quantisation is None:
                    quantisation = numpy.zeros(per_run.shape + (errors.shape[1],), dtype=complex)
                mapping = check.fit.response_map(frequency[above]) @ check.fit.coefficient_map()
                quantisation[r, above] = mapping @ errors
    y = per_run * x
    judgement = RunJudgement(runs.shape[0])
    problems, check_lines = apply_checks(judgement, checks)
    if not judgement.kept:
        return nothing_estimated("nominal", describe_runs(judgement) + check_lines, traced=False)
    level = 2 * numpy.abs(y).mean(axis=0) / count
    usable = level >= QUANTISATION_STEPS * ADC_STEP_VOLTS
    judge_agreement(judgement, per_run, usable & above)
    kept = [run - 1 for run in judgement.kept] or list(range(runs.shape[0]))
    response, coherence = combine_h1(x[kept], y[kept])
    bounds = h1_bounds(x[kept], per_run[kept], covariance[kept], response,
                       model_error=MODEL_ERROR_FACTOR * model_error[kept],
                       quantisation=None if quantisation is None else quantisation[kept])
    notes = ["timing assumed nominal: both threads starting together and keeping their pauses "
             "exactly (no trace given); the impulse response fitted at the nominal instants"]
    notes += describe_runs(judgement) + check_lines
    paced_off = False
    timelines = nominal_timelines(runs, values, period_ms)
    fitted_pace, ratio = fitted_pace_check([timelines[kept[0]]], runs[kept[:1]], [checks[kept[0]]])
    if abs(fitted_pace - 1) >= PACE_DEVIATION and ratio >= PACE_RESIDUAL_RATIO:
        paced_off = True
        notes.append(f"the records fit a generator about {100 * abs(fitted_pace - 1):.1f} % "
                     f"{'slower' if fitted_pace > 1 else 'faster'} against the sampler than nominal "
                     f"(the fit there leaves {1 / ratio:.2g} of the residual at the nominal pace)")
    elif at_rest(sampled):
        pace, best, nominal = pace_check(numpy.fft.fft(runs[kept].mean(axis=0)), values, period_ms, count, bins)
        paced_off = abs(pace - 1) >= PACE_DEVIATION and best - nominal >= COMPACTNESS_GAIN
        if paced_off:
            notes.append(f"the records fit a generator about {100 * abs(pace - 1):.0f} % "
                         f"{'slower' if pace > 1 else 'faster'} against the sampler than nominal "
                         f"(impulse response {100 * best:.0f} % compact against {100 * nominal:.0f} %)")
    else:
        # Spectra of a record that does not start and end at rest leak, and so
        # smear any impulse response: the pace is judged by the fits alone.
        notes.append("the excitation does not start and end at one rest level within the record: the pace "
                     "of the threads is judged by the fits at the nominal instants alone")
    # A run whose threads kept other pauses than nominal (real time, a busy host)
    # need not show it in the fits or the pace check, and every point's bound
    # rests on the instants: without a trace no point is trusted.
    whole = EstimateEvidence(problems, len(judgement.kept), judgement.agree, traced=False, paced_off=paced_off)
    if whole.reasons() != [NO_TRACE]:
        notes.append("the nominal timing did not hold, or a run failed its checks: this estimate cannot be "
                     "trusted; record a trace (boardsim --log, boardtrace) and give --trace")
    elif judgement.agree is None:
        notes.append("the records fit the nominal pace; one run, so their agreement is not known: "
                     "give --trace to estimate at the true instants")
    else:
        notes.append("the records fit the nominal pace and the runs repeat; only a trace shows the "
                     "true instants (--trace)")
    estimate = Estimate("nominal", frequency, response, bins, coherence,
                        run_spread(x[kept], y[kept], response), level, notes, whole, bounds, runs=len(kept))
    return estimate


# The fitted pace check: the generator's instants scaled by each pace of
# FITTED_PACES (coarse, then FINE_PACES about the best), the impulse fit's
# residual of one kept run (the pace is the program's, the same in every run);
# a best pace PACE_DEVIATION or more from 1 whose
# residual is PACE_RESIDUAL_RATIO times smaller says the nominal timing did not hold.
FITTED_PACES = numpy.arange(0.85, 1.1501, 0.02)
FINE_PACES = numpy.arange(-0.02, 0.02001, 0.004)
PACE_RESIDUAL_RATIO = 2.0


def fitted_pace_check(timelines, records, checks):
    """(best pace, residual at pace 1 / residual at the best): the impulse fit of
    each run at the nominal sample instants with the generator's instants scaled
    by the pace (the DAC's writes hold, the sampler keeps its pace)."""
    def residual(pace):
        total = 0.0
        for timeline, record, check in zip(timelines, records, checks):
            if len(timeline.write_times) == 0:
                continue
            fit = ImpulseFit(timeline.sample_times, record, timeline.write_times * pace,
                             timeline.write_volts - timeline.initial_volts, use=check.use)
            total += float(numpy.sum(fit.residual ** 2))
        return total

    coarse = [residual(pace) for pace in FITTED_PACES]
    best = float(FITTED_PACES[int(numpy.argmin(coarse))])
    paces = best + FINE_PACES
    fine = [residual(pace) for pace in paces]
    best = float(paces[int(numpy.argmin(fine))])
    at_best, at_nominal = min(fine), residual(1.0)
    return best, (at_nominal / at_best if at_best > 0 else (numpy.inf if at_nominal > 0 else 1.0))


# The excitation as sampled is at rest when it holds one level, within the DAC's
# step, over this share of the record at its end and at its first sample.
REST_SHARE = 0.1


def at_rest(sampled):
    """Whether the excitation as sampled starts and ends at one level, held over
    the record's last REST_SHARE: the circuit then starts and ends at rest, as
    the spectra's ratio needs."""
    tail = sampled[-max(1, int(REST_SHARE * len(sampled))):]
    return bool(numpy.ptp(tail) <= DAC_STEP_VOLTS and abs(sampled[0] - sampled[-1]) <= DAC_STEP_VOLTS)


def _variance(check):
    """A conversion's error variance as the run's fit shows it (V^2)."""
    return check.fit.noise_variance(QUANTISATION_VARIANCE) if check.fit is not None else numpy.inf
