"""The per-call log of boardsim --log, or a boardtrace trace in the same format,
split into measure's runs.

Each line is one call on a node, blank-separated key=value tokens that begin
with t=<seconds> pid=<P> thread=<N> node=<spidev0.0|spidev0.1> call=<open|ioctl|close|...>
(files of older versions have no pid=: one process's lines, or several mixed).
A session is keyed by its process, node and descriptor, so that two processes
with the same descriptor numbers on one board keep their sessions apart.
A run of measure is one session of the sampler on spidev0.0 (open .. close)
with its conversions, and one session of the generator on spidev0.1 with its
DAC writes; the r-th sessions of each belong to run r.

Times: t= has nine decimals (whole ns) in current files, six (us) in older ones;
a tracer's line has before_ns=, which is taken where present. A conversion sees
every DAC write at or before its own time, as the simulated board orders them.
The first line of a current file, log=boardsim or log=boardtrace, says what the
times mean (time=, speed=, clock=, time_scale=); see TimeScale.

The file is read a line at a time and only the records kept: per conversion and
per DAC write a time and a value, 8 bytes each in a compact array. So memory
follows the records, not the file's size (a trace also holds every pause, every
setting and the bytes of each transfer), and the bound is on the records.
"""

import hashlib
from array import array

import numpy

from .board import ADC_STEPS, DAC_LIMIT_VOLTS, DAC_MIN_VOLTS, MAX_RUNS, MAX_SAMPLES
from .cli import ToolError
from .files import open_regular, read_lines
from . import keyvalue
from .keyvalue import KeyValueError

ADC_NODE, DAC_NODE = "spidev0.0", "spidev0.1"
MESSAGE = "SPI_IOC_MESSAGE(1)"
# measure plays on DAC output B and reads ADC channel 1.
PLAYED_OUTPUT = "B"
READ_CHANNEL = "1"
# The records a trace may hold: ten runs of the longest file make-signal writes (a
# million values) and their conversions. plot-results holds them in about 20 bytes
# each beyond its own 90 MB, 300 MB at its peak at the bound, which a Pi of 1 GB holds
# (BENCHMARKS.md, plot-results' memory on a trace).
MAX_WRITES_PER_RUN = 1_000_000
RECORD_LIMIT = MAX_RUNS * (MAX_WRITES_PER_RUN + MAX_SAMPLES)
# The longest line a tracer writes (a message of eight transfer records with their
# bytes) is a few kilobytes.
LINE_LIMIT = 64 * 1024
# Times are CLOCK_MONOTONIC's (or a launcher's clock) in seconds: a signed 64-bit
# count of nanoseconds holds them.
MAX_TIME_NS = 2**63 - 1
MAX_TIME_S = MAX_TIME_NS / 1e9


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

    def __init__(self, pid, thread, fd, line, time):
        self.pid, self.thread, self.fd, self.line = pid, thread, fd, line
        self.times = array("d")
        self.values = array("d")
        self.closed = False
        self.last_time = time


class Run:
    """One run: the conversions and the DAC timeline, times in seconds."""

    def __init__(self, number, sampler, generator, initial_volts):
        self.number = number
        self.sample_times = numpy.frombuffer(sampler.times, dtype=float)
        self.codes = numpy.frombuffer(sampler.values, dtype=float).astype(int)
        empty = array("d")
        self.write_times = numpy.frombuffer(generator.times if generator else empty, dtype=float)
        self.write_volts = numpy.frombuffer(generator.values if generator else empty, dtype=float)
        self.initial_volts = initial_volts  # the DAC's output before the run's first write
        self.time_scale = None  # the file's TimeScale, set by read_trace


