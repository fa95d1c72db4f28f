"""A circuit's exact response beside an estimate (--model).

Model holds the circuit as boardsim's --circuit text names it and its parsed
sections; model_phase puts its phase on the branch that lies beside the
estimate's, so that the two can be drawn and differenced together.
"""

import numpy

from . import circuit
from .scales import to_db


class Model:
    """The exact response of the circuit given with --model, beside the estimate."""

    def __init__(self, text, sections):
        self.text = text
        self.sections = sections

    @classmethod
    def parse(cls, text, option="--model"):
        """The Model of a circuit text; cli.ToolError where it is not one."""
        return cls(text, circuit.parse(text, option))

    def at(self, frequency_hz):
        return circuit.response(self.sections, frequency_hz)

    def differences(self, estimate):
        """Estimate minus model at each point: gain in dB, phase in degrees within -180 .. 180."""
        h = self.at(estimate.frequency_hz)
        with numpy.errstate(divide="ignore", invalid="ignore"):
            gain_db = estimate.gain_db - to_db(numpy.abs(h))
            phase = numpy.degrees(numpy.angle(estimate.response / h))
        return h, gain_db, phase


def model_phase(model, frequency_hz, estimate_hz, estimate_deg):
    """The model's phase at frequency_hz, exact at each frequency, on the branch that a dense
    grid of frequencies unwraps it to and that puts it beside the estimate's phase
    (estimate_deg at estimate_hz, in frequency order) at its first point above DC, so
    that the two lie together. The grid only chooses the branch:
    next to a zero on the j omega axis the phase jumps by 180 degrees between two of its
    points, where an interpolated value would lie anywhere in between."""
    frequency_hz = numpy.asarray(frequency_hz, dtype=float)
    estimate_hz = numpy.asarray(estimate_hz, dtype=float)
    above = estimate_hz[estimate_hz > 0]
    wanted = numpy.concatenate((frequency_hz[frequency_hz > 0], above[:1]))
    exact = numpy.degrees(numpy.angle(model.at(frequency_hz)))
    if len(wanted) == 0:
        return exact
    grid = numpy.geomspace(wanted.min(), wanted.max(), 4000) if wanted.min() < wanted.max() else wanted[:1]
    unwrapped = numpy.degrees(numpy.unwrap(numpy.angle(model.at(grid))))
    phase = exact + 360.0 * numpy.round((numpy.interp(frequency_hz, grid, unwrapped) - exact) / 360.0)
    # At DC the response is real: 0 or 180 degrees, or nothing where it is 0.
    dc = frequency_hz <= 0
    phase[dc] = numpy.degrees(numpy.angle(model.at(frequency_hz[dc])))
    if len(above):
        reference = numpy.degrees(numpy.angle(model.at(above[0])))
        reference += 360.0 * numpy.round((numpy.interp(above[0], grid, unwrapped) - reference) / 360.0)
        first = int(numpy.flatnonzero(estimate_hz > 0)[0])
        phase = phase + 360.0 * numpy.round((estimate_deg[first] - reference) / 360.0)
    return phase
