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

interpolate() gives the points' gain, phase and bounds between them, for the modules
that compare or cross curves.
"""

import dataclasses

import numpy

from .scales import ResponseScales, to_db

# Two frequencies within this relative difference are one.
SAME_FREQUENCY = 1e-9
# An interpolated bound adds this many times the parabola's departure from the line
# between the neighbours: the parabola is the error's first term, and where the curve
# bends fast (a resonance only a few points wide) the next terms are as large.
BENDING_FACTOR = 2.0


@dataclasses.dataclass
class Interpolated:
    """The points' curves at other frequencies (arrays, one value per frequency)."""
    gain_db: numpy.ndarray
    phase_deg: numpy.ndarray        # on the points' unwrapped phase
    gain_db_u95: numpy.ndarray      # inf where nothing bounds it
    phase_deg_u95: numpy.ndarray    # inf where nothing bounds it (180 at a point)
    trusted: numpy.ndarray          # the point there, or both neighbours, trusted
    interpolated: numpy.ndarray     # no point at that frequency (bool)


@dataclasses.dataclass
class ResponsePoints(ResponseScales):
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
        """The points of an estimation.Estimate, trusted as its verdict says."""
        verdict = estimate.verdict
        return cls.from_arrays(estimate.frequency_hz, estimate.response, estimate.gain_db_u95,
                               estimate.phase_deg_u95, verdict.trusted_points, reason=list(verdict.points),
                               gain_db_upper=estimate.gain_db_upper)

    def __len__(self):
        return len(self.frequency_hz)

    def subset(self, mask):
        """The points where mask holds (a boolean array), as a new set."""
        mask = numpy.asarray(mask, dtype=bool)
        return ResponsePoints(self.frequency_hz[mask], self.response[mask], self.gain_db_u95[mask],
                              self.phase_deg_u95[mask], self.trusted[mask],
                              None if self.reason is None else [r for r, m in zip(self.reason, mask) if m],
                              None if self.measurement is None else self.measurement[mask],
                              self.gain_db_upper[mask])

    def interpolate(self, frequency_hz):
        """The curves at frequencies within the band (two points or more): a point's own
        values at its frequency (within SAME_FREQUENCY); between two points linear in log
        frequency (gain in dB, unwrapped phase in degrees), with the larger of the two
        neighbours' bounds widened by what the line may miss: BENDING_FACTOR times the
        larger departure from it of a parabola through the neighbours and the next point
        on either side. A resonance narrower than the points' spacing is not followed
        even so."""
        f, log_f = self.frequency_hz, numpy.log(self.frequency_hz)
        x = numpy.log(numpy.asarray(frequency_hz, dtype=float))
        if len(f) < 2:
            raise ValueError("interpolating needs two points or more")
        if numpy.any(x < log_f[0] + numpy.log1p(-SAME_FREQUENCY)) or \
                numpy.any(x > log_f[-1] + numpy.log1p(SAME_FREQUENCY)):
            raise ValueError(f"a frequency lies outside the points' band, {f[0]:.6g} .. {f[-1]:.6g} Hz")
        i = numpy.clip(numpy.searchsorted(log_f, x, side="right") - 1, 0, len(f) - 2)
        t = (x - log_f[i]) / (log_f[i + 1] - log_f[i])
        low = numpy.abs(numpy.expm1(x - log_f[i])) <= SAME_FREQUENCY
        high = numpy.abs(numpy.expm1(x - log_f[i + 1])) <= SAME_FREQUENCY
        exact = low | high
        j = numpy.where(high, i + 1, i)

        def line(values):
            return numpy.where(exact, values[j], (1 - t) * values[i] + t * values[i + 1])

        def bound(values, bounds):
            bending = numpy.zeros(len(x))
            first = (values[i + 1] - values[i]) / (log_f[i + 1] - log_f[i])
            for third in (i - 1, i + 2):
                usable = (third >= 0) & (third < len(f))
                k = numpy.clip(third, 0, len(f) - 1)
                # The parabola through i, i + 1 and k less the line: (x - x_i)(x - x_i+1)
                # times the second divided difference (Newton's form).
                with numpy.errstate(divide="ignore", invalid="ignore"):
                    outer = numpy.where(k > i, (values[k] - values[i + 1]) / (log_f[k] - log_f[i + 1]),
                                        (values[i] - values[k]) / (log_f[i] - log_f[k]))
                    second = numpy.where(k > i, (outer - first) / (log_f[k] - log_f[i]),
                                         (first - outer) / (log_f[i + 1] - log_f[k]))
                term = numpy.abs((x - log_f[i]) * (x - log_f[i + 1]) * second)
                bending = numpy.maximum(bending, numpy.where(usable, numpy.nan_to_num(term), 0.0))
            return numpy.where(exact, bounds[j], numpy.maximum(bounds[i], bounds[i + 1]) + BENDING_FACTOR * bending)

        phase_u = numpy.where(self.phase_deg_u95 >= 180, numpy.inf, self.phase_deg_u95)
        gain, phase = self.gain_db, self.phase_deg
        trusted = numpy.where(exact, self.trusted[j], self.trusted[i] & self.trusted[i + 1])
        return Interpolated(line(gain), line(phase), bound(gain, self.gain_db_u95), bound(phase, phase_u),
                            trusted, ~exact)
