"""What a probe run of a multisine shows: each tone's response, the tones fitted
together at the conversions' true instants.

The generator's real pace moves every tone off its nominal frequency (its holds
last longer or shorter than nominal), so the tones are fitted where it played
them: at its own hold, from the slope of its write instants.
"""

import math

import numpy

from .board import adc_volts
from .multisineestimate import SETTLING_CYCLES, held_s
from .multisinewave import tone_phasors



def tone_responses(run, measurement):
    """([(frequency Hz as played, response H, the fit's residual V rms, the tone's amplitude
    V)] per tone, the
    response's centre V) of the multisine measurement's probe run: the tones and an
    offset (the centre: a lead-in's mean would still hold a resonance's ringing from the
    step to the offset) fitted together after the lowest tone's first cycle, as the
    estimate fits them, against the tones as played from the lead-in's end (their
    phasors, the DAC hold's half-value lag taken off). Empty where the run holds
    too few good conversions for the fit (centre None)."""
    writes, times = run.write_times, run.sample_times
    if len(writes) < 2 or len(times) < 8:
        return [], None
    hold_s = held_s(writes, measurement.hold_ms / 1000.0)
    cycles = numpy.array([t.cycles for t in measurement.tones], dtype=float)
    frequencies = cycles / (measurement.span_values() * hold_s)
    settled = writes[min(measurement.lead_in, len(writes) - 1)] + SETTLING_CYCLES / frequencies.min()
    use = (times >= settled) & (run.codes >= 0)
    if numpy.count_nonzero(use) < 2 * len(frequencies) + 2:
        return [], None
    u = times[use] - writes[min(measurement.lead_in, len(writes) - 1)]
    angle = 2 * math.pi * numpy.outer(u, frequencies)
    basis = numpy.column_stack([numpy.ones(len(u)), numpy.cos(angle), numpy.sin(angle)])
    volts = adc_volts(numpy.maximum(run.codes, 0))[use]
    solution, *_ = numpy.linalg.lstsq(basis, volts, rcond=None)
    residual = float(numpy.sqrt(numpy.mean((volts - basis @ solution) ** 2)))
    count = len(frequencies)
    y = solution[1:1 + count] - 1j * solution[1 + count:]
    x = tone_phasors(cycles, measurement.span_values(), measurement.amplitudes) \
        * numpy.exp(-1j * math.pi * frequencies * hold_s)
    return [(float(f), complex(r), residual, float(abs(a))) for f, r, a in zip(frequencies, y / x, x)], \
        float(solution[0])
