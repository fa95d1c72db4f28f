"""Tones played at once: the signal's lines found from its values alone, the waveform's
phases, the plan's records, and the estimate at the trace's instants against a circuit
solved exactly, with the generator at its nominal pace, off it, and wandering."""

import math
import pathlib
import tempfile
import types
import unittest
from unittest import mock

import numpy

from tooltest import TempDirTest, Timing, simulate_measurement, write_measurements, write_spectrum, write_trace
from measuretools import checks, estimator, impulse, multisineestimate, sweepplan
from measuretools.bodetable import format_table
from measuretools.checks import check_run
from measuretools.estimator import Files, Inputs
from measuretools.multisinewave import tone_phasors, tone_wave
from measuretools.results import read_measurements
from measuretools.signalfile import signal_text
from measuretools.signallines import signal_lines
from measuretools.timeline import trace_timelines

# The DAC's range less the level's margin, about the middle.
OFFSET = 1.65


def multitone(count, cycles, amplitudes, phases=None):
    """Rounded as a signal file holds them: OFFSET + the sum of cosines of these cycles
    per file of count values."""
    m = numpy.arange(count)
    phases = numpy.zeros(len(cycles)) if phases is None else phases
    wave = sum(a * numpy.cos(2 * math.pi * c * m / count + p) for c, a, p in zip(cycles, amplitudes, phases))
    return numpy.round(OFFSET + wave, 6)


def lead_errors(result):
    """The estimate's gain (dB) and phase (degrees) errors, each tone's, against the lead
    (1 + 0.053 s) / (1 + 0.0053 s) that simulate_measurement's direct=10, tau 5.3 ms is."""
    s = 2j * math.pi * result.frequency_hz
    exact = (1 + 0.053 * s) / (1 + 0.0053 * s)
    return (numpy.abs(20 * numpy.log10(numpy.abs(result.response / exact))),
            numpy.abs(numpy.degrees(numpy.angle(result.response / exact))))


class LinesTest(unittest.TestCase):
    """A sum of tones is lines, at their frequencies and phasors; a chirp, a noise, a square
    wave's harmonics, a tone faded in and out are not."""

    def test_sums_of_tones(self):
        n = numpy.arange(1000)
        cases = [
            # (name, values, cycles per value expected)
            ("eight whole tones", multitone(1000, [4, 5, 7, 10, 13, 18, 24, 32], [0.1] * 8), None),
            ("two hundred whole tones", multitone(1000, numpy.arange(2, 202), [0.005] * 200), None),
            ("two tones off the bins", numpy.round(OFFSET + 0.3 * numpy.sin(2 * math.pi * 0.01234 * n + 0.3)
                                                   + 0.1 * numpy.cos(2 * math.pi * 0.0456 * n), 6),
             [0.01234, 0.0456]),
            ("a tone after a rest", numpy.concatenate([numpy.full(60, OFFSET), multitone(940, [9], [0.4])]),
             [9 / 940]),
        ]
        for name, values, expected in cases:
            with self.subTest(name):
                lines = signal_lines(values)
                self.assertIsNotNone(lines)
                if expected is None:
                    count = len(values)
                    cycles = numpy.round(lines.cycles_per_value * count)
                    self.assertTrue(numpy.allclose(lines.cycles_per_value * count, cycles, atol=1e-6))
                    rebuilt = OFFSET + numpy.real(numpy.exp(2j * math.pi * numpy.outer(n[:count],
                                                                                     lines.cycles_per_value))
                                                  @ lines.phasors)
                    self.assertLess(numpy.abs(rebuilt - values).max(), 1e-5)
                else:
                    self.assertTrue(numpy.allclose(lines.cycles_per_value, expected, rtol=1e-6))

    def test_what_is_no_sum_of_tones(self):
        n = numpy.arange(3000)
        burst = sweepplan.Measurement(1, "noise", 1000, 250, band=(5, 5.01))
        burst.lead_in, burst.amplitudes = 80, [0.5]
        cases = [
            ("a chirp", numpy.round(OFFSET + numpy.sin(2 * math.pi * (0.001 * n + 0.00001 * n * n)), 6)),
            ("a square wave", numpy.round(OFFSET + 0.5 * numpy.sign(numpy.sin(2 * math.pi * n / 100)), 6)),
            ("a uniform noise", numpy.round(OFFSET + numpy.random.default_rng(1).uniform(-1, 1, 2000), 6)),
            ("a tone faded in and out", numpy.round(burst.signal(), 6)),
            ("a constant", numpy.full(500, OFFSET)),
        ]
        for name, values in cases:
            with self.subTest(name):
                self.assertIsNone(signal_lines(values))


