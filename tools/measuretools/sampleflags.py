"""Which samples of a measurement not to read as the circuit's response, and why.

Per run and sample, from the table's readings and, given, the trace's records:
  at_rail    the conversion lies at a rail of the ADC (rails): the input may
             lie beyond it. This is what a reading shows; whether the response
             was cut there is the checks' judgement (checks.SAMPLE_CLIPPED: the
             fit puts the input beyond the rail), which the estimate says in its
             own words
  failed     the trace records the conversion's transfer as failed (result=-1);
             measure stores such a sample as 0 V
  paused     the sample follows a pause of the sampler, or falls in a pause of
             the generator (pauses, the rule the runs' judging follows too)
A failed sample is not also counted at a rail. Without a trace only the rail
flags can be known: a failed conversion then reads as 0 V, at the lower rail.
"""

import numpy

from .board import adc_codes
from .pauses import pauses
from .rails import at_lower_rail, at_upper_rail


class SampleFlags:
    """Boolean arrays [run, sample] of each kind, and the codes they were judged on."""

    def __init__(self, codes, low, high, failed, paused):
        self.codes = codes
        self.low, self.high, self.failed, self.paused = low, high, failed, paused

    @property
    def at_rail(self):
        return self.low | self.high

    @property
    def any(self):
        """Samples with any flag."""
        return self.at_rail | self.failed | self.paused

    def run_lines(self, run):
        """Sentences on run (numbered from 1), one per kind that it has, or none."""
        index = run - 1
        total = self.codes.shape[1]
        lines = []
        for mask, what in ((self.low, "at the ADC's lower rail (the input may lie below it)"),
                           (self.high, "at the ADC's upper rail (the input may lie above it)"),
                           (self.failed, "failed (result=-1 in the trace; the table holds 0 V)"),
                           (self.paused, "next to a pause of the sampler or the generator: disturbed")):
            count = int(mask[index].sum())
            if count:
                lines.append(f"run {run}: {count} of {total} conversions {what}")
        return lines


def sample_flags(table, trace_runs=None):
    """The flags of every sample of table [run, sample] (volts, as measure writes
    them), with the trace's runs (trace.read_trace, checked against the table) when
    there is a trace."""
    codes = adc_codes(table)
    failed = numpy.zeros(codes.shape, dtype=bool)
    paused = numpy.zeros(codes.shape, dtype=bool)
    if trace_runs is not None:
        for index, run in enumerate(trace_runs):
            failed[index] = run.codes < 0
            paused[index] = _in_pauses(run)
    low = at_lower_rail(codes) & ~failed
    high = at_upper_rail(codes)
    return SampleFlags(codes, low, high, failed, paused)


def _in_pauses(run):
    """The conversions after a pause of the sampler or inside one of the generator."""
    times = run.sample_times
    flags = numpy.zeros(len(times), dtype=bool)
    flags[1:] = pauses(times)
    writes = run.write_times
    for gap in numpy.flatnonzero(pauses(writes)):
        flags |= (times > writes[gap]) & (times < writes[gap + 1])
    return flags
