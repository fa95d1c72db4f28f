"""A whole sweep: the probe runs, the plan again where the circuit needs longer to
settle, the levels, the measured runs, and the response estimated in-process.

Sweep.run says what it does through `tell` (a line for the console) and returns
an Outcome; what the console then shows of it, and the exit status, are the
command's.
"""

import concurrent.futures
import os
import signal
import time
from dataclasses import dataclass, field

from . import accuracy, levels, response
from .estimator import Followed
from .files import publish, text_writer
from .planrecord import PLAN_RECORD_NAME, plan_record
from .progress import Progress, nominal_seconds
from .session import (CONSOLE_NAME, RESULT_NAMES, SIGNAL_NAME, TRACE_NAME, Interrupted, MeasureFailed, Runner,
                      write_signal)
from .cli import ToolError
from .trace import count_runs, read_trace

PROBE_FOLDER = "probe"
# A measurement's later start, for the runs its accuracy still needed: in its own folder.
MORE_FOLDER = "more"


@dataclass
class Outcome:
    """What a sweep came to. interrupted: the user stopped it (kept names what each
    folder holds); failed: why measure or the estimate could not go on; table: the
    joined estimate (None where nothing was estimated); problems: a measurement's
    run or estimate that failed while others went on; probe_rounds: the probe's rounds
    played, each one run of every measurement first planned."""
    measurements: list
    planned: list
    interrupted: bool = False
    signal: int = None
    kept: list = field(default_factory=list)
    failed: str = None
    table: object = None
    problems: list = field(default_factory=list)
    clock: dict = field(default_factory=dict)
    probe_rounds: int = 0
    # The nominal board time of every run played, the probe's included (s).
    played_s: float = 0.0
    # The board's time of those runs, as their traces tell it (first call to last, s).
    board_s: float = 0.0


def probe_folder(output, measurement):
    return os.path.join(output, PROBE_FOLDER, f"m{measurement.number}")


def measurement_folder(output, measurement):
    return os.path.join(output, f"m{measurement.number}")


# The signals that stop a sweep as Ctrl-C does: a closed terminal, a dropped session, kill.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# A start of measure may take this many times its runs' nominal time, and this long more
# (s), before it is taken to hang; in virtual time it is given this share of real time.
LIMIT_FACTOR, LIMIT_SLACK_S, VIRTUAL_SHARE = 3.0, 60.0, 0.1


