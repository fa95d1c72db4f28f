"""The sweep's plan: which measurements of measure cover a band.

A measurement is one start of measure: one period P ms and sample count N, so one
sample interval I = P / N and one value hold H = P / 1000 (whole ms, truncated),
and a signal file played in each of its runs. Every tone stays below a share of
its measurement's sampling rate, and a wide band is split over measurements, each
at its own rate: the low tones slow, the high ones fast.
"""

import math

import numpy

from dataclasses import dataclass

from .board import MAX_SAMPLES, MIN_SAMPLES, VALUES_PER_PERIOD
from .cli import ToolError
from .multisinewave import scaled_to_peak, tone_wave
from .toneplan import Plan, Tone, lay_out_tones

# A tone stays below this share of its measurement's sampling rate (five samples a
# cycle or more); a chirp's or a noise's band below this share.
TONE_FRACTION = 0.2
BROADBAND_FRACTION = 0.4
# A tone's measured cycles take at least this many samples.
MIN_TONE_SAMPLES = 12
# This share of each record stays free for the threads' drift (the generator may run
# slower than the sampler), as make-signal steps keeps it: the most a record keeps free.
DRIFT_MARGIN = 0.1
# A stepped sine's record keeps free what the generator can fall behind: each value's
# pause ends late by its wake-up and its call, 0.09 ms on average on a Pi (the cost
# model's --timing pi, 1088 us between writes of 1 ms values), with a tail of wake-ups
# to a few tenths of a ms; this much is kept free per value. (At the mean alone,
# lowpass2:20,5's 16 tones with the Pi's timing left the last tone of an 8 ms hold
# uncertain.) The sampler's own lateness lengthens the record too. A value held 3 ms or
# less keeps DRIFT_MARGIN free, one held 15 ms 2 %.
DRIFT_PER_VALUE_MS = 0.3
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
# Before anything is measured the step from the DAC's earlier level must have passed: a
# chirp or a noise holds the offset for this share of the record first, and a stepped
# sine's first tone settles as long, where nothing is known of the circuit's settling
# (where it is, the first tone's settling, as every tone's, is the lead-in).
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

    kind: "tones" (a stepped sine: tones is the plan's tones), "multisine" (tones are
    Lines, all played at once; band their lowest and highest), "chirp" or "noise"
    (band is (low, high) in Hz). A multisine's tones play whole cycles over the values
    after its lead-in (span_values; it has none).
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

    @classmethod
    def of_tones(cls, number, timing):
        """A stepped sine's measurement at its Timing; its lead-in is the first tone's settling."""
        return cls(number, "tones", timing.period_ms, timing.samples, timing.tones, timing.tones[0].settle)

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

    def span_values(self):
        """A multisine's values after its lead-in: one period of its tones."""
        return self.values() - self.lead_in

    def level_alike(self, offset, amplitude):
        """Every tone at one level about offset: a stepped sine's tones at this amplitude
        (V), a multisine's tones alike with their sum reaching it, a chirp's or noise's."""
        self.offset = offset
        if self.kind == "multisine":
            cycles = [t.cycles for t in self.tones]
            self.amplitudes = scaled_to_peak(cycles, self.span_values(), numpy.ones(len(cycles)), amplitude)
        else:
            self.amplitudes = [amplitude] * len(self.amplitudes)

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
        if self.kind == "multisine":
            wave = numpy.zeros(count)
            wave[self.lead_in:] = tone_wave([t.cycles for t in self.tones], self.span_values(), self.amplitudes)
            return self.offset + wave
        if self.kind == "chirp":
            low, high = self.band
            start = self.lead_in
            swept = chirp_values(low, high, hold_s, CHIRP_SHARE * self.record_ms / 1000.0, (count - start) * hold_s)
            wave = numpy.zeros(count)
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
        if self.kind in ("tones", "multisine"):
            listed = ", ".join(f"{t.frequency_hz:.4g}" for t in self.tones)
            return f"{head}; tones {listed} Hz" + (" at once" if self.kind == "multisine" else "")
        return f"{head}; {self.kind} {self.band[0]:.4g} .. {self.band[1]:.4g} Hz"