class TraceFollower:
    """A trace read as it grows, while its program runs: the sampler's conversions and
    its closes of the ADC so far, from the lines written whole, each read as
    read_trace reads it.

    parse: every whole line also read into the runs' sessions (SessionReader) as it
    comes, and the bytes read digested, so that read_trace after the program ended
    need not read the file again (followed) and the runs that ended so far can be
    worked on while the rest play (ended_runs). The follower is one thread's: read
    it from another only after that thread is done with it."""

    def __init__(self, path, parse=False):
        self.path = path
        self.position, self.rest = 0, b""
        self.conversions = self.closes = 0
        # The times of the first and the latest call read (s, the trace's own), None before one.
        self.first_s = self.last_s = None
        self.reader = SessionReader(path) if parse else None
        self.digest = hashlib.blake2b() if parse else None
        self.lines = 0
        # A line that read_trace refuses: the file is read again, for its error.
        self.refused = False

    @property
    def span_s(self):
        """The time from the first call read to the latest (s, the trace's time): how long
        the board was busy with the program."""
        return 0.0 if self.first_s is None else self.last_s - self.first_s

    def _times(self, lines):
        """The first and the latest time among lines (a poll's whole lines, in order)."""
        def first_time(ordered):
            for line in ordered:
                if line.startswith(b"t="):
                    try:
                        return float(line[2:].split(b" ", 1)[0])
                    except ValueError:
                        continue
            return None
        first, latest = first_time(lines), first_time(reversed(lines))
        if first is not None:
            # Two threads' lines may come a little out of order.
            self.first_s = first if self.first_s is None else min(self.first_s, first)
            self.last_s = latest if self.last_s is None else max(self.last_s, latest)

    def poll(self):
        """Reads what was added; returns (run number from 1, conversions seen then) for
        each close of the ADC among it (a run ended), in order."""
        try:
            with open(self.path, "rb") as stream:
                stream.seek(self.position)
                chunk = stream.read()
        except OSError:
            chunk = b""
        self.position += len(chunk)
        lines = (self.rest + chunk).split(b"\n")
        self.rest = lines.pop()
        self._times(lines)
        if self.reader is not None:
            self.digest.update(chunk)
            self._parse(lines)
        ended = []
        node = f"node={ADC_NODE}".encode()
        for line in lines:
            if node not in line:
                continue
            fields = keyvalue.fields(line.decode("latin-1"))
            if fields.get("node") != ADC_NODE:
                continue
            call = fields.get("call")
            if call == "ioctl" and fields.get("req") == MESSAGE and fields.get("channel", READ_CHANNEL) == READ_CHANNEL:
                self.conversions += 1
            elif call == "close":
                self.closes += 1
                ended.append((self.closes, self.conversions))
        return ended

    def _parse(self, lines):
        for line in lines:
            self.lines += 1
            if self.refused:
                continue
            if len(line) > LINE_LIMIT:
                self.refused = True
                continue
            try:
                self.reader.feed(self.lines, line.decode("latin-1"))
            except ToolError:
                self.refused = True

    def ended_runs(self, beyond=0):
        """The runs read so far whose sampler and generator have both closed their nodes,
        as read_trace gives them (with the time scale the lines so far tell), where there
        are more than beyond of them; [] otherwise, without the parse, or after a line
        read_trace refuses."""
        if self.reader is None or self.refused:
            return []
        samplers, generators = self.reader.sessions[ADC_NODE], self.reader.sessions[DAC_NODE]
        count = 0
        while count < min(len(samplers), len(generators)) and samplers[count].closed and generators[count].closed:
            count += 1
        if count <= beyond:
            return []
        try:
            time_scale = _time_scale(self.path, self.reader.head, self.reader.traced, self.reader.fine)
        except ToolError:
            return []
        runs = _paired(samplers[:count], generators[:count])
        for run in runs:
            run.time_scale = time_scale
        return runs

    def followed(self, path):
        """The sessions and the time scale's evidence (_sessions') of the file at path, as
        parsed while it grew, after reading what was added since; None where they may not
        be what read_trace reads: without the parse, after a line it refuses, with a last
        line without its end, or where the file's bytes are no longer those parsed."""
        if self.reader is None:
            return None
        self.poll()
        if self.refused or self.rest:
            return None
        digest = hashlib.blake2b()
        size = 0
        try:
            with open_regular(path) as stream:
                while chunk := stream.read(FOLLOWED_CHUNK):
                    digest.update(chunk)
                    size += len(chunk)
        except (ToolError, OSError):
            return None
        if size != self.position or digest.digest() != self.digest.digest():
            return None
        reader = self.reader
        return reader.sessions, reader.head, reader.traced, reader.fine


# A followed trace is compared with the file in reads of this many bytes.
FOLLOWED_CHUNK = 1 << 20


def count_runs(path):
    """The runs the sampler began in a trace (its opens of the ADC), 0 where it cannot be read."""
    node = f"node={ADC_NODE}".encode()
    try:
        with open(path, "rb") as stream:
            return sum(1 for line in stream if node in line and keyvalue.fields(line.decode("latin-1")).get("call") == "open")
    except OSError:
        return 0


