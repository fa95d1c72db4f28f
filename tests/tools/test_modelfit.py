"""measuretools.modelfit: circuit forms fitted to noisy points of known circuits, whose
noise matches the points' bounds: the intervals hold the truth as often as 95 % says,
the fit is a circuit that parse() reads back, and a form that cannot be the circuit
is said not to explain the points."""

import unittest

import numpy

from tooltest import noisy_points
from measuretools import circuit, modelfit
from measuretools.cli import ToolError
from measuretools.points import ResponsePoints

SEEDS = range(20)
# Of 20 draws a 95 % interval misses the truth in 1 on average; 4 or more misses has a
# chance of 1.6 %, 3 or more of 7.5 % (binomial): at least 17 of 20 must hold it.
HOLDING = 17
GAIN_DB_U95, PHASE_DEG_U95 = 0.05, 0.5

# (circuit, form, band in Hz, the true parameters in the form's units)
FORMS = [
    ("rc:5", "rc", (2.0, 150.0), [5.0]),
    ("lowpass2:20,5", "lowpass2", (2.0, 100.0), [20.0, 5.0]),
    ("highpass2:30,0.7", "highpass2", (3.0, 300.0), [30.0, 0.7]),
    ("bandpass2:20,3", "bandpass2", (2.0, 200.0), [20.0, 3.0]),
    ("notch2:50,2", "notch2", (5.0, 400.0), [50.0, 2.0]),
    # The lead network below as tf:1,1: b_s1, b_s0 and a_s1 (a_s0 is 1).
    ("tf:0.01,1;0.001,1", "tf:1,1", (1.0, 1000.0), [0.01, 1.0, 0.001]),
]


def band(low, high, seed):
    """16 to 30 points spread evenly on log frequency, as many as the seed says."""
    return numpy.geomspace(low, high, 16 + seed % 15)


class CoverageTest(unittest.TestCase):
    """Over 20 seeds, each true parameter lies within its 95 % interval in 17 or more,
    and the right form explains the points in 17 or more (the chi-square test rejects
    the truth in 5 % of draws)."""

    def test_forms(self):
        for text, form, (low, high), truth in FORMS:
            with self.subTest(circuit=text):
                holding = numpy.zeros(len(truth), dtype=int)
                explained = 0
                for seed in SEEDS:
                    points = noisy_points(text, band(low, high, seed), GAIN_DB_U95, PHASE_DEG_U95, seed)
                    fit = modelfit.fit_form(points, form)
                    for i, (parameter, value) in enumerate(zip(fit.parameters, truth)):
                        self.assertLess(parameter.low, parameter.value)
                        self.assertLess(parameter.value, parameter.high)
                        holding[i] += parameter.low <= value <= parameter.high
                    explained += fit.consistent
                for parameter, count in zip(fit.parameters, holding):
                    self.assertGreaterEqual(count, HOLDING, f"{parameter.name}: {count} of {len(SEEDS)}")
                self.assertGreaterEqual(explained, HOLDING)

    def test_intervals_narrow_with_the_bounds(self):
        """Bounds ten times tighter give intervals about ten times narrower: the
        weights are the bounds'."""
        f = band(2.0, 100.0, 8)
        widths = []
        for scale in (1.0, 0.1):
            fit = modelfit.fit_form(noisy_points("lowpass2:20,5", f, GAIN_DB_U95 * scale, PHASE_DEG_U95 * scale, 3),
                                    "lowpass2")
            widths.append([p.high - p.low for p in fit.parameters])
        ratio = numpy.array(widths[0]) / numpy.array(widths[1])
        numpy.testing.assert_allclose(ratio, 10.0, rtol=0.1)


