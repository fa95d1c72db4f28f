"""A whole sweep: the probe runs, the plan again where the circuit needs longer to
settle, the levels, the measured runs, and the response estimated in-process.

Sweep.run says what it does through `tell` (a line for the console) and returns
an Outcome; what the console then shows of it, and the exit status, are the
command's.
"""

import os
import signal
import time
from dataclasses import dataclass, field

from . import levels, response
from .files import publish, text_writer
from .planrecord import PLAN_RECORD_NAME, plan_record
from .progress import Progress, nominal_seconds
from .session import CONSOLE_NAME, RESULT_NAMES, TRACE_NAME, Interrupted, MeasureFailed, Runner, write_signal
from .trace import count_runs, read_trace

PROBE_FOLDER = "probe"


@dataclass
class Outcome:
    """What a sweep came to. interrupted: the user stopped it (kept names what each
    folder holds); failed: why measure or the estimate could not go on; table: the
    joined estimate (None where nothing was estimated); problems: a measurement's
    run or estimate that failed while others went on."""
    measurements: list
    planned: list
    interrupted: bool = False
    kept: list = field(default_factory=list)
    failed: str = None
    table: object = None
    problems: list = field(default_factory=list)
    clock: dict = field(default_factory=dict)


def probe_folder(output, measurement):
    return os.path.join(output, PROBE_FOLDER, f"m{measurement.number}")


def measurement_folder(output, measurement):
    return os.path.join(output, f"m{measurement.number}")


class Sweep:
    def __init__(self, prog, request, found, measurements, tell):
        self.prog, self.request, self.found, self.tell = prog, request, found, tell
        self.planned = measurements
        self.progress = Progress(prog, measurements, request.runs, request.time_factor())
        self.runner = Runner(request.board, found, self.progress)

    def run(self):
        outcome = Outcome(self.planned, self.planned)
        os.makedirs(self.request.output, exist_ok=True)
        previous = signal.getsignal(signal.SIGINT)
        signal.signal(signal.SIGINT, self.runner.interrupt)
        started = time.monotonic()
        try:
            outcome.measurements = self.measure(outcome)
        except Interrupted:
            outcome.interrupted = True
        except MeasureFailed as error:
            outcome.failed = str(error)
        finally:
            self.progress.clear()
            signal.signal(signal.SIGINT, previous)
        outcome.clock["runs"] = time.monotonic() - started
        if outcome.interrupted or outcome.failed:
            return outcome
        started = time.monotonic()
        folders = [(measurement_folder(self.request.output, m), m) for m in outcome.measurements]
        outcome.table, problems = response.estimate_all(folders, self.request.model)
        outcome.problems += problems
        outcome.clock["estimate"] = time.monotonic() - started
        return outcome

    def probe(self, outcome):
        """The probe's rounds (levels.probe_level), each one run of every measurement at
        one level: what the last round that touched no rail showed."""
        request = self.request
        bias = request.board.bias if request.board is not None else None

        def play(offset, amplitude):
            probed = levels.Probed(offset, amplitude)
            for m in self.planned:
                folder = probe_folder(request.output, m)
                if (folder, "probe run") not in outcome.kept:
                    outcome.kept.append((folder, "probe run"))
                os.makedirs(folder, exist_ok=True)
                m.offset, m.amplitudes = offset, [amplitude] * len(m.amplitudes)
                write_signal(folder, m)
                status = self.runner.run(folder, m, 1, lambda n: "probe run")
                if status != 0:
                    raise MeasureFailed(f"measure ended with status {status} in the probe run of measurement "
                                        f"{m.number} (see {os.path.join(folder, CONSOLE_NAME)})")
                (run,) = read_trace(os.path.join(folder, TRACE_NAME))
                probed.add(run, m)
            self.progress.clear()
            return probed

        self.tell(f"{self.prog}: probe runs from {levels.FIRST_AMPLITUDE:g} V up, until the response stands "
                  "well above the noise and within the ADC's range: the level and the settling")
        probed = levels.probe_level(play, bias, request.offset, self.tell,
                                    None if request.level == "auto" else request.level)
        self.progress.replan(self.planned, request.runs)
        return probed

    def replan(self, probed):
        request = self.request
        replan = levels.settled_plan(request, self.planned, probed)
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
            self.progress.replan(replan.measurements, request.runs)
        return replan

    def measure(self, outcome):
        """The probe, the plan again, the levels and every measured run: the measurements run."""
        request = self.request
        probed = self.probe(outcome)
        replan = self.replan(probed)
        measurements = replan.measurements
        for note in dict.fromkeys(levels.set_levels(request, measurements, probed)):
            self.tell(f"  {note}")
        for m in measurements:
            if m.kind == "tones":
                listed = ", ".join(f"{t.frequency_hz:.4g} Hz {a:.3f} V" for t, a in zip(m.tones, m.amplitudes))
            else:
                listed = f"{m.amplitudes[0]:.3f} V"
            self.tell(f"  measurement {m.number}: offset {m.offset:.3f} V, amplitude {listed}")
        record = plan_record(self.prog, request, measurements, replan.settling_ms)
        publish([(os.path.join(request.output, PLAN_RECORD_NAME), text_writer(record))])
        for m in measurements:
            folder = measurement_folder(request.output, m)
            os.makedirs(folder, exist_ok=True)
            write_signal(folder, m)
            outcome.kept.append((folder, "runs"))
            status = self.runner.run(folder, m, request.runs, lambda n, runs=request.runs: f"run {n} of {runs}")
            if status != 0:
                outcome.problems.append(f"measure ended with status {status} in measurement {m.number} "
                                        f"(see {os.path.join(folder, CONSOLE_NAME)})")
        return measurements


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
