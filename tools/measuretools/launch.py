"""Starting a command from its script: the command's module imported and run, and
a Python module that the machine lacks named in one line instead of a traceback."""

import importlib
import os
import sys

# The Debian package that brings each module the commands import beyond the standard library.
PACKAGES = {"numpy": "python3-numpy", "matplotlib": "python3-matplotlib"}


def run(prog, module):
    """Run measuretools.commands.MODULE's main on the command line; its exit status."""
    # A standard stream closed by the caller (2>&-) is /dev/null for the command and the
    # programs it starts: a file they open must not take its place.
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
        except OSError:
            os.open(os.devnull, os.O_RDWR)
    if sys.stderr is None or sys.stdout is None:
        sys.stdout = sys.stdout or open(1, "w", closefd=False)
        sys.stderr = sys.stderr or open(2, "w", closefd=False)
    try:
        command = importlib.import_module(f"measuretools.commands.{module}")
        return command.main(sys.argv[1:])
    except ModuleNotFoundError as missing:
        top = (missing.name or "").partition(".")[0]
        if top not in PACKAGES:
            raise
        print(f"{prog}: needs the Python module {top}: install {PACKAGES[top]}", file=sys.stderr)
        return 1
