"""The excitation's level: what the probe runs show of the circuit, and the offset
and amplitude per tone that keep its response within the ADC's range.

The probe plays every measurement once per round, from a small level up
(probe_level), until the response stands well above the noise and within the
ADC's range, or names why no level measures the circuit; tone_levels,
lead_in_level and tone_responses read a round's trace: each tone's centre, swing
and excursion, the response to the offset alone, and the response at each tone.
Probed gathers them; choose_levels and set_levels give each measurement its
offset and amplitudes from the last round that touched no rail, and
settled_plan plans again where the probe shows the circuit needs longer to
settle than the plan gives it.
"""

import copy
import math
from dataclasses import dataclass

import numpy

from .board import ADC_REFERENCE_VOLTS, ADC_STEP_VOLTS, ADC_STEPS, DAC_LIMIT_VOLTS, DAC_STEP_VOLTS, adc_volts
from .cli import ToolError
from .impulse import IMPULSE_SHARE, ImpulseFit, impulse_design
from .multisinewave import schroeder_phases, scaled_to_peak
from .timeline import trace_timelines
from . import multisinefit, sweepplan


# The response keeps this share of the ADC's half range on either side of its centre:
# most of it is used, and a transient that overshoots the steady swing a little stays
# within the rails.
HEADROOM = 0.8
# The DAC's values keep this far from its limits.
DAC_MARGIN = 0.01
# The probe's level margin: a tone whose response comes this near 0 or 4095 touched a
# rail, for levelling (whether a reading was cut off is the checks' judgement).
LEVEL_MARGIN_CODES = 8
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


# The offsets tried: the DAC's range but its ends, finer below 0.2 V, where a circuit of
# high DC gain centres its response.
OFFSETS_TRIED = numpy.unique(numpy.concatenate([numpy.geomspace(0.01, 0.2, 31),
                                                 numpy.linspace(0.2, DAC_LIMIT_VOLTS - 0.2, 157)]))


def signal_part(level, noise):
    """A ToneLevel's excursion and steady amplitude without the board's noise (V rms) in
    them: NOISE_PEAKS of it off the excursion, its power off the amplitude's."""
    excursion = max(level.excursion - NOISE_PEAKS * noise, 0.0)
    amplitude = math.sqrt(max(level.amplitude ** 2 - 2 * noise ** 2, 0.0))
    return excursion, amplitude


def choose_levels(levels, probe_offset, probe_amplitude, dc_level=None, bias=None, simulated=False, offset=None,
                  noise=0.0):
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
    own = [max(*signal_part(lv, noise), 1e-6) / probe_amplitude for lv in levels]
    per_volt = [max(k, following) for k, following in zip(own, own[1:] + own[-1:])]
    # Blocked: the response centres near 0 V with its swing reaching below it. A circuit of
    # small gain centres near 0 V too, but swings less than its centre lies above 0 V.
    swing = max(max(signal_part(lv, noise)) for lv in levels)
    blocked = dc_gain is not None and abs(dc_gain) < 0.1 and reference == 0.0 and centre < swing
    if blocked:
        notes.append(blocked_note(simulated))

    def amplitudes_at(offset):
        centre = reference if dc_gain is None else reference + dc_gain * (offset - reference)
        # HEADROOM of the room either side, and LEVEL_MARGIN_CODES off the rails (a small response
        # centred low keeps that much clear of 0 V all the same).
        side = min(centre, ADC_TOP_VOLTS - centre)
        adc_room = min(HEADROOM * side, side - LEVEL_MARGIN_CODES * ADC_STEP_VOLTS * 1.5) - NOISE_PEAKS * noise
        dac_room = min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN
        if blocked:
            adc_room = HEADROOM * (ADC_TOP_VOLTS / 2) - NOISE_PEAKS * noise
        if adc_room <= 0 or dac_room <= 0:
            return None
        return [min(dac_room, adc_room / k) for k in per_volt]

    best, best_offset = None, probe_offset
    for tried in OFFSETS_TRIED:
        found = amplitudes_at(tried)
        if found is not None and (best is None or min(found) > min(best) * 1.0001):
            best, best_offset = found, float(tried)
    if offset is not None:
        # The offset the user gave: the amplitudes its response has room for.
        best_offset = offset
        best = amplitudes_at(offset)
    elif blocked:
        best_offset = probe_offset
        best = amplitudes_at(probe_offset)
    elif dc_gain is None:
        best_offset = min(max(reference, 0.2), DAC_LIMIT_VOLTS - 0.2)
        best = amplitudes_at(best_offset)
    if best is None:
        where = f" at --offset {offset:g} V" if offset is not None else ""
        raise NoLevel(f"no level measures this circuit{where}: no amplitude keeps its response within the ADC's "
                      "range" + (f" (its DC gain, about {dc_gain:.3g}, centres it at "
                                 f"{reference + dc_gain * (offset - reference):.3g} V)"
                                 if offset is not None and dc_gain is not None else ""))
    # Whole millivolts: the DAC's step.
    offset = round(best_offset / DAC_STEP_VOLTS) * DAC_STEP_VOLTS
    amplitudes = [max(DAC_STEP_VOLTS, math.floor(a / DAC_STEP_VOLTS) * DAC_STEP_VOLTS) for a in best]
    return round(offset, 6), [round(a, 6) for a in amplitudes], notes


