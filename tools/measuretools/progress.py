"""measure's progress while it runs, read from the trace as it grows: one line updated
in place on a terminal, one line per finished run otherwise."""

import sys
import time

from .trace import TraceFollower

# How often the progress line is read from the trace, in seconds.
PROGRESS_EVERY = 0.2


def nominal_seconds(measurements, runs):
    """The runs' nominal time: `runs` runs of each measurement (s)."""
    return runs * sum(m.run_ms() for m in measurements) / 1000.0


class Progress:
    """The conversions and the nominal time done and to come, over every start of measure."""

    def __init__(self, prog, measurements, runs, factor, stream=None):
        self.prog = prog
        self.count = len(measurements)
        self.conversions = sum((1 + runs) * m.samples for m in measurements)
        self.done_conversions = 0
        self.nominal_total = nominal_seconds(measurements, 1 + runs)
        self.nominal_done = 0.0
        self.factor = factor
        self.start = time.monotonic()
        self.stream = stream or sys.stderr
        self.terminal = self.stream.isatty()
        self.shown = False

    def watch(self, trace_path, measurement, run_label, runs_in_file, stop, followed=None):
        """Follow the trace while measure runs (in a thread) until stop is set; returns
        its TraceFollower (the conversions seen, the board's time). run_label(n) names
        run n (from 1) of this start. followed: an estimator.Followed of the trace, whose
        follower is taken and told of each poll."""
        follower = TraceFollower(trace_path) if followed is None else followed.follower
        while True:
            finished = stop.wait(PROGRESS_EVERY)
            ended = follower.poll()
            if followed is not None:
                followed.polled()
            for run, seen in ended:
                if not self.terminal:
                    self.run_line(measurement, run_label(run), seen)
            self.show(measurement, run_label(min(follower.closes + 1, runs_in_file)), follower.conversions)
            if finished:
                return follower

    def elapsed(self):
        return time.monotonic() - self.start

    def left(self, measurement, seen):
        nominal_now = self.nominal_done + seen * measurement.interval_ms / 1000.0
        return max(0.0, (self.nominal_total - nominal_now) * self.factor)

    def text(self, measurement, label, seen):
        return (f"measurement {measurement.number} of {self.count}, {label}: "
                f"{self.done_conversions + seen} of {self.conversions} conversions, "
                f"{self.elapsed():.1f} s elapsed, about {self.left(measurement, seen):.1f} s left")

    def write(self, text):
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            pass  # a closed or full standard error costs the progress, not the measurement

    def show(self, measurement, label, seen):
        if self.terminal:
            self.write("\r\033[K" + self.text(measurement, label, seen))
            self.shown = True

    def run_line(self, measurement, label, seen):
        self.write(f"{self.prog}: {self.text(measurement, label + ' done', seen)}\n")

    def replan(self, measurements, runs):
        """The measured runs of a new plan, after the probe runs done."""
        self.count = len(measurements)
        self.conversions = self.done_conversions + sum(runs * m.samples for m in measurements)
        self.nominal_total = self.nominal_done + nominal_seconds(measurements, runs)

    def add_runs(self, measurement, runs):
        """Runs of a measurement beyond the plan (its accuracy needed them)."""
        self.conversions += runs * measurement.samples
        self.nominal_total += nominal_seconds([measurement], runs)

    def finish_file(self, measurement, runs_in_file, seen):
        self.done_conversions += seen
        self.nominal_done += runs_in_file * measurement.run_ms() / 1000.0

    def clear(self):
        if self.terminal and self.shown:
            self.write("\r\033[K")
            self.shown = False
