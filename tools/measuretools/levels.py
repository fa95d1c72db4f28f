"""The excitation's level: what the probe runs show of the circuit, and the offset
and amplitude per tone that keep its response within the ADC's range.

The probe plays every measurement once at a small level (PROBE_AMPLITUDE around
the offset); tone_levels, lead_in_level and tone_responses read its trace: each
tone's centre, swing and excursion, the response to the offset alone, and the
response at each tone. Probed gathers them; choose_levels and set_levels give
each measurement its offset and amplitudes, and settled_plan plans again where
the probe shows the circuit needs longer to settle than the plan gives it.
"""

import math
from dataclasses import dataclass

import numpy

from .board import ADC_REFERENCE_VOLTS, ADC_STEPS, DAC_LIMIT_VOLTS, DAC_STEP_VOLTS, adc_volts
from .cli import ToolError
from . import sweepplan


# The response keeps this share of the ADC's half range on either side of its centre:
# most of it is used, and a transient that overshoots the steady swing a little stays
# within the rails.
HEADROOM = 0.8
# The probe's level: small enough for a gain of 6 around the middle of the range.
PROBE_AMPLITUDE = 0.25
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


def tone_responses(run, measurement, amplitude):
    """The probe run's response at each tone (ToneResponse: its true frequency, H) from a sine fit of the
    conversions in the tone's measured window, against the tone's phase at its first
    measured value (the sine starts there at phase 0), the DAC hold's half-value lag
    taken off."""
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
        found.append(ToneResponse(frequency, response / excitation))
    return found


def decay_ms(responses):
    """The circuit's longest memory as the probe's tones show it: the largest group delay
    between neighbouring tones, |phase step| / (2 pi frequency step), in ms (0 with fewer
    than two tones). Sparse tones see at most half a cycle of their spacing."""
    ordered = sorted(responses, key=lambda found: found.frequency_hz)
    longest = 0.0
    for (f1, h1), (f2, h2) in zip(((r.frequency_hz, r.response) for r in ordered),
                                  ((r.frequency_hz, r.response) for r in ordered[1:])):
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


class Probed:
    """What the probe runs showed: per tone (frequency, ToneLevel), the tones'
    responses, the response to the offset alone, and the probe's offset and amplitude."""

    def __init__(self, offset, amplitude):
        self.offset, self.amplitude = offset, amplitude
        self.levels, self.responses, self.dc_levels = [], [], []

    def add(self, run, measurement):
        levels = tone_levels(run, measurement)
        if measurement.kind == "tones":
            self.levels += [(t.frequency_hz, level) for t, level in zip(measurement.tones, levels)]
            self.responses += tone_responses(run, measurement, self.amplitude)
        else:
            self.levels.append((math.sqrt(measurement.band[0] * measurement.band[1]), levels[0]))
        dc = lead_in_level(run, measurement)
        if dc is not None:
            self.dc_levels.append(dc)

    def dc_level(self):
        return float(numpy.median(self.dc_levels)) if self.dc_levels else None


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
    if request.kind != "tones":
        return Replan(measurements)
    needed = min(SETTLE_DECAYS * decay_ms(probed.responses), SETTLE_CAP_MS)
    given = min(t.settle * m.hold_ms for m in measurements for t in m.tones)
    if needed <= max(request.settle_ms, given):
        return Replan(measurements, None, needed)
    planned, settling = sweepplan.plan_settled_tones(frequencies, request.settle, request.cycles,
                                                     needed, request.settle_ms)
    return Replan(planned, settling, needed)


def fixed_level(request, measurement):
    """A level given with --level VOLTS (and --offset), within the DAC's range."""
    measurement.offset = request.offset if request.offset is not None else MID_SUPPLY_VOLTS
    room = min(measurement.offset, DAC_LIMIT_VOLTS - measurement.offset) - DAC_MARGIN
    measurement.amplitudes = [min(request.level, room)] * len(measurement.amplitudes)


def set_levels(request, measurements, probed):
    """Each measurement's offset and per-tone amplitudes; the notes to tell."""
    notes = []
    for m in measurements:
        if request.level != "auto":
            fixed_level(request, m)
            continue
        wanted = [t.frequency_hz for t in m.tones] if m.kind == "tones" else [math.sqrt(m.band[0] * m.band[1])]
        levels = interpolated_levels(probed.levels, wanted)
        bias = request.board.bias if request.board is not None else None
        offset, amplitudes, found = choose_levels(levels, probed.offset, probed.amplitude, probed.dc_level(),
                                                  bias=bias, simulated=request.board is not None)
        notes += found
        if request.offset is not None:
            offset = request.offset
        m.offset = offset
        room = min(offset, DAC_LIMIT_VOLTS - offset) - DAC_MARGIN
        m.amplitudes = [min(a, room) for a in amplitudes]
    return notes