class CircuitTextTest(unittest.TestCase):
    """The fit as circuit text: parse() reads it back to the fitted response, and a tf
    form reproduces the circuit's response within the points' bounds."""

    CASES = [
        # A lead network: a zero at 100 rad/s below a pole at 1000 rad/s, +20 dB at high frequency.
        ("tf:0.01,1;0.001,1", "tf:1,1", (1.0, 1000.0)),
        ("lowpass2:20,5", "tf:0,2", (2.0, 100.0)),
        ("rc:2+bandpass2:40,4", "tf:1,3", (3.0, 400.0)),
        ("rc:5", "rc", (2.0, 150.0)),
        ("notch2:50,2", "notch2", (5.0, 400.0)),
    ]

    def test_round_trip_and_response(self):
        for text, form, (low, high) in self.CASES:
            with self.subTest(circuit=text, form=form):
                f = numpy.geomspace(low, high, 30)
                points = noisy_points(text, f, GAIN_DB_U95, PHASE_DEG_U95, 11)
                fit = modelfit.fit_form(points, form)
                self.assertTrue(fit.circuit_text.startswith(form.split(":")[0] + ":"), fit.circuit_text)
                again = circuit.response(circuit.parse(fit.circuit_text), f)
                numpy.testing.assert_allclose(again, fit.response, rtol=1e-12)
                truth = circuit.response(circuit.parse(text), f)
                ratio = fit.response / truth
                self.assertLess(numpy.abs(20 * numpy.log10(numpy.abs(ratio))).max(), GAIN_DB_U95)
                self.assertLess(numpy.abs(numpy.degrees(numpy.angle(ratio))).max(), PHASE_DEG_U95)
                self.assertTrue(fit.consistent, fit.message)

    def test_element_text(self):
        """circuit.element_text: parse() reads back every number exactly."""
        for name, values, section in [
                ("rc", [0.1 + 0.2], ([1.0], [(0.1 + 0.2) * 1e-3, 1.0])),
                ("lowpass2", [12345.678901234567, 1 / 3], None),
                ("tf", ([1e-3, -0.0, 7.0], [2e-6 / 3, 1.1e-3, 1.0]), ([1e-3, 0.0, 7.0], [2e-6 / 3, 1.1e-3, 1.0]))]:
            with self.subTest(name=name):
                text = circuit.element_text(name, values)
                (parsed,) = circuit.parse(text)
                if section is None:
                    w0 = 2 * numpy.pi * values[0]
                    section = ([w0 * w0], [1.0, w0 / values[1], w0 * w0])
                self.assertEqual((parsed.num, parsed.den), section)
        with self.assertRaisesRegex(ValueError, "no coefficient"):
            circuit.element_text("tf", ([numpy.inf], [1.0, 1.0]))

    def test_lead_network_coefficients(self):
        """The lead network's parameters as the circuit text names them."""
        points = noisy_points("tf:0.01,1;0.001,1", numpy.geomspace(1, 1000, 30), GAIN_DB_U95, PHASE_DEG_U95, 5)
        fit = modelfit.fit_form(points, "tf:1,1")
        self.assertEqual([(p.name, p.unit) for p in fit.parameters], [("b_s1", "s^1"), ("b_s0", ""), ("a_s1", "s^1")])
        (section,) = circuit.parse(fit.circuit_text)
        self.assertEqual(section.den[-1], 1.0)
        numpy.testing.assert_allclose(section.num + section.den[:1], [0.01, 1.0, 0.001], rtol=0.01)


