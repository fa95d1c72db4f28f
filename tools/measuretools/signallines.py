"""The lines of a signal: whether the values a file plays are a few sines, and at
which frequencies.

A multisine (make-signal multitone, measure-response's tones played at once) is
best estimated at its own tones, not at the record's bins: the generator's real
pace moves every tone off the bins, and a bin between two tones carries only
their leakage. signal_lines finds the tones from the values alone, in cycles per
value; the trace's pace turns them into hertz.
"""

from dataclasses import dataclass

import numpy

# At most this many lines off the span's bins: a signal that needs more is broadband (a
# noise, a chirp). A span of whole cycles may hold any number of lines.
MAX_LINES = 16
# The lines explain the active span to this share of its rms, or to the values' own
# rounding (six decimals) and a little more: anything left is not a sum of sines.
LINE_RESIDUAL = 1e-4
ROUNDING_VOLTS = 2e-6
# The span the lines are looked for in: at least this many values, at most this many
# (a longer file is looked at in its first MAX_SPAN values, enough to tell its lines).
MIN_SPAN = 16
MAX_SPAN = 1 << 16
# A bin holds a line of a span of whole cycles where it holds more than this share of the
# strongest line: the rest hold the six decimals' rounding.
BIN_FLOOR = 1e-6
# The six decimals' rounding (V rms), and how far above its share of a bin a line stands.
DECIMAL_ROUNDING_VOLTS = 1e-6 / numpy.sqrt(12)
ROUNDING_BINS = 10.0
# Every line of a sum of tones holds at least this share of the strongest one's amplitude:
# a spectrum that falls off smoothly into the rounding (a burst faded in and out) is no
# sum of tones, however few bins it fills.
LINE_SHARE = 1e-3
# A span of whole cycles holds its lines sparsely: at most one bin in this many (a tone
# off the bins leaks into every bin).
LINE_SPARSITY = 4
# Every line plays at least this many cycles in the span: slower "lines" are a burst's
# envelope (a noise or a tone faded in and out), not tones.
MIN_SPAN_CYCLES = 2
# The spectrum is zero-padded this many times for the first guess of each line.
PADDING = 8
# Gauss-Newton steps that refine the lines' frequencies together.
REFINE_STEPS = 12


@dataclass
class Lines:
    """A signal's lines: frequencies (cycles per value, ascending, 0 .. 0.5), their
    complex amplitudes c (the values' unit, V: value m holds Re(c e^(j 2 pi f m)) about
    the mean, m counted from the file's first value), and the span of values they were
    fitted over ([first, end) value indices: before and after it the signal rests)."""
    cycles_per_value: numpy.ndarray
    phasors: numpy.ndarray
    first: int
    end: int

    @property
    def amplitudes(self):
        return numpy.abs(self.phasors)


def active_span(values):
    """[first, end): the values between the signal's rests at either end (two or more
    values equal to the first one before, or to the last one after)."""
    moving = numpy.nonzero(values != values[0])[0]
    if not len(moving):
        return 0, 0
    first = int(moving[0]) if moving[0] >= 2 else 0
    still = numpy.nonzero(values != values[-1])[0]
    end = int(still[-1]) + 1
    return first, end if len(values) - end >= 2 else len(values)


def _basis(n, omegas):
    columns = [numpy.ones(len(n))]
    for omega in omegas:
        columns += [numpy.cos(omega * n), numpy.sin(omega * n)]
    return numpy.column_stack(columns)


def _fit(n, y, omegas):
    basis = _basis(n, omegas)
    solution, *_ = numpy.linalg.lstsq(basis, y, rcond=None)
    return solution, y - basis @ solution


def _refine(n, y, omegas):
    """The frequencies refined together by Gauss-Newton on the least-squares misfit."""
    omegas = numpy.array(omegas, dtype=float)
    for _ in range(REFINE_STEPS):
        solution, residual = _fit(n, y, omegas)
        a, b = solution[1::2], solution[2::2]
        # d model / d omega_k = n (b_k cos - a_k sin)
        jacobian = numpy.column_stack([_basis(n, omegas)] +
                                      [n * (bk * numpy.cos(w * n) - ak * numpy.sin(w * n))
                                       for w, ak, bk in zip(omegas, a, b)])
        step, *_ = numpy.linalg.lstsq(jacobian, residual, rcond=None)
        change = step[-len(omegas):]
        omegas = omegas + change
        if numpy.all(numpy.abs(change) < 1e-12):
            break
    return omegas


