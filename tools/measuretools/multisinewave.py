"""The multisine's waveform: tones of whole cycles in a file, phased for a low peak.

Each tone k plays cycles[k] whole cycles over the span of count values it plays in,
so the span is one period of the sum. Schroeder's phases for the tones' power shares keep the
sum's peak near sqrt(2) times its rms however many tones there are, where equal
phases would reach the sum of the amplitudes.
"""

import math

import numpy

# Amplitudes are written as volts with six decimals.
AMPLITUDE_DECIMALS = 6


def schroeder_phases(shares):
    """Phases (rad) that keep a sum of tones of these power shares flat (Schroeder)."""
    shares = numpy.asarray(shares, dtype=float)
    shares = shares / shares.sum()
    phases = numpy.zeros(len(shares))
    for k in range(1, len(shares)):
        phases[k] = -2 * math.pi * numpy.sum((k - numpy.arange(k)) * shares[:k])
    return phases


def _unrotated(cycles, count, amplitudes):
    m = numpy.arange(count, dtype=float)
    phases = schroeder_phases(numpy.square(amplitudes))
    angle = 2 * math.pi * numpy.outer(m, numpy.asarray(cycles, dtype=float)) / count + phases
    return numpy.cos(angle) @ numpy.asarray(amplitudes, dtype=float)


def start_value(cycles, count, amplitudes):
    """Where the period starts: the value whose sum, and its predecessor's, lie nearest
    the offset. The period then begins and ends there, so the step into the tones from
    the offset held before them, and out of them into the next run's, is small: the
    circuit is hardly struck when they start."""
    wave = _unrotated(cycles, count, amplitudes)
    return int(numpy.argmin(numpy.abs(wave) + numpy.abs(numpy.roll(wave, 1))))


def tone_wave(cycles, count, amplitudes):
    """The sum (V, about 0) at each of its count values: the tones at these amplitudes (V),
    one period from its start_value."""
    return numpy.roll(_unrotated(cycles, count, amplitudes), -start_value(cycles, count, amplitudes))


def tone_phasors(cycles, count, amplitudes):
    """Each tone's phasor at the first value of tone_wave (V): value m holds the real
    part of the sum of phasor e^(j 2 pi cycles m / count)."""
    cycles = numpy.asarray(cycles, dtype=float)
    start = start_value(cycles, count, amplitudes)
    return numpy.asarray(amplitudes, dtype=float) * numpy.exp(
        1j * (schroeder_phases(numpy.square(amplitudes)) + 2 * math.pi * cycles * start / count))


def peak_of(cycles, count, amplitudes):
    """The largest excursion of the sum at these amplitudes over the file (V)."""
    return float(numpy.abs(tone_wave(cycles, count, amplitudes)).max())


def scaled_to_peak(cycles, count, shape, peak):
    """Amplitudes of this shape (relative) whose sum reaches peak volts at most."""
    found = peak_of(cycles, count, shape)
    amplitudes = numpy.asarray(shape, dtype=float) * (peak / found if found > 0 else 0.0)
    # Rounded down to what the file's amplitudes can say: the peak stays within.
    step = 10.0 ** -AMPLITUDE_DECIMALS
    return [float(math.floor(a / step) * step) for a in amplitudes]
