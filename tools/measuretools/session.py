"""Starting measure for a measurement: in its folder, under boardsim (the simulated
board) or boardtrace (the real one), its dialogue answered on standard input, its
progress followed from the trace, and stopped when the user stops the command.

The files a measurement's folder holds: the signal played (and its stepped-sine
plan), measure's console and result files, and the trace.
"""

import ctypes
import os
import select
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

from .cli import ToolError
from .files import publish, text_writer
from .signalfile import signal_text
from .toneplan import plan_path

SIGNAL_NAME, TRACE_NAME, CONSOLE_NAME = "signal.txt", "trace.log", "console.txt"
RESULT_NAMES = ("measurements_2.txt", "mer_2_dft.txt")
# After the user stops the command, how long measure has to end before it is killed (s).
STOP_GRACE = 5.0
# How often a running measure is looked at for a stop or an overrun (s).
WATCH_EVERY = 0.5


def wait_for(child, ended, timeout):
    """child's exit status, or None if it still runs after timeout s. ended is a pidfd of
    child (or None): readable the moment child ends, where Popen.wait(timeout) polls with
    sleeps of up to 50 ms, which every start of measure would add to the wall time."""
    if ended is not None:
        if not select.select([ended], [], [], timeout)[0]:
            return None
        return child.wait()
    try:
        return child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def exit_descriptor(child):
    """A pidfd of child, None where the kernel or Python has none (then wait_for polls)."""
    try:
        return os.pidfd_open(child.pid)
    except (AttributeError, OSError):
        return None


class Interrupted(Exception):
    """The user stopped the command: no further run starts."""


class MeasureFailed(Exception):
    """measure ended with an error where nothing can go on without it."""


@dataclass
class Found:
    """The programs a session starts (absolute paths; boardsim or boardtrace None where not used)."""
    measure: str
    boardsim: str = None
    boardtrace: str = None


def write_signal(folder, measurement):
    """The measurement's signal file (and its stepped-sine plan) in folder."""
    try:
        text = signal_text(measurement.signal())
    except ToolError as error:
        raise ToolError(f"measurement {measurement.number}: {error}") from None
    outputs = [(os.path.join(folder, SIGNAL_NAME), text_writer(text))]
    if measurement.kind == "tones":
        outputs.append((plan_path(os.path.join(folder, SIGNAL_NAME)), text_writer(measurement.plan().text())))
    publish(outputs)


# prctl's request that the kernel signal a child when its parent dies.
PR_SET_PDEATHSIG = 1


def _ends_with_parent(parent):
    """For the child, before it runs its program: SIGTERM when this command dies, however
    it dies (boardsim and boardtrace pass SIGTERM on to measure, which stops)."""
    def prepare():
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:  # the command died before the request took hold
            os._exit(1)
    return prepare


