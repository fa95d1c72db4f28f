"""A frequency response at a set of points with each point's 95 % bound: what the
fit, margins, compare and export modules take.

frequency_hz   the points' frequencies (Hz), ascending
response       complex Y/X at each point
gain_db_u95    95 % bound of the gain (dB); inf where the point is only an upper bound
phase_deg_u95  95 % bound of the phase (degrees); 180 where nothing bounds it
trusted        whether each point is to be trusted (bool)
reason         why a point is not trusted ('' where it is), or None
measurement    which measurement each point comes from (int), or None
gain_db_upper  the most the gain can be at 95 % (dB); from the bound where not given
"""

import dataclasses

import numpy

from .estimation import to_db, unwrapped_degrees


@dataclasses.dataclass
class ResponsePoints:
    frequency_hz: numpy.ndarray
    response: numpy.ndarray
    gain_db_u95: numpy.ndarray
    phase_deg_u95: numpy.ndarray
    trusted: numpy.ndarray
    reason: list = None
    measurement: numpy.ndarray = None
    gain_db_upper: numpy.ndarray = None

    @classmethod
    def from_arrays(cls, frequency_hz, response, gain_db_u95, phase_deg_u95, trusted=None, reason=None,
                    measurement=None, gain_db_upper=None):
        """Checked copies in frequency order; trusted defaults to every point with
        finite bounds; gain_db_upper to |H| (1 + r), r the relative radial bound that
        gain_db_u95 = -20 log10(1 - r) stands for (inf where that is inf).
        ValueError on arrays of different lengths, a frequency that is not finite and
        above 0, or two points at one frequency."""
        frequency_hz = numpy.asarray(frequency_hz, dtype=float).ravel()
        count = len(frequency_hz)
        response = numpy.asarray(response, dtype=complex).ravel()
        gain_u = numpy.asarray(gain_db_u95, dtype=float).ravel()
        phase_u = numpy.asarray(phase_deg_u95, dtype=float).ravel()
        if trusted is None:
            trusted = numpy.isfinite(gain_u) & (phase_u < 180)
        trusted = numpy.asarray(trusted, dtype=bool).ravel()
        arrays = {"response": response, "gain_db_u95": gain_u, "phase_deg_u95": phase_u, "trusted": trusted}
        if measurement is not None:
            arrays["measurement"] = measurement = numpy.asarray(measurement, dtype=int).ravel()
        if gain_db_upper is not None:
            arrays["gain_db_upper"] = gain_db_upper = numpy.asarray(gain_db_upper, dtype=float).ravel()
        if reason is not None:
            reason = [str(r) for r in reason]
            arrays["reason"] = reason
        for name, values in arrays.items():
            if len(values) != count:
                raise ValueError(f"{name} has {len(values)} points, frequency_hz {count}")
        if not numpy.all(numpy.isfinite(frequency_hz) & (frequency_hz > 0)):
            raise ValueError("every frequency must be finite and above 0 Hz")
        if numpy.any(numpy.isnan(gain_u)) or numpy.any(numpy.isnan(phase_u)) or numpy.any(gain_u < 0) \
                or numpy.any(phase_u < 0):
            raise ValueError("a bound is negative or not a number")
        order = numpy.argsort(frequency_hz, kind="stable")
        if numpy.any(numpy.diff(frequency_hz[order]) == 0):
            raise ValueError("two points at one frequency")
        if gain_db_upper is None:
            relative = numpy.where(numpy.isfinite(gain_u), 1 - 10 ** (-gain_u / 20), numpy.inf)
            with numpy.errstate(invalid="ignore"):
                gain_db_upper = to_db(numpy.abs(response) * (1 + relative))
        return cls(frequency_hz[order], response[order], gain_u[order], numpy.minimum(phase_u[order], 180.0),
                   trusted[order], None if reason is None else [reason[i] for i in order],
                   None if measurement is None else measurement[order], gain_db_upper[order])

    @classmethod
    def from_estimate(cls, estimate):
        """The points of an estimation.Estimate: trusted where no reason flags a point
        and the estimate as a whole is trusted."""
        return cls.from_arrays(estimate.frequency_hz, estimate.response, estimate.gain_db_u95,
                               estimate.phase_deg_u95, estimate.good & bool(estimate.trusted),
                               reason=estimate.flagged, gain_db_upper=estimate.gain_db_upper)

    def __len__(self):
        return len(self.frequency_hz)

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

    def subset(self, mask):
        """The points where mask holds (a boolean array), as a new set."""
        mask = numpy.asarray(mask, dtype=bool)
        return ResponsePoints(self.frequency_hz[mask], self.response[mask], self.gain_db_u95[mask],
                              self.phase_deg_u95[mask], self.trusted[mask],
                              None if self.reason is None else [r for r, m in zip(self.reason, mask) if m],
                              None if self.measurement is None else self.measurement[mask],
                              self.gain_db_upper[mask])
