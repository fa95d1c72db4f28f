"""measure-response's plan: which measurements of measure cover a band, and at what level.

A measurement is one start of measure: one period P ms and sample count N, so one
sample interval I = P / N and one value hold H = P / 1000 (whole ms, truncated),
and a signal file played in each of its runs. Every tone stays below a share of
its measurement's sampling rate, and a wide band is split over measurements, each
at its own rate: the low tones slow, the high ones fast.
"""

import math

import numpy

from .board import (DAC_LIMIT_VOLTS, DAC_STEP_VOLTS, MAX_SAMPLES, MIN_SAMPLES, VALUES_PER_PERIOD,
                    ADC_REFERENCE_VOLTS, ADC_STEPS)
from .cli import ToolError
from .toneplan import Plan, Tone

# A tone stays below this share of its measurement's sampling rate (five samples a
# cycle or more); a chirp's or a noise's band below this share.
TONE_FRACTION = 0.2
BROADBAND_FRACTION = 0.4
# A tone's measured cycles take at least this many samples.
MIN_TONE_SAMPLES = 12
# This share of each record stays free for the threads' drift (the generator may run
# slower than the sampler), as make-signal steps keeps it.
DRIFT_MARGIN = 0.1
# The value hold must be at least 1 ms (a shorter period plays every value at once), so
# the period is at least 1000 ms and, with 256 samples, the sample interval at least 3 ms.
MIN_HOLD_MS = 1
MIN_PERIOD_MS = VALUES_PER_PERIOD * MIN_HOLD_MS
MIN_INTERVAL_MS = MIN_PERIOD_MS // MAX_SAMPLES
# The longest period planned: ten minutes a run.
MAX_PERIOD_MS = 600_000
# The aliases of the DAC hold's images (k / H +- f, k = 1 .. IMAGE_ORDERS) keep this
# many tone resolutions (f / cycles) away from every other tone of the measurement; an
# image that folds onto the tone itself (I a multiple of H) is the tone's own staircase.
IMAGE_ORDERS = 4
IMAGE_CLEARANCE = 2.0
# Before the first tone the signal holds the offset for this share of the record, so that
# the step from the DAC's earlier level has passed before anything is measured.
LEAD_IN = 0.08
# A chirp sweeps this share of the record, from the offset back to it, and a noise
# plays a burst as long.
CHIRP_SHARE = 0.75


def sampling_rate_hz(interval_ms):
    return 1000.0 / interval_ms


def highest_frequency(kind):
    """The highest frequency any measurement can hold, in Hz."""
    share = TONE_FRACTION if kind == "tones" else BROADBAND_FRACTION
    return share * sampling_rate_hz(MIN_INTERVAL_MS)


def lowest_tone(settle, cycles):
    """The lowest tone whose settling and measured cycles fit the longest record."""
    return (settle + cycles) * 1000.0 / ((1 - DRIFT_MARGIN - LEAD_IN) * MAX_PERIOD_MS)


def lowest_broadband():
    """The lowest band edge of a chirp or a noise: one bin of the longest record."""
    return 1000.0 / MAX_PERIOD_MS


