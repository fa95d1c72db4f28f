"""The nominal estimator: the response with the timing assumed nominal (no trace).

The excitation is rebuilt as the sampler saw it if both threads had kept their
nominal pauses and started together, transformed like the record; each run's
DFT is divided by it at the excited bins and the runs are combined by H1.
Whether the nominal timing held is judged by the runs' agreement and by the
pace check: the generator's pace against the sampler's that makes the impulse
response most compact.
"""

import numpy

from .board import ADC_STEP_VOLTS, dac_volts, generate_interval_ms, sample_interval_ms
from .estimation import ENERGY_FLOOR_VOLTS, QUANTISATION_STEPS, Estimate, combine_h1, flag_points, run_spread
from .impulse import ImpulseFit
from .judging import RunJudgement, describe_runs, judge_agreement
from .uncertainty import NORMAL_95, QUANTISATION_VARIANCE, h1_bounds, isotropic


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

    runs: [run, sample] volts; values: the signal file's values. Each run's DFT
    is divided by the DFT of the excitation as the sampler would have seen it;
    the runs are combined (H1, which for one excitation is the mean record's
    ratio) and judged by their agreement. None when nothing above DC is excited.
    """
    count = runs.shape[1]
    interval = sample_interval_ms(period_ms, count)
    excitation = numpy.fft.fft(excitation_as_sampled(values, period_ms, count))
    bins = excited_bins(excitation, level_db)
    if not numpy.any(bins > 0):
        return None
    x = numpy.repeat(excitation[bins][None, :], runs.shape[0], axis=0)
    y = numpy.fft.fft(runs, axis=1)[:, bins]
    judgement = RunJudgement(runs.shape[0])
    per_run = y / x
    level = 2 * numpy.abs(y).mean(axis=0) / count
    usable = level >= QUANTISATION_STEPS * ADC_STEP_VOLTS
    judge_agreement(judgement, per_run, usable & (bins > 0))
    kept = [run - 1 for run in judgement.kept]
    response, coherence = combine_h1(x[kept], y[kept])
    fits = nominal_fits(runs, values, period_ms)
    frequency = bins * 1000.0 / (count * interval)
    bounds = _bounds(x[kept], per_run[kept], [fits[r] for r in kept], response, frequency, count)
    notes = ["timing assumed nominal: both threads starting together and keeping their pauses "
             "exactly (no trace given)"]
    notes += describe_runs(judgement)
    pace, best, nominal = pace_check(numpy.fft.fft(runs[kept].mean(axis=0)), values, period_ms, count, bins)
    paced_off = abs(pace - 1) >= PACE_DEVIATION and best - nominal >= COMPACTNESS_GAIN
    if paced_off:
        notes.append(f"the records fit a generator about {100 * abs(pace - 1):.0f} % "
                     f"{'slower' if pace > 1 else 'faster'} against the sampler than nominal "
                     f"(impulse response {100 * best:.0f} % compact against {100 * nominal:.0f} %)")
    trusted = judgement.agree is not False and not paced_off
    if not trusted:
        notes.append("the nominal timing did not hold: this estimate cannot be trusted; "
                     "record a trace (boardsim --log, boardtrace) and give --trace")
    elif judgement.agree is None:
        notes.append("the records fit the nominal pace; one run, so their agreement is not known: "
                     "give --trace to estimate at the true instants")
    else:
        notes.append("the records fit the nominal pace and the runs repeat; only a trace shows the "
                     "true instants (--trace)")
    estimate = Estimate("nominal", frequency, response, bins, coherence,
                        run_spread(x[kept], y[kept], response), level,
                        flag_points(level, coherence, len(kept), bounds), notes, trusted, bounds)
    estimate.judgement = judgement
    return estimate


def nominal_fits(runs, values, period_ms):
    """Per run the impulse response fitted at the nominal instants (both threads
    starting together, keeping their pauses): what the record leaves unexplained
    there, and a response that does not need the record to start and end at rest."""
    from .stepped import nominal_timelines
    fits = []
    for timeline, record in zip(nominal_timelines(runs, values, period_ms), runs):
        if len(timeline.write_times) == 0:
            fits.append(None)
            continue
        fits.append(ImpulseFit(timeline.sample_times, record, timeline.write_times,
                               timeline.write_volts - timeline.initial_volts))
    return fits


def _bounds(x, per_run, fits, response, frequency, count):
    """The 95 % bounds of the spectra's ratio: a bin of an N-sample record holds
    noise of N sigma^2 / 2 per part (sigma^2 what the run's fit at the nominal
    instants leaves, at least the quantisation's), divided by |X|^2; and, as a
    bias, how far the ratio lies from the fitted response, which it equals only
    where the record starts and ends at rest."""
    variance = numpy.array([fit.noise_variance(QUANTISATION_VARIANCE) if fit else numpy.inf for fit in fits])
    with numpy.errstate(divide="ignore"):
        per_part = count * variance[:, None] / 2 / numpy.abs(x) ** 2
    covariance = isotropic(per_part)
    above = frequency > 0
    fitted = numpy.zeros(len(frequency), dtype=complex)
    usable = [fit for fit in fits if fit is not None]
    if usable:
        fitted[above] = numpy.mean([fit.response(frequency[above]) for fit in usable], axis=0)
    bias = numpy.where(above, numpy.abs(response - fitted), 0.0)
    return h1_bounds(x, per_run, covariance, response, systematic=isotropic((bias / NORMAL_95) ** 2))
