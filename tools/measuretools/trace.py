"""The per-call log of boardsim --log, or a boardtrace trace in the same format,
split into measure's runs.

Each line is one call on a node, blank-separated key=value tokens that begin
with t=<seconds> thread=<N> node=<spidev0.0|spidev0.1> call=<open|ioctl|close|...>.
A run of measure is one session of the sampler on spidev0.0 (open .. close)
with its conversions, and one session of the generator on spidev0.1 with its
DAC writes; the r-th sessions of each belong to run r.

Times: t= has nine decimals (whole ns) in current files, six (us) in older ones;
a tracer's line has before_ns=, which is taken where present. A conversion sees
every DAC write at or before its own time, as the simulated board orders them.
The first line of a current file, log=boardsim or log=boardtrace, says what the
times mean (time=, speed=, clock=, time_scale=); see TimeScale.
"""

import numpy

from .cli import ToolError
from .files import read_bounded

ADC_NODE, DAC_NODE = "spidev0.0", "spidev0.1"
MESSAGE = "SPI_IOC_MESSAGE(1)"
# measure plays on DAC output B and reads ADC channel 1.
PLAYED_OUTPUT = "B"
READ_CHANNEL = "1"
# A trace of ten runs playing a file of a million values, with room to spare.
TRACE_LIMIT = 1024 * 1024 * 1024


class TimeScale:
    """What a file's times mean.

    factor: seconds of the board's time (the circuit's) that one second of the
    file's times stands for (10 for a trace read from the host's clock under
    boardsim --speed 10), or None where the times do not measure the board's time or
    it cannot be told; mode: the board's time mode ("real", "speed", "virtual" or
    "unknown"); speed: the --speed factor or None; clock: what a tracer read
    ("host", "board") or None for the simulator's log; note: the meaning in plain
    words; resolution: the finest step of the times, in seconds (1e-9, or 1e-6 for
    an older file whose t= has six decimals and no before_ns=)."""

    def __init__(self, factor, mode, speed, clock, note, resolution):
        self.factor, self.mode, self.speed, self.clock = factor, mode, speed, clock
        self.note, self.resolution = note, resolution

    @property
    def known(self):
        return self.factor is not None


class Trace(list):
    """The runs of a file, in order (a list of Run), with its time_scale (a TimeScale)."""

    def __init__(self, runs, time_scale):
        super().__init__(runs)
        self.time_scale = time_scale


class Session:
    """One open .. close of a node by one thread: times in seconds, and what was
    converted (ADC codes, -1 for a failed transfer) or written (DAC volts)."""

    def __init__(self, thread, fd, line):
        self.thread, self.fd, self.line = thread, fd, line
        self.times = []
        self.values = []
        self.closed = False


class Run:
    """One run: the conversions and the DAC timeline, times in seconds."""

    def __init__(self, number, sampler, generator, initial_volts):
        self.number = number
        self.sample_times = numpy.array(sampler.times, dtype=float)
        self.codes = numpy.array(sampler.values, dtype=int)
        self.write_times = numpy.array(generator.times if generator else [], dtype=float)
        self.write_volts = numpy.array(generator.values if generator else [], dtype=float)
        self.initial_volts = initial_volts  # the DAC's output before the run's first write
        self.time_scale = None  # the file's TimeScale, set by read_trace


def _fields(line):
    fields = {}
    for token in line.split(" "):
        key, equals, value = token.partition("=")
        if equals:
            fields[key] = value
    return fields


def read_trace(path):
    """The runs of the trace at path, in order; ToolError for a damaged trace."""
    data = read_bounded(path, TRACE_LIMIT, f"more than {TRACE_LIMIT} bytes, more than a trace of "
                                            "measure holds").decode("latin-1")
    lines = data.split("\n")
    if lines[-1] != "":
        raise ToolError(f"{path}:{len(lines)}: the line has no line end (was the trace cut short?)")
    time_scale = _time_scale(path, lines[:-1])
    runs = _runs(path, _sessions(path, lines[:-1]))
    for run in runs:
        run.time_scale = time_scale
    return Trace(runs, time_scale)


LOG_LINE, TRACE_LINE = "boardsim", "boardtrace"
MODES = {"real": "real time", "speed": "real time sped up by boardsim --speed", "virtual": "virtual time"}


def _time_scale(path, lines):
    """The TimeScale of the file, from its first log= line, else from what its lines hold."""
    head, traced, fine = None, False, False
    for number, line in enumerate(lines, start=1):
        fields = _fields(line)
        if head is None and "log=" in line and "node" not in fields and fields.get("log") in (LOG_LINE, TRACE_LINE):
            head = (number, fields)
        if "node" in fields:
            traced = traced or "before_ns" in fields
            fine = fine or traced or len(fields.get("t", "").partition(".")[2]) > 6
    resolution = 1e-9 if fine or head else 1e-6
    if head is None:
        if traced:
            return TimeScale(None, "unknown", None, "host", "a trace without its time line (an older boardtrace): "
                             "what its times mean is not known (they are real time where it ran on the board "
                             "alone)", resolution)
        return TimeScale(1.0, "unknown", None, None, "the simulated board's time (a log without its time line)",
                         resolution)
    number, fields = head
    mode, scale, clock = fields.get("time", "unknown"), fields.get("time_scale", "unknown"), fields.get("clock")
    speed = None
    try:
        if mode == "speed":
            speed = float(fields["speed"])
        factor = None if scale in ("none", "unknown") else float(scale)
    except (KeyError, ValueError):
        raise ToolError(f"{path}:{number}: a time line without a number where one belongs (speed=, time_scale=)") \
            from None
    if (factor is not None and not (numpy.isfinite(factor) and factor > 0)) or \
            (speed is not None and not (numpy.isfinite(speed) and speed > 0)) or mode not in (*MODES, "unknown"):
        raise ToolError(f"{path}:{number}: a time line with a mode or factor out of range")
    words = MODES.get(mode, "an unknown time mode")
    if speed is not None:
        words = f"real time sped up {speed:g} times by boardsim --speed"
    if fields["log"] == LOG_LINE:
        note = f"the simulated board's time ({words})"
    elif clock == "board":
        note = f"the simulated board's clock as the tracer read it ({words})"
    elif factor is None and mode == "virtual":
        note = "the host's clock while the board ran in virtual time: the times do not measure the circuit's time"
    elif factor is None:
        note = "the host's clock over a simulated board that did not say its time mode: what the times mean is " \
               "not known"
    elif speed is not None:
        note = f"the host's clock while the board ran {speed:g} times faster: the circuit's time is {factor:g} " \
               "times the trace's"
    else:
        note = "real time (the host's clock)"
    return TimeScale(factor, mode, speed, clock, note, resolution)


