"""Draw measure's result files as PNG figures, and estimate a circuit's response.

Reads "measurements_2.txt" (every sample of every run) and "mer_2_dft.txt" (the
DFT of the per-sample average) exactly as measure writes them. The time axis
follows the sampler: the sample interval is periodMs / sampleCount in whole
milliseconds (C integer division, truncated toward zero), and bin k of an
N-sample record lies at k / (N x interval).

With --signal, the file that was played, the tool rebuilds the excitation as
the sampler saw it if the timing was nominal and draws Y[k] / X[k] at the bins
where the excitation carries energy: a Bode plot of the circuit.
"""

import argparse
import os
import re

import numpy

from .. import analysis, estimator, export, figures, uncertainty
from ..board import MAX_SAMPLES
from ..cli import ArgumentParser, ToolError, int32, real_number, run_tool, whole_number
from ..estimator import Files, Inputs
from ..files import publish, text_writer
from ..model import Model
from ..bodetable import format_table

PROG = "plot-results"


def parse_size(text):
    match = re.fullmatch(r"(\d+)x(\d+)", text)
    if not match or not (100 <= int(match.group(1)) <= 10000 and 100 <= int(match.group(2)) <= 10000):
        raise argparse.ArgumentTypeError(f"'{text}' is not WIDTHxHEIGHT in pixels, each 100 .. 10000")
    return int(match.group(1)), int(match.group(2))


DESCRIPTION = """\
Draw measure's result files as PNG figures in OUTPUT_DIR:
  runs.png      every run and their average against time, with the clipped, failed and
                disturbed samples marked
  spectrum.png  |X[k]| / N for k = 0 .. N/2 against frequency, linear and in dB, and the phase
  bode.png      with --signal: the circuit's response |Y[k] / X[k]| and phase, at the bins
                where the excitation carries energy, with the coherence of the runs; with
                --model CIRCUIT also the circuit's exact response beside it

The sample interval is PERIOD / N in whole milliseconds, as measure's sampler
computes it, and bin k lies at k / (N x interval). With an interval of 0 ms or
less (PERIOD shorter than N) there is no time axis: the figures are drawn
against sample and bin numbers, and say so.

With --signal alone the timing is assumed nominal (both threads starting
together and keeping their pauses exactly); the tool says so, and judges by the
agreement of the runs whether that held.

A result file in the wrong format gets one message naming the file and the
line, exit status 2, and no figure is written or replaced.
"""


def parse_arguments(argv):
    parser = ArgumentParser(prog=PROG, description=DESCRIPTION)
    parser.add_argument("--period", type=int32, required=True, metavar="MS",
                        help="the signal period given to measure, in ms")
    parser.add_argument("--samples", type=whole_number(1, MAX_SAMPLES), metavar="N",
                        help="the sample count given to measure (default: the files' line count; "
                             "checked against it)")
    parser.add_argument("--measurements", default="measurements_2.txt", metavar="FILE",
                        help="the measurement table (default measurements_2.txt)")
    parser.add_argument("--spectrum", default="mer_2_dft.txt", metavar="FILE",
                        help="the spectrum file (default mer_2_dft.txt)")
    parser.add_argument("--signal", metavar="FILE", help="the signal file that was played: adds bode.png")
    parser.add_argument("--no-plan", action="store_true",
                        help="with --signal: ignore the stepped-sine plan beside the signal file (FILE.plan) "
                             "and estimate as for any other signal")
    parser.add_argument("--trace", metavar="FILE",
                        help="the measurement's trace (boardsim --log FILE, or boardtrace): the response "
                             "is estimated at the true instants of every DAC write and conversion")
    parser.add_argument("--min-level", type=real_number(-200.0, 0.0), default=-30.0, metavar="DB",
                        help="a bin counts as excited within this many dB of the strongest bin "
                             "above DC, -200 .. 0 (default -30)")
    parser.add_argument("--bode-table", metavar="FILE",
                        help="with --signal: also write the estimate as text, one point a line")
    parser.add_argument("--model", metavar="CIRCUIT",
                        help="the circuit as boardsim --circuit names it (rc:, lowpass2:, highpass2:, "
                             "bandpass2:, notch2:, tf:B;A, cascades with '+', or wire): its exact response "
                             "is drawn beside the estimate, and --bode-table gets the difference per point")
    parser.add_argument("-o", "--output-dir", default=".", metavar="OUTPUT_DIR",
                        help="where to write the PNG files (default: the working directory)")
    parser.add_argument("--size", type=parse_size, default=figures.DEFAULT_SIZE, metavar="WxH",
                        help=f"figure size in pixels (default {figures.DEFAULT_SIZE[0]}x{figures.DEFAULT_SIZE[1]})")
    analysis.add_options(parser)
    args = parser.parse_args(argv)
    if (args.compare or args.fit or args.margins) and not (args.signal or args.trace):
        parser.error("--compare, --fit and --margins need --signal or --trace: an estimate to work on")
    if args.bode_table and not (args.signal or args.trace):
        parser.error("--bode-table needs --signal or --trace")
    if args.no_plan and not args.signal:
        parser.error("--no-plan needs --signal")
    if args.model is not None and not (args.signal or args.trace):
        parser.error("--model needs --signal or --trace")
    args.circuit = None
    if args.model is not None:
        try:
            args.circuit = Model.parse(args.model)
        except ToolError as error:
            parser.error(str(error))
    return args


