#!/usr/bin/env python3
"""Checks that the includes of sim/ run one way, from the top layer down.

Each folder of sim/ may include its own headers and those of the folders below it
that it uses, as LAYERS lists them; BoardSim.h, the public header, stands at the top
of sim/. Any other include of a header of sim/ (upwards, or sideways between the two
backends) is listed, one line each, and the check fails. A header name that two
folders hold would make the plain names ambiguous: that fails too.

usage: include_direction.py SIM_DIR
"""
import pathlib
import re
import sys

# What each folder may include besides itself, top to bottom.
LAYERS = {
    "launch": {"simulator", "options", "layer"},
    "simulator": {"options", "spi", "layer", "."},
    "trace": {"spi", "layer"},
    "options": {"layer"},
    "spi": {"layer"},
    "layer": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path, root):
    parent = path.parent.relative_to(root)
    return "." if str(parent) == "." else parent.parts[0]


def main(argv):
    if len(argv) != 2:
        print("include_direction.py: usage: include_direction.py SIM_DIR", file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    sources = [p for p in root.rglob("*") if p.suffix in (".h", ".cpp", ".c")]
    home = {}
    problems = []
    for path in sources:
        if path.suffix == ".h":
            if path.name in home:
                problems.append(f"{path.relative_to(root)}: header name also in {home[path.name]}/")
            home[path.name] = folder_of(path, root)
    for path in sources:
        folder = folder_of(path, root)
        if folder not in LAYERS and folder != ".":
            problems.append(f"{path.relative_to(root)}: folder {folder}/ has no place in the layers")
            continue
        allowed = LAYERS.get(folder, set()) | {folder}
        for name in INCLUDE.findall(path.read_text()):
            target = home.get(pathlib.PurePath(name).name)
            if target is None:
                continue  # not a header of sim/
            if target not in allowed:
                problems.append(f"{path.relative_to(root)}: includes {target}/{name}, which {folder}/ may not")
    for line in problems:
        print(line)
    if not home:
        print(f"include_direction.py: no headers under {root}", file=sys.stderr)
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
