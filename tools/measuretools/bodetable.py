"""The Bode table: an estimate as text, one point a line, written and read here alone.

    # <a note on the estimate>                       (any number of comment lines)
    # verdict: trusted                               (or: not trusted (WORD): SENTENCE)
    # [measurement] bin frequency_hz ... reason      (the columns' names)
    1 4.99 ...                                       (one row per point)

`trusted` is the verdict's final word on the point: 1 only where the point has
no reason and its estimate as a whole is trusted. `reason` holds the point's
word, its blanks written as '_', or '-' where it is trusted. A joined table
(measure-response's) starts each row with the `measurement` it comes from and
has one verdict line per measurement (`# verdict of m2: ...`). Every number is
printed with its column's digits (COLUMNS); a column not listed is printed %.6g.
"""

import math
from dataclasses import dataclass, field

import numpy

from .cli import ToolError
from .files import read_bounded

# Each column's name and how its numbers are printed, in the order they stand.
COLUMNS = {
    "measurement": "{:.0f}", "bin": "{:.0f}", "frequency_hz": "{:.6g}", "gain": "{:.6g}", "gain_db": "{:.4f}",
    "phase_deg": "{:.3f}", "coherence": "{:.4f}", "residual": "{:.3g}", "level_v": "{:.4g}", "trusted": "{:.0f}",
    "model_gain_db": "{:.4f}", "model_phase_deg": "{:.3f}", "diff_gain_db": "{:.4f}", "diff_phase_deg": "{:.3f}",
    "gain_db_u95": "{:.4f}", "phase_deg_u95": "{:.3f}", "gain_db_upper": "{:.4f}",
}
REASON = "reason"
TRUSTED_MARK = "-"
VERDICT = "verdict"
TRUSTED_TEXT = "trusted"
# A table larger than this is not one this tool wrote (200 tones or 128 bins a
# measurement, a few hundred bytes a line).
TABLE_LIMIT = 64 * 1024 * 1024


@dataclass
class TableVerdict:
    """An estimate's verdict as the table states it: word '' where trusted."""
    word: str = ""
    sentence: str = ""

    @property
    def trusted(self):
        return not self.word

    def text(self):
        return TRUSTED_TEXT if self.trusted else f"not {TRUSTED_TEXT} ({self.word}): {self.sentence}"


@dataclass
class BodeTable:
    """A table's columns (name -> float array), its reason words ('' where trusted),
    its notes and the verdict of each measurement (None: the table's only one)."""
    columns: dict
    reasons: list
    notes: list = field(default_factory=list)
    verdicts: dict = field(default_factory=dict)

    def __len__(self):
        return len(self.reasons)

    def column(self, name):
        """The column's values; NaN everywhere where the table has no such column."""
        if name not in self.columns:
            return numpy.full(len(self), numpy.nan)
        return self.columns[name]

    @property
    def trusted(self):
        return self.column("trusted") == 1

    def verdict(self, measurement=None):
        return self.verdicts.get(measurement, TableVerdict())

    def rows(self, where=None):
        """The table with only the rows where `where` (bool array) holds."""
        keep = numpy.ones(len(self), dtype=bool) if where is None else numpy.asarray(where, dtype=bool)
        return BodeTable({name: values[keep] for name, values in self.columns.items()},
                         [reason for reason, kept in zip(self.reasons, keep) if kept], self.notes, self.verdicts)


def _number(name, value):
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return COLUMNS.get(name, "{:.6g}").format(value)


def format_table(table):
    """The text of a BodeTable."""
    names = [name for name in table.columns if name != "trusted" or True]
    lines = [f"# {note}\n" for note in table.notes]
    for measurement, verdict in sorted(table.verdicts.items(), key=lambda item: item[0] or 0):
        where = "" if measurement is None else f" of m{measurement}"
        lines.append(f"# {VERDICT}{where}: {verdict.text()}\n")
    lines.append("# " + " ".join(names + [REASON]) + "\n")
    for i, reason in enumerate(table.reasons):
        words = [_number(name, float(table.columns[name][i])) for name in names]
        words.append(reason.replace(" ", "_") if reason else TRUSTED_MARK)
        lines.append(" ".join(words) + "\n")
    return "".join(lines)


def _verdict_line(text):
    """(measurement or None, TableVerdict) of a verdict comment, or None."""
    head, colon, rest = text.partition(": ")
    words = head.split()
    if not colon or not words or words[0] != VERDICT:
        return None
    measurement = None
    if len(words) == 3 and words[1] == "of" and words[2][:1] == "m" and words[2][1:].isdigit():
        measurement = int(words[2][1:])
    elif len(words) != 1:
        return None
    if rest == TRUSTED_TEXT:
        return measurement, TableVerdict()
    prefix = f"not {TRUSTED_TEXT} ("
    word, close, sentence = rest[len(prefix):].partition("): ")
    if not rest.startswith(prefix) or not close or not word:
        return None
    return measurement, TableVerdict(word, sentence)


def read_table(path):
    """The BodeTable in the file at path; ToolError naming the file and line where it
    is not such a table (missing, not text, no header, a short or garbled row, a
    frequency that is not a positive number, a trusted point with a reason)."""
    data = read_bounded(path, TABLE_LIMIT, "larger than any Bode table")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not a Bode table (not UTF-8 text)") from None
    notes, verdicts, names, rows, reasons = [], {}, None, [], []
    for number, line in enumerate(text.splitlines(), start=1):
        if line.startswith("#"):
            words = line[1:].split()
            if "bin" in words[:2] and "frequency_hz" in words:
                names = words
                continue
            found = _verdict_line(line[1:].strip())
            if found is not None:
                verdicts[found[0]] = found[1]
            else:
                notes.append(line[1:].strip())
            continue
        if not line.strip():
            continue
        if names is None:
            raise ToolError(f"{path}:{number}: a row before the header line (# bin frequency_hz ...)")
        words = line.split()
        if len(words) != len(names):
            raise ToolError(f"{path}:{number}: {len(words)} fields, the header names {len(names)}")
        row = dict(zip(names, words))
        reason = row.pop(REASON, None)
        try:
            values = [float(row[name]) for name in names if name != REASON]
        except ValueError:
            raise ToolError(f"{path}:{number}: a field that is not a number") from None
        row = dict(zip([name for name in names if name != REASON], values))
        frequency, trusted = row.get("frequency_hz", math.nan), row.get("trusted", 0.0)
        if not (math.isfinite(frequency) and frequency >= 0):
            raise ToolError(f"{path}:{number}: frequency {words[names.index('frequency_hz')]} is not a frequency")
        if trusted not in (0.0, 1.0):
            raise ToolError(f"{path}:{number}: trusted is neither 0 nor 1")
        word = "" if reason in (None, TRUSTED_MARK) else reason.replace("_", " ")
        if trusted == 1.0 and word:
            raise ToolError(f"{path}:{number}: trusted, yet with the reason {reason}")
        if trusted == 0.0 and reason == TRUSTED_MARK:
            raise ToolError(f"{path}:{number}: not trusted, yet with no reason")
        rows.append(values)
        reasons.append(word)
    if names is None:
        raise ToolError(f"{path}: not a Bode table (no header line # bin frequency_hz ...)")
    numeric = [name for name in names if name != REASON]
    array = numpy.array(rows, dtype=float).reshape(-1, len(numeric))
    return BodeTable({name: array[:, i] for i, name in enumerate(numeric)}, reasons, notes, verdicts)
