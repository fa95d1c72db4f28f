"""Starting measure for a measurement: in its folder, under boardsim (the simulated
board) or boardtrace (the real one), its dialogue answered on standard input, its
progress followed from the trace, and stopped when the user stops the command.

The files a measurement's folder holds: the signal played (and its stepped-sine
plan), measure's console and result files, and the trace.
"""

import os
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


class Runner:
    """Starts measure in a folder, under boardsim or boardtrace, its dialogue on stdin."""

    def __init__(self, board, found, progress):
        self.board, self.found, self.progress = board, found, progress
        self.child = None
        self.interrupted = False
        self.interrupted_at = None

    def command(self):
        if self.board is None:
            return [self.found.boardtrace, "--log", TRACE_NAME, "--", self.found.measure]
        return [self.found.boardsim, *self.board.arguments(), "--log", TRACE_NAME, "--", self.found.measure]

    def interrupt(self, *_):
        """The user stopped the command: measure is told the same, and no further run starts."""
        if not self.interrupted:
            self.interrupted_at = time.monotonic()
        self.interrupted = True
        if self.child is not None and self.child.poll() is None:
            try:
                os.killpg(self.child.pid, signal.SIGINT)
            except ProcessLookupError:
                pass

    def run(self, folder, measurement, runs, label):
        """One start of measure in folder; returns measure's exit status."""
        if self.interrupted:
            raise Interrupted()
        answers = f"{measurement.period_ms}\n{measurement.samples}\n{runs}\nA\n{SIGNAL_NAME}\n"
        stop = threading.Event()
        result = {}
        trace = os.path.join(folder, TRACE_NAME)
        with open(os.path.join(folder, CONSOLE_NAME), "wb") as console:
            # Its own process group: the user's Ctrl-C reaches measure through this
            # command, which then says what was kept.
            try:
                self.child = subprocess.Popen(self.command(), cwd=folder, stdin=subprocess.PIPE, stdout=console,
                                              stderr=subprocess.STDOUT, start_new_session=True)
            except OSError as error:
                raise ToolError(f"cannot start {self.command()[0]}: {error.strerror}") from None
            watcher = threading.Thread(target=lambda: result.update(
                seen=self.progress.watch(trace, measurement, label, runs, stop)), daemon=True)
            watcher.start()
            try:
                self.child.stdin.write(answers.encode("ascii"))
                self.child.stdin.close()
            except BrokenPipeError:
                pass
            while True:
                try:
                    status = self.child.wait(timeout=0.5)
                    break
                except subprocess.TimeoutExpired:
                    if self.interrupted and time.monotonic() - self.interrupted_at > STOP_GRACE:
                        os.killpg(self.child.pid, signal.SIGKILL)
            stop.set()
            watcher.join()
        self.progress.finish_file(measurement, runs, result.get("seen", 0))
        self.child = None
        if self.interrupted:
            raise Interrupted()
        return status