class ConsistencyTest(unittest.TestCase):
    """A form that cannot be the circuit does not explain its points, and the points it
    misses are named; only trusted points count."""

    def test_wrong_form(self):
        f = numpy.geomspace(2, 100, 24)
        for text, form in [("lowpass2:20,5", "rc"), ("lowpass2:20,5", "highpass2"), ("rc:5+rc:5", "rc"),
                           ("lowpass2:20,5", "tf:0,1")]:
            with self.subTest(circuit=text, form=form):
                fit = modelfit.fit_form(noisy_points(text, f, GAIN_DB_U95, PHASE_DEG_U95, 2), form)
                self.assertFalse(fit.consistent, fit.message)
                self.assertGreater(fit.chi_square, fit.chi_square_95)
                self.assertIn("does not explain", fit.message)
                self.assertGreater(fit.scale, 1.0)
                self.assertGreater(len(fit.beyond_hz), 3)

    def test_rc_misses_the_resonance(self):
        fit = modelfit.fit_form(noisy_points("lowpass2:20,5", numpy.geomspace(2, 100, 24), 0.05, 0.5, 4), "rc")
        near = (fit.beyond_hz > 15) & (fit.beyond_hz < 27)
        self.assertGreaterEqual(numpy.count_nonzero(near), 2, fit.beyond_hz)

    def test_no_circuit(self):
        """Points of an unstable first order, 1 / (1 - s tau) (the gain of rc:5, its phase
        leading): tf:0,1 fits them with a root in the right half-plane, which is no
        circuit: no text, the reason said, the fitted response still given."""
        f = numpy.geomspace(2, 100, 20)
        h = 1 / (1 - 2j * numpy.pi * f * 5e-3)
        points = ResponsePoints.from_arrays(f, h, numpy.full(20, 0.05), numpy.full(20, 0.5))
        fit = modelfit.fit_form(points, "tf:0,1")
        self.assertIsNone(fit.circuit_text)
        self.assertIn("the fit is no circuit the board takes", fit.message)
        self.assertIn("unstable", fit.message)
        self.assertTrue(fit.consistent)
        numpy.testing.assert_allclose(fit.response, h, rtol=1e-6)
        self.assertAlmostEqual(fit.parameters[1].value, -5e-3, delta=1e-8)

    def test_untrusted_points_do_not_count(self):
        f = numpy.geomspace(2, 100, 24)
        points = noisy_points("lowpass2:20,5", f, GAIN_DB_U95, PHASE_DEG_U95, 6)
        alone = modelfit.fit_form(points, "lowpass2")
        spoiled = points.response.copy()
        spoiled[::4] *= 3 * numpy.exp(1j)
        trusted = numpy.ones(len(f), bool)
        trusted[::4] = False
        marked = ResponsePoints.from_arrays(f, spoiled, points.gain_db_u95, points.phase_deg_u95, trusted)
        kept = ResponsePoints.from_arrays(f[trusted], points.response[trusted], points.gain_db_u95[trusted],
                                          points.phase_deg_u95[trusted])
        fit, reference = modelfit.fit_form(marked, "lowpass2"), modelfit.fit_form(kept, "lowpass2")
        self.assertEqual(fit.used.tolist(), trusted.tolist())
        for got, want in zip(fit.parameters, reference.parameters):
            self.assertAlmostEqual(got.value, want.value, delta=1e-6 * abs(want.value))
            self.assertAlmostEqual(got.high, want.high, delta=1e-6 * abs(want.high))
        self.assertNotEqual(alone.parameters[0].value, fit.parameters[0].value)
        self.assertEqual(len(fit.response), len(f))


class FormTest(unittest.TestCase):
    """What is no form, and too few points, are refused in one line."""

    def test_refused(self):
        points = noisy_points("rc:5", numpy.geomspace(2, 100, 10), GAIN_DB_U95, PHASE_DEG_U95, 1)
        for form, words in [("tf:2,1", "0 <= M <= N"), ("tf:1", "two whole orders"), ("tf:1;1", "two whole orders"),
                            ("tf:0,17", "N <= 16"), ("lowpass3", "rc, lowpass2"), ("rc:5", "rc, lowpass2"),
                            ("tf:0,0", "1 <= N")]:
            with self.subTest(form=form):
                with self.assertRaisesRegex(ToolError, words):
                    modelfit.fit_form(points, form)

    def test_too_few_points(self):
        f = numpy.geomspace(2, 100, 3)
        points = noisy_points("lowpass2:20,5", f, GAIN_DB_U95, PHASE_DEG_U95, 1)
        modelfit.fit_form(points, "tf:1,2")  # 6 values for 4 parameters
        with self.assertRaisesRegex(ToolError, "4 parameters need more than 4 bounded values; "
                                               "the trusted points give 4"):
            modelfit.fit_form(points.subset([True, True, False]), "tf:1,2")
        nothing = ResponsePoints.from_arrays(f, points.response, points.gain_db_u95, points.phase_deg_u95,
                                             numpy.zeros(3, bool))
        with self.assertRaisesRegex(ToolError, "no trusted point"):
            modelfit.fit_form(nothing, "rc")


if __name__ == "__main__":
    unittest.main()
