"""The verdict and the Bode table: every reason word through the table's writer and
reader, and no point trusted in an estimate that is not trusted as a whole, in a
measurement's table and in a sweep's joined one."""

import os
import tempfile
import unittest

import numpy

from tooltest import bode_table
from measuretools import bodetable, estimator, response, verdict
from measuretools.board import ADC_STEP_VOLTS
from measuretools.estimation import Estimate
from measuretools.uncertainty import Bounds

POINTS = 5


def estimate(whole, findings=None, level=None):
    """An estimate of POINTS sound points (well above the steps, coherent, tightly bounded)
    with the given evidence on the whole and per point."""
    frequency = numpy.linspace(5, 25, POINTS)
    response_ = numpy.full(POINTS, 0.5 + 0.5j)
    bounds = Bounds(response_, numpy.zeros((POINTS, 2, 2)) + 1e-12 * numpy.eye(2))
    level = numpy.full(POINTS, 0.5) if level is None else level
    return Estimate("trace", frequency, response_, numpy.arange(1, POINTS + 1), numpy.ones(POINTS),
                    numpy.zeros(POINTS), level, [], whole, bounds, runs=3, findings=findings)


def write_and_read(table):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bode.txt")
        with open(path, "w") as stream:
            stream.write(bodetable.format_table(table))
        return bode_table(path)


class VerdictTest(unittest.TestCase):
    def test_a_sound_estimate_is_trusted_throughout(self):
        read = write_and_read(estimator.as_table(estimate(verdict.EstimateEvidence(runs_kept=3, agree=True))))
        self.assertTrue(read.verdict().trusted)
        self.assertTrue(read.trusted.all())
        self.assertEqual(read.reasons, [""] * POINTS)

    def test_every_way_an_estimate_is_untrusted_as_a_whole_leaves_no_point_trusted(self):
        cases = [
            (dict(agree=False), verdict.DISAGREE),
            (dict(time_scale_known=False), verdict.TIME_SCALE),
            (dict(traced=False), verdict.NO_TRACE),
            (dict(misfit=True), verdict.RESIDUAL),
            (dict(paced_off=True, traced=False), verdict.TIMING),
            (dict(run_problems=["clipped", "not linear"]), verdict.CLIPPED),
            (dict(run_problems=["failed"]), verdict.FAILED),
            (dict(runs_kept=0), verdict.DISAGREE),
        ]
        for evidence, reason in cases:
            with self.subTest(evidence=evidence):
                whole = verdict.EstimateEvidence(**dict(dict(runs_kept=3, agree=True), **evidence))
                read = write_and_read(estimator.as_table(estimate(whole)))
                self.assertFalse(read.trusted.any())
                self.assertEqual(read.reasons, [reason.word] * POINTS)
                self.assertEqual(read.verdict().word, reason.word)
                self.assertEqual(read.verdict().sentence, reason.sentence)

    def test_a_point_keeps_its_own_reason_unless_the_whole_one_comes_first(self):
        level = numpy.full(POINTS, 0.5)
        level[0] = ADC_STEP_VOLTS  # below two steps: quantisation
        unsettled = numpy.zeros(POINTS, dtype=bool)
        unsettled[1] = True
        for evidence, expected in (
                (dict(), ["quantisation", "settling", "", "", ""]),
                (dict(traced=False), ["quantisation", "settling", "no trace", "no trace", "no trace"]),
                (dict(run_problems=["clipped"]), ["clipped"] * POINTS),
                (dict(time_scale_known=False), ["time scale"] * POINTS)):
            with self.subTest(evidence=evidence):
                whole = verdict.EstimateEvidence(**dict(dict(runs_kept=3, agree=True), **evidence))
                table = estimator.as_table(estimate(whole, dict(unsettled=unsettled), level))
                self.assertEqual(write_and_read(table).reasons, expected)

    def test_every_reason_word_comes_back_untrusted_with_its_own_word(self):
        words = [reason.word for reason in verdict.REASONS]
        columns = {"bin": numpy.arange(len(words), dtype=float), "frequency_hz": numpy.arange(1.0, len(words) + 1),
                   "trusted": numpy.zeros(len(words))}
        read = write_and_read(bodetable.BodeTable(columns, words))
        self.assertEqual(read.reasons, words)
        self.assertFalse(read.trusted.any())
        for word in words:
            self.assertIs(verdict.reason_for(word).word, word)

    def test_a_joined_table_keeps_each_measurement_s_verdict(self):
        sound = estimator.as_table(estimate(verdict.EstimateEvidence(runs_kept=3, agree=True)))
        condemned = estimator.as_table(estimate(verdict.EstimateEvidence(runs_kept=3, agree=False)))
        read = write_and_read(response.join([(1, sound), (2, condemned)]))
        measurement = read.column("measurement")
        self.assertTrue(read.trusted[measurement == 1].all())
        self.assertFalse(read.trusted[measurement == 2].any())
        self.assertEqual(set(read.rows(measurement == 2).reasons), {verdict.DISAGREE.word})
        self.assertTrue(read.verdict(1).trusted)
        self.assertEqual(read.verdict(2).word, verdict.DISAGREE.word)


class TableReaderTest(unittest.TestCase):
    HEADER = "# bin frequency_hz gain_db trusted reason\n"

    def read_text(self, data):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bode.txt")
            with open(path, "wb") as stream:
                stream.write(data)
            return bodetable.read_table(path)

    def test_what_is_not_a_table_is_one_line_naming_it(self):
        cases = [
            (b"", "no header line"),
            (b"1 2 3 1 -\n", "a row before the header line"),
            (self.HEADER.encode() + b"1 5 -3 1\n", "4 fields, the header names 5"),
            (self.HEADER.encode() + b"1 five -3 1 -\n", "a field that is not a number"),
            (self.HEADER.encode() + b"1 nan -3 1 -\n", "frequency nan is not a frequency"),
            (self.HEADER.encode() + b"1 -5 -3 1 -\n", "frequency -5 is not a frequency"),
            (self.HEADER.encode() + b"1 5 -3 2 -\n", "trusted is neither 0 nor 1"),
            (self.HEADER.encode() + b"1 5 -3 1 clipped\n", "trusted, yet with the reason clipped"),
            (self.HEADER.encode() + b"1 5 -3 0 -\n", "not trusted, yet with no reason"),
            (b"\xff\xfe" + self.HEADER.encode(), "not UTF-8"),
        ]
        for data, said in cases:
            with self.subTest(data=data):
                with self.assertRaisesRegex(bodetable.ToolError, said):
                    self.read_text(data)
        with self.assertRaisesRegex(bodetable.ToolError, "No such file"):
            bodetable.read_table("/nonexistent/bode.txt")


if __name__ == "__main__":
    unittest.main()
