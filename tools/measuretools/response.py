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
    details       further lines for the console: each run's timing, each tone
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
        self.details = []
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
    its most energetic window of COMPACT_WINDOW of the record."""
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
    estimate = Estimate("nominal", bins * 1000.0 / (count * interval), response, bins, coherence,
                        run_spread(x[kept], y[kept], response), level,
                        flag_points(level, coherence, len(kept)), notes, trusted)
    estimate.judgement = judgement
    return estimate


# A pause counts as a gap, and its run as disturbed, beyond this many times the
# median spacing of its thread.
GAP_FACTOR = 3.0
# A drift between the threads' paces below this (relative) is told as none: the
# trace's microseconds over a run's spacings resolve it far finer, and what is
# left there is rounding.
PACE_RESOLUTION = 1e-4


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


# The fitted points' frequencies: up to this share of the N/2 a uniform record
# holds.
FITTED_SHARE = 0.9


def fitted_harmonics(count):
    return max(1, min((count - 1) // 2, int(FITTED_SHARE * count / 2)))


# The impulse response fitted at the true instants: piecewise linear, with knots
# one DAC hold apart for the first FINE_KNOTS, then each span KNOT_GROWTH times the
# one before but at most WIDEST_SPAN sampler spacings (a resonance rings through
# its response), up to IMPULSE_SHARE of the record; and a direct term (a wire's
# response is all direct).
FINE_KNOTS = 8
KNOT_GROWTH = 1.25
WIDEST_SPAN = 2.0
IMPULSE_SHARE = 0.5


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


def _held_integrals(times, levels, at):
    """At the instants `at`: the held signal (levels[m] from times[m] on, 0 before
    times[0]), its integral and its second integral from the start."""
    spans = numpy.diff(times)
    first = numpy.concatenate([[0.0], numpy.cumsum(levels[:-1] * spans)])
    second = numpy.concatenate([[0.0], numpy.cumsum(first[:-1] * spans + levels[:-1] * spans ** 2 / 2)])
    step = numpy.searchsorted(times, at, side="right") - 1
    before = step < 0
    step = numpy.maximum(step, 0)
    since = at - times[step]
    held = numpy.where(before, 0.0, levels[step])
    once = numpy.where(before, 0.0, first[step] + levels[step] * since)
    twice = numpy.where(before, 0.0, second[step] + first[step] * since + levels[step] * since ** 2 / 2)
    return held, once, twice


def impulse_design(u, times, levels, knots):
    """The least-squares columns at the instants u: an offset, the direct term, and
    for each knot the held signal convolved with that knot's triangle (a ramp's
    convolution with a held signal is its second integral, shifted)."""
    held, once, _ = _held_integrals(times, levels, u)
    columns = [numpy.ones(len(u)), held]
    if len(knots) < 2:
        return numpy.column_stack(columns)

    def twice(lag):
        return _held_integrals(times, levels, u - lag)[2]

    gap = knots[1] - knots[0]
    columns.append(once - twice(0.0) / gap + twice(knots[1]) / gap)
    for k in range(1, len(knots) - 1):
        left, right = knots[k] - knots[k - 1], knots[k + 1] - knots[k]
        columns.append(twice(knots[k - 1]) / left - (1 / left + 1 / right) * twice(knots[k])
                       + twice(knots[k + 1]) / right)
    return numpy.column_stack(columns)


def impulse_frequency_response(coefficients, knots, frequencies):
    """The fitted response (direct term and triangles) at the frequencies (Hz, > 0)."""
    omega = 2 * numpy.pi * numpy.asarray(frequencies, dtype=float)
    if len(knots) < 2:
        return numpy.full(len(omega), complex(coefficients[1]))
    turn = numpy.exp(-1j * numpy.outer(omega, knots))
    gap = knots[1] - knots[0]
    triangles = [1 / (1j * omega) + (1 - turn[:, 1]) / (omega ** 2 * gap)]
    for k in range(1, len(knots) - 1):
        left, right = knots[k] - knots[k - 1], knots[k + 1] - knots[k]
        triangles.append(-(turn[:, k - 1] / left - (1 / left + 1 / right) * turn[:, k]
                           + turn[:, k + 1] / right) / omega ** 2)
    return coefficients[1] + numpy.column_stack(triangles) @ coefficients[2:]


def impulse_fit(u, record, times, levels, memory=None):
    """The impulse response, driven by the held DAC timeline (levels from times on,
    0 before), that best explains the conversions at their true instants u:
    (knots, coefficients, the fit at u). Gaps and uneven spacing only change which
    equations there are, and the record need not hold the excitation's end. The
    response lasts IMPULSE_SHARE of the record, or memory (s) when given."""
    hold, sampler = spacing_summary(times), spacing_summary(u)
    # Knots one DAC hold apart, but no closer than half the sampler's spacing: a
    # sampler whose instants keep one phase of the DAC's steps cannot tell finer
    # detail apart.
    first = max(hold[0] if hold else 0.0, sampler[0] / 2 if sampler else 0.0) or 1e-3
    widest = max(WIDEST_SPAN * sampler[0], first) if sampler else first
    knots = lag_knots(first, widest, IMPULSE_SHARE * (u[-1] - u[0]) if memory is None else memory)
    design = impulse_design(u, times, levels, knots)
    coefficients, *_ = numpy.linalg.lstsq(design, record, rcond=None)
    return knots, coefficients, design @ coefficients


def spacing_summary(times):
    """(median, mean, longest) spacing in s of a thread's instants, or None."""
    if len(times) < 2:
        return None
    spacing = numpy.diff(times)
    return float(numpy.median(spacing)), float(spacing.mean()), float(spacing.max())


