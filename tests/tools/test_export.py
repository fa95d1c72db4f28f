"""measuretools.points and measuretools.export: points checked and put in frequency
order; their CSV read back by the csv module and by pandas with the right types."""

import csv
import io
import math
import unittest

import numpy
import pandas

from tooltest import TempDirTest, noisy_points
from measuretools import export
from measuretools.cli import ToolError
from measuretools.points import ResponsePoints

HEADER = ["frequency_hz", "gain", "gain_db", "phase_deg", "gain_db_u95", "phase_deg_u95", "gain_db_upper",
          "trusted", "reason"]


def sample_points(measurement=True):
    """Points of lowpass2:20,5 with one only an upper bound, one with a reason holding a
    comma and a quote, one at a frequency that needs six digits."""
    f = numpy.array([1.0, 2.5, 10.0, 20.0, 40.0, 123.4567])
    points = noisy_points("lowpass2:20,5", f, 0.05, 0.5, 3)
    gain_u, phase_u = points.gain_db_u95.copy(), points.phase_deg_u95.copy()
    gain_u[4], phase_u[4] = numpy.inf, 180.0
    reason = ["", "", 'coherence, "low"', "", "below the noise", ""]
    return ResponsePoints.from_arrays(f, points.response, gain_u, phase_u, [r == "" for r in reason], reason,
                                      [1, 1, 2, 2, 3, 3] if measurement else None)


class PointsTest(unittest.TestCase):
    def test_order_and_defaults(self):
        points = ResponsePoints.from_arrays([30.0, 10.0, 20.0], [0.5, 1.0, 1j], [0.1, 0.2, numpy.inf],
                                            [1.0, 2.0, 180.0], reason=["c", "a", "b"], measurement=[3, 1, 2])
        numpy.testing.assert_array_equal(points.frequency_hz, [10.0, 20.0, 30.0])
        self.assertEqual(points.reason, ["a", "b", "c"])
        numpy.testing.assert_array_equal(points.measurement, [1, 2, 3])
        # Trusted by default where both bounds are finite.
        self.assertEqual(points.trusted.tolist(), [True, False, True])
        # The most the gain can be: |H| (1 + r), gain_db_u95 = -20 log10(1 - r).
        relative = 1 - 10 ** (-0.2 / 20)
        self.assertAlmostEqual(points.gain_db_upper[0], 20 * math.log10(1 + relative))
        self.assertEqual(points.gain_db_upper[1], numpy.inf)
        self.assertEqual(points.subset([True, False, True]).reason, ["a", "c"])

    def test_from_estimate(self):
        """An estimate's points: trusted where no reason flags one, and none where the
        estimate as a whole is not to be trusted."""
        from measuretools.estimation import Estimate
        from measuretools.uncertainty import Bounds
        from measuretools.verdict import EstimateEvidence
        response = numpy.array([1.0, 0.5, 0.25], dtype=complex)
        bounds = Bounds(response, numpy.zeros((3, 2, 2)) + 1e-12 * numpy.eye(2))
        for agree, own in ((True, ""), (False, "runs disagree")):
            estimate = Estimate("test", [10.0, 20.0, 30.0], response, [1, 2, 3], [1, 0.5, 1], [0, 0, 0],
                                [1, 1, 1], [], EstimateEvidence(runs_kept=3, agree=agree), bounds, runs=3)
            points = ResponsePoints.from_estimate(estimate)
            self.assertEqual(points.trusted.tolist(), [agree, False, agree])
            self.assertEqual(points.reason, [own, "coherence", own])
            numpy.testing.assert_array_equal(points.gain_db_upper, estimate.gain_db_upper)

    def test_refused(self):
        for args, words in [(([1.0, 2.0], [1, 1], [0.1], [1, 1]), "gain_db_u95 has 1 points"),
                            (([1.0, 1.0], [1, 1], [0.1, 0.1], [1, 1]), "two points at one frequency"),
                            (([0.0, 1.0], [1, 1], [0.1, 0.1], [1, 1]), "above 0 Hz"),
                            (([numpy.nan, 1.0], [1, 1], [0.1, 0.1], [1, 1]), "finite"),
                            (([1.0, 2.0], [1, 1], [-0.1, 0.1], [1, 1]), "negative")]:
            with self.subTest(words=words):
                with self.assertRaisesRegex(ValueError, words):
                    ResponsePoints.from_arrays(*args)


