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


class ResponseScales:
    """gain, gain_db and phase_deg of a class's complex `response` (one per point, in
    frequency order)."""

    @property
    def gain(self):
        return numpy.abs(self.response)

    @property
    def gain_db(self):
        return to_db(self.gain)

    @property
    def phase_deg(self):
        """Unwrapped along the points, from -180 .. 180 at the first (degrees)."""
        return unwrapped_degrees(self.response)
