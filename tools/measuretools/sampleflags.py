"""Which samples of a measurement not to read as the circuit's response, and why.

Per run and sample, from the table's readings and, given, the trace's records:
  clipped    the conversion lies at or within RAIL_CODES codes of the ADC's
             rails (code 0 or 4095): the input may lie beyond them. This is what
             a reading shows; whether the response was cut there is the checks'
             judgement (checks.SAMPLE_CLIPPED: the fit puts the input beyond the
             rail), which the estimate says in its own words
  failed     the trace records the conversion's transfer as failed (result=-1);
             measure stores such a sample as 0 V
  disturbed  the sample follows a pause of the sampler, or falls in a pause of
             the generator, of more than GAP_FACTOR times that thread's median
             spacing (as the runs' judging counts a pause)
A failed sample is not also counted clipped. Without a trace only the clipped
flags can be known: a failed conversion then reads as 0 V, at the lower rail.
"""

import numpy

from .board import ADC_STEP_VOLTS, ADC_STEPS
from .judging import GAP_FACTOR

# A code this close to a rail may already be cut by it (the input's noise and the
# converter's offset spread a few codes).
RAIL_CODES = 2


class SampleFlags:
    """Boolean arrays [run, sample] of each kind, and the codes they were judged on."""

    def __init__(self, codes, low, high, failed, disturbed):
        self.codes = codes
        self.low, self.high, self.failed, self.disturbed = low, high, failed, disturbed

    @property
    def clipped(self):
        return self.low | self.high

    @property
    def any(self):
        """Samples with any flag."""
        return self.clipped | self.failed | self.disturbed

    def run_lines(self, run):
        """Sentences on run (numbered from 1), one per kind that it has, or none."""
        index = run - 1
        total = self.codes.shape[1]
        lines = []
        for mask, what in ((self.low, "at the ADC's lower rail (the input may lie below it)"),
                           (self.high, "at the ADC's upper rail (the input may lie above it)"),
                           (self.failed, "failed (result=-1 in the trace; the table holds 0 V)"),
                           (self.disturbed, "next to a pause of the sampler or the generator: disturbed")):
            count = int(mask[index].sum())
            if count:
                lines.append(f"run {run}: {count} of {total} conversions {what}")
        return lines


def table_codes(table):
    """The ADC codes that measure's readings (k x 3.3/4096 V, six decimals) stand for."""
    return numpy.rint(numpy.asarray(table, dtype=float) / ADC_STEP_VOLTS).astype(int)


def sample_flags(table, trace_runs=None):
    """The flags of every sample of table [run, sample] (volts, as measure writes
    them), with the trace's runs (trace.read_trace, checked against the table) when
    there is a trace."""
    codes = table_codes(table)
    failed = numpy.zeros(codes.shape, dtype=bool)
    disturbed = numpy.zeros(codes.shape, dtype=bool)
    if trace_runs is not None:
        for index, run in enumerate(trace_runs):
            failed[index] = run.codes < 0
            disturbed[index] = _in_pauses(run)
    low = (codes <= RAIL_CODES) & ~failed
    high = codes >= ADC_STEPS - 1 - RAIL_CODES
    return SampleFlags(codes, low, high, failed, disturbed)


def _in_pauses(run):
    """The conversions after a pause of the sampler or inside one of the generator."""
    times = run.sample_times
    flags = numpy.zeros(len(times), dtype=bool)
    flags[1:] = _pauses(times)
    writes = run.write_times
    for gap in numpy.flatnonzero(_pauses(writes)):
        flags |= (times > writes[gap]) & (times < writes[gap + 1])
    return flags


def _pauses(times):
    """Per spacing of the instants, whether it is a pause. A thread that does not
    pause at all (a median spacing of 0) has no pace to measure a pause against."""
    spacing = numpy.diff(times)
    if not len(spacing) or numpy.median(spacing) <= 0:
        return numpy.zeros(len(spacing), dtype=bool)
    return spacing > GAP_FACTOR * numpy.median(spacing)
