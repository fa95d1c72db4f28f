"""The estimate of one measurement: its files read and checked, the method its
signal asks for, and the estimate as a Bode table.

Inputs reads measure's result files with the signal, its stepped-sine plan and
the trace where given, and checks them against each other before anything is
estimated. estimate picks the method: a stepped sine where the signal has a plan
(at the trace's instants or the nominal ones), the broadband estimate at the
trace's instants, or the nominal one; the trace's time scale joins the evidence
of the verdict. as_table turns an estimate into the table that --bode-table
writes. joined takes several starts of measure that played one measurement as one.
"""

import copy
import os
from dataclasses import dataclass

import numpy

from . import broadband, multisineestimate, nominal, stepped, timeline, uncertainty
from .bodetable import BodeTable, TableVerdict
from .board import adc_volts, generate_interval_ms
from .checks import EarlyChecks
from .impulse import same_values, shifted_knots
from .cli import ToolError
from .model import model_phase
from .scales import to_db
from .results import format_error, read_measurements, read_spectrum
from .sampleflags import sample_flags
from .signalfile import read_signal
from .signallines import signal_lines
from .toneplan import check_plan, find_plan
from .trace import Trace, TraceFollower, check_against, read_trace

# A bin counts as excited within this many dB of the strongest bin above DC.
DEFAULT_MIN_LEVEL_DB = -30.0


@dataclass
class Files:
    """The files of one measurement (paths; signal, trace None where not given)."""
    measurements: str = "measurements_2.txt"
    spectrum: str = "mer_2_dft.txt"
    signal: str = None
    trace: str = None
    no_plan: bool = False

    def within(self, folder):
        """The same names within folder."""
        def join(name):
            return None if name is None else os.path.join(folder, name)
        return Files(join(self.measurements), join(self.spectrum), join(self.signal), join(self.trace), self.no_plan)


class Followed:
    """A measurement's trace followed while measure writes it (a TraceFollower that
    parses it), and each run checked as it ends (EarlyChecks), while the next runs
    play: after the last run its estimate reads no trace but for a digest's check,
    and checks no run but those that ended last; so too the lines of the signal
    (signal_path: its file, read once measure plays it) and, for tones at once, each
    run's columns of their joint fit (EarlyChecks.designs). polled comes from the
    follower's thread after each of its polls; submit(function, *arguments) runs
    the work elsewhere (the estimate's worker), so that the follower keeps its pace."""

    def __init__(self, path, submit, signal_path=None):
        self.follower = TraceFollower(path, parse=True)
        self.checks = EarlyChecks()
        self.submit = submit
        self.handed = 0
        self.signal_path = signal_path
        # (the signal's values, their signal_lines), once found.
        self.lines = None
        # Per run checked ahead its (Timeline, fit), and the runs whose columns were worked out.
        self.fitted, self.designed = {}, set()

    def polled(self):
        work = []
        if self.signal_path is not None:
            work.append((self._signal_lines, self.signal_path))
            self.signal_path = None
        runs = self.follower.ended_runs(self.handed)
        if runs:
            self.handed = len(runs)
            work.append((self._check, runs))
        for function, argument in work:
            try:
                self.submit(function, argument)
            except RuntimeError:
                return  # the worker was shut down (the sweep ends): the estimate does the work itself

    def _signal_lines(self, path):
        values = read_signal(path)
        self.lines = (values, signal_lines(values))

    def signal_lines(self, values):
        """signal_lines of these values: the lines found ahead where they are of the same values."""
        found = self.lines
        if found is not None and same_values(found[0], values):
            return found[1]
        return signal_lines(values)

    def _check(self, runs):
        """The runs not yet checked among these, each as the estimate will check it: on the
        circuit's time and the readings as measure prints them."""
        trace = Trace(runs, runs[-1].time_scale)
        timeline.to_circuit_time(trace)
        for run, line in zip(trace, timeline.trace_timelines(trace)):
            if run.number not in self.checks:
                self.fitted[run.number] = (line, self.checks.add(run.number, line, _printed(run.codes),
                                                                 run.codes).fit)
        self._designs()

    def _designs(self):
        """For tones at once, which fit one response to every run on the knots of the first
        run fitted (multisineestimate.image_model), each run's columns on those knots and
        on their shifted twin."""
        if self.lines is None or self.lines[1] is None:
            return
        knots = None
        for expected, number in enumerate(sorted(self.fitted), start=1):
            if number != expected:
                return  # a run before it is not checked yet
            fit = self.fitted[number][1]
            if fit is not None:
                knots = fit.knots
                break
        if knots is None:
            return
        for number, (line, fit) in sorted(self.fitted.items()):
            if fit is not None and number not in self.designed:
                self.designed.add(number)
                times, levels = line.drive()
                for each in (knots, shifted_knots(knots)):
                    self.checks.designs.add(line.sample_times, times, levels, each)


