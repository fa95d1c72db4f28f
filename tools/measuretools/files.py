"""Files in and out: inputs read within a bound, outputs replaced whole.

An input must be a regular file (or a link to one): a device, FIFO or socket
could block or never end, so it is refused before it is opened for reading.
An output is written to a temporary file beside its target and renamed over it
once everything is written; a symlink is followed, so its target is replaced
and the link stays; a device, FIFO, socket or directory is never replaced.
"""

import os
import stat
import tempfile

from .cli import ToolError


def open_regular(path):
    """The regular file at path, open for reading in binary; ToolError naming the
    file when it cannot be opened or is not a regular file."""
    try:
        # O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        raise ToolError(f"{path}: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise ToolError(f"{path}: not a regular file; only a file on disk can be read to its end")
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def read_bounded(path, limit, too_long):
    """The bytes of the regular file at path, at most limit of them.

    too_long: the sentence given when the file holds more (after "PATH: ").
    """
    with open_regular(path) as stream:
        try:
            data = stream.read(limit + 1)
        except OSError as error:
            raise ToolError(f"{path}: {error.strerror}") from None
    if len(data) > limit:
        raise ToolError(f"{path}: {too_long}")
    return data


def read_lines(path, line_limit, too_long, cut_short_ok=False):
    """(number from 1, text) of each line of the regular file at path, one at a
    time, without its line end: memory stays that of one line however long the file.

    A line longer than line_limit bytes is refused with too_long (after
    "PATH:LINE: "), and a last line without a line end as cut short (or, where
    cut_short_ok, passed over: a file its writer was stopped in the middle of).
    """
    with open_regular(path) as stream:
        number = 0
        while True:
            number += 1
            try:
                line = stream.readline(line_limit + 1)
            except OSError as error:
                raise ToolError(f"{path}: {error.strerror}") from None
            if not line:
                return
            if not line.endswith(b"\n"):
                if len(line) > line_limit:
                    raise ToolError(f"{path}:{number}: {too_long}")
                if cut_short_ok:
                    return
                raise ToolError(f"{path}:{number}: the line has no line end (was the file cut short?)")
            yield number, line[:-1].decode("latin-1")


def output_target(path):
    """Where writing path really goes: the end of its symlinks, which must be a
    regular file or not exist yet."""
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return target
    except OSError as error:
        raise ToolError(f"{path}: cannot write: {error.strerror}") from None
    if stat.S_ISDIR(mode):
        raise ToolError(f"{path}: cannot write: it is a directory")
    if not stat.S_ISREG(mode):
        raise ToolError(f"{path}: not a regular file (a device, FIFO or socket); it is not replaced")
    return target


def publish(outputs):
    """Write every output beside its target, then rename them all into place.

    outputs: (path, writer) pairs; writer(temporary_path) writes the content.
    On any failure no output is replaced and the temporary files are removed.
    """
    targets = [(path, output_target(path), writer) for path, writer in outputs]
    written = []
    path = None
    try:
        umask = os.umask(0)
        os.umask(umask)
        for path, target, writer in targets:
            handle, temporary = tempfile.mkstemp(dir=os.path.dirname(target),
                                                 prefix="." + os.path.basename(target) + ".")
            os.close(handle)
            written.append((temporary, target))
            writer(temporary)
            os.chmod(temporary, 0o666 & ~umask)
        for temporary, target in written:
            os.replace(temporary, target)
    except BaseException as error:
        for temporary, _ in written:
            try:
                os.unlink(temporary)
            except OSError:
                pass
        if isinstance(error, OSError):
            raise ToolError(f"{path}: cannot write: {error.strerror}") from None
        raise


def text_writer(text):
    """A writer for publish(): UTF-8 text with line feeds (what the tools write is
    ASCII but for the names a user gives, such as a folder's)."""
    def write(path):
        with open(path, "w", encoding="utf-8", newline="\n") as stream:
            stream.write(text)
    return write