class WaveTest(unittest.TestCase):
    def test_low_peak_and_its_phasors(self):
        """Schroeder's phases keep the sum's peak below twice its rms for any count of tones
        (equal phases would reach the sum of the amplitudes), and tone_phasors describe the
        values tone_wave gives."""
        for count in (2, 8, 50, 200):
            with self.subTest(count=count):
                cycles = numpy.arange(1, count + 1) * 2
                amplitudes = numpy.linspace(1.0, 3.0, count)
                wave = tone_wave(cycles, 1000, amplitudes)
                self.assertLess(numpy.abs(wave).max(), 2 * math.sqrt(2) * wave.std())
                rebuilt = numpy.real(numpy.exp(2j * math.pi * numpy.outer(numpy.arange(1000), cycles) / 1000)
                                     @ tone_phasors(cycles, 1000, amplitudes))
                self.assertLess(numpy.abs(rebuilt - wave).max(), 1e-9)


class PlanTest(unittest.TestCase):
    def test_records_hold_their_tones(self):
        """Every tone below a fifth of its record's sampling rate, the record as long as the
        lowest tone's settling and measured cycles, the tones on distinct bins of whole cycles;
        tones closer than the record tells apart measured once, each merge told."""
        for low, high, tones in ((5, 40, 8), (2, 60, 16), (10, 60, 100), (5, 40, 200)):
            with self.subTest(band=(low, high), tones=tones):
                asked = numpy.geomspace(low, high, tones)
                measurements, notes = sweepplan.plan_multisine(asked, 1, 3)
                played = [t for m in measurements for t in m.tones]
                self.assertEqual(len(played) + len(notes), tones)
                for m in measurements:
                    lowest = min(t.frequency_hz for t in m.tones)
                    self.assertGreaterEqual(m.record_ms, 4 / lowest * 1000 * 0.95)
                    for t in m.tones:
                        self.assertLessEqual(t.frequency_hz, sweepplan.TONE_FRACTION * m.rate_hz * 1.05)
                        self.assertAlmostEqual(t.frequency_hz * m.span_values() * m.hold_ms / 1000, t.cycles)
                    self.assertEqual(len({t.cycles for t in m.tones}), len(m.tones))
                if tones == 8:
                    self.assertEqual((len(measurements), notes), (1, []))


def write_measured(folder, timing, noise_codes, tau_ms, runs=3, values=None):
    """A measurement of eight tones at once (or of values: (the signal's values, period
    ms, samples)) through a first-order circuit, its files in folder as measure and
    boardsim write them; returns its Multisine (None for values)."""
    if values is None:
        m, _ = sweepplan.plan_multisine(numpy.geomspace(5, 40, 8), 1, 3)
        m = m[0]
        m.level_alike(OFFSET, 1.2)
        values, period_ms, samples = numpy.round(m.signal(), 6), m.period_ms, m.samples
    else:
        m, (values, period_ms, samples) = None, values
    table, played = simulate_measurement(values, period_ms, samples, runs, tau_ms, timing, noise_codes)
    write_measurements(folder / "measurements_2.txt", table)
    write_spectrum(folder / "mer_2_dft.txt", numpy.fft.fft(table.mean(axis=0)))
    (folder / "signal.txt").write_text(signal_text(values))
    write_trace(folder / "trace.log", played)
    return m


