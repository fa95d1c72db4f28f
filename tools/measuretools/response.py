"""Frequency response estimates from measure's records.

nominal: the excitation rebuilt as the sampler saw it if both threads had kept
their nominal pauses and started together, transformed like the record.
"""

import numpy

from .board import ADC_STEP_VOLTS, dac_volts, generate_interval_ms, sample_interval_ms

# An excitation bin weaker than this (|X[k]| / N, far below the DAC's 1 mV step)
# holds only rounding: no response is estimated there.
ENERGY_FLOOR_VOLTS = 1e-6
# Magnitudes below this are drawn at this level on dB axes.
FLOOR = 1e-9


def to_db(magnitude):
    return 20 * numpy.log10(numpy.maximum(magnitude, FLOOR))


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


class Estimate:
    """A frequency response at a set of points, with what tells whether to trust each.

    frequency_hz  the points' frequencies (the true ones where the timing is known)
    response      complex Y/X at each point
    index         the point's bin (nominal and true-instant grids) or tone number
    coherence     H1 coherence of the runs at each point (1 with a single run)
    residual      what the estimate leaves unexplained at each point, relative to
                  the response (run spread, or a tone fit's residual)
    level_volts   the response's amplitude at each point, to compare with the ADC step
    flagged       points not to trust, and why (a short word per point, '' if trusted)
    notes         sentences for the console and the figure: the timing assumed,
                  the runs left out, whether the estimate as a whole can be trusted
    trusted       False when the estimate as a whole cannot be trusted
    """

    def __init__(self, method, frequency_hz, response, index, coherence, residual, level_volts,
                 flagged, notes, trusted):
        self.method = method
        self.frequency_hz = numpy.asarray(frequency_hz, dtype=float)
        self.response = numpy.asarray(response, dtype=complex)
        self.index = numpy.asarray(index, dtype=int)
        self.coherence = numpy.asarray(coherence, dtype=float)
        self.residual = numpy.asarray(residual, dtype=float)
        self.level_volts = numpy.asarray(level_volts, dtype=float)
        self.flagged = list(flagged)
        self.notes = list(notes)
        self.trusted = trusted

    @property
    def gain(self):
        return numpy.abs(self.response)

    @property
    def gain_db(self):
        return to_db(self.gain)

    @property
    def phase_deg(self):
        return unwrapped_degrees(self.response)

    @property
    def good(self):
        return numpy.array([not reason for reason in self.flagged], dtype=bool)


def unwrapped_degrees(response):
    """The phase in degrees, unwrapped along the points (which lie in frequency
    order), starting in -180 .. 180 at the first point."""
    if len(response) == 0:
        return numpy.zeros(0)
    return numpy.degrees(numpy.unwrap(numpy.angle(response)))


# Runs agree when each lies within this of their median response, as a relative
# complex difference |H_r / H - 1| (0.1 is about 0.8 dB or 6 degrees).
AGREEMENT = 0.1
# A run is left out when it lies this many times further from the median than
# the runs typically do, and beyond AGREEMENT.
OUTLIER_FACTOR = 4.0
# A response weaker than this many ADC steps at a point is mostly quantisation.
QUANTISATION_STEPS = 2.0
# Below this coherence the runs do not tell one response at a point.
LOW_COHERENCE = 0.9


class RunJudgement:
    """The runs kept and those left out, with the reason for each."""

    def __init__(self, count):
        self.count = count
        self.left_out = {}      # run number (from 1) -> reason
        self.deviation = {}     # run number -> median |H_r / H - 1|
        self.spread_db = 0.0    # worst gain deviation of a kept run from the rest
        self.spread_deg = 0.0   # worst phase deviation of a kept run from the rest
        self.agree = None       # None: a single run, nothing to compare

    @property
    def kept(self):
        return [run for run in range(1, self.count + 1) if run not in self.left_out]

    def leave_out(self, run, reason):
        self.left_out.setdefault(run, reason)


def judge_agreement(judgement, per_run, usable):
    """Compare the runs' responses (per_run: [run, point]) at the usable points.

    Leaves out a run that disagrees with the others when at least three are
    kept (with two, neither can be named), and records how far the kept runs
    spread.
    """
    kept = judgement.kept
    if len(kept) < 2 or not numpy.any(usable):
        return
    responses = per_run[[run - 1 for run in kept]][:, usable]

    def deviations(rows):
        middle = numpy.median(rows.real, axis=0) + 1j * numpy.median(rows.imag, axis=0)
        safe = numpy.where(numpy.abs(middle) > 0, middle, 1)
        return rows / safe

    relative = deviations(responses)
    typical = numpy.median(numpy.abs(relative - 1), axis=1)
    for run, value in zip(kept, typical):
        judgement.deviation[run] = float(value)
    if len(kept) >= 3:
        bar = max(AGREEMENT, OUTLIER_FACTOR * float(numpy.median(typical)))
        for run, value in zip(kept, typical):
            if value > bar:
                judgement.leave_out(run, f"its response differs from the other runs' by {100 * value:.0f} % "
                                         "(median over the band)")
        kept = judgement.kept
        relative = deviations(per_run[[run - 1 for run in kept]][:, usable])
        typical = numpy.median(numpy.abs(relative - 1), axis=1)
    judgement.spread_db = float(numpy.abs(to_db(numpy.abs(relative))).max())
    judgement.spread_deg = float(numpy.abs(numpy.degrees(numpy.angle(relative))).max())
    judgement.agree = bool(typical.max() <= AGREEMENT)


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


def flag_points(level_volts, coherence, runs):
    """A reason for each point not to trust it, or ''."""
    reasons = []
    for level, gamma in zip(level_volts, coherence):
        if level < QUANTISATION_STEPS * ADC_STEP_VOLTS:
            reasons.append("quantisation")
        elif runs >= 2 and gamma < LOW_COHERENCE:
            reasons.append("coherence")
        else:
            reasons.append("")
    return reasons


def describe_runs(judgement):
    """The sentences that say which runs were left out and how the rest agree."""
    notes = []
    for run, reason in sorted(judgement.left_out.items()):
        notes.append(f"run {run} left out: {reason}")
    kept = judgement.kept
    if judgement.agree is None:
        notes.append("one run kept: the agreement between runs cannot be judged")
    elif judgement.agree:
        notes.append(f"runs {', '.join(map(str, kept))} agree within {judgement.spread_db:.2g} dB "
                     f"and {judgement.spread_deg:.2g} deg")
    else:
        notes.append(f"runs {', '.join(map(str, kept))} disagree by up to {judgement.spread_db:.2g} dB "
                     f"and {judgement.spread_deg:.2g} deg")
    return notes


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
    notes = ["timing assumed nominal: both threads starting together and keeping their pauses "
             "exactly (no trace given)"]
    notes += describe_runs(judgement)
    trusted = judgement.agree is not False
    if judgement.agree is None:
        notes.append("whether the nominal timing held is not known: give --trace to estimate at the true instants")
    elif not trusted:
        notes.append("the nominal timing did not hold: this estimate cannot be trusted; "
                     "record a trace (boardsim --log, boardtrace) and give --trace")
    else:
        notes.append("the runs repeat, which does not show that their timing was nominal: "
                     "give --trace to know")
    estimate = Estimate("nominal", bins * 1000.0 / (count * interval), response, bins, coherence,
                        run_spread(x[kept], y[kept], response), level,
                        flag_points(level, coherence, len(kept)), notes, trusted)
    estimate.judgement = judgement
    return estimate
