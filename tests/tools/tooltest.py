"""Helpers shared by the tool tests: where the tools are, running them, reading PNGs."""

import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
TOOLS_DIR = pathlib.Path(os.environ.get("MEASURE_TOOLS_DIR", SOURCE_DIR / "tools"))
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# The tools' shared module, for the parts that the command line cannot show.
sys.path.insert(0, str(TOOLS_DIR))


def run_tool(name, *args, cwd=None, stdin=None):
    """Run tools/NAME as a user would (through its #! line); text output captured."""
    return subprocess.run([str(TOOLS_DIR / name), *map(str, args)], cwd=cwd, input=stdin,
                          capture_output=True, text=True, timeout=120)


def png_chunks(path):
    """(type, data) of every chunk; fails on a file that is not a whole PNG."""
    data = pathlib.Path(path).read_bytes()
    if not data.startswith(PNG_SIGNATURE):
        raise AssertionError(f"{path}: no PNG signature")
    chunks, position = [], len(PNG_SIGNATURE)
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        if zlib.crc32(kind + body) != crc or len(body) != length:
            raise AssertionError(f"{path}: damaged {kind!r} chunk")
        chunks.append((kind.decode("ascii"), body))
        position += 12 + length
    if not chunks or chunks[0][0] != "IHDR" or chunks[-1][0] != "IEND":
        raise AssertionError(f"{path}: not a complete PNG")
    return chunks


def png_size(path):
    (ihdr,) = [body for kind, body in png_chunks(path) if kind == "IHDR"]
    return struct.unpack(">II", ihdr[:8])


def png_text(path):
    """The tEXt entries as a dict."""
    entries = {}
    for kind, body in png_chunks(path):
        if kind == "tEXt":
            key, _, value = body.partition(b"\0")
            entries[key.decode("latin-1")] = value.decode("latin-1")
    return entries


def write_measurements(path, runs):
    """runs[r][i] in volts, written as measure writes measurements_2.txt."""
    count = len(runs[0])
    with open(path, "w", newline="\n") as stream:
        for i in range(count):
            stream.write("".join("%d.%d:%f " % (i + 1, r + 1, run[i]) for r, run in enumerate(runs)) + "\n")


def write_spectrum(path, spectrum):
    """Complex bins written as measure writes mer_2_dft.txt (six significant digits)."""
    with open(path, "w", newline="\n") as stream:
        for value in spectrum:
            stream.write("Re %g Im %g\n" % (value.real, value.imag))


class TempDirTest(unittest.TestCase):
    """Each test in a fresh folder, removed afterwards."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tooltest-")
        self.dir = pathlib.Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()
