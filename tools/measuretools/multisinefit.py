"""What a probe run of a multisine shows: each tone's response, the tones fitted
together at the conversions' true instants, as the estimate fits a run.

The generator's real pace moves every tone off its nominal frequency (its holds
last longer or shorter than nominal), so the tones are fitted where it played
them: at its own hold, from the slope of its write instants. A probe run is the
first of its start of measure: the circuit answers the step from the DAC's
earlier level to the offset as well, which a resonance rings with for many of its
tones' cycles, at many times their response. The run's fitted impulse response
takes that ringing off the readings, and the tones are fitted once the circuit's
memory has passed, as in the estimate (multisineestimate.fit_run).
"""

import math

import numpy

from .board import adc_volts
from .checks import check_run
from .multisineestimate import SETTLING_CYCLES, fit_run, held_s, image_model, settling_s
from .multisinewave import tone_phasors
from .signallines import Lines
from .timeline import trace_timelines


def tone_responses(run, measurement):
    """([(frequency Hz as played, response H, the fit's residual V rms, the tone's amplitude
    V)] per tone, the response's centre V, the settling the estimate's fit waited out, s, None where it
    did not fit) of the multisine measurement's probe run. The centre is the
    offset of the tones and an offset fitted together after the lowest tone's first
    cycle (a lead-in's mean would still hold a resonance's ringing from the step to the
    offset); each tone's response comes from the estimate's fit of the run (fitted_tones),
    where the run's impulse fit holds (else from that fit of the centre, against the
    tones as planned, the DAC hold's half-value lag taken off). Empty where the run
    holds too few good conversions for the fit (centre None)."""
    writes, times = run.write_times, run.sample_times
    if len(writes) < 2 or len(times) < 8:
        return [], None, None
    hold_s = held_s(writes, measurement.hold_ms / 1000.0)
    cycles = numpy.array([t.cycles for t in measurement.tones], dtype=float)
    frequencies = cycles / (measurement.span_values() * hold_s)
    settled = writes[min(measurement.lead_in, len(writes) - 1)] + SETTLING_CYCLES / frequencies.min()
    use = (times >= settled) & (run.codes >= 0)
    if numpy.count_nonzero(use) < 2 * len(frequencies) + 2:
        return [], None, None
    u = times[use] - writes[min(measurement.lead_in, len(writes) - 1)]
    angle = 2 * math.pi * numpy.outer(u, frequencies)
    basis = numpy.column_stack([numpy.ones(len(u)), numpy.cos(angle), numpy.sin(angle)])
    volts = adc_volts(numpy.maximum(run.codes, 0))[use]
    solution, *_ = numpy.linalg.lstsq(basis, volts, rcond=None)
    centre = float(solution[0])
    fitted, settling = fitted_tones(run, measurement)
    if fitted is not None:
        return fitted, centre, settling
    residual = float(numpy.sqrt(numpy.mean((volts - basis @ solution) ** 2)))
    count = len(frequencies)
    y = solution[1:1 + count] - 1j * solution[1 + count:]
    x = tone_phasors(cycles, measurement.span_values(), measurement.amplitudes) \
        * numpy.exp(-1j * math.pi * frequencies * hold_s)
    return [(float(f), complex(r), residual, float(abs(a))) for f, r, a in zip(frequencies, y / x, x)], centre, None


def fitted_tones(run, measurement):
    """([(frequency Hz as played, H, residual V rms, amplitude V)] per tone, the settling waited out,
    s) from the estimate's fit of this run alone (its checks, its impulse fit, fit_run):
    the step's ringing taken off and left to pass, the tones' excitation as the DAC
    played it, the residual the board's noise. (None, None) where the run's checks fit
    no impulse response or too few conversions are left after the settling."""
    (timeline,) = trace_timelines([run])
    record = adc_volts(numpy.maximum(run.codes, 0))
    check = check_run(1, timeline, record, run.codes)
    if check.fit is None:
        return None, None
    model = image_model([check], [timeline], [record], [run.codes])
    cycles = numpy.array([t.cycles for t in measurement.tones], dtype=float)
    span = measurement.span_values()
    lines = Lines(cycles / span, tone_phasors(cycles, span, measurement.amplitudes), measurement.lead_in,
                  measurement.values())
    found = fit_run(run, timeline, check.use, lines, measurement.hold_ms, model, True, 0)
    if found is None or not numpy.all(numpy.abs(found.x) > 0):
        return None, None
    settling = settling_s(timeline, float(found.frequency.min()), model)
    return [(float(f), complex(r), found.residual, float(abs(x))) for f, r, x in
            zip(found.frequency, found.y / found.x, found.x)], settling
