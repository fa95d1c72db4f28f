"""measure-response: measure a circuit's frequency response with measure, from a band and
a count of tones.

Plans the measurements (measure's period and sample count for each, every tone well
below its sampling rate), levels the excitation from a short probe run, runs measure
unchanged (answering its dialogue on standard input) under boardtrace on the Pi or
under boardsim with --simulate, shows its progress, and joins the estimate of each
measurement into one response with its trust.
"""

import argparse
import os
import signal
import sys
import time

from .. import analysis, levels, request, sweepplan
from ..accuracy import accuracy_lines
from ..board import MAX_RUNS, MIN_RUNS
from ..cli import ArgumentParser, Console, Stopped, ToolError, number_list, real_number, stop_on, whole_number
from ..outputfolder import Output
from ..programs import find_programs
from ..progress import nominal_seconds
from ..request import add_board_options, request_from
from ..response import TABLE_NAME, in_band, publish_response
from ..session import check_board
from ..sweeprun import STOP_SIGNALS, Sweep, kept_text
from ..verdict import reason_for

PROG = "measure-response"
INTERRUPTED = 130
# --offset leaves room for a tone of at least the DAC's step within its range.
OFFSET_LOW, OFFSET_HIGH = 0.011, 3.289

DESCRIPTION = """\
Measure a circuit's frequency response: plan, level, run and report in one command.

BAND is FROM,TO in Hz. --tones N (the default, 8 tones) plays N log-spaced tones all
at once (a multisine), each tone's level set from the probe: one record as long as the
lowest tone's --settle and --cycles cycles, sampled fast enough for the highest;
--stepped plays them one after another instead, each settling --settle cycles and
measured over --cycles whole cycles; --chirp FROM,TO a linear sweep; --noise a
random-phase multisine over BAND. Every tone stays below {tone:g} of its measurement's
sampling rate (a chirp's or a noise's band below {broad:g}), and the tones are split
over as many measurements of measure as their timing needs, each with its own period
and sample count.

Without --simulate measure runs under boardtrace on the real board; with --simulate
CIRCUIT under boardsim with that circuit from DAC output B to ADC channel 1. Each
measurement's files (measure's console and result files, the signal, its plan and the
trace) are kept whole in OUTPUT/mN/, and its probe run's in OUTPUT/probe/mN/.
""".format(tone=sweepplan.TONE_FRACTION, broad=sweepplan.BROADBAND_FRACTION)

EPILOG = """\
output (in OUTPUT):
  plan.txt   what was chosen: each measurement's timing, offset and levels
  bode.txt   the joined estimate, one point a line, with the measurement it came from
  bode.png   gain and phase of every point, trusted points filled
  runs.png   every measured run of every measurement

exit status: 0 measured and every point trusted; 1 measure reported errors or nothing
could be estimated; 2 bad usage (nothing started); 3 measured, with untrusted points;
130 interrupted (what was recorded is kept).

examples:
  measure-response 5,40 --tones 8
  measure-response 5,40 --tones 8 --simulate rc:5 --no-wait
  measure-response --chirp 1,99 --simulate lowpass2:20,5 --runs 5 -o out/
"""


def band_type(text):
    try:
        values = number_list(text, "BAND")
    except ToolError:
        # argparse turns only its own error into a usage line and status 2.
        raise argparse.ArgumentTypeError(f"'{text}' is not FROM,TO with 0 < FROM < TO (Hz)") from None
    if len(values) != 2 or not 0 < values[0] < values[1]:
        raise argparse.ArgumentTypeError(f"'{text}' is not FROM,TO with 0 < FROM < TO (Hz)")
    return values[0], values[1]


def accuracy_type(text):
    try:
        values = number_list(text, "--accuracy")
    except ToolError:
        raise argparse.ArgumentTypeError(f"'{text}' is not DB,DEG with both above 0") from None
    if len(values) != 2 or not all(0 < v < float("inf") for v in values):
        raise argparse.ArgumentTypeError(f"'{text}' is not DB,DEG with both above 0")
    return values[0], values[1]


