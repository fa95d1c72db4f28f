"""measuretools' imports run from the commands down (import_direction.LAYERS), and the
check finds an import that runs up."""

import pathlib
import shutil
import tempfile
import unittest

import import_direction
from tooltest import TOOLS_DIR


class ImportDirectionTest(unittest.TestCase):
    def test_the_package_imports_only_downwards(self):
        self.assertEqual(import_direction.problems(TOOLS_DIR / "measuretools"), [])

    def test_an_upward_import_and_a_module_without_a_place_are_found(self):
        with tempfile.TemporaryDirectory() as work:
            copy = pathlib.Path(work) / "measuretools"
            shutil.copytree(TOOLS_DIR / "measuretools", copy, ignore=shutil.ignore_patterns("__pycache__"))
            for module, line in (("results", "    from .estimator import estimate\n"),
                                 ("verdict", "from measuretools import sweeprun\n"),
                                 ("checks", "from . import figures\n")):
                with (copy / f"{module}.py").open("a") as source:
                    source.write(f"\n\ndef late():\n{line if line.startswith(' ') else '    ' + line}")
            (copy / "stray.py").write_text("")
            found = import_direction.problems(copy)
        self.assertEqual(len(found), 4, found)
        self.assertTrue(any(line.startswith("results (files and formats) imports estimator (estimators)")
                            for line in found), found)
        self.assertTrue(any("verdict (the verdict) imports sweeprun" in line for line in found), found)
        self.assertTrue(any("checks (fits and bounds) imports figures" in line for line in found), found)
        self.assertIn("stray: has no place in the layers", found)


if __name__ == "__main__":
    unittest.main()
