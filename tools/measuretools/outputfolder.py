"""The output folder of a sweep: one sweep at a time in it, and room made for a new one.

plan.txt lists what its sweep wrote there (its `files=` and `folders=` line):
--force moves exactly those aside, with the hidden temporary files a stopped sweep
may have left beside them, and nothing else; they are deleted once the new sweep
has its first measurement, and put back if it ends before then.
"""

import fcntl
import os
import re
import shutil
import tempfile

from . import keyvalue
from .cli import ToolError
from .planrecord import OWN_FILES, PLAN_RECORD_NAME
from .session import CONSOLE_NAME, RESULT_NAMES, SIGNAL_NAME, TRACE_NAME
from .sweeprun import PROBE_FOLDER
from .toneplan import plan_path

# What a sweep writes in each measurement's folder.
MEASUREMENT_FILES = (CONSOLE_NAME, *RESULT_NAMES, SIGNAL_NAME, plan_path(SIGNAL_NAME), TRACE_NAME, "bode.txt",
                     "bode.csv")
MEASUREMENT_FOLDER = re.compile(r"(probe/)?m[0-9]+")
ASIDE_PREFIX = ".measure-response-earlier-"


def temporary_of(name):
    """Whether name is a temporary file that files.publish makes for one of ours (.NAME.XXXXXXXX)."""
    return any(name.startswith(f".{own}.") for own in OWN_FILES + MEASUREMENT_FILES)


def recorded(folder):
    """What plan.txt in folder lists as its sweep's: (files, folders), or None without one."""
    path = os.path.join(folder, PLAN_RECORD_NAME)
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            lines = stream.read(1 << 20).splitlines()
    except OSError:
        return None
    for line in lines:
        found = keyvalue.fields(line)
        if "files" in found and "folders" in found:
            files = [name for name in found["files"].split(",") if name in OWN_FILES]
            folders = [name for name in found["folders"].split(",") if MEASUREMENT_FOLDER.fullmatch(name)]
            return files, folders
    return None


def looks_ours(folder):
    """The names in folder that a sweep of this tool would have written."""
    names = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name in OWN_FILES or temporary_of(name) or (
                name == PROBE_FOLDER or MEASUREMENT_FOLDER.fullmatch(name)) and os.path.isdir(path):
            names.append(name)
    return names


def check_output(path):
    """That path can be a sweep's folder: ToolError saying why not (before anything is written)."""
    if os.path.lexists(path) and not os.path.exists(path):
        raise ToolError(f"{path}: a link to nothing; give a folder")
    if os.path.exists(path) and not os.path.isdir(path):
        raise ToolError(f"{path}: not a folder")
    where = path if os.path.isdir(path) else (os.path.dirname(os.path.abspath(path)) or ".")
    while not os.path.exists(where):
        where = os.path.dirname(where)
    if not os.path.isdir(where):
        raise ToolError(f"{path}: {where} is not a folder")
    if not os.access(where, os.W_OK | os.X_OK):
        raise ToolError(f"{path}: cannot write there ({where} is not writable)")


class Output:
    """The output folder while a sweep runs: locked against a second sweep, with the
    earlier sweep's files set aside (--force) until the new one has a measurement."""

    def __init__(self, path, force):
        check_output(path)
        self.path, self.created = path, not os.path.isdir(path)
        self.aside = None
        self.moved = []
        self.lock = None
        if self.created:
            return
        self.hold()
        ours = looks_ours(path)
        if not ours:
            return
        if not force:
            self.release()
            raise ToolError(f"{path} holds another measurement ({', '.join(ours[:3])}"
                            f"{', ...' if len(ours) > 3 else ''}); give another folder with -o, or --force to "
                            "replace it")
        listed = recorded(path)
        unlisted = [name for name in ours if not temporary_of(name) and not self.listed(name, listed)]
        if listed is None or unlisted:
            self.release()
            raise ToolError(f"{path} holds {', '.join((unlisted or ours)[:3])}, which no plan.txt of this tool "
                            "lists as its own: --force replaces only what a sweep listed; move them yourself, or "
                            "give another folder with -o")
        self.entries = [name for name in ours if temporary_of(name)] + listed[0] + listed[1]

    @staticmethod
    def listed(name, listed):
        if listed is None:
            return False
        files, folders = listed
        return name in files or name in folders or (name == PROBE_FOLDER and any(
            folder.startswith(PROBE_FOLDER + "/") for folder in folders))

    def hold(self):
        """The folder's lock, for the whole sweep: ToolError where another sweep holds it."""
        self.lock = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.release()
            raise ToolError(f"{self.path} is in use by another measure-response; wait for it, or give another "
                            "folder with -o") from None

    def release(self):
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None

    def prepare(self):
        """Creates the folder (and locks it), or sets the earlier sweep's files aside."""
        if self.created:
            os.makedirs(self.path, exist_ok=True)
            self.hold()
            return
        if not getattr(self, "entries", None):
            return
        self.aside = tempfile.mkdtemp(prefix=ASIDE_PREFIX, dir=self.path)
        for name in self.entries:
            source = os.path.join(self.path, name)
            if not os.path.lexists(source):
                continue
            target = os.path.join(self.aside, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.isdir(source) and not os.path.islink(source):
                self._move_folder(source, target)
            else:
                os.rename(source, target)
                self.moved.append((source, target))
        probe = os.path.join(self.path, PROBE_FOLDER)
        if os.path.isdir(probe) and not os.listdir(probe):
            os.rmdir(probe)

    def _move_folder(self, source, target):
        """A measurement's folder: our files in it set aside; the folder goes too where
        nothing else is left in it, else it stays with what is not ours."""
        os.makedirs(target, exist_ok=True)
        for name in os.listdir(source):
            if name in MEASUREMENT_FILES or temporary_of(name):
                os.rename(os.path.join(source, name), os.path.join(target, name))
                self.moved.append((os.path.join(source, name), os.path.join(target, name)))
        if not os.listdir(source):
            os.rmdir(source)

    def settled(self):
        """The new sweep has its first measurement: the earlier one's files go."""
        if self.aside is not None:
            shutil.rmtree(self.aside, ignore_errors=True)
            self.aside = None
            self.moved = []

    def undo(self, written):
        """The sweep ended before its first measurement: what it wrote (paths in the
        folder) goes, and the earlier sweep's files come back; a folder it created and
        left empty goes too."""
        for path in sorted(written, key=len, reverse=True):
            if os.path.islink(path) or os.path.isfile(path):
                os.unlink(path)
            elif os.path.isdir(path):
                shutil.rmtree(path, ignore_errors=True)
        for source, target in reversed(self.moved):
            os.makedirs(os.path.dirname(source), exist_ok=True)
            os.rename(target, source)
        if self.aside is not None:
            shutil.rmtree(self.aside, ignore_errors=True)
            self.aside = None
        probe = os.path.join(self.path, PROBE_FOLDER)
        if os.path.isdir(probe) and not os.listdir(probe):
            os.rmdir(probe)
        if self.created and os.path.isdir(self.path) and not os.listdir(self.path):
            self.release()
            os.rmdir(self.path)
