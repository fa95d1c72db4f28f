"""Write a signal file for measure: one voltage a line, played on DAC output B.

measure's generator holds every value for period/1000 whole milliseconds (C
integer division, truncated toward zero) and refuses values outside [0, 3.3) V,
the DAC's range at gain 2. This tool computes the values, checks every one of
them as it will be written, and writes the file whole or not at all.
"""

import os
import sys

from ..board import DAC_LIMIT_VOLTS, DAC_MIN_VOLTS, VALUES_PER_PERIOD, generate_interval_ms, sample_interval_ms
from ..circuit import parse as parse_circuit
from ..cli import ArgumentParser, ToolError, int32, real_number, run_tool, whole_number
from ..files import publish, text_writer
from ..signalfile import signal_text
from ..toneplan import plan_path
from ..waveforms import SHAPES, compute_values, range_warnings, rest_warnings, stepped_plan

PROG = "make-signal"
# The most values a file may hold (waveform and rest together): plot-results
# reads signal files of up to 16 MiB, and a value line takes 9 bytes.
MAX_VALUES = 1_000_000
# numpy's generator takes seeds of 0 .. 2^64 - 1.
MAX_SEED = 2**64 - 1

DESCRIPTION = """\
Write a signal file for measure: COUNT voltages, one a line.

shapes (p is the position in cycles, OFFSET and AMPLITUDE in volts):
  sine       OFFSET + AMPLITUDE sin(2 pi p + PHASE)
  multitone  the sum of several sines, each of AMPLITUDE, one per frequency
  square     OFFSET + AMPLITUDE in the first half of each cycle, OFFSET - AMPLITUDE in the second
  triangle   like sine, with straight flanks
  sawtooth   rising from OFFSET - AMPLITUDE to OFFSET + AMPLITUDE in each cycle
             (starting at OFFSET, like sine)
  chirp      a sine whose frequency runs linearly from the first frequency to the second
  step       OFFSET before value number --at, OFFSET + AMPLITUDE from it on
  dc         OFFSET throughout
  noise      OFFSET + AMPLITUDE x uniform noise in [-1, 1), reproducible by --seed
  steps      a stepped sine: one tone after another (--frequency in Hz, listed, or
             FROM,TO with --steps N, log-spaced or --linear), each --settle cycles
             to settle and then --tone-cycles whole cycles to measure; needs
             --period and --samples, and writes the plan beside the file (FILE.plan)
             for plot-results

Frequencies are given either in cycles per file (--cycles) or in hertz (--frequency,
which needs --period, because the generator holds each value period/1000 whole ms).
With --period the tool also tells how long the file plays.

Every value must lie in [0, 3.3) V, the DAC's range at the generator's gain 2;
otherwise nothing is written and the exit status is 2.
"""

EPILOG = """\
examples:
  make-signal sine --cycles 8 --count 1280 sine.txt
  make-signal multitone --frequency 2,5,11 --amplitude 0.4 --period 2560 tones.txt
  make-signal chirp --frequency 1,39 --offset 1.5 --amplitude 1.5 --phase -90 \\
      --count 800 --rest 200 --period 1000 chirp.txt

  make-signal steps --frequency 5,40 --steps 6 --tone-cycles 3 --settle 1 \\
      --period 2560 --samples 256 steps.txt

The chirp is a burst for plot-results --signal: it starts at 0 V, sweeps a whole
number of cycles ((1 + 39) / 2 Hz x 0.8 s = 16) back to 0 V and rests there, so
the circuit is at rest at both ends of the record.
"""


def summary(args, count):
    lines = [f"{args.output}: {count} values"]
    if args.period is not None:
        hold = generate_interval_ms(args.period)
        if hold > 0:
            lines.append(f"generate interval {hold} ms: the file plays for {count * hold} ms")
        else:
            lines.append(f"generate interval {hold} ms: the values follow one another with no pause")
        if args.samples is not None:
            interval = sample_interval_ms(args.period, args.samples)
            if interval > 0:
                lines.append(f"sample interval {interval} ms: the sampler records "
                             f"{args.samples} x {interval} = {args.samples * interval} ms")
            else:
                lines.append(f"sample interval {interval} ms: the samples follow one another with no pause")
    return "\n".join(lines) + "\n"


