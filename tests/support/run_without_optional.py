#!/usr/bin/python3
"""Runs a build's test suite as on a machine without the optional Debian packages
(the Pi's build line reduced to build-essential, cmake, libgtest-dev, scdoc, libeigen3-dev and
python3), and checks that it passes, that exactly the tests that declare one of those packages are
skipped, and that each of them says which package it lacks.

The packages are hidden, not removed: Python modules by a PYTHONPATH folder whose
numpy, matplotlib, spidev, scipy and pandas fail to import; programs by a PATH of
links to every program on PATH but theirs. A test that uses one without declaring it then fails.

usage: run_without_optional.py BUILD_DIR [-j N]      exit status 0 when all holds
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# What each optional package brings that the tests look for (tests/support/needs.sh).
HIDDEN = {
    "python3-numpy": ("module", ["numpy"]),
    "python3-matplotlib": ("module", ["matplotlib"]),
    "python3-spidev": ("module", ["spidev"]),
    "python3-scipy": ("module", ["scipy"]),
    "python3-pandas": ("module", ["pandas"]),
    "spi-tools": ("program", ["spi-config", "spi-pipe"]),
    "xxd": ("program", ["xxd"]),
    "file": ("program", ["file"]),
    "valgrind": ("program", ["valgrind"]),
    "man-db": ("program", ["man"]),
    "ngspice": ("program", ["ngspice"]),
}


def hide(work):
    modules = os.path.join(work, "python")
    programs = os.path.join(work, "bin")
    os.makedirs(programs)
    hidden_programs = set()
    for package, (kind, names) in HIDDEN.items():
        for name in names:
            if kind == "module":
                os.makedirs(os.path.join(modules, name))
                with open(os.path.join(modules, name, "__init__.py"), "w") as f:
                    f.write(f"raise ImportError('{name} hidden: {package} stands for missing')\n")
            else:
                hidden_programs.add(name)
    for folder in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            link = os.path.join(programs, name)
            target = os.path.join(folder, name)
            if name in hidden_programs or os.path.lexists(link):
                continue
            if os.path.isfile(target) and os.access(target, os.X_OK):
                os.symlink(target, link)
    return modules, programs


def declared(build):
    """Test name -> the optional packages it declares, for every enabled test."""
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    needs = {}
    for test in json.loads(listing)["tests"]:
        disabled = any(p["name"] == "DISABLED" and p["value"] for p in test.get("properties", []))
        command = test.get("command", [])
        script = [i for i, word in enumerate(command) if word.endswith("/needs.sh")]
        if disabled or not script:
            continue
        words = command[script[0] + 1:]
        needs[test["name"]] = set(words[:words.index("--")])
    return needs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("-j", dest="jobs", default=str(os.cpu_count()))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    failures = []

    needs = declared(build)
    expected = {name for name, packages in needs.items() if packages & HIDDEN.keys()}
    with tempfile.TemporaryDirectory(prefix="measure-without-") as work:
        modules, programs = hide(work)
        env = dict(os.environ, PATH=programs, PYTHONPATH=modules)
        env.pop("MEASURE_NO_SKIP", None)
        junit = os.path.join(work, "junit.xml")
        run = subprocess.run(["ctest", "--test-dir", build, "-j", args.jobs, "--output-on-failure",
                              "--output-junit", junit], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"ctest ended with status {run.returncode}:\n{run.stdout[-6000:]}{run.stderr}")
        cases = ET.parse(junit).getroot().iter("testcase") if os.path.exists(junit) else []
        skipped = {}
        for case in cases:
            if case.find("skipped") is not None:
                out = case.find("system-out")
                skipped[case.get("name")] = out.text if out is not None and out.text else ""

    # A skip for a missing package names it; other skips (a GoogleTest case that cannot
    # hold as root, say) are the tests' own and not counted here.
    by_package = {name: text for name, text in skipped.items() if "SKIPPED: needs" in text}
    for name in sorted(expected - by_package.keys()):
        failures.append(f"{name} needs {' '.join(sorted(needs[name]))} and was not skipped for it")
    for name in sorted(by_package.keys() - expected):
        failures.append(f"{name} was skipped for a package, though it needs none of the hidden ones")
    for name in sorted(expected & by_package.keys()):
        lacking = sorted(needs[name] & HIDDEN.keys())
        said = by_package[name].split("\n", 1)[0]
        if not all(package in said.split() for package in lacking):
            failures.append(f"{name}: its skip says '{said}', not every one of {' '.join(lacking)}")
    for package in sorted(HIDDEN):
        if any(package in packages for packages in needs.values()) and f"needs.{package}" not in by_package:
            failures.append(f"no skipped entry needs.{package} in ctest's summary")

    print(f"run_without_optional: {len(by_package)} tests skipped for a missing package, "
          f"{len(skipped) - len(by_package)} skipped by themselves:")
    for package in sorted(HIDDEN):
        names = sorted(n for n in by_package if package in needs.get(n, ()))
        if names:
            print(f"  {package}: {' '.join(names)}")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