def judge_timing(trace_runs, judgement, sample_ms, hold_ms):
    """Per run, a line on the timing; a run whose sampler or generator paused
    beyond GAP_FACTOR times its median spacing is left out."""
    lines = []
    for run in trace_runs:
        parts = []
        for name, times, nominal_ms in (("sampler", run.sample_times, sample_ms),
                                        ("generator", run.write_times, hold_ms)):
            summary = spacing_summary(times)
            if summary is None:
                continue
            median, mean, longest = summary
            parts.append(f"{name} spacing {1000 * mean:.4g} ms mean (nominal {nominal_ms}), "
                         f"longest {1000 * longest:.4g} ms")
            if longest > GAP_FACTOR * median:
                judgement.leave_out(run.number, f"the {name} paused {1000 * longest:.4g} ms, "
                                                f"{longest / median:.1f} x its median spacing "
                                                f"{1000 * median:.4g} ms")
        sampler, generator = spacing_summary(run.sample_times), spacing_summary(run.write_times)
        if sampler and generator and sample_ms > 0 and hold_ms > 0:
            drift = (generator[1] / hold_ms) / (sampler[1] / sample_ms) - 1
            if abs(drift) < PACE_RESOLUTION:
                parts.append(f"the generator keeps the sampler's pace (within {100 * PACE_RESOLUTION:g} %)")
            else:
                parts.append(f"the generator runs {100 * abs(drift):.2g} % "
                             f"{'slower' if drift > 0 else 'faster'} than the sampler against nominal")
        lines.append(f"run {run.number}: " + "; ".join(parts))
    return lines


def trace_estimate(table, trace_runs, level_db, sample_ms, hold_ms):
    """The response at the true instants of the trace.

    Per run: the DAC timeline's exact transform X over the run's own window from
    its first conversion, and the response H_r of the impulse response fitted to
    its conversions at their instants, on the common frequency axis k / T (T the
    median of the runs' true record lengths); the kept runs combined by H1 of X
    and H_r X, whose coherence is then the runs' agreement.
    """
    count = table.shape[1]
    judgement = RunJudgement(len(trace_runs))
    timing_lines = judge_timing(trace_runs, judgement, sample_ms, hold_ms)
    windows = []
    for run in trace_runs:
        u = run.sample_times - run.sample_times[0]
        windows.append(u[-1] * count / (count - 1) if count > 1 else 0.0)
    disturbed = keep_disturbed(judgement)
    kept = judgement.kept or list(range(1, len(trace_runs) + 1))
    period = float(numpy.median([windows[r - 1] for r in kept]))
    frequencies = numpy.arange(fitted_harmonics(count) + 1) / period
    x, y, residuals = _trace_transforms(table, trace_runs, windows, frequencies)
    step_mv = 1000 * ADC_STEP_VOLTS
    timing_lines = [f"{line}; the fit leaves {1000 * residual:.3g} mV rms (ADC step {step_mv:.3g} mV)"
                    for line, residual in zip(timing_lines, residuals)]
    # Excited points: within level_db of the strongest above DC, as for the nominal bins.
    strength = numpy.abs(x).mean(axis=0) / period
    above = strength[1:]
    if not len(above) or above.max() < ENERGY_FLOOR_VOLTS:
        return None
    points = numpy.nonzero((strength >= max(above.max() * 10 ** (level_db / 20), ENERGY_FLOOR_VOLTS))
                           & (numpy.arange(len(strength)) > 0))[0]
    x, y = x[:, points], y[:, points]
    per_run = y / numpy.where(x == 0, 1, x)
    level = 2 * numpy.abs(y).mean(axis=0) / period
    judge_agreement(judgement, per_run, level >= QUANTISATION_STEPS * ADC_STEP_VOLTS)
    kept = [r - 1 for r in judgement.kept] or list(range(len(trace_runs)))
    response, coherence = combine_h1(x[kept], y[kept])
    trusted = bool(judgement.kept) and judgement.agree is not False
    estimate = Estimate("trace", frequencies[points], response, points, coherence,
                        run_spread(x[kept], y[kept], response), level,
                        flag_points(level, coherence, len(kept)), _trace_notes(judgement, disturbed), trusted)
    estimate.judgement = judgement
    estimate.details = timing_lines
    return estimate


