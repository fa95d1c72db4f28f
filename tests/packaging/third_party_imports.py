#!/usr/bin/python3
"""Prints, one a line, the top-level modules that the Python tools in FOLDER (the
programs without a suffix that start with a python3 line, and every .py file below)
import beyond Python's standard library, found by parsing every import statement,
those inside functions too.

usage: third_party_imports.py FOLDER"""

import ast
import os
import sys


def sources(folder):
    for top, _, names in os.walk(folder):
        for name in sorted(names):
            path = os.path.join(top, name)
            if name.endswith(".py"):
                yield path
            elif "." not in name and os.access(path, os.X_OK):
                with open(path, "rb") as f:
                    first = f.readline()
                if first.startswith(b"#!") and b"python3" in first:
                    yield path


def main():
    folder = sys.argv[1]
    found = set()
    for path in sources(folder):
        with open(path) as f:
            tree = ast.parse(f.read(), path)
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                found.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                found.add(node.module.split(".")[0])
    for module in sorted(found - set(sys.stdlib_module_names)):
        print(module)


if __name__ == "__main__":
    main()
