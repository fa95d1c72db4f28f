"""measuretools.margins: the crossovers and margins of noisy points of a known open
loop against the exact ones (found by a root finder), and what is said where the
points cannot tell."""

import math
import unittest

import numpy
from scipy import optimize

from tooltest import noisy_points
from measuretools import circuit, margins
from measuretools.points import ResponsePoints

# K / ((s/w1 + 1)(s/w2 + 1)(s/w3 + 1)): crossover near 12 Hz, -180 deg near 19.5 Hz.
POLES_HZ, GAIN = (2.0, 10.0, 30.0), 10.0
GAIN_DB_U95, PHASE_DEG_U95 = 0.1, 1.0
SEEDS = range(20)


def loop_text():
    a = numpy.poly(-2 * math.pi * numpy.array(POLES_HZ))
    return circuit.element_text("tf", ([GAIN], a / a[-1]))


def exact_margins():
    """(crossover Hz, phase margin deg, phase crossover Hz, gain margin dB) of the loop."""
    sections = circuit.parse(loop_text())

    def at(f):
        return complex(circuit.response(sections, numpy.array([f]))[0])

    crossover = optimize.brentq(lambda f: abs(at(f)) - 1, 1.0, 100.0, xtol=1e-12)
    # Three real poles: the phase falls from 0 to -270 deg, crossing -180 deg once, where
    # the imaginary part changes sign with the real part negative.
    phase_crossover = optimize.brentq(lambda f: at(f).imag, 5.0, 100.0, xtol=1e-12)
    phase = math.degrees(sum(-math.atan(crossover / p) for p in POLES_HZ))
    return crossover, 180 + phase, phase_crossover, -20 * math.log10(abs(at(phase_crossover)))


class KnownLoopTest(unittest.TestCase):
    """Over 20 seeds of 40 points from 0.5 to 100 Hz, the exact crossovers and margins lie
    within the 95 % intervals in 17 or more (4 misses of 20 at 95 % have a chance of
    1.6 %), and the nominal values are close."""

    def test_within_intervals(self):
        crossover, phase_margin, phase_crossover, gain_margin = exact_margins()
        self.assertAlmostEqual(phase_margin, 28.2, delta=0.1)
        holding = numpy.zeros(4, dtype=int)
        for seed in SEEDS:
            points = noisy_points(loop_text(), numpy.geomspace(0.5, 100, 40), GAIN_DB_U95, PHASE_DEG_U95, seed)
            result = margins.margins(points)
            self.assertEqual(result.messages, [])
            (gain,) = result.gain_crossovers
            (phase,) = result.phase_crossovers
            self.assertIs(result.phase_margin, gain)
            self.assertIs(result.gain_margin, phase)
            for c in (gain, phase):
                self.assertTrue(c.trusted)
                self.assertLess(c.frequency_low_hz, c.frequency_hz)
                self.assertLess(c.frequency_hz, c.frequency_high_hz)
                self.assertLess(c.margin_low, c.margin)
                self.assertLess(c.margin, c.margin_high)
            self.assertEqual((gain.kind, phase.kind), ("gain", "phase"))
            holding += [gain.frequency_low_hz <= crossover <= gain.frequency_high_hz,
                        gain.margin_low <= phase_margin <= gain.margin_high,
                        phase.frequency_low_hz <= phase_crossover <= phase.frequency_high_hz,
                        phase.margin_low <= gain_margin <= phase.margin_high]
            self.assertAlmostEqual(gain.frequency_hz, crossover, delta=0.01 * crossover)
            self.assertAlmostEqual(phase.frequency_hz, phase_crossover, delta=0.03 * phase_crossover)
            self.assertAlmostEqual(gain.margin, phase_margin, delta=2 * PHASE_DEG_U95)
            self.assertAlmostEqual(phase.margin, gain_margin, delta=5 * GAIN_DB_U95)
        self.assertTrue(numpy.all(holding >= 17), holding)

    def test_wider_bounds_wider_intervals(self):
        f = numpy.geomspace(0.5, 100, 40)
        widths = []
        for scale in (1, 4):
            points = noisy_points(loop_text(), f, GAIN_DB_U95 * scale, PHASE_DEG_U95 * scale, 3)
            c = margins.margins(points).phase_margin
            widths.append((c.frequency_high_hz / c.frequency_low_hz, c.margin_high - c.margin_low))
        self.assertGreater(math.log(widths[1][0]), 3 * math.log(widths[0][0]))
        self.assertGreater(widths[1][1], 3 * widths[0][1])


