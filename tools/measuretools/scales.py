"""The scales a response is shown on: gain in dB, phase in unwrapped degrees."""

import numpy

# Magnitudes below this are drawn at this level on dB axes.
FLOOR = 1e-9


def to_db(magnitude):
    return 20 * numpy.log10(numpy.maximum(magnitude, FLOOR))


def unwrapped_degrees(response):
    """The phase in degrees, unwrapped along the points (which lie in frequency
    order), starting in -180 .. 180 at the first point."""
    if len(response) == 0:
        return numpy.zeros(0)
    return numpy.degrees(numpy.unwrap(numpy.angle(response)))