class EstimateTest(TempDirTest):
    """A first-order circuit solved exactly at the instants of each run: every tone's
    estimate within twice its bound and 0.03 dB / 0.2 deg, with the generator at its
    nominal pace (the sampler keeping one phase of its steps), 5 % slower, and jittered.
    A wire at the nominal pace reads every value as it is held: the DAC's steps, which the
    held output's tones lag by half a hold, fold wholly onto the tones (7 degrees at 40 Hz)
    and are taken off through the fitted impulse response, to 0.05 dB / 0.5 deg. A lead, whose
    direct path passes the DAC's steps ten-fold, within its bounds where its switch-on reads at
    a rail and where its images land between the tones."""

    def measured(self, timing, noise_codes, tau_ms, tones=(5, 40, 8), amplitude=1.2, runs=3, direct=0.0, seed=2,
                 starts=None):
        """The estimate of one start of measure of the tones at once; with starts (seeds), one
        start per seed, each in a folder of its own, their runs taken together."""
        m, _ = sweepplan.plan_multisine(numpy.geomspace(*tones), 1, 3)
        m = m[0]
        m.level_alike(OFFSET, amplitude)
        values = numpy.round(m.signal(), 6)
        inputs = []
        for start_seed in starts or (seed,):
            folder = self.dir if starts is None else pathlib.Path(tempfile.mkdtemp(dir=self.dir))
            table, played = simulate_measurement(values, m.period_ms, m.samples, runs, tau_ms, timing, noise_codes,
                                                 start_seed, direct)
            self.first_code = played[0][1][0]
            write_measurements(folder / "measurements_2.txt", table)
            write_spectrum(folder / "mer_2_dft.txt", numpy.fft.fft(table.mean(axis=0)))
            (folder / "signal.txt").write_text(signal_text(values))
            write_trace(folder / "trace.log", played)
            inputs.append(Inputs(Files(signal="signal.txt", trace="trace.log").within(str(folder)), m.period_ms,
                                 m.samples))
        self.inputs = estimator.joined(inputs)
        self.hold_ms = m.hold_ms
        return estimator.estimate(self.inputs)

    def correction_doubts(self):
        """Per run of the last measurement, how far its steps' correction may be off (V), and
        its tones' Y, from the runs' fits as the estimate makes them."""
        trace, records = self.inputs.trace, self.inputs.runs
        timelines = trace_timelines(trace)
        checks = [check_run(r + 1, timeline, record, run.codes)
                  for r, (timeline, record, run) in enumerate(zip(timelines, records, trace))]
        model = multisineestimate.image_model(checks, timelines, records, [run.codes for run in trace])
        lines = signal_lines(self.inputs.signal)
        fits = [multisineestimate.fit_run(trace[r], timelines[r], checks[r].use, lines, self.hold_ms, model, True, r)
                for r in range(len(trace))]
        return [(fit.correction_error, fit.y) for fit in fits]

    def test_tones_at_the_true_instants(self):
        cases = [
            # (name, timing, tau ms, the most error in dB and degrees)
            ("nominal pace", Timing(), 5.0, 0.03, 0.2),
            ("the generator 5 % slower", Timing(generator_fixed=5e-5), 5.0, 0.03, 0.2),
            ("both threads late at random", Timing(fixed=2e-5, random_mean=4e-5, seed=3), 5.0, 0.03, 0.2),
            ("a wire at the nominal pace", Timing(), 0.0, 0.05, 0.5),
        ]
        for name, timing, tau_ms, most_db, most_deg in cases:
            with self.subTest(name):
                result = self.measured(timing, 1.0, tau_ms)
                self.assertEqual(result.method, "multisine")
                self.assertEqual(len(result.frequency_hz), 8)
                exact = 1 / (1 + 2j * math.pi * result.frequency_hz * tau_ms / 1000)
                error_db = numpy.abs(20 * numpy.log10(numpy.abs(result.response / exact)))
                error_deg = numpy.abs(numpy.degrees(numpy.angle(result.response / exact)))
                self.assertLess(error_db.max(), most_db, error_db)
                self.assertLess(error_deg.max(), most_deg, error_deg)
                self.assertTrue(numpy.all(error_db <= 2 * result.gain_db_u95), (error_db, result.gain_db_u95))
                self.assertTrue(numpy.all(error_deg <= 2 * result.phase_deg_u95), (error_deg, result.phase_deg_u95))
                self.assertTrue(result.verdict.trusted, result.notes)

    def test_switch_on_at_a_rail(self):
        """A lead's direct path passes the switch-on from 0 V ten-fold: its first conversion
        reads at the upper rail, and that reading alone tells the response far above the
        tones, where the hold's images fold onto them (values held 4 ms, read every 16 ms).
        Taken as the output it is, it read a gain of 2 there instead of 10 and put the tones
        2.6 dB off within bounds of 0.1 dB; every point must lie within its bound (twice it,
        as above), and a trusted one within 1 dB and 10 degrees."""
        for noise_codes in (3.0, 30.0):
            with self.subTest(noise_codes=noise_codes):
                result = self.measured(Timing(), noise_codes, 5.3, tones=(1, 9.5, 6), amplitude=0.5, runs=10,
                                       direct=10.0)
                self.assertEqual(self.first_code, 4095)
                error_db, error_deg = lead_errors(result)
                self.assertTrue(numpy.all(error_db <= 2 * result.gain_db_u95), (error_db, result.gain_db_u95))
                self.assertTrue(numpy.all(error_deg <= 2 * result.phase_deg_u95), (error_deg, result.phase_deg_u95))
                trusted = numpy.asarray(result.good, dtype=bool)
                self.assertTrue(numpy.all(error_db[trusted] < 1.0) and numpy.all(error_deg[trusted] < 10.0),
                                (error_db, error_deg, trusted))

    def test_images_weighed_as_they_land(self):
        """The lead's images (values held 1 ms, read every 4 ms) fold wholly onto the tones
        at the nominal pace; with the generator 2 % slower the sampler meets every phase of
        the steps and they land between the tones' lines, where the tones' fit takes almost
        nothing of them: the correction's doubt there is a small part of the nominal pace's
        (its sum as if every image folded kept a tenth of it at the upper tones), and the
        points still lie within their bounds."""
        doubts = {}
        for name, timing in (("nominal", Timing()), ("drifting", Timing(generator_fixed=2e-5))):
            result = self.measured(timing, 30.0, 5.3, direct=10.0)
            error_db, error_deg = lead_errors(result)
            with self.subTest(name):
                self.assertTrue(numpy.all(error_db <= 2 * result.gain_db_u95), (error_db, result.gain_db_u95))
                self.assertTrue(numpy.all(error_deg <= 2 * result.phase_deg_u95), (error_deg, result.phase_deg_u95))
            doubts[name] = numpy.array([doubt / numpy.abs(y) for doubt, y in self.correction_doubts()[1:]])
        upper = slice(4, None)
        share = doubts["drifting"][:, upper] / doubts["nominal"][:, upper]
        self.assertTrue(numpy.all(share < 0.05), share)

    def test_two_starts_taken_together(self):
        """A later start's runs count with the first's: each start's first run settles
        from rest (its trace's times begin anew), and the bounds narrow as the runs add up."""
        first = self.measured(Timing(), 3.0, 5.0, starts=(2,))
        both = self.measured(Timing(), 3.0, 5.0, starts=(4, 5))
        self.assertEqual((first.runs, both.runs), (3, 6))
        exact = 1 / (1 + 2j * math.pi * both.frequency_hz * 0.005)
        error_db = numpy.abs(20 * numpy.log10(numpy.abs(both.response / exact)))
        self.assertTrue(numpy.all(error_db <= 2 * both.gain_db_u95), (error_db, both.gain_db_u95))
        self.assertTrue(both.verdict.trusted, both.notes)
        # Six runs' noise: about 1 / sqrt(2) of three runs' bound (the steps' model, fitted to
        # all six, narrows its part more).
        ratio = both.gain_db_u95 / first.gain_db_u95
        self.assertTrue(numpy.all((ratio > 0.25) & (ratio < 0.85)), ratio)