class Measurement:
    """One start of measure: its timing, what it plays and, once levelled, at what level.

    kind: "tones" (a stepped sine: tones is the plan's tones), "chirp" or "noise"
    (band is (low, high) in Hz).
    """

    def __init__(self, number, kind, period_ms, samples, tones=None, lead_in=0, band=None):
        self.number, self.kind = number, kind
        self.period_ms, self.samples = period_ms, samples
        self.interval_ms = period_ms // samples
        self.hold_ms = period_ms // VALUES_PER_PERIOD
        self.tones = tones or []
        self.band = band
        self.lead_in = lead_in
        self.offset = 1.65
        self.amplitudes = [0.0] * max(1, len(self.tones))
        self.seed = number

    @property
    def record_ms(self):
        return self.samples * self.interval_ms

    @property
    def rate_hz(self):
        return sampling_rate_hz(self.interval_ms)

    def values(self):
        """How many values the signal file holds."""
        if self.kind == "tones":
            return self.tones[-1].end
        return self.record_ms // self.hold_ms

    def run_ms(self):
        """A run's nominal length: the longer of the sampler's record and the file's playing."""
        return max(self.record_ms, self.values() * self.hold_ms)

    def plan(self):
        """The stepped sine's plan (for plot-results: FILE.plan), with each tone's level."""
        tones = [Tone(t.number, t.frequency_hz, t.first, t.settle, t.measured, t.cycles, a)
                 for t, a in zip(self.tones, self.amplitudes)]
        return Plan(self.hold_ms, self.offset, max(self.amplitudes), tones)

    def signal(self):
        """The voltages played, before they are written with six decimals."""
        if self.kind == "tones":
            return self.plan().signal()
        count = self.values()
        hold_s = self.hold_ms / 1000.0
        t = numpy.arange(count) * hold_s
        if self.kind == "chirp":
            low, high = self.band
            swept = chirp_values(low, high, hold_s, CHIRP_SHARE * self.record_ms / 1000.0)
            wave = numpy.zeros(count)
            start = self.lead_in
            wave[start: start + len(swept)] = swept
        else:
            # A burst like the chirp's: after the lead-in, a multisine over the burst's
            # bins, faded in and out over a tenth of it each, then the offset again.
            length = int(round(CHIRP_SHARE * self.record_ms / self.hold_ms))
            u = numpy.arange(length) * hold_s
            burst = noise_wave(self.band, u, length * hold_s, self.seed)
            fade = max(1, length // 10)
            taper = numpy.ones(length)
            taper[:fade] = 0.5 - 0.5 * numpy.cos(numpy.pi * numpy.arange(fade) / fade)
            taper[length - fade:] = taper[:fade][::-1]
            wave = numpy.zeros(count)
            wave[self.lead_in: self.lead_in + length] = burst * taper
        return self.offset + self.amplitudes[0] * wave

    def describe(self):
        head = (f"measurement {self.number}: period {self.period_ms} ms, {self.samples} samples every "
                f"{self.interval_ms} ms ({self.rate_hz:.4g} Hz), values held {self.hold_ms} ms, "
                f"record {self.record_ms} ms")
        if self.kind == "tones":
            listed = ", ".join(f"{t.frequency_hz:.4g}" for t in self.tones)
            return f"{head}; tones {listed} Hz"
        return f"{head}; {self.kind} {self.band[0]:.4g} .. {self.band[1]:.4g} Hz"


def chirp_values(low, high, hold_s, duration_s=None):
    """A linear sweep low .. high of a whole number of cycles, sin from 0 back to 0."""
    count = max(2, int(round(duration_s / hold_s))) if duration_s else 2
    cycles = max(1, round((low + high) / 2 * count * hold_s))
    count = int(round(cycles / ((low + high) / 2) / hold_s))
    m = numpy.arange(count)
    duration = count * hold_s
    # Instantaneous frequency low + (high - low) u / duration: the phase is its integral.
    u = m * hold_s
    phase = low * u + (high - low) * u * u / (2 * duration)
    return numpy.sin(2 * math.pi * phase)


def noise_wave(band, t, period_s, seed):
    """A random-phase multisine over the record's bins within the band, peak 1."""
    low, high = band
    bins = numpy.arange(max(1, math.ceil(low * period_s - 1e-9)), math.floor(high * period_s + 1e-9) + 1)
    rng = numpy.random.default_rng(seed)
    phases = rng.uniform(0, 2 * math.pi, len(bins))
    wave = numpy.zeros(len(t))
    for k, phase in zip(bins, phases):
        wave += numpy.cos(2 * math.pi * k / period_s * t + phase)
    peak = numpy.abs(wave).max()
    return wave / peak if peak > 0 else wave


def periods_for(samples, interval_ms):
    """The periods that give this sample count and interval with a hold of at least 1 ms,
    shortest first, one per hold."""
    low = max(samples * interval_ms, MIN_PERIOD_MS)
    high = samples * interval_ms + samples - 1
    if low > high or high > MAX_PERIOD_MS:
        return []
    found, period = [], low
    while period <= high:
        found.append(period)
        period = (period // VALUES_PER_PERIOD + 1) * VALUES_PER_PERIOD
    return found


def folded(frequency, rate):
    """Where a frequency lands in 0 .. rate/2 once sampled at rate."""
    f = math.fmod(abs(frequency), rate)
    return min(f, rate - f)


def images_clear(tones, hold_ms, interval_ms):
    """That no alias of the DAC hold's images lands near another tone of the measurement."""
    dac_rate, rate = 1000.0 / hold_ms, sampling_rate_hz(interval_ms)
    for tone in tones:
        for k in range(1, IMAGE_ORDERS + 1):
            for image in (k * dac_rate - tone.frequency_hz, k * dac_rate + tone.frequency_hz):
                at = folded(image, rate)
                if abs(at - tone.frequency_hz) < 1e-6 * tone.frequency_hz:
                    continue
                for other in tones:
                    resolution = other.frequency_hz / other.cycles
                    if abs(at - other.frequency_hz) < IMAGE_CLEARANCE * resolution:
                        return False
    return True


def lay_out_tones(frequencies, first_number, hold_ms, interval_ms, samples, settle, cycles, settle_ms):
    """(tones, lead-in values) as the plan plays them at this timing, or None when they do
    not fit. Each tone settles and is measured over whole cycles, so that it begins and
    ends at the offset (sin 0) and the signal has no jump between tones; the first settles
    longer, through a lead-in of whole cycles that lets the step from the DAC's earlier
    level pass."""
    hold_s = hold_ms / 1000.0
    rate = sampling_rate_hz(interval_ms)
    record_values = samples * interval_ms / hold_ms
    lead_in_s = max(LEAD_IN * record_values * hold_s, settle_ms / 1000.0)
    tones, first, lead_in = [], 0, 0
    for number, frequency in enumerate(frequencies, start=first_number):
        measured = max(1, round(cycles / (frequency * hold_s)))
        actual = cycles / (measured * hold_s)
        if actual > TONE_FRACTION * rate or measured * hold_ms / interval_ms < MIN_TONE_SAMPLES:
            return None
        settling = max(settle, math.ceil(settle_ms / 1000.0 * actual - 1e-9))
        settle_values = round(settling / (actual * hold_s))
        if not tones:
            # The first tone's settling is the lead-in, as long as the longer of the two.
            settling = max(settling, math.ceil(lead_in_s * actual - 1e-9))
            settle_values = round(settling / (actual * hold_s))
            lead_in = settle_values
        tones.append(Tone(number, actual, first, settle_values, measured, cycles))
        first += settle_values + measured
    if first > (1 - DRIFT_MARGIN) * record_values or not images_clear(tones, hold_ms, interval_ms):
        return None
    return tones, lead_in


def best_timing(frequencies, first_number, settle, cycles, settle_ms):
    """(period, samples, (tones, lead-in values), record ms) of the shortest record that holds the tones, or None."""
    top = max(frequencies)
    widest = int(math.floor(TONE_FRACTION * 1000.0 / top + 1e-9))
    need_ms = sum((settle + cycles) / f * 1000.0 + settle_ms for f in frequencies)
    need_ms /= (1 - DRIFT_MARGIN - LEAD_IN)
    best = None
    lowest = max(MIN_INTERVAL_MS, int(need_ms // MAX_SAMPLES))
    for interval in range(lowest, min(widest, MAX_PERIOD_MS // MIN_SAMPLES) + 1):
        if best is not None and MIN_SAMPLES * interval > best[3]:
            break
        start = max(MIN_SAMPLES, int(need_ms // interval))
        for samples in range(start, MAX_SAMPLES + 1):
            found = None
            for period in periods_for(samples, interval):
                laid = lay_out_tones(frequencies, first_number, period // VALUES_PER_PERIOD, interval, samples,
                                     settle, cycles, settle_ms)
                if laid is not None:
                    found = (period, samples, laid, samples * interval)
                    break
            if found:
                if best is None or found[3] < best[3]:
                    best = found
                break
    return best


def plan_tones(frequencies, settle, cycles, settle_ms=0.0):
    """The measurements that play these tones (ascending), each as many as fit its record."""
    measurements, group, timing = [], [], None
    remaining = sorted(frequencies)
    number = 1
    while remaining:
        candidate = group + [remaining[0]]
        found = best_timing(candidate, number, settle, cycles, settle_ms)
        if found is not None:
            group, timing = candidate, found
            remaining.pop(0)
            continue
        if not group:
            raise ToolError(f"a tone at {remaining[0]:.4g} Hz fits no measurement")
        measurements.append(Measurement(len(measurements) + 1, "tones", timing[0], timing[1], *timing[2]))
        number += len(group)
        group, timing = [], None
    measurements.append(Measurement(len(measurements) + 1, "tones", timing[0], timing[1], *timing[2]))
    return measurements


def plan_settled_tones(frequencies, settle, cycles, wanted_ms, planned_ms):
    """(measurements, settling ms) for tones that should settle wanted_ms each: that plan
    when it fits, else the one with the longest settling that does, between planned_ms
    (whose plan is known to fit) and wanted_ms, to within a millisecond. One record holds
    at most MAX_SAMPLES samples taken fast enough for its highest tone, so a high tone
    cannot settle for long."""
    try:
        return plan_tones(frequencies, settle, cycles, wanted_ms), wanted_ms
    except ToolError:
        pass
    fits, fails = planned_ms, wanted_ms
    measurements = plan_tones(frequencies, settle, cycles, fits)
    while fails - fits > 1.0:
        middle = 0.5 * (fits + fails)
        try:
            measurements, fits = plan_tones(frequencies, settle, cycles, middle), middle
        except ToolError:
            fails = middle
    return measurements, fits


def plan_broadband(kind, low, high):
    """One measurement for a chirp or a noise over low .. high Hz: the shortest record
    whose bins reach down to low, sampled fast enough for high."""
    widest = int(math.floor(BROADBAND_FRACTION * 1000.0 / high + 1e-9))
    need_ms = 1000.0 / low
    best = None
    for interval in range(MIN_INTERVAL_MS, min(widest, MAX_PERIOD_MS // MIN_SAMPLES) + 1):
        samples = max(MIN_SAMPLES, int(math.ceil(need_ms / interval)))
        if samples > MAX_SAMPLES:
            continue
        for samples in range(samples, MAX_SAMPLES + 1):
            periods = periods_for(samples, interval)
            if periods:
                record = samples * interval
                if best is None or record < best[2]:
                    best = (periods[0], samples, record)
                break
    if best is None:
        return None
    measurement = Measurement(1, kind, best[0], best[1], band=(low, high))
    record_values = measurement.record_ms // measurement.hold_ms
    measurement.lead_in = int(math.ceil(LEAD_IN * record_values))
    return [measurement]


def refusal(kind, low, high, settle, cycles):
    """Why the band cannot be measured, naming the nearest band that can; None when it can."""
    top = highest_frequency(kind)
    bottom = lowest_tone(settle, cycles) if kind == "tones" else lowest_broadband()
    what = "tones" if kind == "tones" else f"a {kind}"
    if high > top:
        nearest = f"{min(low, top * 0.5):.4g},{math.floor(top * 10) / 10:.4g}"
        return (f"{low:g},{high:g} Hz: {what} above {top:.4g} Hz cannot be measured (a signal is played at most "
                f"every {MIN_HOLD_MS} ms, so samples come at most every {MIN_INTERVAL_MS} ms, and {what} stay "
                f"below {TONE_FRACTION if kind == 'tones' else BROADBAND_FRACTION:g} of that rate); "
                f"the nearest band that can: {nearest}")
    if low < bottom:
        edge = math.ceil(bottom * 10000) / 10000
        nearest = f"{edge:.4g},{max(high, edge * 2):.4g}"
        return (f"{low:g},{high:g} Hz: {what} below {edge:.4g} Hz cannot be measured (one period of at most "
                f"{MAX_PERIOD_MS // 1000} s must hold " +
                (f"{settle + cycles} cycles of the lowest tone" if kind == "tones" else "a cycle of the lowest") +
                f"); the nearest band that can: {nearest}")
    return None


# The response keeps this share of the ADC's half range on either side of its centre:
# most of it is used, and a transient that overshoots the steady swing a little stays
# within the rails.
HEADROOM = 0.8
# The probe's level: small enough for a gain of 6 around the middle of the range.
PROBE_AMPLITUDE = 0.25
# The DAC's values keep this far from its limits.
DAC_MARGIN = 0.01
# Codes this near 0 or 4095 count as clipped.
RAIL_CODES = 8
ADC_TOP_VOLTS = ADC_REFERENCE_VOLTS * (ADC_STEPS - 1) / ADC_STEPS


class ToneLevel:
    """What the probe showed of one tone (or a whole broadband record), in volts: the
    response's centre, its steady amplitude, its largest excursion from the centre over
    the tone's whole span, and whether it touched a rail."""

    def __init__(self, centre, amplitude, excursion, clipped):
        self.centre, self.amplitude, self.excursion, self.clipped = centre, amplitude, excursion, clipped


# A probe played this near the circuit's reference shows nothing of its DC gain.
REFERENCE_CLEARANCE = 0.1
# The voltage that a DC-blocking circuit's reference is biased to: the middle of the ADC's range.
MID_SUPPLY_VOLTS = ADC_REFERENCE_VOLTS / 2


def blocked_note(simulated):
    """What to do about a circuit whose response stays near 0 V, on this board."""
    if simulated:
        way = (f"on the simulated board give --bias {MID_SUPPLY_VOLTS:g} (the circuit's reference at mid-supply, "
               "as a single-supply board biases it)")
    else:
        way = (f"on the board, tie the circuit's reference (its ground side) to a mid-supply bias of "
               f"{MID_SUPPLY_VOLTS:g} V in place of 0 V")
    return ("the circuit's response stays near 0 V whatever the offset (it blocks DC): the ADC reads 0 .. 3.3 V "
            "only, so the lower half of every swing is clipped; bias the circuit's output to the middle of the "
            f"range: {way}")


def choose_levels(levels, probe_offset, probe_amplitude, dc_level=None, bias=None, simulated=False):
    """(offset, amplitude per tone, notes): the offset that leaves the response the most
    room, and per tone the largest amplitude whose response keeps HEADROOM of the ADC's
    half range around its centre, within the DAC's range.

    The response's centre is ref + g (offset - ref): ref the circuit's reference (bias, in
    volts; 0 V when none is given) and g its DC gain as the probe showed it, from dc_level
    (the response to the offset alone, the end of the lead-in), else the tones' centres.
    A circuit that blocks DC (g near 0) centres on its reference whatever the offset: with
    no bias, at 0 V, and the notes say how to bias it. A probe played at the reference
    shows no DC gain: the offset is then the reference itself, where the response
    centres on the reference whatever the gain."""
    notes = []
    centre = float(numpy.median([lv.centre for lv in levels])) if dc_level is None else dc_level
    reference = 0.0 if bias is None else bias
    at_reference = bias is not None and abs(probe_offset - reference) < REFERENCE_CLEARANCE
    dc_gain = None if at_reference else (centre - reference) / (probe_offset - reference)
    # Excursion per volt of amplitude, per tone. The switch to the next tone starts a
    # transient that scales with this tone's amplitude too: the next tone's excursion
    # bounds it as well.
    own = [max(lv.excursion, lv.amplitude, 1e-6) / probe_amplitude for lv in levels]
    per_volt = [max(k, following) for k, following in zip(own, own[1:] + own[-1:])]
    blocked = dc_gain is not None and abs(dc_gain) < 0.1 and reference == 0.0
    if blocked:
        notes.append(blocked_note(simulated))

    def amplitudes_at(offset):
        centre = reference if dc_gain is None else reference + dc_gain * (offset - reference)
        adc_room = HEADROOM * min(centre, ADC_TOP_VOLTS - centre)
        dac_room = min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN
        if blocked:
            adc_room = HEADROOM * (ADC_TOP_VOLTS / 2)
        if adc_room <= 0 or dac_room <= 0:
            return None
        return [min(dac_room, adc_room / k) for k in per_volt]

    best, best_offset = None, probe_offset
    for offset in numpy.linspace(0.2, DAC_LIMIT_VOLTS - 0.2, 157):
        found = amplitudes_at(offset)
        if found is not None and (best is None or min(found) > min(best) * 1.0001):
            best, best_offset = found, float(offset)
    if blocked:
        best_offset = probe_offset
        best = amplitudes_at(probe_offset)
    elif dc_gain is None:
        best_offset = min(max(reference, 0.2), DAC_LIMIT_VOLTS - 0.2)
        best = amplitudes_at(best_offset)
    if best is None:
        raise ToolError("no level keeps the response within the ADC's range")
    # Whole millivolts: the DAC's step.
    offset = round(best_offset / DAC_STEP_VOLTS) * DAC_STEP_VOLTS
    amplitudes = [max(DAC_STEP_VOLTS, math.floor(a / DAC_STEP_VOLTS) * DAC_STEP_VOLTS) for a in best]
    return round(offset, 6), [round(a, 6) for a in amplitudes], notes


def tone_levels(run, measurement):
    """The probe run's view of each tone (one entry for a chirp or a noise): codes of the
    conversions inside the tone's span (settling included) and its measured window, at
    the true instants of the DAC writes. run: a measuretools.trace Run."""
    from .board import adc_volts
    volts = adc_volts(numpy.maximum(run.codes, 0))
    times, writes = run.sample_times, run.write_times
    if measurement.kind == "tones":
        # The first tone's span begins after the lead-in: the step from the DAC's earlier
        # level does not scale with the amplitude.
        spans = [(max(tone.first, measurement.lead_in), tone.start, tone.end) for tone in measurement.tones]
    else:
        spans = [(measurement.lead_in, measurement.lead_in, measurement.values())]
    levels = []
    for first, start, end in spans:
        def at(index):
            return writes[min(index, len(writes) - 1)] if len(writes) else 0.0
        whole = (times >= at(first)) & (times < at(end))
        window = (times >= at(start)) & (times < at(end))
        if not window.any():
            window = whole if whole.any() else numpy.ones(len(times), dtype=bool)
            whole = window
        codes = run.codes[whole]
        centre = float(volts[window].mean())
        amplitude = float(numpy.sqrt(2) * volts[window].std())
        excursion = float(numpy.abs(volts[whole] - centre).max())
        clipped = bool(numpy.any(codes <= RAIL_CODES) or numpy.any(codes >= ADC_STEPS - 1 - RAIL_CODES))
        levels.append(ToneLevel(centre, amplitude, excursion, clipped))
    return levels


def lead_in_level(run, measurement):
    """The response to the offset alone: the mean of the conversions over the whole cycles
    that fit the second half of the lead-in (None when there are none)."""
    from .board import adc_volts
    writes = run.write_times
    if measurement.kind == "tones" and measurement.tones:
        tone = measurement.tones[0]
        per_cycle = tone.measured / tone.cycles
        whole = math.floor(measurement.lead_in / 2 / per_cycle)
        start, end = tone.first + measurement.lead_in - round(whole * per_cycle), tone.first + measurement.lead_in
    else:
        whole, start, end = 1, measurement.lead_in // 2, measurement.lead_in
    if whole < 1 or end <= start or len(writes) <= end:
        return None
    inside = (run.sample_times >= writes[start]) & (run.sample_times < writes[end])
    if not inside.any():
        return None
    return float(adc_volts(numpy.maximum(run.codes[inside], 0)).mean())


def clipped_conversions(run, measurement):
    """Per tone (one entry for a chirp or a noise), how many conversions of the tone's
    measured window lie within RAIL_CODES of 0 or 4095."""
    times, writes = run.sample_times, run.write_times
    rail = (run.codes <= RAIL_CODES) | (run.codes >= ADC_STEPS - 1 - RAIL_CODES)
    if measurement.kind != "tones":
        # After the lead-in, where the step from the DAC's earlier level has passed.
        after = times >= writes[min(measurement.lead_in, len(writes) - 1)] if len(writes) else True
        return [int((rail & after).sum())]
    counts = []
    for tone in measurement.tones:
        if len(writes) <= tone.start:
            counts.append(0)
            continue
        end = writes[tone.end] if tone.end < len(writes) else writes[-1] + measurement.hold_ms / 1000.0
        inside = (times >= writes[tone.start]) & (times < end)
        counts.append(int(rail[inside].sum()))
    return counts


# A tone settles for at least this many of the circuit's decay times, as the probe's
# group delay shows it, and at most SETTLE_CAP_MS. e^-4 would leave 2 % of the step
# between tones, but sparse tones see less than the whole group delay of a resonance
# (at most half a cycle of their spacing): 8 leaves room for that.
SETTLE_DECAYS = 8.0
SETTLE_CAP_MS = 5000.0


def tone_responses(run, measurement, amplitude):
    """The probe run's response at each tone: (true frequency, H) from a sine fit of the
    conversions in the tone's measured window, against the tone's phase at its first
    measured value (the sine starts there at phase 0), the DAC hold's half-value lag
    taken off."""
    from .board import adc_volts
    volts = adc_volts(numpy.maximum(run.codes, 0))
    writes, times = run.write_times, run.sample_times
    found = []
    hold_s = measurement.hold_ms / 1000.0
    for tone in measurement.tones:
        if tone.end > len(writes):
            continue
        start = writes[tone.start]
        end = writes[tone.end] if tone.end < len(writes) else writes[-1] + hold_s
        frequency = tone.cycles / (end - start)
        inside = (times >= start) & (times < end)
        if numpy.count_nonzero(inside) < 4:
            continue
        u = times[inside] - start
        angle = 2 * math.pi * frequency * u
        basis = numpy.column_stack([numpy.ones(len(u)), numpy.cos(angle), numpy.sin(angle)])
        solution, *_ = numpy.linalg.lstsq(basis, volts[inside], rcond=None)
        response = solution[1] - 1j * solution[2]
        excitation = -1j * amplitude * numpy.exp(-1j * math.pi * frequency * measurement.hold_ms / 1000.0)
        found.append((frequency, response / excitation))
    return found


def decay_ms(responses):
    """The circuit's longest memory as the probe's tones show it: the largest group delay
    between neighbouring tones, |phase step| / (2 pi frequency step), in ms (0 with fewer
    than two tones). Sparse tones see at most half a cycle of their spacing."""
    ordered = sorted(responses)
    longest = 0.0
    for (f1, h1), (f2, h2) in zip(ordered, ordered[1:]):
        if h1 == 0 or h2 == 0 or f2 <= f1:
            continue
        step = abs(numpy.angle(h2 / h1))
        longest = max(longest, step / (2 * math.pi * (f2 - f1)) * 1000.0)
    return longest


def interpolated_levels(probed, frequencies):
    """ToneLevels at these frequencies from the probe's (frequency, ToneLevel) pairs: the
    nearest probed tone's on a log axis."""
    known = numpy.log([f for f, _ in probed])
    levels = []
    for f in frequencies:
        nearest = int(numpy.argmin(numpy.abs(known - math.log(f))))
        levels.append(probed[nearest][1])
    return levels
