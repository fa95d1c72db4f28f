"""Starting a command from its script: the Python modules it needs beyond the standard
library checked first (a missing one named in one line with the Debian package that
brings it, not an ImportError's traceback), then the command's module run."""

import importlib
import os
import sys

# Each module's Debian package, and what each command needs of them.
PACKAGES = {"numpy": "python3-numpy", "matplotlib": "python3-matplotlib"}
NEEDS = {"make_signal": ("numpy",), "plot_results": ("numpy", "matplotlib"),
         "measure_response": ("numpy", "matplotlib")}


def missing_modules(modules):
    missing = []
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(module)
    return missing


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
    missing = missing_modules(NEEDS.get(module, ()))
    if missing:
        packages = " ".join(PACKAGES.get(name, name) for name in missing)
        print(f"{prog}: needs Python's {' and '.join(missing)}: "
              f"sudo apt-get install --no-install-recommends {packages}", file=sys.stderr)
        return 1
    command = importlib.import_module(f"measuretools.commands.{module}")
    return command.main(sys.argv[1:])