def parse_arguments(argv):
    parser = ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=EPILOG)
    parser.add_argument("band", nargs="?", type=band_type, metavar="BAND",
                        help="FROM,TO in Hz (not with --chirp, which names its own)")
    way = parser.add_mutually_exclusive_group()
    way.add_argument("--tones", type=whole_number(1, 200), metavar="N",
                     help=f"N log-spaced tones, 1 .. 200 (default {request.DEFAULT_TONES}), played at once")
    way.add_argument("--chirp", type=band_type, metavar="FROM,TO", help="a linear sweep from FROM to TO Hz")
    way.add_argument("--noise", action="store_true", help="a random-phase multisine over BAND")
    parser.add_argument("--stepped", action="store_true",
                        help="tones: one after another (a stepped sine), each settled and measured on its own")
    parser.add_argument("--runs", type=whole_number(MIN_RUNS, MAX_RUNS), metavar="R",
                        help=f"measured runs per measurement, {MIN_RUNS} .. {MAX_RUNS} (default {request.DEFAULT_RUNS}; "
                             "tones at once: as many as --accuracy needs, at most R); a probe run comes before them")
    parser.add_argument("--accuracy", type=accuracy_type, metavar="DB,DEG",
                        help="tones at once: runs until every point's 95 %% bound is within DB and DEG (default "
                             f"{request.DEFAULT_ACCURACY[0]:g},{request.DEFAULT_ACCURACY[1]:g} unless --runs is given), "
                             "at most --runs of them (default 10): a measurement that falls short is played once "
                             "more for the runs its bounds need; the console says where it was not reached")
    parser.add_argument("--settle", type=whole_number(0, 1000), default=1, metavar="N",
                        help="tones: cycles played before each tone is measured (default 1)")
    parser.add_argument("--settle-ms", type=real_number(0.0, 600_000.0), default=0.0, metavar="MS",
                        help="tones: and at least this long, in ms (default 0)")
    parser.add_argument("--cycles", type=whole_number(1, 1000), default=3, metavar="N",
                        help="tones: whole cycles measured per tone (default 3)")
    parser.add_argument("--level", default="auto", metavar="auto|VOLTS",
                        help="the excitation's amplitude: auto (default) from a probe run, or a fixed "
                             "amplitude in volts around --offset")
    parser.add_argument("--offset", type=real_number(OFFSET_LOW, OFFSET_HIGH), metavar="VOLTS",
                        help="the excitation's mean level (default: chosen with --level auto, else 1.65)")
    parser.add_argument("--max-time", type=real_number(0.0, None), metavar="S",
                        help="refuse a plan whose runs take longer than S seconds at real time")
    parser.add_argument("-o", "--output", default="response", metavar="OUTPUT",
                        help="the folder of the measurement (default: response); created")
    parser.add_argument("--force", action="store_true",
                        help="replace a measurement already in OUTPUT (otherwise refused)")
    parser.add_argument("--simulate", metavar="CIRCUIT",
                        help="run on the simulated board with this circuit (as boardsim --circuit names it)")
    add_board_options(parser)
    programs = parser.add_argument_group("programs (default: next to this tool, then on PATH)")
    programs.add_argument("--measure", metavar="PATH", help="measure (or $MEASURE)")
    programs.add_argument("--boardsim", metavar="PATH", help="boardsim (or $BOARDSIM)")
    programs.add_argument("--boardtrace", metavar="PATH", help="boardtrace (or $BOARDTRACE)")
    analysis.add_options(parser)
    args = parser.parse_args(argv)
    if not args.output or "\n" in args.output:
        parser.error("-o: give a folder name without line ends")

    return request_from(args, argv, parser.error)