def whole_cycle_lines(y, tolerance):
    """(cycles per value, complex amplitudes from the span's first value) of a span made
    of whole cycles of its tones (any number of them: the span's own transform shows
    each at its bin and nothing between them), or None."""
    spectrum = numpy.fft.rfft(y - y.mean()) * 2 / len(y)
    spectrum[0] = 0.0
    if len(y) % 2 == 0:
        spectrum[-1] /= 2
    size = numpy.abs(spectrum)
    # A whole cycle's line stands alone at its bin: every other bin holds the values'
    # rounding only. A tone off the bins, or a burst faded in and out, leaks into them all.
    rounding_bin = ROUNDING_BINS * DECIMAL_ROUNDING_VOLTS * 2 / numpy.sqrt(len(y))
    lines = numpy.nonzero(size > max(BIN_FLOOR * size.max(), rounding_bin))[0]
    rest = numpy.delete(spectrum, lines)
    # Parseval: what the other bins hold is the rms the lines leave.
    left = float(numpy.sqrt(numpy.sum(numpy.abs(rest) ** 2) / 2))
    if not len(lines) or len(lines) > len(y) // LINE_SPARSITY or left > tolerance or lines[-1] >= len(y) / 2 \
            or size[lines].min() < LINE_SHARE * size.max() or lines[0] < MIN_SPAN_CYCLES:
        return None
    return lines / len(y), spectrum[lines]


def signal_lines(values):
    """The Lines of a signal's values, or None where they are not a sum of sines (a
    chirp, a noise, a square wave's many harmonics) or hold no active span of
    MIN_SPAN values. A span of whole cycles of its tones may hold any number of them;
    other sums are fitted, up to MAX_LINES sines."""
    values = numpy.asarray(values, dtype=float)
    if len(values) < MIN_SPAN:
        return None
    first, end = active_span(values)
    end = min(end, first + MAX_SPAN)
    if end - first < MIN_SPAN:
        return None
    y = values[first:end]
    tolerance = max(LINE_RESIDUAL * float(numpy.std(y)), ROUNDING_VOLTS)
    whole = whole_cycle_lines(y, tolerance)
    if whole is not None:
        return _from_span(whole[0], whole[1], first, end)
    n = numpy.arange(len(y), dtype=float)
    ac = y - y.mean()
    window = numpy.hanning(len(y))
    size = 1 << int(numpy.ceil(numpy.log2(PADDING * len(y))))
    omegas, residual = [], ac
    while True:
        if float(numpy.sqrt(numpy.mean(residual ** 2))) <= tolerance:
            break
        if len(omegas) >= MAX_LINES:
            return None
        spectrum = numpy.abs(numpy.fft.rfft((residual - residual.mean()) * window, size))
        spectrum[0] = 0.0
        peak = int(numpy.argmax(spectrum))
        guess = 2 * numpy.pi * peak / size
        if peak == 0 or any(abs(guess - w) < 1e-9 for w in omegas):
            return None
        omegas = list(_refine(n, y, omegas + [guess]))
        _, residual = _fit(n, y, omegas)
    if not omegas:
        return None
    omegas = numpy.array(omegas)
    solution, residual = _fit(n, y, omegas)
    if float(numpy.sqrt(numpy.mean(residual ** 2))) > tolerance or numpy.any(omegas <= 0) \
            or numpy.any(omegas >= numpy.pi) or omegas.min() * len(y) < 2 * numpy.pi * MIN_SPAN_CYCLES:
        return None
    order = numpy.argsort(omegas)
    phasors = solution[1::2] - 1j * solution[2::2]
    return _from_span(omegas[order] / (2 * numpy.pi), phasors[order], first, end)


def _from_span(cycles, phasors, first, end):
    """Lines of phasors fitted from the span's first value, referred to the file's."""
    return Lines(cycles, phasors * numpy.exp(-2j * numpy.pi * cycles * first), first, end)