def read_trace(path, stopped=False, follower=None):
    """The runs of the trace at path, in order, with its time scale; ToolError naming
    the file and line for a damaged trace, a number that is not finite or out of
    range, or more records than the tool holds. stopped: the trace of a program that
    was stopped, whose last run may be cut short: only the runs that ended whole.
    follower: a TraceFollower that parsed the file while it grew, whose sessions are
    taken where the file is still the bytes it read (TraceFollower.followed)."""
    parsed = follower.followed(path) if follower is not None and not stopped else None
    if parsed is None:
        lines = read_lines(path, LINE_LIMIT, f"a line of more than {LINE_LIMIT} bytes: not a trace line",
                           cut_short_ok=stopped)
        parsed = _sessions(path, lines)
    sessions, head, traced, fine = parsed
    time_scale = _time_scale(path, head, traced, fine)
    if stopped:
        _whole_runs(sessions)
    runs = _runs(path, sessions)
    for run in runs:
        run.time_scale = time_scale
    return Trace(runs, time_scale)


LOG_LINE, TRACE_LINE = "boardsim", "boardtrace"
MODES = {"real": "real time", "speed": "real time sped up by boardsim --speed", "virtual": "virtual time"}


def _time_scale(path, head, traced, fine):
    """The TimeScale of the file, from its first log= line (head: its number and
    fields, or None), else from what its lines hold: whether a tracer's before_ns=
    (traced) or times finer than microseconds (fine)."""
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
    """Each node's sessions, in the order they were opened, and what tells the
    file's time scale (_time_scale's head, traced, fine), in one pass."""
    reader = SessionReader(path)
    for number, line in lines:
        reader.feed(number, line)
    return reader.sessions, reader.head, reader.traced, reader.fine


class SessionReader:
    """The sessions of a trace read a line at a time (feed), as read_trace reads them:
    sessions, each node's in the order they were opened; head, traced, fine what tells
    the file's time scale (_time_scale)."""

    def __init__(self, path):
        self.path = path
        self.open_sessions = {}
        self.sessions = {ADC_NODE: [], DAC_NODE: []}
        self.records = 0
        self.head, self.traced, self.fine = None, False, False

    def feed(self, number, line):
        """Line number (from 1) of the file, without its line end; ToolError as read_trace gives it."""
        path = self.path
        if not line:
            return
        fields = keyvalue.fields(line)
        node = fields.get("node")
        if node is None:
            if self.head is None and fields.get("log") in (LOG_LINE, TRACE_LINE):
                self.head = (number, fields)
            return
        self.traced = self.traced or "before_ns" in fields
        self.fine = self.fine or self.traced or len(fields.get("t", "").partition(".")[2]) > 6
        if node not in self.sessions:
            return
        try:
            time = keyvalue.number(fields, "t", 0.0, MAX_TIME_S)
            if "before_ns" in fields:
                time = keyvalue.number(fields, "before_ns", 0, MAX_TIME_NS, whole=True) / 1e9
            call = fields["call"]
            thread = fields["thread"]
            pid = fields.get("pid")  # None in an older file
            result = keyvalue.number(fields, "result", -2**63, 2**63 - 1, whole=True, default="0")
        except KeyError:
            raise ToolError(f"{path}:{number}: not a trace line (t=, thread=, node=, call=, result=)") from None
        except KeyValueError as bad:
            raise ToolError(f"{path}:{number}: {bad}") from None
        if call == "open":
            if result >= 0:
                session = Session(pid, thread, str(result), number, time)
                self.open_sessions[(pid, node, session.fd)] = session
                self.sessions[node].append(session)
            return
        session = self.open_sessions.get((pid, node, fields.get("fd")))
        if session is None:
            return
        if time < session.last_time:
            raise ToolError(f"{path}:{number}: time {time} runs backwards in its session "
                            f"(from {session.last_time})")
        session.last_time = time
        if call == "close":
            session.closed = True
            del self.open_sessions[(pid, node, session.fd)]
        elif call == "ioctl" and fields.get("req") == MESSAGE:
            try:
                recorded = _record(session, node, fields, time, result)
            except KeyValueError as bad:
                raise ToolError(f"{path}:{number}: {bad}") from None
            self.records += recorded
            if self.records > RECORD_LIMIT:
                raise ToolError(f"{path}:{number}: more than {RECORD_LIMIT} conversions and DAC writes, "
                                f"more than this tool holds ({MAX_RUNS} runs of {MAX_WRITES_PER_RUN} values)")


