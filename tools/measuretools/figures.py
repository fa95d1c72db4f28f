"""The figures: measure's runs, the spectrum of their average, an estimate's Bode
plot, and a sweep's joined response and runs.

Each figure comes with its PNG metadata (Title, Description, Comment) for
readers who cannot see the picture; png_writer writes one for files.publish.
matplotlib is loaded only once there is something to draw.
"""

import os

import numpy

from . import scales
from .model import model_phase
from .results import read_measurements
from .session import RESULT_NAMES

DEFAULT_SIZE = (1000, 750)
DPI = 100


def pyplot():
    """matplotlib with its file-only backend, loaded only once there is something to draw."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot
    return matplotlib.pyplot


def new_figure(size, rows):
    figure, axes = pyplot().subplots(rows, 1, figsize=(size[0] / DPI, size[1] / DPI), dpi=DPI,
                                   squeeze=False)
    return figure, [row[0] for row in axes]


def describe(figure, title, axes, bottom=0.0):
    """Title the figure; returns the PNG's Title and Description (what each panel shows),
    for readers who cannot see the picture."""
    labels = [f"{a.get_ylabel()} against {a.get_xlabel()}" for a in axes]
    figure.suptitle(title, fontsize="medium")
    figure.tight_layout(rect=(0, min(bottom, 0.4), 1, 0.96))
    return figure, {"Title": title, "Description": "; ".join(labels)}


# How runs.png marks the samples not to read as the circuit's response.
SAMPLE_MARKS = (
    # (SampleFlags attribute, legend, matplotlib marker style)
    ("at_rail", "at an ADC rail (may be cut off)", dict(marker="x", color="tab:red", markersize=6)),
    ("failed", "failed conversion (stored as 0 V)", dict(marker="v", color="black", markersize=6)),
    ("paused", "disturbed (next to a pause)", dict(marker="o", markerfacecolor="none", color="tab:orange",
                                                      markersize=7)),
)


def plot_runs(runs, axes_info, size, source, flags):
    """Every run and their average; the flagged samples (sampleflags) marked by kind,
    and said in the PNG's Comment as on the console."""
    figure, (axis,) = new_figure(size, 1)
    x, label = axes_info.times()
    for number, run in enumerate(runs, start=1):
        axis.plot(x, run, linewidth=0.8, alpha=0.6, label=f"run {number}")
    axis.plot(x, runs.mean(axis=0), color="black", linewidth=1.6, label="average")
    for kind, legend, style in SAMPLE_MARKS:
        mask = getattr(flags, kind)
        if mask.any():
            rows, columns = numpy.nonzero(mask)
            axis.plot(x[columns], runs[rows, columns], linestyle="none",
                      label=f"{legend}: {len(rows)}", **style)
    axis.set_xlabel(label)
    axis.set_ylabel("ADC channel 1 (V)")
    axis.grid(True, alpha=0.3)
    axis.legend(loc="best", fontsize="small", ncol=min(len(runs) + 1, 6))
    figure, metadata = describe(figure, f"{source}: {len(runs)} run(s) of {runs.shape[1]} samples, "
                                        f"{axes_info.note}", [axis])
    lines = flag_lines(flags)
    if lines:
        metadata["Comment"] = "\n".join(lines)
    return figure, metadata


def flag_lines(flags):
    """What the marks on runs.png say, run by run."""
    return [line for run in range(1, flags.codes.shape[0] + 1) for line in flags.run_lines(run)]


