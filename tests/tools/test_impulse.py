"""measuretools.impulse and the stepped sine's corrected tones: what the fits make of
the conversions' noise, as their linear maps of the record predict it, against the
spread of the same fits over many draws of that noise."""

import math
import unittest

import numpy

from tooltest import first_order_at
from measuretools import stepped
from measuretools.impulse import ImpulseFit, impulse_fit, shifted_knots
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


if __name__ == "__main__":
    unittest.main()
