"""Where one run's conversions and DAC writes happened: the trace's instants, or
the nominal ones when there is no trace; and the record's axes (Axes).

Times are in seconds from the run's first conversion; write_volts is what the
DAC put out from each write on, initial_volts its output before the first.
"""

import numpy

from .board import dac_volts, generate_interval_ms, sample_interval_ms


class Axes:
    """The x axis the sampler's timing allows: time and hertz, or sample and bin numbers."""

    def __init__(self, period_ms, sample_count):
        self.interval_ms = sample_interval_ms(period_ms, sample_count)
        self.timed = self.interval_ms > 0
        self.count = sample_count
        if self.timed:
            self.sample_rate_hz = 1000.0 / self.interval_ms
            self.note = f"sample interval {self.interval_ms} ms"
        else:
            self.note = (f"sample interval {self.interval_ms} ms: no time axis, "
                         "drawn against sample and bin numbers")

    def times(self):
        samples = numpy.arange(self.count)
        return (samples * self.interval_ms, "time (ms)") if self.timed else (samples, "sample number")

    def frequencies(self, bins):
        if self.timed:
            return bins * self.sample_rate_hz / self.count, "frequency (Hz)"
        return bins.astype(float), "bin k"


class Timeline:
    """One run's instants (s, from the run's first conversion) and what happened.

    history_times, history_volts: the DAC's writes before the run's own (earlier
    runs', at negative times), which a circuit still ringing from them answers
    in this run's record; history_start_volts the output before the first of them.
    """

    def __init__(self, sample_times, write_times, write_volts, initial_volts, history=None):
        self.sample_times, self.write_times = sample_times, write_times
        self.write_volts, self.initial_volts = write_volts, initial_volts
        if history is None:
            history = (numpy.zeros(0), numpy.zeros(0), initial_volts)
        self.history_times, self.history_volts, self.history_start_volts = history

    def drive(self):
        """(times, levels) of everything the DAC put out that the circuit may still
        answer, earlier runs' writes first, levels relative to the output before
        them: what an impulse response is driven with."""
        return (numpy.concatenate([self.history_times, self.write_times]),
                numpy.concatenate([self.history_volts, self.write_volts]) - self.history_start_volts)


def nominal_timelines(table, values, period_ms):
    """Where the threads would have been with nominal timing, starting together."""
    count = table.shape[1]
    interval = sample_interval_ms(period_ms, count) / 1000.0
    hold = generate_interval_ms(period_ms) / 1000.0
    volts = dac_volts(values)
    return [Timeline(numpy.arange(count) * interval, numpy.arange(len(volts)) * hold, volts,
                     0.0 if r == 0 else volts[-1]) for r in range(table.shape[0])]


# The earlier runs' writes a timeline keeps: those within this many record lengths
# before its first conversion (an impulse response fitted to a record lasts half of it).
HISTORY_RECORDS = 1.0


def trace_timelines(trace_runs):
    """Each run's timeline from the trace, with the writes of the runs before it
    (the trace's times run on from one run to the next)."""
    timelines = []
    for index, run in enumerate(trace_runs):
        origin = run.sample_times[0]
        length = run.sample_times[-1] - origin
        times = [r.write_times for r in trace_runs[:index]]
        volts = [r.write_volts for r in trace_runs[:index]]
        before_times = numpy.concatenate(times) if times else numpy.zeros(0)
        before_volts = numpy.concatenate(volts) if volts else numpy.zeros(0)
        keep = (before_times >= origin - HISTORY_RECORDS * length) & (before_times < (
            run.write_times[0] if len(run.write_times) else origin))
        if keep.any():
            first = int(numpy.argmax(keep))
            start = before_volts[first - 1] if first > 0 else trace_runs[0].initial_volts
        else:
            start = run.initial_volts
        history = (before_times[keep] - origin, before_volts[keep], start)
        timelines.append(Timeline(run.sample_times - origin, run.write_times - origin, run.write_volts,
                                  run.initial_volts, history))
    return timelines


def to_circuit_time(trace):
    """Put a trace's times (in place) on the circuit's time, by its time scale's
    factor: (a sentence on what they mean, whether that is known). A trace whose
    times do not measure the circuit's time keeps them as they are."""
    scale = trace.time_scale
    if not scale.known:
        return (f"the trace's times: {scale.note}; the frequency axis cannot be the circuit's: no point "
                "is trusted"), False
    if scale.factor != 1:
        for run in trace:
            run.sample_times = run.sample_times * scale.factor
            run.write_times = run.write_times * scale.factor
        return f"the trace's times: {scale.note}; taken {scale.factor:g} times as the circuit's time", True
    return f"the trace's times: {scale.note}", True


def step_phase_spread(sample_times, write_times, hold_s):
    """How much of a DAC hold the conversions' instants since the DAC's last write
    cover (0 .. 1: one minus the widest gap between them on the circle of one
    hold); 1 where no conversion falls among the writes or the hold is not known."""
    if hold_s <= 0 or len(write_times) == 0:
        return 1.0
    among = (sample_times >= write_times[0]) & (sample_times < write_times[-1] + hold_s)
    times = sample_times[among]
    if len(times) < 2:
        return 1.0
    last = numpy.searchsorted(write_times, times, side="right") - 1
    phases = numpy.sort(((times - write_times[last]) / hold_s) % 1.0)
    gaps = numpy.append(numpy.diff(phases), phases[0] + 1.0 - phases[-1])
    return float(1.0 - gaps.max())


def spacing_summary(times):
    """(median, mean, longest) spacing in s of a thread's instants, or None."""
    if len(times) < 2:
        return None
    spacing = numpy.diff(times)
    return float(numpy.median(spacing)), float(spacing.mean()), float(spacing.max())