def _record(session, node, fields, time, result):
    """A transfer's conversion on the read channel, or its write to the played
    output: how many records it adds (0 or 1)."""
    if node == ADC_NODE:
        if fields.get("channel", READ_CHANNEL) != READ_CHANNEL:
            return 0
        code = -1
        if result >= 0 and "code" in fields:
            code = keyvalue.number(fields, "code", 0, ADC_STEPS - 1, whole=True)
        session.times.append(time)
        session.values.append(code)
        return 1
    if result >= 0 and fields.get("output") == PLAYED_OUTPUT and "volts" in fields:
        # measure plays values in [0, 3.3) V; its DAC's code makes them no larger.
        volts = keyvalue.number(fields, "volts", DAC_MIN_VOLTS, DAC_LIMIT_VOLTS)
        session.times.append(time)
        session.values.append(volts)
        return 1
    return 0


def _whole_runs(sessions):
    """Drops, in place, the sessions of a run that did not end whole: a sampler still
    open, a generator still open beyond the samplers that ended (one still playing when
    the program stopped, its run's sampler done, played all that run's record saw: its
    writes stay), and a generator's session beyond the sampler's."""
    samplers, generators = sessions[ADC_NODE], sessions[DAC_NODE]
    while samplers and not samplers[-1].closed:
        samplers.pop()
    while generators and not generators[-1].closed and len(generators) > len(samplers):
        generators.pop()
    if generators and not generators[-1].closed:
        generators[-1].closed = True  # ended by the stop, its run's record whole
    if generators:
        del samplers[len(generators):]
        del generators[len(samplers):]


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
    return _paired(samplers, generators)


def _paired(samplers, generators):
    """The Runs of the r-th sampler session with the r-th generator session (none where
    there are no generator sessions), each from the DAC's level the run before left."""
    runs = []
    level = 0.0
    for number, sampler in enumerate(samplers, start=1):
        generator = generators[number - 1] if generators else None
        runs.append(Run(number, sampler, generator, level))
        if generator and generator.values:
            level = generator.values[-1]
    return runs


# One unit of the sixth decimal that measure prints readings with, and a little more for
# the decimal's own binary rounding (V).
PRINTED_VOLTS = 1.000001e-6


def check_against(runs, table, trace_path, table_path, signal=None, signal_path=None, stopped=False):
    """That the trace is of the measurement in the table (the same runs and the
    same readings in order) and, given the signal file's values, that every run
    played them (the last of a stopped measurement the first of them: its generator
    was stopped while it played on past its record's end); one ToolError naming both
    files otherwise."""
    from .board import adc_volts, dac_volts

    def mismatch(what, other=table_path):
        return ToolError(f"{trace_path} does not match {other}: {what}")

    if len(runs) != table.shape[0]:
        raise mismatch(f"{len(runs)} runs in the trace, {table.shape[0]} in the table")
    for run, record in zip(runs, table):
        if len(run.codes) != len(record):
            raise mismatch(f"run {run.number} holds {len(run.codes)} conversions, "
                           f"the table {len(record)} samples")
        # As measure writes them: "%f" of the reading. A reading at an exact half of the
        # sixth decimal (the codes 64 + 128 k) rounds either way, as measure's product of code
        # and step falls in its last bit: one unit of the sixth decimal is the same reading.
        readings = numpy.array([float(f"{v:.6f}") for v in adc_volts(numpy.maximum(run.codes, 0))])
        differ = numpy.nonzero(numpy.abs(readings - record) > PRINTED_VOLTS)[0]
        if len(differ):
            n = differ[0]
            raise mismatch(f"run {run.number} sample {n + 1} is {record[n]:.6f} V in the table, "
                           f"{readings[n]:.6f} V in the trace")
    if signal is None or not any(len(run.write_volts) for run in runs):
        return
    played = numpy.round(dac_volts(signal), 6)
    for number, run in enumerate(runs, start=1):
        count = len(run.write_volts)
        cut = stopped and number == len(runs) and 0 < count < len(played)
        if count > len(played) or (count != len(played) and not cut) or \
                numpy.any(numpy.abs(run.write_volts - played[:count]) > 5e-7):
            raise mismatch(f"run {run.number} wrote {len(run.write_volts)} DAC values, "
                           f"not the {len(played)} values of the signal file", signal_path)