def tell_plan(req, measurements, notes, say, probes=None):
    low, high = req.band
    if req.kind == "tones" and not req.stepped:
        what = (f"{req.tones} tone{'s' if req.tones > 1 else ''} at once, the lowest settling {req.settle} "
                f"cycle(s){f' and {req.settle_ms:g} ms' if req.settle_ms else ''} and measured over {req.cycles}")
    elif req.kind == "tones":
        what = (f"{req.tones} tone{'s' if req.tones > 1 else ''}, settling {req.settle} cycle(s)"
                f"{f' and {req.settle_ms:g} ms' if req.settle_ms else ''}, {req.cycles} cycles measured each")
    else:
        what = {"chirp": "a chirp", "noise": "a random-phase multisine"}[req.kind]
    runs = (f"as many runs as bounds of +-{req.accuracy[0]:g} dB and +-{req.accuracy[1]:g} deg need (at most "
            f"{req.most_runs})" if req.accuracy else f"{req.runs} run(s)")
    say(f"{PROG}: {low:g} .. {high:g} Hz, {what}; {len(measurements)} measurement(s), {runs} each after the probe")
    for note in notes:
        say(f"  {note}")
    for m in measurements:
        say(f"  {m.describe()}")
    runs, round_s = nominal_seconds(measurements, req.runs), nominal_seconds(measurements, 1)
    # The probe plays every measurement once a round: one round at a level given, else
    # rounds until the level is found (two or three on most circuits). One after another,
    # its rounds play the tones at once, a blind round the shorter records.
    rounds = 1 if req.level != "auto" else levels.PROBE_ROUNDS
    first_s = round_s
    if probes is not None:
        round_s = nominal_seconds(probes[1], 1)
        first_s = round_s if rounds == 1 else nominal_seconds(probes[0], 1)
    least, most = runs + first_s, runs + first_s + (rounds - 1) * round_s
    factor = req.time_factor()
    speed = req.board.speed if req.board else None
    span = f"{least:.1f} s" if rounds == 1 else f"{least:.1f} to {most:.1f} s"
    when = ("in virtual time (--no-wait): at once" if factor == 0 else
            (f"about {least * factor:.1f} s" if rounds == 1 else f"about {least * factor:.1f} to {most * factor:.1f} s")
            + (f" (--speed {speed:g})" if factor != 1 else ""))
    probe = "one probe round" if rounds == 1 else (f"the probe's {round_s:.1f} s a round"
                                                   + (f" (its first {first_s:.1f} s)" if probes is not None else "")
                                                   + f", up to {rounds} rounds")
    say(f"  runs take {runs:.1f} s of board time and {probe}: {span}, {when}")


def report(req, outcome, say):
    """The joined estimate's files and the console's summary; returns the exit status."""
    table, output = outcome.table, req.output
    if table is None:
        say(f"{PROG}: nothing could be estimated" + (f": {outcome.problems[0]}" if outcome.problems else ""))
        return 1
    low, high = req.band
    band = table.rows(in_band(table, req.kind, req.band))
    trusted = band.rows(band.trusted)
    title = (f"response {low:g} .. {high:g} Hz: {len(trusted)} of {len(band)} points trusted, "
             f"{len(outcome.measurements)} measurement(s)")
    try:
        told = analysis.analyse(table.rows(in_band(table, req.kind, req.band)), req.compare, req.fit, req.margins)
    except ToolError as error:
        told = analysis.Analysis([str(error)])
    publish_response(output, table, req.model, title, outcome.measurements, told.overlays)
    say(f"{PROG}: {low:g} .. {high:g} Hz: {len(trusted)} of {len(band)} points trusted"
        f" ({os.path.join(output, TABLE_NAME)}, bode.png, runs.png)")
    if len(trusted):
        gain_u, phase_u = trusted.column("gain_db_u95"), trusted.column("phase_deg_u95")
        worst = int(gain_u.argmax())
        say(f"  worst bound of a trusted point: +-{gain_u[worst]:.3g} dB at "
            f"{trusted.column('frequency_hz')[worst]:.4g} Hz, phase +-{phase_u.max():.3g} deg (95 %)")
    sentences = {number: verdict for number, verdict in table.verdicts.items()}
    for f, number, reason in zip(band.column("frequency_hz"), band.column("measurement"), band.reasons):
        if reason:
            verdict = sentences.get(int(number))
            why = verdict.sentence if verdict and verdict.word == reason else reason_for(reason).sentence
            say(f"  untrusted: {f:.4g} Hz (m{int(number)}): {reason}: {why}")
    if req.accuracy:
        for line in accuracy_lines(band, req.accuracy):
            say(f"  {line}")
    for line in told.lines:
        say(f"  {line}")
    for problem in outcome.problems:
        say(f"  {problem}")
    if outcome.problems:
        return 1
    return 0 if len(trusted) == len(band) and len(band) else 3