class MemoryTest(unittest.TestCase):
    """The circuit's memory that the runs' fits wait out, from the impulse response fitted
    to every run of a noisy first-order circuit: its decay to MEMORY_TAIL, about
    tau ln(1 / MEMORY_TAIL), not the fitted response's whole length, whose knots hold
    the fit's noise as well (every run then waited out half its record)."""

    def test_memory_of_first_order_circuits(self):
        m, _ = sweepplan.plan_multisine(numpy.geomspace(5, 40, 8), 1, 3)
        m = m[0]
        m.level_alike(OFFSET, 1.2)
        values = numpy.round(m.signal(), 6)
        for tau_ms in (2.0, 5.0, 20.0):
            with self.subTest(tau_ms=tau_ms):
                table, runs = simulate_measurement(values, m.period_ms, m.samples, 3, tau_ms, Timing(), 2.0)
                trace = [types.SimpleNamespace(sample_times=numpy.asarray(t), codes=numpy.asarray(c, dtype=int),
                                               write_times=numpy.asarray(w), write_volts=numpy.asarray(v),
                                               initial_volts=0.0) for t, c, w, v in runs]
                timelines = trace_timelines(trace)
                checks = [check_run(r + 1, tl, record, trace[r].codes)
                          for r, (tl, record) in enumerate(zip(timelines, table))]
                model = multisineestimate.image_model(checks, timelines, table, [run.codes for run in trace])
                expected = tau_ms / 1000 * math.log(1 / multisineestimate.MEMORY_TAIL)
                memory = multisineestimate.memory_s(model)
                self.assertGreater(memory, 0.4 * expected)
                # Neighbouring knots' errors are correlated: the memory errs long, a little.
                self.assertLess(memory, 2.5 * expected, (memory, model.knots[-1]))


