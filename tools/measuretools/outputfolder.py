"""The output folder of a sweep: what of it is an earlier sweep's, and making room for a new one."""

import os
import re
import shutil

from .cli import ToolError
from .planrecord import PLAN_RECORD_NAME
from .response import TABLE_NAME
from .sweeprun import PROBE_FOLDER

# What a folder of ours holds: --force removes these and nothing else.
OWN_FILES = (PLAN_RECORD_NAME, TABLE_NAME, "bode.png", "runs.png", PROBE_FOLDER)
MEASUREMENT_FOLDER = re.compile(r"m[0-9]+")


def check_folder(req):
    """The output folder must not hold another measurement, unless --force replaces it."""
    folder = req.output
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise ToolError(f"{folder}: not a folder")
    if not os.path.isdir(folder):
        return
    ours = [name for name in sorted(os.listdir(folder))
            if name in OWN_FILES or (MEASUREMENT_FOLDER.fullmatch(name) and os.path.isdir(os.path.join(folder, name)))]
    if not ours:
        return
    if not req.force:
        raise ToolError(f"{folder} holds another measurement ({', '.join(ours[:3])}"
                        f"{', ...' if len(ours) > 3 else ''}); give another folder with -o, or --force to replace it")
    for name in ours:
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
