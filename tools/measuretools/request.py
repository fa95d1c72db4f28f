"""What the user asked measure-response for: the band and how to excite it, the runs,
the level, the output folder, and the board (the real one, or boardsim with its
options).

BOARD_OPTIONS lists boardsim's options that measure-response passes on, once: the
command's parser takes them from it, and BoardOptions.arguments gives them back
to boardsim as they were meant.
"""

import argparse
import os
from dataclasses import dataclass, field

import numpy

from .board import MAX_RUNS
from .cli import ToolError, real_number, whole_number
from .model import Model

DEFAULT_TONES = 8
DEFAULT_RUNS = 3
# Tones at once run until every point's 95 % bound is within this (dB, deg), unless the
# runs are given.
DEFAULT_ACCURACY = (0.05, 0.5)


@dataclass(frozen=True)
class BoardOption:
    """One option passed to boardsim: measure-response's flag, boardsim's, the field's name,
    and how the command line takes it (a switch, or its type, metavar and help)."""
    flag: str
    boardsim: str
    name: str
    switch: bool = False
    type: object = None
    metavar: str = None
    help: str = None


BOARD_OPTIONS = (
    BoardOption("--bias", "--bias", "bias", type=real_number(0.0, 3.3), metavar="VOLTS",
                help="the circuit's reference node at VOLTS, below 3.3 (boardsim --bias; default 0): "
                     "1.65 lets a circuit that blocks DC swing around the middle of the ADC's range"),
    BoardOption("--no-wait", "--no-wait", "no_wait", switch=True, help="virtual time: no real pause, exact"),
    BoardOption("--speed", "--speed", "speed", type=real_number(0.001, 1_000_000.0), metavar="N",
                help="pauses divided by N (--speed 1: real time, as on the Pi)"),
    BoardOption("--virtual-clock", "--virtual-clock", "virtual_clock", switch=True,
                help="the clocks show the simulated time"),
    BoardOption("--noise-lsb", "--noise", "noise_lsb", type=real_number(0.0, 4096.0), metavar="LSB",
                help="Gaussian noise of LSB codes on every conversion (boardsim --noise)"),
    BoardOption("--seed", "--seed", "seed", type=whole_number(0, None), metavar="N",
                help="the noise's and latencies' seed"),
    BoardOption("--timing", "--timing", "timing", type=("pi", "none"), help="the cost model's preset"),
    BoardOption("--call-cost", "--call-cost", "call_cost", metavar="US", help="the fixed time of every call on a node"),
    BoardOption("--wake-latency", "--wake-latency", "wake_latency", metavar="F[+R]",
                help="every pause ends this late"),
    BoardOption("--stall", "--stall", "stall", metavar="MS@PER_S", help="and stalls this long, this often"),
)


def add_board_options(parser):
    """boardsim's options, in a group of their own (each checked by boardsim itself too)."""
    group = parser.add_argument_group("passed to boardsim with --simulate")
    for option in BOARD_OPTIONS:
        if option.switch:
            group.add_argument(option.flag, action="store_true", help=option.help)
        elif isinstance(option.type, tuple):
            group.add_argument(option.flag, choices=option.type, help=option.help)
        else:
            group.add_argument(option.flag, type=option.type, metavar=option.metavar, help=option.help)


class BoardOptions:
    """The simulated board: its circuit and, as attributes named as BOARD_OPTIONS name
    them, boardsim's options (None, or False for a switch: not given)."""

    def __init__(self, circuit, **given):
        unknown = set(given) - {option.name for option in BOARD_OPTIONS}
        if unknown:
            raise TypeError(f"no board option {', '.join(sorted(unknown))}")
        self.circuit = circuit
        for option in BOARD_OPTIONS:
            setattr(self, option.name, given.get(option.name, False if option.switch else None))

    def arguments(self):
        """boardsim's arguments for these options, the circuit first."""
        words = ["--circuit", self.circuit]
        for option in BOARD_OPTIONS:
            value = getattr(self, option.name)
            if value is None or value is False:
                continue
            if option.switch:
                words.append(option.boardsim)
            elif option.name == "bias":
                words += [option.boardsim, repr(value)]
            else:
                words += [option.boardsim, f"{value:g}" if isinstance(value, float) else str(value)]
        return words

    def time_factor(self):
        """Real seconds per nominal second: 0 with --no-wait, 1/N with --speed N."""
        if self.no_wait:
            return 0.0
        return 1.0 / self.speed if self.speed else 1.0


@dataclass
class Programs:
    """The programs given on the command line (None: look for them)."""
    measure: str = None
    boardsim: str = None
    boardtrace: str = None