class FollowedTest(TempDirTest):
    """The estimate of a measurement whose trace was followed while it grew, each run
    checked as it ended, the signal's lines found and, for tones at once, each run's
    columns of the joint fit worked out ahead (estimator.Followed), is the estimate of
    its files read afresh, table for table, and none of that is done again; but a run whose check was done on other readings than the table's (a reading
    measure printed one unit of the sixth decimal apart, which the trace's check lets
    pass) is checked again, and only that one."""

    def test_the_same_table(self):
        cases = [
            # (name, the signal, the run whose one reading the table prints a unit apart, or None)
            ("the table as the trace reads it", "tones", None),
            ("run 2 printed a unit apart", "tones", 2),
            ("a chirp", "chirp", None),
        ]
        for name, kind, printed_apart in cases:
            with self.subTest(name):
                folder = self.dir / name.replace(" ", "-")
                folder.mkdir()
                timing = Timing(fixed=2e-5, random_mean=4e-5, seed=3)
                if kind == "tones":
                    m = write_measured(folder, timing, 1.0, 5.0, runs=4)
                    period_ms, samples = m.period_ms, m.samples
                else:
                    period_ms, samples, n = 1000, 250, numpy.arange(1000)
                    values = numpy.round(OFFSET + numpy.sin(2 * math.pi * (1 + 29 * n / 1000) * n / 1000), 6)
                    write_measured(folder, timing, 1.0, 5.0, runs=3, values=(values, period_ms, samples))
                if printed_apart is not None:
                    table = read_measurements(str(folder / "measurements_2.txt"))
                    table[printed_apart - 1, 5] += 1e-6
                    write_measurements(folder / "measurements_2.txt", table)
                files = Files(signal="signal.txt", trace="trace.log").within(str(folder))
                afresh = format_table(estimator.as_table(estimator.estimate(Inputs(files, period_ms, samples))))
                text = (folder / "trace.log").read_text()
                (folder / "trace.log").write_text("")
                followed = estimator.Followed(str(folder / "trace.log"), lambda work, *arguments: work(*arguments),
                                              str(folder / "signal.txt"))
                for start in range(0, len(text), 4000):
                    with open(folder / "trace.log", "a") as stream:
                        stream.write(text[start:start + 4000])
                    followed.follower.poll()
                    followed.polled()
                with mock.patch.object(checks, "check_run", wraps=checks.check_run) as anew, \
                        mock.patch.object(estimator, "signal_lines", wraps=estimator.signal_lines) as lines, \
                        mock.patch.object(impulse, "impulse_design", wraps=impulse.impulse_design) as columns:
                    inputs = Inputs(files, period_ms, samples, followed)
                    again = format_table(estimator.as_table(estimator.estimate(inputs)))
                self.assertEqual(again, afresh)
                self.assertEqual([call.args[0] for call in anew.call_args_list],
                                 [] if printed_apart is None else [printed_apart])
                self.assertFalse(lines.called)
                if kind == "tones" and printed_apart is None:
                    # The joint fit's columns of every run were worked out as it ended.
                    self.assertFalse(columns.called)


if __name__ == "__main__":
    unittest.main()
