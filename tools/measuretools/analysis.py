"""What a bench user does next with a response, for plot-results and measure-response
alike: earlier measurements laid over it (--compare), a circuit form fitted to its
trusted points with each parameter's 95 % interval (--fit FORM), and a loop's gain
crossover and margins (--margins). Each gives console lines and what the Bode
figure draws beside the estimate (overlays).
"""

import os
from dataclasses import dataclass, field

import numpy

from . import compare, margins, modelfit
from .bodetable import read_table
from .cli import ToolError
from .points import ResponsePoints

TABLE_NAME = "bode.txt"
SIMPLE_FORMS = ("rc", "lowpass2", "highpass2", "bandpass2", "notch2")


def add_options(parser):
    """The three options, in a group of their own."""
    group = parser.add_argument_group("what the response tells further")
    group.add_argument("--compare", action="append", metavar="EARLIER", type=earlier_table,
                       help="an earlier measurement (its folder, or its Bode table) drawn beside this one, and "
                            "where they differ beyond their combined bounds; may be given more than once")
    group.add_argument("--fit", metavar="FORM", type=form,
                       help=f"fit a circuit form ({modelfit.FORMS}: numerator and denominator orders) to the "
                            "trusted points, weighted by their bounds: its parameters with their 95 %% intervals, "
                            "its circuit text, and whether it explains the points")
    group.add_argument("--margins", action="store_true",
                       help="the response as a loop's open-loop gain: its gain crossover, phase margin and gain "
                            "margin, each with its 95 %% interval")


def form(text):
    """A --fit form, or argparse's error (scipy, which fits it, missing too)."""
    import argparse
    import importlib
    try:
        importlib.import_module("scipy")  # what fits the form
    except ImportError:
        raise argparse.ArgumentTypeError("--fit needs Python's scipy: sudo apt-get install "
                                         "--no-install-recommends python3-scipy") from None
    if text in SIMPLE_FORMS:
        return text
    if text.startswith("tf:"):
        try:
            modelfit._orders(text)
            return text
        except ToolError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    raise argparse.ArgumentTypeError(f"'{text}' is not a form: {modelfit.FORMS}")


def earlier_table(path):
    """(the name it is shown by, the BodeTable) of an earlier measurement, or argparse's error."""
    import argparse
    table_path = os.path.join(path, TABLE_NAME) if os.path.isdir(path) else path
    try:
        return path, read_table(table_path)
    except ToolError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def points_of(table):
    """The ResponsePoints of a Bode table (ToolError where it holds no points at distinct
    frequencies above 0)."""
    frequency = table.column("frequency_hz")
    keep = frequency > 0
    table = table.rows(keep)
    response = 10 ** (table.column("gain_db") / 20) * numpy.exp(1j * numpy.radians(table.column("phase_deg")))
    try:
        return ResponsePoints.from_arrays(table.column("frequency_hz"), response, table.column("gain_db_u95"),
                                          table.column("phase_deg_u95"), table.trusted, reason=table.reasons,
                                          gain_db_upper=table.column("gain_db_upper"))
    except ValueError as error:
        raise ToolError(f"the points cannot be analysed: {error}") from None


@dataclass
class Overlay:
    """What the Bode figure draws beside the estimate: kind 'earlier' (points with their
    bounds), 'fit' (a curve) or 'crossing' (a marked frequency), with its label."""
    kind: str
    label: str
    frequency_hz: numpy.ndarray
    gain_db: numpy.ndarray = None
    phase_deg: numpy.ndarray = None
    gain_db_u95: numpy.ndarray = None
    phase_deg_u95: numpy.ndarray = None


@dataclass
class Analysis:
    lines: list = field(default_factory=list)
    overlays: list = field(default_factory=list)


def _interval(value, low, high, unit):
    """value (95 %: low .. high) with the digits that tell the interval's ends apart."""
    unit = f" {unit}" if unit else ""
    if not (numpy.isfinite(low) and numpy.isfinite(high)):
        return f"{value:.4g}{unit} (interval not determined)"
    width = max(high - low, 1e-12 * max(abs(value), 1e-300))
    digits = max(4, int(numpy.ceil(numpy.log10(max(abs(value), abs(low), abs(high)) / width))) + 2)
    return f"{value:.{digits}g}{unit} (95 %: {low:.{digits}g} .. {high:.{digits}g})"


def _fit_lines(points, fit_form):
    fit = modelfit.fit_form(points, fit_form)
    lines = [f"fit {fit_form}: to {int(fit.used.sum())} trusted points of {len(points)}"]
    lines += [f"  {p.name} = {_interval(p.value, p.low, p.high, p.unit)}" for p in fit.parameters]
    if fit.circuit_text:
        lines.append(f"  as a circuit: {fit.circuit_text}")
    lines.append(f"  {'the points are consistent with' if fit.consistent else 'the points are not consistent with'} "
                 f"{fit_form}: {fit.message}")
    overlays = []
    if fit.circuit_text:
        from .model import Model
        model = Model.parse(fit.circuit_text)
        grid = numpy.geomspace(points.frequency_hz.min(), points.frequency_hz.max(), 400)
        h = model.at(grid)
        overlays.append(Overlay("fit", f"fit {fit.circuit_text}", grid, 20 * numpy.log10(numpy.abs(h)),
                                numpy.degrees(numpy.unwrap(numpy.angle(h)))))
    return lines, overlays


def _margin_lines(points):
    found = margins.margins(points)
    lines, overlays = [], []
    for crossing, what, unit in ((found.phase_margin, "gain crossover", "deg"),
                                 (found.gain_margin, "phase crossover", "dB")):
        if crossing is None:
            continue
        margin = "phase margin" if crossing.kind == "gain" else "gain margin"
        lines.append(f"margins: {what} at {_interval(crossing.frequency_hz, crossing.frequency_low_hz, crossing.frequency_high_hz, 'Hz')}, "
                     f"{margin} {_interval(crossing.margin, crossing.margin_low, crossing.margin_high, unit)}"
                     + ("" if crossing.trusted else " (not trusted)"))
        overlays.append(Overlay("crossing", f"{what} {crossing.frequency_hz:.4g} Hz",
                                numpy.array([crossing.frequency_low_hz, crossing.frequency_hz,
                                             crossing.frequency_high_hz])))
    lines += [f"margins: {message}" for message in found.messages]
    return lines, overlays


def analyse(table, compared=(), fit_form=None, loop=False):
    """The Analysis of a Bode table against earlier ones ((name, BodeTable) pairs), with a
    fitted form and a loop's margins where asked; ToolError where it cannot be made."""
    result = Analysis()
    if not (compared or fit_form or loop):
        return result
    points = points_of(table)
    for name, earlier in compared:
        other = points_of(earlier)
        found = compare.compare(points, other)
        result.lines.append(f"compare with {name}: {found.message}")
        result.overlays.append(Overlay("earlier", name, other.frequency_hz, other.gain_db, other.phase_deg,
                                       other.gain_db_u95, other.phase_deg_u95))
    for wanted, make in ((fit_form, lambda: _fit_lines(points, fit_form)), (loop, lambda: _margin_lines(points))):
        if wanted:
            lines, overlays = make()
            result.lines += lines
            result.overlays += overlays
    return result