def interrupted_line(outcome, req):
    if outcome.kept:
        return f"interrupted: measure stopped; kept {kept_text(outcome.kept)}; nothing estimated"
    return f"interrupted before the first measurement: what it began is removed, {req.output} is as it was"


def main(argv):
    started = time.monotonic()
    console = Console(PROG)
    stop_on(STOP_SIGNALS)
    try:
        return measure(parse_arguments(argv), console, started)
    except KeyboardInterrupt as stop:
        console.warn(f"{'stopped' if isinstance(stop, Stopped) else 'interrupted'} while planning: nothing started")
        return stop.status if isinstance(stop, Stopped) else INTERRUPTED


def measure(req, console, started):
    say = console.say
    try:
        plan = sweepplan.make_plan(req)
        measurements = plan.measurements
        # One after another, the probe's rounds play the tones at once (levels.stepped_probe_plans).
        probes = levels.stepped_probe_plans(req, plan.frequencies) if req.kind == "tones" and req.stepped else None
        first = measurements if probes is None else probes[1 if req.level != "auto" else 0]
        total = nominal_seconds(measurements, req.runs) + nominal_seconds(first, 1)
        if req.max_time is not None and total > req.max_time:
            raise ToolError(f"the plan's runs take {total:.1f} s, more than --max-time {req.max_time:g} s; "
                            "fewer tones, runs or cycles, or a narrower band")
        found = find_programs(req, os.path.dirname(os.path.realpath(sys.argv[0])), PROG)
        check_board(found, req.board)
        output = Output(req.output, req.force)
    except ToolError as error:
        console.warn(str(error))
        return 2
    tell_plan(req, measurements, plan.notes, say, probes)
    planning = time.monotonic() - started
    try:
        outcome = Sweep(PROG, req, found, plan, output, say).run()
        if outcome.interrupted:
            console.warn(interrupted_line(outcome, req))
            return INTERRUPTED if outcome.signal in (None, signal.SIGINT) else 128 + outcome.signal
        if outcome.failed:
            console.warn(f"{outcome.failed}; nothing estimated")
            return 1
        status = report(req, outcome, say)
    except ToolError as error:
        console.warn(str(error))
        return 1
    except OSError as error:
        console.warn(f"{error.filename or req.output}: {error.strerror}")
        return 1
    except KeyboardInterrupt as stop:
        console.warn(f"{'stopped' if isinstance(stop, Stopped) else 'interrupted'} while estimating: every "
                     f"measurement is kept whole in {req.output}/mN/; nothing joined")
        return stop.status if isinstance(stop, Stopped) else INTERRUPTED
    finally:
        output.release()
    # Every run as played: the probe's rounds and the measured runs.
    say(f"  wall time: planning {planning:.2f} s, runs {outcome.clock['runs']:.2f} s for {outcome.played_s:.2f} s "
        f"of nominal run periods and {outcome.board_s:.2f} s on the board (probe runs included), estimate {outcome.clock.get('estimate', 0):.2f} s; "
        f"exit status {status}")
    return status