class TellingTest(unittest.TestCase):
    """A crossover outside the band, one between untrusted points, an interval that
    reaches the band's edge: each said, and the crossing not trusted."""

    def test_outside_the_band(self):
        points = noisy_points(loop_text(), numpy.geomspace(0.5, 8, 20), GAIN_DB_U95, PHASE_DEG_U95, 1)
        result = margins.margins(points)
        self.assertEqual((result.gain_crossovers, result.phase_crossovers), ([], []))
        self.assertIsNone(result.phase_margin)
        self.assertIsNone(result.gain_margin)
        self.assertEqual(len(result.messages), 2)
        self.assertIn("the gain does not cross 0 dB within 0.5 .. 8 Hz", result.messages[0])
        self.assertIn("the gain crossover lies outside the band", result.messages[0])
        self.assertIn("the phase crossover lies outside the band", result.messages[1])

    def test_between_untrusted_points(self):
        crossover = exact_margins()[0]
        f = numpy.geomspace(0.5, 100, 40)
        points = noisy_points(loop_text(), f, GAIN_DB_U95, PHASE_DEG_U95, 2)
        trusted = numpy.ones(len(f), bool)
        trusted[numpy.searchsorted(f, crossover)] = False
        marked = ResponsePoints.from_arrays(f, points.response, points.gain_db_u95, points.phase_deg_u95, trusted)
        result = margins.margins(marked)
        self.assertFalse(result.phase_margin.trusted)
        self.assertIn("lies between untrusted points", result.phase_margin.message)
        self.assertTrue(result.gain_margin.trusted)
        self.assertEqual(result.messages, [result.phase_margin.message])

    def test_reaching_the_edge(self):
        """A band that ends just past the crossover, with bounds wide enough that the gain
        may reach 0 dB beyond it (the points exact, so that the last lies within its bound
        of 0 dB)."""
        crossover = exact_margins()[0]
        f = numpy.geomspace(0.5, crossover * 1.02, 30)
        exact = circuit.response(circuit.parse(loop_text()), f)
        points = ResponsePoints.from_arrays(f, exact, numpy.full(len(f), 2.0), numpy.full(len(f), 5.0))
        result = margins.margins(points)
        self.assertEqual(len(result.gain_crossovers), 1)
        c = result.phase_margin
        self.assertFalse(c.trusted)
        self.assertIn("reaches the band's upper edge", c.message)
        self.assertAlmostEqual(c.frequency_high_hz, f[-1], delta=1e-9 * f[-1])

    def test_on_a_point(self):
        """A point exactly at 0 dB is the crossover itself, found once."""
        crossover = exact_margins()[0]
        f = numpy.sort(numpy.append(numpy.geomspace(0.5, 100, 20), crossover))
        exact = circuit.response(circuit.parse(loop_text()), f)
        exact[f == crossover] /= abs(exact[f == crossover])
        points = ResponsePoints.from_arrays(f, exact, numpy.full(len(f), GAIN_DB_U95), numpy.full(len(f), 1.0))
        (c,) = margins.margins(points).gain_crossovers
        self.assertAlmostEqual(c.frequency_hz, crossover, delta=1e-12 * crossover)

    def test_unbounded_neighbour(self):
        """A point beside the crossover with no gain bound: the interval spans at least
        to the points beyond it, and the margin's bound is that of the stretch."""
        crossover = exact_margins()[0]
        f = numpy.geomspace(0.5, 100, 40)
        points = noisy_points(loop_text(), f, GAIN_DB_U95, PHASE_DEG_U95, 5)
        i = numpy.searchsorted(f, crossover)
        gain_u = points.gain_db_u95.copy()
        gain_u[i] = numpy.inf
        marked = ResponsePoints.from_arrays(f, points.response, gain_u, points.phase_deg_u95)
        c = margins.margins(marked).phase_margin
        self.assertLessEqual(c.frequency_low_hz, f[i - 1])
        self.assertGreaterEqual(c.frequency_high_hz, f[i + 1])
        self.assertFalse(c.trusted)


if __name__ == "__main__":
    unittest.main()
