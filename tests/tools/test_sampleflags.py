"""measuretools.sampleflags: which samples lie at a rail, failed or follow a pause, on
small records whose flags are known by construction."""

import types
import unittest

import numpy

import tooltest  # noqa: F401  (puts the tools' module on the path)
from measuretools import board, sampleflags


def trace_run(codes, sample_times=None, write_times=()):
    """What trace.read_trace gives for one run, as far as the flags read it."""
    count = len(codes)
    times = numpy.arange(count) * 0.004 if sample_times is None else numpy.asarray(sample_times, dtype=float)
    return types.SimpleNamespace(codes=numpy.asarray(codes), sample_times=times,
                                 write_times=numpy.asarray(write_times, dtype=float))


def table_of(codes):
    """The table measure writes for these codes: a failed one (-1) as 0 V, six decimals."""
    return numpy.round(board.adc_volts(numpy.maximum(numpy.asarray(codes), 0)), 6)[None, :]


class RailTest(unittest.TestCase):
    def test_codes_near_either_rail_are_at_a_rail(self):
        cases = [
            # (code, lower rail, upper rail)
            (0, True, False), (2, True, False), (3, False, False), (2048, False, False),
            (4092, False, False), (4093, False, True), (4095, False, True),
        ]
        codes = [code for code, _, _ in cases]
        flags = sampleflags.sample_flags(table_of(codes))
        self.assertEqual(flags.codes[0].tolist(), codes)  # the codes recovered from the volts
        for i, (code, low, high) in enumerate(cases):
            with self.subTest(code=code):
                self.assertEqual((flags.low[0, i], flags.high[0, i]), (low, high))
        self.assertFalse(flags.failed.any() or flags.paused.any())
        self.assertEqual(flags.run_lines(1),
                         ["run 1: 2 of 7 conversions at the ADC's lower rail (the input may lie below it)",
                          "run 1: 2 of 7 conversions at the ADC's upper rail (the input may lie above it)"])


class TraceFlagsTest(unittest.TestCase):
    def test_failed_and_disturbed_samples_from_the_trace(self):
        codes = [1000, -1, -1, 1200, 0, 1300, 1400, 1500, 1600, 1700]
        times = numpy.arange(10) * 0.004
        times[6:] += 0.1  # the sampler paused before sample 7
        # The generator, 1 ms a value, paused 50 ms from 6 ms: samples at 8, 12 .. 52 ms fall in it.
        writes = numpy.concatenate([numpy.arange(7) * 0.001, 0.056 + numpy.arange(100) * 0.001])
        flags = sampleflags.sample_flags(table_of(codes), [trace_run(codes, times, writes)])
        self.assertEqual(numpy.flatnonzero(flags.failed[0]).tolist(), [1, 2])
        # A failed sample reads 0 V but does not count at the rail; a true 0 does.
        self.assertEqual(numpy.flatnonzero(flags.low[0]).tolist(), [4])
        in_generator_pause = [i for i in range(10) if 0.006 < times[i] < 0.056]
        self.assertEqual(numpy.flatnonzero(flags.paused[0]).tolist(), sorted(set(in_generator_pause + [6])))
        self.assertIn("run 1: 2 of 10 conversions failed", " ".join(flags.run_lines(1)))

    def test_threads_without_pauses_have_no_pace_to_be_late_against(self):
        # measure's generator with a period under 1000 ms writes without pausing.
        codes = [1000] * 5
        flags = sampleflags.sample_flags(table_of(codes), [trace_run(codes, write_times=[0, 0, 0, 0.001, 0.001])])
        self.assertFalse(flags.any.any())
        self.assertEqual(flags.run_lines(1), [])


if __name__ == "__main__":
    unittest.main()