@dataclass
class Request:
    """One measure-response command: kind is 'tones', 'chirp' or 'noise'; band (low, high) Hz;
    level 'auto' or an amplitude in volts; board None for the real board; model the
    simulated circuit's Model where it has one (what the figure draws beside the estimate);
    compare, fit and margins what analysis makes of the response."""
    kind: str
    band: tuple
    tones: int = DEFAULT_TONES
    runs: int = DEFAULT_RUNS
    settle: int = 1
    settle_ms: float = 0.0
    cycles: int = 3
    level: object = "auto"
    offset: float = None
    max_time: float = None
    output: str = "response"
    force: bool = False
    board: BoardOptions = None
    model: object = None
    programs: Programs = field(default_factory=Programs)
    command_line: tuple = ()
    compare: list = field(default_factory=list)
    fit: str = None
    margins: bool = False
    # Tones one after another (a stepped sine) in place of all at once (a multisine).
    stepped: bool = False
    # Tones at once: the 95 % bounds (dB, deg) the runs are chosen for, at most most_runs
    # of them (None: runs as given).
    accuracy: tuple = None
    most_runs: int = DEFAULT_RUNS

    def frequencies(self):
        """The tones asked for, log-spaced over the band, in Hz."""
        low, high = self.band
        return numpy.geomspace(low, high, self.tones).tolist() if self.tones > 1 else [low]

    def time_factor(self):
        """Real seconds per nominal second: 1 on the board."""
        return 1.0 if self.board is None else self.board.time_factor()


def request_from(args, argv, fail):
    """The Request of measure-response's parsed arguments (argv as given); fail(message)
    for what the arguments cannot mean together (argparse's error: a usage line)."""
    if args.chirp is not None:
        if args.band is not None:
            fail("--chirp names its own band: give no BAND")
        args.kind, args.band = "chirp", args.chirp
    elif args.band is None:
        fail("give the band, FROM,TO in Hz (or --chirp FROM,TO)")
    else:
        args.kind = "noise" if args.noise else "tones"
        if args.tones is None:
            args.tones = DEFAULT_TONES
    if args.stepped and args.kind != "tones":
        fail(f"--stepped plays tones: not with --{args.kind}")
    at_once = args.kind == "tones" and not args.stepped
    if args.accuracy is not None and not at_once:
        fail("--accuracy chooses the runs of tones played at once: not with --stepped, --chirp or --noise")
    accuracy, most_runs = None, args.runs or DEFAULT_RUNS
    if at_once and (args.accuracy is not None or args.runs is None):
        # The runs until the bounds are reached: at least one, at most --runs (or MAX_RUNS).
        accuracy, most_runs = args.accuracy or DEFAULT_ACCURACY, args.runs or MAX_RUNS
        args.runs = 1
    elif args.runs is None:
        args.runs = DEFAULT_RUNS
    if args.level != "auto":
        try:
            args.level = real_number(0.001, 1.65)(args.level)
        except argparse.ArgumentTypeError as error:
            fail(f"argument --level: {error} (auto, or volts)")
    time_options = [args.no_wait, args.speed is not None]
    if args.simulate is None:
        given = [option.flag for option in BOARD_OPTIONS
                 if option.name != "bias" and getattr(args, option.name) not in (None, False)]
        if given:
            fail(f"{given[0]} needs --simulate: the real board keeps real time")
        if args.bias is not None:
            fail("--bias needs --simulate: on the real board the circuit's own wiring sets its reference")
    elif args.bias is not None and args.bias >= 3.3:
        fail(f"argument --bias: '{args.bias:g}' is not below 3.3 (volts, at least 0 and below 3.3)")
    elif all(time_options):
        fail("give either --no-wait or --speed, not both")
    model = None
    if args.simulate is not None:
        if args.simulate == "open" or args.simulate.startswith("codes:"):
            if args.bias:
                fail(f"--bias needs a circuit driven by the DAC: {args.simulate} has no reference to bias")
        else:
            try:
                model = Model.parse(args.simulate, "--simulate")
            except ToolError as error:
                fail(str(error))
    if args.simulate is not None and args.simulate.startswith("codes:"):
        # boardsim runs in each measurement's folder: a relative FILE is the user's.
        args.simulate = "codes:" + os.path.abspath(args.simulate[len("codes:"):])
    board = None if args.simulate is None else BoardOptions(args.simulate, **{
        option.name: getattr(args, option.name) for option in BOARD_OPTIONS})
    return Request(args.kind, args.band, args.tones, args.runs, args.settle, args.settle_ms, args.cycles, args.level,
                   args.offset, args.max_time, args.output, args.force, board, model,
                   Programs(args.measure, args.boardsim, args.boardtrace), tuple(argv), args.compare or [],
                   args.fit, args.margins, args.stepped, accuracy, most_runs)
