"""Runs until the bounds are reached: how many runs tones played at once need for the
accuracy a user asks for, and which points reached it.

The probe's round before the measured one shows the board's noise and the circuit's
gain at each tone; at the measured level each tone's response is then known, and
with it the bound one run gives: a sine fitted over n conversions of noise sigma is
known to sigma sqrt(2 / n) of its amplitude, and R runs make that sqrt(R) smaller.
The runs are the fewest whose predicted 95 % bounds lie within the accuracy at every
tone, at most the most allowed. Where the estimate's bounds fall short, the runs they
say the noise needs are played once more (more_runs); the table then says whether
they did.
"""

import copy
import math

import numpy

from .board import ADC_STEP_VOLTS
from .levels import NoLevel, multisine_levels, probed_response
from .multisinefit import SETTLING_CYCLES
from .multisinewave import tone_phasors
from .uncertainty import POINT_95

DB_PER_RELATIVE = 20 / math.log(10)
# The prediction rests on a probe round at a small level, whose gains are rough: the
# runs are chosen for bounds this many times as wide as predicted. Where they fall short,
# the measurement is played once more (more_runs), so the prediction need not err wide.
PREDICTION_MARGIN = 1.0


def predicted_bounds(probed, measurement):
    """Per tone the (gain dB, phase deg) 95 % bound one run of the measurement at its
    levels should give, from what the probe round saw (Probed)."""
    noise = max(probed.noise, ADC_STEP_VOLTS / math.sqrt(12))
    lowest = min(t.frequency_hz for t in measurement.tones)
    record_s = measurement.record_ms / 1000.0
    # Each run's fit waits out the circuit's memory, as the probe's run of it did (a
    # resonance: half the record or more); else the lowest tone's first cycle.
    settling = probed.settling_s.get(measurement.number, SETTLING_CYCLES / lowest)
    used = max(measurement.samples * (1 - settling / record_s), 1.0)
    amplitudes = numpy.abs(tone_phasors([t.cycles for t in measurement.tones], measurement.span_values(),
                                        measurement.amplitudes))
    gains = numpy.array([abs(probed_response(probed, t.frequency_hz)) for t in measurement.tones])
    relative = noise * math.sqrt(2 / used) / numpy.maximum(gains * amplitudes, numpy.finfo(float).tiny)
    return POINT_95 * DB_PER_RELATIVE * relative, POINT_95 * numpy.degrees(relative)


# Tones at once are measured anew at their own levels where that makes the worst tone's
# predicted bound this many times narrower than the probe's level, all alike, does.
RELEVEL_GAIN = 2.0


def levelled_gain(request, measurement, probed):
    """How many times narrower the worst tone's bound would be with each tone at its own
    level (levels.multisine_levels) than at the measurement's levels now (the probe's, all
    alike), as the probe round (Probed) predicts them."""
    now = predicted_bounds(probed, measurement)[0].max()
    levelled = copy.copy(measurement)
    bias = request.board.bias if request.board is not None else None
    try:
        multisine_levels(request, levelled, probed, bias)
    except NoLevel:
        return 1.0  # no level of its own does better; the probe says why

    return float(now / max(predicted_bounds(probed, levelled)[0].max(), numpy.finfo(float).tiny))


def runs_for(accuracy, probed, measurement, most):
    """The fewest runs (1 .. most) whose bounds should lie within accuracy (dB, deg) at
    every tone of the measurement."""
    gain_db, phase_deg = predicted_bounds(probed, measurement)
    wanted_db, wanted_deg = accuracy
    # Beyond the most runs the count does not matter (a circuit that does not answer).
    ratio = min(max(float(numpy.max(gain_db / wanted_db)), float(numpy.max(phase_deg / wanted_deg))) *
                PREDICTION_MARGIN, math.sqrt(most))
    runs = int(min(max(1, math.ceil(ratio ** 2)), most))
    return min(_with_scatter(runs), most)


def _with_scatter(runs):
    # Two runs' scatter has one degree of freedom (Student's t of 25 for a point's bound):
    # where it counts, it widens the bound more than the second run narrows it. Three then.
    return 3 if runs == 2 else runs


def _relative(gain_db, phase_deg):
    """A point's radial and tangential bounds over |H| from its gain (dB) and phase (deg) bounds."""
    return 1 - 10 ** (-numpy.asarray(gain_db) / 20), numpy.sin(numpy.radians(numpy.minimum(phase_deg, 90.0)))


def more_runs(table, accuracy, runs, most, steady=None):
    """How many runs more should bring the points of a measurement's table within accuracy
    (dB, deg), where `runs` runs gave its bounds: the part of each bound that the noise makes
    narrows as the square root of the runs; steady, per point the (gain dB, phase deg) part
    that more runs would not narrow (the model's, what every run shares), leaves a point no
    runs can bring within it out of the count. Returns (the runs more: 0 where every point
    with a finite bound is within it, or none that is not could be, or the most runs are
    played already; the points that no runs would bring within it)."""
    gain, phase = table.column("gain_db_u95"), table.column("phase_deg_u95")
    finite = numpy.isfinite(gain) & (phase < 180)
    if not finite.any():
        return 0, 0
    wanted = _relative(*accuracy)
    bound = _relative(gain[finite], phase[finite])
    floor = (numpy.zeros(len(gain)), numpy.zeros(len(gain))) if steady is None else _relative(*steady)
    factor, beyond = 1.0, numpy.zeros(int(finite.sum()), dtype=bool)
    for part, want, least in zip(bound, wanted, floor):
        least = numpy.minimum(numpy.nan_to_num(least[finite], nan=numpy.inf), part)
        beyond |= (part > want) & (least >= want)
        short = (part > want) & (least < want)
        if short.any():
            noise = numpy.sqrt(part[short] ** 2 - least[short] ** 2)
            factor = max(factor, float(numpy.max(noise ** 2 / (want ** 2 - least[short] ** 2))))
    if factor <= 1 or runs >= most:
        return 0, int(beyond.sum())
    total = min(int(math.ceil(runs * min(factor, most))), most)
    return max(min(_with_scatter(total), most) - runs, 0), int(beyond.sum())


def accuracy_lines(table, accuracy):
    """What the console says of the accuracy asked for: reached at every point, or at
    which points not (with their bounds)."""
    wanted_db, wanted_deg = accuracy
    gain, phase = table.column("gain_db_u95"), table.column("phase_deg_u95")
    frequency = table.column("frequency_hz")
    missed = numpy.flatnonzero(~((gain <= wanted_db) & (phase <= wanted_deg)))
    head = f"accuracy +-{wanted_db:g} dB and +-{wanted_deg:g} deg (95 %)"
    if not len(missed):
        return [f"{head}: reached at every point"]
    listed = ", ".join(f"{frequency[i]:.4g} Hz (+-{gain[i]:.3g} dB, +-{phase[i]:.3g} deg)" for i in missed)
    return [f"{head}: not reached at {len(missed)} of {len(table)} points: {listed}"]