def chirp_values(low, high, hold_s, duration_s=None, most_s=None):
    """A linear sweep low .. high of a whole number of cycles, sin from 0 back to 0,
    about duration_s long and never longer than most_s."""
    count = max(2, int(round(duration_s / hold_s))) if duration_s else 2
    mean = (low + high) / 2
    cycles = max(1, round(mean * count * hold_s))
    if most_s is not None and cycles / mean > most_s:
        # Rounded up, the cycles would outlast the room the record has for them.
        cycles = max(1, math.floor(mean * most_s))
    count = int(round(cycles / mean / hold_s))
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


def drift_margin(hold_ms):
    """The share of a stepped sine's record kept free for the generator's drift."""
    return min(DRIFT_MARGIN, DRIFT_PER_VALUE_MS / hold_ms)


def lead_in_ms(record_ms, settle_ms):
    """How long a stepped sine's first tone settles at least: the tones' settling where it is
    given, else LEAD_IN of the record."""
    return settle_ms if settle_ms > 0 else LEAD_IN * record_ms


def tones_at(frequencies, first_number, hold_ms, interval_ms, samples, settle, cycles, settle_ms):
    """The tones laid out at this timing (toneplan.lay_out_tones), the first settling at
    least the lead-in, or None when they do not fit: every tone below TONE_FRACTION of
    the sampling rate and measured over MIN_TONE_SAMPLES samples or more, the whole
    within the record less its drift margin, no hold image near another tone."""
    record_values = samples * interval_ms / hold_ms
    tones = lay_out_tones(frequencies, hold_ms, settle, cycles, first_number, settle_ms,
                          lead_in_ms(samples * interval_ms, settle_ms))
    rate = sampling_rate_hz(interval_ms)
    for tone in tones:
        if tone.frequency_hz > TONE_FRACTION * rate or tone.measured * hold_ms / interval_ms < MIN_TONE_SAMPLES:
            return None
    if tones[-1].end > (1 - drift_margin(hold_ms)) * record_values or not images_clear(tones, hold_ms, interval_ms):
        return None
    return tones


@dataclass
class Timing:
    """A measurement's timing that holds its tones: period and sample count, the tones
    laid out, and the record's length."""
    period_ms: int
    samples: int
    tones: list
    record_ms: int


