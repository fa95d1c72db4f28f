"""What the user asked measure-response for: the band and how to excite it, the runs,
the level, the output folder, and the board (the real one, or boardsim with its
options).

BOARD_OPTIONS lists boardsim's options that measure-response passes on, once: the
command's parser takes them from it, and BoardOptions.arguments gives them back
to boardsim as they were meant.
"""

from dataclasses import dataclass, field

import numpy

DEFAULT_TONES = 8
DEFAULT_RUNS = 3


@dataclass(frozen=True)
class BoardOption:
    """One option passed to boardsim: measure-response's flag, boardsim's, and the field's name."""
    flag: str
    boardsim: str
    name: str
    switch: bool = False


BOARD_OPTIONS = (
    BoardOption("--bias", "--bias", "bias"),
    BoardOption("--no-wait", "--no-wait", "no_wait", switch=True),
    BoardOption("--speed", "--speed", "speed"),
    BoardOption("--virtual-clock", "--virtual-clock", "virtual_clock", switch=True),
    BoardOption("--noise-lsb", "--noise", "noise_lsb"),
    BoardOption("--seed", "--seed", "seed"),
    BoardOption("--timing", "--timing", "timing"),
    BoardOption("--call-cost", "--call-cost", "call_cost"),
    BoardOption("--wake-latency", "--wake-latency", "wake_latency"),
    BoardOption("--stall", "--stall", "stall"),
)


@dataclass
class BoardOptions:
    """The simulated board: its circuit and boardsim's options (None or False: not given)."""
    circuit: str
    bias: float = None
    no_wait: bool = False
    speed: float = None
    virtual_clock: bool = False
    noise_lsb: float = None
    seed: int = None
    timing: str = None
    call_cost: str = None
    wake_latency: str = None
    stall: str = None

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

    def frequencies(self):
        """The stepped sine's tones, log-spaced over the band, in Hz."""
        low, high = self.band
        return numpy.geomspace(low, high, self.tones).tolist() if self.tones > 1 else [low]

    def time_factor(self):
        """Real seconds per nominal second: 1 on the board."""
        return 1.0 if self.board is None else self.board.time_factor()