class Runner:
    """Starts measure in a folder, under boardsim or boardtrace, its dialogue on stdin;
    stops it when the user stops the command (stop: the signal passed on), or when it
    runs past its time."""

    def __init__(self, board, found, progress):
        self.board, self.found, self.progress = board, found, progress
        self.child = None
        self.stopped_by = None
        self.stopped_at = None
        self.first_error = None
        # The board's time of every start so far (s): each trace's first call to its last.
        self.board_s = 0.0

    def command(self):
        if self.board is None:
            return [self.found.boardtrace, "--log", TRACE_NAME, "--", self.found.measure]
        return [self.found.boardsim, *self.board.arguments(), "--log", TRACE_NAME, "--", self.found.measure]

    @property
    def interrupted(self):
        return self.stopped_by is not None

    def interrupt(self, signum=signal.SIGINT, *_):
        """The user stopped the command (SIGINT, SIGTERM, SIGHUP): measure is told the
        same, and no further run starts."""
        if self.stopped_by is None:
            self.stopped_by, self.stopped_at = signum, time.monotonic()
        self._signal(self.stopped_by)

    def _signal(self, signum):
        if self.child is not None and self.child.poll() is None:
            try:
                os.killpg(self.child.pid, signum)
            except ProcessLookupError:
                pass

    def _copy_errors(self, stream, console):
        """measure's standard error into its console file as it comes; the first line kept."""
        for line in iter(stream.readline, b""):
            if self.first_error is None and line.strip():
                self.first_error = line.decode("utf-8", "replace").strip()
            console.write(line)
            console.flush()

    def run(self, folder, measurement, runs, label, limit_s=None, followed=None):
        """One start of measure in folder; returns measure's exit status. limit_s: how long
        it may take before it is stopped (MeasureFailed), None for no limit. followed: an
        estimator.Followed of its trace, for the progress to follow it with."""
        if self.interrupted:
            raise Interrupted()
        answers = f"{measurement.period_ms}\n{measurement.samples}\n{runs}\nA\n{SIGNAL_NAME}\n"
        stop = threading.Event()
        result = {}
        trace = os.path.join(folder, TRACE_NAME)
        self.first_error = None
        started = time.monotonic()
        overdue = False
        with open(os.path.join(folder, CONSOLE_NAME), "ab") as console:
            console.truncate(0)
            # Its own process group: the user's Ctrl-C reaches measure through this
            # command, which then says what was kept.
            try:
                self.child = subprocess.Popen(self.command(), cwd=folder, stdin=subprocess.PIPE, stdout=console,
                                              stderr=subprocess.PIPE, start_new_session=True,
                                              preexec_fn=_ends_with_parent(os.getpid()))
            except OSError as error:
                raise ToolError(f"cannot start {self.command()[0]}: {error.strerror}") from None
            errors = threading.Thread(target=self._copy_errors, args=(self.child.stderr, console), daemon=True)
            errors.start()
            watcher = threading.Thread(target=lambda: result.update(
                seen=self.progress.watch(trace, measurement, label, runs, stop, followed)), daemon=True)
            watcher.start()
            try:
                self.child.stdin.write(answers.encode("ascii"))
                self.child.stdin.close()
            except BrokenPipeError:
                pass
            ended = exit_descriptor(self.child)
            try:
                while (status := wait_for(self.child, ended, WATCH_EVERY)) is None:
                    now = time.monotonic()
                    if self.interrupted and now - self.stopped_at > STOP_GRACE:
                        self._signal(signal.SIGKILL)
                    elif limit_s is not None and now - started > limit_s and not overdue:
                        overdue, self.stopped_at = True, now
                        self._signal(signal.SIGTERM)
                    elif overdue and now - self.stopped_at > STOP_GRACE:
                        self._signal(signal.SIGKILL)
            finally:
                if ended is not None:
                    os.close(ended)
            stop.set()
            watcher.join()
            errors.join()
        follower = result.get("seen")
        self.board_s += follower.span_s if follower else 0.0
        self.progress.finish_file(measurement, runs, follower.conversions if follower else 0)
        self.child = None
        if self.interrupted:
            raise Interrupted()
        if overdue:
            raise MeasureFailed(f"measure did not end within {limit_s:.0f} s in measurement {measurement.number}; "
                                "stopped (is --measure the measure program?)")
        return status


# The real board's nodes: the ADC and the DAC on SPI bus 0.
BOARD_NODES = ("/dev/spidev0.0", "/dev/spidev0.1")
SPI_REMEDY = ("turn SPI on (sudo raspi-config nonint do_spi 0, or dtparam=spi=on in the boot config.txt) and "
              "reboot, give this user read and write access to the nodes (the spi group), or give --simulate "
              "CIRCUIT")


def check_board(found, board):
    """Before anything starts: on the real board, its nodes there and open to this user;
    on the simulated one, boardsim's options as boardsim reads them. ToolError saying
    what is wrong (and, for the nodes, what to do)."""
    if board is None:
        for node in BOARD_NODES:
            if not os.path.exists(node):
                raise ToolError(f"{node}: no such node: the board's SPI is not on; {SPI_REMEDY}")
            if not os.access(node, os.R_OK | os.W_OK):
                raise ToolError(f"{node}: no read and write access; {SPI_REMEDY}")
        return
    checked = subprocess.run([found.boardsim, *board.arguments(), "--", "true"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    if checked.returncode != 0:
        said = (checked.stderr.strip().splitlines() or [f"status {checked.returncode}"])[0]
        raise ToolError(f"the simulated board refuses its options: {said}")
