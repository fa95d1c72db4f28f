"""Command lines of the tools: one-line refusals, options checked by range.

A tool refuses bad usage as `name: what is wrong` on standard error with exit
status 2 and writes nothing. Every numeric option is checked here, as it is
parsed, so that no out-of-range value ever reaches numpy.
"""

import argparse
import os
import signal
import math
import sys

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


class ToolError(Exception):
    """What is wrong, in one line; the tool prints it after its name and exits 2."""


class ArgumentParser(argparse.ArgumentParser):
    """Bad usage answered in one line and a hint, exit status 2."""

    def __init__(self, **kwargs):
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(**kwargs)

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}\nTry '{self.prog} --help' for more information.\n")


def whole_number(low, high, what="a whole number"):
    """An argparse type: a decimal integer in low .. high (None: unbounded)."""
    def parse(text):
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None
        if (low is not None and value < low) or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"'{text}' lies outside {_range_text(low, high)}")
        return value
    return parse


def int32(text):
    """A signed 32-bit integer, as measure reads its period."""
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
    if not INT32_MIN <= value <= INT32_MAX:
        raise argparse.ArgumentTypeError(f"'{text}' lies outside the signed 32-bit range")
    return value


def real_number(low=None, high=None):
    """An argparse type: a finite decimal number in low .. high (None: unbounded)."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"'{text}' is not a finite number")
        if (low is not None and value < low) or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"'{text}' lies outside {_range_text(low, high)}")
        return value
    return parse


def number_list(text, option, low=None, high=None):
    """A comma-separated list of finite numbers in low .. high; ToolError otherwise."""
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        raise ToolError(f"{option}: '{text}' is not a comma-separated list of numbers") from None
    if not all(math.isfinite(v) for v in values):
        raise ToolError(f"{option}: '{text}' holds a value that is not finite")
    for value in values:
        if (low is not None and value < low) or (high is not None and value > high):
            raise ToolError(f"{option}: {value:g} lies outside {_range_text(low, high)}")
    return values


def _range_text(low, high):
    if low is None:
        return f"the range up to {high:g}"
    if high is None:
        return f"the range from {low:g}"
    return f"{low:g} .. {high:g}"


def c_divide(dividend, divisor):
    """Integer division truncated toward zero, as measure computes its intervals."""
    quotient = abs(dividend) // abs(divisor)
    return quotient if (dividend >= 0) == (divisor >= 0) else -quotient


def run_tool(prog, body, argv):
    """Run body(argv); a ToolError becomes `prog: message` on stderr and status 2."""
    try:
        body(argv)
    except ToolError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"{prog}: {error.filename}: {error.strerror}", file=sys.stderr)
        return 2
    return 0


class Console:
    """A command's lines on standard output and error that never end it: a closed pipe
    (| head), a full disk or a closed stream costs the lines, said once on standard
    error where it still takes them, not the work going on."""

    def __init__(self, prog):
        self.prog = prog
        self.lost = set()

    def _write(self, stream, text):
        if stream.fileno() in self.lost:
            return
        try:
            stream.write(text + "\n")
            stream.flush()
        except (OSError, ValueError) as error:
            self.lost.add(stream.fileno())
            # Nothing more goes there, nor at exit, when Python flushes what is left.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stream.fileno())
            os.close(devnull)
            if stream is sys.stdout:
                self.warn(f"standard output: {getattr(error, 'strerror', None) or error}: its lines are lost, "
                          "the measurement goes on")

    def say(self, text):
        self._write(sys.stdout, text)

    def warn(self, text):
        self._write(sys.stderr, f"{self.prog}: {text}")


class Stopped(KeyboardInterrupt):
    """A signal that stops the command as Ctrl-C does (SIGTERM, SIGHUP): its number."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    @property
    def status(self):
        return 128 + self.signum


def stop_on(signals):
    """SIGINT raises KeyboardInterrupt, as it does; each of the other signals raises Stopped."""
    def raise_stopped(signum, _frame):
        raise Stopped(signum)
    for number in signals:
        if number != signal.SIGINT:
            signal.signal(number, raise_stopped)
