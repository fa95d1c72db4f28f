#!/usr/bin/env python3
"""The repeat check on small trees of documents: what it must find and what it must let be."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_no_repeats  # noqa: E402

LONG = ("The board sits on SPI bus 0: the ADC on chip select 0, the DAC on chip select 1, "
        "and both nodes exist only with the SPI interface on.")


class RepeatsTest(unittest.TestCase):
    def found(self, files):
        with tempfile.TemporaryDirectory() as name:
            root = pathlib.Path(name)
            for relative, text in files.items():
                path = root / relative
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            return {str(path) for places in check_no_repeats.repeats(root).values() for path, _ in places}

    def test_cases(self):
        wrapped = LONG.replace(", and", ",\nand").replace("bus 0:", "bus\n0:")
        cases = [
            ("a paragraph in README and in a page, reflowed and marked up differently",
             {"README.md": f"Intro.\n\n{LONG}\n", "docs/man/x.1.scd": f"# NAME\n\n{wrapped.replace('SPI', '*SPI*')}\n"},
             {"README.md", "docs/man/x.1.scd"}),
            ("twice within one document", {"docs/a.md": f"{LONG}\n\n{LONG}\n"}, {"docs/a.md"}),
            ("a long table row in two documents",
             {"README.md": f"| a | {LONG} |\n", "HACKING.md": f"| a | {LONG} |\n"}, {"README.md", "HACKING.md"}),
            ("short lines, headings and code recur freely",
             {"README.md": f"# {LONG}\n\nShow the options and exit.\n\n    {LONG}\n",
              "docs/man/y.1.scd": f"Show the options and exit.\n\n```\n{LONG}\n```\n",
              "docs/b.md": f"## {LONG}\n\n| `file` | the ELF kind |\n"},
             set()),
            ("a paragraph that only begins alike", {"README.md": f"{LONG}\n", "docs/c.md": f"{LONG} And more.\n"}, set()),
            ("files outside the documents", {"README.md": f"{LONG}\n", "tools/notes.md": f"{LONG}\n"}, set()),
        ]
        for label, files, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.found(files), expected)


if __name__ == "__main__":
    unittest.main()
