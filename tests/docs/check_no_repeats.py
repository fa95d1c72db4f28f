#!/usr/bin/env python3
"""Fails when a paragraph of the documentation stands twice: in README.md, HACKING.md,
docs/**/*.md, sim/README.md and the manual pages' sources docs/man/*.scd, each thing
is to be said in one place.

A paragraph is a run of text lines up to a blank line, a heading or a code block; a
table row counts as a paragraph of its own. Paragraphs are compared with their
whitespace collapsed and their markup (* _ ` \\) removed, so a paragraph reflowed
or copied from Markdown into scdoc is still the same one. Code blocks and headings
are not compared, nor paragraphs shorter than MIN_CHARS: short lines (an option's
"Show the options and exit.", a table row naming a package) may well recur.

usage: check_no_repeats.py SOURCE_DIR       exit status 0 when nothing repeats
"""

import pathlib
import re
import sys

MIN_CHARS = 100
MARKUP = re.compile(r"[*_`\\]")


def documents(root):
    """The files to compare, relative to root, in a fixed order."""
    found = [root / "README.md", root / "HACKING.md", root / "sim" / "README.md"]
    found += sorted((root / "docs").rglob("*.md"))
    found += sorted((root / "docs" / "man").glob("*.scd"))
    return [path for path in found if path.is_file()]


def paragraphs(text):
    """(first line number, text) of each paragraph and table row of a document."""
    current, start, fenced = [], 0, False

    def flush():
        nonlocal current
        if current:
            yield start, " ".join(current)
        current = []

    for number, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if stripped.startswith("```"):
            fenced = not fenced
            yield from flush()
            continue
        code = fenced or (line.startswith("    ") and not current)
        if code or not stripped or stripped.startswith("#"):
            yield from flush()
            continue
        if stripped.startswith(("|", "[[", ":")):  # a table row (Markdown or scdoc)
            yield from flush()
            yield number, stripped
            continue
        if not current:
            start = number
        current.append(stripped)
    yield from flush()


def normalised(paragraph):
    return " ".join(MARKUP.sub("", paragraph).split()).lower()


def repeats(root):
    """{normalised paragraph: [(path, line), ...]} of those that stand more than once."""
    seen = {}
    for path in documents(root):
        for line, paragraph in paragraphs(path.read_text(encoding="utf-8")):
            key = normalised(paragraph)
            if len(key) >= MIN_CHARS:
                seen.setdefault(key, []).append((path.relative_to(root), line))
    return {key: places for key, places in seen.items() if len(places) > 1}


def main(argv):
    if len(argv) != 2:
        print("usage: check_no_repeats.py SOURCE_DIR", file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    found = repeats(root)
    for key, places in found.items():
        where = ", ".join(f"{path}:{line}" for path, line in places)
        print(f"repeated paragraph ({where}): {key[:100]}...")
    if not found:
        print(f"ok: no paragraph of {MIN_CHARS} characters or more stands twice in "
              f"{len(documents(root))} documents")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