def _trace_transforms(table, trace_runs, windows, frequencies):
    """Per run (rows) and frequency: the DAC timeline's exact transform X over the
    run's window from its first conversion, and Y = H_r X with H_r the response
    fitted to that run's conversions at their instants; and each run's fit residual."""
    x = numpy.zeros((len(trace_runs), len(frequencies)), dtype=complex)
    y = numpy.zeros_like(x)
    residuals = []
    above_dc = frequencies > 0
    for index, run in enumerate(trace_runs):
        origin = run.sample_times[0]
        u = run.sample_times - origin
        writes = run.write_times - origin
        x[index] = held_transform(writes, run.write_volts, run.initial_volts, windows[index], frequencies)
        if len(writes) == 0:
            residuals.append(float("nan"))  # nothing played: X and Y stay 0
            continue
        # Levels relative to the DAC's output before the run: the fit's offset holds
        # the circuit's answer to that.
        knots, coefficients, fitted = impulse_fit(u, table[index], writes, run.write_volts - run.initial_volts)
        response = impulse_frequency_response(coefficients, knots, frequencies[above_dc])
        y[index, above_dc] = response * x[index, above_dc]
        residuals.append(float(numpy.sqrt(numpy.mean((table[index] - fitted) ** 2))))
    return x, y, residuals


def keep_disturbed(judgement):
    """When the timing left every run out: keep them all, and say so. At the true
    instants a gap costs only the samples it lacks (a generator's gap is in its DAC
    timeline), so the runs are judged by their agreement instead."""
    if judgement.kept or not judgement.left_out:
        return []
    notes = [f"run {run} disturbed: {reason}" for run, reason in sorted(judgement.left_out.items())]
    judgement.left_out.clear()
    return notes + ["every run was disturbed, so all are kept: at the true instants a pause only leaves "
                    "fewer samples to fit; the runs are judged by their agreement"]


def _trace_notes(judgement, disturbed):
    notes = ["estimated at the true instants of the trace: the DAC timeline's exact transform, "
             "an impulse response fitted to the conversions at their times, runs combined by H1"]
    return notes + disturbed + describe_runs(judgement)


# A tone counts as settled when the fits of the two halves of its window agree
# within this (relative), or within what the residual explains.
SETTLED = 0.02
SETTLING_CHANCE = 4.0
# A tone whose fit leaves more than this (relative) was not where its window says.
TONE_RESIDUAL = 0.25


def sine_fit(u, y, frequency):
    """y ~ c + Re(Y e^(j 2 pi f u)) by least squares: (Y, residual rms)."""
    angle = 2 * numpy.pi * frequency * u
    basis = numpy.column_stack([numpy.ones(len(u)), numpy.cos(angle), numpy.sin(angle)])
    solution, *_ = numpy.linalg.lstsq(basis, y, rcond=None)
    residual = y - basis @ solution
    return solution[1] - 1j * solution[2], float(numpy.sqrt(numpy.mean(residual ** 2)))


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
        self.knots, self.coefficients, self.fitted = impulse_fit(
            timeline.sample_times, record, timeline.write_times, timeline.write_volts - timeline.initial_volts,
            memory)

    def response(self, frequency):
        return impulse_frequency_response(self.coefficients, self.knots, [frequency])[0]


def tone_response(timeline, record, tone, hold_s, model=None):
    """One tone of one run: (frequency, X, Y, residual rms, settling difference,
    unsettled). With the run's model, the sine fit's error that the model shows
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
    return frequency, x, response, residual, settling, unsettled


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
             fits.unsettled[r, i]) = fitted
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
    relative = _mean_recorded(fits.residual[kept], recorded) / numpy.maximum(
        _mean_recorded(numpy.abs(y[kept]), recorded), FLOOR)
    mean_frequency = _mean_recorded(fits.frequency[kept], recorded)
    flagged = flag_points(level, coherence, len(kept))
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
                        relative, level, flagged, notes, trusted)
    estimate.judgement = judgement
    estimate.details = timing_lines + tone_lines
    return estimate