def parse_arguments(argv):
    parser = ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=EPILOG)
    parser.add_argument("shape", choices=SHAPES, help="the waveform")
    parser.add_argument("output", help="the signal file to write (replaced whole; a symlink's target is "
                                       "replaced, a device, FIFO or socket refused)")
    parser.add_argument("-n", "--count", type=whole_number(1, MAX_VALUES), default=1000,
                        help=f"number of values of the waveform, 1 .. {MAX_VALUES} (default 1000)")
    parser.add_argument("--offset", type=real_number(), default=1.65,
                        help="mean level in volts (default 1.65)")
    parser.add_argument("--amplitude", type=real_number(), default=1.0,
                        help="peak deviation from the offset in volts (default 1.0)")
    parser.add_argument("--cycles", metavar="C[,C...]",
                        help="frequencies in cycles per COUNT values, 0 .. COUNT/2 "
                             "(default 1 for the periodic shapes)")
    parser.add_argument("--frequency", metavar="HZ[,HZ...]",
                        help="frequencies in hertz, up to half the rate of values; needs --period")
    parser.add_argument("--phase", type=real_number(-360.0, 360.0), default=0.0,
                        help="start phase in degrees, -360 .. 360, of the periodic shapes and the chirp "
                             "(default 0)")
    parser.add_argument("--at", type=whole_number(0, MAX_VALUES),
                        help="step: number of the first high value, from 0 (default COUNT/2)")
    parser.add_argument("--seed", type=whole_number(0, MAX_SEED),
                        help=f"noise: seed of the generator, 0 .. {MAX_SEED} (default 1)")
    parser.add_argument("--rest", type=whole_number(0, MAX_VALUES), default=0,
                        help="append this many values at the rest level after the waveform (default 0; "
                             "the level is 0 V unless given)")
    parser.add_argument("--rest-level", type=real_number(DAC_MIN_VOLTS, DAC_LIMIT_VOLTS), default=0.0,
                        metavar="V", help="with --rest: the level of the rest in volts, in [0, 3.3) (default 0)")
    parser.add_argument("--model", metavar="CIRCUIT",
                        help="the circuit as boardsim --circuit names it; needs --period: warns where the "
                             "excitation's swing times the circuit's peak gain would leave the ADC's 0 .. 3.3 V")
    parser.add_argument("--period", type=int32, metavar="MS",
                        help="the period measure will be given, in ms: tells how long the file plays")
    parser.add_argument("--samples", type=whole_number(1, None), metavar="N",
                        help="with --period: the sample count, to tell how long the sampler records")
    parser.add_argument("--steps", type=whole_number(2, 1000), metavar="N",
                        help="steps: N tones from the first frequency to the second")
    parser.add_argument("--linear", action="store_true", help="steps: linearly spaced tones (default: log)")
    parser.add_argument("--tone-cycles", type=whole_number(1, 1000), default=4, metavar="N",
                        help="steps: whole cycles measured per tone (default 4)")
    parser.add_argument("--settle", type=whole_number(0, 1000), default=2, metavar="N",
                        help="steps: cycles played before each tone is measured, to settle (default 2)")
    args = parser.parse_args(argv)
    if args.count + args.rest > MAX_VALUES:
        parser.error(f"--count and --rest together give more than {MAX_VALUES} values")
    if args.samples is not None and args.period is None:
        parser.error("--samples needs --period")
    if not args.rest_level < DAC_LIMIT_VOLTS:
        parser.error(f"argument --rest-level: '{args.rest_level:g}' lies outside [0, 3.3) V, the DAC's range")
    if args.rest_level != 0.0 and not args.rest:
        parser.error("--rest-level needs --rest")
    if args.rest_level != 0.0 and args.shape == "steps":
        parser.error("--rest-level applies to the shapes with --rest, not steps")
    if args.model is not None:
        if args.period is None or generate_interval_ms(args.period) <= 0:
            parser.error(f"--model needs a --period of at least {VALUES_PER_PERIOD} ms: the circuit's "
                         "response is in hertz")
        try:
            parse_circuit(args.model)
        except ToolError as error:
            parser.error(str(error))
    return args


def warn(lines):
    """Warnings on standard error: the file is written, but the user should know."""
    for line in lines:
        print(f"{PROG}: warning: {line}", file=sys.stderr)


def write_signal(args):
    if args.shape == "steps":
        return write_steps(args)
    try:
        values, before, after = compute_values(args)
        text = signal_text(values)
        warnings = rest_warnings(args, values, before, after) + range_warnings(args, values)
    except ToolError as error:
        raise ToolError(f"{error}; nothing written") from None
    publish([(args.output, text_writer(text))])
    sys.stdout.write(summary(args, text.count("\n")) + remove_stale_plan(args.output))
    warn(warnings)


def remove_stale_plan(output):
    """A stepped sine's plan beside a file that is no longer that stepped sine would
    make plot-results refuse the file: it goes with the file it described."""
    path = plan_path(output)
    if not os.path.lexists(path):
        return ""
    try:
        os.unlink(path)
    except OSError as error:
        raise ToolError(f"{output} is written, but its old stepped-sine plan {path} cannot be removed "
                        f"({error.strerror}); plot-results would refuse the file with it "
                        "(or give it --no-plan)") from None
    return f"{path}: removed, the plan of the stepped sine that {output} held before\n"


def write_steps(args):
    try:
        plan = stepped_plan(args)
        values = plan.signal()
        text = signal_text(values)
        warnings = range_warnings(args, values)
    except ToolError as error:
        raise ToolError(f"{error}; nothing written") from None
    publish([(args.output, text_writer(text)), (plan_path(args.output), text_writer(plan.text()))])
    lines = [f"{plan_path(args.output)}: {len(plan.tones)} tones, settle {args.settle} and measure "
             f"{args.tone_cycles} cycles each"]
    lines += [f"tone {t.number}: {t.frequency_hz:.6g} Hz, values {t.first} .. {t.end - 1}" for t in plan.tones]
    sys.stdout.write(summary(args, text.count("\n")) + "\n".join(lines) + "\n")
    warn(warnings)


def main(argv):
    return run_tool(PROG, write_signal, parse_arguments(argv))