def best_timing(frequencies, first_number, settle, cycles, settle_ms):
    """The Timing of the shortest record that holds the tones, or None."""
    top = max(frequencies)
    widest = int(math.floor(TONE_FRACTION * 1000.0 / top + 1e-9))
    # What the tones take one after another: no record holding them is shorter.
    need_ms = sum(max(settle / f * 1000.0, settle_ms) + cycles / f * 1000.0 for f in frequencies)
    best = None
    lowest = max(MIN_INTERVAL_MS, int(need_ms // MAX_SAMPLES))
    for interval in range(lowest, min(widest, MAX_PERIOD_MS // MIN_SAMPLES) + 1):
        if best is not None and MIN_SAMPLES * interval > best.record_ms:
            break
        start = max(MIN_SAMPLES, int(need_ms // interval))
        for samples in range(start, MAX_SAMPLES + 1):
            found = None
            for period in periods_for(samples, interval):
                laid = tones_at(frequencies, first_number, period // VALUES_PER_PERIOD, interval, samples,
                                settle, cycles, settle_ms)
                if laid is not None:
                    found = Timing(period, samples, laid, samples * interval)
                    break
            if found:
                if best is None or found.record_ms < best.record_ms:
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
            raise ToolError(f"a tone at {remaining[0]:.4g} Hz fits no measurement: its settling and measured "
                            "cycles do not fit one record sampled fast enough for it; fewer --settle or --cycles, "
                            "a shorter --settle-ms, or a lower band")
        measurements.append(Measurement.of_tones(len(measurements) + 1, timing))
        number += len(group)
        group, timing = [], None
    measurements.append(Measurement.of_tones(len(measurements) + 1, timing))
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


def holds_bin(low, high, seconds):
    """Whether a record of this length has a bin (k / seconds, k >= 1) within low .. high."""
    return math.floor(high * seconds + 1e-9) >= max(1, math.ceil(low * seconds - 1e-9))


def broadband_fits(kind, low, high, record_ms, hold_ms):
    """Whether a record holds the excitation and its estimate: a bin of the record within
    the band, and a chirp's burst at least one cycle of its mean frequency, a noise's
    burst at least one of its own bins within the band."""
    burst_s = round(CHIRP_SHARE * record_ms / hold_ms) * hold_ms / 1000.0
    if not holds_bin(low, high, record_ms / 1000.0):
        return False
    if kind == "chirp":
        return (low + high) / 2 * burst_s >= 1.0
    return holds_bin(low, high, burst_s)


def plan_broadband(kind, low, high):
    """One measurement for a chirp or a noise over low .. high Hz: the shortest record
    whose bins reach down to low and that holds the excitation (broadband_fits),
    sampled fast enough for high; None where no record does."""
    widest = int(math.floor(BROADBAND_FRACTION * 1000.0 / high + 1e-9))
    need_ms = 1000.0 / low
    best = None
    for interval in range(MIN_INTERVAL_MS, min(widest, MAX_PERIOD_MS // MIN_SAMPLES) + 1):
        samples = max(MIN_SAMPLES, int(math.ceil(need_ms / interval)))
        if samples > MAX_SAMPLES:
            continue
        for samples in range(samples, MAX_SAMPLES + 1):
            periods = [period for period in periods_for(samples, interval)
                       if broadband_fits(kind, low, high, samples * interval, period // VALUES_PER_PERIOD)]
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


@dataclass(frozen=True)
class Line:
    """One tone of a multisine: its number in the sweep, its frequency (Hz, nominal)
    and its cycles in the signal file."""
    number: int
    frequency_hz: float
    cycles: int


def timings_for(frequencies, settle, cycles, settle_ms):
    """[(period ms, samples)] of the records that hold the lowest tone's settling and
    measured cycles (and settle_ms) sampled fast enough for the highest, shortest first
    (of two as long, the one with more samples)."""
    low, high = min(frequencies), max(frequencies)
    need_ms = (settle + cycles) / low * 1000.0 + settle_ms
    widest = int(math.floor(TONE_FRACTION * 1000.0 / high + 1e-9))
    found = []
    for interval in range(MIN_INTERVAL_MS, widest + 1):
        first = max(MIN_SAMPLES, int(math.ceil(need_ms / interval - 1e-9)))
        for samples in range(first, MAX_SAMPLES + 1):
            periods = periods_for(samples, interval)
            if periods:
                found.append((samples * interval, -samples, periods[0]))
    return [(period, -negative) for _, negative, period in sorted(found)]


def lines_at(frequencies, first_number, values, hold_ms, spacing=1):
    """The tones as whole cycles of a span of this many values held hold_ms each, on every
    spacing-th bin (so that a window shorter than the span tells them apart), and a note
    on each tone that rounds to a bin another one holds already."""
    seconds = values * hold_ms / 1000.0
    lines, notes = [], []
    for f in sorted(frequencies):
        count = max(1, int(round(f * seconds / spacing))) * spacing
        actual = count / seconds
        if lines and lines[-1].cycles == count:
            notes.append(f"the tone asked for at {f:.6g} Hz rounds to the one at {actual:.6g} Hz (a whole number "
                         f"of cycles in the {seconds * 1000:.0f} ms record; more --cycles tell closer tones apart): "
                         "measured once")
            continue
        lines.append(Line(first_number + len(lines), actual, count))
    return lines, notes


# A record up to this many times the shortest is taken where it tells every tone apart
# that the shortest would merge.
MERGE_STRETCH = 2.0


def multisine_measurement(number, frequencies, first_number, settle, cycles, settle_ms):
    """(the Measurement that plays these tones at once, notes on the tones it merges), or
    None where no record holds them: the shortest record that tells them all apart, up to
    MERGE_STRETCH times the shortest that holds them, else that shortest one with the
    tones it cannot tell apart merged."""
    shortest = None
    for period, samples in timings_for(frequencies, settle, cycles, settle_ms):
        m = Measurement(number, "multisine", period, samples, band=(min(frequencies), max(frequencies)))
        if shortest is not None and m.record_ms > MERGE_STRETCH * shortest[0].record_ms:
            break
        # No lead-in: the file is one period of the tones, which every run after the first
        # continues where the one before ended (the tones' fit tells the circuit's DC level).
        m.lead_in = 0
        # The tones are fitted after the lowest one's settling: that window tells apart
        # tones a bin of its own length apart.
        span_ms = m.span_values() * m.hold_ms
        window_ms = span_ms - (settle / min(frequencies) * 1000.0 + settle_ms)
        spacing = int(math.ceil(span_ms / window_ms - 1e-9)) if window_ms > 0 else 1
        m.tones, notes = lines_at(frequencies, first_number, m.span_values(), m.hold_ms, spacing)
        if m.tones[-1].cycles * 2 >= m.span_values():
            continue
        m.amplitudes = [0.0] * len(m.tones)
        if not notes:
            return m, notes
        if shortest is None:
            shortest = (m, notes)
    return shortest


def plan_multisine(frequencies, settle, cycles, settle_ms=0.0):
    """(measurements, notes): the tones (ascending) in as few records as hold them, each
    record as many tones as it holds from the lowest left up. Tones closer than a record
    tells apart (a whole number of cycles each) are measured once, and a note says so."""
    remaining = sorted(frequencies)
    measurements, notes = [], []
    first = 1
    while remaining:
        def holding(count):
            return multisine_measurement(len(measurements) + 1, remaining[:count], first, settle, cycles, settle_ms)
        found = holding(1)
        if found is None:
            raise ToolError(f"a tone at {remaining[0]:.4g} Hz fits no measurement: its settling and measured cycles "
                            "do not fit one record sampled fast enough for it; fewer --settle or --cycles, a shorter "
                            "--settle-ms, or a lower band")
        # More tones only narrow the records that hold them: the most one holds, by halves.
        taken, fails = 1, len(remaining) + 1
        while fails - taken > 1:
            middle = (taken + fails) // 2
            candidate = holding(middle)
            if candidate is None:
                fails = middle
            else:
                found, taken = candidate, middle
        measurement, said = found
        measurements.append(measurement)
        notes += said
        first += len(measurement.tones)
        remaining = remaining[taken:]
    return measurements, notes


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


def merged_tones(frequencies, measurements):
    """The requested frequencies without those that the plan plays at a tone's frequency
    already (a whole number of DAC holds per cycle rounds them together), and a note on
    each merge; the frequencies unchanged and no note where none rounds together."""
    played = [t.frequency_hz for m in measurements for t in m.tones]
    keep, notes = [], []
    for wanted, actual in zip(sorted(frequencies), played):
        if keep and abs(actual - keep[-1][1]) <= 1e-9 * actual:
            notes.append(f"the tone asked for at {wanted:.6g} Hz rounds to the one at {actual:.6g} Hz (a whole "
                         "number of DAC holds a cycle): measured once")
            continue
        keep.append((wanted, actual))
    return [wanted for wanted, _ in keep], notes


@dataclass
class SweepPlan:
    """The measurements that cover a request's band; for a stepped sine the frequencies
    they play (the request's, less those that round to a tone's already), and a note on
    each tone so merged."""
    measurements: list
    frequencies: list = None
    notes: list = None


def make_plan(request):
    """The SweepPlan of a Request, or ToolError with the nearest band that can be
    measured: tones at once (a multisine) unless the request asks for a stepped sine.
    Tones that round to one frequency are measured once, and a note says so."""
    low, high = request.band
    why = refusal(request.kind, low, high, request.settle, request.cycles)
    if why:
        raise ToolError(why)
    if request.kind == "tones" and not request.stepped:
        frequencies = request.frequencies()
        measurements, notes = plan_multisine(frequencies, request.settle, request.cycles, request.settle_ms)
        return SweepPlan(measurements, frequencies, notes)
    if request.kind == "tones":
        frequencies = request.frequencies()
        measurements = plan_tones(frequencies, request.settle, request.cycles, request.settle_ms)
        kept, notes = merged_tones(frequencies, measurements)
        if notes:
            measurements = plan_tones(kept, request.settle, request.cycles, request.settle_ms)
        return SweepPlan(measurements, kept, notes)
    measurements = plan_broadband(request.kind, low, high)
    if measurements is None:
        rate = sampling_rate_hz(max(MIN_INTERVAL_MS, int(BROADBAND_FRACTION * 1000.0 / high)))
        edge = rate / 256
        what = "hold a bin of the band" if request.kind == "noise" else f"reach down to {low:g} Hz"
        raise ToolError(f"{low:g},{high:g} Hz: one record cannot {what} while sampling fast "
                        f"enough for {high:g} Hz; the nearest band that can: {min(edge, low):.3g},{high:g}")
    return SweepPlan(measurements, None, [])
