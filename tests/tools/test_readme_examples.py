"""The README's measurement on the simulated board, run as its commands stand, with every
Python warning an error: a newcomer's first run prints no numpy or matplotlib warning, in
either time mode the README names.

The commands are read from the README itself (the indented lines of the section "A
measurement on the simulated board" that run a tool), so the test follows the README."""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

from tooltest import SOURCE_DIR, TOOL_WARNINGS

PROGRAMS = argparse.Namespace()
SECTION = "## A measurement on the simulated board"
TOOL_LINE = re.compile(r"^    (printf |\.\./\.\./tools/)")


def readme_commands():
    """The section's command lines, in order."""
    text = (SOURCE_DIR / "README.md").read_text()
    start = text.index(SECTION) + len(SECTION)
    end = text.find("\n## ", start)
    return [line.strip() for line in text[start:end].splitlines() if TOOL_LINE.match(line)]


class ReadmeExamplesTest(unittest.TestCase):
    def setUp(self):
        # The README's commands run in build/native of a checkout: a scratch tree of that shape,
        # with the tools and the built programs linked in.
        self.top = pathlib.Path(tempfile.mkdtemp(prefix="readme-"))
        (self.top / "tools").symlink_to(SOURCE_DIR / "tools")
        self.build = self.top / "build" / "native"
        self.build.mkdir(parents=True)
        for program in (PROGRAMS.measure, PROGRAMS.boardsim):
            (self.build / pathlib.Path(program).name).symlink_to(program)

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.top)], check=False)

    def run_commands(self, commands):
        environment = dict(os.environ, PYTHONWARNINGS=TOOL_WARNINGS, MPLBACKEND="Agg")
        for command in commands:
            with self.subTest(command=command):
                done = subprocess.run(["bash", "-c", command], cwd=self.build, env=environment,
                                      capture_output=True, text=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("Warning", done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_commands_are_found(self):
        commands = readme_commands()
        self.assertTrue(any("boardsim" in c for c in commands), commands)
        self.assertTrue(any("plot-results" in c for c in commands), commands)

    def test_virtual_time(self):
        self.run_commands(readme_commands())
        self.assertTrue((self.build / "measurements_2.txt").exists())

    def test_ten_times_faster(self):
        # The README offers --speed 10 in place of --no-wait: the same commands in real time.
        commands = [c.replace("--no-wait", "--speed 10") for c in readme_commands()]
        self.assertTrue(any("--speed 10" in c for c in commands))
        self.run_commands(commands)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure", required=True)
    parser.add_argument("--boardsim", required=True)
    known, rest = parser.parse_known_args()
    PROGRAMS.measure, PROGRAMS.boardsim = os.path.abspath(known.measure), os.path.abspath(known.boardsim)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