def _sessions(path, lines):
    """Each node's sessions, in the order they were opened."""
    open_sessions = {}
    sessions = {ADC_NODE: [], DAC_NODE: []}
    for number, line in enumerate(lines, start=1):
        if not line:
            continue
        fields = _fields(line)
        node = fields.get("node")
        if node not in sessions:
            continue
        try:
            time = int(fields["before_ns"]) / 1e9 if "before_ns" in fields else float(fields["t"])
            call = fields["call"]
            thread = fields["thread"]
            result = int(fields.get("result", "0"))
        except (KeyError, ValueError):
            raise ToolError(f"{path}:{number}: not a trace line (t=, thread=, node=, call=, result=)") from None
        if call == "open":
            if result >= 0:
                session = Session(thread, str(result), number)
                open_sessions[(node, session.fd)] = session
                sessions[node].append(session)
            continue
        session = open_sessions.get((node, fields.get("fd")))
        if session is None:
            continue
        if call == "close":
            session.closed = True
            del open_sessions[(node, session.fd)]
        elif call == "ioctl" and fields.get("req") == MESSAGE:
            if session.times and time < session.times[-1]:
                raise ToolError(f"{path}:{number}: time {time} runs backwards in its session")
            _record(session, node, fields, time, result)
    return sessions


def _record(session, node, fields, time, result):
    """A transfer's conversion on the read channel, or its write to the played output."""
    if node == ADC_NODE:
        if fields.get("channel", READ_CHANNEL) != READ_CHANNEL:
            return
        code = fields.get("code")
        session.times.append(time)
        session.values.append(int(code) if result >= 0 and code is not None else -1)
    elif result >= 0 and fields.get("output") == PLAYED_OUTPUT and "volts" in fields:
        session.times.append(time)
        session.values.append(float(fields["volts"]))


def _runs(path, sessions):
    """The r-th sampler session with the r-th generator session, as run r."""
    for node in (ADC_NODE, DAC_NODE):
        for session in sessions[node]:
            if not session.closed:
                raise ToolError(f"{path}: the trace ends while {node} opened at line {session.line} "
                                "is still open (was the trace cut short?)")
    samplers = sessions[ADC_NODE]
    generators = sessions[DAC_NODE]
    if generators and len(generators) != len(samplers):
        raise ToolError(f"{path}: {len(samplers)} sampler sessions on {ADC_NODE} but "
                        f"{len(generators)} generator sessions on {DAC_NODE}")
    runs = []
    level = 0.0
    for number, sampler in enumerate(samplers, start=1):
        generator = generators[number - 1] if generators else None
        runs.append(Run(number, sampler, generator, level))
        if generator and generator.values:
            level = generator.values[-1]
    return runs


def check_against(runs, table, trace_path, table_path, signal=None, signal_path=None):
    """That the trace is of the measurement in the table (the same runs and the
    same readings in order) and, given the signal file's values, that every run
    played them; one ToolError naming both files otherwise."""
    from .board import adc_volts, dac_volts

    def mismatch(what, other=table_path):
        return ToolError(f"{trace_path} does not match {other}: {what}")

    if len(runs) != table.shape[0]:
        raise mismatch(f"{len(runs)} runs in the trace, {table.shape[0]} in the table")
    for run, record in zip(runs, table):
        if len(run.codes) != len(record):
            raise mismatch(f"run {run.number} holds {len(run.codes)} conversions, "
                           f"the table {len(record)} samples")
        # As measure writes them: "%f" of the reading.
        readings = numpy.array([float(f"{v:.6f}") for v in adc_volts(numpy.maximum(run.codes, 0))])
        differ = numpy.nonzero(readings != record)[0]
        if len(differ):
            n = differ[0]
            raise mismatch(f"run {run.number} sample {n + 1} is {record[n]:.6f} V in the table, "
                           f"{readings[n]:.6f} V in the trace")
    if signal is None or not any(len(run.write_volts) for run in runs):
        return
    played = numpy.round(dac_volts(signal), 6)
    for run in runs:
        if len(run.write_volts) != len(played) or numpy.any(numpy.abs(run.write_volts - played) > 5e-7):
            raise mismatch(f"run {run.number} wrote {len(run.write_volts)} DAC values, "
                           f"not the {len(played)} values of the signal file", signal_path)
