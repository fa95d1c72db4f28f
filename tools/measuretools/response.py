"""The sweep's response: each measurement estimated in its own folder, in-process, and
the measurements' points joined into one table.

Each folder gets its own Bode table (bode.txt), the one plot-results gives on the
same files; the joined table holds every measurement's rows with the measurement
they come from, in frequency order, and each measurement's verdict.
"""

import os

import numpy

from . import estimator, export, figures
from .bodetable import BodeTable, format_table
from .cli import ToolError
from .estimator import Files, Inputs
from .files import publish, text_writer
from .session import SIGNAL_NAME, TRACE_NAME

TABLE_NAME = "bode.txt"
JOINED_NOTE = ("the joined estimate of every measurement: `measurement` names its folder mN; trusted 1 only "
               "where the point has no reason and its measurement's estimate as a whole is trusted (a chirp's "
               "or a noise's bins beyond the band asked for: beyond the band)")
# A chirp's or a noise's bins count as in the band this near its edges (relative): the
# true instants move every frequency by the threads' pace.
BAND_EDGE = 0.03
# The measurements whose bins reach beyond the band asked for (a chirp's, a noise's).
BROADBAND_KINDS = ("chirp", "noise")


def estimate_measurement(folder, measurement, model=None, followed=None, more=()):
    """The measurement's BodeTable, estimated from the files in its folder and written
    there as bode.txt; ToolError where nothing can be estimated. followed: its trace's
    estimator.Followed, from the start of measure that wrote it; more: (folder, Followed
    or None) of its later starts, whose runs count as well."""
    return measured_estimate(folder, measurement, model, followed, more)[0]


def measured_estimate(folder, measurement, model=None, followed=None, more=()):
    """estimate_measurement's BodeTable and the Estimate it comes from."""
    inputs = estimator.joined([Inputs(Files(signal=SIGNAL_NAME, trace=TRACE_NAME).within(path), measurement.period_ms,
                                      measurement.samples, follows)
                               for path, follows in ((folder, followed), *more)])
    result = estimator.estimate(inputs)
    if measurement.kind in BROADBAND_KINDS:
        result.findings["beyond_band"] = ~in_band_hz(result.frequency_hz, measurement.band)
    table = estimator.as_table(result, model)
    path = os.path.join(folder, TABLE_NAME)
    publish([(path, text_writer(format_table(table))), (export.csv_path(path), export.csv_writer(None, table))])
    if not len(table):
        raise ToolError(f"no run had enough good conversions to fit (the rest failed or clipped; {path} says which)")
    return table, result


def join(tables):
    """One BodeTable of (measurement number, BodeTable) pairs: a `measurement` column
    first, the rows in frequency order, each measurement's verdict."""
    columns = {}
    for _, table in tables:
        for name in table.columns:
            columns.setdefault(name, None)
    numbers = numpy.concatenate([numpy.full(len(table), number, dtype=float) for number, table in tables])
    joined = {"measurement": numbers}
    for name in columns:
        joined[name] = numpy.concatenate([table.column(name) for _, table in tables])
    reasons = [reason for _, table in tables for reason in table.reasons]
    order = numpy.argsort(joined["frequency_hz"], kind="stable")
    return BodeTable({name: values[order] for name, values in joined.items()}, [reasons[i] for i in order],
                     [JOINED_NOTE], {number: table.verdict() for number, table in tables})


def in_band_hz(frequency, band):
    """Which of these frequencies (Hz) lie in the band (low, high), BAND_EDGE about its edges."""
    low, high = band
    return (frequency >= low * (1 - BAND_EDGE)) & (frequency <= high * (1 + BAND_EDGE))


def in_band(table, kind, band):
    """Where the points lie in the band the user asked for: every tone (its true
    frequency may lie a little outside), a broadband estimate's bins within the band."""
    if kind not in BROADBAND_KINDS:
        return numpy.ones(len(table), dtype=bool)
    return in_band_hz(table.column("frequency_hz"), band)


def publish_response(output, table, model, title, measurements, overlays=()):
    """The joined table (and its CSV), its Bode figure and every measured run, in output."""
    records = [(m.describe(), m.interval_ms, figures.measured_runs(os.path.join(output, f"m{m.number}")))
               for m in measurements]
    path = os.path.join(output, TABLE_NAME)
    publish([(path, text_writer(format_table(table))), (export.csv_path(path), export.csv_writer(None, table)),
             (os.path.join(output, "bode.png"),
              figures.png_writer(*figures.plot_response(table, model, title, overlays))),
             (os.path.join(output, "runs.png"), figures.png_writer(*figures.plot_sweep_runs(records)))])
