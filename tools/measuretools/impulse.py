"""A circuit's response fitted at the true instants of a trace.

held_transform is the exact transform of the DAC's output, held between its
writes, over a window; impulse_fit finds the piecewise-linear impulse response
that, driven by that held timeline, best explains the conversions at their true
instants (uneven, with gaps, or ending before the excitation does);
impulse_frequency_response gives that response at any frequency. The traced and
the stepped-sine estimators build on them.
"""

import numpy

from .estimation import spacing_summary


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
