"""measuretools.impulse and the stepped sine's corrected tones: what the fits make of
the conversions' noise, as their linear maps of the record predict it, against the
spread of the same fits over many draws of that noise; and the quantiser's error of
readings no noise dithers, which repeats from run to run."""

import math
import unittest

import numpy

from tooltest import first_order_at, first_order_nominal
from measuretools import stepped
from measuretools.board import ADC_STEP_VOLTS, ADC_STEPS
from measuretools.nominal import nominal_estimate
from measuretools.uncertainty import quantisation_errors
from measuretools.impulse import (Designs, ImpulseFit, JointImpulseFit, impulse_fit, impulse_response_map,
                                  lag_knots, shifted_knots)
from measuretools.toneplan import Tone

HOLD_S, INTERVAL_S, TAU_S = 1e-3, 4e-3, 5e-3
SAMPLES, VALUES = 250, 1000
NOISE_VOLTS = 0.016
DRAWS = 300
# DRAWS draws give an rms within about 1 / sqrt(2 DRAWS) = 4 % of the truth at one
# sigma: a map that is right lies within 13 %, one that misses a term or a column not.
AGREEMENT = 0.13


# Tones of 10, 20 and 40 Hz, each settling 2 cycles and measured over 3.
TONES = [Tone(1, 10.0, 0, 200, 300, 3), Tone(2, 20.0, 500, 100, 150, 3), Tone(3, 40.0, 750, 50, 75, 3)]


def drive(kind):
    """(write times, write volts) of DAC values held HOLD_S: a uniform noise, or
    TONES as a stepped sine (each from its first value, at phase 0 there)."""
    times = numpy.arange(VALUES) * HOLD_S
    if kind == "noise":
        return times, 1.65 + numpy.random.default_rng(3).uniform(-1, 1, VALUES)
    volts = numpy.full(VALUES, 1.65)
    for tone in TONES:
        n = numpy.arange(tone.end - tone.first)
        volts[tone.first:tone.end] += 0.8 * numpy.sin(2 * math.pi * tone.frequency_hz * n * HOLD_S)
    return times, volts


def record_of(times, volts, noise):
    sample_times = numpy.arange(SAMPLES) * INTERVAL_S
    clean, _, _ = first_order_at(times, volts, sample_times, TAU_S)
    return sample_times, clean + noise


def fitted(times, volts, noise, knots=None):
    """(fit, sample times, record): impulse_fit's choice, or the fit on these knots with
    its shifted beside it (the noise maps are those of one set of knots)."""
    sample_times, record = record_of(times, volts, noise)
    if knots is None:
        return impulse_fit(sample_times, record, times, volts), sample_times, record
    fit = ImpulseFit(sample_times, record, times, volts, knots=knots)
    fit.shifted = ImpulseFit(sample_times, record, times, volts, knots=shifted_knots(knots))
    return fit, sample_times, record


class ResponseMapTest(unittest.TestCase):
    """The map from a fit's coefficients to its response is the transform of its impulse
    response (the direct term and each knot's triangle), integrated numerically."""

    def test_against_the_integral(self):
        rng = numpy.random.default_rng(5)
        for name, knots in (("the usual knots", lag_knots(1e-3, 8e-3, 0.1)),
                            ("the shifted ones", shifted_knots(lag_knots(1e-3, 8e-3, 0.1))),
                            ("two knots", numpy.array([0.0, 2e-3]))):
            with self.subTest(name):
                frequencies = numpy.array([0.5, 7.0, 40.0, 123.0])
                coefficients = rng.normal(size=len(knots) + 1)
                t = numpy.linspace(0.0, knots[-1], 400001)
                h = sum(c * numpy.interp(t, knots, numpy.eye(len(knots))[k])
                        for k, c in enumerate(coefficients[2:]))
                kernel = numpy.exp(-2j * numpy.pi * numpy.outer(frequencies, t))
                expected = coefficients[1] + numpy.trapz(h * kernel, t, axis=1)
                got = impulse_response_map(knots, frequencies) @ coefficients
                self.assertLess(numpy.abs(got - expected).max(), 1e-6 * numpy.abs(expected).max())


