"""measuretools.compare: noisy sets of one circuit agree within their bounds; sets of two
circuits differ, at the frequencies where the circuits do by more than the bounds."""

import unittest

import numpy

from tooltest import noisy_points
from measuretools import circuit, compare
from measuretools.points import ResponsePoints

GAIN_DB_U95, PHASE_DEG_U95 = 0.05, 0.5
PAIRS = 20
# The chi-square test rejects two sets that agree in 5 % of draws: 3 or more of 20
# has a chance of 7.5 %, 4 or more 1.6 %.
AGREEING = 17


def true_difference(first, second, f):
    """(dB, deg) of second's exact response over first's."""
    ratio = circuit.response(circuit.parse(second), f) / circuit.response(circuit.parse(first), f)
    return 20 * numpy.log10(numpy.abs(ratio)), numpy.degrees(numpy.angle(ratio))


class InterpolationTest(unittest.TestCase):
    """Between points the exact curve lies within the interpolated bound, whose widening
    for the line's miss is what lets a resonance a few points wide through; at a point
    the point's own values."""

    CASES = [("rc:5", 12), ("lowpass2:20,5", 36), ("lowpass2:20,5", 48), ("highpass2:30,0.7+rc:2", 16),
             ("bandpass2:20,3", 20)]

    def test_within_bound(self):
        for text, count in self.CASES:
            with self.subTest(circuit=text, points=count):
                f = numpy.geomspace(2, 100, count)
                exact = circuit.response(circuit.parse(text), f)
                points = ResponsePoints.from_arrays(f, exact, numpy.full(count, 0.01), numpy.full(count, 0.1))
                between = numpy.sqrt(f[1:] * f[:-1])
                curves = points.interpolate(between)
                truth = circuit.response(circuit.parse(text), between)
                gain_miss = numpy.abs(curves.gain_db - 20 * numpy.log10(numpy.abs(truth)))
                phase_miss = numpy.abs((curves.phase_deg - numpy.degrees(numpy.angle(truth)) + 180) % 360 - 180)
                self.assertTrue(numpy.all(gain_miss <= curves.gain_db_u95), (gain_miss - curves.gain_db_u95).max())
                self.assertTrue(numpy.all(phase_miss <= curves.phase_deg_u95))
                self.assertTrue(curves.interpolated.all())
                at = points.interpolate(f * (1 + 1e-12))
                numpy.testing.assert_array_equal(at.gain_db, points.gain_db)
                numpy.testing.assert_array_equal(at.gain_db_u95, 0.01)
                self.assertFalse(at.interpolated.any())

    def test_outside_the_band(self):
        points = ResponsePoints.from_arrays([1.0, 2.0], [1.0, 1.0], [0.1, 0.1], [1.0, 1.0])
        for f in (0.99, 2.01):
            with self.assertRaisesRegex(ValueError, "outside the points' band, 1 .. 2 Hz"):
                points.interpolate([f])


class AgreementTest(unittest.TestCase):
    """Two noisy sets of one circuit, on one grid or on two interleaved ones."""

    def test_same_circuit(self):
        for grids in [(numpy.geomspace(2, 100, 24),) * 2, (numpy.geomspace(2, 100, 24), numpy.geomspace(2.5, 150, 31))]:
            with self.subTest(shared=grids[0] is grids[1]):
                agreeing, flagged, compared = 0, 0, 0
                for seed in range(PAIRS):
                    a = noisy_points("lowpass2:20,5", grids[0], GAIN_DB_U95, PHASE_DEG_U95, 2 * seed)
                    b = noisy_points("lowpass2:20,5", grids[1], GAIN_DB_U95, PHASE_DEG_U95, 2 * seed + 1)
                    result = compare.compare(a, b)
                    agreeing += result.consistent
                    flagged += len(result.differ_hz)
                    compared += len(result.frequency_hz)
                    self.assertTrue(numpy.all(result.trusted))
                    if grids[0] is grids[1]:
                        numpy.testing.assert_array_equal(result.frequency_hz, grids[0])
                        self.assertFalse(result.interpolated.any())
                        numpy.testing.assert_allclose(result.gain_difference_db, b.gain_db - a.gain_db)
                        numpy.testing.assert_allclose(result.gain_bound_db, numpy.hypot(GAIN_DB_U95, GAIN_DB_U95))
                    else:
                        # The union of both grids within 2.5 .. 100 Hz: 22 + 28 frequencies.
                        self.assertEqual(len(result.frequency_hz), 22 + 28)
                        self.assertEqual(result.interpolated.sum(), len(result.frequency_hz))
                self.assertGreaterEqual(agreeing, AGREEING)
                # Per point, at 95 % in gain and in phase, about a tenth differ by chance.
                self.assertLess(flagged / compared, 0.2)

    def test_phase_wrapped(self):
        """A set whose phase starts a turn apart (an unwrapping from another first point)
        still agrees: phase differences are taken within -180 .. 180."""
        f = numpy.geomspace(1, 100, 30)
        text = "lowpass2:10,2+rc:20"
        late = f[numpy.degrees(numpy.unwrap(numpy.angle(circuit.response(circuit.parse(text), f)))) < -190]
        a = noisy_points(text, f, GAIN_DB_U95, PHASE_DEG_U95, 1)
        b = noisy_points(text, late, GAIN_DB_U95, PHASE_DEG_U95, 2)
        self.assertAlmostEqual(b.phase_deg[0] - a.phase_deg[len(f) - len(late)], 360, delta=2)
        result = compare.compare(a, b)
        self.assertLess(numpy.abs(result.phase_difference_deg).max(), 2.0)
        self.assertTrue(result.consistent, result.message)