def _printed(codes):
    """The readings of these codes as measure's table holds them, read back (V): "%f" of
    each, a failed conversion's as 0 V."""
    return numpy.array([float(f"{v:.6f}") for v in adc_volts(numpy.maximum(codes, 0))])


class Inputs:
    """Everything read and checked before anything is estimated or drawn. followed:
    the measurement's Followed, whose parse and checks are taken where they stand for
    the files as they are."""

    def __init__(self, files, period_ms, samples=None, followed=None):
        self.files, self.period_ms = files, period_ms
        self.early_checks = followed.checks if followed is not None else None
        self.followed = followed
        self.stopped = files.trace is not None and not os.path.lexists(files.measurements)
        if self.stopped:
            # measure was stopped before it wrote its files: the runs its trace holds whole.
            self.runs = _runs_of(read_trace(files.trace, stopped=True), files, samples)
            self.spectrum = None
        else:
            self.runs = read_measurements(files.measurements)
            self.spectrum = read_spectrum(files.spectrum)
        self.count = self.runs.shape[1]
        if samples is not None and samples != self.count:
            raise format_error(files.measurements, min(samples, self.count) + 1,
                               f"the file holds {self.count} samples, --samples says {samples}")
        if self.spectrum is not None and len(self.spectrum) != self.count:
            raise format_error(files.spectrum, min(len(self.spectrum), self.count) + 1,
                               f"the file holds {len(self.spectrum)} bins, {files.measurements} "
                               f"holds {self.count} samples")
        self.axes = timeline.Axes(period_ms, self.count)
        self.signal = None
        self.plan = None
        if files.signal:
            if not self.axes.timed:
                raise ToolError(f"--signal needs a sample interval of at least 1 ms; {self.axes.note}")
            self.signal = read_signal(files.signal)
            if not files.no_plan:
                self.plan, plan_path = find_plan(files.signal)
                if self.plan is not None:
                    check_plan(self.plan, self.signal, generate_interval_ms(period_ms), plan_path, files.signal,
                               self.axes.interval_ms)
        self.trace = None
        if files.trace:
            if not self.axes.timed:
                raise ToolError(f"--trace needs a sample interval of at least 1 ms; {self.axes.note}")
            self.trace = read_trace(files.trace, stopped=self.stopped,
                                    follower=followed.follower if followed is not None else None)
            if self.stopped:
                self.trace[:] = self.trace[:len(self.runs)]
            check_against(self.trace, self.runs, files.trace, files.measurements, self.signal, files.signal,
                          self.stopped)
            if not any(len(run.write_times) for run in self.trace):
                raise ToolError(f"{files.trace}: no DAC writes: nothing was played, no response to estimate")
            self.time_note = timeline.to_circuit_time(self.trace)
        self.flags = sample_flags(self.runs, self.trace)


def joined(starts):
    """One Inputs of several starts of measure that played the same measurement with a
    trace (Inputs of their folders, in the order they ran): every start's runs in order,
    the first's signal, plan and spectrum. Each later start's trace is moved on in time
    past the one before by more than a timeline's history, so that its first run settles
    from the DAC's earlier level, as it did, and takes no other start's writes for its own."""
    first = copy.copy(starts[0])
    if len(starts) == 1:
        return first
    runs, end = [], None
    for inputs in starts:
        if inputs.trace is None or inputs.count != first.count:
            raise ToolError(f"{inputs.files.measurements}: not another start of {first.files.measurements}'s "
                            "measurement (a trace and as many samples are needed)")
        shift = 0.0
        if end is not None:
            begin = min(run.sample_times[0] for run in inputs.trace)
            length = max(run.sample_times[-1] - run.sample_times[0] for run in inputs.trace)
            shift = end - begin + (timeline.HISTORY_RECORDS + 1) * length + 1.0
        for run in inputs.trace:
            moved = copy.copy(run)
            moved.number = len(runs) + 1
            moved.sample_times, moved.write_times = run.sample_times + shift, run.write_times + shift
            runs.append(moved)
            end = max(moved.sample_times[-1], moved.write_times[-1] if len(moved.write_times) else -numpy.inf,
                      -numpy.inf if end is None else end)
    first.runs = numpy.vstack([inputs.runs for inputs in starts])
    first.flags = numpy.vstack([inputs.flags for inputs in starts])
    first.trace = Trace(runs, first.trace.time_scale)
    first.stopped = starts[-1].stopped
    return first


