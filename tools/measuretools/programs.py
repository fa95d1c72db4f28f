"""The programs a command starts: the one given, else $VARIABLE, else next to the
command, else on PATH."""

import os
import shutil

from .cli import ToolError
from .session import Found


def find_program(name, given, variable, beside, prog):
    """The absolute path of program `name`: given, else $variable, else in the folder
    beside (the command's own), else on PATH; ToolError saying how to name it."""
    for candidate in (given, os.environ.get(variable)):
        if candidate:
            if not (os.path.isfile(candidate) and os.access(candidate, os.X_OK)):
                raise ToolError(f"{candidate}: not an executable file (for {name})")
            return os.path.abspath(candidate)
    here = os.path.join(beside, name)
    if os.path.isfile(here) and os.access(here, os.X_OK):
        return here
    found = shutil.which(name)
    if found:
        return os.path.abspath(found)
    raise ToolError(f"cannot find {name} next to {prog} or on PATH; give --{name} PATH or ${variable}")


def find_programs(request, beside, prog):
    """The programs a sweep starts (session.Found): measure, and boardsim for the simulated
    board or boardtrace for the real one."""
    given = request.programs
    found = Found(find_program("measure", given.measure, "MEASURE", beside, prog))
    if request.board is not None:
        found.boardsim = find_program("boardsim", given.boardsim, "BOARDSIM", beside, prog)
    else:
        found.boardtrace = find_program("boardtrace", given.boardtrace, "BOARDTRACE", beside, prog)
    return found