class DifferenceTest(unittest.TestCase):
    """rc:5 against rc:6: they differ, and where is where the circuits do."""

    def test_where(self):
        f = numpy.geomspace(0.1, 200, 40)
        gain, phase = true_difference("rc:5", "rc:6", f)
        bound = numpy.hypot(GAIN_DB_U95, GAIN_DB_U95), numpy.hypot(PHASE_DEG_U95, PHASE_DEG_U95)
        plain = (numpy.abs(gain) > 2.5 * bound[0]) | (numpy.abs(phase) > 2.5 * bound[1])
        hidden = (numpy.abs(gain) < 0.2 * bound[0]) & (numpy.abs(phase) < 0.2 * bound[1])
        self.assertGreater(plain.sum(), 15)
        self.assertGreater(hidden.sum(), 3)
        for seed in range(5):
            result = compare.compare(noisy_points("rc:5", f, GAIN_DB_U95, PHASE_DEG_U95, seed),
                                     noisy_points("rc:6", f, GAIN_DB_U95, PHASE_DEG_U95, seed + 100))
            self.assertFalse(result.consistent)
            flagged = numpy.isin(f, result.differ_hz)
            self.assertTrue(flagged[plain].all(), f[plain & ~flagged])
            self.assertLessEqual(flagged[hidden].sum(), 1)
            # rc:6 lies below rc:5 and lags it, most above its corner.
            self.assertTrue(numpy.all(result.gain_difference_db[plain & (f > 40)] < 0))
            self.assertTrue(numpy.all(result.phase_difference_deg[plain & (f < 40)] < 0))
            self.assertIn("differ", result.message)
            self.assertIn(f"from {result.differ_hz[0]:.4g} to {result.differ_hz[-1]:.4g} Hz", result.message)

    def test_untrusted_not_named(self):
        f = numpy.geomspace(1, 200, 40)
        a = noisy_points("rc:5", f, GAIN_DB_U95, PHASE_DEG_U95, 1)
        b = noisy_points("rc:6", f, GAIN_DB_U95, PHASE_DEG_U95, 2)
        trusted = f < 10
        b = ResponsePoints.from_arrays(f, b.response, b.gain_db_u95, b.phase_deg_u95, trusted)
        result = compare.compare(a, b)
        self.assertTrue(numpy.all(result.differ_hz < 10))
        self.assertEqual(result.dof, 2 * trusted.sum())

    def test_sets(self):
        f = numpy.geomspace(2, 100, 24)
        sets = [noisy_points(text, f, GAIN_DB_U95, PHASE_DEG_U95, seed)
                for seed, text in enumerate(["rc:5", "rc:5", "rc:6"])]
        verdicts = {(i, j): c.consistent for i, j, c in compare.compare_sets(sets)}
        self.assertEqual(verdicts, {(0, 1): True, (0, 2): False, (1, 2): False})

    def test_no_shared_band(self):
        a = noisy_points("rc:5", numpy.geomspace(1, 10, 10), GAIN_DB_U95, PHASE_DEG_U95, 1)
        b = noisy_points("rc:5", numpy.geomspace(20, 100, 10), GAIN_DB_U95, PHASE_DEG_U95, 2)
        result = compare.compare(a, b)
        self.assertEqual(len(result.frequency_hz), 0)
        self.assertIn("share no band", result.message)


if __name__ == "__main__":
    unittest.main()