def draw(inputs, result, args, overlays=()):
    """The figures by file name: (figure, PNG metadata)."""
    drawn = {
        "runs.png": figures.plot_runs(inputs.runs, inputs.axes, args.size, args.measurements, inputs.flags),
    }
    if inputs.spectrum is not None:
        drawn["spectrum.png"] = figures.plot_spectrum(inputs.spectrum, inputs.axes, args.size, args.spectrum)
    if result is not None:
        drawn["bode.png"] = figures.plot_bode(result, inputs.axes, args.size, args.trace or args.signal,
                                              args.circuit, overlays)
    return drawn


def model_report(model, result, axes_info):
    """The largest difference to the model among the trusted points up to fs/10."""
    _, diff_db, diff_deg = model.differences(result)
    # A tone at fs/10 counts, whichever way its computed frequency rounds.
    near = result.good & (result.frequency_hz <= axes_info.sample_rate_hz / 10 * (1 + 1e-9))
    if not near.any():
        return f"bode.png: model {model.text}: no trusted point up to fs/10 to compare"
    return (f"bode.png: model {model.text}: up to fs/10 the trusted points lie within "
            f"{numpy.abs(diff_db[near]).max():.3f} dB and {numpy.abs(diff_deg[near]).max():.2f} deg of it")


def report(inputs, result, model=None):
    """What the tool tells on standard output, one line per figure and note."""
    count = inputs.count
    lines = [f"runs.png: {inputs.runs.shape[0]} run(s) of {count} samples, {inputs.axes.note}"]
    lines += [f"runs.png: {line} (marked)" for line in figures.flag_lines(inputs.flags)]
    if inputs.stopped:
        lines.append(f"runs.png: {inputs.files.measurements} is missing (measure was stopped before it wrote it): "
                     f"the {inputs.runs.shape[0]} run(s) that {inputs.files.trace} holds whole; no spectrum.png")
    half = numpy.abs(inputs.spectrum[1: count // 2 + 1]) / count if inputs.spectrum is not None else []
    if len(half) and half.max() == 0:
        lines.append("spectrum.png: every bin above DC is 0")
    elif len(half):
        peak = int(numpy.argmax(half)) + 1
        where, _ = inputs.axes.frequencies(numpy.array([peak]))
        unit = " Hz" if inputs.axes.timed else ""
        lines.append(f"spectrum.png: strongest bin above DC k={peak} at {where[0]:.6g}{unit}, "
                     f"|X|/N = {half[peak - 1]:.6g} V")
    if result is not None:
        flagged = len(result.flagged) - int(result.good.sum())
        reasons = sorted({reason for reason in result.flagged if reason})
        counts = ", ".join(f"{result.flagged.count(reason)} {reason}" for reason in reasons)
        lines.append(f"bode.png: response at {len(result.frequency_hz)} points"
                     + (f", {flagged} flagged ({counts})" if flagged else ""))
        if "uncertain" in reasons:
            lines.append(f"bode.png: uncertain: a point's bound, its chance part at 99.9 %, reaches {uncertainty.TRUSTED_GAIN_DB:g} dB or "
                         f"{uncertainty.TRUSTED_PHASE_DEG:g} deg (the noise, the excitation's level there, the runs' "
                         "scatter)")
        lines += [f"bode.png: {note}" for note in result.notes]
        lines += [f"bode.png: {line}" for line in result.details]
        if model is not None:
            lines.append(model_report(model, result, inputs.axes))
    return lines


def run(args):
    if not os.path.isdir(args.output_dir):
        raise ToolError(f"{args.output_dir}: not a directory")
    files = Files(args.measurements, args.spectrum, args.signal, args.trace, args.no_plan)
    inputs = Inputs(files, args.period, args.samples)
    result = estimator.estimate(inputs, args.min_level)
    table = None if result is None else estimator.as_table(result, args.circuit)
    told = analysis.Analysis()
    if table is not None:
        try:
            told = analysis.analyse(table, args.compare or (), args.fit, args.margins)
        except ToolError as error:
            told.lines.append(str(error))
    # Everything is read and checked: now draw, then replace the outputs together.
    drawn = draw(inputs, result, args, told.overlays)
    outputs = [(os.path.join(args.output_dir, name), figures.png_writer(*shown)) for name, shown in drawn.items()]
    if table is not None and args.bode_table:
        outputs += [(args.bode_table, text_writer(format_table(table))),
                    (export.csv_path(args.bode_table), export.csv_writer(None, table))]
    publish(outputs)
    folder = "" if args.output_dir == "." else args.output_dir
    print("\n".join(os.path.join(folder, line) for line in report(inputs, result, args.circuit)))
    for line in told.lines:
        print(f"bode.png: {line}")


def main(argv):
    return run_tool(PROG, run, parse_arguments(argv))