def tone_levels(run, measurement):
    """The probe run's view of each tone (one entry for a chirp or a noise): codes of the
    conversions inside the tone's span (settling included) and its measured window, at
    the true instants of the DAC writes. run: a measuretools.trace Run."""
    volts = adc_volts(numpy.maximum(run.codes, 0))
    times, writes = run.sample_times, run.write_times
    if measurement.kind == "tones":
        # The first tone's span begins after the lead-in: the step from the DAC's earlier
        # level does not scale with the amplitude.
        # The first tone's excursion counts over the second half of its measured window
        # only: before it the circuit still rings from the step to the offset at the run's
        # start (a resonance rings for several decays), which scales with the offset, not
        # with the amplitude, and which the measured runs after the first do not have.
        spans = [((tone.start + tone.end) // 2 if i == 0 else max(tone.first, measurement.lead_in), tone.start,
                  tone.end) for i, tone in enumerate(measurement.tones)]
    elif measurement.kind == "multisine":
        # After the lowest tone's first cycle, as the tones are fitted: before it the step
        # from the DAC's earlier level still rings.
        settled = int(math.ceil(multisinefit.SETTLING_CYCLES / min(t.frequency_hz for t in measurement.tones)
                                * 1000.0 / measurement.hold_ms))
        first = min(measurement.lead_in + settled, measurement.values() - 1)
        spans = [(first, first, measurement.values())]
    else:
        spans = [(measurement.lead_in, measurement.lead_in, measurement.values())]

    def at(index):
        return writes[min(index, len(writes) - 1)] if len(writes) else 0.0

    seen = [bool(((times >= at(first)) & (times < at(end))).any()) for first, _, end in spans]
    levels = []
    for number, (first, start, end) in enumerate(spans):
        if not seen[number] and any(seen):
            # Played after the record's end (a generator far slower than the sampler): the
            # nearest recorded tone's level, not the record's whole, which holds the run's start.
            first, start, end = spans[min((i for i, heard in enumerate(seen) if heard),
                                          key=lambda i: abs(i - number))]
        whole = (times >= at(first)) & (times < at(end))
        window = (times >= at(start)) & (times < at(end))
        if not window.any():
            window = whole if whole.any() else numpy.ones(len(times), dtype=bool)
            whole = window
        codes = run.codes[whole]
        centre = float(volts[window].mean())
        amplitude = float(numpy.sqrt(2) * volts[window].std())
        excursion = float(numpy.abs(volts[whole] - centre).max())
        clipped = bool(numpy.any(codes <= LEVEL_MARGIN_CODES) or numpy.any(codes >= ADC_STEPS - 1 - LEVEL_MARGIN_CODES))
        levels.append(ToneLevel(centre, amplitude, excursion, clipped))
    return levels


def lead_in_level(run, measurement):
    """The response to the offset alone: the mean of the conversions over the whole cycles
    that fit the second half of the lead-in (None when there are none)."""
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


def run_fit(run, memory=None):
    """The run's impulse fit (ImpulseFit of its conversions, driven by the DAC's held output;
    memory s, else its usual), or None for a run with nothing played or too few conversions."""
    (timeline,) = trace_timelines([run])
    if len(timeline.write_times) == 0 or len(run.codes) < 4:
        return None
    drive_times, drive_levels = timeline.drive()
    good = run.codes >= 0
    return ImpulseFit(timeline.sample_times, adc_volts(numpy.maximum(run.codes, 0)), drive_times, drive_levels,
                      memory=memory, use=good)


def fitted_noise(run):
    """The board's noise (V rms) in a run: the white part (from its sample-to-sample
    differences) of what the run's impulse fit leaves, at least the quantisation's; None
    for a run with nothing played. The fit explains what the circuit does (a resonance
    still ringing from the step to the offset), which a spread of the readings would
    count as noise."""
    fit = run_fit(run)
    if fit is None:
        return None
    residual = fit.residual[fit.use]
    if len(residual) < 3:
        return None
    return max(float(numpy.sqrt(numpy.mean(numpy.diff(residual) ** 2) / 2)), ADC_STEP_VOLTS / math.sqrt(12))


# A fit that predicts a stepped sine remembers at least this many of its record's samples.
LEAST_MEMORY_SAMPLES = 8
# A stepped sine's response predicted from a probe of tones at once is read this many
# times a value hold: a transient's peak between two values counts too.
PREDICTED_PER_HOLD = 4
# Where the response predicted for the levels chosen would come nearer a rail than the
# probe's level margin (the first run's step from the DAC's earlier level ringing with
# the tones' switch-on), the tones there play this much lower, at most this many times.
RAIL_STEP_DOWN = 0.85
RAIL_TRIES = 8
# So long beyond a rail, in the record's sample intervals, is a clipped conversion or more:
# a swing that only grazes a rail between two conversions reads none.
RAIL_CONVERSIONS = 1


def predicted_runs(probed, measurement, signal, initial):
    """({fit's index: the response predicted at PREDICTED_PER_HOLD instants a value over
    two runs of the signal, one run's length apart}, the second run's first value's index),
    for the probe fits that tell the measurement's tones (telling_fit): each driven from
    initial (V, the DAC's output before the runs; None: the response about its centre, the
    signal about its own first value)."""
    hold_s = measurement.hold_ms / 1000.0
    played = numpy.asarray(signal, dtype=float)
    # Between runs the DAC holds the last value for what the record lasts beyond the signal.
    apart = max(len(played), int(round(measurement.run_ms() / measurement.hold_ms)))
    drive = numpy.full(apart + len(played), played[-1])
    drive[:len(played)] = played
    drive[apart:] = played
    times = numpy.arange(len(drive)) * hold_s
    u = numpy.arange(len(drive) * PREDICTED_PER_HOLD) * hold_s / PREDICTED_PER_HOLD
    found = {}
    for index in sorted({telling_fit(probed, tone.frequency_hz) for tone in measurement.tones}):
        _, fit, before, _ = probed.fits[index]
        if initial is None:
            found[index] = impulse_design(u, times, drive - played[0], fit.knots) @ fit.coefficients \
                - fit.coefficients[0]
        else:
            found[index] = impulse_design(u, times, drive - before, fit.knots) @ fit.coefficients
    return found, apart


def telling_fit(probed, frequency):
    """The index of the probe fit that tells a tone best: of the records sampled fast enough
    for it, the fastest (its fit's knots the finest: a transient's ringing and the step
    from the DAC's earlier level as they are, where a slow record's fit, fitted between
    samples far apart, may swing wide); else the record whose tones lie nearest it."""
    holding = [i for i, (_, _, _, rate) in enumerate(probed.fits)
               if frequency <= sweepplan.TONE_FRACTION * rate * (1 + 1e-9)]
    if holding:
        return max(holding, key=lambda i: probed.fits[i][3])
    return min(range(len(probed.fits)), key=lambda i: band_distance(probed.fits[i][0], frequency))