class CsvTest(TempDirTest):
    def test_lines_and_fields(self):
        points = sample_points()
        path = self.dir / "bode.csv"
        export.write_csv(points, path)
        data = path.read_bytes()
        self.assertTrue(data.endswith(b"\r\n"))
        self.assertEqual(data.count(b"\r\n"), len(points) + 1)
        self.assertEqual(data.count(b"\n"), len(points) + 1)
        rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
        self.assertEqual(rows[0], HEADER + ["measurement"])
        self.assertEqual(len(rows), len(points) + 1)
        for row, f, gain, db, phase, gu, pu, upper in zip(
                rows[1:], points.frequency_hz, points.gain, points.gain_db, points.phase_deg, points.gain_db_u95,
                points.phase_deg_u95, points.gain_db_upper):
            numbers = [float(x) for x in row[:7]]
            # Each within the last digit its column prints.
            for got, want, tolerance in [(numbers[0], f, 5e-6 * f), (numbers[1], gain, 5e-6 * gain),
                                         (numbers[2], db, 5e-5), (numbers[3], phase, 5e-4),
                                         (numbers[4], gu, 5e-5), (numbers[5], pu, 5e-4), (numbers[6], upper, 5e-5)]:
                if math.isinf(want):
                    self.assertEqual(got, want)
                else:
                    self.assertAlmostEqual(got, want, delta=tolerance)
        self.assertEqual(rows[5][4:6], ["inf", "180.000"])
        self.assertEqual(rows[6][0], "123.457")
        self.assertEqual([row[7] for row in rows[1:]], ["1", "1", "0", "1", "0", "1"])
        self.assertEqual(rows[3][8], 'coherence, "low"')
        self.assertIn(b'"coherence, ""low"""', data)
        self.assertEqual([row[9] for row in rows[1:]], ["1", "1", "2", "2", "3", "3"])

    def test_pandas_types(self):
        for measurement in (True, False):
            with self.subTest(measurement=measurement):
                points = sample_points(measurement)
                path = self.dir / "bode.csv"
                export.write_csv(points, path)
                table = pandas.read_csv(path, keep_default_na=False)
                self.assertEqual(list(table.columns), HEADER + (["measurement"] if measurement else []))
                for name in HEADER[:7]:
                    self.assertEqual(table[name].dtype, numpy.float64, name)
                self.assertEqual(table["trusted"].dtype, numpy.int64)
                self.assertEqual(table["trusted"].astype(bool).tolist(), points.trusted.tolist())
                self.assertTrue(math.isinf(table["gain_db_u95"][4]))
                self.assertEqual(table["reason"].tolist(), points.reason)
                numpy.testing.assert_allclose(table["gain_db"], points.gain_db, atol=5e-5)
                numpy.testing.assert_allclose(table["phase_deg"], points.phase_deg, atol=5e-4)
                if measurement:
                    self.assertEqual(table["measurement"].tolist(), [1, 1, 2, 2, 3, 3])

    def test_read_back(self):
        """What write_csv writes, read_csv reads: every column to its printed digits,
        with CRLF or LF line ends."""
        for measurement in (True, False):
            for line_end in (b"\r\n", b"\n"):
                with self.subTest(measurement=measurement, line_end=line_end):
                    points = sample_points(measurement)
                    path = self.dir / "bode.csv"
                    export.write_csv(points, path)
                    path.write_bytes(path.read_bytes().replace(b"\r\n", line_end))
                    again = export.read_csv(path)
                    numpy.testing.assert_allclose(again.frequency_hz, points.frequency_hz, rtol=5e-6)
                    numpy.testing.assert_allclose(again.gain_db, points.gain_db, atol=1e-4)
                    numpy.testing.assert_allclose(again.phase_deg, points.phase_deg, atol=5e-4)
                    numpy.testing.assert_allclose(again.response, points.response, rtol=2e-5)
                    numpy.testing.assert_allclose(again.gain_db_u95, points.gain_db_u95, atol=5e-5)
                    numpy.testing.assert_allclose(again.phase_deg_u95, points.phase_deg_u95, atol=5e-4)
                    numpy.testing.assert_allclose(again.gain_db_upper, points.gain_db_upper, atol=5e-5)
                    self.assertEqual(again.trusted.tolist(), points.trusted.tolist())
                    self.assertEqual(again.reason, points.reason)
                    if measurement:
                        self.assertEqual(again.measurement.tolist(), points.measurement.tolist())
                    else:
                        self.assertIsNone(again.measurement)

    def test_refused(self):
        """A file that is not such points: the file, the line and what is wrong."""
        good = export.csv_text(sample_points(False)).split("\r\n")
        cases = [
            ("", "bode.csv:1: empty"),
            ("frequency_hz,gain\r\n", "bode.csv:1: the header is not frequency_hz,gain,gain_db"),
            (good[0] + "\r\n1,2,3\r\n", "bode.csv:2: 3 fields, the header names 9"),
            (good[0] + "\r\n" + good[1].replace(",1,", ",yes,", 1) + "\r\n", "bode.csv:2: trusted 'yes' is not 0 or 1"),
            (good[0] + "\r\n" + "abc" + good[1][1:] + "\r\n", "bode.csv:2: frequency_hz 'abc' is not a number"),
            (good[0] + "\r\n" + good[1] + "\r\n" + good[2].replace(good[2].split(",")[3], "inf") + "\r\n",
             "bode.csv:3: phase_deg 'inf' is not a number \\(inf only in gain_db_u95 and gain_db_upper\\)"),
            (good[0] + "\r\n" + good[1] + "\r\n" + good[1] + "\r\n", "bode.csv: two points at one frequency"),
            (b"\xff\xfe", "bode.csv: not a CSV file of response points"),
        ]
        for text, words in cases:
            with self.subTest(words=words):
                path = self.dir / "bode.csv"
                path.write_bytes(text if isinstance(text, bytes) else text.encode())
                with self.assertRaisesRegex(ToolError, words):
                    export.read_csv(path)

    def test_no_reasons(self):
        points = ResponsePoints.from_arrays([1.0, 2.0], [1.0, 0.5j], [0.1, 0.1], [1.0, 1.0])
        text = export.csv_text(points)
        self.assertEqual(text.split("\r\n")[1:], ["1,1,0.0000,0.000,0.1000,1.000,0.0989,1,",
                                                 "2,0.5,-6.0206,90.000,0.1000,1.000,-5.9217,1,", ""])


if __name__ == "__main__":
    unittest.main()
