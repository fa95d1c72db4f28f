"""A thread's pauses: a spacing of its instants beyond GAP_FACTOR times its median
spacing. A thread that does not pause at all (a median spacing of 0) has no pace to
measure a pause against."""

import numpy

# A pause counts as a gap beyond this many times the median spacing of its thread.
GAP_FACTOR = 3.0


def pauses(times):
    """Per spacing of the instants (one fewer than the instants), whether it is a pause."""
    spacing = numpy.diff(times)
    if not len(spacing) or numpy.median(spacing) <= 0:
        return numpy.zeros(len(spacing), dtype=bool)
    return spacing > GAP_FACTOR * numpy.median(spacing)