def plot_spectrum(spectrum, axes_info, size, source):
    n = len(spectrum)
    bins = numpy.arange(n // 2 + 1)
    x, label = axes_info.frequencies(bins)
    scaled = spectrum[bins] / n
    figure, axes = new_figure(size, 3)
    axes[0].plot(x, numpy.abs(scaled), marker=".", linewidth=0.8)
    axes[0].set_ylabel("|X[k]| / N (V)")
    axes[1].plot(x, scales.to_db(numpy.abs(scaled)), marker=".", linewidth=0.8)
    axes[1].set_ylabel("|X[k]| / N (dBV)")
    axes[2].plot(x, numpy.degrees(numpy.angle(scaled)), marker=".", linestyle="none")
    axes[2].set_ylabel("phase (deg)")
    axes[2].set_ylim(-190, 190)
    for axis in axes:
        axis.set_xlabel(label)
        axis.grid(True, alpha=0.3)
    return describe(figure, f"{source}: spectrum of the average, N = {n}, {axes_info.note}", axes)


# The colours of earlier measurements laid over an estimate, in turn.
OVERLAY_COLOURS = ("tab:green", "tab:purple", "tab:brown", "tab:pink", "tab:olive", "tab:cyan")


def draw_overlays(gain_axis, phase_axis, overlays):
    """Earlier measurements with their bounds, a fitted form's curve, a loop's crossings
    (analysis.Overlay), each with its label in the legend."""
    colours = iter(OVERLAY_COLOURS * 8)
    for overlay in overlays:
        if overlay.kind == "earlier":
            colour = next(colours)
            for axis, values, bound in ((gain_axis, overlay.gain_db, overlay.gain_db_u95),
                                        (phase_axis, overlay.phase_deg, overlay.phase_deg_u95)):
                errors = numpy.where(numpy.isfinite(bound) & (bound < 180), bound, 0)
                axis.errorbar(overlay.frequency_hz, values, yerr=errors, fmt="s", markersize=3, capsize=2,
                              color=colour, alpha=0.7, label=overlay.label if axis is gain_axis else None)
        elif overlay.kind == "fit":
            gain_axis.plot(overlay.frequency_hz, overlay.gain_db, "--", color="black", linewidth=1,
                           label=overlay.label)
            phase_axis.plot(overlay.frequency_hz, overlay.phase_deg, "--", color="black", linewidth=1)
        else:
            low, at, high = overlay.frequency_hz
            for axis in (gain_axis, phase_axis):
                if numpy.isfinite(low) and numpy.isfinite(high):
                    axis.axvspan(low, high, color="tab:gray", alpha=0.15)
                axis.axvline(at, color="tab:gray", linestyle="-.", linewidth=1,
                             label=overlay.label if axis is gain_axis else None)


def plot_bode(estimate, axes_info, size, source, model=None, overlays=()):
    """Gain, phase and the quality of each point; flagged points drawn apart, hollow."""
    shown = estimate.frequency_hz > 0  # a logarithmic frequency axis has no place for DC
    x = estimate.frequency_hz[shown]
    good = estimate.good[shown]
    label = "frequency (Hz)"
    figure, axes = new_figure(size, 3)
    columns = [
        (estimate.gain_db[shown], "|Y/X| (dB)"),
        (estimate.phase_deg[shown], "phase Y - X (deg)"),
    ]
    if estimate.method == "steps":
        columns.append((estimate.residual[shown], "fit residual / amplitude"))
    else:
        columns.append((estimate.coherence[shown], "coherence"))
    # The 95 % bounds as a band; a point whose bound reaches 0 is drawn as an upper
    # bound, a downward triangle at the most its gain can be.
    bounded = ~estimate.upper_bound[shown]
    for axis, values, bound in ((axes[0], columns[0][0], estimate.gain_db_u95[shown]),
                                (axes[1], columns[1][0], estimate.phase_deg_u95[shown])):
        axis.fill_between(x, numpy.where(bounded, values - bound, numpy.nan),
                          numpy.where(bounded, values + bound, numpy.nan), color="tab:blue", alpha=0.2,
                          linewidth=0, label="95 % bound")
    if not bounded.all():
        axes[0].plot(x[~bounded], estimate.gain_db_upper[shown][~bounded], "v", color="tab:red", markersize=4,
                     label="upper bound only")
    for axis, (values, ylabel) in zip(axes, columns):
        axis.plot(x, values, color="tab:blue", linewidth=0.6, alpha=0.5)
        axis.plot(x[good], values[good], "o", color="tab:blue", markersize=3, label="trusted")
        if not good.all():
            axis.plot(x[~good], values[~good], "o", markerfacecolor="none", color="tab:red",
                      markersize=4, label="flagged: " + ", ".join(sorted(
                          {reason for reason, keep in zip(numpy.array(estimate.flagged)[shown], good)
                           if not keep})))
        axis.set_ylabel(ylabel)
        axis.set_xscale("log")
        axis.set_xlabel(label)
        axis.grid(True, which="both", alpha=0.3)
        if axes_info.timed:
            axis.axvline(axes_info.sample_rate_hz / 10, color="grey", linestyle=":", linewidth=1)
    if model is not None and len(x):
        grid = numpy.geomspace(x.min(), x.max(), 400) if x.min() < x.max() else x
        axes[0].plot(grid, scales.to_db(numpy.abs(model.at(grid))), color="tab:orange", linewidth=1.2,
                     label=f"model {model.text}")
        axes[1].plot(grid, model_phase(model, grid, estimate.frequency_hz, estimate.phase_deg), color="tab:orange",
                     linewidth=1.2)
    draw_overlays(axes[0], axes[1], overlays)
    if estimate.method != "steps":
        axes[2].set_ylim(-0.05, 1.05)
    axes[0].legend(loc="lower left", fontsize="small")
    if axes_info.timed:
        axes[0].text(axes_info.sample_rate_hz / 10, axes[0].get_ylim()[1], " fs/10",
                     va="top", color="grey", fontsize="small")
    timing = ("timing assumed nominal" if estimate.method == "nominal" else "at the true instants of the trace")
    verdict = "" if estimate.trusted else "; NOT TO BE TRUSTED"
    title = f"{source}: response at {len(estimate.frequency_hz)} points, {timing}{verdict}"
    figure.text(0.01, 0.005, "\n".join(estimate.notes), fontsize="x-small", va="bottom",
                color="black" if estimate.trusted else "tab:red")
    figure, metadata = describe(figure, title, axes, bottom=0.02 + 0.022 * len(estimate.notes))
    metadata["Comment"] = "\n".join(estimate.notes)
    return figure, metadata


def png_writer(figure, metadata):
    def write(path):
        figure.savefig(path, format="png", dpi=DPI, metadata=metadata)
    return write




def plot_response(table, model, title, overlays=()):
    """A sweep's joined response (a BodeTable in frequency order): gain and phase of
    every point with its 95 % bound, trusted points filled; the model beside it."""
    table = table.rows(table.column("frequency_hz") > 0)  # a log axis has no place for 0 Hz
    f, gain, phase = table.column("frequency_hz"), table.column("gain_db"), table.column("phase_deg")
    bounds = table.column("gain_db_u95"), table.column("phase_deg_u95")
    good = table.trusted
    figure, axes = new_figure(DEFAULT_SIZE, 2)
    for axis, values, bound, label in ((axes[0], gain, bounds[0], "|Y/X| (dB)"),
                                       (axes[1], phase, bounds[1], "phase Y - X (deg)")):
        axis.plot(f, values, color="tab:blue", linewidth=0.6, alpha=0.5)
        if numpy.any(good):
            errors = numpy.where(numpy.isnan(bound[good]), 0, bound[good])
            axis.errorbar(f[good], values[good], yerr=errors, fmt="o", color="tab:blue", markersize=3,
                          capsize=2, label="trusted" + ("" if numpy.all(numpy.isnan(bound)) else " (95 % bounds)"))
        if numpy.any(~good):
            axis.plot(f[~good], values[~good], "o", markerfacecolor="none", color="tab:red", markersize=4,
                      label="not trusted")
        axis.set_ylabel(label)
        axis.set_xscale("log")
        axis.set_xlabel("frequency (Hz)")
        axis.grid(True, which="both", alpha=0.3)
    if model is not None and len(f):
        grid = numpy.geomspace(f.min(), f.max(), 400) if f.min() < f.max() else f
        axes[0].plot(grid, scales.to_db(numpy.abs(model.at(grid))), color="tab:orange",
                     label=f"model {model.text}")
        axes[1].plot(grid, model_phase(model, grid, f, phase), color="tab:orange")
    draw_overlays(axes[0], axes[1], overlays)
    axes[0].legend(loc="best", fontsize="small")
    return describe(figure, title, axes)


def measured_runs(folder):
    """The runs measure wrote in a measurement's folder ([run, sample] V), or None."""
    path = os.path.join(folder, RESULT_NAMES[0])
    return read_measurements(path) if os.path.exists(path) else None


# Up to this many measurements get a panel each in a sweep's runs figure; more share one
# panel, one after another, so that the figure's size does not grow with them.
MAX_RUN_PANELS = 6


def plot_sweep_runs(records):
    """Every measured run of every measurement: records is (title, interval ms, runs
    [run, sample] in V or None where measure wrote none). A panel each, or, for more
    than MAX_RUN_PANELS measurements, one panel with the measurements side by side."""
    panels = records if len(records) <= MAX_RUN_PANELS else [None]
    height = 2.5 + 2 * len(panels) if len(panels) > 1 else DEFAULT_SIZE[1] / DPI
    figure, axes = pyplot().subplots(len(panels), 1, figsize=(DEFAULT_SIZE[0] / DPI, height), dpi=DPI,
                                     squeeze=False)
    axes = [row[0] for row in axes]
    if panels[0] is None:
        axis, start = axes[0], 0.0
        for number, (title, interval_ms, runs) in enumerate(records, start=1):
            if runs is not None:
                t = start + numpy.arange(runs.shape[1]) * interval_ms
                for run in runs:
                    axis.plot(t, run, linewidth=0.6, alpha=0.7, color=f"C{number % 10}")
                start = t[-1] + interval_ms
            axis.axvline(start, color="grey", linewidth=0.5)
        axis.set_title(f"{len(records)} measurements, one after another (see plan.txt)", fontsize="x-small")
        axis.set_xlabel("time in the measurements' records, one after another (ms)")
    for axis, record in zip(axes, panels):
        if record is not None:
            title, interval_ms, runs = record
            if runs is not None:
                t = numpy.arange(runs.shape[1]) * interval_ms
                for number, run in enumerate(runs, start=1):
                    axis.plot(t, run, linewidth=0.8, alpha=0.7, label=f"run {number}")
            axis.set_title(title, fontsize="x-small")
            axis.set_xlabel("time in the record (ms)")
        axis.axhline(0, color="grey", linewidth=0.5)
        axis.axhline(3.3, color="grey", linewidth=0.5)
        axis.set_ylabel("ADC ch. 1 (V)")
        axis.grid(True, alpha=0.3)
    figure.tight_layout()
    return figure, {"Title": "every measured run", "Description": "; ".join(
        f"{axis.get_ylabel()} against {axis.get_xlabel()}" for axis in axes)}