class Sweep:
    def __init__(self, prog, request, found, plan, output, tell):
        self.prog, self.request, self.found, self.tell = prog, request, found, tell
        self.planned, self.frequencies = plan.measurements, plan.frequencies
        self.output = output
        self.written = []
        self.progress = Progress(prog, plan.measurements, request.runs, request.time_factor())
        self.runner = Runner(request.board, found, self.progress)
        # Each measurement is estimated while the next one runs (the CPU waits on the
        # board meanwhile); after the last run only its own estimate is left.
        self.estimates = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self.pending = []
        # The estimates of measurements that the probe's last round may have measured.
        self.early = {}
        self.played_s = 0.0
        # Each measurement's measured runs so far, and the part of its points' bounds (dB,
        # degrees) that more runs would not narrow.
        self.runs_played = {}
        self.steady = {}
        # Each measurement's first start's estimator.Followed (None where not followed).
        self.follows = {}
        # How long the accuracy's check waited for estimates after the last run (s): the
        # estimate's time, not the runs'.
        self.awaited_s = 0.0
        # A stepped sine's probe plays its tones at once, (blind, levelled) rounds
        # (levels.stepped_probe_plans); None: the probe plays the plan itself.
        self.probes = levels.stepped_probe_plans(request, self.frequencies) \
            if request.kind == "tones" and request.stepped else None
        self.probing = self.planned if self.probes is None else max(self.probes, key=len)
        if self.probes is not None:
            # The progress to come: a blind round of the probe's records, then the runs.
            self.progress.conversions = sum(m.samples for m in self.probes[0]) + \
                sum(request.runs * m.samples for m in self.planned)
            self.progress.nominal_total = nominal_seconds(self.probes[0], 1) + \
                nominal_seconds(self.planned, request.runs)

    def run(self):
        """The sweep's Outcome; the output folder as it was where it ends before its first
        measurement (but for what an interrupted one recorded into a folder of its own)."""
        outcome = Outcome(self.planned, self.planned)
        previous = {number: signal.signal(number, self.runner.interrupt) for number in STOP_SIGNALS}
        started = time.monotonic()
        settled = False
        try:
            self.output.prepare()
            outcome.measurements = self.measure(outcome)
            settled = True
        except Interrupted:
            outcome.interrupted, outcome.signal = True, self.runner.stopped_by
        except MeasureFailed as error:
            outcome.failed = str(error)
        finally:
            self.progress.clear()
            if not settled and (outcome.failed or self.output.aside is not None or not outcome.interrupted):
                self.output.undo(self.written)
                outcome.kept = []
            for number, handler in previous.items():
                signal.signal(number, handler)
        outcome.clock["runs"] = time.monotonic() - started - self.awaited_s
        outcome.played_s = self.played_s
        outcome.board_s = self.runner.board_s
        if outcome.interrupted or outcome.failed:
            self.estimates.shutdown(wait=False, cancel_futures=True)
            return outcome
        started = time.monotonic()
        tables = []
        for number, future in self.pending:
            try:
                tables.append((number, future.result()))
            except ToolError as error:
                outcome.problems.append(f"measurement {number}: nothing estimated: {error}")
        self.estimates.shutdown()
        outcome.table = response.join(tables) if tables else None
        outcome.clock["estimate"] = time.monotonic() - started + self.awaited_s
        return outcome

    def limit_s(self, measurement, runs):
        """How long one start of measure may take before it is taken to hang (s)."""
        nominal = runs * measurement.run_ms() / 1000.0
        factor = self.request.time_factor() or VIRTUAL_SHARE
        return LIMIT_FACTOR * nominal * factor + LIMIT_SLACK_S

    def folder(self, path):
        """A folder the sweep writes into, noted so that an early end can take it away."""
        if not os.path.isdir(path):
            parent = os.path.dirname(path)
            if not os.path.isdir(parent):
                self.folder(parent)
            os.mkdir(path)
            self.written.append(path)
        return path

    def record(self, measurements, settling_ms):
        """plan.txt: the plan as it stands, with every folder the sweep writes."""
        path = os.path.join(self.request.output, PLAN_RECORD_NAME)
        if path not in self.written:
            self.written.append(path)
        text = plan_record(self.prog, self.request, measurements, settling_ms, self.probing)
        publish([(path, text_writer(text))])

    def failure(self, status, what, folder):
        """What to say of a start of measure that ended with a status: its first error line too."""
        said = f"; measure said: {self.runner.first_error}" if self.runner.first_error else ""
        return f"measure ended with status {status} in {what}{said} (see {os.path.join(folder, CONSOLE_NAME)})"

    def probe(self, outcome):
        """The probe's rounds (levels.probe_level), each one run of every measurement at
        one level: what the last round that touched no rail showed. Tones at once play a
        round whose level comes from what the round before saw as the measurement itself,
        its runs all in the measurement's folder: where it is the last round, the probe's
        run is the measurement's first and nothing is played twice (Probed.measured names
        those folders). A stepped sine's rounds play its tones at once (self.probes): a
        blind round the shorter records, a round at a level seen (or given) the longer."""
        request = self.request
        self.record(self.planned, None)
        bias = request.board.bias if request.board is not None else None
        at_once = request.level == "auto" and all(m.kind == "multisine" for m in self.planned)

        def play(offset, amplitude, settled=False):
            outcome.probe_rounds += 1
            probed = levels.Probed(offset, amplitude)
            measured = settled and at_once
            played = self.planned if self.probes is None else \
                self.probes[1 if settled or request.level != "auto" else 0]
            # The progress line counts the measurements this round plays.
            self.progress.count = len(played)
            for m in played:
                m.level_alike(offset, amplitude)
                # Where each tone at its own level would do much better, this round is the
                # probe's only: the measurement follows at those levels.
                if measured and accuracy.levelled_gain(request, m, seen[-1]) > accuracy.RELEVEL_GAIN:
                    measured = False
                if measured:
                    folder = self.folder(measurement_folder(request.output, m))
                    what, runs = "runs", self.runs_for(m, seen[-1])
                else:
                    folder, what, runs = self.folder(probe_folder(request.output, m)), "probe run", 1
                if (folder, what) not in outcome.kept:
                    outcome.kept.append((folder, what))
                followed = self.followed(folder) if measured else None
                probed.add(self.probe_run(folder, m, runs, followed), m)
                if measured:
                    probed.measured[m.number] = folder
                    self.runs_played[m.number] = runs
                    self.follows[m.number] = followed
                    # Estimated while the next measurement's runs play, in case this round is the last.
                    self.early[m.number] = self.estimates.submit(self.estimate, folder, m, followed)
            self.progress.clear()
            seen.append(probed)
            return probed

        seen = []

        self.tell(f"{self.prog}: probe runs from {levels.FIRST_AMPLITUDE:g} V up, until the response stands "
                  "well above the noise and within the ADC's range: the level and the settling"
                  + ("" if self.probes is None else
                     f"; the probe plays the tones at once, {nominal_seconds(self.probes[0], 1):.1f} s a blind "
                     f"round and {nominal_seconds(self.probes[1], 1):.1f} s one at a level seen"))
        probed = levels.probe_level(play, bias, request.offset, self.tell,
                                    None if request.level == "auto" else request.level)
        self.progress.replan(self.planned, request.runs)
        return probed

    def runs_for(self, m, probed):
        """The measured runs of a measurement at its levels: as given, or as many as the
        accuracy asked for needs, as the probe's round (Probed) predicts them."""
        request = self.request
        if request.accuracy is None:
            return request.runs
        runs = accuracy.runs_for(request.accuracy, probed, m, request.most_runs)
        self.tell(f"  measurement {m.number}: {runs} run(s) for bounds of +-{request.accuracy[0]:g} dB and "
                  f"+-{request.accuracy[1]:g} deg")
        return runs

    def followed(self, folder):
        """The Followed of the trace a start of measure writes in folder: parsed as it grows
        and each run checked as it ends, in the estimates' worker, for its estimate."""
        return Followed(os.path.join(folder, TRACE_NAME), self.estimates.submit, os.path.join(folder, SIGNAL_NAME))

    def probe_run(self, folder, m, runs=1, followed=None):
        """A probe of the measurement at its level, in folder (runs of it: the measurement
        itself, where the probe's level is likely its last): the trace's first run.
        followed: the trace's Followed, where it is estimated."""
        write_signal(folder, m)
        self.played_s += runs * m.run_ms() / 1000.0
        label = (lambda n: "probe run") if runs == 1 and "probe" in folder else \
            (lambda n, runs=runs: f"probe at the measured level, run {n} of {runs}")
        status = self.runner.run(folder, m, runs, label, self.limit_s(m, runs), followed)
        if status != 0:
            raise MeasureFailed(self.failure(status, f"the probe run of measurement {m.number}", folder))
        try:
            runs = read_trace(os.path.join(folder, TRACE_NAME),
                              follower=followed.follower if followed is not None else None)
        except ToolError as error:
            raise MeasureFailed(f"the probe run of measurement {m.number}: {error}") from None
        if len(runs) < 1 or not len(runs[0].write_times):
            raise MeasureFailed(f"the probe run of measurement {m.number} left {len(runs)} runs in its "
                                "trace, not one run that played its signal (is --measure the measure "
                                "program?)")
        return runs[0]

    def replan(self, probed):
        request = self.request
        replan = levels.settled_plan(request, self.frequencies, self.planned, probed)
        if replan.settling_ms is not None:
            if replan.settling_ms < replan.needed_ms:
                self.tell(f"  the probe's tones show the circuit's memory: each tone should settle "
                          f"{replan.needed_ms:.0f} ms ({levels.SETTLE_DECAYS:g} x its longest group delay), but one "
                          f"record holds no more than {replan.settling_ms:.0f} ms of it at these tones; the plan again:")
            else:
                self.tell(f"  the probe's tones show the circuit's memory: each tone settles at least "
                          f"{replan.settling_ms:.0f} ms ({levels.SETTLE_DECAYS:g} x its longest group delay); "
                          "the plan again:")
            for m in replan.measurements:
                self.tell(f"  {m.describe()}")
            total = nominal_seconds(replan.measurements, request.runs)
            factor = request.time_factor()
            self.tell(f"  the runs take {total:.1f} s of board time" +
                      (f", about {total * factor:.1f} s" if factor else ""))
            done = nominal_seconds(self.planned, 1) if self.probes is None else self.played_s
            if request.max_time is not None and done + total > request.max_time:
                raise MeasureFailed(f"the plan again takes {done + total:.1f} s with its probe runs, more than "
                                    f"--max-time {request.max_time:g} s; fewer tones, runs or cycles, a narrower "
                                    "band, or a larger --max-time")
            self.progress.replan(replan.measurements, request.runs)
        return replan

    def measure(self, outcome):
        """The probe, the plan again, the levels and every measured run: the measurements run."""
        request = self.request
        probed = self.probe(outcome)
        replan = self.replan(probed)
        measurements = replan.measurements
        # The probe's last round measured them already where the plan stands, unless each
        # tone at its own level would do much better than all alike (a circuit whose gain
        # changes much across the band): those are measured anew.
        done = dict(probed.measured) if measurements is self.planned else {}
        for m in measurements:
            if m.number in done and accuracy.levelled_gain(request, m, probed) > accuracy.RELEVEL_GAIN:
                self.tell(f"  measurement {m.number}: each tone at its own level does better than the probe's "
                          "all alike: measured anew")
                del done[m.number]
        for note in dict.fromkeys(levels.set_levels(request, [m for m in measurements if m.number not in done],
                                                    probed)):
            self.tell(f"  {note}")
        for m in measurements:
            if m.kind in ("tones", "multisine"):
                listed = ", ".join(f"{t.frequency_hz:.4g} Hz {a:.3f} V" for t, a in zip(m.tones, m.amplitudes))
            else:
                listed = f"{m.amplitudes[0]:.3f} V"
            self.tell(f"  measurement {m.number}: offset {m.offset:.3f} V, amplitude {listed}")
        self.record(measurements, replan.settling_ms)
        good = False
        for m in measurements:
            folder = self.folder(measurement_folder(request.output, m))
            if (folder, "runs") not in outcome.kept:
                outcome.kept.append((folder, "runs"))
            followed = None
            if m.number in done:
                self.tell(f"  measurement {m.number}: measured by the probe's last round, at its level")
                status = 0
            else:
                write_signal(folder, m)
                runs = self.runs_for(m, probed) if m.kind == "multisine" else request.runs
                self.played_s += runs * m.run_ms() / 1000.0
                followed = self.followed(folder)
                status = self.runner.run(folder, m, runs, lambda n, runs=runs: f"run {n} of {runs}",
                                         self.limit_s(m, runs), followed)
                self.runs_played[m.number] = runs
                self.follows[m.number] = followed
            future = self.early.get(m.number) if m.number in done else None
            self.pending.append((m.number, future or self.estimates.submit(self.estimate, folder, m, followed)))
            if status != 0:
                outcome.problems.append(self.failure(status, f"measurement {m.number}", folder))
            elif not good:
                # The new sweep has a measurement: the earlier one's files are no longer needed.
                good = True
                self.output.settled()
        if not good:
            raise MeasureFailed(outcome.problems[0])
        self.top_up(outcome, measurements)
        return measurements

    def estimate(self, folder, m, followed=None, more=()):
        """The measurement's BodeTable (response.estimate_measurement), in the estimates' thread."""
        table, result = response.measured_estimate(folder, m, self.request.model, followed, more)
        self.steady[m.number] = (result.steady_gain_db, result.steady_phase_deg)
        return table

    def top_up(self, outcome, measurements):
        """Tones at once whose estimate falls short of the accuracy asked for: played once
        more, in their folder's MORE_FOLDER, for as many runs as their bounds say the noise
        needs (accuracy.more_runs; within the most runs and --max-time), and estimated with
        the runs before. Each waits for its estimate, which the runs after it overlapped."""
        request = self.request
        if request.accuracy is None:
            return
        by_number = {m.number: m for m in measurements}
        for index, (number, future) in enumerate(self.pending):
            m = by_number.get(number)
            if m is None or m.kind != "multisine" or number not in self.runs_played:
                continue
            waiting = time.monotonic()
            try:
                table = future.result()
            except ToolError:
                continue  # nothing estimated: the join says why
            finally:
                self.awaited_s += time.monotonic() - waiting
            runs = self.runs_played[number]
            more, beyond = accuracy.more_runs(table, request.accuracy, runs, request.most_runs,
                                              self.steady.get(number))
            if beyond:
                self.tell(f"  measurement {number}: {beyond} point(s) whose bound more runs would not bring within "
                          f"+-{request.accuracy[0]:g} dB and +-{request.accuracy[1]:g} deg (what the circuit's "
                          "fitted model does not know, or what every run shares)")
            if more and request.max_time is not None:
                room = request.max_time - self.played_s
                more = max(0, min(more, int(room // (m.run_ms() / 1000.0))))
            if not more:
                continue
            main = measurement_folder(request.output, m)
            folder = self.folder(os.path.join(main, MORE_FOLDER))
            if (folder, "runs") not in outcome.kept:
                outcome.kept.append((folder, "runs"))
            self.tell(f"  measurement {number}: bounds of +-{request.accuracy[0]:g} dB and "
                      f"+-{request.accuracy[1]:g} deg not reached in {runs} run(s): {more} more")
            write_signal(folder, m)
            self.played_s += more * m.run_ms() / 1000.0
            self.progress.add_runs(m, more)
            followed = self.followed(folder)
            # What was waited for until now came before a run: the runs' time.
            self.awaited_s = 0.0
            status = self.runner.run(folder, m, more, lambda n, more=more: f"run {n} of {more} more",
                                     self.limit_s(m, more), followed)
            if status != 0:
                outcome.problems.append(self.failure(status, f"measurement {number}'s runs more", folder))
                continue
            self.runs_played[number] = runs + more
            self.pending[index] = (number, self.estimates.submit(self.estimate, main, m, self.follows.get(number),
                                                                 ((folder, followed),)))


def kept_text(kept):
    """What each folder of an interrupted sweep holds."""
    parts = []
    for folder, what in kept:
        recorded = count_runs(os.path.join(folder, TRACE_NAME))
        whole = what == "runs" and all(os.path.exists(os.path.join(folder, name)) for name in RESULT_NAMES[:1])
        noun = "run" if what == "runs" else what
        parts.append(f"{folder}: {recorded} {noun}{'' if recorded == 1 else 's'} in its trace"
                     + (", result files whole" if whole else ""))
    return "; ".join(parts)