class JointFitTest(unittest.TestCase):
    """One response fitted to two runs of a first-order circuit at once predicts each run's
    conversions, and those of any other drive, as the circuit answers them; the runs'
    columns worked out ahead give the same fit, and those of other drives or knots are
    not taken for them; its covariance begun ahead is the same."""

    def setUp(self):
        self.times, self.volts = drive("noise")
        self.other = 1.65 + numpy.random.default_rng(4).uniform(-1, 1, VALUES)
        self.u, first = record_of(self.times, self.volts, 0.0)
        _, second = record_of(self.times, self.other, 0.0)
        use = numpy.ones(SAMPLES, dtype=bool)
        self.knots = ImpulseFit(self.u, first, self.times, self.volts).knots
        self.parts = [(self.u, first, self.times, self.volts, use), (self.u, second, self.times, self.other, use)]

    def test_predictions(self):
        u, times, volts, other = self.u, self.times, self.volts, self.other
        model = JointImpulseFit(self.parts, self.knots)
        cases = [
            # (name, the part, the drive predicted)
            ("the first run", 0, volts),
            ("the second run", 1, other),
            ("the first run's part on the second's drive", 0, other),
            ("the second run's part on a drive twice the first's", 1, 2 * volts),
        ]
        for name, part, levels in cases:
            with self.subTest(name):
                answer, _, _ = first_order_at(times, levels, u, TAU_S)
                predicted = model.predict(part, u, times, levels)
                self.assertLess(numpy.abs(predicted - answer).max(), 0.01 * numpy.abs(answer).max())

    def test_columns_worked_out_ahead(self):
        plain = JointImpulseFit(self.parts, self.knots)
        cases = [
            # (name, (drive levels, knots) per design worked out ahead)
            ("the runs' own", [(self.volts, self.knots), (self.other, self.knots)]),
            ("the first run's alone", [(self.volts, self.knots)]),
            ("other drives", [(self.other, self.knots), (2 * self.other, self.knots)]),
            ("other knots", [(self.volts, shifted_knots(self.knots)), (self.other, self.knots[:-1])]),
        ]
        for name, ahead in cases:
            with self.subTest(name):
                designs = Designs()
                for levels, knots in ahead:
                    designs.add(self.u, self.times, levels, knots)
                model = JointImpulseFit(self.parts, self.knots, designs)
                self.assertEqual(model.coefficients.tobytes(), plain.coefficients.tobytes())
                self.assertEqual(model.offsets.tobytes(), plain.offsets.tobytes())

    def test_covariance_begun_ahead(self):
        """The covariance's SVD begun in a thread of its own is the one taken when first used."""
        frequencies = numpy.array([5.0, 20.0, 45.0])
        plain = JointImpulseFit(self.parts, self.knots).response_covariance(frequencies, 1e-6)
        model = JointImpulseFit(self.parts, self.knots)
        model.covariance_ahead()
        self.assertEqual(model.response_covariance(frequencies, 1e-6).tobytes(), plain.tobytes())


class NoiseMapTest(unittest.TestCase):
    """Each predicted rms (from one fit of one record) against the rms over DRAWS draws of
    the noise of the same quantity's departure from its noiseless value."""

    def spread(self, kind, quantity):
        """(predicted rms, observed rms) of quantity(fit, sample_times, record, times, volts)
        -> (complex values, predicted rms per value)."""
        times, volts = drive(kind)
        rng = numpy.random.default_rng(11)
        chosen = fitted(times, volts, numpy.zeros(SAMPLES))
        knots = chosen[0].knots
        clean = quantity(*chosen, times, volts)[0]
        departures, predicted = [], []
        for _ in range(DRAWS):
            values, rms = quantity(*fitted(times, volts, rng.normal(0, NOISE_VOLTS, SAMPLES), knots), times, volts)
            departures.append(values - clean)
            predicted.append(rms)
        observed = numpy.sqrt(numpy.mean(numpy.abs(numpy.array(departures)) ** 2, axis=0))
        return numpy.mean(predicted, axis=0), observed

    def test_predicted_noise_matches_its_spread(self):
        frequencies = numpy.array([5.0, 20.0, 60.0, 110.0])

        def response(fit, sample_times, record, times, volts):
            covariance = fit.response_covariance(frequencies, NOISE_VOLTS ** 2)
            return fit.response(frequencies), numpy.sqrt(numpy.trace(covariance, axis1=1, axis2=2))

        def knots_difference(fit, sample_times, record, times, volts):
            # The difference's noise is as large as the response's own: counted as
            # the model's error, it was the noise twice over.
            return (fit.model_difference(frequencies),
                    fit.difference_by_chance(frequencies, NOISE_VOLTS ** 2))

        def corrected_tones(fit, sample_times, record, times, volts):
            values, rms = [], []
            for tone in TONES:
                inside = (sample_times >= times[tone.start]) & (sample_times < tone.end * HOLD_S)
                u = sample_times[inside] - times[tone.start]
                x = 2 / (tone.measured * HOLD_S) * stepped.held_transform(
                    times - times[tone.start], volts, 0.0, tone.measured * HOLD_S, [tone.frequency_hz])[0]
                y = stepped.sine_fit(u, record[inside], tone.frequency_hz)[0]
                correction = (stepped.sine_fit(u, fit.fitted[inside], tone.frequency_hz)[0]
                              - fit.response([tone.frequency_hz])[0] * x)
                covariance = stepped.corrected_covariance(fit, inside, u, tone.frequency_hz, x, NOISE_VOLTS ** 2)
                values.append(y - correction)
                rms.append(math.sqrt(numpy.trace(covariance)))
            return numpy.array(values), numpy.array(rms)

        cases = [
            # (what, drive, quantity)
            ("response", "noise", response),
            ("knots' difference", "noise", knots_difference),
            ("corrected tones", "steps", corrected_tones),
        ]
        for what, kind, quantity in cases:
            with self.subTest(what):
                predicted, observed = self.spread(kind, quantity)
                numpy.testing.assert_allclose(predicted, observed, rtol=AGREEMENT, err_msg=what)


