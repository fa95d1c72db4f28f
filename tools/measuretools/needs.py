"""The Python modules a tool needs beyond the standard library, checked before it
imports them: a missing one ends the tool with one line that names the Debian
package to install, not an ImportError's traceback."""

import importlib
import sys

# Each module's Debian package.
PACKAGES = {"numpy": "python3-numpy", "matplotlib": "python3-matplotlib"}


def require_modules(prog, *modules):
    """Imports each of `modules`; when any fails, exits with status 1 and one line."""
    missing = []
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(module)
    if missing:
        packages = " ".join(PACKAGES.get(m, m) for m in missing)
        sys.exit(f"{prog}: needs Python's {' and '.join(missing)}: "
                 f"sudo apt-get install --no-install-recommends {packages}")