def tone_span(response, first, end, run, apart):
    """A tone's values first .. end of one run (0 or 1) of predicted_runs' response."""
    return response[(run * apart + first) * PREDICTED_PER_HOLD: (run * apart + end) * PREDICTED_PER_HOLD]


def predicted_levels(probed, measurement):
    """(ToneLevels, the amplitude they are at): the stepped measurement's tones as a probe
    round of its own, every tone at one amplitude, would show them, from a probe of tones
    at once (Probed.fits): its signal played twice, a run apart, through the fit that
    tells each tone best. Each tone's excursion counts over its whole span in either run:
    the switch from the tone before (or from the value held between runs) rings as the
    circuit rings, in every run. At the probe's amplitude, or less where a tone alone at it
    would swing further than the probe's tones together did (so that the levels tell what
    the probe saw, a swing reaching below 0 V among it); about the response's centre, with
    the probe's noise on it (signal_part takes it off again)."""
    trial = copy.copy(measurement)
    trial.level_alike(0.0, probed.amplitude)
    predictions, apart = predicted_runs(probed, measurement, trial.signal(), None)
    centre = probed.dc_level()
    if centre is None:
        centre = float(numpy.median([lv.centre for _, lv in probed.levels]))
    noise = probed.noise
    levels = []
    for tone in measurement.tones:
        response = predictions[telling_fit(probed, tone.frequency_hz)]
        window = tone_span(response, tone.start, tone.end, 1, apart)
        amplitude = float(numpy.sqrt(2) * window.std()) if len(window) else 0.0
        excursion = max(float(numpy.abs(tone_span(response, tone.first, tone.end, run, apart)).max(initial=0.0))
                        for run in (0, 1))
        levels.append((amplitude, max(excursion, amplitude)))
    seen = max(signal_part(level, noise)[0] for _, level in probed.levels)
    widest = max(excursion for _, excursion in levels)
    scale = min(1.0, seen / widest) if widest > 0 and seen > 0 else 1.0
    return [ToneLevel(centre, math.sqrt((scale * amplitude) ** 2 + 2 * noise ** 2),
                      scale * excursion + NOISE_PEAKS * noise, False) for amplitude, excursion in levels], \
        scale * probed.amplitude


def clear_of_rails(probed, measurement):
    """Lowers the stepped measurement's tones whose response, as the probe's fits predict
    it for the levels chosen and the first run's step from the DAC's earlier level, would
    stay within the probe's level margin of a rail for RAIL_CONVERSIONS sample intervals:
    that tone and the one before it (whose switch rings into it), RAIL_STEP_DOWN at a time."""
    if not probed.fits:
        return
    # The response itself beyond a rail is clipping (checks.py); the board's noise on it is not.
    margin = LEVEL_MARGIN_CODES * ADC_STEP_VOLTS
    initial = probed.fits[0][2]
    interval_values = measurement.interval_ms / measurement.hold_ms
    # What the offset alone does (the step from the DAC's earlier level ringing): where it
    # reaches a rail by itself, no tone's level changes that.
    resting, apart = predicted_runs(probed, measurement, numpy.full(measurement.values(), measurement.offset),
                                    initial)
    for _ in range(RAIL_TRIES):
        predictions, apart = predicted_runs(probed, measurement, measurement.signal(), initial)
        high = []
        for number, tone in enumerate(measurement.tones):
            chosen = telling_fit(probed, tone.frequency_hz)
            seen = numpy.concatenate([tone_span(predictions[chosen], tone.first, tone.end, run, apart)
                                      for run in (0, 1)])
            alone = numpy.concatenate([tone_span(resting[chosen], tone.first, tone.end, run, apart) for run in (0, 1)])
            beyond = (seen < margin) | (seen > ADC_TOP_VOLTS - margin)
            beyond &= (alone >= margin) & (alone <= ADC_TOP_VOLTS - margin)
            if numpy.count_nonzero(beyond) >= RAIL_CONVERSIONS * PREDICTED_PER_HOLD * interval_values:
                high += [number - 1, number] if number else [number]
        if not high:
            return
        for number in set(high):
            measurement.amplitudes[number] = max(DAC_STEP_VOLTS, math.floor(
                measurement.amplitudes[number] * RAIL_STEP_DOWN / DAC_STEP_VOLTS) * DAC_STEP_VOLTS)


def band_distance(band, frequency):
    """How far a frequency lies outside a band (low, high) on a log axis: 0 within it."""
    low, high = band
    return max(math.log(low / frequency), math.log(frequency / high), 0.0)


# A tone settles for at least this many of the circuit's decay times, as the probe's
# group delay shows it, and at most SETTLE_CAP_MS. e^-4 would leave 2 % of the step
# between tones, but sparse tones see less than the whole group delay of a resonance
# (at most half a cycle of their spacing): 8 leaves room for that.
SETTLE_DECAYS = 8.0
SETTLE_CAP_MS = 5000.0


@dataclass(frozen=True)
class ToneResponse:
    frequency_hz: float
    response: complex
    # The sine fit's residual (V rms): the board's noise where the tone has settled.
    residual: float = 0.0
    # The measurement that played it: its tones share an error of their phase.
    measurement: int = 0
    # The tone's own amplitude as played (V; None: the probe's, every tone alike).
    amplitude: float = None

    def stands_out(self, times, probe_amplitude):
        """Whether the tone's response stands this many times out of what its fit leaves
        (rms), the tone at its own amplitude, else at the probe's."""
        amplitude = probe_amplitude if self.amplitude is None else self.amplitude
        return abs(self.response) * amplitude >= times * self.residual

    def telling(self, probe_amplitude):
        """Whether the tone's gain tells anything: the tone played TELLING_DAC_STEPS of the
        DAC or more (a coarser staircase tells little; tones at once share the probe's
        amplitude, each playing a part of it), and its response stands TELLING_GAIN_RESIDUALS
        times out of what its fit leaves (a probe round at a few millivolts right after a
        big step, a bias, fits a resonance's ringing as much as the tones)."""
        amplitude = probe_amplitude if self.amplitude is None else self.amplitude
        return (amplitude >= TELLING_DAC_STEPS * DAC_STEP_VOLTS
                and self.stands_out(TELLING_GAIN_RESIDUALS, amplitude))