def _runs_of(trace, files, samples):
    """The readings of the runs a stopped measurement's trace holds whole ([run, sample] V,
    as measure stores them: a failed conversion as 0 V), the runs of the usual length."""
    counts = [len(run.codes) for run in trace]
    if not counts:
        raise ToolError(f"{files.measurements}: missing, and {files.trace} holds no run that ended whole")
    count = samples if samples is not None else max(set(counts), key=counts.count)
    whole = [run for run in trace if len(run.codes) == count]
    if not whole:
        raise ToolError(f"{files.measurements}: missing, and no run of {files.trace} holds {count} conversions")
    del trace[len(whole):]
    return numpy.array([numpy.round(adc_volts(numpy.maximum(run.codes, 0)), 6) for run in whole])


def estimate(inputs, min_level_db=DEFAULT_MIN_LEVEL_DB):
    """The response estimate, or None without a signal file or a trace; ToolError
    where the excitation carries nothing to estimate a response from."""
    result = _estimate(inputs, min_level_db)
    if result is not None and inputs.trace is not None:
        # Where the trace's times are not the circuit's, its frequency axis is not either.
        note, known = inputs.time_note
        result.notes.insert(0, note)
        result.whole.time_scale_known = known
    return result


def _estimate(inputs, min_level_db):
    period, files = inputs.period_ms, inputs.files
    if inputs.signal is not None and inputs.plan is not None:
        if inputs.trace is not None:
            timelines = timeline.trace_timelines(inputs.trace)
        else:
            timelines = timeline.nominal_timelines(inputs.runs, inputs.signal, period)
        return stepped.steps_estimate(inputs.runs, inputs.plan, timelines, inputs.trace,
                                      inputs.axes.interval_ms, generate_interval_ms(period),
                                      inputs.early_checks if inputs.trace is not None else None)
    if inputs.trace is not None:
        lines = None
        if inputs.signal is not None:
            lines = (signal_lines if inputs.followed is None else inputs.followed.signal_lines)(inputs.signal)
        if lines is not None:
            return multisineestimate.multisine_estimate(inputs.runs, lines, inputs.trace, inputs.axes.interval_ms,
                                                        generate_interval_ms(period), inputs.early_checks)
        result = broadband.trace_estimate(inputs.runs, inputs.trace, min_level_db,
                                          inputs.axes.interval_ms, generate_interval_ms(period),
                                          inputs.early_checks)
        if result is None:
            raise ToolError(f"{files.trace}: the DAC timeline carries no energy above DC; no response to estimate")
        return result
    if inputs.signal is None:
        return None
    result = nominal.nominal_estimate(inputs.runs, inputs.signal, period, min_level_db)
    if result is None:
        raise ToolError(f"{files.signal}: the excitation as sampled carries no energy above DC; "
                        "no response to estimate")
    return result


BOUNDS_NOTE = (f"gain_db_u95 phase_deg_u95: each point's 95 % bound of its gain (dB) and phase (deg), "
               "both together (each at 97.5 %); "
               f"trusted needs both, their chance part taken at 99.9 % ({uncertainty.TRUST_WIDENING:.3g} times "
               f"as wide), below {uncertainty.TRUSTED_GAIN_DB:g} dB and {uncertainty.TRUSTED_PHASE_DEG:g} deg "
               "and every check passed; gain_db_upper: the most the gain can be at 95 % (dB), the one bound "
               "a point has where gain_db_u95 is inf")


def table_verdict(result):
    verdict = result.verdict
    return TableVerdict() if verdict.trusted else TableVerdict(verdict.word, verdict.reason.sentence)


def as_table(result, model=None):
    """The BodeTable of an estimate: one point a row with its quality, its verdict and its
    95 % bounds (gain in dB, phase in degrees; inf and 180 where the point is only an
    upper bound); with a model, its gain and phase at each point and the estimate's
    difference to it."""
    verdict = result.verdict
    columns = {"bin": result.index, "frequency_hz": result.frequency_hz, "gain": result.gain,
               "gain_db": result.gain_db, "phase_deg": result.phase_deg, "coherence": result.coherence,
               "residual": result.residual, "level_v": result.level_volts,
               "trusted": verdict.trusted_points.astype(float)}
    notes = result.notes + result.details
    if model is not None:
        notes.append(f"model {model.text}: model_gain_db model_phase_deg, and the estimate minus the model: "
                     "diff_gain_db diff_phase_deg (-180 .. 180)")
        h, diff_db, diff_deg = model.differences(result)
        columns.update(model_gain_db=to_db(abs(h)), model_phase_deg=model_phase(model, result.frequency_hz, result.frequency_hz,
                                                                  result.phase_deg),
                       diff_gain_db=diff_db, diff_phase_deg=diff_deg)
    notes.append(BOUNDS_NOTE)
    columns.update(gain_db_u95=result.gain_db_u95, phase_deg_u95=result.phase_deg_u95,
                   gain_db_upper=result.gain_db_upper)
    return BodeTable(columns, list(verdict.points), notes, {None: table_verdict(result)})