class QuantisationTest(unittest.TestCase):
    """Readings that no noise dithers carry the quantiser's error as it stands: runs
    that replay the signal read the same codes, and their mean holds that error whole."""

    PERIOD_MS, COUNT, TAU_MS = 1000, 250, 5.0

    def readings(self, noise_lsb, runs, seed=7):
        """runs records of a uniform noise about 1.65 V through the RC, at rest at 0 V
        before and after (every run starts where the one before ended), read as the ADC
        reads them (the code below the input) with Gaussian noise of noise_lsb codes."""
        values = numpy.zeros(VALUES)
        values[100:600] = 1.65 + numpy.random.default_rng(3).uniform(-0.8, 0.8, 500)
        exact = first_order_nominal(values, self.PERIOD_MS, self.COUNT, self.TAU_MS)
        rng = numpy.random.default_rng(seed)
        table = [numpy.clip(numpy.floor(exact / ADC_STEP_VOLTS + noise_lsb * rng.standard_normal(len(exact))),
                            0, ADC_STEPS - 1) * ADC_STEP_VOLTS for _ in range(runs)]
        return numpy.array(table), values

    def bounds(self, noise_lsb, runs):
        table, values = self.readings(noise_lsb, runs)
        estimate = nominal_estimate(table, values, self.PERIOD_MS, -40)
        return estimate.frequency_hz, estimate.gain_db_u95, estimate.phase_deg_u95

    def test_three_runs_against_one(self):
        # (readings, noise codes, what the three runs' bounds are of one run's, at most and at least)
        cases = [("the same codes in every run", 0.0, 0.95, None),
                 ("dithered by noise, independent", 2.0, None, 0.8)]
        for name, noise, least, most in cases:
            with self.subTest(name):
                f1, *one = self.bounds(noise, 1)
                f3, *three = self.bounds(noise, 3)
                numpy.testing.assert_array_equal(f1, f3)
                points = f1 > 0
                for mine, theirs in zip(three, one):
                    ratio = mine[points] / theirs[points]
                    if least is not None:
                        # Their mean holds the one error whole: no narrower than one run's.
                        self.assertGreaterEqual(ratio.min(), least, name)
                    if most is not None:
                        # Independent errors average: about 1 / sqrt(3) of one run's.
                        self.assertLessEqual(numpy.median(ratio), most, name)

    def test_quantisation_errors(self):
        """Each conversion's error at each offset, as the ADC reads the fitted input so moved."""
        step = ADC_STEP_VOLTS
        quiet = numpy.random.default_rng(1).uniform(-0.2, 0.2, 50) * step
        loud = numpy.random.default_rng(1).normal(0, 3, 50) * step
        # (name, fitted input (V), residual (V); errors expected: None, or their range)
        cases = [("inside the range", numpy.linspace(1.0, 1.01, 50), quiet, (-step, 0.0)),
                 ("below 0 V: read as 0, the error up to the input's depth", numpy.full(50, -2.5 * step), quiet,
                  (1.5 * step, 2.5 * step)),
                 ("dithered by noise of 3 steps", numpy.linspace(1.0, 1.01, 50), loud, None)]
        for name, fitted, residual, expected in cases:
            with self.subTest(name):
                fit = type("Fit", (), dict(fitted=fitted, residual=residual, use=numpy.ones(50, dtype=bool)))
                errors = quantisation_errors(fit)
                if expected is None:
                    self.assertIsNone(errors)
                    continue
                self.assertEqual(errors.shape[0], 50)
                self.assertGreaterEqual(errors.min(), expected[0] - 1e-12)
                self.assertLessEqual(errors.max(), expected[1] + 1e-12)
                # The offsets span the step: the errors of one conversion cover it.
                self.assertGreater(numpy.ptp(errors, axis=1).min(), 0.9 * step)


if __name__ == "__main__":
    unittest.main()
