"""Where one run's conversions and DAC writes happened: the trace's instants, or
the nominal ones when there is no trace.

Times are in seconds from the run's first conversion; write_volts is what the
DAC put out from each write on, initial_volts its output before the first.
"""

import numpy

from .board import dac_volts, generate_interval_ms, sample_interval_ms


class Timeline:
    """One run's instants (s, from the run's first conversion) and what happened."""

    def __init__(self, sample_times, write_times, write_volts, initial_volts):
        self.sample_times, self.write_times = sample_times, write_times
        self.write_volts, self.initial_volts = write_volts, initial_volts


def nominal_timelines(table, values, period_ms):
    """Where the threads would have been with nominal timing, starting together."""
    count = table.shape[1]
    interval = sample_interval_ms(period_ms, count) / 1000.0
    hold = generate_interval_ms(period_ms) / 1000.0
    volts = dac_volts(values)
    return [Timeline(numpy.arange(count) * interval, numpy.arange(len(volts)) * hold, volts,
                     0.0 if r == 0 else volts[-1]) for r in range(table.shape[0])]


def trace_timelines(trace_runs):
    return [Timeline(run.sample_times - run.sample_times[0], run.write_times - run.sample_times[0],
                     run.write_volts, run.initial_volts) for run in trace_runs]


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
