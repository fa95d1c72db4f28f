"""measuretools.stepped at one phase of the DAC's steps: where every conversion falls at
the same instant after a write, the record holds the circuit's step response a hold
apart only, and a tone's bound must hold what that leaves unknown. Records of exact
circuits (one or two first-order stages) at a slow plan's timing: 13 ms holds, a
conversion every 52 ms (on every fourth write) or every 51 ms (at every phase)."""

import math
import unittest

import numpy

from tooltest import first_order_at
from measuretools import stepped
from measuretools.board import dac_volts
from measuretools.timeline import Timeline, step_phase_spread
from measuretools.toneplan import Plan, lay_out_tones
from measuretools.uncertainty import NORMAL_95

HOLD_MS, SAMPLES = 13, 246
FREQUENCIES = (1.0, 1.5, 2.35, 3.6)


def stages_at(write_times, write_volts, sample_times, taus_s):
    """First-order stages in cascade (time constants taus_s, one or two) driven by a
    held DAC output from 0 V, solved exactly at the sample instants; a write at the
    very time of a sample counts for it."""
    if len(taus_s) == 1:
        return first_order_at(write_times, write_volts, sample_times, taus_s[0])[0]
    a, b = taus_s
    events = sorted([(t, 0, v) for t, v in zip(write_times, write_volts)] +
                    [(t, 1, i) for i, t in enumerate(sample_times)])
    level, first, second, then = 0.0, 0.0, 0.0, 0.0
    readings = numpy.zeros(len(sample_times))
    for time, kind, what in events:
        # The second stage driven by the first's exponential approach to the level.
        span, k = time - then, a * (first - level) / (a - b)
        second = level + k * math.exp(-span / a) + (second - level - k) * math.exp(-span / b)
        first = level + (first - level) * math.exp(-span / a)
        then = time
        if kind == 0:
            level = what
        else:
            readings[what] = second
    return readings


def exact(taus_s, frequency):
    return numpy.prod([1 / (1 + 2j * math.pi * frequency * tau) for tau in taus_s])


def slow_run(taus_s, interval_ms):
    """(timeline, record, tones) of one run of the slow plan through the stages."""
    tones = lay_out_tones(FREQUENCIES, HOLD_MS, 1, 3, lead_in_ms=500.0)
    volts = dac_volts(Plan(HOLD_MS, 1.65, 1.2, tones).signal())
    write_times = numpy.arange(len(volts)) * HOLD_MS / 1000.0
    sample_times = numpy.arange(SAMPLES) * interval_ms / 1000.0
    record = stages_at(write_times, volts, sample_times, taus_s)
    return Timeline(sample_times, write_times, volts, 0.0), record, tones


class StepPhaseTest(unittest.TestCase):
    def test_how_much_of_a_hold_the_conversions_cover(self):
        hold = 0.013
        writes = numpy.arange(100) * hold
        cases = [
            # (what, conversions' instants, spread)
            ("on every fourth write", numpy.arange(20) * 4 * hold, 0.0),
            ("a fixed 5 ms after every fourth write", numpy.arange(20) * 4 * hold + 0.005, 0.0),
            # Just before and just after a write are one phase, across the hold's end.
            ("on either side of the writes", writes[1:21] + numpy.tile([-1e-6, 1e-6], 10), 2e-6 / hold),
            ("at two phases, half a hold apart", numpy.arange(20) * 1.5 * hold, 0.5),
            ("every 51 ms: at every millisecond of the hold", numpy.arange(20) * 0.051, 12 / 13),
            ("a single conversion", numpy.array([0.02]), 1.0),
            ("conversions after the last write only", numpy.array([2.0, 2.1, 2.2]), 1.0),
        ]
        for what, samples, spread in cases:
            with self.subTest(what):
                self.assertAlmostEqual(step_phase_spread(samples, writes, hold), spread, places=6)
        self.assertEqual(step_phase_spread(numpy.arange(5) * 0.052, writes, 0.0), 1.0)


class OnePhaseBoundTest(unittest.TestCase):
    """Each tone corrected with the run's impulse fit against the circuit's response: the
    error within the bound (its model error and 95 % of its noise). At one phase the
    correction's bound was a tenth of itself: tone 1 through rc:2+rc:25 lay 0.09 deg off
    against a bound of 0.02 deg, through rc:2 1.1 deg against 0.06 deg. Bounding the whole
    first hold's mass anywhere within it held too, but left a slow decay's bound ten times
    its error (0.075 of |H| at 3.6 Hz through rc:25). At every phase the bound is the fit's
    alone, as tight as before."""

    def test_the_bound_holds_what_one_phase_leaves_unknown(self):
        cases = [
            # (stages' time constants in s, sample interval ms, the largest bound relative to |H| or None)
            ((0.002,), 52, None),  # faster than a hold: the record cannot tell when within it
            ((0.005,), 52, None),
            # A response that goes on from hold to hold is followed by the record: only what
            # does not (the rise within the first hold) is unplaced.
            ((0.002, 0.025), 52, 0.02),
            ((0.025,), 52, 0.02),
            ((0.025,), 51, 0.004),
        ]
        for taus, interval, tightest in cases:
            with self.subTest(taus=taus, interval=interval):
                timeline, record, tones = slow_run(taus, interval)
                model = stepped.RunModel(timeline, record)
                for tone in tones:
                    fitted = stepped.tone_response(timeline, record, tone, HOLD_MS / 1000.0, model)
                    truth = exact(taus, fitted.frequency_hz)
                    error = abs(fitted.y / fitted.x - truth)
                    noise = NORMAL_95 * math.sqrt(numpy.trace(fitted.covariance)) / abs(fitted.x)
                    bound = fitted.model_error / abs(fitted.x) + noise
                    self.assertLessEqual(error, bound, f"tone {tone.number} at {fitted.frequency_hz:.3f} Hz")
                    if tightest is not None:
                        self.assertLess(bound / abs(truth), tightest, f"tone {tone.number}")


if __name__ == "__main__":
    unittest.main()
