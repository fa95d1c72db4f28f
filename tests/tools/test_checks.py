"""measuretools.checks: which readings at a rail are clipped, on records of known circuits
whose input beyond the rail is known by construction."""

import unittest

import numpy

from tooltest import first_order_at
from measuretools import board
from measuretools.checks import SAMPLE_CLIPPED, check_run
from measuretools.timeline import Timeline

HOLD_S, INTERVAL_S, SAMPLES = 1e-3, 4e-3, 250
OFFSET_VOLTS, TAU_S = 1.65, 5.3e-3
NOISE_CODES = 2.0


def lead_or_lag(write_times, write_volts, sample_times, high_gain):
    """(high_gain tau s + 1) / (tau s + 1) driven by the held DAC output from 0 V: high_gain
    times the input plus (1 - high_gain) times the low-pass of it (1 for a plain low-pass)."""
    lowpass, _, _ = first_order_at(write_times, write_volts, sample_times, TAU_S)
    held = numpy.array([write_volts[numpy.searchsorted(write_times, t, side="right") - 1] if t >= write_times[0]
                        else 0.0 for t in sample_times])
    return high_gain * held + (1 - high_gain) * lowpass


def response(frequency_hz, high_gain):
    s = 2j * numpy.pi * frequency_hz * TAU_S
    return (high_gain * s + 1) / (s + 1)


class ClippingTest(unittest.TestCase):
    def record(self, high_gain, before_volts):
        """A run switched on from 0 V: before_volts for 150 ms (the offset, or 0 V at rest),
        a uniform noise of 0.1 V about the offset for 400 ms, the offset to the end; read as
        the ADC reads it, with noise, every 4 ms at the DAC's writes."""
        volts = numpy.full(1000, OFFSET_VOLTS)
        volts[:150] = before_volts
        volts[150:550] += numpy.random.default_rng(3).uniform(-0.1, 0.1, 400)
        times = numpy.arange(1000) * HOLD_S
        samples = numpy.arange(SAMPLES) * INTERVAL_S
        exact = lead_or_lag(times, volts, samples, high_gain)
        noise = NOISE_CODES * numpy.random.default_rng(5).standard_normal(SAMPLES)
        codes = numpy.clip(numpy.floor(exact / board.ADC_STEP_VOLTS + noise), 0, board.ADC_STEPS - 1).astype(int)
        return Timeline(samples, times, volts, 0.0), codes, exact

    def test_readings_at_a_rail(self):
        top = (board.ADC_STEPS - 1) * board.ADC_STEP_VOLTS
        cases = [
            # (name, the circuit's gain at high frequencies, the level before the burst)
            # The switch-on step through a ten-fold direct path: the first three readings
            # lie beyond the upper rail (16.5, 8.6 and 4.9 V); the first alone sets the
            # fit's direct term, and kept it would bend the whole response.
            ("a lead switched on", 10.0, OFFSET_VOLTS),
            # A low-pass resting at 0 V before its burst: its readings at the lower rail are
            # the rest, not beyond it.
            ("a low-pass at rest at 0 V", 1.0, 0.0),
        ]
        frequencies = numpy.array([5.0, 20.0, 50.0])
        for name, high_gain, before in cases:
            with self.subTest(name):
                timeline, codes, exact = self.record(high_gain, before)
                check = check_run(1, timeline, codes * board.ADC_STEP_VOLTS, codes)
                beyond = (exact > top) | (exact < 0)
                clipped = (check.flags & SAMPLE_CLIPPED) != 0
                numpy.testing.assert_array_equal(clipped, beyond, name)
                relative = numpy.abs(check.fit.response(frequencies) / response(frequencies, high_gain) - 1)
                self.assertLess(relative.max(), 0.02, name)


if __name__ == "__main__":
    unittest.main()