# The first tone's phase is read from its later cycles alone where they hold this many samples.
FIRST_TONE_SAMPLES = 8


def tone_responses(run, measurement, amplitude):
    """The probe run's response at each tone (ToneResponse: its true frequency, H) from a sine fit of the
    conversions in the tone's measured window, against the tone's phase at its first
    measured value (the sine starts there at phase 0), the DAC hold's half-value lag
    taken off."""
    volts = adc_volts(numpy.maximum(run.codes, 0))
    writes, times = run.write_times, run.sample_times
    found = []
    hold_s = measurement.hold_ms / 1000.0
    for number, tone in enumerate(measurement.tones):
        if tone.end > len(writes):
            continue
        start = writes[tone.start]
        end = writes[tone.end] if tone.end < len(writes) else writes[-1] + hold_s
        frequency = tone.cycles / (end - start)
        inside = (times >= start) & (times < end)
        if number == 0:
            # The first tone's settling is all the circuit has had since the step at the
            # run's start (a lead-in of 8 % of a short record where nothing is known of
            # it): its phase is read from its last cycles, where the step has decayed more.
            later = tone.end - round(max(1, tone.cycles // 2) * tone.measured / tone.cycles)
            settled = inside & (times >= writes[later])
            if numpy.count_nonzero(settled) >= FIRST_TONE_SAMPLES:
                inside = settled
        if numpy.count_nonzero(inside) < 4:
            continue
        u = times[inside] - start
        angle = 2 * math.pi * frequency * u
        basis = numpy.column_stack([numpy.ones(len(u)), numpy.cos(angle), numpy.sin(angle)])
        solution, *_ = numpy.linalg.lstsq(basis, volts[inside], rcond=None)
        residual = float(numpy.sqrt(numpy.mean((volts[inside] - basis @ solution) ** 2)))
        response = solution[1] - 1j * solution[2]
        excitation = -1j * amplitude * numpy.exp(-1j * math.pi * frequency * measurement.hold_ms / 1000.0)
        found.append(ToneResponse(frequency, response / excitation, residual, measurement.number))
    return found


# The group delay is read as the slope of the tones' phase over a window of them: the
# nearest tone at least DELAY_SPACING above a tone's frequency and every tone between,
# or as many as lie within each of DELAY_SPANS of it (relative). The phase of a probe tone
# is uncertain by a few degrees (its short settling, the timing's jitter), which over a
# narrow window reads as a long memory: lowpass2:35,3 with 100 tones under the Pi's timing
# asked for 898 ms against the 220 ms its 27.5 ms decay needs from differences between
# neighbours, rc:5 (5 ms) 297 ms from tones 15 % apart. The delay read is the longest of
# a window that stands DELAY_CONFIDENCE times its own uncertainty or more above 0: wide
# windows where the tones' phases scatter, narrow ones where a resonance's delay stands
# out. (The window whose delay stood highest above 2.5 times its uncertainty read
# rc:5's 5 ms as 10.5 ms in one of twelve draws of such phases.)
DELAY_SPACING = 0.15
DELAY_SPANS = (0.15, 0.3, 0.6, 1.2)
DELAY_CONFIDENCE = 4.0
# The phases' scatter is read from runs of this many neighbouring tones within
# NOISE_SPAN (relative) of the first, where the phase is a straight line but for the
# scatter; it differs from measurement to measurement (their holds and rates differ).
# Beyond it each tone's phase is taken as uncertain by PHASE_FLOOR_RAD, and the tones of
# one measurement by PHASE_SHARED_RAD more, together, and by a trend of up to about
# PHASE_TREND_RAD over their span: a probe's sine fit leaves the DAC hold's images that
# fold onto the tone in it, a few degrees that change smoothly over one measurement's
# tones and jump to the next (rc:5's probe in virtual time read 3.8 degrees less at
# 2.56 Hz, 2.4 at 2.62 in the next measurement, 0.3 at 20 Hz), which no scatter shows.
NOISE_TONES, NOISE_SPAN = 5, 0.3
PHASE_FLOOR_RAD = math.radians(1.0)
PHASE_SHARED_RAD = math.radians(2.0)
PHASE_TREND_RAD = math.radians(1.0)


def phase_line(omega, phase):
    """(slope, omega less its mean, residual sum of squares) of the least-squares line of
    phase over omega."""
    centred = omega - omega.mean()
    slope = float(centred @ (phase - phase.mean())) / float(centred @ centred)
    residual = phase - phase.mean() - slope * centred
    return slope, centred, float(residual @ residual)


def phase_scatter(omega, phase):
    """Each tone's phase uncertainty (rad rms): the median residual of the straight lines
    through NOISE_TONES neighbours within NOISE_SPAN that hold it (none where no such
    neighbours lie: sparse tones), and PHASE_FLOOR_RAD."""
    found = [[] for _ in omega]
    for i in range(len(omega) - NOISE_TONES + 1):
        if omega[i + NOISE_TONES - 1] > omega[i] * (1 + NOISE_SPAN):
            continue
        _, _, squares = phase_line(omega[i:i + NOISE_TONES], phase[i:i + NOISE_TONES])
        for held in found[i:i + NOISE_TONES]:
            held.append(math.sqrt(squares / (NOISE_TONES - 2)))
    scatter = numpy.array([float(numpy.median(held)) if held else 0.0 for held in found])
    return numpy.hypot(scatter, PHASE_FLOOR_RAD)


def decay_ms(responses):
    """The circuit's longest memory as the probe's tones show it, in ms (0 with fewer than
    two tones): the longest group delay |d phase / d omega| of a window of tones
    (DELAY_SPANS) that is at least DELAY_CONFIDENCE times its uncertainty (from the
    phases' scatter, and the errors that the tones of one measurement share). Sparse
    tones see at most half a cycle of their spacing."""
    ordered = sorted((r for r in responses if r.response != 0), key=lambda found: found.frequency_hz)
    if len(ordered) < 2:
        return 0.0
    frequency = numpy.array([r.frequency_hz for r in ordered])
    response = numpy.array([r.response for r in ordered])
    played_by = numpy.array([r.measurement for r in ordered])
    omega = 2 * math.pi * frequency
    # Each measurement's shared trend, as an uncertainty of the slope over its tones.
    trend = {number: PHASE_TREND_RAD / max(float(numpy.ptp(omega[played_by == number])), 1e-300)
             for number in numpy.unique(played_by)}
    # Unwrapped from neighbour to neighbour: each step within half a cycle.
    phase = numpy.concatenate([[0.0], numpy.cumsum(numpy.angle(response[1:] / response[:-1]))])
    scatter = phase_scatter(omega, phase)
    best, clearest, clearest_score = 0.0, 0.0, -math.inf
    for i, f1 in enumerate(frequency):
        nearest = int(numpy.searchsorted(frequency, f1 * (1 + DELAY_SPACING) * (1 - 1e-12)))
        if nearest >= len(frequency):
            break
        ends = {max(nearest, int(numpy.searchsorted(frequency, f1 * (1 + span) * (1 + 1e-12), "right")) - 1)
                for span in DELAY_SPANS}
        for end in ends:
            slope, centred, _ = phase_line(omega[i:end + 1], phase[i:end + 1])
            delay = abs(slope)
            own = float(numpy.sum((centred * scatter[i:end + 1]) ** 2))
            held = played_by[i:end + 1]
            shared = 0.0
            for number in numpy.unique(held):
                part = held == number
                along = omega[i:end + 1][part]
                shared += (PHASE_SHARED_RAD * float(centred[part].sum())) ** 2
                shared += (trend[number] * float(centred[part] @ (along - along.mean()))) ** 2
            uncertainty = math.sqrt(own + shared) / float(centred @ centred)
            if delay >= DELAY_CONFIDENCE * uncertainty:
                best = max(best, delay)
            if delay - uncertainty > clearest_score:
                clearest, clearest_score = delay, delay - uncertainty
    # Where no window stands clear of its uncertainty, the one that stands highest above it.
    return (best if best > 0 else clearest) * 1000.0


def interpolated_levels(probed, frequencies):
    """ToneLevels at these frequencies from the probe's (frequency, ToneLevel) pairs: the
    nearest probed tone's on a log axis."""
    known = numpy.log([f for f, _ in probed])
    levels = []
    for f in frequencies:
        nearest = int(numpy.argmin(numpy.abs(known - math.log(f))))
        levels.append(probed[nearest][1])
    return levels


class Probed:
    """What the probe runs showed: per tone (frequency, ToneLevel), the tones'
    responses, the response to the offset alone, and the probe's offset and amplitude."""

    def __init__(self, offset, amplitude):
        self.offset, self.amplitude = offset, amplitude
        self.levels, self.responses, self.dc_levels, self.spreads = [], [], [], []
        # Tones at once: how long each measurement's fit waited out the circuit's memory
        # in this round's run (number -> s), as the estimate waits it out.
        self.settling_s = {}
        # Per record of tones at once, (its lowest and highest tone, its run, its sampling
        # rate): what tones one after another would do follows from them (fits).
        self.records, self._fits = [], None
        # The measurements whose folders this round's runs measured whole (number -> folder).
        self.measured = {}
        # The response sits at 0 V and swings below it (a circuit that blocks DC, unbiased):
        # the tones' phases are those of a clipped response, no memory of the circuit's.
        self.blocked = False

    def add(self, run, measurement):
        levels = tone_levels(run, measurement)
        if measurement.kind == "tones":
            self.levels += [(t.frequency_hz, level) for t, level in zip(measurement.tones, levels)]
            self.responses += tone_responses(run, measurement, self.amplitude)
        else:
            self.levels.append((math.sqrt(measurement.band[0] * measurement.band[1]), levels[0]))
        dc = lead_in_level(run, measurement)
        if measurement.kind == "multisine":
            found, centre, settling = multisinefit.tone_responses(run, measurement)
            # Each record of tones at once starts measure anew: its tones share an error of their phase.
            self.responses += [ToneResponse(f, r, residual, measurement.number, amplitude)
                               for f, r, residual, amplitude in found]
            if settling is not None:
                self.settling_s[measurement.number] = settling
            dc = centre if centre is not None else dc
        if dc is not None:
            self.dc_levels.append(dc)
        if measurement.kind != "tones":
            if measurement.kind == "multisine":
                self.records.append((measurement.band, run, measurement.rate_hz))
            noise = fitted_noise(run)
            if noise is not None:
                self.spreads.append(noise)

    @property
    def fits(self):
        """Per record of tones at once, (its lowest and highest tone, its run's impulse fit,
        the DAC's output before the run, its sampling rate), for predicted_levels and
        clear_of_rails: each fit's memory the settling the tones show (SETTLE_DECAYS of
        their longest group delay, as the plan's), within the record's usual. Fewer knots
        than the usual memory's tell the circuit as well and leave less of a noisy board's
        noise in what they predict away from the tones."""
        if self._fits is None:
            self._fits = []
            settling_s = SETTLE_DECAYS * decay_ms(telling_responses(self.responses)) / 1000.0
            for band, run, rate in self.records:
                spacing = 1.0 / rate
                usual = IMPULSE_SHARE * (run.sample_times[-1] - run.sample_times[0]) if len(run.sample_times) else 0.0
                memory = min(usual, max(settling_s, LEAST_MEMORY_SAMPLES * spacing))
                fit = run_fit(run, memory if memory > 0 else None)
                if fit is not None:
                    self._fits.append((band, fit, run.initial_volts, rate))
        return self._fits

    def dc_level(self):
        return float(numpy.median(self.dc_levels)) if self.dc_levels else None

    @property
    def noise(self):
        """The board's noise as the round shows it (V rms): the median of the tones' sine
        fits' residuals (a tone or two still settling do not move it), else
        the white part of what the run's impulse fit leaves (fitted_noise), less the
        quantisation's part; 0 where neither is known."""
        found = [r.residual for r in self.responses] or self.spreads
        if not found:
            return 0.0
        # The quantisation's part is no noise that reaches beyond the response's swing.
        return math.sqrt(max(float(numpy.median(found)) ** 2 - ADC_STEP_VOLTS ** 2 / 12, 0.0))


# A tone of a probe's tones at once tells the circuit's phase where its response stands this
# many times above the fit's residual (ToneResponse.stands_out): a record levelled for a stronger one (a resonance in
# another record) may leave its tones below the residual, their phases tens of degrees off
# (lowpass2:20,5's 200 tones, one after another: 0.02 to 0.3 times it, 1192 ms of settling
# asked where eight decays are 637); lowpass2:35,3's resonance stands 1 to 4 times above its
# record's residual, within a few degrees, and tells its settling.
TELLING_RESIDUALS = 1.0


def telling_responses(responses):
    """The probe's responses that tell the circuit's phase: each tone played one after
    another, and each of tones at once whose response stands TELLING_RESIDUALS times above
    its fit's residual (all of them where fewer than two do)."""
    kept = [r for r in responses
            if r.amplitude is None or r.stands_out(TELLING_RESIDUALS, r.amplitude)]
    return kept if len(kept) >= 2 else responses


@dataclass
class Replan:
    """The plan again after the probe: the measurements, the settling they give each
    tone (ms; None where the first plan stands) and the settling the probe asked for."""
    measurements: list
    settling_ms: float = None
    needed_ms: float = None


def settled_plan(request, frequencies, measurements, probed):
    """The Replan of the stepped sine's frequencies where the probe shows that the tones need longer to settle than the
    plan gives them. Where one record cannot hold that much settling (a high tone is
    sampled fast, so its record is short), the tones settle as long as their records
    allow."""
    if request.kind != "tones" or probed.blocked:
        return Replan(measurements)
    responses = probed.responses if not request.stepped else telling_responses(probed.responses)
    needed = min(SETTLE_DECAYS * decay_ms(responses), SETTLE_CAP_MS)
    if not request.stepped:
        # Tones at once settle together, once a record: the record holds the settling
        # beside the lowest tone's cycles.
        if needed <= request.settle_ms + request.settle * 1000.0 / min(frequencies):
            return Replan(measurements, None, needed)
        planned, settling = settled_multisine(request, frequencies, needed)
        return Replan(planned, settling, needed)
    given = min(t.settle * m.hold_ms for m in measurements for t in m.tones)
    if needed <= max(request.settle_ms, given):
        return Replan(measurements, None, needed)
    planned, settling = sweepplan.plan_settled_tones(frequencies, request.settle, request.cycles,
                                                     needed, request.settle_ms)
    return Replan(planned, settling, needed)


def settled_multisine(request, frequencies, wanted_ms):
    """(measurements, settling ms) of tones at once that settle wanted_ms: that plan where
    it fits, else the one with the longest settling that does, down to the request's own
    (whose plan is known to fit), to within a millisecond: a high tone is sampled fast, so
    its record cannot hold long settling."""
    def plan(settle_ms):
        return sweepplan.plan_multisine(frequencies, request.settle, request.cycles, settle_ms)[0]
    try:
        return plan(wanted_ms), wanted_ms
    except ToolError:
        pass
    fits, fails = request.settle_ms, wanted_ms
    measurements = plan(fits)
    while fails - fits > 1.0:
        middle = 0.5 * (fits + fails)
        try:
            measurements, fits = plan(middle), middle
        except ToolError:
            fails = middle
    return measurements, fits


# The probe's rounds. The first plays FIRST_AMPLITUDE around FIRST_OFFSET (at the
# circuit's reference where it is biased): a DC gain up to MAX_GAIN, with a peak ten
# times that, stays within the ADC's range there. Each next round plays the level at
# which the strongest response would use RAISE_TARGET of its room (from what the
# round before showed; BLIND_RAISE times more where it showed nothing), until the
# largest swing uses RAISE_ENOUGH of the ADC's half range (well above the noise) or
# the DAC can play no more.
FIRST_OFFSET = 0.08
FIRST_AMPLITUDE = 0.005
RAISE_TARGET = 0.8
RAISE_ENOUGH = 0.2
BLIND_RAISE = 16.0
# Where the first round reaches a rail, one more round this many times lower tells the gain.
LOWER_ONCE = 4.0
PROBE_ROUNDS = 6
# A response seen: a swing or a DC level (from the reference) of at least this many ADC steps.
SEEN_STEPS = 8
# One DAC step may move the response by at most 1 / this of the ADC's range: a larger
# gain plays every tone on a coarse staircase of the response (a DC gain of 50 makes
# each 1 mV step 50 mV, 62 ADC steps).
LEAST_DAC_STEPS = 100
MAX_GAIN = ADC_REFERENCE_VOLTS / (LEAST_DAC_STEPS * DAC_STEP_VOLTS)
# A probe tone of fewer DAC steps than this does not tell the circuit's gain.
TELLING_DAC_STEPS = 4
# ... and where its response stands at least this many times the fit's residual (rms) out.
TELLING_GAIN_RESIDUALS = 3.0
# The board's noise reaches this many of its standard deviations over a record: so much
# of an excursion is noise, and so much room the response leaves it.
NOISE_PEAKS = 4.0


# One after another, the probe plays the tones at once (a record or two of about the
# lowest tone's settling and cycles each, not a pass of the stepped plan): each tone's
# gain, the circuit's settling and what the switch from tone to tone does follow from
# their fit (predicted_levels). A round whose level is blind (from no response seen)
# tells the level only: its tones play BLIND_CYCLES cycles after their settling.
BLIND_CYCLES = 1


def stepped_probe_plans(request, frequencies):
    """(blind, levelled): the measurements of tones at once that probe a stepped sine's
    tones, the blind rounds' shorter; None where no records of tones at once hold them
    (the probe then plays the stepped plan itself)."""
    settle = max(request.settle, int(math.ceil(multisinefit.SETTLING_CYCLES)))
    try:
        levelled = sweepplan.plan_multisine(frequencies, settle, request.cycles, request.settle_ms)[0]
        blind = sweepplan.plan_multisine(frequencies, settle, min(BLIND_CYCLES, request.cycles),
                                         request.settle_ms)[0]
    except ToolError:
        return None
    return blind, levelled


class NoLevel(ToolError):
    """No level measures the circuit: the probe says why."""


@dataclass
class Round:
    """One probe round as the levelling reads it: its Probed, the reference (V), the
    response's centre, its largest swing about the centre (V, tones' excursions less
    the noise's peaks), the largest gain seen (DC and tones), whether a swing touched
    a rail, and the board's noise (V rms)."""
    probed: object
    reference: float
    centre: float
    swing: float
    gain: float
    clipped: bool
    noise: float = 0.0

    @property
    def seen(self):
        step = ADC_STEP_VOLTS * SEEN_STEPS
        return self.swing >= step or abs(self.centre - self.reference) >= max(step, NOISE_PEAKS * self.noise)


def read_round(probed, bias):
    """What one probe round showed (Round), bias the circuit's reference (None: 0 V)."""
    reference = 0.0 if bias is None else bias
    tone_levels = [level for _, level in probed.levels]
    centre = probed.dc_level()
    if centre is None:
        centre = float(numpy.median([lv.centre for lv in tone_levels]))
    noise = probed.noise
    swings = [max(signal_part(lv, noise)) for lv in tone_levels]
    swing = max(swings)
    # A tone of a few DAC steps is a coarse staircase, and one its fit's residual buries
    # tells nothing either: their gains tell little.
    tone_gain = max([abs(r.response) for r in probed.responses if r.telling(probed.amplitude)], default=0.0)
    at_reference = bias is not None and abs(probed.offset - reference) < REFERENCE_CLEARANCE
    dc_gain = 0.0 if at_reference else abs((centre - reference) / (probed.offset - reference))
    margin = LEVEL_MARGIN_CODES * ADC_STEP_VOLTS
    # A swing reaching a rail; a circuit at rest near 0 V whose swing is its noise is no clipping.
    clipped = any(lv.clipped and seen >= SEEN_STEPS * ADC_STEP_VOLTS for lv, seen in zip(tone_levels, swings))
    clipped = clipped or centre >= ADC_TOP_VOLTS - margin
    return Round(probed, reference, centre, swing, max(dc_gain, tone_gain), clipped, noise)


def blocks_dc(found):
    """Whether the response sits at 0 V with a swing reaching below it (a circuit that blocks
    DC with its reference at 0 V): the ADC cannot read that half of it at any level."""
    return found.reference == 0.0 and found.seen and found.centre < found.swing


def too_much_gain(gain, offset, amplitude):
    return NoLevel(f"no level measures this circuit: it gains about {gain:.3g} ({20 * math.log10(gain):.0f} dB), "
                   f"so one step of the DAC ({1000 * DAC_STEP_VOLTS:g} mV) moves its response by "
                   f"{1000 * gain * DAC_STEP_VOLTS:.0f} mV, more than 1/{LEAST_DAC_STEPS} of the ADC's range "
                   f"(the most it can gain is {MAX_GAIN:.0f}); the probe at {offset:g} V +- {amplitude:g} V "
                   "showed it: attenuate its input or its output")


def next_level(found, offset, amplitude, bias, fixed_offset):
    """The next round's (offset, amplitude) from what this one showed."""
    dac_room = lambda o: min(o, DAC_LIMIT_VOLTS - o) - DAC_MARGIN
    if not found.seen:
        if fixed_offset is None and bias is None:
            offset = min(offset * BLIND_RAISE, MID_SUPPLY_VOLTS)
        return offset, min(amplitude * BLIND_RAISE, dac_room(offset))
    levels = [level for _, level in found.probed.levels]
    chosen, amplitudes, _ = choose_levels(levels, offset, amplitude, found.probed.dc_level(), bias=bias,
                                          offset=fixed_offset, noise=found.noise)
    return chosen, min(RAISE_TARGET * min(amplitudes), dac_room(chosen))


def probe_level(play, bias, fixed_offset, tell, fixed_level=None):
    """The probe's rounds: play(offset, amplitude, settled) plays every measurement once at
    that level and returns its Probed; settled says that the level comes from what a round
    before saw of the response (not a blind raise), so that the round is likely the last:
    its player may make it the measurement itself. Returns the Probed to level from: the last round
    that touched no rail. NoLevel where no level measures the circuit: its gain is
    too high for the DAC's step, or it does not answer at all. With a level the user
    fixed (fixed_level, V), one round at that level, for the settling alone."""
    if fixed_level is not None:
        offset = MID_SUPPLY_VOLTS if fixed_offset is None else fixed_offset
        amplitude = max(min(fixed_level, min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN), DAC_STEP_VOLTS)
        tell(f"  probe at the level given, {offset:.3f} V +- {amplitude:.3f} V: the settling")
        return play(offset, amplitude)
    if fixed_offset is not None:
        offset = fixed_offset
    elif bias is not None:
        offset = min(max(bias, 0.2), DAC_LIMIT_VOLTS - 0.2)
    else:
        offset = FIRST_OFFSET
    amplitude = min(FIRST_AMPLITUDE, max(min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN, DAC_STEP_VOLTS))
    kept, lowered, settled = None, False, False
    for number in range(1, PROBE_ROUNDS + 1):
        found = read_round(play(offset, amplitude, settled), bias)
        settled = False
        tell(f"  probe {number} at {offset:.3f} V +- {amplitude:.3f} V: the response centres at "
             f"{found.centre:.3f} V and swings up to {found.swing:.3f} V about it"
             + (", touching a rail" if found.clipped else ""))
        if (found.clipped and fixed_offset is None and bias is None and offset < MID_SUPPLY_VOLTS
                and found.centre < found.swing + NOISE_PEAKS * found.noise):
            # The response, its noise with it, reaches 0 V from a low offset: the offset goes up.
            offset = min(offset * BLIND_RAISE, MID_SUPPLY_VOLTS)
            continue
        if found.clipped and kept is None and not blocks_dc(found) and not lowered:
            # Even the first level reaches a rail: once more, LOWER_ONCE times lower, to tell the gain.
            lowered = True
            if fixed_offset is None and bias is None:
                offset /= LOWER_ONCE
            amplitude = max(amplitude / LOWER_ONCE, DAC_STEP_VOLTS)
            continue
        if found.clipped and kept is None and not blocks_dc(found) and fixed_offset is not None:
            raise NoLevel(f"no level measures this circuit at --offset {offset:g} V: even +- {amplitude:g} V around "
                          f"it the response reaches a rail of the ADC (it centres at {found.centre:.3g} V); give "
                          "another --offset, or none for the probe to choose")
        if found.clipped and kept is None and not blocks_dc(found):
            raise NoLevel(f"no level measures this circuit: even at {offset:g} V +- {amplitude:g} V its response "
                          f"reaches a rail of the ADC: it gains more than {MAX_GAIN:.0f}, so one step of the DAC "
                          f"({1000 * DAC_STEP_VOLTS:g} mV) would move it by more than 1/{LEAST_DAC_STEPS} of the "
                          "ADC's range; attenuate its input or its output")
        if found.gain > MAX_GAIN and found.seen and not found.clipped:
            raise too_much_gain(found.gain, offset, amplitude)
        if blocks_dc(found):
            kept = found
            kept.probed.blocked = True
            break
        if found.clipped:
            break
        kept = found
        enough = found.swing >= RAISE_ENOUGH * ADC_TOP_VOLTS / 2
        following = next_level(found, offset, amplitude, bias, fixed_offset)
        if enough or (abs(following[0] - offset) < DAC_STEP_VOLTS and following[1] <= amplitude * 1.05):
            break
        offset, amplitude = following
        settled = True
    if kept is None:
        kept = found
    if not kept.seen:
        raise NoLevel(f"no level measures this circuit: at {kept.probed.offset:g} V +- {kept.probed.amplitude:g} V "
                      f"its response moves less than {SEEN_STEPS} ADC steps from {kept.reference:g} V: it is "
                      "dead or not connected")
    return kept.probed


def fixed_level(request, measurement):
    """A level given with --level VOLTS (and --offset), within the DAC's range (a
    multisine's sum reaching it)."""
    offset = request.offset if request.offset is not None else MID_SUPPLY_VOLTS
    room = min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN
    measurement.level_alike(offset, min(request.level, room))


# A multisine's tone the probe saw this much weaker than the strongest (relative) gets
# no more amplitude than one this weak would: a null does not take the whole excitation.
WEAKEST_BOOST = 0.1
# The response's peak as the probe's tones predict it, times this: the switch-on
# transient at the start of each start of measure may overshoot the steady sum.
TRANSIENT_ALLOWANCE = 1.15


def probed_response(probed, frequency):
    """The probe's response at the probed tone nearest this frequency (log axis); 1 where none."""
    if not probed.responses:
        return 1.0 + 0j
    return min(probed.responses, key=lambda r: abs(math.log(r.frequency_hz / frequency))).response


def multisine_levels(request, m, probed, bias):
    """A multisine's offset and per-tone amplitudes from the probe; the notes to tell.

    Each tone's amplitude goes inversely as the circuit's gain there (no more than a
    tone WEAKEST_BOOST as strong as the strongest would get), so that the response
    holds every tone alike; then the whole is scaled as far as the DAC's range and the
    response's predicted peak within the ADC's range allow (choose_levels, which picks
    the offset as for one tone whose swing is that peak)."""
    responses = numpy.array([probed_response(probed, t.frequency_hz) for t in m.tones])
    gains = numpy.abs(responses)
    floor = WEAKEST_BOOST * (gains.max() if gains.max() > 0 else 1.0)
    cycles, count = [t.cycles for t in m.tones], m.span_values()
    shape = numpy.asarray(scaled_to_peak(cycles, count, 1.0 / numpy.maximum(gains, floor), 1.0))
    # The response's swing per volt of the input's peak: the tones through the probed gains.
    angle = 2 * math.pi * numpy.outer(numpy.arange(count), cycles) / count
    response_wave = numpy.cos(angle + schroeder_phases(numpy.square(shape)) + numpy.angle(responses)) @ (shape * gains)
    swing = float(numpy.abs(response_wave).max()) * TRANSIENT_ALLOWANCE
    noise = probed.noise
    centre = probed.dc_level()
    if centre is None:
        centre = float(numpy.median([lv.centre for _, lv in probed.levels]))
    seen = ToneLevel(centre, swing, swing + NOISE_PEAKS * noise, False)
    offset, amplitudes, notes = choose_levels([seen], probed.offset, 1.0, probed.dc_level(), bias=bias,
                                              simulated=request.board is not None, offset=request.offset,
                                              noise=noise)
    room = min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN
    m.offset = offset
    m.amplitudes = scaled_to_peak(cycles, count, shape, min(amplitudes[0], room))
    return notes


def set_levels(request, measurements, probed):
    """Each measurement's offset and per-tone amplitudes; the notes to tell."""
    notes = []
    bias = request.board.bias if request.board is not None else None
    for m in measurements:
        if request.level != "auto":
            fixed_level(request, m)
            continue
        if m.kind == "multisine":
            notes += multisine_levels(request, m, probed, bias)
            continue
        wanted = [t.frequency_hz for t in m.tones] if m.kind == "tones" else [math.sqrt(m.band[0] * m.band[1])]
        # A stepped sine probed with tones at once: its tones as the probe's fits predict them.
        levels, amplitude = predicted_levels(probed, m) if m.kind == "tones" and probed.fits else (None, None)
        if levels is None:
            levels, amplitude = interpolated_levels(probed.levels, wanted), probed.amplitude
        offset, amplitudes, found = choose_levels(levels, probed.offset, amplitude, probed.dc_level(),
                                                  bias=bias, simulated=request.board is not None,
                                                  offset=request.offset, noise=probed.noise)
        notes += found
        m.offset = offset
        room = min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN
        m.amplitudes = [min(a, room) for a in amplitudes]
        if m.kind == "tones":
            clear_of_rails(probed, m)
    return notes
